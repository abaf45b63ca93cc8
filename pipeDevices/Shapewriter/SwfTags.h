// The records of an uncompressed SWF 4 movie of lossless bitmaps, as bytes: tag headers,
// bit-packed rectangles, matrices and shape records. Knows nothing of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shapewriter {

using Bytes = std::vector<uint8_t>;

constexpr int kTagEnd = 0;
constexpr int kTagShowFrame = 1;
constexpr int kTagRemoveObject = 5;
constexpr int kTagDefineBitsLossless = 20;
constexpr int kTagPlaceObject2 = 26;
constexpr int kTagDefineShape3 = 32;

constexpr int kBitmapIndexed8 = 3;
constexpr int kBitmapPix15 = 4;
constexpr int kBitmapPix24 = 5;

// Bits packed from the most significant bit on, as the format's bit fields are.
class BitWriter {
public:
    void Put(uint32_t value, int bits);
    void PutSigned(int32_t value, int bits) { Put(static_cast<uint32_t>(value), bits); }
    // Pads to the next byte with zero bits.
    void Align();
    const Bytes& Out() const { return m_out; }

private:
    Bytes m_out;
    int m_used = 8; // bits used in the last byte
};

// Bits that hold value as a signed field (at least 1).
int SignedBits(int32_t value);

void PutU16(Bytes& out, uint32_t value);
void PutU32(Bytes& out, uint32_t value);
// A tag: the short header for bodies under 63 bytes, the long one from 63 on.
void PutTag(Bytes& out, int code, const Bytes& body);

// One frame's bitmap in the layout of its BitmapFormat: rows padded to 4 bytes, and for
// format 3 the colour table (3 bytes an entry) in front.
struct LosslessBitmap {
    int format = kBitmapPix24;
    int width = 0, height = 0;
    int tableEntries = 0; // format 3 only: 1 to 256
    Bytes data;           // uncompressed
};

// DefineBitsLossless with the data deflated by zlib; throws std::bad_alloc or int codes.
Bytes DefineBitsLossless(int characterId, const LosslessBitmap& bitmap);
// The one-rectangle shape filled with the bitmap (clipped bitmap fill, scaled to twips).
Bytes DefineShape3(int shapeId, int bitmapId, int width, int height);
Bytes PlaceObject2(int characterId, int depth);
Bytes RemoveObject(int characterId, int depth);

// The whole file: header (FWS 4, frame rect in twips, 8.8 rate, count) and the body.
Bytes MovieFile(int width, int height, uint16_t rate88, uint16_t frames, const Bytes& body);

} // namespace shapewriter
