// aiGenerate: images from a prompt (and the current image) made by the web service.
#pragma once

#include "sdk/OxSDK_PipeCmd.h"

namespace dreamloom {

int DeclareAiGenerate(uint16_t subIndex, PipeContext* context);
int RunAiGenerate(uint16_t subIndex, PipeContext* context);

} // namespace dreamloom
