// TIFF through libtiff (opened by the first read, TiffLibrary.h), reading only. libtiff
// reports errors through handlers and return values, never by a jump, so this codec is C++.
// Strips and tiles of 1 to 16 bits in the usual photometric forms are decoded block by block
// straight into the frame; any other layout libtiff can turn into RGBA (YCbCr,
// JPEG-in-TIFF ...) goes through that.
#include "pipeDevices/Rasterloom/Codec.h"
#include "pipeDevices/Rasterloom/TiffLibrary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using rasterloom::Tiff;

// Bytes read from the source at once: libtiff asks for a row or a strip of a few rows at a
// time, and a rendered page of thousands of rows read that way spent its time in calls.
constexpr size_t kReadBlock = size_t(1) << 20;

// The open file: its source read through a block of bytes, and the first message the
// library reported.
struct TiffFile {
    const RlSource* source = nullptr;
    std::string message;
    std::unique_ptr<uint8_t[]> block; // made by the first read that needs it
    size_t blockBytes = 0;            // kReadBlock, or the whole file when that is smaller
    int64_t blockStart = 0;           // the source offset of block[0]
    size_t held = 0;                  // bytes of the source in the block
    int64_t position = 0;             // where the library reads next
};

tmsize_t ReadProc(thandle_t handle, void* bytes, tmsize_t count)
{
    auto* file = static_cast<TiffFile*>(handle);
    const RlSource* source = file->source;
    auto* out = static_cast<uint8_t*>(bytes);
    size_t done = 0;
    const size_t wanted = count <= 0 ? 0 : size_t(count);
    while (done < wanted) {
        const int64_t end = file->blockStart + int64_t(file->held);
        if (file->position >= file->blockStart && file->position < end) {
            const size_t at = size_t(file->position - file->blockStart);
            const size_t take = std::min(wanted - done, file->held - at);
            std::memcpy(out + done, file->block.get() + at, take);
            done += take;
            file->position += int64_t(take);
            continue;
        }
        if (source->seek(source->user, file->position) != 0)
            break;
        if (!file->block) {
            const int64_t size = source->size(source->user);
            file->blockBytes = size > 0 && uint64_t(size) < kReadBlock ? size_t(size) : kReadBlock;
        }
        if (wanted - done >= file->blockBytes) {
            // A large read goes straight to the library's memory.
            const size_t got = source->read(source->user, out + done, wanted - done);
            done += got;
            file->position += int64_t(got);
            break;
        }
        if (!file->block) {
            file->block.reset(new (std::nothrow) uint8_t[file->blockBytes]);
            if (!file->block) {
                const size_t got = source->read(source->user, out + done, wanted - done);
                done += got;
                file->position += int64_t(got);
                break;
            }
        }
        file->blockStart = file->position;
        file->held = source->read(source->user, file->block.get(), file->blockBytes);
        if (file->held == 0)
            break;
    }
    return static_cast<tmsize_t>(done);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<TiffFile*>(handle);
    const RlSource* source = file->source;
    int64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? source->size(source->user) : 0;
    int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0)
        return static_cast<toff_t>(-1);
    // A place inside the block needs no call; any other must be one the source can reach.
    const bool inBlock = target >= file->blockStart && target < file->blockStart + int64_t(file->held);
    if (!inBlock && source->seek(source->user, target) != 0)
        return static_cast<toff_t>(-1);
    file->position = target;
    return static_cast<toff_t>(target);
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle)
{
    auto* file = static_cast<TiffFile*>(handle);
    return static_cast<toff_t>(file->source->size(file->source->user));
}

int MapProc(thandle_t, void**, toff_t*) { return 0; }

void UnmapProc(thandle_t, void*, toff_t) {}

struct TiffClose {
    void operator()(TIFF* tiff) const { Tiff().Close(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

TiffPtr Open(TiffFile& file, const RlLimits& limits)
{
    file.position = file.source->tell(file.source->user);
    TIFFOpenOptions* options = Tiff().OpenOptionsAlloc();
    if (!options)
        return nullptr;
    Tiff().OpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limits.libraryMemory));
    Tiff().OpenOptionsSetErrorHandlerExtR(options, rasterloom::KeepFirstTiffError, &file.message);
    Tiff().OpenOptionsSetWarningHandlerExtR(options, rasterloom::IgnoreTiffWarning, nullptr);
    // "m": the source is no native file to map.
    TIFF* tiff = Tiff().ClientOpenExt("TIFF", "rm", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                      UnmapProc, options);
    Tiff().OpenOptionsFree(options);
    return TiffPtr(tiff);
}

// 0 when libtiff could be opened; else the reason, naming the library, as the load's failure.
int NeedLibrary(RlError* error)
{
    const rasterloom::TiffLibrary& library = Tiff();
    return library.loaded() ? kErrNone : RlFail(error, kErrUnsupportedFeatures, "TIFF: %s", library.failure().c_str());
}

int Fail(RlError* error, int code, const TiffFile& file, const char* what)
{
    if (!file.message.empty())
        return RlFail(error, code, "TIFF: %s (%s)", what, file.message.c_str());
    return RlFail(error, code, "TIFF: %s", what);
}

// libtiff on the source: 0, or the failure of a file it cannot open.
int OpenSource(const RlSource* source, const RlLimits& limits, TiffFile& file, TiffPtr& tiff, RlError* error)
{
    file.source = source;
    tiff = Open(file, limits);
    return tiff ? static_cast<int>(kErrNone) : Fail(error, kErrFileMangled, file, "the file cannot be opened");
}

// ---- A page's layout --------------------------------------------------------------------

constexpr int kNoAlpha = -1;

struct PageLayout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    bool direct = false; // decoded block by block; otherwise through libtiff's RGBA reader
    bool invert = false; // white is 0
    bool associated = false;
    int alphaSample = kNoAlpha;
    RlPixels pixels = RlPixelsBgrx;
    // The bytes of a target pixel each sample goes to (up to three, -1 ends).
    int8_t places[8][3];
};

void Place(PageLayout& page, int sample, std::initializer_list<int> bytes)
{
    int i = 0;
    for (int byte : bytes)
        page.places[sample][i++] = static_cast<int8_t>(byte);
}

// The first extra sample when it is alpha, after the colour samples.
void FindAlpha(TIFF* tiff, PageLayout& page, int colourSamples)
{
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (page.samples > colourSamples && Tiff().GetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 &&
        (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA)) {
        page.alphaSample = colourSamples;
        page.associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }
}

// Settles how the page's samples become raster pixels.
void ChooseDirect(TIFF* tiff, PageLayout& page)
{
    std::memset(page.places, -1, sizeof page.places);
    uint16_t format = SAMPLEFORMAT_UINT, inkset = INKSET_CMYK, compression = COMPRESSION_NONE;
    // libtiff's old-style JPEG codec takes each row read alone for a whole strip and ends its
    // decode after the first row of a one-strip page; its RGBA reader reads whole strips.
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_OJPEG)
        return;
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkset);
    const bool plainBits = page.bits == 1 || page.bits == 2 || page.bits == 4 || page.bits == 8 || page.bits == 16;
    if (format != SAMPLEFORMAT_UINT || !plainBits || page.samples > 8)
        return;
    switch (page.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        page.invert = page.photometric == PHOTOMETRIC_MINISWHITE;
        FindAlpha(tiff, page, 1);
        page.pixels = page.alphaSample == kNoAlpha ? RlPixelsGray8 : RlPixelsBgra;
        if (page.pixels == RlPixelsGray8)
            Place(page, 0, {0});
        else
            Place(page, 0, {0, 1, 2});
        break;
    case PHOTOMETRIC_RGB:
        if (page.samples < 3 || page.bits < 8)
            return;
        FindAlpha(tiff, page, 3);
        page.pixels = page.alphaSample == kNoAlpha ? RlPixelsBgrx : RlPixelsBgra;
        Place(page, 0, {2});
        Place(page, 1, {1});
        Place(page, 2, {0});
        break;
    case PHOTOMETRIC_PALETTE:
        if (page.samples != 1 || page.bits > 8)
            return;
        page.pixels = RlPixelsPal8;
        Place(page, 0, {0});
        break;
    case PHOTOMETRIC_SEPARATED:
        if (inkset != INKSET_CMYK || page.samples != 4 || page.bits < 8)
            return;
        page.pixels = RlPixelsKymc;
        Place(page, 0, {3});
        Place(page, 1, {2});
        Place(page, 2, {1});
        Place(page, 3, {0});
        break;
    default:
        return;
    }
    if (page.alphaSample != kNoAlpha)
        Place(page, page.alphaSample, {3});
    page.direct = true;
}

bool ReadLayout(TIFF* tiff, PageLayout& page)
{
    if (!Tiff().GetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width) ||
        !Tiff().GetField(tiff, TIFFTAG_IMAGELENGTH, &page.height))
        return false;
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &page.planar);
    if (!Tiff().GetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric))
        page.photometric = page.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    page.tiled = Tiff().IsTiled(tiff) != 0;
    ChooseDirect(tiff, page);
    if (!page.direct) {
        FindAlpha(tiff, page, page.samples > 1 ? page.samples - 1 : 1);
        page.pixels = page.alphaSample == kNoAlpha ? RlPixelsBgrx : RlPixelsBgra;
    }
    return true;
}

float DotsPerInch(TIFF* tiff, uint32_t tag)
{
    float value = 0;
    uint16_t unit = RESUNIT_INCH;
    if (!Tiff().GetField(tiff, tag, &value) || !(value > 0 && value < 1e6f))
        return 0;
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    return unit == RESUNIT_INCH ? value : unit == RESUNIT_CENTIMETER ? value * 2.54f : 0;
}

// A 16-bit value rounded to 8 bits, as libpng's png_set_scale_16 does.
inline unsigned Round16(unsigned value) { return (value * 255u + 32895u) >> 16; }

uint8_t EightBits(uint16_t entry, bool eightBit) { return static_cast<uint8_t>(eightBit ? entry : Round16(entry)); }

void ReadFacts(TIFF* tiff, const PageLayout& page, const RlTiffOptions& options, RlFrameFacts& facts)
{
    facts.width = static_cast<int32_t>(page.width);
    facts.height = static_cast<int32_t>(page.height);
    facts.pixels = page.pixels;
    facts.xDpi = DotsPerInch(tiff, TIFFTAG_XRESOLUTION);
    facts.yDpi = DotsPerInch(tiff, TIFFTAG_YRESOLUTION);
    if (facts.xDpi <= 0 || facts.yDpi <= 0)
        facts.xDpi = facts.yDpi = options.fallbackDpi;
    uint32_t iccSize = 0;
    void* icc = nullptr;
    if (Tiff().GetField(tiff, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
        facts.icc = static_cast<const uint8_t*>(icc);
        facts.iccSize = iccSize;
    }
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (page.pixels == RlPixelsPal8 && Tiff().GetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        int count = 1 << page.bits;
        // Some writers store 8-bit entries in the 16-bit table.
        bool eightBit = true;
        for (int i = 0; i < count; ++i)
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        facts.paletteCount = count;
        for (int i = 0; i < count; ++i) {
            facts.palette[3 * i] = EightBits(red[i], eightBit);
            facts.palette[3 * i + 1] = EightBits(green[i], eightBit);
            facts.palette[3 * i + 2] = EightBits(blue[i], eightBit);
        }
    }
}

// ---- Decoding blocks ------------------------------------------------------------------

// Sample number index of a row of packed samples, scaled to 8 bits unless it is an index.
inline unsigned SampleAt(const uint8_t* row, size_t index, int bits, bool scale)
{
    switch (bits) {
    case 8:
        return row[index];
    case 16: {
        uint16_t value;
        std::memcpy(&value, row + 2 * index, 2);
        return Round16(value);
    }
    default: {
        size_t bit = index * static_cast<size_t>(bits);
        unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        return scale ? value * 255u / ((1u << bits) - 1) : value;
    }
    }
}

// Stores count pixels of one block row (samples of one plane, or all) into target pixels.
void StoreRow(const PageLayout& page, const uint8_t* source, uint32_t count, int plane, uint8_t* target)
{
    const int step = page.pixels == RlPixelsGray8 || page.pixels == RlPixelsPal8 ? 1 : 4;
    const bool contiguous = page.planar == PLANARCONFIG_CONTIG;
    const int perPixel = contiguous ? page.samples : 1;
    const bool scale = page.pixels != RlPixelsPal8;
    const int first = contiguous ? 0 : plane;
    const int last = contiguous ? std::min<int>(page.samples, 8) - 1 : plane;
    for (int s = first; s <= last && s < 8; ++s) {
        const int8_t* places = page.places[s];
        if (places[0] < 0)
            continue;
        const bool invert = page.invert && s == 0;
        if (page.bits == 8 && !invert && places[1] < 0) {
            // Byte samples that each fill one byte of the pixel (RGB, CMYK, alpha): a plain
            // strided copy, the loop every rendered page and photograph goes through.
            const uint8_t* in = source + (contiguous ? s : 0);
            uint8_t* out = target + places[0];
            for (uint32_t x = 0; x < count; ++x)
                out[size_t(x) * step] = in[size_t(x) * perPixel];
            continue;
        }
        for (uint32_t x = 0; x < count; ++x) {
            unsigned value = SampleAt(source, size_t(x) * perPixel + (contiguous ? s : 0), page.bits, scale);
            if (invert)
                value = 255 - value;
            uint8_t* pixel = target + size_t(x) * step;
            for (int i = 0; i < 3 && places[i] >= 0; ++i)
                pixel[places[i]] = static_cast<uint8_t>(value);
        }
    }
}

struct Frame {
    uint8_t* firstRow;
    ptrdiff_t rowStep;
    int pixelBytes;
    uint8_t* at(uint32_t x, uint32_t y) const { return firstRow + rowStep * ptrdiff_t(y) + ptrdiff_t(x) * pixelBytes; }
};

int ReadTiles(TIFF* tiff, const PageLayout& page, const Frame& frame, std::vector<uint8_t>& block, TiffFile& file,
              RlError* error)
{
    uint32_t tileWidth = 0, tileHeight = 0;
    Tiff().GetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    Tiff().GetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t rowBytes = Tiff().TileRowSize(tiff);
    if (tileWidth == 0 || tileHeight == 0 || rowBytes <= 0 || tmsize_t(block.size()) < rowBytes * tmsize_t(tileHeight))
        return Fail(error, kErrFileMangled, file, "the tile size is wrong");
    const int planes = page.planar == PLANARCONFIG_SEPARATE ? page.samples : 1;
    for (int plane = 0; plane < planes; ++plane) {
        for (uint32_t y = 0; y < page.height; y += tileHeight) {
            for (uint32_t x = 0; x < page.width; x += tileWidth) {
                ttile_t tile = Tiff().ComputeTile(tiff, x, y, 0, static_cast<uint16_t>(plane));
                if (Tiff().ReadEncodedTile(tiff, tile, block.data(), tmsize_t(block.size())) < 0)
                    return Fail(error, kErrFileMangled, file, "a tile cannot be decoded");
                uint32_t columns = std::min(tileWidth, page.width - x);
                uint32_t rows = std::min(tileHeight, page.height - y);
                for (uint32_t r = 0; r < rows; ++r)
                    StoreRow(page, block.data() + rowBytes * tmsize_t(r), columns, plane, frame.at(x, y + r));
            }
        }
    }
    return kErrNone;
}

// Row by row: a strip may hold the whole page (a one-strip file of a few compressed bytes
// can declare hundreds of megabytes), and libtiff's codecs decode a strip a row at a time,
// so only one row is ever held beside the frame.
int ReadStrips(TIFF* tiff, const PageLayout& page, const Frame& frame, TiffFile& file, RlError* error)
{
    const tmsize_t rowBytes = Tiff().ScanlineSize(tiff);
    if (rowBytes <= 0)
        return Fail(error, kErrFileMangled, file, "the row size is wrong");
    std::vector<uint8_t> row;
    try {
        row.resize(size_t(rowBytes));
    } catch (const std::bad_alloc&) {
        return RlFail(error, kErrInsufficientMemory, "TIFF: no memory for a row");
    }
    const int planes = page.planar == PLANARCONFIG_SEPARATE ? page.samples : 1;
    for (int plane = 0; plane < planes; ++plane) {
        for (uint32_t y = 0; y < page.height; ++y) {
            if (Tiff().ReadScanline(tiff, row.data(), y, static_cast<uint16_t>(plane)) < 0)
                return Fail(error, kErrFileMangled, file, "a strip cannot be decoded");
            StoreRow(page, row.data(), page.width, plane, frame.at(0, y));
        }
    }
    return kErrNone;
}

// Associated alpha multiplied the colours; rasters keep them whole.
void Unpremultiply(const PageLayout& page, const Frame& frame)
{
    for (uint32_t y = 0; y < page.height; ++y) {
        uint8_t* pixel = frame.at(0, y);
        for (uint32_t x = 0; x < page.width; ++x, pixel += 4) {
            unsigned alpha = pixel[3];
            for (int c = 0; c < 3 && alpha > 0 && alpha < 255; ++c)
                pixel[c] = static_cast<uint8_t>(std::min(255u, (pixel[c] * 255u + alpha / 2) / alpha));
        }
    }
}

int ReadDirect(TIFF* tiff, const PageLayout& page, const Frame& frame, const RlLimits& limits, TiffFile& file,
               RlError* error)
{
    int code = kErrNone;
    if (page.tiled) {
        const tmsize_t size = Tiff().TileSize(tiff);
        if (size <= 0 || uint64_t(size) > limits.libraryMemory)
            return Fail(error, kErrFileMangled, file, "a tile is too large");
        std::vector<uint8_t> block;
        try {
            block.resize(size_t(size));
        } catch (const std::bad_alloc&) {
            return RlFail(error, kErrInsufficientMemory, "TIFF: no memory for a tile");
        }
        code = ReadTiles(tiff, page, frame, block, file, error);
    } else {
        code = ReadStrips(tiff, page, frame, file, error);
    }
    if (code == kErrNone && page.associated)
        Unpremultiply(page, frame);
    return code;
}

// libtiff's RGBA reader, for every layout the direct path leaves out.
int ReadThroughRgba(TIFF* tiff, const PageLayout& page, const Frame& frame, const RlLimits& limits, TiffFile& file,
                    RlError* error)
{
    char message[1024] = {};
    if (!Tiff().RGBAImageOK(tiff, message))
        return RlFail(error, kErrUnsupportedFeatures, "TIFF: %s", message);
    uint64_t bytes = uint64_t(page.width) * page.height * 4;
    if (bytes > limits.libraryMemory)
        return RlFail(error, kErrInsufficientMemory, "TIFF: the picture needs more working memory than allowed");
    std::vector<uint32_t> pixels;
    try {
        pixels.resize(size_t(page.width) * page.height);
    } catch (const std::bad_alloc&) {
        return RlFail(error, kErrInsufficientMemory, "TIFF: no memory for the picture");
    }
    if (!Tiff().ReadRGBAImageOriented(tiff, page.width, page.height, pixels.data(), ORIENTATION_TOPLEFT, 0))
        return Fail(error, kErrFileMangled, file, "the picture cannot be decoded");
    for (uint32_t y = 0; y < page.height; ++y) {
        uint8_t* target = frame.at(0, y);
        const uint32_t* source = pixels.data() + size_t(y) * page.width;
        for (uint32_t x = 0; x < page.width; ++x, target += 4) {
            target[0] = static_cast<uint8_t>(TIFFGetB(source[x]));
            target[1] = static_cast<uint8_t>(TIFFGetG(source[x]));
            target[2] = static_cast<uint8_t>(TIFFGetR(source[x]));
            target[3] = static_cast<uint8_t>(TIFFGetA(source[x]));
        }
    }
    return kErrNone;
}

// A JPEG stream as the library's JPEG codecs read it from a page: bytes of its own in front
// (a strip's shared tables, the header an old-style page without one is given) and then
// ranges of the file, read as one stream.
struct JpegStream {
    struct Range {
        uint64_t start, bytes;
    };
    explicit JpegStream(const RlSource* source) : file(source) {}

    const RlSource* file;
    const uint8_t* front = nullptr;
    uint64_t frontBytes = 0;
    std::vector<Range> ranges;
    std::vector<uint64_t> ends; // where each range ends, counted past the front
    uint64_t position = 0;

    void Add(uint64_t start, uint64_t bytes)
    {
        ranges.push_back({start, bytes});
        ends.push_back((ends.empty() ? 0 : ends.back()) + bytes);
    }
    void Clear()
    {
        ranges.clear();
        ends.clear();
        position = 0;
    }
    uint64_t Bytes() const { return frontBytes + (ends.empty() ? 0 : ends.back()); }
    RlSource Source() { return RlSource{this, Read, Seek, Tell, Size}; }

    // Reads from the range holding the position, at most to its end; 0 at the end or when
    // the file cannot be read there.
    size_t ReadRanges(uint8_t* to, size_t count)
    {
        const uint64_t at = position - frontBytes;
        const size_t i = size_t(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
        if (i >= ranges.size())
            return 0;
        const uint64_t inRange = at - (i > 0 ? ends[i - 1] : 0);
        const size_t wanted = size_t(std::min<uint64_t>(count, ranges[i].bytes - inRange));
        if (file->seek(file->user, int64_t(ranges[i].start + inRange)) != 0)
            return 0;
        return file->read(file->user, to, wanted);
    }
    static size_t Read(void* user, void* out, size_t count)
    {
        auto* self = static_cast<JpegStream*>(user);
        auto* to = static_cast<uint8_t*>(out);
        size_t done = 0;
        if (self->position < self->frontBytes) {
            done = size_t(std::min<uint64_t>(count, self->frontBytes - self->position));
            std::memcpy(to, self->front + self->position, done);
            self->position += done;
        }
        while (done < count) {
            const size_t got = self->ReadRanges(to + done, count - done);
            if (got == 0)
                break;
            done += got;
            self->position += got;
        }
        return done;
    }
    static int Seek(void* user, int64_t offset)
    {
        auto* self = static_cast<JpegStream*>(user);
        if (offset < 0 || uint64_t(offset) > self->Bytes())
            return -1;
        self->position = uint64_t(offset);
        return 0;
    }
    static int64_t Tell(void* user) { return int64_t(static_cast<JpegStream*>(user)->position); }
    static int64_t Size(void* user) { return int64_t(static_cast<JpegStream*>(user)->Bytes()); }
};

// Asks the run's time limit between every kBlocksBetweenChecks strips or tiles of a page's walk.
constexpr uint32_t kBlocksBetweenChecks = 1024;

int TimeLimitReached(uint32_t block, const RlLimits& limits, RlError* error)
{
    if (block % kBlocksBetweenChecks != kBlocksBetweenChecks - 1 || !limits.pastTimeLimit)
        return kErrNone;
    const int code = limits.pastTimeLimit();
    return code ? RlFail(error, code, "Time limit reached") : kErrNone;
}

// Each strip or tile of a JPEG page held to the bounds a JPEG file is held to before it is
// decoded: a few hundred bytes must not declare a picture of many scans whose decode walks
// hundreds of megabytes of coefficients. A block past the end of the file is not read: the
// page is refused for it once its raster is made (PastEndFailure).
int CheckJpegBlocks(TIFF* tiff, const PageLayout& page, const RlLimits& limits, const TiffFile& file, RlError* error)
{
    const int64_t fileSize = file.source->size(file.source->user);
    if (fileSize <= 0)
        return kErrNone;
    uint32_t tableCount = 0;
    void* tableValue = nullptr;
    JpegStream block(file.source);
    if (Tiff().GetField(tiff, TIFFTAG_JPEGTABLES, &tableCount, &tableValue) && tableValue && tableCount >= 4) {
        block.front = static_cast<const uint8_t*>(tableValue);
        block.frontBytes = tableCount;
        if (block.front[tableCount - 2] == 0xFF && block.front[tableCount - 1] == 0xD9)
            block.frontBytes -= 2;
    }
    const uint32_t blocks = page.tiled ? Tiff().NumberOfTiles(tiff) : Tiff().NumberOfStrips(tiff);
    for (uint32_t i = 0; i < blocks; ++i) {
        if (const int code = TimeLimitReached(i, limits, error))
            return code;
        uint64_t at = Tiff().GetStrileOffset(tiff, i), bytes = Tiff().GetStrileByteCount(tiff, i);
        if (bytes < 2 || at >= uint64_t(fileSize) || bytes > uint64_t(fileSize) - at)
            continue;
        uint8_t marker[2] = {};
        if (block.frontBytes > 0 && file.source->seek(file.source->user, int64_t(at)) == 0 &&
            file.source->read(file.source->user, marker, 2) == 2 && marker[0] == 0xFF && marker[1] == 0xD8) {
            at += 2;
            bytes -= 2;
        }
        block.Clear();
        block.Add(at, bytes);
        const RlSource source = block.Source();
        RlError refusal{};
        if (const int code = RlJpegCheckBounds(&source, &limits, &refusal))
            return RlFail(error, code, "TIFF: %s %u of a page: %s", page.tiled ? "tile" : "strip", i + 1,
                          refusal.message);
    }
    return kErrNone;
}

// The frame and scan header libtiff gives an old-style JPEG page that holds none (its
// tables in tags): the page's sides, one component a sample, the first one of a YCbCr page
// sampled as the page's tags say. Empty for sides a JPEG cannot declare.
std::vector<uint8_t> MadeUpJpegHeader(TIFF* tiff, const PageLayout& page)
{
    const unsigned components = std::min<unsigned>(page.samples, 4);
    if (page.width > 0xFFFF || page.height > 0xFFFF || components == 0)
        return {};
    uint16_t across = 1, down = 1;
    if (page.photometric == PHOTOMETRIC_YCBCR && components == 3)
        Tiff().GetFieldDefaulted(tiff, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
    std::vector<uint8_t> header = {0xFF, 0xD8, 0xFF, 0xC0, 0, uint8_t(8 + 3 * components), 8};
    for (const uint32_t side : {page.height, page.width})
        header.insert(header.end(), {uint8_t(side >> 8), uint8_t(side)});
    header.push_back(uint8_t(components));
    for (unsigned i = 0; i < components; ++i)
        header.insert(header.end(), {uint8_t(i + 1), uint8_t(i == 0 ? (across & 0xF) << 4 | (down & 0xF) : 0x11), 0});
    header.insert(header.end(), {0xFF, 0xDA, 0, uint8_t(6 + 2 * components), uint8_t(components)});
    for (unsigned i = 0; i < components; ++i)
        header.insert(header.end(), {uint8_t(i + 1), 0});
    header.insert(header.end(), {0, 63, 0});
    return header;
}

// An old-style JPEG page is one JPEG stream as libtiff reads it: the bytes JPEGInterchangeFormat
// points at (its length, or to the end of the file) and then each strip or tile in turn,
// held as a whole to the bounds a JPEG file is held to. Only too few bytes refuse the page:
// libtiff reads these streams more forgivingly than a JPEG file is read (headers split
// between the two places, tables in tags), so what else the check finds is left to it.
int CheckOldJpegPage(TIFF* tiff, const PageLayout& page, const RlLimits& limits, const TiffFile& file, RlError* error)
{
    const int64_t fileSize = file.source->size(file.source->user);
    if (fileSize <= 0)
        return kErrNone;
    JpegStream stream(file.source);
    uint64_t start = 0, bytes = 0;
    if (Tiff().GetField(tiff, TIFFTAG_JPEGIFOFFSET, &start) && start > 0 && start < uint64_t(fileSize)) {
        if (!Tiff().GetField(tiff, TIFFTAG_JPEGIFBYTECOUNT, &bytes) || bytes == 0 || bytes > uint64_t(fileSize) - start)
            bytes = uint64_t(fileSize) - start;
        stream.Add(start, bytes);
    }
    const uint32_t blocks = page.tiled ? Tiff().NumberOfTiles(tiff) : Tiff().NumberOfStrips(tiff);
    for (uint32_t i = 0; i < blocks; ++i) {
        if (const int code = TimeLimitReached(i, limits, error))
            return code;
        start = Tiff().GetStrileOffset(tiff, i);
        bytes = Tiff().GetStrileByteCount(tiff, i);
        if (start > 0 && start < uint64_t(fileSize) && bytes > 0)
            stream.Add(start, std::min(bytes, uint64_t(fileSize) - start));
    }
    // libtiff reads markers while the stream starts with one, a start-of-image marker or
    // not; coded data from the first byte is given the header it makes from the tags.
    uint8_t marker[2] = {};
    std::vector<uint8_t> header;
    const RlSource source = stream.Source();
    if (source.read(source.user, marker, 2) != 2 || marker[0] != 0xFF) {
        header = MadeUpJpegHeader(tiff, page);
        if (header.empty())
            return kErrNone;
    } else if (marker[1] != 0xD8) {
        header = {0xFF, 0xD8};
    }
    stream.front = header.data();
    stream.frontBytes = header.size();
    stream.position = 0;
    RlError refusal{};
    if (RlJpegCheckBounds(&source, &limits, &refusal) == kErrFileTooShort)
        return RlFail(error, kErrFileTooShort, "TIFF: the old-style JPEG page: %s", refusal.message);
    return kErrNone;
}

// What a page shows before any of it is decoded: a size that can be loaded, a compression
// and layout this reader decodes, and JPEG data (new-style blocks, an old-style page's
// stream) that can hold what it declares.
int CheckPage(TIFF* tiff, PageLayout& page, const RlLimits& limits, TiffFile& file, RlError* error)
{
    if (!ReadLayout(tiff, page))
        return Fail(error, kErrFileMangled, file, "the page has no size");
    if (page.width == 0 || page.height == 0 || page.width > limits.maxSide || page.height > limits.maxSide)
        return RlFail(error, kErrFileMangled, "TIFF: a page of %ux%u cannot be loaded", page.width, page.height);
    uint16_t compression = COMPRESSION_NONE;
    Tiff().GetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!Tiff().IsCODECConfigured(compression))
        return RlFail(error, kErrUnknownCompression, "TIFF: compression %u is not supported", compression);
    if (compression == COMPRESSION_JPEG)
        return CheckJpegBlocks(tiff, page, limits, file, error);
    return compression == COMPRESSION_OJPEG ? CheckOldJpegPage(tiff, page, limits, file, error) : kErrNone;
}

// ---- What lies past the end of the file -------------------------------------------------

// A page's strips or tiles reaching past the end of the file, in place of a tag.
constexpr uint16_t kDataPastEnd = 0xFFFF;

// The tags whose values the pixels are made from, by the names libtiff gives them; null for
// any other. A page whose values of one of them lie past the end of the file is damaged:
// libtiff would leave the tag out, and a palette page without its colour map turns grey.
const char* NeededTagName(uint16_t tag)
{
    switch (tag) {
    case TIFFTAG_BITSPERSAMPLE:
        return "BitsPerSample";
    case TIFFTAG_STRIPOFFSETS:
        return "StripOffsets";
    case TIFFTAG_STRIPBYTECOUNTS:
        return "StripByteCounts";
    case TIFFTAG_TILEOFFSETS:
        return "TileOffsets";
    case TIFFTAG_TILEBYTECOUNTS:
        return "TileByteCounts";
    case TIFFTAG_TRANSFERFUNCTION:
        return "TransferFunction";
    case TIFFTAG_COLORMAP:
        return "ColorMap";
    case TIFFTAG_EXTRASAMPLES:
        return "ExtraSamples";
    case TIFFTAG_SAMPLEFORMAT:
        return "SampleFormat";
    case TIFFTAG_JPEGTABLES:
        return "JPEGTables";
    case TIFFTAG_YCBCRCOEFFICIENTS:
        return "YCbCrCoefficients";
    case TIFFTAG_YCBCRSUBSAMPLING:
        return "YCbCrSubsampling";
    case TIFFTAG_REFERENCEBLACKWHITE:
        return "ReferenceBlackWhite";
    default:
        return nullptr;
    }
}

// A tag the pixels do without, for the log line that tells it was left out.
std::string TagLabel(uint16_t tag)
{
    switch (tag) {
    case TIFFTAG_WHITEPOINT:
        return "WhitePoint";
    case TIFFTAG_PRIMARYCHROMATICITIES:
        return "PrimaryChromaticities";
    case TIFFTAG_ICCPROFILE:
        return "ICCProfile";
    default:
        return "tag " + std::to_string(tag);
    }
}

// Whether the page's strips or tiles reach past the end of the file.
bool BlocksPastEnd(TIFF* tiff, int64_t fileSize)
{
    if (fileSize <= 0)
        return false;
    const uint32_t blocks = Tiff().IsTiled(tiff) ? Tiff().NumberOfTiles(tiff) : Tiff().NumberOfStrips(tiff);
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint64_t at = Tiff().GetStrileOffset(tiff, i), bytes = Tiff().GetStrileByteCount(tiff, i);
        if (bytes > 0 && (at >= uint64_t(fileSize) || bytes > uint64_t(fileSize) - at))
            return true;
    }
    return false;
}

// The refusal of a page (numbered from 1; 0 when the number is not known) whose data, or
// values of a tag its pixels need, lie past the end of the file.
int PastEndFailure(uint16_t pastEnd, int number, RlError* error)
{
    const std::string page = number > 0 ? "page " + std::to_string(number) : std::string("a page");
    if (pastEnd == kDataPastEnd)
        return RlFail(error, kErrFileTooShort, "TIFF: the file ends inside the data of %s", page.c_str());
    return RlFail(error, kErrFileTooShort, "TIFF: the file ends inside the %s values of %s", NeededTagName(pastEnd),
                  page.c_str());
}

// The page's frame made by the target, then the page refused when the file does not hold
// it whole (pastEnd, 0 when it does): the raster limits answer first, whether the page is
// decoded now or when first wanted.
int BeginFrame(const PageLayout& page, RlFrameFacts& facts, const RlTarget& target, uint16_t pastEnd, int number,
               uint8_t** firstRow, ptrdiff_t* rowStep, RlError* error)
{
    const int code = target.begin(target.user, &facts, firstRow, rowStep);
    if (code == kErrTimeLimit)
        return RlFail(error, code, "Time limit reached");
    if (code != kErrNone)
        return RlFail(error, code, "TIFF: no raster of %ux%u could be made", page.width, page.height);
    return pastEnd != 0 ? PastEndFailure(pastEnd, number, error) : kErrNone;
}

// Where a page is: its number in the file (0 when not known) and what of it lies past the
// end of the file.
struct PagePlace {
    int number;
    uint16_t pastEnd;
};

int DecodePage(TIFF* tiff, PagePlace place, const RlTarget& target, const RlTiffOptions& options,
               const RlLimits& limits, TiffFile& file, RlError* error)
{
    PageLayout page;
    if (const int code = CheckPage(tiff, page, limits, file, error))
        return code;
    auto facts = std::make_unique<RlFrameFacts>();
    ReadFacts(tiff, page, options, *facts);
    Frame frame{nullptr, 0, page.pixels == RlPixelsGray8 || page.pixels == RlPixelsPal8 ? 1 : 4};
    int code = BeginFrame(page, *facts, target, place.pastEnd, place.number, &frame.firstRow, &frame.rowStep, error);
    if (code != kErrNone)
        return code;
    code = page.direct ? ReadDirect(tiff, page, frame, limits, file, error)
                       : ReadThroughRgba(tiff, page, frame, limits, file, error);
    return code != kErrNone ? code : target.end(target.user);
}

// A page left to RlTiffDecodePage: checked as far as it can be without decoding, then its
// frame made and ended with no pixel written.
int LeavePage(TIFF* tiff, toff_t directory, PagePlace place, const RlTarget& target, const RlTiffOptions& options,
              const RlLimits& limits, TiffFile& file, RlError* error)
{
    PageLayout page;
    if (const int code = CheckPage(tiff, page, limits, file, error))
        return code;
    char message[1024] = {};
    if (!page.direct && !Tiff().RGBAImageOK(tiff, message))
        return RlFail(error, kErrUnsupportedFeatures, "TIFF: %s", message);
    auto facts = std::make_unique<RlFrameFacts>();
    ReadFacts(tiff, page, options, *facts);
    int code = options.leave(options.user, uint64_t(directory), facts.get());
    if (code != kErrNone)
        return RlFail(error, code, "TIFF: a page cannot be left for later");
    uint8_t* firstRow = nullptr;
    ptrdiff_t rowStep = 0;
    code = BeginFrame(page, *facts, target, place.pastEnd, place.number, &firstRow, &rowStep, error);
    return code != kErrNone ? code : target.end(target.user);
}

// The bytes a page's raster takes: rows of 4-byte-aligned length, one byte a pixel for grey
// and indexes, four for the rest.
uint64_t RasterBytes(const PageLayout& page)
{
    const uint64_t pixelBytes = page.pixels == RlPixelsGray8 || page.pixels == RlPixelsPal8 ? 1 : 4;
    return (uint64_t(page.width) * pixelBytes + 3) / 4 * 4 * page.height;
}

// A page found along the directory chain: its directory's offset, its raster's bytes and
// what of it lies past the end of the file.
struct PageEntry {
    toff_t directory;
    uint64_t rasterBytes;
    uint16_t pastEnd; // 0, kDataPastEnd or the first tag the pixels need whose values do
};

// The values of a directory that reach past the end of the file.
struct ValuesPastEnd {
    size_t index = 0;              // the directory's place in the chain, from 0
    uint16_t needed = 0;           // the first tag the pixels need, 0 when none
    std::vector<uint16_t> dropped; // tags the pixels do without: libtiff leaves them out
};

// How the directory chain ends, as a walk of its own bytes finds it.
struct Chain {
    size_t directories = 0;                              // the directories read whole, up to a loop or a cut
    bool cut = false;                                    // the chain names a directory the file does not hold whole
    bool known = false;                                  // false when the file's size is not known: nothing was walked
    std::unordered_map<uint64_t, ValuesPastEnd> pastEnd; // by the directory's offset

    uint16_t NeededPastEnd(uint64_t directory) const
    {
        const auto found = pastEnd.find(directory);
        return found == pastEnd.end() ? 0 : found->second.needed;
    }
};

// The file's pages, found in one walk along the directory chain. Reaching a page by its
// number walks the chain from the first page every time, which made a file of many small
// pages take minutes. libtiff ends the walk at a chain that loops. A chain of a million tiny
// directories still takes longer than a run may, so the run's time limit is asked every
// kBetweenChecks directories. A directory libtiff cannot read where the chain goes on, or a
// chain cut by the end of the file, makes a damaged file, not one of fewer pages: damage is
// then set, and pages holds those before the damage.
int PageOffsets(TIFF* tiff, const RlLimits& limits, const Chain& chain, TiffFile& file, std::vector<PageEntry>& pages,
                RlError* damage, RlError* error)
{
    constexpr size_t kMostPages = size_t(1) << 20, kBetweenChecks = 1024;
    const int64_t fileSize = file.source->size(file.source->user);
    pages.clear();
    do {
        if (pages.size() % kBetweenChecks == kBetweenChecks - 1 && limits.pastTimeLimit) {
            if (const int code = limits.pastTimeLimit())
                return RlFail(error, code, "Time limit reached");
        }
        PageLayout page;
        const uint64_t bytes = ReadLayout(tiff, page) ? RasterBytes(page) : 0;
        const toff_t directory = Tiff().CurrentDirOffset(tiff);
        uint16_t pastEnd = chain.NeededPastEnd(directory);
        if (pastEnd == 0 && BlocksPastEnd(tiff, fileSize))
            pastEnd = kDataPastEnd;
        pages.push_back(PageEntry{directory, bytes, pastEnd});
    } while (pages.size() < kMostPages && Tiff().ReadDirectory(tiff));
    if (chain.known && pages.size() < kMostPages) {
        const std::string what = "the directory of page " + std::to_string(pages.size() + 1);
        // libtiff gives up a directory whose strip offsets it cannot read whole.
        uint16_t lost = 0;
        for (const auto& [offset, values] : chain.pastEnd)
            lost = values.index == pages.size() && values.needed != 0 ? values.needed : lost;
        if (pages.size() < chain.directories && lost != 0)
            PastEndFailure(lost, int(pages.size()) + 1, damage);
        else if (pages.size() < chain.directories)
            Fail(damage, kErrFileMangled, file, (what + " cannot be read").c_str());
        else if (chain.cut)
            RlFail(damage, kErrFileTooShort, "TIFF: the file ends inside %s", what.c_str());
    }
    return kErrNone;
}

// ---- What the directories' values claim ---------------------------------------------------

// libtiff reads the value of every tag of a directory it reads, unknown ones included, and
// keeps it. A file's values never overlap, so those of one directory claim at most the bytes
// the file holds; a crafted file whose hundreds of tags all point at the same large value
// would make libtiff read and keep that value once per tag. The directories are walked before
// libtiff opens the file, and a directory that claims more than the file holds is refused.
// The slack covers writers that share a small value (both resolutions at one rational).
constexpr uint64_t kClaimSlack = 64 * 1024;

// Bytes of one element of a field type; 0 for a type libtiff skips.
uint64_t TypeBytes(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
        return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        return 8;
    default:
        return 0;
    }
}

struct TiffBytes {
    const RlSource* source;
    bool little;
    bool Read(uint64_t offset, void* bytes, size_t count) const
    {
        return offset <= uint64_t(INT64_MAX) && source->seek(source->user, int64_t(offset)) == 0 &&
               source->read(source->user, bytes, count) == count;
    }
    uint64_t Number(const uint8_t* at, int bytes) const
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= uint64_t(at[little ? i : bytes - 1 - i]) << (8 * i);
        return value;
    }
};

// Keeps that the values of a tag of the directory at that offset (index in the chain) reach
// past the end of the file.
void NotePastEnd(Chain& chain, uint64_t directory, size_t index, uint16_t tag)
{
    constexpr size_t kMostNamed = 8; // of the tags the pixels do without, for the log line
    ValuesPastEnd& values = chain.pastEnd[directory];
    values.index = index;
    if (NeededTagName(tag)) {
        if (values.needed == 0)
            values.needed = tag;
    } else if (values.dropped.size() < kMostNamed) {
        values.dropped.push_back(tag);
    }
}

// kErrNone when every directory of the chain claims no more than the file holds (a chain
// that breaks or loops ends the walk there, as it ends libtiff's), with how the chain ends;
// the source is left where it was.
int CheckClaims(const RlSource* source, const RlLimits& limits, Chain& chain, RlError* error)
{
    constexpr size_t kMostDirectories = size_t(1) << 20, kBetweenChecks = 1024;
    const int64_t start = source->tell(source->user);
    const int64_t sizeAnswer = source->size(source->user);
    if (sizeAnswer <= 0)
        return kErrNone;
    const uint64_t fileSize = uint64_t(sizeAnswer);
    chain.known = true;
    uint8_t head[16] = {};
    TiffBytes file{source, true};
    int code = kErrNone;
    if (file.Read(0, head, 8)) {
        file.little = head[0] == 'I';
        const bool big = file.Number(head + 2, 2) == 43;
        const int offsetBytes = big ? 8 : 4, countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
        uint64_t directory =
            big ? (file.Read(8, head + 8, 8) ? file.Number(head + 8, 8) : 0) : file.Number(head + 4, 4);
        std::unordered_set<uint64_t> seen;
        std::vector<uint8_t> entries;
        uint8_t countField[8];
        while (directory != 0 && seen.size() < kMostDirectories && !seen.contains(directory)) {
            chain.cut = true; // until the directory is read whole
            if (directory >= fileSize)
                break;
            seen.insert(directory);
            if (seen.size() % kBetweenChecks == 0 && limits.pastTimeLimit) {
                if ((code = limits.pastTimeLimit()) != kErrNone) {
                    RlFail(error, code, "Time limit reached");
                    break;
                }
            }
            if (!file.Read(directory, countField, size_t(countBytes)))
                break;
            // libtiff reads no more than 65535 entries of a directory.
            const uint64_t count = std::min<uint64_t>(file.Number(countField, countBytes), 65535);
            const uint64_t first = directory + uint64_t(countBytes);
            if (count * uint64_t(entryBytes) > fileSize - std::min(fileSize, first))
                break;
            entries.resize(size_t(count) * size_t(entryBytes) + size_t(offsetBytes));
            const bool withNext = file.Read(first, entries.data(), entries.size());
            if (!withNext && !file.Read(first, entries.data(), entries.size() - size_t(offsetBytes)))
                break;
            chain.cut = false;
            chain.directories = seen.size();
            // Each term is at most the file's size, so the sum stops soon after the bound.
            uint64_t claimed = 0;
            for (uint64_t i = 0; i < count && claimed <= fileSize + kClaimSlack; ++i) {
                const uint8_t* entry = entries.data() + i * uint64_t(entryBytes);
                const uint64_t unit = TypeBytes(uint16_t(file.Number(entry + 2, 2)));
                const uint64_t elements = file.Number(entry + 4, big ? 8 : 4);
                if (unit == 0 || elements > UINT64_MAX / unit || elements * unit <= uint64_t(offsetBytes))
                    continue;
                // A value reaching past the end is read only up to it.
                const uint64_t at = file.Number(entry + 4 + (big ? 8 : 4), offsetBytes);
                if (at < fileSize)
                    claimed += std::min(elements * unit, fileSize - at);
                if (at >= fileSize || elements * unit > fileSize - at)
                    NotePastEnd(chain, directory, seen.size() - 1, uint16_t(file.Number(entry, 2)));
            }
            if (claimed > fileSize + kClaimSlack) {
                code =
                    RlFail(error, kErrFileMangled,
                           "TIFF: the file's tags claim more bytes than the file holds (a directory's values claim at "
                           "least %llu bytes of a file of %llu)",
                           static_cast<unsigned long long>(claimed), static_cast<unsigned long long>(fileSize));
                break;
            }
            directory = withNext ? file.Number(entries.data() + entries.size() - size_t(offsetBytes), offsetBytes) : 0;
        }
    }
    source->seek(source->user, start);
    return code;
}

// Tells the load's note of the tags of a page's directory whose values lie past the end of
// the file and which libtiff leaves out: the pixels do without them.
void TellDropped(const Chain& chain, uint64_t directory, int number, const RlTiffOptions& options)
{
    const auto found = chain.pastEnd.find(directory);
    if (!options.note || found == chain.pastEnd.end() || found->second.dropped.empty())
        return;
    std::string tags;
    for (uint16_t tag : found->second.dropped)
        tags += (tags.empty() ? "" : ", ") + TagLabel(tag);
    const std::string message = "TIFF: page " + std::to_string(number) + " is loaded without the values of " + tags +
                                ", which lie past the end of the file";
    options.note(options.user, message.c_str());
}

} // namespace

int RlTiffPageCount(const RlSource* source, const RlLimits* limits, RlError* error)
{
    if (NeedLibrary(error) != kErrNone)
        return -1;
    Chain chain;
    if (CheckClaims(source, *limits, chain, error) != kErrNone)
        return -1;
    TiffFile file;
    TiffPtr tiff;
    std::vector<PageEntry> pages;
    RlError damage{};
    if (OpenSource(source, *limits, file, tiff, error) != kErrNone ||
        PageOffsets(tiff.get(), *limits, chain, file, pages, &damage, error) != kErrNone)
        return -1;
    if (damage.code != kErrNone) {
        *error = damage;
        return -1;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].pastEnd != 0) {
            PastEndFailure(pages[i].pastEnd, int(i) + 1, error);
            return -1;
        }
    }
    return static_cast<int>(pages.size());
}

int RlTiffDecode(const RlSource* source, const RlTarget* target, const RlTiffOptions* options, const RlLimits* limits,
                 RlError* error)
{
    if (int code = NeedLibrary(error))
        return code;
    Chain chain;
    if (int code = CheckClaims(source, *limits, chain, error))
        return code;
    TiffFile file;
    TiffPtr tiff;
    if (const int code = OpenSource(source, *limits, file, tiff, error))
        return code;
    std::vector<PageEntry> entries;
    RlError damage{};
    if (const int code = PageOffsets(tiff.get(), *limits, chain, file, entries, &damage, error))
        return code;
    const int count = static_cast<int>(entries.size());
    std::vector<int32_t> pages;
    if (options->pages) {
        pages.assign(options->pages, options->pages + options->pageCount);
    } else {
        // Every page is asked for, the one the damage took too.
        if (damage.code != kErrNone) {
            *error = damage;
            return damage.code;
        }
        for (int page = 1; page <= count; ++page)
            pages.push_back(page);
    }
    if (pages.empty())
        return RlFail(error, kErrNoMedia, "TIFF: no page is picked");
    for (int32_t page : pages) {
        if (page > count && damage.code != kErrNone) {
            *error = damage;
            return damage.code;
        }
        if (page < 1 || page > count)
            return RlFail(error, kErrNoMedia, "TIFF: page %d is not in the file, which has %d", page, count);
    }
    // Every raster the load makes must fit before the first page is decoded: a small file
    // of many large pages is refused at once, not after seconds of pages that are dropped.
    if (options->checkMemory && pages.size() > 1) {
        uint64_t bytes = 0;
        for (int32_t page : pages)
            bytes += entries[size_t(page - 1)].rasterBytes;
        if (const int code = options->checkMemory(options->user, bytes))
            return RlFail(error, code,
                          "Raster memory limit reached (local.MaxRasterMemory): the file's %zu pages need %llu MB",
                          pages.size(), static_cast<unsigned long long>((bytes + 999999) / 1000000));
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const PageEntry& entry = entries[size_t(pages[i] - 1)];
        TellDropped(chain, entry.directory, pages[i], *options);
        if (!Tiff().SetSubDirectory(tiff.get(), entry.directory))
            return Fail(error, kErrFileMangled, file, "a page cannot be read");
        const PagePlace place{pages[i], entry.pastEnd};
        const int code = i > 0 && options->leave
                             ? LeavePage(tiff.get(), entry.directory, place, *target, *options, *limits, file, error)
                             : DecodePage(tiff.get(), place, *target, *options, *limits, file, error);
        if (code != kErrNone)
            return code;
    }
    return kErrNone;
}

int RlTiffDecodePage(const RlSource* source, uint64_t directory, const RlTarget* target, const RlTiffOptions* options,
                     const RlLimits* limits, RlError* error)
{
    if (int code = NeedLibrary(error))
        return code;
    TiffFile file;
    TiffPtr tiff;
    if (const int code = OpenSource(source, *limits, file, tiff, error))
        return code;
    if (!Tiff().SetSubDirectory(tiff.get(), toff_t(directory)))
        return Fail(error, kErrFileMangled, file, "a page cannot be read");
    const bool cut = BlocksPastEnd(tiff.get(), source->size(source->user));
    return DecodePage(tiff.get(), PagePlace{0, cut ? kDataPastEnd : uint16_t(0)}, *target, *options, *limits, file,
                      error);
}

int RlTiffProbe(const uint8_t* head, size_t size)
{
    if (size < 4)
        return 0;
    const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}
