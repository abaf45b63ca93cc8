/*
 * Reads PBM and PPM images (P1, P3, P4 and P6) into a new raster and writes an RGB raster as P3 or
 * P6. Reading, probing and the info query each start with ReadHeader on a fresh PpmTokens; only
 * reading goes on to the pixels, and it continues on the tokenizer's own byte source. ReadRaster
 * holds the header against the file's length before it creates the raster, then picks the text or
 * the binary row loop. The exported functions pass this work as callbacks to the shared edge
 * helpers.
 */
#include "pixmill/media/formats/Ppm.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/media/formats/FormatSupport.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PixelLayout.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The initializer is positional, so the functions and the empty slots must stay in the order of
// the descriptor's fields. Each call returns the same static object, so a change made through the
// pointer is seen by later callers.
FileFormatDescriptor* PpmFormatDescriptor()
{
    // Writable: the registry rewrites the flags word when formats are configured.
    static FileFormatDescriptor descriptor = {
        FILE_FORMAT_DESCRIPTOR_SIZE,
        1,
        0,
        L"PPM",
        L"PPM",
        L".ppm,.pbm,.ppmb,.pbma,.pbmb",
        PpmRead,
        PpmWrite,
        PpmProbe,
        PpmDeclare,
        nullptr,
        nullptr,
        nullptr,
        L"image/x-ppm",
        PpmInfo,
        nullptr,
    };
    return &descriptor;
}

namespace {

constexpr size_t kHeaderTokenRoom = 32;
// Leaves seven characters and the NUL, so a sample is at most 9999999 and Decimal's overflow case
// can't arise for pixels.
constexpr size_t kValueTokenRoom = 8;

bool IsDelimiter(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Text tokens of the header and of the text variants' pixels.
class PpmTokens {
public:
    explicit PpmTokens(PiffHandle* file) : m_source(file, 256 * 1024) {}

    // The next token into text (NUL-ended): 4 at the end of the file before a token, 6
    // when it fills the room (no number of a header or a sample is that long).
    ErrorCode next(char* text, size_t room)
    {
        uint8_t c = 0;
        if (!skipBlanks(&c))
            return kErrFileTooShort;
        size_t used = 0;
        for (;;) {
            if (used + 1 >= room)
                return kErrFileMangled;
            text[used++] = static_cast<char>(c);
            // Exactly one delimiter is consumed after a token. For the binary variants the byte
            // after the last header token's delimiter is already pixel data, even if its value
            // equals a blank or "#", so skipping further here would shift the image.
            if (!m_source.byte(&c) || IsDelimiter(c))
                break;
        }
        text[used] = 0;
        return kErrNone;
    }

    // The next plain-bitmap pixel: one character after blanks and comments, so that
    // digits written without blanks between them are pixels of their own.
    ErrorCode bit(bool* black)
    {
        uint8_t c = 0;
        if (!skipBlanks(&c))
            return kErrFileTooShort;
        *black = c != '0';
        return kErrNone;
    }

    // The binary rows must be read through this same source, since its position stands just behind
    // the header.
    FormatByteSource& source() { return m_source; }

private:
    // Skips blanks and comments (a "#" up to the end of its line); false at the end of
    // the file, else the first other character is in *c.
    bool skipBlanks(uint8_t* c)
    {
        for (;;) {
            if (!m_source.byte(c))
                return false;
            if (*c == '#') {
                // Stops at either line-end character; with "\r\n" the remaining "\n" is then
                // skipped as a blank. The loop also ends when the bytes run out, which the pastEnd
                // test tells apart from a line end.
                while (m_source.byte(c) && *c != '\n' && *c != '\r') {}
                if (m_source.pastEnd())
                    return false;
                continue;
            }
            if (!IsDelimiter(*c))
                return true;
        }
    }

    FormatByteSource m_source;
};

// A decimal token; a value that does not fit counts as 0, which every caller refuses.
int64_t Decimal(const char* text)
{
    // Stops at the first character that is not a digit, so "12a" gives 12 and a token without
    // leading digits gives 0.
    int64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return 0;
    }
    return value;
}

struct PpmHeader {
    char variant = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Stays 1 for bitmaps, whose header has no such field; ReadHeader lets no value below 1
    // through, so it can be divided by.
    int32_t maximum = 1;
    bool text() const { return variant == '1' || variant == '3'; }
    bool bitmap() const { return variant == '1' || variant == '4'; }
};

ErrorCode ReadHeader(PpmTokens& tokens, PpmHeader* header)
{
    char token[kHeaderTokenRoom];
    ErrorCode code = tokens.next(token, sizeof token);
    if (code != kErrNone)
        return code;
    // strchr also finds the string's closing NUL, so a lone "P" would pass without the separate
    // test for 0.
    if ((token[0] != 'p' && token[0] != 'P') || !std::strchr("1346", token[1]) || token[1] == 0)
        return kErrFileTypeWrong;
    header->variant = token[1];
    // In the order the header gives them; a bitmap stops after the height.
    int32_t* fields[] = {&header->width, &header->height, &header->maximum};
    size_t count = header->bitmap() ? 2 : 3;
    for (size_t i = 0; i < count; ++i) {
        code = tokens.next(token, sizeof token);
        // A failure on the last field is reported as a wrong file type, one on an earlier field
        // with the tokenizer's own code.
        if (code != kErrNone)
            return i + 1 == count ? kErrFileTypeWrong : code;
        int64_t value = Decimal(token);
        if (value <= 0)
            return kErrFileTypeWrong;
        *fields[i] = static_cast<int32_t>(value);
    }
    return kErrNone;
}

// The smallest number of file bytes the pixels can take, so that a header never makes a
// raster larger than its file can fill. Sides up to 2^31 - 1 make up to 2^62 pixels; a
// count that six bytes a pixel would overflow is past any file anyway.
int64_t SmallestPixelBytes(const PpmHeader& header)
{
    int64_t pixels = static_cast<int64_t>(header.width) * header.height;
    if (pixels > INT64_MAX / 6)
        return INT64_MAX;
    switch (header.variant) {
    case '1':
        return pixels;
    case '3':
        // Each sample needs a digit and a delimiter, but the last one may end with the file: 2 x 1
        // pixels are 6 samples and at least 11 bytes.
        return 6 * pixels - 1;
    case '4':
        // Rows are padded to whole bytes: a width of 10 gives 17 / 8 = 2 bytes a row.
        return (static_cast<int64_t>(header.width) + 7) / 8 * header.height;
    default:
        return 3 * pixels;
    }
}

// Rounds up and caps at 255: 50 of 100 gives (12750 + 99) / 100 = 128. The 64-bit product holds
// any sample that Decimal returns.
uint8_t ScaleUp(int64_t value, int64_t maximum)
{
    if (maximum == 255)
        return static_cast<uint8_t>(std::min<int64_t>(value, 255));
    return static_cast<uint8_t>(std::min<int64_t>((value * 255 + maximum - 1) / maximum, 255));
}

ErrorCode ReadBinaryRows(FormatByteSource& source, FXF& fxf, const PpmHeader& header)
{
    size_t rowBytes = static_cast<size_t>(fxf.rowBytes);
    // One lookup per possible byte, rounded down and capped for samples above the maximum: with a
    // maximum of 15, 7 becomes 119 and 20 becomes 255. Only P6 with a maximum other than 255 uses
    // it.
    uint8_t scale[256];
    for (int v = 0; v < 256; ++v)
        scale[v] = static_cast<uint8_t>(std::min(v * 255 / header.maximum, 255));
    bool scaled = header.variant == '6' && header.maximum != 255;
    if (!scaled && fxf.unpacksRows()) {
        // The region's bounds are inclusive, hence the + 1.
        const int32_t rows = fxf.region[3] - fxf.region[1] + 1;
        return FormatTakeRowBlocks(source, rows, rowBytes, false,
                                   [&](int32_t i, const uint8_t* bytes) { fxf.unpackRow(i, bytes); });
    }
    uint8_t* row = nullptr;
    while (fxf.nextWriteRow(&row) == 1) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        if (!scaled) {
            size_t available = 0;
            // Tries to hand over a whole row straight from the source's window. The bytes are
            // taken only once the row was accepted; otherwise they are still there for the copy
            // below.
            const uint8_t* ahead = source.window(&available);
            if (available >= rowBytes && fxf.takeRowFrom(ahead)) {
                source.take(rowBytes);
                continue;
            }
        }
        if (!source.bytes(row, rowBytes))
            return kErrFileTooShort;
        if (scaled) {
            for (size_t i = 0; i < rowBytes; ++i)
                row[i] = scale[row[i]];
        }
    }
    return kErrNone;
}

ErrorCode ReadTextRows(PpmTokens& tokens, FXF& fxf, const PpmHeader& header)
{
    char token[kValueTokenRoom];
    uint8_t* row = nullptr;
    while (fxf.nextWriteRow(&row) == 1) {
        if (Util::WorkDeadlinePassed())
            return kErrTimeLimit;
        if (header.variant == '1') {
            // The pixels are ORed in below, so the row, with its padding bits, has to start at
            // zero.
            std::memset(row, 0, static_cast<size_t>(fxf.rowBytes));
            for (int32_t x = 0; x < header.width; ++x) {
                bool black = false;
                ErrorCode code = tokens.bit(&black);
                if (code != kErrNone)
                    return code;
                if (black)
                    row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            continue;
        }
        for (int64_t i = 0; i < 3 * static_cast<int64_t>(header.width); ++i) {
            ErrorCode code = tokens.next(token, sizeof token);
            if (code != kErrNone)
                return code;
            row[i] = ScaleUp(Decimal(token), header.maximum);
        }
    }
    return kErrNone;
}

ErrorCode ReadRaster(PiffHandle* file, Raster** out)
{
    PpmTokens tokens(file);
    PpmHeader header;
    ErrorCode code = ReadHeader(tokens, &header);
    if (code != kErrNone)
        return code;
    // The binary rows are read as one byte per sample, which a larger maximum doesn't fit. P3 has
    // no such limit, as ScaleUp brings its samples down to a byte.
    if (header.variant == '6' && header.maximum >= 256)
        return kErrFileMangled;
    // Must come before init, which allocates by the header's width and height.
    if (SmallestPixelBytes(header) > FormatLength(file) - tokens.source().position())
        return kErrFileTooShort;
    FXF fxf{};
    // Every row is read whole, or the raster is dropped.
    if ((code = fxf.init(header.bitmap() ? L"w1" : L"r8g8b8", nullptr, header.width, header.height, 0,
                         kFXFCreateRaster | kFXFRowsFilled)) != kErrNone)
        return code;
    Raster* raster = fxf.raster;
    if (header.bitmap()) {
        // Replaces whatever palette init left: entry 0 is white and entry 1 black, matching the
        // set bits of both bitmap variants.
        ImagePalFree(&raster->palette);
        code = ImagePalCreate(&raster->palette, 2);
        if (code == kErrNone) {
            std::memset(raster->palette->entries, 255, 3);
            std::memset(raster->palette->entries + 3, 0, 3);
            raster->palette->transparentIndex = -1;
        }
    }
    if (code == kErrNone)
        code = header.text() ? ReadTextRows(tokens, fxf, header) : ReadBinaryRows(tokens.source(), fxf, header);
    if (code != kErrNone) {
        // Each failure after init ends here, also a passed deadline or a short file, so a partly
        // filled raster never reaches *out.
        fxf.close(1);
        return code;
    }
    fxf.close(0);
    *out = raster;
    return kErrNone;
}

// Formats one row of the text form: "r g b " per pixel, the last blank a line feed.
size_t TextRow(const uint8_t* rgb, int32_t width, char* text)
{
    // A sample takes at most four bytes, so text needs 12 * width. The row 255, 0, 7 becomes "255
    // 0 7" and a line feed, 8 bytes; no NUL is added. The width must be at least 1, because the
    // last blank is overwritten.
    char* p = text;
    for (int64_t i = 0; i < 3 * static_cast<int64_t>(width); ++i) {
        unsigned v = rgb[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        // Tests the whole value, not the digit, so that 105 keeps its middle zero.
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = ' ';
    }
    p[-1] = '\n';
    return static_cast<size_t>(p - text);
}

ErrorCode WriteRaster(PipeContext* context, PiffHandle* file)
{
    static const int kAllowed[] = {kRasterTypeRGB24, 0};
    RasterType requested = 0;
    Raster* raster = nullptr;
    ErrorCode code = FormatSaveTarget(context, kAllowed, false, &requested, &raster);
    if (code != kErrNone)
        return code;
    // Without parameters the text form P3 is written.
    bool binary = context->params && context->params->getBool(L"Binary");
    FXF fxf{};
    if ((code = fxf.init(L"r8g8b8", raster, 0, 0, 0, 0)) != kErrNone)
        return code;
    FormatByteSink sink(file);
    char header[64];
    int length =
        std::snprintf(header, sizeof header, "P%c %d %d %d\n", binary ? '6' : '3', raster->width, raster->height, 255);
    sink.put(header, static_cast<size_t>(length));
    // Sized for TextRow's longest row and reused for each one; the binary form leaves it empty and
    // writes the rows as they are.
    std::string text(binary ? 0 : 12 * static_cast<size_t>(raster->width) + 1, '\0');
    // Stops at the first failed write instead of formatting the remaining rows.
    while (sink.ok() && fxf.nextReadRow() == 1) {
        if (binary)
            sink.put(fxf.externalRow, static_cast<size_t>(fxf.rowBytes));
        else
            sink.put(text.data(), TextRow(fxf.externalRow, raster->width, text.data()));
    }
    fxf.close(0);
    return sink.flush() ? kErrNone : kErrDiskFull;
}

} // namespace

int PpmRead(PipeContext* context, PiffHandle* file) { return FormatReadEdge(context, file, ReadRaster); }

int PpmWrite(PipeContext* context, PiffHandle* file) { return FormatWriteEdge(context, file, WriteRaster); }

int PpmProbe(PipeContext*, PiffHandle* file, int* score)
{
    // Only the header is parsed, so a file whose pixels are cut short is still recognized here and
    // refused by ReadRaster.
    return FormatProbeEdge(file, score, FileFormatScoreLikely, [](PiffHandle* in) -> ErrorCode {
        PpmTokens tokens(in);
        PpmHeader header;
        return ReadHeader(tokens, &header);
    });
}

int PpmInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    return FormatInfoEdge(file, out, [](PiffHandle* file, StringDict* out) -> ErrorCode {
        PpmTokens tokens(file);
        PpmHeader header;
        // Nothing is put into the dictionary unless the whole header was valid.
        ErrorCode code = ReadHeader(tokens, &header);
        if (code != kErrNone)
            return code;
        FormatSetInt(out, L"Width", header.width);
        FormatSetInt(out, L"Height", header.height);
        StringDictSet(out, L"Format", header.bitmap() ? L"Gray-8" : L"RGB-24");
        return kErrNone;
    });
}

int PpmDeclare(PipeContext* context, bool reading)
{
    // The name must match the one WriteRaster asks for; the kParamTypeEnd entry closes the table.
    static const ParamTableEntry kSaveParams[] = {
        {kParamTypeBool, L"Binary", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    return FormatDeclareRType(context, reading, kSaveParams);
}
