// Pixels through a transform: rasters in place or into a new raster of the destination's
// colour model, palettes, and the engine's packed colour values; and the choice of the
// source and destination profiles of a conversion. Raster access goes through the Raster
// suite's segments, in a working type the transform's formats cover (the engine packs and
// unpacks the 15- and 16-bit types and Pal-8 rows). The operations throw Failure.
#pragma once

#include "pipeDevices/Huekeeper/Transforms.h"
#include "sdk/OxSDK_HuekeeperSuite.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>
#include <span>

namespace huekeeper {

// The engine's packed colours converted in place (an RGB colour is b2 red, b1 green, b0
// blue; CMYK b3 cyan .. b0 black; gray b0). grayFromLowByte reads an RGB source's three
// channels from b0.
void TranslateColorValues(TransformRecord& transform, std::span<uint64_t> values, bool grayFromLowByte);

// The raster converted in place, or a new raster (the caller owns it) when the colour
// space changes or the raster is CMYKA-40.
Raster* ConvertRasterThrough(TransformRecord& transform, Raster* raster);
// Always a new raster of the destination's colour model.
Raster* ConvertRasterToNew(TransformRecord& transform, Raster* source);

// A copy of the raster's embedded profile unless OverrideEmbedded is true, else the
// SourceProfile parameter, whose default is that of the raster's colour model ("rgb" for
// RGB, "cmyk" for any other). Count 1; the context may be null.
ProfileHandle* ChooseSourceProfile(PipeContext* context, Raster* raster);
// The object's embedded profile unless OverrideEmbedded is true, else the DestProfile
// parameter (its default is the colour space's, 1 RGB, 2 CMYK; required for 0), which must
// then convert to a nonzero colour space. An input profile is refused. Count 1; the
// context and object may be null.
ProfileHandle* ChooseDestinationProfile(PipeContext* context, PipeObj* object, int colourSpace);

// Colour-corrects the context's object in place by its parameters (SourceProfile,
// DestProfile, Intent, OverrideEmbedded, BlackPointCorrection); 0, 21 without an object, an
// iteration code, or -1 with the message set on the context.
int CorrectMediaInPlace(PipeContext* context, int colourSpace);

} // namespace huekeeper

// Suite slot 14: the source converted into a new raster in *out, which the caller owns
// (also when the conversion keeps the colour space: a copy is converted, never the source
// handed back); 0, or -1 with the failure logged at the error level (70 or 71 when the new
// raster would pass the raster limits). A given parameter set
// is read for the conversion parameters as a command's are.
int OxSDK_HuekeeperConvertRaster(ParamSet* params, Raster* source, Raster** out, int colourSpace);
// Suite slots 8 and 13: CorrectMediaInPlace with no required colour space, and with one.
int OxSDK_HuekeeperCorrectMedia(PipeContext* context);
int OxSDK_HuekeeperCorrectMediaTo(PipeContext* context, int colourSpace);
