#include "pipeDevices/Huekeeper/HuekeeperSuite.h"

#include "pipeDevices/Huekeeper/Conversion.h"
#include "pipeDevices/Huekeeper/ProfileHandle.h"
#include "pipeDevices/Huekeeper/ProfileListing.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pipeDevices/Huekeeper/Settings.h"
#include "sdk/glue/HostCalls.h"

namespace huekeeper {

namespace {

constexpr const wchar_t* kNoConversion = L"Huekeeper: colour conversion is not available";

// Correcting a whole media by its command parameters is not offered yet: a caller gets a
// code and a message, never a half-done conversion.
int RefuseConversion(PipeContext* context)
{
    if (context)
        return oxsdk::SetContextError(context, -1, kNoConversion), -1;
    oxsdk::LogErrorf(L"%ls", kNoConversion);
    return -1;
}

int CorrectMedia(PipeContext* context) { return RefuseConversion(context); }
int CorrectMediaTo(PipeContext* context, int) { return RefuseConversion(context); }
int DeclareParams(PipeContext*) { return kErrInterfaceNotAvailable; }

} // namespace

const OxSDK_HuekeeperSuite kHuekeeperSuite = {{kRegisteredSuiteVersion, {0, 0, 0}, OXSDK_HUEKEEPER_SUITE_NAME},
                                              OxSDK_HuekeeperSelectCMM,
                                              OxSDK_HuekeeperGetProfileSize,
                                              OxSDK_HuekeeperGetProfileData,
                                              OxSDK_HuekeeperOpenProfileFromMemory,
                                              OxSDK_HuekeeperReleaseProfile,
                                              OxSDK_HuekeeperSetEmbeddedProfile,
                                              OxSDK_HuekeeperGetEmbeddedProfile,
                                              OxSDK_HuekeeperOpenProfile,
                                              CorrectMedia,
                                              OxSDK_HuekeeperGetColorSpace,
                                              DeclareParams,
                                              OxSDK_HuekeeperPeekEmbeddedProfile,
                                              OxSDK_HuekeeperRetainProfile,
                                              CorrectMediaTo,
                                              OxSDK_HuekeeperConvertRaster,
                                              OxSDK_HuekeeperGetClass,
                                              OxSDK_HuekeeperGetConnectionSpace,
                                              OxSDK_HuekeeperListProfiles,
                                              OxSDK_HuekeeperFreeProfileList,
                                              OxSDK_HuekeeperGetProfileName,
                                              OxSDK_HuekeeperShouldEmbedProfile};

} // namespace huekeeper
