// The colour management device's profile code on the engine's own suites: the input, after
// a flag byte, is a profile handed over from memory, whose description, codes, bytes and
// equality are read and whose black point table is built for the three intents that use
// one; the same bytes also go to the tag readers alone as a 'desc', B2An and 'gamt' tag.
// Every profile is opened or refused, every tag read or found invalid; nothing crashes.
#include "fuzz/FuzzInput.h"

#include "pipeDevices/Huekeeper/BlackPoint.h"
#include "pipeDevices/Huekeeper/HuekeeperFailure.h"
#include "pipeDevices/Huekeeper/ProfileDescription.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "sdk/glue/HostCalls.h"

#include <cstring>
#include <vector>

namespace {

using namespace huekeeper;

void Profile(const uint8_t* data, size_t size)
{
    ProfileHandle* handle = OxSDK_HuekeeperOpenProfileFromMemory(data, static_cast<uint32_t>(size));
    if (!handle)
        return;
    const uint32_t length = OxSDK_HuekeeperGetProfileSize(handle);
    fuzz::Check(length == size, "the profile keeps the bytes it was opened from");
    std::vector<uint8_t> bytes(length);
    fuzz::Check(OxSDK_HuekeeperGetProfileData(handle, bytes.data(), length) == 0 &&
                    std::memcmp(bytes.data(), data, size) == 0,
                "the bytes come back unchanged");
    wchar_t* name = nullptr;
    wchar_t* error = nullptr;
    if (OxSDK_HuekeeperGetProfileName(handle, &name, &error) == 0)
        oxsdk::FreeHostMemory(name);
    oxsdk::FreeHostMemory(error);
    OxSDK_HuekeeperGetColorSpace(handle);
    OxSDK_HuekeeperGetClass(handle);
    OxSDK_HuekeeperGetConnectionSpace(handle);
    ProfileHandle* other = OxSDK_HuekeeperOpenProfileFromMemory(data, static_cast<uint32_t>(size));
    fuzz::Check(other && ProfilesEqual(handle, other), "a profile equals itself opened again");
    OxSDK_HuekeeperReleaseProfile(other);
    for (uint32_t intent = 1; intent <= 3; ++intent) {
        try {
            OxSDK_HuekeeperReleaseProfile(BuildBlackPointProfile(handle, intent, 0.5));
        } catch (const Failure&) {
        }
    }
    OxSDK_HuekeeperReleaseProfile(handle);
}

void Tags(std::span<const uint8_t> tag)
{
    DescriptionOfTag(tag);
    try {
        BlackPointLightnessOfGamut(tag);
    } catch (const Failure&) {
    }
    try {
        const std::vector<uint8_t> out = CompensatedLut(tag, MakeBlackPointCurve(13107, 0.5));
        fuzz::Check(out.empty() || tag.size() < 4 || std::memcmp(tag.data(), "mft1", 4) != 0 ||
                        out.size() == tag.size(),
                    "a lut8 table keeps its size");
    } catch (const Failure&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        InitMediaModel();
        InitPipe();
        // The device's code reaches the engine through the host object, as when it is loaded.
        oxsdk::AdoptScriptHost(InitSuites());
        return oxsdk::Host() != nullptr;
    }();
    fuzz::Check(started, "the host object is there");
    fuzz::Input input(data, size);
    if (input.Flag())
        Tags({input.Rest(), input.RestSize()});
    else
        Profile(input.Rest(), input.RestSize());
    return 0;
}
