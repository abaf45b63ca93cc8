// Black point compensation through the gamut tag: the darkest neutral a CMYK printer
// reproduces is found on the lightness axis of its 'gamt' table, and the PCS-to-device
// table of the intent is given a first input curve that lifts the black end of lightness to
// it. The table work reads and writes tag bytes alone (fuzzed); every size is computed in
// 64 bits and checked against the tag.
#pragma once

#include "pipeDevices/Huekeeper/ProfileHandle.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace huekeeper {

using BlackPointCurve = std::array<uint16_t, 256>;

// The curve that maps 0 to the black point (lightness / 65535) and joins the identity with
// slope 1 at (1 - black) * amount + black.
BlackPointCurve MakeBlackPointCurve(uint16_t lightness, double amount);

// The lightness of the first in-gamut point of the neutral axis of a 'gamt' tag (lut8 or
// lut16, three inputs); 0 when the darkest point is in gamut or the tag has not three
// inputs. Throws "The cmyk profile does not appear to be valid" for a damaged tag or an
// axis wholly out of gamut.
uint16_t BlackPointLightnessOfGamut(std::span<const uint8_t> gamutTag);

// The PCS-to-device tag with the curve put before its first input table: a lut8 tag keeps
// its size, any other is read as lut16 and rewritten with 256-entry input tables. Empty for
// a version 4 lutBtoA tag, which is left alone. Throws as above for a damaged tag.
std::vector<uint8_t> CompensatedLut(std::span<const uint8_t> tag, const BlackPointCurve& curve);

// The gamut tag's black point of the profile; 0 without a 'gamt' tag.
uint16_t FindBlackPointLightness(const ProfileHandle* profile);

// The destination to build a transform with: a copy of the handle, or, for a CMYK profile
// with a gamut tag whose black is out of gamut, a new profile whose intent table is
// compensated.
ProfileHandle* BuildBlackPointProfile(const ProfileHandle* destination, uint32_t intent, double amount);

} // namespace huekeeper
