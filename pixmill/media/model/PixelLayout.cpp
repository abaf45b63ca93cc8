/*
 * Turns a layout text such as "b8g8r8" into channel offsets and widths, picks the raster type it
 * maps to, and converts rows between that external form and raster memory. PixelLayoutParse fills
 * a PixelLayout; FXF::init copies it into the record, opens the raster, chooses one row converter
 * and refuses layouts that converter cannot walk. The caller then loops on nextWriteRow to fill a
 * raster or nextReadRow to read one, and ends with close. Converters take everything from the
 * record, so externalRow, rasterRow, regionWidth and the accessor's pixel step must be set before
 * convert runs.
 */
#include "pixmill/media/model/PixelLayout.h"

#include "pixmill/foundation/TextUtil.h"

#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PixelRows.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// ---- layout text ----

// The converter keeps offsets and widths in bytes; a layout beyond them cannot be held.
constexpr int32_t kLargestBitPosition = 255;

// A slot serves both colour families: blue shares one with yellow, green with magenta, red with
// cyan. The cmyk flag keeps apart what the slot number alone would merge.
struct Token {
    int slot; // -1: unused bits
    bool cmyk;
};

struct Parsed {
    PixelLayout layout{};
    // Set even for a channel of zero bits, so "a0" still selects a type with alpha, while
    // HasAlpha, which looks at the width, treats the channel as absent.
    bool seen[kLayoutSlots] = {};
    bool index = false, gray = false, colour = false, cmyk = false;
};

bool ChannelToken(wchar_t letter, Token* token)
{
    switch (letter) {
    case L'b':
        *token = {kLayoutSlotBlue, false};
        return true;
    case L'y':
        *token = {kLayoutSlotBlue, true};
        return true;
    case L'g':
        *token = {kLayoutSlotGreen, false};
        return true;
    case L'm':
        *token = {kLayoutSlotGreen, true};
        return true;
    case L'r':
        *token = {kLayoutSlotRed, false};
        return true;
    case L'c':
        *token = {kLayoutSlotRed, true};
        return true;
    case L'a':
        *token = {kLayoutSlotAlpha, false};
        return true;
    case L'k':
        *token = {kLayoutSlotBlack, true};
        return true;
    // Index and gray both land in slot 0; which letter it was survives only in the flags that
    // Channel sets in Parsed.
    case L'p':
    case L'w':
        *token = {0, false};
        return true;
    case L'o':
        *token = {-1, false};
        return true;
    default:
        return false;
    }
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// A signed decimal count right after the letter (blanks between are skipped, as a
// scanned "%d" would). False when there is none or it does not fit.
bool ReadCount(const wchar_t*& p, int32_t* count)
{
    while (IsBlank(*p))
        ++p;
    bool negative = *p == L'-';
    if (*p == L'-' || *p == L'+')
        ++p;
    if (*p < L'0' || *p > L'9')
        return false;
    int64_t value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        // Checked after each digit, so a long run of digits stops at the first value above 255 and
        // can never overflow.
        value = value * 10 + (*p - L'0');
        if (value > kLargestBitPosition)
            return false;
    }
    *count = static_cast<int32_t>(negative ? -value : value);
    return true;
}

// Places one channel at the running bit position and moves the position past it. "b5g6r5" gives
// offsets 0, 5 and 11 and ends at 16. A negative count means inverted samples: "p-1" is one bit
// wide with an inversion mask of 0xFF. A letter that occurs twice keeps its last place, though
// both widths count towards the pixel.
ErrorCode Channel(Parsed& parsed, wchar_t letter, const wchar_t*& p, int32_t& position)
{
    Token token{};
    int32_t count = 0;
    if (!ChannelToken(letter, &token) || !ReadCount(p, &count))
        return kErrParameterBad;
    int32_t width = std::abs(count);
    PixelLayout& layout = parsed.layout;
    if (token.slot >= 0) {
        layout.offsets[token.slot] = position;
        layout.widths[token.slot] = width;
        layout.inverted[token.slot] = count < 0 ? 0xFF : 0;
        layout.largestWidth = std::max(layout.largestWidth, width);
        parsed.seen[token.slot] = true;
        parsed.index |= letter == L'p';
        parsed.gray |= letter == L'w';
        parsed.colour |= letter != L'p' && letter != L'w';
        parsed.cmyk |= token.cmyk;
    }
    // Unused bits advance the position as well; that is how "o8" pads a pixel without naming a
    // channel.
    position += width;
    return position > kLargestBitPosition ? kErrParameterBad : kErrNone;
}

ErrorCode Punctuation(PixelLayout& layout, wchar_t c, int32_t& position)
{
    switch (c) {
    case L',':
        // A comma rounds up to the next byte boundary: position 15 becomes 16, and 16 stays 16.
        position = (position + 7) / 8 * 8;
        return kErrNone;
    case L'<':
        layout.littleEndian = 1;
        return kErrNone;
    case L'>':
        layout.littleEndian = 0;
        return kErrNone;
    case L'!':
        layout.planarMode = kLayoutPlanePerPass;
        return kErrNone;
    case L'/':
        layout.planarMode = kLayoutPlanesPerRow;
        return kErrNone;
    case L'+':
        return kErrNone;
    default:
        return kErrParameterBad;
    }
}

// Chooses the type from widths alone; the order of the channels matters later, when a converter is
// chosen. One CMYK letter puts the whole layout in that family. With alpha, exactly 5-5-5 plus one
// bit is the 16-bit type and everything else becomes RGBA-32. Without alpha, widths that match no
// packed form end up as RGB-24, apart from five-bit blue and red with a green of neither 5 nor 6
// bits, which is refused.
RasterType ColourType(const Parsed& parsed)
{
    const int32_t* w = parsed.layout.widths;
    if (parsed.cmyk)
        return parsed.seen[kLayoutSlotAlpha] ? kRasterTypeCMYKA40 : kRasterTypeCMYK32;
    int32_t b = w[kLayoutSlotBlue], g = w[kLayoutSlotGreen], r = w[kLayoutSlotRed];
    if (parsed.seen[kLayoutSlotAlpha])
        return w[kLayoutSlotAlpha] == 1 && b == 5 && g == 5 && r == 5 ? kRasterTypeRGBA16 : kRasterTypeRGBA32;
    if (b == 5 && r == 5)
        return g == 5 ? kRasterTypeRGB15 : g == 6 ? kRasterTypeRGB16 : kRasterTypeUnknown;
    if (b == 6 && g == 6 && r == 6)
        return kRasterTypeRGB18;
    return kRasterTypeRGB24;
}

// Index or gray mixed with a colour letter has no type, nor has a layout of unused bits alone.
// Gray below 8 bits is held as palette indexes: "w4" becomes Pal-8, "w8" and "w16" become Gray-8.
RasterType LayoutType(const Parsed& parsed)
{
    if (parsed.index || parsed.gray) {
        if (parsed.colour)
            return kRasterTypeUnknown;
        if (parsed.index || parsed.layout.widths[0] < 8)
            return kRasterTypePal8;
        return kRasterTypeGray8;
    }
    return parsed.colour ? ColourType(parsed) : kRasterTypeUnknown;
}

// ---- row converters ----

struct Walk {
    uint8_t* ext;
    uint8_t* ras;
    int32_t width;
    int32_t step; // raster pixel step
};

Walk WalkOf(const FXF* f) { return {f->externalRow, f->rasterRow, f->regionWidth, f->accessor.pixelStep}; }

bool HasAlpha(const FXF* f) { return f->widths[kLayoutSlotAlpha] != 0; }

// The shorter of the external row and the raster row, so a copy stays within both. A negative
// product, as from an empty region, counts as zero.
size_t RowCopyBytes(const FXF* f)
{
    int64_t raster = static_cast<int64_t>(f->regionWidth) * f->accessor.pixelStep;
    return static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(f->rowBytes, raster)));
}

void UnpackCopy(FXF* f) { std::memcpy(f->rasterRow, f->externalRow, RowCopyBytes(f)); }
void PackCopy(FXF* f) { std::memcpy(f->externalRow, f->rasterRow, RowCopyBytes(f)); }

// 1 for blue, green, red in file order; 2 for red, green, blue; 0 for any other form.
int ThreeByteOrder(const FXF* f, const Walk& w)
{
    // pixelSize is in bytes here because UseBytes has already run for the byte-wise converters.
    // The raster step must be 4, as the shared three-byte row routines work on four-byte raster
    // pixels.
    if (f->pixelSize != 3 || w.step != 4 || HasAlpha(f))
        return 0;
    const uint8_t* o = f->offsets;
    if (o[kLayoutSlotBlue] == 0 && o[kLayoutSlotGreen] == 1 && o[kLayoutSlotRed] == 2)
        return 1;
    if (o[kLayoutSlotBlue] == 2 && o[kLayoutSlotGreen] == 1 && o[kLayoutSlotRed] == 0)
        return 2;
    return 0;
}

// Handles any placing of the channels in the external pixel through byte offsets. The two common
// three-byte orders go to a whole-row routine first; other layouts take the loop below.
void UnpackBytesRGB(FXF* f)
{
    Walk w = WalkOf(f);
    if (int order = ThreeByteOrder(f, w)) {
        PixelRowFrom3(w.ras, w.ext, w.width, order == 2, 0);
        return;
    }
    const uint8_t* o = f->offsets;
    bool alpha = HasAlpha(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += f->pixelSize, w.ras += w.step) {
        w.ras[0] = w.ext[o[kLayoutSlotBlue]];
        w.ras[1] = w.ext[o[kLayoutSlotGreen]];
        w.ras[2] = w.ext[o[kLayoutSlotRed]];
        // Without alpha the fourth byte is padding; it is cleared so that a raster read
        // from a file never carries stale memory into the next file written from it.
        w.ras[3] = alpha ? w.ext[o[kLayoutSlotAlpha]] : 0;
    }
}

void PackBytesRGB(FXF* f)
{
    Walk w = WalkOf(f);
    if (int order = ThreeByteOrder(f, w)) {
        PixelRowTo3(w.ext, w.ras, w.width, order == 2);
        return;
    }
    const uint8_t* o = f->offsets;
    bool alpha = HasAlpha(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += f->pixelSize, w.ras += w.step) {
        w.ext[o[kLayoutSlotBlue]] = w.ras[0];
        w.ext[o[kLayoutSlotGreen]] = w.ras[1];
        w.ext[o[kLayoutSlotRed]] = w.ras[2];
        // Bytes of the external pixel that no channel covers are left as they were. packsRows
        // relies on this distinction and admits only three-byte pixels, where every byte gets
        // written.
        if (alpha)
            w.ext[o[kLayoutSlotAlpha]] = w.ras[3];
    }
}

// The working CMYK pixel is black, yellow, magenta, cyan, alpha.
void UnpackCMYK(FXF* f)
{
    Walk w = WalkOf(f);
    const uint8_t* o = f->offsets;
    bool alpha = HasAlpha(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += f->pixelSize, w.ras += w.step) {
        w.ras[0] = w.ext[o[kLayoutSlotBlack]];
        w.ras[1] = w.ext[o[kLayoutSlotBlue]];
        w.ras[2] = w.ext[o[kLayoutSlotGreen]];
        w.ras[3] = w.ext[o[kLayoutSlotRed]];
        // The fifth raster byte is touched only when the layout has alpha, since a CMYK-32 pixel
        // ends after four.
        if (alpha)
            w.ras[4] = w.ext[o[kLayoutSlotAlpha]];
    }
}

void PackCMYK(FXF* f)
{
    Walk w = WalkOf(f);
    const uint8_t* o = f->offsets;
    bool alpha = HasAlpha(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += f->pixelSize, w.ras += w.step) {
        w.ext[o[kLayoutSlotBlack]] = w.ras[0];
        w.ext[o[kLayoutSlotBlue]] = w.ras[1];
        w.ext[o[kLayoutSlotGreen]] = w.ras[2];
        w.ext[o[kLayoutSlotRed]] = w.ras[3];
        if (alpha)
            w.ext[o[kLayoutSlotAlpha]] = w.ras[4];
    }
}

// Where each slot lives in the working pixel of the raster's family.
constexpr uint8_t kRgbByteOfSlot[kLayoutSlots] = {0, 1, 2, 3, 0};
// Indexed by slot: yellow is in the blue slot and lives in byte 1, while black, the last slot,
// lives in byte 0. UnpackCMYK and PackCMYK spell out the same order and must stay in step with it.
constexpr uint8_t kCmykByteOfSlot[kLayoutSlots] = {1, 2, 3, 4, 0};

const uint8_t* ByteOfSlot(const FXF* f)
{
    bool cmyk = f->rasterType == kRasterTypeCMYK32 || f->rasterType == kRasterTypeCMYKA40;
    return cmyk ? kCmykByteOfSlot : kRgbByteOfSlot;
}

// Planes follow one another in the order of their offsets in the layout; each goes to
// its own channel's byte, whatever order the file keeps them in.
int PlaneSlots(const FXF* f, int* slots)
{
    int n = 0;
    for (int s = 0; s < kLayoutSlots; ++s)
        if (f->widths[s])
            slots[n++] = s;
    std::stable_sort(slots, slots + n, [f](int a, int b) { return f->offsets[a] < f->offsets[b]; });
    return n;
}

// The own buffer holds one row without gaps; gaps only lie between rows the caller places.
int32_t PlaneGap(const FXF* f)
{
    bool ownRow = f->rowBuffer && f->externalRow == f->rowBuffer;
    return ownRow ? 0 : std::max(0, f->gap);
}

int SampleBytes(const FXF* f, int slot) { return std::max(1, (f->widths[slot] + 7) / 8); }

// The high byte of a 16-bit sample is the second one in little-endian files.
int HighByte(const FXF* f, int slot) { return f->widths[slot] == 16 ? f->littleEndian : 0; }

template <bool Unpack>
void PlaneRow(FXF* f, int slot, uint8_t*& ext)
{
    Walk w = WalkOf(f);
    int sample = SampleBytes(f, slot);
    uint8_t* ras = w.ras + ByteOfSlot(f)[slot];
    const uint8_t* high = ext + HighByte(f, slot);
    for (int32_t i = 0; i < w.width; ++i, ras += w.step) {
        uint8_t* at = const_cast<uint8_t*>(high) + static_cast<size_t>(i) * sample;
        if (Unpack)
            *ras = *at;
        else
            *at = *ras;
    }
    ext += static_cast<size_t>(w.width) * sample + static_cast<size_t>(PlaneGap(f));
}

template <bool Unpack>
void Planes(FXF* f)
{
    uint8_t* ext = f->externalRow;
    // In a plane-per-pass layout each external row holds a single plane, so just the current one
    // is converted; nextPlane switches to the next channel once the row range is done.
    if (f->planarMode == kLayoutPlanePerPass) {
        PlaneRow<Unpack>(f, f->currentPlane, ext);
        return;
    }
    int slots[kLayoutSlots];
    int n = PlaneSlots(f, slots);
    for (int i = 0; i < n; ++i)
        PlaneRow<Unpack>(f, slots[i], ext);
}

void UnpackPlanes(FXF* f) { Planes<true>(f); }
void PackPlanes(FXF* f) { Planes<false>(f); }

uint16_t ReadWord(const uint8_t* p, bool little) { return little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]); }

void WriteWordLittle(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Red and blue trade places: the file keeps blue in the high bits.
void UnpackSwap15(FXF* f)
{
    Walk w = WalkOf(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += 2, w.ras += w.step) {
        uint16_t v = ReadWord(w.ext, f->littleEndian);
        v = static_cast<uint16_t>((v & 0x83E0) | (v & 0x1F) << 10 | (v >> 10 & 0x1F));
        WriteWordLittle(w.ras, v);
    }
}

// Raster words are stored low byte first, so only big-endian files need the exchange; for
// little-endian ones Unpacker and Packer return no converter.
void UnpackWordSwap(FXF* f)
{
    Walk w = WalkOf(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += 2, w.ras += w.step) {
        w.ras[0] = w.ext[1];
        w.ras[1] = w.ext[0];
    }
}

void PackWordSwap(FXF* f)
{
    Walk w = WalkOf(f);
    for (int32_t i = 0; i < w.width; ++i, w.ext += 2, w.ras += w.step) {
        w.ext[0] = w.ras[1];
        w.ext[1] = w.ras[0];
    }
}

// Indexes of n bits (1, 2 or 4), packed most significant first.
template <int Bits>
void UnpackIndexes(FXF* f)
{
    Walk w = WalkOf(f);
    constexpr int perByte = 8 / Bits;
    constexpr uint8_t mask = (1 << Bits) - 1;
    for (int32_t i = 0; i < w.width; ++i, w.ras += w.step) {
        // The first pixel of a byte sits in its highest bits. With two bits per index, pixels 0 to
        // 3 use shifts 6, 4, 2 and 0.
        int shift = 8 - Bits * (i % perByte + 1);
        // The whole byte is flipped when its first pixel is reached, so the other seven read bits
        // that are already right. A row converted twice would be flipped back, so it must be
        // filled again first. This is also why takeRowFrom and unpackRow do not accept this
        // converter: they are given bytes that must not change.
        if (Bits == 1 && i % 8 == 0)
            w.ext[i / 8] ^= f->inverted[0]; // the source row is inverted in place
        *w.ras = static_cast<uint8_t>(w.ext[i / perByte] >> shift & mask);
    }
}

// Masks for the last byte of a row, indexed by the width modulo the pixels per byte. Entry 0
// stands for a full last byte and so keeps every bit. A one-bit row of 10 pixels uses entry 2,
// 0xC0, which keeps its two leftmost bits.
constexpr uint8_t kUsedBits1[8] = {0xFF, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr uint8_t kUsedBits2[4] = {0xFF, 0xC0, 0xF0, 0xFC};
constexpr uint8_t kUsedBits4[2] = {0xFF, 0xF0};

template <int Bits>
void PackIndexes(FXF* f)
{
    Walk w = WalkOf(f);
    constexpr int perByte = 8 / Bits;
    constexpr uint8_t mask = (1 << Bits) - 1;
    int32_t bytes = (w.width + perByte - 1) / perByte;
    for (int32_t b = 0; b < bytes; ++b) {
        uint8_t v = 0;
        for (int k = 0; k < perByte; ++k) {
            int32_t i = b * perByte + k;
            uint8_t index = i < w.width ? w.ras[static_cast<size_t>(i) * w.step] : 0;
            v = static_cast<uint8_t>(v | (index & mask) << (8 - Bits * (k + 1)));
        }
        w.ext[b] = v;
    }
    // An empty row has no last byte, and the masks below would otherwise reach in front of the
    // buffer.
    if (bytes == 0)
        return;
    if (Bits == 1) {
        for (int32_t b = 0; b < bytes; ++b)
            w.ext[b] ^= f->inverted[0];
        // Must follow the inversion, which turns the zero padding bits into ones; the mask clears
        // them again.
        w.ext[bytes - 1] &= kUsedBits1[w.width % 8];
    } else if (Bits == 2) {
        if (f->region[0] == 0)
            w.ext[bytes - 1] &= kUsedBits2[w.width % 4];
    } else {
        w.ext[bytes - 1] &= kUsedBits4[w.width % 2];
    }
}

void UnpackInvert8(FXF* f)
{
    Walk w = WalkOf(f);
    for (int32_t i = 0; i < w.width; ++i, w.ras += w.step)
        *w.ras = static_cast<uint8_t>(~w.ext[i]);
}

void PackInvert8(FXF* f)
{
    Walk w = WalkOf(f);
    for (int32_t i = 0; i < w.width; ++i, w.ras += w.step)
        w.ext[i] = static_cast<uint8_t>(~*w.ras);
}

// Keeps the most significant byte of a 16- or 32-bit sample: byte 0 in big-endian files, and byte
// 1 or 3 in little-endian ones.
void UnpackHighBytes(FXF* f)
{
    Walk w = WalkOf(f);
    int sample = f->layoutBits / 8;
    int high = f->littleEndian ? sample - 1 : 0;
    for (int32_t i = 0; i < w.width; ++i, w.ras += w.step)
        *w.ras = w.ext[static_cast<size_t>(i) * sample + high];
}

int32_t IndexPlaneBytes(const FXF* f) { return (f->regionWidth + 7) / 8 + PlaneGap(f); }

// Bit planes of an index row; the first plane holds the least significant bit.
void UnpackIndexPlanes(FXF* f)
{
    Walk w = WalkOf(f);
    int planes = f->layoutBits;
    uint8_t invert = f->inverted[0] ? 1 : 0; // as the packer sets them
    // The planes are merged with OR, so whatever the raster row held before has to be cleared
    // first.
    for (int32_t i = 0; i < w.width; ++i)
        w.ras[static_cast<size_t>(i) * w.step] = 0;
    for (int k = 0; k < planes; ++k) {
        // Plane k adds bit k of the index. A pixel set in planes 0 and 2 but not in plane 1 gets
        // index 5.
        const uint8_t* plane = w.ext + static_cast<size_t>(k) * IndexPlaneBytes(f);
        for (int32_t i = 0; i < w.width; ++i) {
            uint8_t bit = ((plane[i / 8] >> (7 - i % 8)) & 1) ^ invert;
            w.ras[static_cast<size_t>(i) * w.step] |= static_cast<uint8_t>(bit << k);
        }
    }
}

void PackIndexPlanes(FXF* f)
{
    Walk w = WalkOf(f);
    int planes = f->layoutBits;
    uint8_t invert = f->inverted[0] ? 1 : 0;
    for (int k = 0; k < planes; ++k) {
        uint8_t* plane = w.ext + static_cast<size_t>(k) * IndexPlaneBytes(f);
        // Clears the plane's own bytes but not the gap behind it. Padding bits after the last
        // pixel stay zero even when inverted, because the loop inverts only bits that belong to
        // pixels.
        std::memset(plane, 0, static_cast<size_t>((w.width + 7) / 8));
        for (int32_t i = 0; i < w.width; ++i) {
            uint8_t bit = ((w.ras[static_cast<size_t>(i) * w.step] >> k) & 1) ^ invert;
            plane[i / 8] = static_cast<uint8_t>(plane[i / 8] | bit << (7 - i % 8));
        }
    }
}

// ---- choosing a converter ----

bool IsRgbBytes(RasterType t) { return t == kRasterTypeRGB24 || t == kRasterTypeRGBA32; }
bool IsCmyk(RasterType t) { return t == kRasterTypeCMYK32 || t == kRasterTypeCMYKA40; }
bool IsWord(RasterType t) { return t == kRasterTypeRGB15 || t == kRasterTypeRGB16 || t == kRasterTypeRGBA16; }
bool IsIndex(RasterType t) { return t == kRasterTypePal8 || t == kRasterTypeGray8; }

bool Eight(const PixelLayout& l, int slot, int offset) { return l.widths[slot] == 8 && l.offsets[slot] == offset; }

bool RgbIsRasterMemory(const PixelLayout& l)
{
    return Eight(l, kLayoutSlotBlue, 0) && Eight(l, kLayoutSlotGreen, 8) && Eight(l, kLayoutSlotRed, 16);
}

// Reading: the raster's own bytes are B, G, R, A; only a layout holding all four as they
// lie needs nothing.
bool UnpackNeedsNothingRgb(const PixelLayout& l)
{
    return RgbIsRasterMemory(l) && Eight(l, kLayoutSlotAlpha, 24) && l.bits == 32;
}

bool UnpackNeedsNothingCmyk(const PixelLayout& l, RasterType t)
{
    bool same = Eight(l, kLayoutSlotBlack, 0) && Eight(l, kLayoutSlotBlue, 8) && Eight(l, kLayoutSlotGreen, 16) &&
                Eight(l, kLayoutSlotRed, 24);
    return t == kRasterTypeCMYK32 ? same && l.bits == 32 : same && Eight(l, kLayoutSlotAlpha, 32) && l.bits == 40;
}

// Writing: an RGB-24 pixel takes four bytes, so "b8g8r8o8" is its memory as it lies.
bool PackNeedsNothing(const PixelLayout& l, RasterType t)
{
    if (l.planarMode != kLayoutChunky)
        return false;
    switch (t) {
    case kRasterTypeRGB24:
        return RgbIsRasterMemory(l) && l.widths[kLayoutSlotAlpha] == 0 && l.bits == 32;
    case kRasterTypeRGBA32:
        return RgbIsRasterMemory(l) && Eight(l, kLayoutSlotAlpha, 24);
    case kRasterTypeCMYKA40:
        return UnpackNeedsNothingCmyk(l, t);
    default:
        return false;
    }
}

// Null stands for two cases: an eight-bit row that can be used as it lies, and a depth without a
// converter, such as 3. RowFitsConverter separates them by comparing the layout's bits with the
// size of the raster pixel.
FXFRowConverter IndexUnpacker(const PixelLayout& l)
{
    if (l.planarMode == kLayoutPlanesPerRow && l.bits <= 8)
        return UnpackIndexPlanes;
    switch (l.bits) {
    case 1:
        return UnpackIndexes<1>;
    case 2:
        return UnpackIndexes<2>;
    case 4:
        return UnpackIndexes<4>;
    case 8:
        return l.inverted[0] ? UnpackInvert8 : nullptr;
    case 16:
    case 32:
        return UnpackHighBytes;
    default:
        return nullptr;
    }
}

// Has no case for 16 or 32 bits: such samples can be read down to their high byte but not written
// back, so "w16" is refused for a given raster.
FXFRowConverter IndexPacker(const PixelLayout& l)
{
    if (l.offsets[0] != 0)
        return nullptr;
    if (l.planarMode == kLayoutPlanesPerRow && l.bits <= 8)
        return PackIndexPlanes;
    switch (l.bits) {
    case 1:
        return PackIndexes<1>;
    case 2:
        return PackIndexes<2>;
    case 4:
        return PackIndexes<4>;
    case 8:
        return l.inverted[0] ? PackInvert8 : nullptr;
    default:
        return nullptr;
    }
}

FXFRowConverter Unpacker(const PixelLayout& l)
{
    RasterType t = l.rasterType;
    bool planar = l.planarMode != kLayoutChunky;
    if (IsRgbBytes(t))
        return planar ? UnpackPlanes : UnpackNeedsNothingRgb(l) ? nullptr : UnpackBytesRGB;
    if (IsCmyk(t))
        return planar ? UnpackPlanes : UnpackNeedsNothingCmyk(l, t) ? nullptr : UnpackCMYK;
    // Has to come before the general word test, which looks at byte order alone and would leave
    // red and blue exchanged. "o1r5g5b5" has these offsets: red at 1 and blue at 11.
    if (t == kRasterTypeRGB15 && l.offsets[kLayoutSlotBlue] == 11 && l.offsets[kLayoutSlotRed] == 1)
        return UnpackSwap15;
    if (IsWord(t))
        return l.littleEndian ? nullptr : UnpackWordSwap;
    if (IsIndex(t))
        return IndexUnpacker(l);
    return nullptr;
}

FXFRowConverter Packer(const PixelLayout& l)
{
    RasterType t = l.rasterType;
    // Asked first, because the branches below would pick a byte-wise converter for rows that are
    // already the raster's memory.
    if (PackNeedsNothing(l, t))
        return nullptr;
    if ((IsRgbBytes(t) || IsCmyk(t)) && l.planarMode != kLayoutChunky)
        return PackPlanes;
    if (IsRgbBytes(t))
        return PackBytesRGB;
    if (IsCmyk(t))
        return PackCMYK;
    if (IsWord(t))
        return l.littleEndian ? nullptr : PackWordSwap;
    if (IsIndex(t))
        return IndexPacker(l);
    return nullptr;
}

// Names the converters that use offsets and pixelSize in bytes. A new one of that kind must be
// added here: otherwise init skips UseBytes and the converter would step by bits as if they were
// bytes, and the whole-byte checks in RowFitsConverter would not be applied.
bool WorksInBytes(FXFRowConverter c)
{
    return c == UnpackBytesRGB || c == PackBytesRGB || c == UnpackCMYK || c == PackCMYK || c == UnpackPlanes ||
           c == PackPlanes;
}

} // namespace

// ---- layout ----

ErrorCode PixelLayoutParse(const wchar_t* text, PixelLayout* out)
{
    if (!text || !out)
        return kErrParameterBad;
    Parsed parsed;
    int32_t position = 0;
    for (const wchar_t* p = text; *p;) {
        wchar_t c = CuFoldAscii(*p++);
        if (IsBlank(c))
            continue;
        ErrorCode code = std::iswalpha(static_cast<wint_t>(c)) ? Channel(parsed, c, p, position)
                                                               : Punctuation(parsed.layout, c, position);
        if (code != kErrNone)
            return code;
    }
    parsed.layout.bits = position;
    parsed.layout.rasterType = LayoutType(parsed);
    if (parsed.layout.rasterType == kRasterTypeUnknown)
        return kErrParameterBad;
    *out = parsed.layout;
    return kErrNone;
}

ErrorCode PixelLayoutRasterType(const wchar_t* layout, int* rasterType)
{
    PixelLayout parsed{};
    ErrorCode code = PixelLayoutParse(layout, &parsed);
    if (code == kErrNone && rasterType)
        *rasterType = parsed.rasterType;
    return code;
}

// Returns the smallest permitted depth whose 2^d values cover the colours. Bit d-1 of
// allowedDepths permits depth d, and an empty low byte permits them all. With 17 colours and 0x8B
// (depths 1, 2, 4 and 8), depth 4 holds only 16 and 5 is not permitted, so the answer is 8. Zero
// means that nothing fits, as with more than 256 colours.
int FXFBitsForColors(int colours, int allowedDepths)
{
    for (int d = 1; d <= 8; ++d) {
        bool allowed = (allowedDepths & 0xFF) == 0 || (allowedDepths & (1 << (d - 1)));
        if (allowed && (1 << d) >= colours)
            return d;
    }
    return 0;
}

// ---- converter record ----

namespace {

void TakeLayout(FXF* f, const PixelLayout& l)
{
    for (int s = 0; s < kLayoutSlots; ++s) {
        // The casts lose nothing: the parser refuses a channel that ends beyond bit 255.
        f->offsets[s] = static_cast<uint8_t>(l.offsets[s]);
        f->widths[s] = static_cast<uint8_t>(l.widths[s]);
        f->inverted[s] = l.inverted[s];
    }
    f->layoutBits = l.bits;
    // Still in bits at this point; UseBytes changes it to bytes for the byte-wise converters.
    f->pixelSize = l.bits;
    f->rasterType = l.rasterType;
    f->littleEndian = l.littleEndian;
    f->planarMode = l.planarMode;
}

// Requires each channel in use to be 8 or 16 bits wide and to start on a byte, the pixel to be
// whole bytes, and at least one channel to have bits.
bool OnWholeBytes(const PixelLayout& l)
{
    bool sampled = false;
    for (int s = 0; s < kLayoutSlots; ++s) {
        if (l.widths[s] != 0 && ((l.widths[s] != 8 && l.widths[s] != 16) || l.offsets[s] % 8 != 0))
            return false;
        sampled |= l.widths[s] != 0;
    }
    return sampled && l.bits % 8 == 0;
}

// The chunky byte-wise converters read blue, green and red (and black for CMYK) whatever
// their width, so a channel of no bits still names a byte, which must lie in the pixel
// ("b8g0r0" names byte 1 of a one-byte pixel).
bool ReadBytesInPixel(const PixelLayout& l)
{
    if (l.planarMode != kLayoutChunky)
        return true; // planes hold only the channels with bits
    bool cmyk = IsCmyk(l.rasterType);
    for (int s = 0; s < kLayoutSlots; ++s) {
        bool read = l.widths[s] != 0 || s < kLayoutSlotAlpha || (cmyk && s == kLayoutSlotBlack);
        // Tests the last byte a channel reads against the pixel. In "r8g8b8" blue starts at bit
        // 16, so it reads byte 2 of three and fits.
        if (read && l.offsets[s] / 8 + (l.widths[s] == 16 ? 2 : 1) > l.bits / 8)
            return false;
    }
    return true;
}

// A plane-per-pass layout of one channel that fills the whole pixel is read as a chunky one.
bool Chunky(const PixelLayout& l)
{
    if (l.planarMode == kLayoutChunky)
        return true;
    int planes = 0;
    for (int s = 0; s < kLayoutSlots; ++s)
        planes += l.widths[s] != 0;
    return l.planarMode == kLayoutPlanePerPass && planes == 1 && l.largestWidth == l.bits;
}

// Each converter walks the external row at a pace of its own: the byte-wise ones whole
// bytes per pixel, the word ones 16 bits, the index ones the layout's bits, one pixel
// after another; where none is needed the caller fills or reads the raster's own row. A
// layout whose row they would walk at another pace, and so past its end or out of step
// with its pixels, is refused: "b5g5r5" has 15-bit pixels, "!b5g5r5" splits the words into
// planes, "!w1o1" keeps two bits a pixel in a plane of one, "b6g6r6" is shorter than the
// raster's four-byte pixel.
bool RowFitsConverter(const PixelLayout& l, FXFRowConverter c)
{
    if (WorksInBytes(c))
        return OnWholeBytes(l) && ReadBytesInPixel(l);
    if (c == UnpackIndexPlanes || c == PackIndexPlanes)
        return true;
    if (!Chunky(l))
        return false;
    if (!c || c == UnpackCopy || c == PackCopy)
        return l.bits == 8 * RasterTypeInfoByIndex(l.rasterType).bytesPerPixel;
    if (IsWord(l.rasterType))
        return l.bits == 16;
    return true; // the index converters are chosen by the layout's bits
}

// Byte-wise converters read whole bytes, the high one of a 16-bit sample.
void UseBytes(FXF* f)
{
    f->pixelSize = (f->layoutBits + 7) / 8;
    for (int s = 0; s < kLayoutSlots; ++s)
        f->offsets[s] = static_cast<uint8_t>(f->offsets[s] / 8 + (f->widths[s] == 16 ? f->littleEndian : 0));
}

// The new palette is complete before the old one is freed, so a failed allocation leaves the
// raster with the palette it had.
ErrorCode GiveBlackPalette(Raster* raster)
{
    ImagePal* palette = nullptr;
    if (ImagePalCreate(&palette, 256) != kErrNone || !palette)
        return kErrInsufficientMemory;
    std::memset(palette->entries, 0, 3 * 256);
    palette->transparentIndex = -1;
    ImagePalFree(&raster->palette);
    raster->palette = palette;
    return kErrNone;
}

} // namespace

int FXF::firstPlaneSlot() const
{
    int slots[kLayoutSlots];
    return PlaneSlots(this, slots) ? slots[0] : 0;
}

int32_t FXF::planeRowBytes(int slot) const
{
    return static_cast<int32_t>((static_cast<int64_t>(regionWidth) * widths[slot] + 7) / 8);
}

// Given a target, the record reads that raster and packs rows, and the target's size replaces
// width and height. Without one it unpacks rows, into a new raster if kFXFCreateRaster is set.
// Failures past the early argument checks go through close(1), which drops a created raster but
// not the caller's.
int FXF::init(const wchar_t* layout, Raster* target, int width, int height, int extraBytes, int flags)
{
    // Clears without releasing anything, so a record that is still open must be closed before it
    // is initialised again.
    std::memset(static_cast<void*>(this), 0, sizeof(FXF));
    PixelLayout parsed{};
    ErrorCode code = PixelLayoutParse(layout, &parsed);
    if (code != kErrNone)
        return code;
    if ((flags & kFXFCallerRows) && extraBytes != 0)
        return kErrParameterBad;
    if (target && (flags & kFXFCreateRaster))
        return kErrParameterBad;
    TakeLayout(this, parsed);
    if (flags & kFXFCallerRows)
        stateFlags |= kFXFStateCallerRows;

    if (target) {
        raster = target;
        stateFlags |= kFXFStateBorrowed;
        width = target->width;
        height = target->height;
        // The accessor is opened for the layout's raster type, so the packer can count on pixels
        // of the form it was chosen for.
        code = RasterSegInit(target, kSegRead, rasterType, &accessor);
        convert = Packer(parsed);
        if (!convert && (flags & kFXFAlwaysCopy))
            convert = PackCopy;
    } else {
        if (width < 0 || height < 0)
            return kErrParameterBad;
        convert = Unpacker(parsed);
        if (flags & kFXFCreateRaster) {
            // Rows of four-byte pixels have no padding; the byte-wise colour converter
            // writes all four bytes of each pixel, and without a converter the reader
            // fills the raster's rows itself.
            const bool whole =
                (flags & kFXFRowsFilled) && (convert == UnpackBytesRGB || (!convert && IsRgbBytes(rasterType)));
            code = RasterCreate(&raster, width, height, rasterType, whole ? kRasterAllocOverwritten : 0);
            if (code == kErrNone)
                code = RasterSegInit(raster, kSegWrite, 0, &accessor);
            if (code == kErrNone && (flags & kFXFBlackPalette) && GiveBlackPalette(raster) != kErrNone)
                code = kErrInsufficientMemory;
        }
        if (!convert && (flags & (kFXFAlwaysCopy | kFXFCallerRows)))
            convert = UnpackCopy;
    }
    if (code != kErrNone) {
        close(1);
        return code;
    }
    // Checked after the copy converters have been put in, because they need the external pixel to
    // be as large as the raster's, just as running without a converter does.
    if (!RowFitsConverter(parsed, convert)) {
        close(1);
        return kErrParameterBad;
    }
    if (WorksInBytes(convert))
        UseBytes(this);

    // Sized by the widest channel, since the one buffer allocated below serves every plane;
    // nextPlane changes rowBytes but does not reallocate.
    int32_t pixelBits = planarMode == kLayoutPlanePerPass ? parsed.largestWidth : layoutBits;
    rowBytes = static_cast<int32_t>((static_cast<int64_t>(width) * pixelBits + 7) / 8);
    // Each bit plane of an index row ends on a byte boundary.
    if (planarMode == kLayoutPlanesPerRow && IsIndex(rasterType))
        rowBytes = static_cast<int32_t>(static_cast<int64_t>(layoutBits) * ((width + 7) / 8));
    if ((convert || extraBytes != 0) && !(stateFlags & kFXFStateCallerRows)) {
        // A negative extraBytes asks for the extra area alone, with its absolute size, as
        // kFXFExtraOnly does. Otherwise the row part comes first, with 8 spare bytes and rounded
        // up to a multiple of 4: a row of 10 bytes takes 20.
        bool rowPart = !(flags & kFXFExtraOnly) && extraBytes >= 0;
        int64_t row = rowPart ? (int64_t{rowBytes} + 8 + 3) / 4 * 4 : 0;
        int64_t total = row + std::abs(static_cast<int64_t>(extraBytes));
        rowBuffer = total > 0 ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1)) : nullptr;
        if (total > 0 && !rowBuffer) {
            close(1);
            return kErrInsufficientMemory;
        }
        // Without a row part extra equals rowBuffer, and OwnRow recognises the case by exactly
        // that.
        if (extraBytes != 0)
            extra = rowBuffer + row;
    }

    region[0] = 0;
    region[1] = 0;
    region[2] = width - 1;
    region[3] = height - 1;
    regionWidth = width;
    rowsLeft = height;
    bool bottomUp = flags & kFXFBottomUp;
    // Kept in the state too: each later plane of a plane-per-pass layout rewinds by it.
    if (bottomUp)
        stateFlags |= kFXFStateBottomUp;
    direction = bottomUp ? -1 : 1;
    // One row before the first in walking direction, because stepRow moves before it uses the row.
    currentRow = bottomUp ? height : -1;
    rowStep = bottomUp ? -accessor.rowStep : accessor.rowStep;
    if (planarMode == kLayoutPlanePerPass) {
        currentPlane = static_cast<uint8_t>(firstPlaneSlot());
        rowBytes = planeRowBytes(currentPlane);
    }
    return kErrNone;
}

namespace {

// Without a row part in the own buffer the caller places the external rows, as when it
// supplies them; a converter never writes into the extra area.
bool OwnRow(const FXF* f) { return f->rowBuffer && f->extra != f->rowBuffer && !(f->stateFlags & kFXFStateCallerRows); }

} // namespace

// Makes the next row of the range current, loading it when it lies outside the window.
bool FXF::stepRow()
{
    if (rowsLeft <= 0 || !accessor.access)
        return false;
    int32_t row = currentRow + direction;
    bool inside = accessor.pixels && row >= accessor.y0 && row <= accessor.y1 && region[0] >= accessor.x0 &&
                  region[2] <= accessor.x1;
    if (inside) {
        rasterRow = accessor.pixels + static_cast<int64_t>(row - accessor.y0) * accessor.rowStep +
                    static_cast<int64_t>(region[0] - accessor.x0) * accessor.pixelStep;
    } else {
        // The window is about to be replaced, so the pixels written through it have to be stored
        // first.
        if ((accessor.flags & kSegWrite) && accessor.writeBack() != kErrNone)
            return false;
        uint8_t* first = nullptr;
        if (accessor.load(region[0], row, region[2], row, &first) != kErrNone)
            return false;
        rasterRow = first;
    }
    currentRow = row;
    --rowsLeft;
    return true;
}

// Plane-per-pass layouts run the row range once for each plane.
bool FXF::nextPlane()
{
    if (planarMode != kLayoutPlanePerPass)
        return false;
    int slots[kLayoutSlots];
    int n = PlaneSlots(this, slots);
    int at = static_cast<int>(std::find(slots, slots + n, currentPlane) - slots);
    if (at + 1 >= n)
        return false;
    currentPlane = static_cast<uint8_t>(slots[at + 1]);
    rowBytes = planeRowBytes(currentPlane);
    // Restarts the row count and position, so the next step begins the same range again for the
    // new plane.
    rewindRegion();
    return true;
}

// Hands out an external row to fill and converts it into the raster on the following call. The
// caller therefore has to go on until the result is 0, or the last row is neither converted nor
// written back. 1 means that row is ready. 255 means that a plane has ended and the next call
// starts the following one. 0 is the end or a failure.
int FXF::nextWriteRow(uint8_t** row)
{
    if (rasterRow) {
        if (convert)
            convert(this);
        if ((stateFlags & kFXFStateCallerRows) && externalRow)
            externalRow += rowBytes + gap;
        rasterRow = nullptr;
    }
    // A converter needs an external row to work on; with no row part of its own and no address
    // from the caller, the walk cannot start.
    if (convert && !OwnRow(this) && !externalRow)
        return 0;
    if (stepRow()) {
        // With no converter the caller fills the raster's memory directly.
        if (!convert)
            externalRow = rasterRow;
        else if (OwnRow(this))
            externalRow = rowBuffer;
        if (row)
            *row = externalRow;
        return 1;
    }
    if (nextPlane())
        return 255;
    if (accessor.access && (accessor.flags & kSegWrite))
        accessor.writeBack();
    return 0;
}

// Lets the pending row be converted straight from the caller's bytes, saving a copy into the own
// buffer. It applies after nextWriteRow has handed out a row, and the bytes must stay valid until
// the next nextWriteRow, which does the converting. The following row uses the own buffer again.
bool FXF::takeRowFrom(const uint8_t* bytes)
{
    if (!rasterRow || !OwnRow(this) || convert != UnpackBytesRGB || externalRow != rowBuffer)
        return false;
    externalRow = const_cast<uint8_t*>(bytes); // read only: the converter never writes it
    return true;
}

// The counterpart of nextWriteRow for packing: the row is converted at once, so externalRow is
// complete on return and no closing call is needed. The results 1, 255 and 0 have the same
// meaning.
int FXF::nextReadRow()
{
    // Tells the first row of a pass from later ones: the first goes exactly where the caller's
    // externalRow points, and each later one lies rowBytes plus the gap further on.
    bool following = rasterRow != nullptr;
    rasterRow = nullptr;
    if (convert && !OwnRow(this) && !externalRow)
        return 0;
    if (stepRow()) {
        if (!convert) {
            externalRow = rasterRow;
            return 1;
        }
        if (OwnRow(this))
            externalRow = rowBuffer;
        else if (following && (stateFlags & kFXFStateCallerRows))
            externalRow += rowBytes + gap;
        convert(this);
        return 1;
    }
    return nextPlane() ? 255 : 0;
}

namespace {

// True when the window covers the whole region, so that any row can be addressed without loading,
// which would move the window under other users.
bool RegionInMemory(const FXF* f)
{
    return f->planarMode == kLayoutChunky && f->accessor.pixels && f->region[1] >= f->accessor.y0 &&
           f->region[3] <= f->accessor.y1 && f->region[0] >= f->accessor.x0 && f->region[2] <= f->accessor.x1;
}

uint8_t* RegionRow(const FXF* f, int32_t row)
{
    return f->accessor.pixels + static_cast<int64_t>(f->region[1] + row - f->accessor.y0) * f->accessor.rowStep +
           static_cast<int64_t>(f->region[0] - f->accessor.x0) * f->accessor.pixelStep;
}

// Runs the converter on the given rows through a copy of the record: the walk's own rows
// stay as they were, and threads converting other rows of the region never meet.
void ConvertRowAt(const FXF* f, uint8_t* raster, uint8_t* external)
{
    FXF rows = *f;
    rows.rasterRow = raster;
    rows.externalRow = external;
    rows.convert(&rows);
}

} // namespace

// Tells whether unpackRow may be used, in any order of rows. The converters admitted here read the
// external row without changing it and write nothing but their own raster row.
bool FXF::unpacksRows() const
{
    if (!RegionInMemory(this) || (stateFlags & kFXFStateCallerRows))
        return false;
    return !convert || convert == UnpackCopy || convert == UnpackBytesRGB;
}

bool FXF::unpackRow(int32_t row, const uint8_t* bytes) const
{
    if (row < 0 || row > region[3] - region[1] || !unpacksRows())
        return false;
    // row counts from the top of the region, whatever the walk's direction. The plain copy may use
    // rowBytes because init accepts a layout without a converter only if its pixel is as large as
    // the raster's.
    uint8_t* const target = RegionRow(this, row);
    if (convert)
        ConvertRowAt(this, target, const_cast<uint8_t*>(bytes)); // read only: these converters never write it
    else
        std::memcpy(target, bytes, static_cast<size_t>(rowBytes));
    return true;
}

bool FXF::packsRows() const
{
    if (!RegionInMemory(this))
        return false;
    // A copy has to cover the external row completely, or packRow would leave bytes of out
    // unwritten; the rowBytes test in the three-byte case below serves the same end.
    if (!convert || convert == PackCopy)
        return RowCopyBytes(this) == static_cast<size_t>(rowBytes);
    Walk walk{nullptr, nullptr, regionWidth, accessor.pixelStep};
    return convert == PackBytesRGB && ThreeByteOrder(this, walk) != 0 && int64_t{rowBytes} == int64_t{regionWidth} * 3;
}

bool FXF::packRow(int32_t row, uint8_t* out) const
{
    if (row < 0 || row > region[3] - region[1] || !packsRows())
        return false;
    uint8_t* const source = RegionRow(this, row);
    if (convert)
        ConvertRowAt(this, source, out);
    else
        std::memcpy(out, source, static_cast<size_t>(rowBytes));
    return true;
}

// Closes the accessor before the raster it works on can go away. With deleteRaster 0 the raster
// pointer stays in the record for the caller to take. The extra area is part of rowBuffer and goes
// with it.
void FXF::close(int deleteRaster)
{
    if (accessor.rowStep != 0 || accessor.access)
        accessor.close();
    if (deleteRaster && !(stateFlags & kFXFStateBorrowed) && raster) {
        PipeObj* owned = raster;
        PipeObjDisposeAndClear(&owned);
        raster = nullptr;
    }
    if (!(stateFlags & kFXFStateCallerRows))
        std::free(rowBuffer);
    rowBuffer = nullptr;
    extra = nullptr;
    // Zero marks a closed record, and rewindRegion leaves it at zero.
    direction = 0;
}

int FXF::setRegion(int x0, int y0, int x1, int y1)
{
    region[0] = x0;
    region[1] = y0;
    region[2] = x1;
    region[3] = y1;
    // Both corners are inclusive: columns 0 to 9 are 10 pixels. The row buffer keeps the size init
    // gave it, so a region wider than that width would overrun it.
    regionWidth = x1 - x0 + 1;
    rewindRegion();
    if (planarMode == kLayoutChunky) {
        rowBytes = static_cast<int32_t>((static_cast<int64_t>(layoutBits) * regionWidth + 7) / 8);
        return rowBytes;
    }
    if (planarMode == kLayoutPlanePerPass) {
        currentPlane = 0;
        rowBytes = planeRowBytes(0);
        return rowBytes;
    }
    return planarMode;
}

// Returns to the full height of the raster and may change direction; the columns of the region
// stay. The direction is stored in the state flags too, because rewindRegion takes it from there.
int FXF::restart(int flags)
{
    int32_t height = raster ? raster->height : 0;
    region[1] = 0;
    region[3] = height - 1;
    bool bottomUp = flags & kFXFBottomUp;
    stateFlags = static_cast<uint8_t>(bottomUp ? stateFlags | kFXFStateBottomUp : stateFlags & ~kFXFStateBottomUp);
    currentRow = bottomUp ? height : -1;
    direction = bottomUp ? -1 : 1;
    rowStep = bottomUp ? -accessor.rowStep : accessor.rowStep;
    rasterRow = nullptr;
    return height - 1;
}

int FXF::rewindRegion()
{
    rowsLeft = region[3] - region[1] + 1;
    bool bottomUp = stateFlags & kFXFStateBottomUp;
    // For rows 2 to 5 this is 6 when walking bottom up and 1 when walking top down, so the first
    // step lands on row 5 or row 2.
    currentRow = bottomUp ? region[3] + 1 : region[1] - 1;
    if (direction != 0)
        direction = bottomUp ? -1 : 1;
    // No row is pending after a rewind; otherwise the next nextWriteRow would convert the old one
    // again.
    rasterRow = nullptr;
    return region[1] - 1;
}

void FXF::getInfo(FXFInfo* info) const
{
    if (!info)
        return;
    info->raster = raster;
    info->extra = extra;
    info->row = externalRow;
    info->x0 = region[0];
    info->y0 = region[1];
    info->x1 = region[2];
    info->y1 = region[3];
    info->regionWidth = regionWidth;
    info->direction = direction;
    info->rowBytes = rowBytes;
    info->gap = gap;
    info->stateFlags = stateFlags;
    info->littleEndian = littleEndian;
    info->planarMode = planarMode;
}

// Meant for an info that getInfo filled and the caller then adjusted, for example to supply row
// and gap for its own rows. The state flags are replaced too, and with them the marks for a
// borrowed raster and caller rows that close goes by. The x1 and y1 members are not taken over; a
// new range goes through setRegion.
void FXF::setInfo(const FXFInfo* info)
{
    if (!info)
        return;
    raster = static_cast<Raster*>(info->raster);
    extra = info->extra;
    externalRow = info->row;
    region[0] = info->x0;
    region[1] = info->y0;
    regionWidth = info->regionWidth;
    direction = info->direction;
    rowBytes = info->rowBytes;
    gap = info->gap;
    stateFlags = info->stateFlags;
    littleEndian = info->littleEndian;
    planarMode = info->planarMode;
}
