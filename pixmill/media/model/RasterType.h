// The thirteen raster types: one constant table that every part of the media model
// reads for pixel sizes, layouts and names.
#pragma once

#include "sdk/OxSDK_RasterTypes.h"

#include <span>

// Record 0 (the fallback, type -2), records 1 to 13 (the real types), record 14 (sentinel).
std::span<const RasterTypeInfo> RasterTypeTable();

// The record of a type number; every number outside 1 to 14 gives the fallback record 0.
const RasterTypeInfo& RasterTypeInfoByIndex(RasterType type);

// The first record carrying the name, compared without regard to ASCII case; a null,
// empty or unknown name gives the fallback record 0, whose type -2 callers treat as unknown.
const RasterTypeInfo& RasterTypeByName(const wchar_t* name);
