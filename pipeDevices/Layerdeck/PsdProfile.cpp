#include "pipeDevices/Layerdeck/PsdProfile.h"

#include "sdk/OxSDK_HuekeeperSuite.h"

#include <cstring>

namespace layerdeck {

namespace {

// The operations of the colour management suite this reader uses, by slot.
using OpenFromMemory = void* (*)(const void* data, uint32_t size);
using Release = void (*)(void* profile);
using SetEmbedded = int (*)(PipeObj* object, void* profile);
using GetName = int (*)(void* profile, wchar_t** name, wchar_t** error);
constexpr int kOpenFromMemorySlot = 3;
constexpr int kReleaseSlot = 4;
constexpr int kSetEmbeddedSlot = 5;
constexpr int kGetNameSlot = 19;
using GetSize = uint32_t (*)(void* profile);
using GetData = int (*)(void* profile, uint8_t* buffer, uint32_t size);
using PeekEmbedded = void* (*)(PipeObj* object);
using ShouldEmbed = int (*)(int colourModel);
constexpr int kGetSizeSlot = 1;
constexpr int kGetDataSlot = 2;
constexpr int kPeekEmbeddedSlot = 11;
constexpr int kShouldEmbedSlot = 20;

// Slot n of the suite when the device has registered it in a version that has it.
template <class Fn>
Fn HuekeeperSlot(int slot)
{
    const SuiteHeader* suite = oxsdk::GetHostSuite(OXSDK_HUEKEEPER_SUITE_NAME);
    if (!suite || suite->version < kHuekeeperSuiteVersion)
        return nullptr;
    return reinterpret_cast<Fn>(OXSDK_SUITE_SLOT(suite, slot));
}

} // namespace

void PsdProfile::open(const std::vector<uint8_t>& bytes)
{
    reset();
    if (auto openFromMemory = HuekeeperSlot<OpenFromMemory>(kOpenFromMemorySlot); openFromMemory && !bytes.empty())
        m_handle = openFromMemory(bytes.data(), uint32_t(bytes.size()));
}

void PsdProfile::reset()
{
    void* handle = m_handle;
    m_handle = nullptr;
    if (!handle)
        return;
    if (auto release = HuekeeperSlot<Release>(kReleaseSlot))
        release(handle);
}

std::wstring PsdProfile::name() const
{
    auto getName = HuekeeperSlot<GetName>(kGetNameSlot);
    wchar_t* name = nullptr;
    if (!m_handle || !getName || getName(m_handle, &name, nullptr) != 0 || !name)
        return {};
    std::wstring text = name;
    oxsdk::FreeHostMemory(name);
    return text;
}

int PsdProfile::attachTo(PipeObj* object) const
{
    auto setEmbedded = HuekeeperSlot<SetEmbedded>(kSetEmbeddedSlot);
    if (!m_handle || !setEmbedded)
        return kErrNone;
    return setEmbedded(object, m_handle);
}

std::vector<uint8_t> PsdProfileToEmbed(PipeObj* object, bool given, bool wanted, int colourModel)
{
    std::vector<uint8_t> bytes;
    auto peek = HuekeeperSlot<PeekEmbedded>(kPeekEmbeddedSlot);
    auto size = HuekeeperSlot<GetSize>(kGetSizeSlot);
    auto data = HuekeeperSlot<GetData>(kGetDataSlot);
    if (peek && size && data) {
        auto should = HuekeeperSlot<ShouldEmbed>(kShouldEmbedSlot);
        const bool embed = given ? wanted : should && should(colourModel) != 0;
        void* profile = embed ? peek(object) : nullptr;
        const uint32_t length = profile ? size(profile) : 0;
        if (length) {
            bytes.resize(length);
            if (data(profile, bytes.data(), length) != 0)
                bytes.clear();
        }
        return bytes;
    }
    if (!wanted)
        return bytes;
    const auto* block = static_cast<const uint8_t*>(oxsdk::CallForValue(
        &OxSDK_PipeObjSuite::GetAttachment, nullptr, static_cast<const PipeObj*>(object), kProfileAttachment));
    if (!block)
        return bytes;
    uint32_t length = 0;
    std::memcpy(&length, block, 4);
    bytes.assign(block + 4, block + 4 + length);
    return bytes;
}

void AttachProfileBytes(PipeObj* object, const std::vector<uint8_t>& bytes)
{
    auto free = oxsdk::SuiteFunction(&OxSDK_UtilSuite::Free);
    if (!free || bytes.empty() || bytes.size() > UINT32_MAX - 4)
        return;
    auto* block = static_cast<uint8_t*>(oxsdk::CallForValue(&OxSDK_UtilSuite::Malloc, nullptr, bytes.size() + 4));
    if (!block)
        return;
    const uint32_t size = uint32_t(bytes.size());
    std::memcpy(block, &size, 4);
    std::memcpy(block + 4, bytes.data(), bytes.size());
    if (oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, object, kProfileAttachment, static_cast<void*>(block),
                           AttachmentCopyFunction(nullptr), free) != kErrNone)
        free(block);
}

} // namespace layerdeck
