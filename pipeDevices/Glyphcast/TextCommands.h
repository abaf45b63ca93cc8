// The text pipe commands: drawText, makeText, infoText, sizeText and measureText.
#pragma once

#include "sdk/OxSDK_PipeCmd.h"

namespace glyphcast {

// The five descriptors in registration order, ending at a null entry.
extern const PipeCommandDescriptor* const kTextCommands[];

} // namespace glyphcast
