// The zoom command: an image of a fixed size showing the object fitted to it and then
// enlarged by a zoom factor, made by running scale on a rectangle it computes.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

int DeclareZoomParams(uint16_t subIndex, PipeContext* context);
int ZoomExecute(uint16_t subIndex, PipeContext* context);
