// The DigiMarc device's commands digimarcEmbed, digimarcDetect and digimarcRead, its error
// table (the kit's codes 1 to 30) and the parameters of digimarcEmbed.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeCmd.h"

namespace digimarc {

extern const ErrorTableEntry kDigimarcErrorTable[];
extern const PipeCommandDescriptor* const kDigimarcCommands[];

// At load: starts the kit and takes Durability's maximum (the read options' durability)
// and default (half of it) from it.
void StartKit();

} // namespace digimarc
