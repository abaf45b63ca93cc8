// The "huekeeper" suite record this device registers, over the profile, listing and
// settings code of the device.
#pragma once

#include "sdk/OxSDK_HuekeeperSuite.h"

namespace huekeeper {

// Version 2 while the device converts no pixels: the engine asks slot 14 only of a record
// of version 3, so without conversion it keeps answering that colour management is not
// installed. The profile slots are all there.
inline constexpr int16_t kRegisteredSuiteVersion = 2;

extern const OxSDK_HuekeeperSuite kHuekeeperSuite;

} // namespace huekeeper
