// The device's pipe commands.
#pragma once

#include "sdk/OxSDK_PipeCmd.h"

namespace dreamloom {

extern const PipeCommandDescriptor* const kAiCommands[];

} // namespace dreamloom
