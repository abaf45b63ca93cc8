// Writing the first raster of the target as a BMP file: headers, colour table or masks,
// bottom-up rows (plain or run-length), then the headers again with the final sizes.
#include "pixmill/media/formats/Bmp.h"
#include "pixmill/media/formats/BmpHeader.h"
#include "pixmill/media/formats/BmpRleEncoder.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

namespace vfs = VirtualFileSystem;

namespace {

// Returned for a missing palette and for short writes of the tables or the run-length rows; plain
// rows and the seek back to the start answer kErrDiskFull instead.
constexpr int kWriteFailed = -1;
constexpr uint32_t kWindowsColourSpace = 0x57696E20; // "Win "
constexpr double kInchesPerMetre = 39.37008;
constexpr int kMaxPaletteEntries = 256;

// Limits only what "rtype" may ask for. A raster's own type skips this list and goes straight to
// ChooseForm, which also takes RGB16, Pal8 and Alpha8.
constexpr RasterType kWritableRTypes[] = {kRasterTypeRGB15, kRasterTypeRGB24, kRasterTypeRGBA16, kRasterTypeRGBA32,
                                          kRasterTypeGray8};

// Filled by ChooseForm and read by BmpFileWriter; layout is the text FXF gets for converting the
// rows. With colours left at 0 no colour table is written.
struct WriteForm {
    uint32_t bitCount = 0;
    uint32_t compression = kBmpPlain;
    wchar_t layout[16] = {};
    int32_t colours = 0; // colour-table entries
};

// The header's signed 32-bit field: a resolution beyond it is written as its limit, never
// wrapped into a negative count.
int32_t PixelsPerMetre(float dpi)
{
    double value = static_cast<double>(dpi) * kInchesPerMetre;
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(value))
        return 0;
    value = std::clamp(value, static_cast<double>(std::numeric_limits<int32_t>::min()),
                       static_cast<double>(std::numeric_limits<int32_t>::max()));
    // The fraction is cut off: 72 dpi times 39.37008 is 2834.65 and is written as 2834.
    return static_cast<int32_t>(value);
}

// "rtype" when given: 13 for a text that names no raster type, 8 for one BMP cannot take.
ErrorCode RequestedType(const ParamSet* params, RasterType* type)
{
    *type = 0;
    // A missing or empty text is no error: type stays 0, and WriteRaster then goes by the raster's
    // own type.
    const wchar_t* text = params ? params->getText(L"rtype") : nullptr;
    if (!text || !*text)
        return kErrNone;
    RasterType named = params->getRasterType(L"rtype");
    if (named < 1 || named >= kRasterTypeSentinel)
        return kErrParameterBad;
    if (std::find(std::begin(kWritableRTypes), std::end(kWritableRTypes), named) == std::end(kWritableRTypes))
        return kErrUnsupportedFeatures;
    *type = named;
    return kErrNone;
}

ErrorCode FirstRaster(PipeContext* context, Raster** out)
{
    *out = nullptr;
    PipeIter* raw = nullptr;
    ErrorCode code = PipeIterCreate(&raw, context->target, context->params, 0, kPipeObjRaster);
    PipeIterPtr iter(raw);
    if (code != kErrNone)
        return code;
    PipeObj* object = nullptr;
    // The result of next is not consulted: object starts as null, and if it is still null the
    // target counts as having no raster.
    iter->next(&object, nullptr, nullptr);
    *out = static_cast<Raster*>(object);
    return *out ? kErrNone : kErrNoMedia;
}

ErrorCode PaletteForm(PipeContext* context, const Raster& raster, bool compressed, WriteForm* form)
{
    if (!raster.palette || raster.palette->count <= 0) {
        PipeContextSetError(context, kWriteFailed, L"Required image palette is missing.");
        return kWriteFailed;
    }
    form->colours = std::min(raster.palette->count, kMaxPaletteEntries);
    // Takes the smallest depth whose indexes reach the last entry: 2 colours fit 1 bit, 3 to 16
    // fit 4, 17 to 256 need 8. The layout text follows from it, "p4" for 4 bits.
    form->bitCount = form->colours <= 2 ? 1 : form->colours <= 16 ? 4 : 8;
    std::swprintf(form->layout, std::size(form->layout), L"p%d", static_cast<int>(form->bitCount));
    // One-bit images stay plain even when compression is asked for, since BMP run-length coding
    // exists for 4 and 8 bits only.
    if (compressed && form->bitCount > 1)
        form->compression = form->bitCount == 4 ? kBmpRle4 : kBmpRle8;
    return kErrNone;
}

ErrorCode ChooseForm(PipeContext* context, const Raster& raster, RasterType type, bool compressed, WriteForm* form)
{
    auto take = [&](uint32_t bits, uint32_t compression, const wchar_t* layout) {
        form->bitCount = bits;
        form->compression = compression;
        // Copies 15 characters at most, so the last element keeps its initial zero and the text
        // stays terminated.
        std::wcsncpy(form->layout, layout, std::size(form->layout) - 1);
        return kErrNone;
    };
    switch (type) {
    case kRasterTypeRGB24:
    // The alpha of RGBA16 is dropped here: it goes out as 24-bit colour like RGB24.
    case kRasterTypeRGBA16:
        return take(24, kBmpPlain, L"b8g8r8");
    case kRasterTypeRGBA32:
        return take(32, kBmpBitFields, L"b8g8r8a8");
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
        return take(16, kBmpPlain, L"b5g5r5,<");
    case kRasterTypePal8:
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        // Gray8 and Alpha8 take the palette route too, so without a palette they fail just as Pal8
        // does.
        return PaletteForm(context, raster, compressed, form);
    default:
        return kErrUnsupportedFeatures;
    }
}

// Writes front to back, then returns to offset 0 for the headers, because the data offset and the
// sizes are known only after the rows. Raster and form are held by reference and must outlive the
// object; the file is not closed here.
class BmpFileWriter {
public:
    BmpFileWriter(PiffHandle* file, const Raster& raster, const WriteForm& form)
        : m_file(file), m_raster(raster), m_form(form)
    {
    }

    ErrorCode write(FXF& fxf)
    {
        // These headers carry a zero offset and zero sizes and only hold the place. Their length
        // depends on the bit count alone, so the second pass covers the same bytes.
        ErrorCode code = writeHeaders();
        if (code == kErrNone)
            code = writeTables();
        if (code != kErrNone)
            return code;
        m_dataOffset = FormatTell(m_file);
        bool runLength = m_form.compression == kBmpRle8 || m_form.compression == kBmpRle4;
        code = runLength ? writeRleRows(fxf) : writePlainRows(fxf);
        if (code != kErrNone)
            return code;
        // Both row writers flush their sink before reporting success, so the length counts the
        // last buffered rows. A 24-bit image of 3 by 2 pixels with its data at byte 54 gives 54 +
        // 2 * 12 = 78, and an image size of 24.
        int64_t length = FormatLength(m_file);
        m_fileSize = static_cast<uint32_t>(length);
        m_imageSize = static_cast<uint32_t>(length - m_dataOffset);
        if ((code = FormatSeek(m_file, 0)) != kErrNone)
            return kErrDiskFull;
        // Leaves the file position behind the headers, not at the end of the file.
        return writeHeaders();
    }

private:
    bool is32() const { return m_form.bitCount == 32; }

    ErrorCode writeHeaders() const
    {
        uint32_t headerSize = is32() ? kBmpV5HeaderSize : kBmpInfoHeaderSize;
        BmpFileHeader file{kBmpMagic, m_fileSize, 0, 0, static_cast<uint32_t>(m_dataOffset), headerSize};
        // The shift stops at 31 because shifting a 32-bit value by 32 is undefined.
        uint32_t allColours = 1u << std::min<uint32_t>(m_form.bitCount, 31);
        BmpInfoHeader info{};
        info.width = m_raster.width;
        // A positive height means bottom-up rows in BMP, so it has to agree with the order in
        // which the rows are written.
        info.height = m_raster.height;
        info.planes = 1;
        info.bitCount = static_cast<uint16_t>(m_form.bitCount);
        info.compression = m_form.compression;
        info.imageSize = m_imageSize;
        info.xPixelsPerMetre = PixelsPerMetre(m_raster.xDpi);
        info.yPixelsPerMetre = PixelsPerMetre(m_raster.yDpi);
        // Zero stands for a full table: 256 colours at 8 bits are written as 0, 200 colours as
        // 200.
        info.coloursUsed =
            static_cast<uint32_t>(m_form.colours) == allColours ? 0 : static_cast<uint32_t>(m_form.colours);
        ErrorCode code = vfs::writeStruct(&file, kBmpFileHeaderLayout, m_file, false);
        if (code == kErrNone)
            code = vfs::writeStruct(&info, kBmpInfoHeaderLayout, m_file, false);
        if (code != kErrNone || !is32())
            return code;
        BmpV4Fields v4{};
        // The masks describe the b8g8r8a8 layout: in a little-endian pixel blue is the lowest byte
        // and alpha the highest.
        v4.redMask = 0x00FF0000;
        v4.greenMask = 0x0000FF00;
        v4.blueMask = 0x000000FF;
        v4.alphaMask = 0xFF000000;
        v4.colourSpace = kWindowsColourSpace;
        BmpV5Fields v5{};
        code = vfs::writeStruct(&v4, kBmpV4Layout, m_file, false);
        return code == kErrNone ? vfs::writeStruct(&v5, kBmpV5Layout, m_file, false) : code;
    }

    // The colour table (B, G, R, 0 per entry), or for 32 bits the mask triple this
    // format's reader also accepts after a short header.
    ErrorCode writeTables() const
    {
        if (is32()) {
            // Lies between headers and pixels. The data offset is taken after it, so a reader that
            // goes by the offset skips it.
            const uint32_t triple[3] = {0x000000FF, 0x0000FF00, 0x00FF0000};
            return vfs::writeItems(triple, 4, 3, m_file, false) == 3 ? kErrNone : kWriteFailed;
        }
        if (m_form.colours == 0)
            return kErrNone;
        std::vector<uint8_t> table(static_cast<size_t>(m_form.colours) * 4);
        for (int32_t i = 0; i < m_form.colours; ++i) {
            // PaletteForm limited colours to the palette's own count, so this stays within the
            // entries. The fourth byte of each table entry keeps the vector's initial zero.
            const uint8_t* rgb = m_raster.palette->entries + 3 * i;
            uint8_t* entry = table.data() + 4 * i;
            entry[0] = rgb[2];
            entry[1] = rgb[1];
            entry[2] = rgb[0];
        }
        return vfs::write(table.data(), 1, table.size(), m_file) == table.size() ? kErrNone : kWriteFailed;
    }

    // Rows go out through a buffer: a write per row costs more than converting it.
    ErrorCode writePlainRows(FXF& fxf) const
    {
        size_t rowBytes = static_cast<size_t>(fxf.rowBytes);
        // Fills rows up to a multiple of 4 bytes, as BMP demands: 9 bytes get 3 more, while 8 get
        // none thanks to the outer remainder.
        size_t pad = (4 - rowBytes % 4) % 4;
        const uint8_t zeros[4] = {};
        FormatByteSink sink(m_file);
        if (fxf.packsRows()) {
            const int32_t height = m_raster.height;
            ErrorCode code = FormatPutRowBlocks(sink, height, rowBytes + pad, true, [&](int32_t i, uint8_t* out) {
                // The output runs against the row index: with a height of 3, rows 2, 1 and 0 go
                // out in that order.
                fxf.packRow(height - 1 - i, out);
                std::memset(out + rowBytes, 0, pad);
                return kErrNone;
            });
            if (code != kErrNone)
                return code;
            return sink.flush() ? kErrNone : kErrDiskFull;
        }
        while (fxf.nextReadRow() == 1) {
            if (!sink.put(fxf.externalRow, rowBytes) || (pad && !sink.put(zeros, pad)))
                return kErrDiskFull;
        }
        return sink.flush() ? kErrNone : kErrDiskFull;
    }

    ErrorCode writeRleRows(FXF& fxf) const
    {
        BmpRleEncoder encoder(m_raster.width, m_form.compression == kBmpRle4);
        int32_t rowsLeft = m_raster.height;
        FormatByteSink sink(m_file);
        while (fxf.nextReadRow() == 1) {
            // The countdown reaches 0 on the row that completes the height, and that row gets the
            // end-of-bitmap code. The codes go to the sink before the next call, which may refill
            // the vector behind the reference.
            const std::vector<uint8_t>& codes = encoder.encodeRow(fxf.externalRow, --rowsLeft == 0);
            if (!sink.put(codes.data(), codes.size()))
                return kWriteFailed;
        }
        return sink.flush() ? kErrNone : kWriteFailed;
    }

    PiffHandle* m_file;
    const Raster& m_raster;
    const WriteForm& m_form;
    int64_t m_dataOffset = 0;
    uint32_t m_fileSize = 0;
    uint32_t m_imageSize = 0;
};

ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    RasterType requested = 0;
    ErrorCode code = RequestedType(context->params, &requested);
    Raster* raster = nullptr;
    if (code == kErrNone)
        code = FirstRaster(context, &raster);
    if (code != kErrNone)
        return code;
    WriteForm form;
    bool compressed = context->params && context->params->getBool(L"Compressed");
    // A requested type replaces the raster's own and thereby decides the conversion FXF makes.
    code = ChooseForm(context, *raster, requested ? requested : raster->rasterType, compressed, &form);
    if (code != kErrNone)
        return code;
    FXF fxf{};
    if ((code = fxf.init(form.layout, raster, 0, 0, 0, kFXFBottomUp)) != kErrNone)
        return code;
    code = BmpFileWriter(file, *raster, form).write(fxf);
    // Runs for a failed write as well, which is why the code is returned only afterwards.
    fxf.close(0);
    return code;
}

} // namespace

int BmpWrite(PipeContext* context, PiffHandle* file)
{
    // Checked up front because WriteRaster reads context without a test of its own.
    if (!context || !file)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode { return WriteRaster(context, file); });
}
