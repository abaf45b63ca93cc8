// Reading a BMP file into a raster: headers, colour table, then plain or run-length rows
// through an FXF converter that creates the raster.
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/BmpHeader.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Decodes run-length rows into one index byte per pixel. Pixels beyond the width are
// dropped; a delta leaves the pixels it passes at index 0, also in the rows it skips;
// after the end-of-bitmap code every further row stays 0.
class BmpRleDecoder {
public:
    BmpRleDecoder(PiffHandle* file, int32_t width, bool fourBit)
        : m_source(file, kRleBlockBytes), m_width(width), m_fourBit(fourBit)
    {
    }

    ErrorCode decodeRow(uint8_t* row)
    {
        std::memset(row, 0, static_cast<size_t>(m_width));
        if (m_ended)
            return kErrNone;
        if (m_rowsToSkip > 0) {
            --m_rowsToSkip;
            return kErrNone;
        }
        m_x = m_startX;
        m_startX = 0;
        for (;;) {
            uint8_t count = 0, value = 0;
            if (!m_source.byte(&count) || !m_source.byte(&value))
                return kErrFileTooShort;
            if (count != 0) {
                repeat(row, count, value);
                continue;
            }
            switch (value) {
            case 0:
                return kErrNone;
            case 1:
                m_ended = true;
                return kErrNone;
            case 2: {
                uint8_t dx = 0, dy = 0;
                if (!m_source.byte(&dx) || !m_source.byte(&dy))
                    return kErrFileTooShort;
                if (dy == 0) {
                    m_x += dx;
                    break;
                }
                m_rowsToSkip = dy - 1;
                m_startX = m_x + dx;
                return kErrNone;
            }
            default:
                if (!absolute(row, value))
                    return kErrFileTooShort;
                break;
            }
        }
    }

private:
    void put(uint8_t* row, uint8_t value)
    {
        if (m_x < m_width)
            row[m_x] = value;
        ++m_x;
    }

    void repeat(uint8_t* row, int count, uint8_t value)
    {
        if (!m_fourBit) {
            int64_t inside = std::clamp<int64_t>(m_width - m_x, 0, count);
            std::memset(row + std::min<int64_t>(m_x, m_width), value, static_cast<size_t>(inside));
            m_x += count;
            return;
        }
        uint8_t pair[2] = {static_cast<uint8_t>(value >> 4), static_cast<uint8_t>(value & 0x0F)};
        for (int i = 0; i < count; ++i)
            put(row, pair[i & 1]);
    }

    // Absolute run of count pixels; its bytes end on a 16-bit boundary.
    bool absolute(uint8_t* row, int count)
    {
        size_t byteCount = m_fourBit ? static_cast<size_t>(count + 1) / 2 : static_cast<size_t>(count);
        uint8_t data[256];
        if (!m_source.bytes(data, byteCount + (byteCount & 1)))
            return false;
        for (int i = 0; i < count; ++i) {
            uint8_t value = m_fourBit ? static_cast<uint8_t>((i & 1) ? data[i / 2] & 0x0F : data[i / 2] >> 4) : data[i];
            put(row, value);
        }
        return true;
    }

    // Run-length codes come a byte or two at a time, so they are read through a buffer.
    static constexpr size_t kRleBlockBytes = 64 * 1024;
    FormatByteSource m_source;
    int64_t m_width;
    bool m_fourBit;
    int64_t m_x = 0;
    int64_t m_startX = 0;
    int32_t m_rowsToSkip = 0;
    bool m_ended = false;
};

// Run-length rows may describe far more pixels than they hold: an end-of-bitmap code ends
// any picture in two bytes, so a file of a few bytes could make a raster of hundreds of
// megabytes. Writers code every row (runs of at most 255 and an end of line), which stays
// near 128 pixels a byte; beyond 1024 pixels per byte of row data a picture is taken for a
// cut or forged file, unless it is too small to matter.
constexpr int64_t kMostRlePixelsPerByte = 1024;
constexpr int64_t kRlePixelsAlwaysTaken = int64_t{1} << 22;

int64_t PaddedRowBytes(int32_t width, int32_t bits)
{
    int64_t bytes = (static_cast<int64_t>(width) * bits + 7) / 8;
    return (bytes + 3) / 4 * 4;
}

// The pixel data must start after the headers and, for plain rows, lie inside the file;
// run-length rows must be enough for the picture's size, so a damaged header never makes
// a huge raster for a few bytes of file.
ErrorCode CheckPixelData(PiffHandle* file, const BmpImage& image)
{
    int64_t offset = image.file.dataOffset;
    if (offset < FormatTell(file))
        return kErrUnsupportedFeatures;
    if (offset >= image.fileLength)
        return kErrFileTooShort;
    if (image.compression == kBmpRle8 || image.compression == kBmpRle4) {
        int64_t pixels = static_cast<int64_t>(image.width) * image.height;
        int64_t dataBytes = image.fileLength - offset;
        return pixels <= kRlePixelsAlwaysTaken || pixels <= kMostRlePixelsPerByte * dataBytes ? kErrNone
                                                                                              : kErrFileTooShort;
    }
    PixelLayout layout{};
    if (PixelLayoutParse(image.layout, &layout) != kErrNone)
        return kErrUnsupportedFeatures;
    int64_t needed = PaddedRowBytes(image.width, layout.bits) * image.height;
    return offset + needed <= image.fileLength ? kErrNone : kErrFileTooShort;
}

ErrorCode ReadPalette(PiffHandle* file, const BmpImage& image, Raster* raster)
{
    std::vector<uint8_t> table(static_cast<size_t>(image.colours) * static_cast<size_t>(image.paletteEntryBytes));
    if (!FormatReadBytes(file, table.data(), table.size()))
        return kErrFileTooShort;
    ErrorCode code = ImagePalCreate(&raster->palette, image.colours);
    if (code != kErrNone)
        return code;
    for (int32_t i = 0; i < image.colours; ++i) {
        const uint8_t* entry = table.data() + static_cast<size_t>(i) * static_cast<size_t>(image.paletteEntryBytes);
        uint8_t* rgb = raster->palette->entries + 3 * i;
        rgb[0] = entry[2];
        rgb[1] = entry[1];
        rgb[2] = entry[0];
    }
    raster->foreColor = static_cast<uint64_t>(image.colours - 1);
    return kErrNone;
}

// Plain rows come through a read-ahead buffer: a read per row costs more than converting it.
constexpr size_t kPlainBlockBytes = 256 * 1024;

// True when the fourth byte of every 32-bit pixel is 0; rows of 32-bit pixels carry no
// padding. The stream is left anywhere.
bool FourthBytesAllZero(PiffHandle* file, const BmpImage& image, ErrorCode* code)
{
    *code = FormatSeek(file, image.file.dataOffset);
    if (*code != kErrNone)
        return false;
    const size_t rowBytes = static_cast<size_t>(image.width) * 4;
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]); // read whole before it is looked at
    FormatByteSource source(file, kPlainBlockBytes);
    for (int32_t y = 0; y < image.height; ++y) {
        if (Util::WorkDeadlinePassed()) {
            *code = kErrTimeLimit;
            return false;
        }
        if (!source.bytes(row.get(), rowBytes)) {
            *code = kErrFileTooShort;
            return false;
        }
        for (size_t i = 3; i < rowBytes; i += 4) {
            if (row[i] != 0)
                return false;
        }
    }
    return true;
}

// Rows are converted straight from the buffer where the converter can take them there.
ErrorCode ReadPlainRows(PiffHandle* file, FXF& fxf)
{
    size_t rowBytes = static_cast<size_t>(fxf.rowBytes);
    size_t pad = (4 - rowBytes % 4) % 4;
    FormatByteSource source(file, kPlainBlockBytes);
    if (fxf.unpacksRows()) {
        const bool bottomUp = fxf.stateFlags & kFXFStateBottomUp;
        const int32_t last = fxf.region[3] - fxf.region[1];
        return FormatTakeRowBlocks(source, last + 1, rowBytes + pad, bottomUp, [&](int32_t i, const uint8_t* bytes) {
            fxf.unpackRow(bottomUp ? last - i : i, bytes);
        });
    }
    uint8_t padding[4];
    uint8_t* row = nullptr;
    while (fxf.nextWriteRow(&row) == 1) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        size_t available = 0;
        const uint8_t* ahead = source.window(&available);
        if (available >= rowBytes + pad && fxf.takeRowFrom(ahead)) {
            source.take(rowBytes + pad);
            continue;
        }
        if (!source.bytes(row, rowBytes) || !source.bytes(padding, pad))
            return kErrFileTooShort;
    }
    return kErrNone;
}

ErrorCode ReadRleRows(PiffHandle* file, FXF& fxf, const BmpImage& image)
{
    BmpRleDecoder decoder(file, image.width, image.compression == kBmpRle4);
    uint8_t* row = nullptr;
    while (fxf.nextWriteRow(&row) == 1) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        ErrorCode code = decoder.decodeRow(row);
        if (code != kErrNone)
            return code;
    }
    return kErrNone;
}

ErrorCode ReadRaster(PiffHandle* file, const BmpImage& image, Raster** out)
{
    ErrorCode code = CheckPixelData(file, image);
    if (code != kErrNone)
        return code;
    const wchar_t* layout = image.layout;
    if (image.opaqueLayout) {
        if (FourthBytesAllZero(file, image, &code))
            layout = image.opaqueLayout;
        if (code != kErrNone)
            return code;
    }
    FXF fxf{};
    // Plain and run-length rows are both written whole, or the raster is dropped.
    int flags = kFXFCreateRaster | kFXFRowsFilled | (image.bottomUp ? kFXFBottomUp : 0);
    if ((code = fxf.init(layout, nullptr, image.width, image.height, 0, flags)) != kErrNone)
        return code;
    Raster* raster = fxf.raster;
    raster->xDpi = image.xDpi;
    raster->yDpi = image.yDpi;
    if (raster->rasterType == kRasterTypePal8)
        code = ReadPalette(file, image, raster);
    if (code == kErrNone)
        code = FormatSeek(file, image.file.dataOffset);
    if (code == kErrNone) {
        bool runLength = image.compression == kBmpRle8 || image.compression == kBmpRle4;
        code = runLength ? ReadRleRows(file, fxf, image) : ReadPlainRows(file, fxf);
    }
    if (code != kErrNone) {
        fxf.close(1);
        return code;
    }
    fxf.close(0);
    FormatClampPaletteIndexes(raster);
    *out = raster;
    return kErrNone;
}

} // namespace

int BmpRead(PipeContext* context, PiffHandle* file)
{
    if (!context || !file)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        PipeObjDisposeAndClear(&context->target);
        BmpImage image;
        ErrorCode code = BmpReadHeaders(file, &image);
        Raster* raster = nullptr;
        if (code == kErrNone)
            code = ReadRaster(file, image, &raster);
        if (code == kErrNone)
            context->target = raster;
        return code;
    });
}
