// Channel export and import: exportChannel replaces each selected raster by a Gray-8
// raster of one of its channels (blue, green, red, alpha, a component of HSV or HLS, or a
// CMYK ink); importChannel writes a grey image into one channel of each selected raster.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

class Raster;

// destination (Gray-8) = the byte of each source pixel read in the form.
ErrorCode ExtractChannel(Raster& destination, Raster& source, RasterType form, int byte);
// destination = each source pixel in the form with the byte replaced by the channel
// image's grey value, converted to the destination's type; 23 for a channel image of
// another size than the source.
ErrorCode InsertChannel(Raster& destination, Raster& source, Raster& channel, RasterType form, int byte);

int DeclareExportChannelParams(uint16_t subIndex, PipeContext* context);
int ExportChannelExecute(uint16_t subIndex, PipeContext* context);
int DeclareImportChannelParams(uint16_t subIndex, PipeContext* context);
int ImportChannelExecute(uint16_t subIndex, PipeContext* context);
