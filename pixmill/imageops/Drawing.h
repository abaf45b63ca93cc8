// The drawing commands: line, rectangle, polygon, ellipse and arc build a coverage mask
// of their shape (ShapeMasks.h) and place it in a colour on every selected raster with
// the placement and blend parameters.
#pragma once

#include "pixmill/imageops/ShapeMasks.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <vector>

class Raster;

// Registers the five commands (true) or removes them (false).
void RegisterDrawCommands(bool add);

// "x,y;x,y;..." into points: 0, or 13 for a malformed text. An empty text is no points.
ErrorCode ParsePoints(const wchar_t* text, std::vector<ShapePoint>* points);

// Places the mask at its own origin on every selected raster of the context's target,
// in "Color" or "Index", else each raster's foreground colour.
ErrorCode ComposeDrawing(PipeContext* context, Raster* mask);

int ExecuteLine(uint16_t subIndex, PipeContext* context);
int ExecuteRectangle(uint16_t subIndex, PipeContext* context);
int ExecutePolygon(uint16_t subIndex, PipeContext* context);
int ExecuteEllipse(uint16_t subIndex, PipeContext* context);
int ExecuteArc(uint16_t subIndex, PipeContext* context);
