// The channel decoders of the layered-document reader: raw and PackBits channel data,
// 16- and 32-bit samples brought to 8 bits, each channel routed to its byte of the
// raster's pixel (or to a separate alpha plane), and the rows handed to the row writer.
#pragma once

#include "pipeDevices/Layerdeck/PsdReadState.h"

#include <array>
#include <cstdint>

namespace layerdeck {

enum class PsdPlacement {
    Document,      // channels go to their bytes of a multi-byte pixel
    SingleChannel, // the channel goes to byte 0 of a one-byte raster
};

// Which channels the data holds and which of them land where.
struct PsdChannelRange {
    // At 0 or above, the data holds channels selector .. selector + count - 1, all decoded;
    // below 0, it holds count channels from channel 0 and only channel -selector is decoded.
    int selector = 0;
    int count = 0;
    PsdPlacement placement = PsdPlacement::Document;
    Raster* alphaPlane = nullptr; // an Alpha-8 raster, or null
    int alphaPlaneChannel = -1;   // the file channel the plane receives
};

// A linear 32-bit sample to 8 bits: index trunc(sample x 8192), clamped to the table.
const std::array<uint8_t, 8192>& FloatToByteTable();
// The table's value for one sample; NaN reads as 0 and +infinity as 255.
uint8_t FloatSampleToByte(float sample);

// The stream stands at the channel data, behind its compression word. 0 or a code.
int PsdDecodeChannelsRaw(PsdReadState& state, Raster* target, const PsdChannelRange& range);
int PsdDecodeChannelsRle(PsdReadState& state, Raster* target, const PsdChannelRange& range);

} // namespace layerdeck
