// The selection command: builds a grey-level mask for the command's object (from another
// image, a colour, a raw pixel value, the back colour, a colour range or a tonal range)
// and attaches it as the object's "Selection", where later commands find it; it also
// inverts, scales or removes that mask.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cstdint>

class Raster;

// ColorType values: colour ranges 1 to 6, tonal ranges 17 to 19.
enum SelectionColorType : int {
    kSelectReds = 1,
    kSelectYellows,
    kSelectGreens,
    kSelectCyans,
    kSelectBlues,
    kSelectMagentas,
    kSelectHilights = 17,
    kSelectMidtones,
    kSelectShadows,
};

// Fill the Gray-8 mask (the raster's size) from the raster's RGB-24 or HLS-24 form.
ErrorCode ColorRangeMask(Raster* mask, Raster* raster, int colorType);
ErrorCode TonalRangeMask(Raster* mask, Raster* raster, int colorType);

// The mask value of one pixel (bytes B, G, R) for a colour range, of one lightness for a
// tonal range.
uint8_t ColorRangeValue(int colorType, int blue, int green, int red);
uint8_t TonalRangeValue(int colorType, int lightness);

// The command's declaration (the selection table, then its own) and executor.
int DeclareSelectionParams(uint16_t subIndex, PipeContext* context);
int ExecuteSelection(uint16_t subIndex, PipeContext* context);
