/*
 * Reads, writes, recognises and describes ".pix" pictures: a ten-byte header, then run-length
 * packets of a count and one grey or three colour bytes. The public functions each hand their work
 * to a shared Format helper, most of them with a worker from this file. CheckHeader is the gate
 * for reading, probing and info alike; it leaves the stream at the first packet, where ReadRaster
 * starts decoding. WriteRaster picks grey or colour and codes each row by itself, so that what it
 * writes passes that gate.
 */
#include "pixmill/media/formats/Alias.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vfs = VirtualFileSystem;

// Every call returns the same static object, so a change to its flags is seen by all users.
FileFormatDescriptor* AliasFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        0,
        L"Alias",
        L"Alias",
        L".pix",
        AliasRead,
        AliasWrite,
        AliasProbe,
        AliasDeclare,
        nullptr,
        nullptr,
        nullptr,
        L"image/x-pix",
        AliasInfo,
        nullptr,
    };
    return &descriptor;
}

namespace {

// The order and size of the fields must match kHeaderLayout. They are stored unsigned, but the
// code reads sizes and offsets as signed 16-bit values.
struct AliasHeader {
    uint16_t width;
    uint16_t height;
    uint16_t x;
    uint16_t y;
    uint16_t bits;
};
// One "2" for each two-byte field; five of them make the ten bytes of kHeaderBytes.
constexpr const wchar_t* kHeaderLayout = L"22222";
constexpr int64_t kHeaderBytes = 10;
constexpr int32_t kMaxSide = 30000;
// The writer's limit. The reader takes any count a byte can hold, up to 255.
constexpr int kMaxRun = 254;

int ValueBytes(const AliasHeader& h) { return h.bits == 8 ? 1 : 3; }

// Reads and checks the header, then walks the first row's packets: their counts must
// use up the width exactly before the file ends. Leaves the stream at the pixel data.
ErrorCode CheckHeader(PiffHandle* file, AliasHeader* h)
{
    if (FormatSeek(file, 0) != kErrNone || vfs::readStruct(h, kHeaderLayout, file, true) != kErrNone)
        return kErrFileTooShort;
    // Read as signed, 0x8000 becomes -32768 and falls to the lower bound.
    int32_t width = static_cast<int16_t>(h->width), height = static_cast<int16_t>(h->height);
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || (h->bits != 8 && h->bits != 24))
        return kErrFileTypeWrong;
    FormatByteSource source(file, 4096);
    // For a width of 300, counts of 255 and 45 end at 0 and pass; 255 and 60 end at -15 and are
    // refused.
    int64_t left = width;
    uint8_t value[3];
    while (left > 0) {
        uint8_t count = 0;
        // A count of 0 leaves the remainder as it is, but each packet uses up bytes, so the loop
        // ends with the file at the latest.
        if (!source.byte(&count) || !source.bytes(value, static_cast<size_t>(ValueBytes(*h))))
            break;
        left -= count;
    }
    if (left != 0 || source.pastEnd())
        return kErrFileTypeWrong;
    // The byte source reads ahead in blocks, so the stream is somewhere past the first row and has
    // to be set back.
    return FormatSeek(file, kHeaderBytes) == kErrNone ? kErrNone : kErrFileTypeWrong;
}

ErrorCode ReadRaster(PiffHandle* file, Raster** out)
{
    AliasHeader h{};
    ErrorCode code = CheckHeader(file, &h);
    if (code != kErrNone)
        return code;
    int32_t width = static_cast<int16_t>(h.width), height = static_cast<int16_t>(h.height);
    int n = ValueBytes(h);
    // A packet of n + 1 bytes fills at most 255 pixels of one row.
    int64_t packetsNeeded = static_cast<int64_t>(height) * ((width + 254) / 255);
    // Refuses a header that claims more than the file can hold before memory is taken for it. At
    // 300 by 2 in colour, each row needs (300 + 254) / 255 = 2 packets, so 4 packets or 16 bytes;
    // the added n + 1 forgives one missing packet, so 12 bytes after the header are enough.
    if (packetsNeeded * (n + 1) > FormatLength(file) - kHeaderBytes + n + 1)
        return kErrFileTooShort;
    FXF fxf{};
    if ((code = fxf.init(n == 1 ? L"w8" : L"b8g8r8", nullptr, width, height, 0, kFXFCreateRaster)) != kErrNone)
        return code;
    // Kept separately because the raster outlives the converter on success.
    Raster* raster = fxf.raster;
    // Offsets may be negative: 0xFFF6 gives -10.
    raster->left = static_cast<int16_t>(h.x);
    raster->top = static_cast<int16_t>(h.y);
    FormatByteSource source(file, 64 * 1024);
    uint8_t* row = nullptr;
    while (code == kErrNone && fxf.nextWriteRow(&row) == 1) {
        // Asked once per row, so a large picture can be given up between rows; the raster is then
        // deleted below.
        if (Util::WorkDeadlinePassed()) {
            code = kErrTimeLimit;
            break;
        }
        for (int32_t x = 0; x < width;) {
            uint8_t count = 0, value[3];
            if (!source.byte(&count)) {
                code = kErrFileTooShort;
                break;
            }
            source.bytes(value, static_cast<size_t>(n));
            // A run is cut at the row's end and its rest dropped, not carried over: at x = 290 of
            // 300, a count of 20 fills 10 pixels, and the next row starts with a new packet. A
            // count of 0 fills nothing and goes on to the next packet.
            int32_t take = std::min<int32_t>(count, width - x);
            uint8_t* at = row + static_cast<int64_t>(x) * n;
            if (n == 1) {
                std::memset(at, value[0], static_cast<size_t>(take));
            } else {
                for (int32_t i = 0; i < take; ++i, at += 3)
                    std::memcpy(at, value, 3);
            }
            x += take;
        }
    }
    // Closing with 1 deletes the unfinished raster, closing with 0 leaves it to the caller; out is
    // set only in the second case.
    if (code != kErrNone) {
        fxf.close(1);
        return code;
    }
    fxf.close(0);
    *out = raster;
    return kErrNone;
}

// Gray-8 for rasters whose palette is grey (ramp, inverted ramp or all grey), else RGB-24.
ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    static const int kAllowed[] = {kRasterTypeGray8, kRasterTypeRGB24, 0};
    RasterType type = 0;
    Raster* raster = nullptr;
    ErrorCode code = FormatSaveTarget(context, kAllowed, true, &type, &raster);
    if (code != kErrNone)
        return code;
    // Zero means the type was left open, so the raster's own content decides.
    if (!type)
        type = RasterIsGray(raster) ? kRasterTypeGray8 : kRasterTypeRGB24;
    // The header's sides are 16-bit fields that readers take up to 30000; a larger side
    // would be written wrapped, as another picture.
    if (raster->width > kMaxSide || raster->height > kMaxSide)
        return kErrUnsupportedFeatures;
    bool grey = type == kRasterTypeGray8;
    // The casts keep the low 16 bits, so a left of -10 is stored as 0xFFF6 and comes back as -10
    // in ReadRaster.
    AliasHeader h{static_cast<uint16_t>(raster->width), static_cast<uint16_t>(raster->height),
                  static_cast<uint16_t>(raster->left), static_cast<uint16_t>(raster->top),
                  static_cast<uint16_t>(grey ? 8 : 24)};
    if (vfs::writeStruct(&h, kHeaderLayout, file, true) != kErrNone)
        return kErrDiskFull;
    FXF fxf{};
    if ((code = fxf.init(grey ? L"w8" : L"b8g8r8o8", raster, 0, 0, 0, 0)) != kErrNone)
        return code;
    // The colour converter delivers four bytes per pixel, of which three are written.
    int step = grey ? 1 : 4;
    FormatByteSink sink(file);
    while (sink.ok() && fxf.nextReadRow() == 1) {
        const uint8_t* row = fxf.externalRow;
        for (int32_t x = 0; x < raster->width;) {
            const uint8_t* value = row + static_cast<int64_t>(x) * step;
            int32_t run = 1;
            // Runs stop at the row's end, as CheckHeader demands, and at 254: a row of 600 equal
            // pixels becomes 254, 254 and 92. In colour the comparison covers the fourth byte too,
            // though it is not written.
            while (x + run < raster->width && run < kMaxRun &&
                   std::memcmp(value, row + static_cast<int64_t>(x + run) * step, static_cast<size_t>(step)) == 0)
                ++run;
            sink.put(static_cast<uint8_t>(run));
            sink.put(value, grey ? 1 : 3);
            x += run;
        }
    }
    fxf.close(0);
    // A failed write only ends the loop above; the flush result is what reports it, after the
    // converter is closed.
    return sink.flush() ? kErrNone : kErrDiskFull;
}

} // namespace

int AliasRead(PipeContext* context, PiffHandle* file) { return FormatReadEdge(context, file, ReadRaster); }

int AliasWrite(PipeContext* context, PiffHandle* file) { return FormatWriteEdge(context, file, WriteRaster); }

int AliasProbe(PipeContext*, PiffHandle* file, int* score)
{
    // The header has no magic number, so the evidence is its value ranges and a first row that
    // adds up, and the score is only "likely". Every failure, a short file included, is turned
    // into "wrong type".
    return FormatProbeEdge(file, score, FileFormatScoreLikely, [](PiffHandle* in) -> ErrorCode {
        AliasHeader h{};
        return CheckHeader(in, &h) == kErrNone ? kErrNone : kErrFileTypeWrong;
    });
}

int AliasInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    // Costs no more than a probe, since no raster is made. Nothing is set in the dictionary when
    // the check fails.
    return FormatInfoEdge(file, out, [](PiffHandle* file, StringDict* out) -> ErrorCode {
        AliasHeader h{};
        ErrorCode code = CheckHeader(file, &h);
        if (code != kErrNone)
            return code;
        StringDictSet(out, L"Format", h.bits == 8 ? L"Gray-8" : L"RGB-24");
        FormatSetInt(out, L"Width", static_cast<int16_t>(h.width));
        FormatSetInt(out, L"Height", static_cast<int16_t>(h.height));
        FormatSetInt(out, L"OffsetX", static_cast<int16_t>(h.x));
        FormatSetInt(out, L"OffsetY", static_cast<int16_t>(h.y));
        return kErrNone;
    });
}

int AliasDeclare(PipeContext* context, bool reading) { return FormatDeclareRType(context, reading); }
