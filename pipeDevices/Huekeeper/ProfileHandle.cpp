#include "pipeDevices/Huekeeper/ProfileHandle.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace huekeeper {

namespace {

// Scripts of one process run on several threads, so handles come and go on any of them.
struct LiveHandles {
    std::mutex mutex;
    std::unordered_set<const ProfileHandle*> records; // guarded by mutex
};

LiveHandles& Live()
{
    // Never destroyed: a handle released while the process ends still finds it. The record
    // lives in the library's own data, so unloading the device frees it with the library.
    alignas(LiveHandles) static unsigned char storage[sizeof(LiveHandles)];
    static auto* live = new (storage) LiveHandles();
    return *live;
}

ProfileHandle* AddLive(std::shared_ptr<icc::Profile> profile)
{
    auto handle = std::make_unique<ProfileHandle>();
    handle->profile = std::move(profile);
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().records.insert(handle.get());
    return handle.release();
}

struct CodeRow {
    char signature[5];
    int code;
};

constexpr CodeRow kColorSpaces[] = {
    {"RGB ", kColorSpaceRGB}, {"CMYK", kColorSpaceCMYK}, {"GRAY", kColorSpaceGray}, {"Lab ", kColorSpaceLab},
    {"XYZ ", kColorSpaceXYZ}, {"HLS ", kColorSpaceHLS},  {"HSV ", kColorSpaceHSV},
};

constexpr CodeRow kClasses[] = {
    {"mntr", kProfileClassDisplay},    {"scnr", kProfileClassInput},    {"prtr", kProfileClassOutput},
    {"link", kProfileClassLink},       {"abst", kProfileClassAbstract}, {"spac", kProfileClassColorSpace},
    {"nmcl", kProfileClassNamedColor},
};

template <size_t N>
int CodeOf(const CodeRow (&table)[N], uint32_t signature)
{
    for (const CodeRow& row : table) {
        if (icc::Signature(row.signature) == signature)
            return row.code;
    }
    return 0;
}

} // namespace

ProfileHandle* NewProfileHandle(std::shared_ptr<icc::Profile> profile) { return AddLive(std::move(profile)); }

void ForgetLiveHandles()
{
    std::unordered_set<const ProfileHandle*> none;
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().records.swap(none);
}

ProfileHandle* RetainLiveProfile(uintptr_t address)
{
    // The address is only a key (hashed, never read through) until it is found live.
    const auto* key = reinterpret_cast<const ProfileHandle*>(address);
    std::lock_guard<std::mutex> lock(Live().mutex);
    const auto found = Live().records.find(key);
    if (found == Live().records.end())
        return nullptr;
    auto copy = std::make_unique<ProfileHandle>();
    copy->profile = (*found)->profile;
    Live().records.insert(copy.get());
    return copy.release();
}

void ReleaseProfileHandle(ProfileHandle* handle)
{
    {
        std::lock_guard<std::mutex> lock(Live().mutex);
        Live().records.erase(handle);
    }
    // The profile closes with its last record, outside the lock.
    delete handle;
}

int ColorSpaceCode(uint32_t signature) { return CodeOf(kColorSpaces, signature); }

int ProfileClassCode(uint32_t signature) { return CodeOf(kClasses, signature); }

} // namespace huekeeper

ProfileHandle* OxSDK_HuekeeperRetainProfile(ProfileHandle* handle)
{
    return handle ? huekeeper::NewProfileHandle(handle->profile) : nullptr;
}

void OxSDK_HuekeeperReleaseProfile(ProfileHandle* handle)
{
    if (handle)
        huekeeper::ReleaseProfileHandle(handle);
}
