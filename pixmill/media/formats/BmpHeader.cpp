/*
 * Turns the headers at the start of a BMP stream into a BmpImage with size, row order, depth,
 * compression, resolution, colour count and pixel-layout string. The header size picks the path:
 * 12 bytes goes to the core reader, other sizes up to 124 to the information-header reader. That
 * second path chooses a layout from depth and compression, then lets colour masks replace it. The
 * steps share the stream position, each reading on from where the last one stopped, so their order
 * matters. After an error the image may be partly filled.
 */
#include "pixmill/media/formats/BmpHeader.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/model/PixelLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vfs = VirtualFileSystem;

namespace {

// At these limits a picture of 4-byte pixels takes 30000 * 20000 * 4 = 2,400,000,000 bytes, more
// than an int32_t holds, so byte counts must be worked out in 64 bits.
constexpr int32_t kMaxWidth = 30000;
constexpr int32_t kMaxHeight = 20000;
constexpr int32_t kMaxCoreSide = 20000;
// Headers from 52 bytes on carry the red, green and blue masks, from 56 the alpha mask.
constexpr uint32_t kHeaderWithMasks = 52;
constexpr uint32_t kHeaderWithAlphaMask = 56;
constexpr uint32_t kHeaderWithV4Fields = 108;

// Layout by bit count and compression, before masks are looked at.
const wchar_t* TableLayout(uint32_t bitCount, uint32_t compression)
{
    switch (bitCount) {
    case 1:
        return L"w1";
    case 4:
        // Run-length rows are decoded to one index byte per pixel before conversion, so they count
        // as p8 although the file stores 4-bit indexes.
        return compression == kBmpRle4 ? L"p8" : L"p4";
    case 8:
        return L"p8";
    case 15:
        return L"b5g5r5,<";
    case 16:
        // The bit-field layouts here and for 32 bits stand only when no masks were found;
        // otherwise ApplyMasks replaces them.
        return compression == kBmpBitFields ? L"b5g6r5,<" : L"b5g5r5,<";
    case 24:
        return L"b8g8r8";
    case 32:
        return compression == kBmpBitFields ? L"b8g8r8a8" : L"b8g8r8o8";
    default:
        return nullptr;
    }
}

// Run-length rows exist only for their own depth, and masks only for 16 and 32 bits; any
// other pairing would decode bytes into a row of another width.
bool CompressionFitsBitCount(uint32_t compression, uint32_t bitCount)
{
    switch (compression) {
    case kBmpPlain:
        // Plain rows pass with any depth here; TableLayout turns away the depths it does not list.
        return true;
    case kBmpRle8:
        return bitCount == 8;
    case kBmpRle4:
        return bitCount == 4;
    case kBmpBitFields:
        return bitCount == 16 || bitCount == 32;
    default:
        return false;
    }
}

// The mask triples this reader takes (red, green, blue), with the layout for each.
struct MaskForm {
    uint32_t bitCount;
    uint32_t red, green, blue;
    // Becomes the image's bit count after a match, so 5-5-5 pixels in a 16-bit file end up as 15.
    uint32_t newBitCount;
    const wchar_t* layout;       // with the alpha byte
    const wchar_t* opaqueLayout; // when the header's alpha mask is 0
};

constexpr MaskForm kMaskForms[] = {
    {16, 0x7C00, 0x03E0, 0x001F, 15, L"b5g5r5,<", L"b5g5r5,<"},
    {16, 0xF800, 0x07E0, 0x001F, 16, L"b5g6r5,<", L"b5g6r5,<"},
    {32, 0x00FF0000, 0x0000FF00, 0x000000FF, 32, L"b8g8r8a8", L"b8g8r8o8"},
    {32, 0x000000FF, 0x0000FF00, 0x00FF0000, 32, L"r8g8b8a8", L"r8g8b8o8"},
};

struct Masks {
    uint32_t red = 0, green = 0, blue = 0, alpha = 0;
    bool present = false;
    // Tells an alpha mask of 0 stated by the header from a header too short to have the field.
    bool alphaPresent = false;
};

// Only an exact match of depth and all three masks is taken; any other triple is unsupported. With
// no masks the table's layout stays.
ErrorCode ApplyMasks(const Masks& masks, BmpImage* image)
{
    if (!masks.present)
        return kErrNone;
    for (const MaskForm& form : kMaskForms) {
        if (form.bitCount == image->bitCount && form.red == masks.red && form.green == masks.green &&
            form.blue == masks.blue) {
            image->bitCount = form.newBitCount;
            // A stated alpha mask of 0 means opaque; any other value selects the alpha layout,
            // whatever its bits.
            image->layout = masks.alphaPresent && masks.alpha == 0 ? form.opaqueLayout : form.layout;
            // Without an alpha mask the fourth byte is padding that other writers leave 0.
            if (!masks.alphaPresent && form.layout != form.opaqueLayout)
                image->opaqueLayout = form.opaqueLayout;
            return kErrNone;
        }
    }
    return kErrUnsupportedFeatures;
}

float DotsPerInch(int32_t pixelsPerMetre)
{
    // Rounding to a tenth undoes the loss from whole pixels per metre: 2835 gives 72.009, which
    // becomes 72.0.
    float dpi = static_cast<float>(pixelsPerMetre) * 0.0254f;
    return std::round(dpi * 10.0f) / 10.0f;
}

ErrorCode ReadCoreHeader(PiffHandle* file, BmpImage* image)
{
    BmpCoreHeader core{};
    if (vfs::readStruct(&core, kBmpCoreHeaderLayout, file, false) != kErrNone)
        return kErrFileTooShort;
    if (core.width < 1 || core.width > kMaxCoreSide || core.height < 1 || core.height > kMaxCoreSide ||
        core.planes != 1)
        return kErrUnsupportedFeatures;
    image->width = core.width;
    image->height = core.height;
    image->bottomUp = true;
    image->bitCount = core.bitCount;
    image->compression = kBmpPlain;
    // The core header has no colour count, so the table is always full: 256 entries for 8 bits.
    image->colours = BmpIsPaletted(core.bitCount) ? 1 << core.bitCount : 0;
    image->paletteEntryBytes = 3;
    image->layout = TableLayout(core.bitCount, kBmpPlain);
    return image->layout ? kErrNone : kErrUnsupportedFeatures;
}

// The 36 bytes of fields after the size; a header shorter than that holds only its
// first fields, and the others stay 0.
ErrorCode ReadInfoFields(PiffHandle* file, uint32_t headerSize, BmpInfoHeader* info)
{
    // BmpReadHeaders has already refused sizes under 4, so this cannot wrap. A size of 16 leaves
    // 12 bytes: width, height, planes and bit count, with compression staying 0, which is plain.
    size_t body = headerSize - 4;
    if (body >= sizeof(BmpInfoHeader))
        return vfs::readStruct(info, kBmpInfoHeaderLayout, file, false) == kErrNone ? kErrNone : kErrFileTooShort;
    return FormatReadBytes(file, info, body) ? kErrNone : kErrFileTooShort;
}

// Masks carried inside the header (52 bytes and longer), and the 108- and 124-byte
// extensions read through so the stream is past them.
ErrorCode ReadHeaderMasks(PiffHandle* file, uint32_t headerSize, Masks* masks)
{
    if (headerSize < kHeaderWithMasks)
        return kErrNone;
    BmpV4Fields v4{};
    if (headerSize >= kHeaderWithV4Fields) {
        if (vfs::readStruct(&v4, kBmpV4Layout, file, false) != kErrNone)
            return kErrFileTooShort;
    } else {
        // 52 bytes give 3 masks and 56 give 4. The largest size on this branch, 107, gives 16
        // items, which fits the 17 in BmpV4Fields.
        size_t items = (headerSize - kBmpInfoHeaderSize) / 4;
        if (vfs::readItems(&v4, 4, items, file, false, 0) != items)
            return kErrFileTooShort;
    }
    if (headerSize == kBmpV5HeaderSize) {
        BmpV5Fields v5{};
        if (vfs::readStruct(&v5, kBmpV5Layout, file, false) != kErrNone)
            return kErrFileTooShort;
    }
    masks->red = v4.redMask;
    masks->green = v4.greenMask;
    masks->blue = v4.blueMask;
    masks->alpha = v4.alphaMask;
    masks->present = true;
    masks->alphaPresent = headerSize >= kHeaderWithAlphaMask;
    return kErrNone;
}

ErrorCode CheckInfoFields(const BmpInfoHeader& info)
{
    // Widened before abs, because the lowest int32_t has no positive counterpart in 32 bits.
    int64_t height = std::abs(static_cast<int64_t>(info.height));
    if (info.width < 1 || info.width > kMaxWidth || height < 1 || height > kMaxHeight || info.planes != 1 ||
        info.compression > kBmpBitFields || !CompressionFitsBitCount(info.compression, info.bitCount))
        return kErrUnsupportedFeatures;
    return kErrNone;
}

ErrorCode ReadInfoHeader(PiffHandle* file, uint32_t headerSize, BmpImage* image)
{
    BmpInfoHeader info{};
    Masks masks;
    ErrorCode code = ReadInfoFields(file, headerSize, &info);
    // Masks in the header matter only for bit fields; otherwise the seek below passes over them.
    if (code == kErrNone && info.compression == kBmpBitFields)
        code = ReadHeaderMasks(file, headerSize, &masks);
    if (code != kErrNone)
        return code;
    if ((code = CheckInfoFields(info)) != kErrNone)
        return code;
    // Whatever a header holds beyond the fields read here is skipped: the colour table
    // (or the masks of a 40-byte header) follows the header, whatever its size.
    int64_t headerEnd = kBmpFileHeaderBytes + headerSize;
    if (headerEnd > image->fileLength)
        return kErrFileTooShort;
    if ((code = FormatSeek(file, headerEnd)) != kErrNone)
        return code;
    image->width = info.width;
    image->height = static_cast<int32_t>(std::abs(static_cast<int64_t>(info.height)));
    image->bottomUp = info.height > 0;
    image->bitCount = info.bitCount;
    image->compression = info.compression;
    image->paletteEntryBytes = 4;
    image->xDpi = DotsPerInch(info.xPixelsPerMetre);
    image->yDpi = DotsPerInch(info.yPixelsPerMetre);
    image->layout = TableLayout(info.bitCount, info.compression);
    if (!image->layout)
        return kErrUnsupportedFeatures;

    // The stream is at the header's end, so this measures the gap before the pixels. With a
    // 40-byte header that end is 54: a data offset of 66 leaves room for three masks, while 54
    // leaves none and the table's layout is kept. The subtraction is signed, so an offset inside
    // the header gives a negative gap and reads nothing.
    if (info.compression == kBmpBitFields && !masks.present &&
        static_cast<int64_t>(image->file.dataOffset) - FormatTell(file) >= 12) {
        uint32_t triple[3] = {};
        if (vfs::readItems(triple, 4, 3, file, false, 0) != 3)
            return kErrFileTooShort;
        masks.red = triple[0];
        masks.green = triple[1];
        masks.blue = triple[2];
        // alphaPresent stays false, so for 32-bit pixels ApplyMasks also sets opaqueLayout.
        masks.present = true;
    }
    if (info.compression == kBmpBitFields && (code = ApplyMasks(masks, image)) != kErrNone)
        return code;

    if (BmpIsPaletted(info.bitCount)) {
        uint32_t most = 1u << info.bitCount;
        // A 4-bit file may use at most 16 colours; 17 is refused, and 0 stands for the full 16.
        // The palette buffer is sized from this count.
        if (info.coloursUsed > most)
            return kErrUnsupportedFeatures;
        image->colours = static_cast<int32_t>(info.coloursUsed ? info.coloursUsed : most);
    }
    return kErrNone;
}

} // namespace

bool BmpIsPaletted(uint32_t bitCount) { return bitCount == 1 || bitCount == 4 || bitCount == 8; }

RasterType BmpLayoutRasterType(const wchar_t* layout)
{
    int type = 0;
    // Both a null layout and one without a matching raster type give 0, which callers test as
    // "none".
    if (!layout || PixelLayoutRasterType(layout, &type) != kErrNone)
        return 0;
    return type;
}

ErrorCode BmpReadHeaders(PiffHandle* file, BmpImage* image)
{
    *image = BmpImage{};
    // Taken before anything is read, since later checks compare header and pixel ends with it.
    image->fileLength = FormatLength(file);
    if (vfs::readStruct(&image->file, kBmpFileHeaderLayout, file, false) != kErrNone || image->file.magic != kBmpMagic)
        return kErrFileTypeWrong;
    uint32_t size = image->file.headerSize;
    if (size == kBmpCoreHeaderSize)
        return ReadCoreHeader(file, image);
    // The lower bound protects the headerSize - 4 subtraction in ReadInfoFields; the upper one
    // keeps to the longest header known here.
    if (size < 4 || size > kBmpV5HeaderSize)
        return kErrUnsupportedFeatures;
    return ReadInfoHeader(file, size, image);
}
