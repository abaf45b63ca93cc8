/*
 * Converts between Targa files and rasters and registers that ability through one descriptor of
 * callbacks. Reading, probing and the info query share one header check; reading then picks a
 * raster type, bounds the picture against the bytes left, takes the colour map and finally the
 * pixel rows. The order matters because map and pixels come from one sequential source, so the map
 * must be consumed even when it is dropped. Writing runs the other way: it chooses a file form for
 * the raster type, then puts out header, map and rows, either plain or as run-length packets. Both
 * directions map file rows to raster rows by the same top-to-bottom bit.
 */
#include "pixmill/media/formats/Targa.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelRows.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vfs = VirtualFileSystem;

// Each call returns the same static object, so a change made through the pointer is seen by later
// callers. The initialiser is positional: the callbacks and null slots must stay in the order of
// the descriptor's fields.
FileFormatDescriptor* TargaFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        FileFormatKeepsAlpha,
        L"Targa",
        L"Targa",
        L".tga",
        TargaRead,
        TargaWrite,
        TargaProbe,
        TargaDeclare,
        nullptr,
        nullptr,
        nullptr,
        L"image/x-tga",
        TargaInfo,
        nullptr,
    };
    return &descriptor;
}

namespace {

// In-memory form of the file header. The compiler may pad between the one-byte and two-byte
// fields, so it is read and written through kHeaderLayout and not as a raw block.
struct TargaHeader {
    uint8_t idLength;
    uint8_t colourMapType;
    uint8_t imageType;
    uint16_t firstEntry;
    uint16_t colourMapLength;
    uint8_t entrySize;
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
    uint8_t depth;
    uint8_t descriptor;
};
// One digit per TargaHeader field, giving its size in the file in bytes; the digits add up to
// kHeaderBytes, 18. A change to the struct's fields or their order needs the same change here.
constexpr const wchar_t* kHeaderLayout = L"111221222211";
constexpr int64_t kHeaderBytes = 18;

constexpr uint8_t kRunLengthBit = 0x08;
constexpr uint8_t kRightToLeft = 0x10;
constexpr uint8_t kTopToBottom = 0x20;
constexpr int kMaxColourMap = 256;
// A packet header keeps its count less one in seven bits, hence 1 to 128 pixels.
constexpr int kPacketPixels = 128;

enum : uint8_t { kColourMapped = 1, kTrueColour = 2, kGrey = 3 };

// The low four descriptor bits count the alpha bits per pixel; the bits above them hold the row
// and column direction.
int AlphaBits(const TargaHeader& h) { return h.descriptor & 0x0F; }

// 0, 4 when the header is short, 7 when it is not one this reader takes.
ErrorCode ReadHeader(PiffHandle* file, TargaHeader* h)
{
    // This advances the file past the header; callers that go on to the data seek to it
    // explicitly.
    if (vfs::readStruct(h, kHeaderLayout, file, false) != kErrNone)
        return kErrFileTooShort;
    bool depthOk = h->depth == 8 || h->depth == 15 || h->depth == 16 || h->depth == 24 || h->depth == 32;
    int alpha = AlphaBits(*h);
    uint8_t kind = h->imageType & 0x07;
    // The type splits into a kind in the low three bits and the run-length bit. For example 10 is
    // 2 with 0x08 set, run-length true colour, while 0x22 has a stray bit and is refused.
    bool typeOk = (h->imageType & ~(0x07 | kRunLengthBit)) == 0 && kind >= kColourMapped && kind <= kGrey;
    // Sides are unsigned: widths of 32768 and more are legal in the format.
    if (!depthOk || (alpha != 0 && alpha != 1 && alpha != 8) || h->colourMapType > 1 || !typeOk)
        return kErrFileTypeWrong;
    return kErrNone;
}

// The raster type a header reads as, or 8.
ErrorCode TypeFor(const TargaHeader& h, RasterType* type)
{
    // ReadHeader accepts each field by itself; here the combination must make sense. Grey at 16
    // bits, for instance, passes the header check but matches no branch below.
    uint8_t kind = h.imageType & 0x07;
    if (kind == kColourMapped && h.colourMapType != 1)
        return kErrUnsupportedFeatures;
    *type = 0;
    // At 16 bits the alpha count decides: 1 gives RGBA16, while 0 or 8 gives RGB15 and the top bit
    // is not treated as alpha.
    if (kind == kColourMapped && h.depth == 8)
        *type = kRasterTypePal8;
    else if (kind == kGrey && h.depth == 8)
        *type = kRasterTypeGray8;
    else if (kind == kTrueColour && h.depth == 15)
        *type = kRasterTypeRGB15;
    else if (kind == kTrueColour && h.depth == 16)
        *type = AlphaBits(h) == 1 ? kRasterTypeRGBA16 : kRasterTypeRGB15;
    else if (kind == kTrueColour && h.depth == 24)
        *type = kRasterTypeRGB24;
    else if (kind == kTrueColour && h.depth == 32)
        *type = kRasterTypeRGBA32;
    // Zero doubles as the mark for no match, so it must not be a usable raster type.
    return *type ? kErrNone : kErrUnsupportedFeatures;
}

// Repeats the top bits in the low ones so that the five-bit range fills eight bits: 0 stays 0, 16
// becomes 132 and 31 becomes 255, where a plain shift would stop at 248.
uint8_t Widen5(unsigned v) { return static_cast<uint8_t>(v << 3 | v >> 2); }

// Consumes the colour map so that the source stands at the first pixel, and gives the raster a
// palette only if its pixels are indexes. Running out of input is not reported here; the caller
// asks the source afterwards.
ErrorCode ReadColourMap(FormatByteSource& source, const TargaHeader& h, Raster* raster)
{
    // Rounds up to whole bytes, so 15-bit entries take two.
    int entryBytes = (h.entrySize + 7) / 8;
    if (h.colourMapType != 1)
        return kErrNone;
    // True-colour and grey files may carry a map too; it is stepped over and does not reach the
    // raster.
    bool keep = (h.imageType & 0x07) == kColourMapped;
    if (keep && h.colourMapLength > kMaxColourMap)
        return kErrColorMapTooBig;
    if (h.entrySize != 15 && h.entrySize != 16 && h.entrySize != 24 && h.entrySize != 32) {
        if (keep)
            return kErrUnsupportedFeatures;
        // A dropped map of an odd entry size is still skipped whole.
        std::vector<uint8_t> skip(static_cast<size_t>(h.colourMapLength) * static_cast<size_t>(entryBytes));
        // The data is thrown away; the read only moves the source on to the pixels.
        source.bytes(skip.data(), skip.size());
        return kErrNone;
    }
    // The stored entries are those from the first-entry index on; pixels index the whole
    // map, so the entries below it are there too, black, as other readers show them.
    const int origin = keep ? h.firstEntry : 0;
    // The limit applies to the top index and not just to the stored count: 240 entries starting at
    // 16 make 256 and fit, starting at 17 they do not.
    const int total = origin + h.colourMapLength;
    if (keep && total > kMaxColourMap)
        return kErrColorMapTooBig;
    ImagePal* palette = nullptr;
    if (keep) {
        ErrorCode code = ImagePalCreate(&palette, total);
        if (code != kErrNone)
            return code;
        if (total > 0)
            std::memset(palette->entries, 0, static_cast<size_t>(total) * 3);
        // Any palette the raster already has is released before the pointer is replaced. From the
        // next line on the raster owns the new one, so later error returns need no separate
        // cleanup.
        ImagePalFree(&raster->palette);
        raster->palette = palette;
        raster->foreColor = total > 0 ? total - 1u : 0u;
    }
    for (int i = 0; i < h.colourMapLength; ++i) {
        uint8_t entry[4];
        source.bytes(entry, static_cast<size_t>(entryBytes));
        // The entry's bytes are already consumed at this point, which is all a dropped map needs.
        if (!palette)
            continue;
        uint8_t* rgb = palette->entries + 3 * (origin + i);
        if (entryBytes == 2) {
            // Low byte first, five bits each for red, green and blue from bit 14 down; the top bit
            // is ignored. Bytes 00 7C make 0x7C00, which is pure red, 255 0 0.
            unsigned e = entry[0] | entry[1] << 8;
            rgb[0] = Widen5(e >> 10 & 0x1F);
            rgb[1] = Widen5(e >> 5 & 0x1F);
            rgb[2] = Widen5(e & 0x1F);
        } else {
            // The file stores blue, green, red, the palette red first. The fourth byte of a 32-bit
            // entry is not used.
            rgb[0] = entry[2];
            rgb[1] = entry[1];
            rgb[2] = entry[0];
        }
    }
    return kErrNone;
}

// Stores file pixels in the raster's own form: 24-bit pixels gain an opaque fourth byte,
// the others are already in raster order.
void StorePixels(uint8_t* out, const uint8_t* file, size_t count, int fileBytes)
{
    if (fileBytes != 3)
        std::memcpy(out, file, count * static_cast<size_t>(fileBytes));
    else
        PixelRowFrom3(out, file, static_cast<int32_t>(count), false, 0xFF);
}

// Mirrors a row in place by swapping whole pixels from both ends inwards, keeping the byte order
// inside each pixel. The middle pixel of an odd width stays put, and widths 0 and 1 do nothing.
void ReverseRow(uint8_t* row, int32_t width, int pixelBytes)
{
    for (int32_t a = 0, b = width - 1; a < b; ++a, --b) {
        for (int i = 0; i < pixelBytes; ++i)
            std::swap(row[a * pixelBytes + i], row[b * pixelBytes + i]);
    }
}

// Run-length packets continue across rows; missing bytes read as 0xFF.
class TargaRleDecoder {
public:
    TargaRleDecoder(FormatByteSource& source, int fileBytes) : m_source(source), m_fileBytes(fileBytes) {}

    // Fills one raster row. What is left of a packet stays in the members for the next call, so
    // one decoder must serve the whole picture and be called in file order.
    void row(uint8_t* out, int32_t width, int rasterBytes)
    {
        int32_t x = 0;
        while (x < width) {
            if (m_left == 0) {
                uint8_t header = 0;
                m_source.byte(&header);
                // The top bit marks a run: 0x85 repeats one pixel 6 times, 0x05 is followed by 6
                // separate pixels. The count is at least 1, so each pass of the loop makes
                // progress.
                m_run = header & 0x80;
                m_left = (header & 0x7F) + 1;
                if (m_run)
                    m_source.bytes(m_value, static_cast<size_t>(m_fileBytes));
            }
            // Cuts the packet at the row's end. A packet of 10 pixels over rows of 4 is used up as
            // 4, 4 and 2.
            int32_t take = std::min(m_left, width - x);
            uint8_t* at = out + static_cast<int64_t>(x) * rasterBytes;
            if (m_run) {
                for (int32_t i = 0; i < take; ++i)
                    StorePixels(at + static_cast<int64_t>(i) * rasterBytes, m_value, 1, m_fileBytes);
            } else {
                // Large enough for a whole packet of the widest file pixel, since take cannot
                // exceed 128 and a file pixel has at most four bytes.
                uint8_t raw[kPacketPixels * 4];
                m_source.bytes(raw, static_cast<size_t>(take) * static_cast<size_t>(m_fileBytes));
                StorePixels(at, raw, static_cast<size_t>(take), m_fileBytes);
            }
            m_left -= take;
            x += take;
        }
    }

private:
    FormatByteSource& m_source;
    int m_fileBytes;
    // Pixels still owed by the current packet; zero means a new packet header comes next.
    int32_t m_left = 0;
    bool m_run = false;
    // The run's pixel in file form; it must outlive a call because the run may go on in the next
    // row.
    uint8_t m_value[4] = {};
};

// Builds the whole picture and hands it over through out only on success; on an error return out
// is left untouched.
ErrorCode ReadRaster(PiffHandle* file, Raster** out)
{
    TargaHeader h{};
    ErrorCode code = ReadHeader(file, &h);
    RasterType type = 0;
    if (code == kErrNone)
        code = TypeFor(h, &type);
    // The id field, up to 255 bytes, lies between the header and the map and is skipped.
    if (code == kErrNone)
        code = FormatSeek(file, kHeaderBytes + h.idLength);
    if (code != kErrNone)
        return code;
    int fileBytes = (h.depth + 7) / 8;
    int64_t width = h.width, height = h.height;
    int64_t pixels = width * height;
    // The map comes before the pixels, so its bytes are taken off what the pixels may use.
    int64_t mapBytes = h.colourMapType == 1 ? static_cast<int64_t>(h.colourMapLength) * ((h.entrySize + 7) / 8) : 0;
    // May be negative when the map alone is longer than the rest of the file; the run-length bound
    // counts that as zero. With 24-bit pixels a run packet takes 4 bytes, so 8 remaining bytes
    // allow at most 128 * (8 / 4 + 1) = 384 pixels. Testing this before the raster is created
    // keeps a short file from asking for a huge buffer.
    int64_t remaining = FormatLength(file) - FormatTell(file) - mapBytes;
    bool runLength = h.imageType & kRunLengthBit;
    // Plain rows must lie in the file; packets repeat at most 128 pixels each, and only
    // the last one may be cut short.
    if (runLength ? pixels > kPacketPixels * (std::max<int64_t>(remaining, 0) / (1 + fileBytes) + 1)
                  : pixels * fileBytes > remaining)
        return kErrFileTooShort;

    // Rows of four-byte pixels have no padding, and every row is written below (or the
    // raster dropped), so their buffer is not cleared first.
    const bool filled = type == kRasterTypeRGB24 || type == kRasterTypeRGBA32;
    Raster* raw = nullptr;
    if ((code = RasterCreate(&raw, static_cast<int32_t>(width), static_cast<int32_t>(height), type,
                             filled ? kRasterAllocOverwritten : 0)) != kErrNone)
        return code;
    // Owns the raster from here on, so each early return below frees it.
    std::unique_ptr<Raster> raster(raw);
    // The header field is unsigned but the raster position is signed: 0xFFFF becomes -1, matching
    // the cast made when writing.
    raster->left = static_cast<int16_t>(h.x);
    raster->top = static_cast<int16_t>(h.y);
    FormatByteSource source(file, 256 * 1024);
    if ((code = ReadColourMap(source, h, raster.get())) != kErrNone)
        return code;
    // Catches a map cut short, which the run-length bound above does not rule out.
    if (source.pastEnd())
        return kErrFileTooShort;

    // Differs from fileBytes for 24-bit files: three bytes in the file, four in the raster.
    int rasterBytes = raster->bytesPerPixel;
    // Rows without columns hold no pixels and no bytes: there is nothing to read.
    if (width == 0) {
        *out = raster.release();
        return kErrNone;
    }
    const bool topDown = h.descriptor & kTopToBottom;
    // File row i is raster row i, or height - 1 - i for a bottom-up file.
    auto rasterRow = [&](int64_t i) {
        // With 10 rows in a bottom-up file, file row 0 lands in raster row 9.
        return raster->pixelAddress(0, static_cast<int32_t>(topDown ? i : height - 1 - i));
    };
    if (runLength) {
        TargaRleDecoder decoder(source, fileBytes);
        for (int64_t i = 0; i < height; ++i) {
            // Checked once per row; giving up here drops the partly filled raster.
            if (Util::WorkDeadlinePassed())
                return kErrTimeLimit;
            uint8_t* row = rasterRow(i);
            decoder.row(row, static_cast<int32_t>(width), rasterBytes);
            // Mirroring waits until the row is complete, because the packets deliver pixels in
            // file order.
            if (h.descriptor & kRightToLeft)
                ReverseRow(row, static_cast<int32_t>(width), rasterBytes);
        }
    } else {
        code = FormatTakeRowBlocks(source, static_cast<int32_t>(height), static_cast<size_t>(width) * fileBytes,
                                   !topDown, [&](int32_t i, const uint8_t* bytes) {
                                       uint8_t* row = rasterRow(i);
                                       StorePixels(row, bytes, static_cast<size_t>(width), fileBytes);
                                       if (h.descriptor & kRightToLeft)
                                           ReverseRow(row, static_cast<int32_t>(width), rasterBytes);
                                   });
        if (code != kErrNone)
            return code;
    }
    // Indexes can point past a map shorter than 256 entries, and they are only known once the rows
    // are stored, so this comes last.
    FormatClampPaletteIndexes(raster.get());
    *out = raster.release();
    return kErrNone;
}

// ---- Writing ---------------------------------------------------------------------------

struct WriteForm {
    // The type rows are requested in from the raster segment, which may differ from the raster's
    // own.
    RasterType type;
    uint8_t depth;
    uint8_t imageType;
    // Holds the alpha bit count only; the row direction is added when the header is filled in.
    uint8_t descriptor;
};

ErrorCode ChooseForm(RasterType type, WriteForm* form)
{
    switch (type) {
    case kRasterTypeRGB24:
    // TypeFor has no file form that reads back as RGB16, so these rasters are written as 24-bit
    // colour.
    case kRasterTypeRGB16:
        *form = {kRasterTypeRGB24, 24, kTrueColour, 0};
        return kErrNone;
    case kRasterTypeRGBA32:
        *form = {kRasterTypeRGBA32, 32, kTrueColour, 8};
        return kErrNone;
    case kRasterTypePal8:
        *form = {kRasterTypePal8, 8, kColourMapped, 0};
        return kErrNone;
    case kRasterTypeGray8:
        *form = {kRasterTypeGray8, 8, kGrey, 0};
        return kErrNone;
    // Both 16-bit forms have the same depth in the file; the alpha count of 0 or 1 is what lets
    // TypeFor tell RGB15 from RGBA16 on reading.
    case kRasterTypeRGB15:
        *form = {kRasterTypeRGB15, 16, kTrueColour, 0};
        return kErrNone;
    case kRasterTypeRGBA16:
        *form = {kRasterTypeRGBA16, 16, kTrueColour, 1};
        return kErrNone;
    default:
        return kErrUnsupportedFeatures;
    }
}

// Packs the row's pixels into file bytes.
void FilePixels(const uint8_t* raster, int step, int32_t width, int fileBytes, uint8_t* out)
{
    // A picture of width 0 has rows without pixels, and no row to read them from.
    if (width <= 0)
        return;
    // Source and file pixels have the same size, so the row is copied in one piece.
    if (step == fileBytes) {
        std::memcpy(out, raster, static_cast<size_t>(width) * static_cast<size_t>(fileBytes));
        return;
    }
    // Four-byte raster pixels lose their fourth byte on the way to a 24-bit file.
    if (step == 4 && fileBytes == 3) {
        PixelRowTo3(out, raster, width, false);
        return;
    }
    for (int32_t x = 0; x < width; ++x, raster += step, out += fileBytes)
        std::memcpy(out, raster, static_cast<size_t>(fileBytes));
}

// Run packets for stretches of equal pixels, raw packets between them; packets end at
// 128 pixels and never cross rows.
void EncodeRow(const uint8_t* row, int32_t width, int n, std::vector<uint8_t>& out)
{
    // Compares whole pixels of n bytes, so two colours that differ in a single byte do not join a
    // run.
    auto same = [&](int32_t a, int32_t b) {
        return std::memcmp(row + a * n, row + b * n, static_cast<size_t>(n)) == 0;
    };
    int32_t x = 0;
    while (x < width) {
        // Two equal neighbours are enough to start a run. With one-byte pixels, A A A B C C
        // becomes 82 A, 00 B, 81 C in hexadecimal.
        if (x + 1 < width && same(x, x + 1)) {
            int32_t end = x + 1;
            while (end < width && same(x, end))
                ++end;
            for (int32_t left = end - x; left > 0;) {
                int32_t count = std::min(left, kPacketPixels);
                // Long runs are split: 300 equal pixels give counts of 128, 128 and 44, with
                // header bytes FF, FF and AB, each followed by the pixel again.
                out.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
                out.insert(out.end(), row + x * n, row + (x + 1) * n);
                left -= count;
            }
            x = end;
            continue;
        }
        int32_t end = x + 1;
        // The raw stretch stops just before a pixel that equals its successor, leaving the pair to
        // the run branch. The row's last pixel has no successor and is taken in.
        while (end < width && !(end + 1 < width && same(end, end + 1)))
            ++end;
        for (int32_t at = x; at < end;) {
            int32_t count = std::min(end - at, kPacketPixels);
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), row + at * n, row + (at + count) * n);
            at += count;
        }
        x = end;
    }
}

ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    // The types that may be asked for, ended by zero. RGB16 is absent, yet a raster of that type
    // can still be saved through ChooseForm when no type is requested.
    static const int kAllowed[] = {
        kRasterTypeGray8, kRasterTypePal8, kRasterTypeRGB15, kRasterTypeRGBA16, kRasterTypeRGB24, kRasterTypeRGBA32, 0};
    RasterType requested = 0;
    Raster* raster = nullptr;
    ErrorCode code = FormatSaveTarget(context, kAllowed, true, &requested, &raster);
    WriteForm form{};
    if (code == kErrNone)
        code = ChooseForm(requested ? requested : raster->rasterType, &form);
    if (code != kErrNone)
        return code;
    // Positions must survive the trip through a signed 16-bit value. Sides are held to 32767 here,
    // although the reader takes up to 65535.
    if (raster->left < -32767 || raster->left > 32767 || raster->top < -32767 || raster->top > 32767 ||
        raster->width > 32767 || raster->height > 32767)
        return kErrUnsupportedFeatures;
    // Without a parameter set both options are off, which gives plain rows stored bottom-up.
    bool compressed = context->params && context->params->getBool(L"Compressed");
    bool topDown = context->params && context->params->getBool(L"TopToBottom");
    int mapLength = 0;
    if (form.type == kRasterTypePal8) {
        if (!raster->palette || raster->palette->count <= 0)
            return kErrUnsupportedFeatures;
        // An eight-bit index reaches 256 entries at most; palette entries beyond that are not
        // written.
        mapLength = std::min(raster->palette->count, kMaxColourMap);
    }

    // Fields not set below stay zero: there is no id text, so the map or the pixels follow the
    // header directly, and the map starts at index 0.
    TargaHeader h{};
    h.colourMapType = mapLength ? 1 : 0;
    h.imageType = static_cast<uint8_t>(form.imageType | (compressed ? kRunLengthBit : 0));
    h.colourMapLength = static_cast<uint16_t>(mapLength);
    h.entrySize = mapLength ? 24 : 0;
    // Negative positions are stored in two's complement, -1 as 0xFFFF.
    h.x = static_cast<uint16_t>(raster->left);
    h.y = static_cast<uint16_t>(raster->top);
    h.width = static_cast<uint16_t>(raster->width);
    h.height = static_cast<uint16_t>(raster->height);
    h.depth = form.depth;
    h.descriptor = static_cast<uint8_t>(form.descriptor | (topDown ? kTopToBottom : 0));
    if (vfs::writeStruct(&h, kHeaderLayout, file, false) != kErrNone)
        return kErrDiskFull;

    FormatByteSink sink(file);
    for (int i = 0; i < mapLength; ++i) {
        const uint8_t* rgb = raster->palette->entries + 3 * i;
        const uint8_t bgr[3] = {rgb[2], rgb[1], rgb[0]};
        sink.put(bgr, 3);
    }
    ScopedRasterSeg seg;
    if ((code = RasterSegInit(raster, kSegRead, form.type, &seg.segment)) != kErrNone)
        return code;
    // Exact, as the depths from ChooseForm are 8, 16, 24 or 32.
    int fileBytes = form.depth / 8;
    if (!compressed) {
        code = FormatPutRowBlocks(sink, raster->height, static_cast<size_t>(raster->width) * fileBytes, !topDown,
                                  [&](int32_t i, uint8_t* out) {
                                      // The raster row is picked from the file row, mirroring the
                                      // rule used when reading.
                                      int32_t y = topDown ? i : raster->height - 1 - i;
                                      uint8_t* row = nullptr;
                                      ErrorCode loaded = seg->load(0, y, raster->width - 1, y, &row);
                                      if (loaded == kErrNone)
                                          FilePixels(row, seg->pixelStep, raster->width, fileBytes, out);
                                      return loaded;
                                  });
        if (code != kErrNone)
            return code;
        // Data may still be waiting in the sink, so success is decided only by the final flush.
        return sink.flush() ? kErrNone : kErrDiskFull;
    }
    // One row in file form, reused for each row; the encoder compares pixels here, after the
    // conversion, so colours that differ only in a dropped byte still form runs.
    std::vector<uint8_t> pixels(static_cast<size_t>(raster->width) * static_cast<size_t>(fileBytes));
    std::vector<uint8_t> packets;
    // Stops encoding as soon as the sink has failed, since further rows could not be stored.
    for (int32_t i = 0; i < raster->height && sink.ok(); ++i) {
        int32_t y = topDown ? i : raster->height - 1 - i;
        uint8_t* row = nullptr;
        if ((code = seg->load(0, y, raster->width - 1, y, &row)) != kErrNone)
            return code;
        FilePixels(row, seg->pixelStep, raster->width, fileBytes, pixels.data());
        // Starts each row with no packets, which keeps packets within their row and the buffer to
        // one row's output.
        packets.clear();
        EncodeRow(pixels.data(), raster->width, fileBytes, packets);
        sink.put(packets.data(), packets.size());
    }
    return sink.flush() ? kErrNone : kErrDiskFull;
}

} // namespace

int TargaRead(PipeContext* context, PiffHandle* file) { return FormatReadEdge(context, file, ReadRaster); }

int TargaWrite(PipeContext* context, PiffHandle* file) { return FormatWriteEdge(context, file, WriteRaster); }

// A file too short for a header is reported as the wrong type and not as a damaged Targa, because
// a probe only asks whether the format fits.
int TargaProbe(PipeContext*, PiffHandle* file, int* score)
{
    return FormatProbeEdge(file, score, FileFormatScoreWeak, [](PiffHandle* in) -> ErrorCode {
        TargaHeader h{};
        return ReadHeader(in, &h) == kErrNone ? kErrNone : kErrFileTypeWrong;
    });
}

// Works from the header alone and reads neither map nor pixels. It applies the same type choice as
// a full read, so an unsupported combination fails here with the same code.
int TargaInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    return FormatInfoEdge(file, out, [](PiffHandle* file, StringDict* out) -> ErrorCode {
        TargaHeader h{};
        RasterType type = 0;
        ErrorCode code = ReadHeader(file, &h);
        if (code == kErrNone)
            code = TypeFor(h, &type);
        if (code != kErrNone)
            return code;
        FormatSetInt(out, L"Width", int(h.width));
        FormatSetInt(out, L"Height", int(h.height));
        StringDictSet(out, L"Format", RasterTypeInfoByIndex(type).names[0]);
        return kErrNone;
    });
}

int TargaDeclare(PipeContext* context, bool reading)
{
    // The names must match those WriteRaster looks up, or a setting would have no effect there.
    // The kParamTypeEnd entry closes the table and must stay last.
    static const ParamTableEntry kSaveParams[] = {
        {kParamTypeBool, L"Compressed", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeBool, L"TopToBottom", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    return FormatDeclareRType(context, reading, kSaveParams);
}
