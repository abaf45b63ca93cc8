/*
 * Turns pictures stored as a stream of big-endian opcodes into one raster, and a raster back into
 * such a stream holding a single bitmap. Reading runs the same opcode walk twice: the measuring
 * pass gathers extent, depth, resolution and whether the colour tables differ, then the raster is
 * made and the drawing pass fills it, relying on limits the first pass has already checked.
 * Opcodes that carry no bitmap are stepped over by their length, so text and shapes leave no mark
 * on the result. Writing first settles the storage form, then emits header, map record and rows in
 * that order, and finally goes back to fill in the size word.
 */
#include "pixmill/media/formats/Pict.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/PackBits.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace vfs = VirtualFileSystem;

// Hands out the address of one static object, so a change made to it through one pointer is seen
// by each caller, and nobody may free it.
FileFormatDescriptor* PictFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        FileFormatKeepsAlpha,
        L"PICT",
        L"PICT",
        L".pct,.pict",
        PictRead,
        PictWrite,
        PictProbe,
        PictDeclare,
        nullptr,
        nullptr,
        nullptr,
        L"image/x-pict",
        PictInfo,
        nullptr,
    };
    return &descriptor;
}

namespace {

// Offsets count from the start of the file: 512 bytes of preamble, a 2-byte size, then an 8-byte
// frame at 514, which puts the first opcode at 514 + 8 = 522.
constexpr int64_t kSizeOffset = 512;
constexpr int64_t kFrameOffset = 514;
constexpr int64_t kOpcodesOffset = 522;
constexpr int64_t kAlternateVersionOffset = 552;
constexpr uint16_t kVersionOp = 0x0011;
// Two stream words read as one number: 0x02FF is the operand of the version opcode and 0x0C00 is
// already the next opcode, the header. The walk therefore meets them separately, while HasVersion
// compares them together.
constexpr uint32_t kVersion2 = 0x02FF0C00;
constexpr uint16_t kEndOp = 0x00FF;
// Applied by the probe only; the reader limits a picture through its pixel count against the file
// length instead.
constexpr int kMaxSide = 29999;
constexpr int kMaxColours = 256;
// PackBits turns two bytes into at most 128, eight 1-bit pixels each: no picture can
// hold more pixels per file byte, so larger frames are refused before any allocation.
constexpr int64_t kMaxPixelsPerFileByte = 1024;

// The words are stored unsigned, as the stream delivers them, but stand for signed coordinates,
// hence the casts wherever they are used. The differences are taken in 32 bits: top -32768 and
// bottom 32767 give 65535 instead of wrapping.
struct Rect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
    int32_t height() const { return static_cast<int16_t>(bottom) - static_cast<int16_t>(top); }
    int32_t width() const { return static_cast<int16_t>(right) - static_cast<int16_t>(left); }
};
constexpr const wchar_t* kRectLayout = L"2222";

// The part of a pixel map that follows the row-bytes word. A plain bitmap has only the bounds in
// the file, and the reader fills in the few other fields it needs.
struct PixMapFields {
    Rect bounds;
    uint16_t version;
    uint16_t packType;
    uint32_t packSize;
    uint32_t hRes;
    uint32_t vRes;
    uint16_t pixelType;
    uint16_t pixelSize;
    uint16_t cmpCount;
    uint16_t cmpSize;
    uint32_t planeBytes;
    uint32_t table;
    uint32_t reserved;
};
// One digit per field, giving its width in bytes, in the order of the struct: ten 2s and six 4s
// make 20 + 24 = 44. A field added to the struct needs its digit here too.
constexpr const wchar_t* kPixMapLayout = L"2222224442222444";
static_assert(sizeof(PixMapFields) == 44, "the record mirrors its layout");

bool IsBitmapOp(uint16_t op)
{
    return op == 0x90 || op == 0x91 || op == 0x98 || op == 0x99 || op == 0x9A || op == 0x9B;
}
bool HasRegion(uint16_t op) { return op == 0x91 || op == 0x99 || op == 0x9B; }

// How long an opcode's data is: a fixed part, plus a length field of lengthBytes found
// after skip bytes.
struct OpLength {
    // Counts the skipped bytes and the length field itself as well, because skipData takes both
    // off again after reading them. Opcode 0x28 is {5, 1, 4}: with a length byte of 7 the total is
    // 5 + 7 = 12, of which 5 are already read and 7 remain.
    uint32_t fixed;
    uint8_t lengthBytes;
    uint8_t skip;
    bool refused;
};

// Lengths for opcodes up to 0xFF. The special cases come first because the table and the range
// tests below would otherwise answer for them, often with a wrong 0. Bitmap opcodes and the end
// opcode never get here, since the walk handles them itself.
OpLength ShortOpLength(uint16_t op)
{
    constexpr OpLength kRegion = {0, 2, 0, false};
    constexpr OpLength kReserved = {2, 2, 0, false};
    static const uint8_t kFixed[0x30] = {
        0, 0, 8, 2, 1, 2, 4, 4, 2, 8, 8, 4, 4, 2, 4, 4, // 0x00
        8, 2, 0, 0, 0, 2, 2, 0, 0, 0, 6, 6, 0, 6, 0, 6, // 0x10
        8, 4, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x20
    };
    // Refused before the table is consulted: its zeros at these places are filler, and taking them
    // as lengths would make the walk read operand bytes as opcodes.
    if (op >= 0x12 && op <= 0x14)
        return {0, 0, 0, true};
    if (op == 0x01)
        return kRegion;
    if (op >= 0x24 && op <= 0x27)
        return kReserved;
    switch (op) {
    case 0x28:
        return {5, 1, 4, false};
    case 0x29:
    case 0x2A:
        return {2, 1, 1, false};
    case 0x2B:
        return {3, 1, 2, false};
    case 0xA0:
        return {2, 0, 0, false};
    case 0xA1:
        return {4, 2, 2, false};
    default:
        break;
    }
    if (op < 0x30)
        return op >= 0x2C ? kReserved : OpLength{kFixed[op], 0, 0, false};
    if (op < 0x70) {
        // Eight opcodes share each entry. 0x31 gives (0x31 - 0x30) / 8 = 0 and so 8 bytes for a
        // rectangle, while 0x39 gives 1 and so no data, as it reuses the previous rectangle.
        static const uint8_t kShapes[8] = {8, 0, 8, 0, 8, 0, 12, 4}; // rect, rrect, oval, arc
        return {kShapes[(op - 0x30) / 8], 0, 0, false};
    }
    if (op < 0x90)
        return (op & 0x08) ? OpLength{0, 0, 0, false} : kRegion; // polygons, regions
    if (op < 0xA0 || (op >= 0xA2 && op < 0xB0))
        return kReserved;
    if (op < 0xD0)
        return {0, 0, 0, false};
    return {4, 4, 0, false};
}

// The tests run in rising order, so each one covers only what lies between the previous limit and
// its own. Values without a known length are refused, because a wrong guess would put the walk out
// of step for the rest of the file.
OpLength OpcodeLength(uint16_t op)
{
    if (op <= 0xFF)
        return ShortOpLength(op);
    if (op <= 0x01FF)
        return {2, 0, 0, false};
    if (op == 0x0200)
        return {4, 0, 0, false};
    if (op <= 0x02FE)
        return {0, 0, 0, true};
    if (op <= 0x0BFE)
        return {2, 0, 0, false};
    if (op == 0x0BFF)
        return {22, 0, 0, false};
    if (op <= 0x7EFF)
        return {24, 0, 0, false};
    if (op <= 0x7FFF)
        return {254, 0, 0, false};
    if (op <= 0x80FF)
        return {0, 0, 0, false};
    // These carry a 4-byte length and are skipped whole. A picture with nothing else in it ends
    // the measuring pass with depth 0, which the reader reports as unsupported.
    if (op <= 0x8201 || op == 0xFFFF)
        return {4, 4, 0, false};
    return {0, 0, 0, true};
}

// Big-endian values from the opcode stream; a short read answers false.
class PictStream {
public:
    // Each user seeks the file first and then builds a stream, so reading begins at the place just
    // sought.
    explicit PictStream(PiffHandle* file) : m_file(file), m_source(file, 64 * 1024, 0) {}

    bool bytes(void* out, size_t count) { return m_source.bytes(static_cast<uint8_t*>(out), count); }
    bool u8(uint8_t* v) { return m_source.byte(v); }
    bool u16(uint16_t* v)
    {
        uint8_t b[2];
        if (!bytes(b, 2))
            return false;
        *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
        return true;
    }
    bool u32(uint32_t* v)
    {
        uint8_t b[4];
        if (!bytes(b, 4))
            return false;
        *v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | b[2] << 8 | b[3];
        return true;
    }
    // Big-endian records read through a field layout.
    bool record(void* out, const wchar_t* layout)
    {
        size_t size = 0;
        // The layout string yields the offset and width of each field, so values land in the
        // struct in the machine's own byte order. Widths other than 2 are read as 4 bytes, which
        // fits the two layouts used here.
        std::vector<vfs::LayoutField> fields = vfs::layoutFields(layout, &size);
        uint8_t* base = static_cast<uint8_t*>(out);
        for (const vfs::LayoutField& field : fields) {
            if (field.width == 2) {
                uint16_t v = 0;
                if (!u16(&v))
                    return false;
                std::memcpy(base + field.offset, &v, 2);
            } else {
                uint32_t v = 0;
                if (!u32(&v))
                    return false;
                std::memcpy(base + field.offset, &v, 4);
            }
        }
        return true;
    }
    bool skip(int64_t count)
    {
        // The target comes from the stream's logical position and is worked out before the buffer
        // is dropped, as the file itself may stand further on after reading ahead. Landing exactly
        // on the end of the file is allowed; going past it is not.
        int64_t target = position() + count;
        if (count < 0 || target > FormatLength(m_file))
            return false;
        m_source.reset();
        return FormatSeek(m_file, target) == kErrNone;
    }
    int64_t position() const { return m_source.position(); }

private:
    PiffHandle* m_file;
    FormatByteSource m_source;
};

// What the measuring pass learns. Depth 0 means that no bitmap has set it yet, and right and
// bottom are the furthest destination edges, so the raster starts at 0,0 whatever the frame says.
struct Measure {
    int depth = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    float xDpi = 0;
    float yDpi = 0;
};

// Depth here is component count times component size, not the stored pixel size: a 16-bit pixel of
// three 5-bit components arrives as 15. Other products, such as 3, have no layout and make the
// reader refuse the picture.
const wchar_t* LayoutForDepth(int depth)
{
    switch (depth) {
    case 1:
        return L"w1";
    case 2:
        return L"w2";
    case 4:
        return L"w4";
    case 8:
        return L"w8";
    case 15:
        return L">r5g5b5,";
    case 24:
        return L"/r8g8b8";
    case 32:
        return L"/a8r8g8b8";
    default:
        return nullptr;
    }
}

// Walks the opcodes twice: once to measure the picture, once to draw every bitmap into
// the raster made in between.
class PictReader {
public:
    // Meant for one picture: the measurements and colour tables gathered on the way are not
    // cleared between calls to read.
    explicit PictReader(PiffHandle* file) : m_file(file) {}

    ErrorCode read(Raster** out)
    {
        ErrorCode code = checkStart();
        if (code == kErrNone)
            code = walk(false);
        if (code != kErrNone)
            return code;
        if (m_measure.depth == 0)
            return kErrUnsupportedFeatures;
        // Maps with colour tables of their own are drawn in their own colours.
        const bool colours = m_tablesDiffer && m_measure.depth <= 8;
        // The depth is looked up even when the layout is then replaced, so that an odd depth is
        // still refused and drawColours can count on 1, 2, 4 or 8 bits.
        const wchar_t* layout = LayoutForDepth(m_measure.depth);
        if (layout && colours)
            layout = L"r8g8b8";
        if (!layout || m_measure.right <= 0 || m_measure.bottom <= 0)
            return kErrUnsupportedFeatures;
        if (static_cast<int64_t>(m_measure.right) * m_measure.bottom > kMaxPixelsPerFileByte * FormatLength(m_file))
            return kErrFileMangled;
        if ((code = m_fxf.init(layout, nullptr, m_measure.right, m_measure.bottom, 0, kFXFCreateRaster)) != kErrNone)
            return code;
        // Kept in a local because the raster is still worked on and handed out after the converter
        // is closed.
        Raster* raster = m_fxf.raster;
        // Both values must be positive; otherwise the raster keeps the resolution it was created
        // with.
        if (m_measure.xDpi > 0 && m_measure.yDpi > 0) {
            raster->xDpi = m_measure.xDpi;
            raster->yDpi = m_measure.yDpi;
        }
        code = walk(true);
        m_fxf.close(code != kErrNone);
        if (code != kErrNone)
            return code;
        // With differing tables the pixels are already R, G, B and need no palette. Otherwise all
        // the tables were equal, so the last one stored serves each bitmap.
        if (!colours) {
            applyPalette(raster);
            FormatClampPaletteIndexes(raster);
        }
        *out = raster;
        return kErrNone;
    }

private:
    ErrorCode checkStart()
    {
        if (FormatSeek(m_file, kSizeOffset) != kErrNone)
            return kErrFileTypeWrong;
        PictStream s(m_file);
        uint16_t size = 0;
        Rect frame{};
        if (!s.u16(&size) || !s.record(&frame, kRectLayout))
            return kErrFileTypeWrong;
        // Stricter than the probe about the origin: a frame starting at a negative coordinate is
        // turned away here, while the probe looks only at its height and width.
        if (static_cast<int16_t>(frame.top) < 0 || static_cast<int16_t>(frame.left) < 0 ||
            static_cast<int16_t>(frame.bottom) <= 0 || static_cast<int16_t>(frame.right) <= 0)
            return kErrFileTypeWrong;
        return HasVersion(m_file, kOpcodesOffset) || HasVersion(m_file, kAlternateVersionOffset) ? kErrNone
                                                                                                 : kErrFileTypeWrong;
    }

public:
    // Public and static because the probe uses it without a reader. It leaves the file wherever
    // its own stream stopped, so whoever reads next has to seek again.
    static bool HasVersion(PiffHandle* file, int64_t at)
    {
        if (FormatSeek(file, at) != kErrNone)
            return false;
        PictStream s(file);
        uint16_t op = 0;
        uint32_t version = 0;
        return s.u16(&op) && s.u32(&version) && op == kVersionOp && version == kVersion2;
    }

private:
    // One pass over the stream, ending well only at the end opcode; running out of bytes first is
    // an error. Each turn consumes at least the two opcode bytes, so the loop cannot stand still.
    ErrorCode walk(bool drawing)
    {
        if (FormatSeek(m_file, kOpcodesOffset) != kErrNone)
            return kErrFileTooShort;
        PictStream s(m_file);
        for (;;) {
            uint16_t op = 0;
            if (!s.u16(&op))
                return kErrFileTooShort;
            if (op == kEndOp)
                return kErrNone;
            int64_t start = s.position();
            ErrorCode code = IsBitmapOp(op) ? bitmap(s, op, drawing) : skipData(s, op);
            if (code != kErrNone)
                return code;
            // Opcodes start on even offsets, so data of odd length is followed by one filler byte.
            // Opcode 0x04 has 1 data byte and thus takes 2; without this step the next opcode
            // would be read one byte off.
            if (((s.position() - start) & 1) && !s.skip(1))
                return kErrFileTooShort;
        }
    }

    // Reads the length field if there is one and moves past what is left. The total is 64 bits
    // wide, so even a 4-byte length of 0xFFFFFFFF plus the fixed part does not wrap.
    static ErrorCode skipData(PictStream& s, uint16_t op)
    {
        OpLength length = OpcodeLength(op);
        if (length.refused)
            return kErrUnsupportedFeatures;
        int64_t total = length.fixed;
        if (length.lengthBytes) {
            uint8_t skipped[8];
            uint8_t u8 = 0;
            uint16_t u16 = 0;
            uint32_t u32 = 0;
            bool ok = s.bytes(skipped, length.skip);
            if (length.lengthBytes == 1)
                ok = ok && s.u8(&u8), total += u8;
            else if (length.lengthBytes == 2)
                ok = ok && s.u16(&u16), total += u16;
            else
                ok = ok && s.u32(&u32), total += u32;
            if (!ok)
                return kErrFileTooShort;
            // Takes off what has been read by now. A region of size 10 leaves 10 - 2 = 8 bytes to
            // skip.
            total -= length.skip + length.lengthBytes;
            // A length field that counts itself (regions) must at least cover itself.
            if (total < 0)
                return kErrFileMangled;
        }
        return s.skip(total) ? kErrNone : kErrFileTooShort;
    }

    // Handles one bitmap in either pass and must consume exactly its bytes both times, since the
    // walk continues from where it stops. The fields come in a fixed order: base address for two
    // of the opcodes, row bytes, map record, colour table, rectangles, mode, region, rows.
    ErrorCode bitmap(PictStream& s, uint16_t op, bool drawing)
    {
        uint32_t base = 0;
        if ((op == 0x9A || op == 0x9B) && !s.u32(&base))
            return kErrFileTooShort;
        uint16_t rowWord = 0;
        if (!s.u16(&rowWord))
            return kErrFileTooShort;
        // The top bit of the row-bytes word tells a pixel map from a plain bitmap; the opcode does
        // not decide it. The lower 15 bits are the bytes in one unpacked row.
        bool pixMap = rowWord & 0x8000;
        int32_t rowBytes = rowWord & 0x7FFF;
        PixMapFields pm{};
        if (pixMap) {
            if (!s.record(&pm, kPixMapLayout))
                return kErrFileTooShort;
        } else {
            if (!s.record(&pm.bounds, kRectLayout))
                return kErrFileTooShort;
            pm.cmpCount = 1;
            pm.cmpSize = 1;
            pm.pixelSize = 1;
        }
        // Both counts are 16-bit file fields; no real picture has more than 32 bits a pixel.
        const int64_t bits = int64_t{pm.cmpCount} * pm.cmpSize;
        if (bits > 32)
            return kErrFileMangled;
        int depth = static_cast<int>(bits);
        // All bitmaps must agree in depth because they share one raster and one layout.
        if (!drawing) {
            if (m_measure.depth == 0)
                m_measure.depth = depth;
            else if (m_measure.depth != depth)
                return kErrUnsupportedFeatures;
        }
        if (pixMap) {
            // 16.16 fixed point: 0x00480000 / 65536 = 72 dots per inch. Each pixel map overwrites
            // these, so the last one measured sets the raster's resolution.
            m_measure.xDpi = static_cast<float>(pm.hRes / 65536.0);
            m_measure.yDpi = static_cast<float>(pm.vRes / 65536.0);
        }
        // Every indexed pixel map carries its colour table, one bit a pixel too.
        bool table = pixMap && depth <= 8;
        ErrorCode code = table ? colourTable(s, drawing) : kErrNone;
        if (code != kErrNone)
            return code;
        // Gives a map without a table the standard pair, 0 white and 1 black, so that noteTable
        // and drawColours can treat it like the others. A 1-bit pixel map with another pair then
        // counts as a differing table.
        if (!table)
            m_current.assign(std::begin(kBlackAndWhite), std::end(kBlackAndWhite));
        if (!drawing && depth <= 8)
            noteTable();
        Rect source{}, dest{};
        uint16_t mode = 0, regionSize = 0;
        // The source rectangle and the mode are read only to get past them; the destination alone
        // places the bitmap.
        if (!s.record(&source, kRectLayout) || !s.record(&dest, kRectLayout) || !s.u16(&mode))
            return kErrFileTooShort;
        // The region's size counts its own two bytes, hence the - 2. Its shape is stepped over and
        // not applied, so the full rectangle gets drawn.
        if (HasRegion(op) && (!s.u16(&regionSize) || !s.skip(std::max(0, regionSize - 2))))
            return kErrFileTooShort;

        int packType = pm.packType;
        // Packing type 0 stands for the default of the pixel size: 3 (packed 16-bit units) for 16
        // bits, 4 (packed component planes) for 32 bits. Type 1 means unpacked rows.
        if (pm.pixelSize == 16) {
            packType = packType == 0 ? 3 : packType;
            if (packType != 1 && packType != 3)
                return kErrUnsupportedFeatures;
        } else if (pm.pixelSize == 32) {
            packType = packType == 0 ? 4 : packType;
            if (packType != 1 && packType != 4)
                return kErrUnsupportedFeatures;
        }
        int32_t width = pm.bounds.width(), rows = pm.bounds.height();
        // A row must have room for its pixels: 100 pixels of 16 bits need 1600 bits, so at least
        // 200 row bytes.
        if (width < 0 || rows < 0 || static_cast<int64_t>(width) * pm.pixelSize > int64_t{8} * rowBytes ||
            (pm.pixelSize == 32 && depth > 32))
            return kErrFileMangled;
        if (!drawing) {
            if (static_cast<int16_t>(dest.top) < 0 || static_cast<int16_t>(dest.left) < 0)
                return kErrUnsupportedFeatures;
            // The raster must reach the furthest right and bottom edge of all destinations. A
            // single bitmap placed at 10 to 110 makes it 110 wide, with ten columns on the left
            // that no bitmap fills.
            m_measure.right = std::max<int32_t>(m_measure.right, static_cast<int16_t>(dest.right));
            m_measure.bottom = std::max<int32_t>(m_measure.bottom, static_cast<int16_t>(dest.bottom));
        }
        return this->rows(s, pm, packType, rowBytes, dest, drawing);
    }

    // Leaves the table in m_current in both passes, and when drawing also in m_palette for the
    // finished raster.
    ErrorCode colourTable(PictStream& s, bool drawing)
    {
        uint32_t seed = 0;
        uint16_t flags = 0, size = 0;
        if (!s.u32(&seed) || !s.u16(&flags) || !s.u16(&size))
            return kErrFileTooShort;
        // The file stores the count less one, so 0 means one entry and 0xFFFF means 65536. All of
        // them are read to keep the stream in step, though only the first 256 are kept.
        int entries = size + 1;
        m_current.assign(static_cast<size_t>(std::min(entries, kMaxColours)) * 3, 0);
        for (int i = 0; i < entries; ++i) {
            uint8_t entry[8];
            if (!s.bytes(entry, 8))
                return kErrFileTooShort;
            if (i < kMaxColours) {
                // An entry is four 16-bit words: an index, then red, green and blue. Bytes 2, 4
                // and 6 are the high bytes of the colours, which is all an 8-bit palette can hold.
                // The index word is ignored and entries count by position.
                m_current[3 * i] = entry[2];
                m_current[3 * i + 1] = entry[4];
                m_current[3 * i + 2] = entry[6];
            }
        }
        if (drawing) {
            m_palette = m_current;
            m_hasTable = true;
        }
        return kErrNone;
    }

    // Measuring: maps that bring different colour tables cannot share one palette.
    void noteTable()
    {
        // Compares both length and contents, so two tables that differ only in their number of
        // entries also lead to a full-colour raster.
        if (!m_firstTableSeen) {
            m_firstTable = m_current;
            m_firstTableSeen = true;
        } else if (m_current != m_firstTable) {
            m_tablesDiffer = true;
        }
    }

    // Goes through the rows of one bitmap. Measuring only skips them, which checks that they are
    // all there before a raster is made; drawing unpacks them and passes on those inside the
    // raster.
    ErrorCode rows(PictStream& s, const PixMapFields& pm, int packType, int32_t rowBytes, const Rect& dest,
                   bool drawing)
    {
        // Rows shorter than 8 bytes are stored as they are, whatever the packing type says.
        bool packed = rowBytes >= 8 && packType != 1;
        int32_t count = pm.bounds.height();
        // 32-bit rows unpack into one plane per component, a quarter of the row each.
        int32_t planeStride = pm.pixelSize == 32 ? rowBytes / 4 : 0;
        int32_t unpacked = pm.pixelSize == 32 && packed ? pm.cmpCount * planeStride : rowBytes;
        // A hostile component count can ask for more unpacked bytes than the row holds.
        std::vector<uint8_t> packedRow, row(drawing ? static_cast<size_t>(std::max(rowBytes, unpacked)) : 0);
        Region region = drawing ? placeRegion(pm, dest) : Region{};
        for (int32_t y = 0; y < count; ++y) {
            if (Util::WorkDeadlinePassed())
                return kErrTimeLimit;
            if (!packed) {
                if (!drawing) {
                    if (!s.skip(rowBytes))
                        return kErrFileTooShort;
                    continue;
                }
                if (!s.bytes(row.data(), row.size()))
                    return kErrFileTooShort;
            } else {
                uint16_t length = 0;
                uint8_t shortLength = 0;
                // The width of the length field depends on the unpacked row size, not on the
                // length itself: 250 row bytes use one byte, 251 use two. The writer follows the
                // same rule.
                bool ok = rowBytes > 250 ? s.u16(&length) : (s.u8(&shortLength) && ((length = shortLength), true));
                if (!ok)
                    return kErrFileTooShort;
                // More than twice the row size is taken as damage, which also bounds the buffer
                // below. An empty packed row is refused in the measuring pass, so drawing does not
                // meet one.
                if (length > 2 * rowBytes || (!drawing && length == 0))
                    return kErrFileMangled;
                if (!drawing) {
                    if (!s.skip(length))
                        return kErrFileTooShort;
                    continue;
                }
                packedRow.resize(length);
                if (!s.bytes(packedRow.data(), length))
                    return kErrFileTooShort;
                const uint8_t* src = packedRow.data();
                uint8_t* dst = row.data();
                // Type 3 repeats 16-bit units, so its output is counted in pixels (rowBytes / 2)
                // where the other kinds count bytes.
                ErrorCode code = packType == 3 ? PackbitsUnpack16Bounded(&src, length, &dst, rowBytes / 2)
                                               : PackbitsUnpackBounded(&src, length, &dst, unpacked);
                if (code != kErrNone)
                    return code;
            }
            // Rows below the region are still read and unpacked, because the next opcode begins
            // only after the last of them.
            if (y < region.rows)
                draw(row.data(), row.size(), pm, packed, planeStride, region);
        }
        // draw fills a row after the call that hands it out, so the last filled row needs one call
        // more; the row handed out by this one is not used.
        if (region.rows > 0) {
            uint8_t* ignored = nullptr;
            m_fxf.nextWriteRow(&ignored);
        }
        return kErrNone;
    }

    struct Region {
        int32_t rows = 0;
        int32_t width = 0;
    };

    // The part of the destination that the bitmap fills and the raster holds.
    Region placeRegion(const PixMapFields& pm, const Rect& dest)
    {
        Raster* raster = m_fxf.raster;
        int32_t x0 = static_cast<int16_t>(dest.left), y0 = static_cast<int16_t>(dest.top);
        // The bitmap is placed unscaled and cut at the nearest limit. With a destination from 10
        // to 110, bounds 80 wide and a raster of 110, the right edge is min(110, 90, 110) = 90 and
        // the width 80.
        int32_t x1 =
            std::min({static_cast<int32_t>(static_cast<int16_t>(dest.right)), x0 + pm.bounds.width(), raster->width});
        int32_t y1 = std::min(
            {static_cast<int32_t>(static_cast<int16_t>(dest.bottom)), y0 + pm.bounds.height(), raster->height});
        // An empty result has zero rows, so nothing is drawn while the bitmap's data is still
        // consumed.
        if (x0 < 0 || y0 < 0 || x1 <= x0 || y1 <= y0)
            return {};
        // The converter takes inclusive corners, hence the - 1 on the far edges.
        m_fxf.setRegion(x0, y0, x1 - 1, y1 - 1);
        return {y1 - y0, x1 - x0};
    }

    // Copies one bitmap row into the converter's row: chunky depths as they are, 32-bit
    // pixels as planes of their last three or four components.
    void draw(const uint8_t* row, size_t rowSize, const PixMapFields& pm, bool packed, int32_t planeStride,
              const Region& region)
    {
        uint8_t* ext = nullptr;
        if (m_fxf.nextWriteRow(&ext) != 1)
            return;
        if (m_tablesDiffer && m_measure.depth <= 8) {
            drawColours(row, rowSize, region, ext);
            return;
        }
        if (pm.pixelSize != 32) {
            // Rounds up to whole bytes: 9 pixels of 1 bit are (9 + 7) / 8 = 2 bytes.
            std::memcpy(ext, row, static_cast<size_t>((static_cast<int64_t>(region.width) * pm.pixelSize + 7) / 8));
            return;
        }
        // The converter's row holds one plane after another, each as long as the region is wide.
        // With three planes the unpacked case starts at byte 4 - 3 = 1 of each pixel and so passes
        // over the pad byte.
        int planes = m_measure.depth == 32 ? 4 : 3;
        for (int p = 0; p < planes; ++p) {
            uint8_t* out = ext + static_cast<size_t>(p) * region.width;
            if (packed) {
                // Components beyond the stored ones (none for a well-formed map) stay 0.
                int component = p + pm.cmpCount - planes;
                if (component >= 0)
                    std::memcpy(out, row + static_cast<size_t>(component) * planeStride,
                                static_cast<size_t>(region.width));
                else
                    std::memset(out, 0xFF, static_cast<size_t>(region.width));
            } else {
                // Unpacked 32-bit rows keep each pixel's bytes together: pad or alpha, R, G, B.
                for (int32_t x = 0; x < region.width; ++x)
                    out[x] = row[4 * x + 4 - planes + p];
            }
        }
    }

    // Indexes of one map through its own table, as R, G, B; an index past the table shows
    // its last colour.
    void drawColours(const uint8_t* row, size_t rowSize, const Region& region, uint8_t* ext) const
    {
        const int bits = m_measure.depth; // 1, 2, 4 or 8: others have no layout
        const int perByte = 8 / bits;
        const int mask = (1 << bits) - 1;
        const int last = static_cast<int>(m_current.size() / 3) - 1;
        for (int32_t x = 0; x < region.width; ++x) {
            const size_t at = static_cast<size_t>(x / perByte);
            // Pixels fill a byte from its high bits down. At 2 bits, pixel 5 is in byte 5 / 4 = 1,
            // second place, so the shift is 8 - 2 * 2 = 4 and the mask 3. A pixel past the end of
            // the row takes index 0.
            int index = at < rowSize ? row[at] >> (8 - bits * (x % perByte + 1)) & mask : 0;
            const uint8_t* rgb = last >= 0 ? &m_current[3 * static_cast<size_t>(std::min(index, last))] : kBlack;
            std::memcpy(ext + 3 * static_cast<size_t>(x), rgb, 3);
        }
    }

    void applyPalette(Raster* raster)
    {
        if (raster->rasterType != kRasterTypePal8 && raster->rasterType != kRasterTypeGray8)
            return;
        ImagePal* palette = nullptr;
        if (m_hasTable) {
            // The table holds three bytes an entry and at most 256 entries, so the division is
            // exact and the copy fits the palette just made.
            if (ImagePalCreate(&palette, static_cast<int>(m_palette.size() / 3)) != kErrNone)
                return;
            std::memcpy(palette->entries, m_palette.data(), m_palette.size());
        } else if (m_measure.depth == 1) {
            // Without a table, 1-bit pictures get the same pair as kBlackAndWhite: entry 0 white,
            // entry 1 black.
            if (ImagePalCreate(&palette, 2) != kErrNone)
                return;
            std::memset(palette->entries, 255, 3);
            std::memset(palette->entries + 3, 0, 3);
        } else {
            return;
        }
        // The palette that came with the raster is freed only once its replacement exists; from
        // here on the raster owns the new one.
        ImagePalFree(&raster->palette);
        raster->palette = palette;
        // Gray-8 and Pal-8 hold the same bytes; a colour table makes the indexes colours.
        raster->rasterType = kRasterTypePal8;
    }

    PiffHandle* m_file;
    Measure m_measure;
    FXF m_fxf{};
    // The table as of the last pixel map drawn. It becomes the raster's palette only when all
    // tables are equal, so it does not matter which map supplied it.
    std::vector<uint8_t> m_palette;
    bool m_hasTable = false;
    std::vector<uint8_t> m_current; // the colour table of the map being read
    std::vector<uint8_t> m_firstTable;
    bool m_firstTableSeen = false;
    bool m_tablesDiffer = false;
    static constexpr uint8_t kBlackAndWhite[6] = {255, 255, 255, 0, 0, 0};
    static constexpr uint8_t kBlack[3] = {0, 0, 0};
};

// ---- Writing ---------------------------------------------------------------------------

struct WriteForm {
    // How a raster is to be stored, settled by ChooseForm before a byte is written. The layout
    // tells the converter how to deliver rows, and the other fields go into the map record, so the
    // two must describe the same pixels.
    wchar_t layout[16] = {};
    int pixelSize = 0;
    int cmpCount = 1;
    int cmpSize = 0;
    int packType = 0;
    uint16_t opcode = 0x98;
    int32_t rowBytes = 0;
    bool grey = false;
};

// Entry 0 black or white and, when there is a second entry, the other one: what a plain
// bitmap shows.
bool IsBlackAndWhite(const ImagePal& palette)
{
    // Reads entry i without checking the count, so the palette must have at least one entry;
    // ChooseForm makes sure of that, and entry 1 is looked at only when there are two.
    auto plain = [&](int i, uint8_t v) {
        const uint8_t* rgb = palette.entries + 3 * i;
        return rgb[0] == v && rgb[1] == v && rgb[2] == v;
    };
    const bool firstBlack = plain(0, 0);
    if (!firstBlack && !plain(0, 255))
        return false;
    return palette.count < 2 || plain(1, firstBlack ? 255 : 0);
}

// Maps a raster type to a storage form and refuses what the format cannot hold. Types with more
// precision come down to the nearest form: 16-bit-per-channel colour to 8 bits, 16-bit RGB to
// 5-5-5.
ErrorCode ChooseForm(const Raster& raster, RasterType type, WriteForm* f)
{
    auto set = [&](const wchar_t* layout, int pixelSize, int count, int size) {
        std::wcsncpy(f->layout, layout, 15);
        f->pixelSize = pixelSize;
        f->cmpCount = count;
        f->cmpSize = size;
    };
    switch (type) {
    case kRasterTypeRGB24:
        set(L"/r8g8b8", 32, 3, 8);
        break;
    case kRasterTypeRGBA32:
    case kRasterTypeRGBA16:
        set(L"/a8r8g8b8", 32, 4, 8);
        break;
    case kRasterTypeRGB15:
    case kRasterTypeRGB16:
        set(L">r5g5b5,", 16, 3, 5);
        break;
    case kRasterTypeGray8:
    case kRasterTypeAlpha8:
        set(L"w8", 8, 1, 8);
        f->grey = true;
        break;
    case kRasterTypePal8: {
        if (!raster.palette || raster.palette->count <= 0)
            return kErrUnsupportedFeatures;
        int count = raster.palette->count;
        // A plain bitmap has no colour table: one bit a pixel only for black and white.
        int depth = count <= 2 && IsBlackAndWhite(*raster.palette) ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
        // The depth is the smallest that holds all entries: 2 red and blue entries take 2 bits, 16
        // take 4, 17 take 8. At 1 bit no palette is stored and readers show 0 as white, so which
        // of the two entries is black decides between the layouts.
        wchar_t layout[8];
        if (depth == 1)
            std::wcscpy(layout, raster.palette->entries[0] == 0 ? L"p-1" : L"p1");
        else
            std::swprintf(layout, 8, L"p%d", depth);
        set(layout, depth, 1, depth);
        break;
    }
    default:
        return kErrUnsupportedFeatures;
    }
    // Worked out in 64 bits and then rounded up: 17 pixels of 1 bit are 3 bytes, stored as 4; 5
    // pixels of 8 bits are 5 bytes, stored as 8.
    int64_t bytes = (int64_t{f->pixelSize} * raster.width + 7) / 8;
    // Plain bitmaps keep even rows; pixel maps rows of whole 32-bit words.
    bytes = f->pixelSize == 1 ? (bytes + 1) / 2 * 2 : (bytes + 3) / 4 * 4;
    // In 32-bit form the widest row is 4095 pixels (16380 bytes); 4096 would need 16384 and is
    // refused. The sides must also fit the signed 16-bit coordinates.
    if (bytes > 0x3FFF || raster.width > 0x7FFF || raster.height > 0x7FFF)
        return kErrUnsupportedFeatures;
    f->rowBytes = static_cast<int32_t>(bytes);
    // Must agree with the test for packed rows in PictWriter::rows and in the reader, or the rows
    // would be stored one way and declared another.
    bool small = f->rowBytes < 8;
    if (f->pixelSize == 32)
        f->packType = small ? 1 : 4;
    else if (f->pixelSize == 16)
        f->packType = small ? 1 : 3;
    // Direct colour keeps its opcode even when unpacked and shows it by packing type 1. Indexed
    // and plain maps change the opcode instead.
    if (f->pixelSize >= 16)
        f->opcode = 0x9A;
    else
        f->opcode = small ? 0x90 : 0x98;
    return kErrNone;
}

class PictWriter {
public:
    // Keeps references to the raster and the form, so both must outlive the writer. The calls go
    // header, pixMap, rows, as each one appends to the same sink.
    PictWriter(PiffHandle* file, const Raster& raster, const WriteForm& form)
        : m_sink(file), m_raster(raster), m_form(form)
    {
    }

    bool header()
    {
        // 512 bytes of preamble plus the 2-byte size, which WriteRaster fills in once the length
        // is known.
        uint8_t zeros[514] = {};
        put(zeros, sizeof zeros);
        frame();
        u16(0x0011);
        u16(0x02FF);
        u16(0x0C00);
        // From here to the last u32 before the region is the header opcode's data: 2 + 2 + 4 + 4 +
        // 8 + 4 = 24 bytes, the length OpcodeLength gives for 0x0C00.
        u16(0xFFFE);
        u16(0);
        u32(Fixed(m_raster.xDpi));
        u32(Fixed(m_raster.yDpi));
        frame();
        u32(0);
        // A clipping region covering the whole picture: size 10, which is its own 2 bytes plus the
        // 8 of the rectangle.
        u16(0x0001);
        u16(10);
        frame();
        return m_sink.ok();
    }

    bool pixMap()
    {
        const WriteForm& f = m_form;
        u16(f.opcode);
        if (f.opcode == 0x9A)
            u32(0x000000FF);
        bool plain = f.pixelSize == 1;
        // The top bit marks a pixel map; a plain bitmap leaves it clear and goes from its bounds
        // straight to the rectangles.
        u16(static_cast<uint16_t>(f.rowBytes | (plain ? 0 : 0x8000)));
        frame();
        if (!plain) {
            u16(0);
            u16(static_cast<uint16_t>(f.packType));
            u32(0);
            u32(Fixed(m_raster.xDpi));
            u32(Fixed(m_raster.yDpi));
            u16(f.pixelSize >= 16 ? 16 : 0);
            u16(static_cast<uint16_t>(f.pixelSize));
            u16(static_cast<uint16_t>(f.cmpCount));
            u16(static_cast<uint16_t>(f.cmpSize));
            u32(0);
            u32(f.pixelSize <= 8 ? 1 : 0);
            u32(0);
        }
        if (!plain && f.pixelSize <= 8)
            colourTable();
        // Source and destination are both the whole picture, so it is neither moved nor scaled.
        frame();
        frame();
        u16(f.pixelSize >= 16 ? 0x0040 : 0);
        return m_sink.ok();
    }

    // Stores the raster's rows, pads the bitmap, closes the picture and flushes. The flush has to
    // happen here because WriteRaster then takes the file's length.
    ErrorCode rows(FXF& fxf)
    {
        const WriteForm& f = m_form;
        bool packed = f.rowBytes >= 8;
        std::vector<uint8_t> row(static_cast<size_t>(f.rowBytes) + 4, 0);
        std::vector<uint8_t> out(static_cast<size_t>(PackbitsMaxSize(f.rowBytes)) + 8);
        int64_t written = 0;
        while (m_sink.ok() && fxf.nextReadRow() == 1) {
            size_t length = externalRow(fxf, row.data(), packed);
            if (!packed) {
                put(row.data(), static_cast<size_t>(f.rowBytes));
                written += f.rowBytes;
                continue;
            }
            // Fresh for each row, since rows are packed independently and the reader unpacks them
            // one at a time.
            PackbitsState state{};
            uint8_t* dst = out.data();
            int count = 0;
            if (f.pixelSize == 16) {
                const uint16_t* src = reinterpret_cast<const uint16_t*>(row.data());
                count = PackbitsPack16(&state, &src, &dst, static_cast<int>(length / 2));
            } else {
                const uint8_t* src = row.data();
                count = PackbitsPack(&state, &src, &dst, static_cast<int>(length));
            }
            // The same 250 limit as in the reader. Up to there a packed row fits a one-byte count
            // even at its worst, when PackBits adds a control byte for every 128 bytes: 250
            // becomes 252.
            if (f.rowBytes > 250) {
                u16(static_cast<uint16_t>(count));
                written += 2;
            } else {
                put(static_cast<uint8_t>(count));
                written += 1;
            }
            put(out.data(), static_cast<size_t>(count));
            written += count;
        }
        // Counts length fields and row data only. The fields ahead of them add up to an even
        // number, so this parity decides the filler byte before the end opcode.
        if (written & 1)
            put(uint8_t{0});
        u16(kEndOp);
        return m_sink.flush() ? kErrNone : kErrDiskFull;
    }

private:
    // The bytes of one stored row. Packed 32-bit rows are the converter's planes; the
    // short unpacked ones keep each pixel's bytes together, as readers expect them.
    size_t externalRow(const FXF& fxf, uint8_t* row, bool packed)
    {
        const WriteForm& f = m_form;
        int32_t width = m_raster.width;
        // A picture without columns has no row to copy from.
        if (width <= 0)
            return f.pixelSize != 32 ? static_cast<size_t>(f.rowBytes) : 0;
        if (f.pixelSize != 32) {
            std::memcpy(row, fxf.externalRow, static_cast<size_t>(fxf.rowBytes));
            return static_cast<size_t>(f.rowBytes);
        }
        if (packed) {
            // Stores just the planes in use: a three-component row of 100 pixels packs 300 bytes,
            // although rowBytes says 400. The reader arrives at the same 300 from cmpCount and a
            // quarter of the row.
            std::memcpy(row, fxf.externalRow, static_cast<size_t>(f.cmpCount) * width);
            return static_cast<size_t>(f.cmpCount) * width;
        }
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* pixel = row + 4 * x;
            // With three components the first byte is padding and stays 0xFF, and the colours go
            // to bytes 1 to 3; with four, alpha overwrites it.
            pixel[0] = 0xFF;
            for (int c = 0; c < f.cmpCount; ++c)
                pixel[4 - f.cmpCount + c] = fxf.externalRow[c * width + x];
        }
        return static_cast<size_t>(f.rowBytes);
    }

    void colourTable()
    {
        u32(40);
        u16(0);
        // Grey rasters have no palette to rely on, so a ramp of 256 entries is made up, each with
        // its index as red, green and blue.
        int entries = m_form.grey ? 256 : m_raster.palette->count;
        u16(static_cast<uint16_t>(entries - 1));
        for (int i = 0; i < entries; ++i) {
            const uint8_t grey[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
            const uint8_t* rgb = m_form.grey ? grey : m_raster.palette->entries + 3 * i;
            u16(static_cast<uint16_t>(i));
            // Multiplying by 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so 255
            // reaches full scale and the reader gets the exact value back from the high byte.
            for (int c = 0; c < 3; ++c)
                u16(static_cast<uint16_t>(rgb[c] * 257));
        }
    }

    // 16.16 fixed point in an unsigned field: a resolution beyond it is written as its
    // limit, never wrapped; a negative or missing one as 0.
    static uint32_t Fixed(float dpi)
    {
        double value = static_cast<double>(dpi) * 65536.0;
        // Written as a negated test so that a NaN also ends up as 0. An ordinary 72 becomes 72 *
        // 65536 = 0x00480000.
        if (!(value > 0))
            return 0;
        return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
    }

    void frame()
    {
        u16(0);
        u16(0);
        u16(static_cast<uint16_t>(m_raster.height));
        u16(static_cast<uint16_t>(m_raster.width));
    }
    void put(const void* data, size_t count) { m_sink.put(data, count); }
    void put(uint8_t value) { m_sink.put(value); }
    void u16(uint16_t v)
    {
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(b, 2);
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }

    FormatByteSink m_sink;
    const Raster& m_raster;
    const WriteForm& m_form;
};

ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    static const int kAllowed[] = {kRasterTypeGray8, kRasterTypeRGB15, kRasterTypeRGB24, kRasterTypeRGBA32, 0};
    RasterType requested = 0;
    Raster* raster = nullptr;
    ErrorCode code = FormatSaveTarget(context, kAllowed, false, &requested, &raster);
    if (code != kErrNone)
        return code;
    // A type asked for by the caller wins. Otherwise a raster found to be grey is saved as grey,
    // and the rest keep their own type.
    RasterType type = requested ? requested : RasterIsGray(raster) == 1 ? kRasterTypeGray8 : raster->rasterType;
    WriteForm form;
    if ((code = ChooseForm(*raster, type, &form)) != kErrNone)
        return code;
    FXF fxf{};
    if ((code = fxf.init(form.layout, raster, 0, 0, 0, 0)) != kErrNone)
        return code;
    PictWriter writer(file, *raster, form);
    code = writer.header() && writer.pixMap() ? writer.rows(fxf) : kErrDiskFull;
    // Closed on failure as well, before the code is looked at, so that no path leaves the
    // converter open.
    fxf.close(0);
    if (code != kErrNone)
        return code;
    // Only the low 16 bits fit the field, so for larger files it holds the length modulo 65536.
    // The reader fetches this word but does not use its value.
    uint16_t size = static_cast<uint16_t>(FormatLength(file) - kSizeOffset);
    const uint8_t bytes[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    if (FormatSeek(file, kSizeOffset) != kErrNone || !FormatWriteBytes(file, bytes, 2))
        return kErrDiskFull;
    return kErrNone;
}

} // namespace

int PictRead(PipeContext* context, PiffHandle* file)
{
    return FormatReadEdge(context, file, [](PiffHandle* in, Raster** out) { return PictReader(in).read(out); });
}

int PictWrite(PipeContext* context, PiffHandle* file) { return FormatWriteEdge(context, file, WriteRaster); }

// Recognises the format by a plausible frame and the version words, without walking the opcodes; a
// file can pass here and still be refused by the reader.
int PictProbe(PipeContext*, PiffHandle* file, int* score)
{
    return FormatProbeEdge(file, score, FileFormatScoreLikely, [](PiffHandle* in) -> ErrorCode {
        Rect frame{};
        if (FormatSeek(in, kFrameOffset) != kErrNone || vfs::readStruct(&frame, kRectLayout, in, true) != kErrNone)
            return kErrFileTypeWrong;
        int32_t h = frame.height(), w = frame.width();
        if (h < 1 || h > kMaxSide || w < 1 || w > kMaxSide)
            return kErrFileTypeWrong;
        return PictReader::HasVersion(in, kOpcodesOffset) || PictReader::HasVersion(in, kAlternateVersionOffset)
                   ? kErrNone
                   : kErrFileTypeWrong;
    });
}

// Adds nothing to the dictionary and does not look into the file; only a null handle is an error.
int PictInfo(PipeContext*, PiffHandle* file, StringDict*) { return file ? kErrNone : kErrParameterBad; }

int PictDeclare(PipeContext* context, bool reading) { return FormatDeclareRType(context, reading); }
