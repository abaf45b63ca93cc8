/*
 * Turns numbers and pixel data into the byte records of an SWF movie. Byte-aligned fields are
 * appended low byte first, while rectangles, matrices and shape records go through a BitWriter and
 * are then copied into the record's body. The record builders return bodies without a header; the
 * caller wraps each with PutTag, joins them in playing order and hands the result to MovieFile,
 * which adds the file header and the end tag. Sizes come in as pixels and are written in twips,
 * twenty to a pixel. Ranges are not checked here, so callers keep sides, ids and counts within
 * their fields.
 */
#include "pipeDevices/Shapewriter/SwfTags.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace shapewriter {

namespace {

constexpr int kTwips = 20;
constexpr int kFillClippedBitmap = 0x41;
constexpr uint32_t kOne1616 = 0x10000;

// A matrix with scale and no rotation or translation.
void PutScaleMatrix(BitWriter& bits, int32_t scaleX, int32_t scaleY)
{
    bits.Put(1, 1);
    // Both scales share one field width, so the wider one decides. 10.0 is 655360 in 16.16 and
    // takes 21 bits.
    const int n = std::max(SignedBits(scaleX), SignedBits(scaleY));
    bits.Put(static_cast<uint32_t>(n), 5);
    bits.PutSigned(scaleX, n);
    bits.PutSigned(scaleY, n);
    bits.Put(0, 1); // no rotation
    bits.Put(0, 5); // translation fields of 0 bits: (0, 0)
    bits.Align();
}

// The order is x minimum, x maximum, y minimum, y maximum, all n bits wide; n has to hold the
// larger maximum with its sign bit.
void PutRect(BitWriter& bits, int32_t xMax, int32_t yMax, int n)
{
    bits.Put(static_cast<uint32_t>(n), 5);
    bits.PutSigned(0, n);
    bits.PutSigned(xMax, n);
    bits.PutSigned(0, n);
    bits.PutSigned(yMax, n);
    bits.Align();
}

void PutStraightEdge(BitWriter& bits, int32_t dx, int32_t dy)
{
    // The width is stored less 2 in four bits, so it cannot be below 2 and the field reaches 17.
    const int n = std::max({SignedBits(dx), SignedBits(dy), 2});
    bits.Put(1, 1); // edge
    bits.Put(1, 1); // straight
    bits.Put(static_cast<uint32_t>(n - 2), 4);
    if (dx != 0 && dy != 0) {
        bits.Put(1, 1);
        bits.PutSigned(dx, n);
        bits.PutSigned(dy, n);
    } else {
        bits.Put(0, 1);
        bits.Put(dx != 0 ? 0 : 1, 1); // vertical line flag
        bits.PutSigned(dx != 0 ? dx : dy, n);
    }
}

} // namespace

void BitWriter::Put(uint32_t value, int bits)
{
    // A byte is added only when a bit needs it. m_used starts at 8, so the first bit of an empty
    // writer opens the first byte.
    for (int i = bits - 1; i >= 0; --i) {
        if (m_used == 8) {
            m_out.push_back(0);
            m_used = 0;
        }
        if ((value >> i) & 1)
            m_out.back() |= uint8_t(0x80 >> m_used);
        ++m_used;
    }
}

// New bytes start as zero, so marking the last one full is all the padding needed. A second call,
// or one on an empty writer, adds nothing.
void BitWriter::Align() { m_used = 8; }

int SignedBits(int32_t value)
{
    int bits = 1;
    // Two's complement with its sign bit: 0 and -1 take 1 bit, 1 takes 2, and 16380 takes 15. The
    // bounds are 64-bit so that the shift by 31 does not overflow.
    while (bits < 32 && (value < -(int64_t(1) << (bits - 1)) || value >= (int64_t(1) << (bits - 1))))
        ++bits;
    return bits;
}

void PutU16(Bytes& out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void PutU32(Bytes& out, uint32_t value)
{
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}

void PutTag(Bytes& out, int code, const Bytes& body)
{
    if (body.size() < 63) {
        // The code sits above a 6-bit length: tag 26 with 5 bytes is 26 * 64 + 5 = 0x0685. Length
        // 63 is kept to announce the 32-bit length that follows.
        PutU16(out, uint32_t(code << 6) | uint32_t(body.size()));
    } else {
        PutU16(out, uint32_t(code << 6) | 0x3F);
        PutU32(out, static_cast<uint32_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
}

Bytes DefineBitsLossless(int characterId, const LosslessBitmap& bitmap)
{
    Bytes body;
    PutU16(body, uint32_t(characterId));
    body.push_back(uint8_t(bitmap.format));
    PutU16(body, uint32_t(bitmap.width));
    PutU16(body, uint32_t(bitmap.height));
    // Stored less one, so that 256 entries fit a byte; tableEntries must be at least 1.
    if (bitmap.format == kBitmapIndexed8)
        body.push_back(uint8_t(bitmap.tableEntries - 1));
    // Room for the worst case is made first; compress2 then sets packed to the real size and the
    // body is cut to it.
    uLongf packed = compressBound(static_cast<uLong>(bitmap.data.size()));
    const size_t start = body.size();
    body.resize(start + packed);
    if (compress2(body.data() + start, &packed, bitmap.data.data(), static_cast<uLong>(bitmap.data.size()), 6) != Z_OK)
        throw std::bad_alloc();
    body.resize(start + packed);
    return body;
}

Bytes DefineShape3(int shapeId, int bitmapId, int width, int height)
{
    const int32_t w = width * kTwips, h = height * kTwips;
    Bytes body;
    PutU16(body, uint32_t(shapeId));
    BitWriter bounds;
    PutRect(bounds, w, h, std::max(SignedBits(w), SignedBits(h)));
    body.insert(body.end(), bounds.Out().begin(), bounds.Out().end());
    // Two fill styles: a placeholder without bitmap, then the frame's bitmap scaled so that
    // one pixel covers twenty twips.
    body.push_back(2);
    body.push_back(kFillClippedBitmap);
    PutU16(body, 0xFFFF);
    BitWriter first;
    PutScaleMatrix(first, int32_t(10 * kOne1616), int32_t(10 * kOne1616));
    body.insert(body.end(), first.Out().begin(), first.Out().end());
    body.push_back(kFillClippedBitmap);
    PutU16(body, uint32_t(bitmapId));
    BitWriter second;
    // The drawn rectangle is one twip larger than the bounds each way, and the bitmap is stretched
    // to match. 100 pixels give 2001 * 65536 / 100 = 1311375, about 20.01. width and height must
    // not be 0.
    PutScaleMatrix(second, int32_t((int64_t(w + 1) * kOne1616) / width), int32_t((int64_t(h + 1) * kOne1616) / height));
    body.insert(body.end(), second.Out().begin(), second.Out().end());
    body.push_back(0); // no line styles
    BitWriter shape;
    shape.Put(2, 4); // fill index bits
    shape.Put(0, 4); // line index bits
    // Style change: move to (0, 0) and fill style 1 = 2.
    shape.Put(0, 1);
    shape.Put(0, 1); // new styles
    shape.Put(0, 1); // line style
    shape.Put(1, 1); // fill style 1
    shape.Put(0, 1); // fill style 0
    shape.Put(1, 1); // move to
    shape.Put(1, 5);
    shape.PutSigned(0, 1);
    shape.PutSigned(0, 1);
    shape.Put(2, 2);
    PutStraightEdge(shape, w + 1, 0);
    PutStraightEdge(shape, 0, h + 1);
    PutStraightEdge(shape, -(w + 1), 0);
    PutStraightEdge(shape, 0, -(h + 1));
    shape.Put(0, 6); // end of shape
    shape.Align();
    body.insert(body.end(), shape.Out().begin(), shape.Out().end());
    return body;
}

Bytes PlaceObject2(int characterId, int depth)
{
    Bytes body{0x02};
    PutU16(body, uint32_t(depth));
    PutU16(body, uint32_t(characterId));
    return body;
}

Bytes RemoveObject(int characterId, int depth)
{
    Bytes body;
    PutU16(body, uint32_t(characterId));
    PutU16(body, uint32_t(depth));
    return body;
}

Bytes MovieFile(int width, int height, uint16_t rate88, uint16_t frames, const Bytes& body)
{
    Bytes out{'F', 'W', 'S', 4, 0, 0, 0, 0};
    BitWriter rect;
    // 15 signed bits reach 16383 twips, so a side may have at most 819 pixels.
    PutRect(rect, width * kTwips, height * kTwips, 15);
    out.insert(out.end(), rect.Out().begin(), rect.Out().end());
    PutU16(out, rate88);
    PutU16(out, frames);
    out.insert(out.end(), body.begin(), body.end());
    Bytes end;
    PutTag(out, kTagEnd, end);
    // The length counts the whole file, header and end tag included, so its four zero bytes are
    // filled in last.
    const uint32_t length = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[4 + size_t(i)] = uint8_t(length >> (8 * i));
    return out;
}

} // namespace shapewriter
