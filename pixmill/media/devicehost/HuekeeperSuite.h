// The colour engine the media model converts CMYK rasters through: slot 14 of the
// "huekeeper" suite, looked up by name at each use, so a device loaded or unloaded later
// is seen at once.
#pragma once

#include "pixmill/media/model/Raster.h"

// The conversion slot of a registered "huekeeper" suite of version 3 or later, else null.
ColorConvertFunction FindHuekeeperConversion();
