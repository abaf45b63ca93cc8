/*
 * Fills the one constant table through which the suite's functions are reached. It keeps no
 * changing state and runs no code of its own: a record with version and name comes first, then one
 * function pointer per slot. The functions themselves are declared through the headers included
 * below.
 */
#include "pipeDevices/Huekeeper/HuekeeperSuite.h"

#include "pipeDevices/Huekeeper/ColorCommands.h"
#include "pipeDevices/Huekeeper/Conversion.h"
#include "pipeDevices/Huekeeper/ProfileHandle.h"
#include "pipeDevices/Huekeeper/ProfileListing.h"
#include "pipeDevices/Huekeeper/Profiles.h"
#include "pipeDevices/Huekeeper/Settings.h"

namespace huekeeper {

// The initialisers are positional, so their order must match the struct in the SDK header; two
// functions of one signature, such as OxSDK_HuekeeperGetColorSpace and OxSDK_HuekeeperGetClass,
// would still compile when swapped. Slots count from 0 after the leading record, which makes
// OxSDK_HuekeeperReleaseProfile slot 4 and OxSDK_HuekeeperRetainProfile slot 12.
const OxSDK_HuekeeperSuite kHuekeeperSuite = {{kRegisteredSuiteVersion, {0, 0, 0}, OXSDK_HUEKEEPER_SUITE_NAME},
                                              OxSDK_HuekeeperSelectCMM,
                                              OxSDK_HuekeeperGetProfileSize,
                                              OxSDK_HuekeeperGetProfileData,
                                              OxSDK_HuekeeperOpenProfileFromMemory,
                                              OxSDK_HuekeeperReleaseProfile,
                                              OxSDK_HuekeeperSetEmbeddedProfile,
                                              OxSDK_HuekeeperGetEmbeddedProfile,
                                              OxSDK_HuekeeperOpenProfile,
                                              OxSDK_HuekeeperCorrectMedia,
                                              OxSDK_HuekeeperGetColorSpace,
                                              OxSDK_HuekeeperDeclareParams,
                                              OxSDK_HuekeeperPeekEmbeddedProfile,
                                              OxSDK_HuekeeperRetainProfile,
                                              OxSDK_HuekeeperCorrectMediaTo,
                                              OxSDK_HuekeeperConvertRaster,
                                              OxSDK_HuekeeperGetClass,
                                              OxSDK_HuekeeperGetConnectionSpace,
                                              OxSDK_HuekeeperListProfiles,
                                              OxSDK_HuekeeperFreeProfileList,
                                              OxSDK_HuekeeperGetProfileName,
                                              OxSDK_HuekeeperShouldEmbedProfile};

} // namespace huekeeper
