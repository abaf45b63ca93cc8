// The "huekeeper" suite record this device registers, over the profile, listing and
// settings code of the device.
#pragma once

#include "sdk/OxSDK_HuekeeperSuite.h"

namespace huekeeper {

// Version 3: the engine converts rasters through slot 14.
inline constexpr int16_t kRegisteredSuiteVersion = kHuekeeperSuiteVersion;

extern const OxSDK_HuekeeperSuite kHuekeeperSuite;

} // namespace huekeeper
