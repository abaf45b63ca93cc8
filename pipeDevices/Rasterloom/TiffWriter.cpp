/*
 * Builds a TIFF of one or more pages in memory, with libtiff writing through callbacks into a
 * growing byte vector. The first add() opens the file, and each add() sets one page's tags,
 * converts and writes its rows, then closes its directory. finish() ends the file and hands the
 * bytes over, so it comes after the last page. The open handle, the bytes and the first error text
 * live in State between calls.
 */
#include "pipeDevices/Rasterloom/TiffWriter.h"

#include "pipeDevices/Rasterloom/TiffLibrary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace rasterloom {

namespace {

// The file being made: bytes in memory, where libtiff writes, seeks back and reads again.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    // May lie past the end after a seek: a read there returns 0, and a write first grows the
    // vector, filling the gap with zeros.
    uint64_t position = 0;
    std::string message;
};

tmsize_t ReadProc(thandle_t handle, void* bytes, tmsize_t count)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (count <= 0 || file->position >= file->bytes.size())
        return 0;
    const size_t take = std::min(size_t(count), size_t(file->bytes.size() - file->position));
    std::memcpy(bytes, file->bytes.data() + file->position, take);
    file->position += take;
    return tmsize_t(take);
}

tmsize_t WriteProc(thandle_t handle, void* bytes, tmsize_t count)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (count <= 0)
        return 0;
    try {
        // Only the part past the end grows the vector: with 10 bytes held, 4 bytes written at
        // position 8 give end 12, overwriting two and adding two.
        const uint64_t end = file->position + uint64_t(count);
        if (end > file->bytes.size())
            file->bytes.resize(size_t(end));
    } catch (const std::bad_alloc&) {
        // A count of 0 tells libtiff that the write failed, so running out of memory doesn't send
        // an exception through its C code.
        return 0;
    }
    std::memcpy(file->bytes.data() + file->position, bytes, size_t(count));
    file->position += uint64_t(count);
    return count;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    const int64_t base = whence == SEEK_CUR   ? int64_t(file->position)
                         : whence == SEEK_END ? int64_t(file->bytes.size())
                                              : 0;
    // toff_t is unsigned, so the offset is made signed again to let a backward seek work: from
    // position 100, an offset of -20 gives 80.
    const int64_t target = base + int64_t(offset);
    if (target < 0)
        return toff_t(-1);
    file->position = uint64_t(target);
    return toff_t(target);
}

// Nothing to release: the bytes belong to State and must outlast the handle.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return toff_t(static_cast<MemoryFile*>(handle)->bytes.size()); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// Samples a page pixel of each layout becomes, and how its bytes are reordered.
int SamplesOf(RlPixels pixels)
{
    switch (pixels) {
    case RlPixelsGray8:
    case RlPixelsPal8:
        return 1;
    case RlPixelsBgrx:
        return 3;
    default:
        return 4;
    }
}

// Writes width times SamplesOf() bytes to out, so the two switches must agree for each layout.
// Bgrx bytes 10, 20, 30, 0 become 30, 20, 10, the fourth being dropped.
void ConvertRow(const RlImage& image, const uint8_t* in, uint8_t* out)
{
    const int32_t width = image.width;
    switch (image.pixels) {
    case RlPixelsGray8:
    case RlPixelsPal8:
        std::memcpy(out, in, size_t(width));
        break;
    case RlPixelsBgrx:
        for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[2], out[1] = in[1], out[2] = in[0];
        }
        break;
    case RlPixelsBgra:
        for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
        }
        break;
    case RlPixelsKymc:
        // Inks in the file's order, cyan first; 255 is full ink in both.
        for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[3], out[1] = in[2], out[2] = in[1], out[3] = in[0];
        }
        break;
    }
}

} // namespace

// libtiff keeps the address of file, and its error handler that of file.message, so this object
// must stay in place while tiff is open.
struct TiffPageWriter::State {
    MemoryFile file;
    TIFF* tiff = nullptr;
};

TiffPageWriter::TiffPageWriter() : m_state(std::make_unique<State>()) {}

TiffPageWriter::~TiffPageWriter()
{
    // Reached with an open handle when finish() was not called. Closing can still write into file,
    // which is alive until this body ends.
    if (m_state->tiff)
        Tiff().Close(m_state->tiff);
}

int TiffPageWriter::add(const RlImage& image, int32_t pageIndex, int32_t pageCount, const Chromaticities& colour,
                        RlError* error)
{
    const TiffLibrary& library = Tiff();
    if (!library.loaded())
        return RlFail(error, kErrUnsupportedFeatures, "TIFF: %s", library.failure().c_str());
    if (image.width <= 0 || image.height <= 0)
        return RlFail(error, kErrParameterBad, "TIFF: a page of %d x %d pixels", image.width, image.height);
    MemoryFile& file = m_state->file;
    if (!m_state->tiff) {
        TIFFOpenOptions* options = library.OpenOptionsAlloc();
        if (!options)
            return RlFail(error, kErrInsufficientMemory, "TIFF: out of memory");
        // Set per handle, not globally, so writers don't share error text.
        library.OpenOptionsSetErrorHandlerExtR(options, rasterloom::KeepFirstTiffError, &file.message);
        library.OpenOptionsSetWarningHandlerExtR(options, rasterloom::IgnoreTiffWarning, nullptr);
        // A classic file, little-endian; "m": memory is no native file to map.
        m_state->tiff = library.ClientOpenExt("TIFF", "wlm", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                              MapProc, UnmapProc, options);
        library.OpenOptionsFree(options);
        if (!m_state->tiff)
            return RlFail(error, kErrDiskFull, "TIFF: cannot start the file (%s)", file.message.c_str());
    }
    TIFF* tiff = m_state->tiff;
    const int samples = SamplesOf(image.pixels);
    // SetField is variadic and converts nothing, so each argument must already have the type
    // libtiff reads for that tag.
    library.SetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    library.SetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    library.SetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    library.SetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    library.SetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must precede the predictor below, a tag libtiff knows only once the LZW codec is chosen.
    library.SetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    std::vector<uint16_t> colorMap;
    switch (image.pixels) {
    case RlPixelsGray8:
        library.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        break;
    case RlPixelsPal8: {
        library.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        // Three runs of 256 values, all reds, then greens, then blues; entries without a palette
        // colour stay black.
        colorMap.assign(3 * 256, 0);
        const int32_t entries = std::clamp(image.paletteCount, 0, 256);
        // Multiplying by 257 stretches 8 bits to 16, so 255 becomes 65535. The second component of
        // entry 5, palette[16], lands in colorMap[261].
        for (int32_t i = 0; i < entries && image.palette; ++i)
            for (int c = 0; c < 3; ++c)
                colorMap[size_t(c) * 256 + size_t(i)] = uint16_t(image.palette[3 * i + c] * 257);
        library.SetField(tiff, TIFFTAG_COLORMAP, colorMap.data(), colorMap.data() + 256, colorMap.data() + 512);
        break;
    }
    case RlPixelsBgrx:
        library.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        break;
    case RlPixelsBgra: {
        library.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        // RGB accounts for three of the four samples; the fourth must be declared, here as alpha
        // not multiplied into the colours.
        const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
        library.SetField(tiff, TIFFTAG_EXTRASAMPLES, 1, alpha);
        break;
    }
    case RlPixelsKymc:
        library.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        library.SetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
        break;
    }
    // Differences of neighbours compress photographs far better; a palette's indexes do not.
    if (image.pixels != RlPixelsPal8)
        library.SetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The default is worked out from the row size, so width, bits and samples must be set first.
    library.SetField(tiff, TIFFTAG_ROWSPERSTRIP, library.DefaultStripSize(tiff, 0));
    if (image.xDpi > 0 && image.yDpi > 0) {
        library.SetField(tiff, TIFFTAG_XRESOLUTION, double(image.xDpi));
        library.SetField(tiff, TIFFTAG_YRESOLUTION, double(image.yDpi));
        library.SetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (image.icc && image.iccSize > 0)
        library.SetField(tiff, TIFFTAG_ICCPROFILE, image.iccSize, image.icc);
    // libtiff gets a bare pointer and reads two values here and six for the primaries, so a vector
    // of another length is left out.
    if (colour.whitePoint.size() == 2)
        library.SetField(tiff, TIFFTAG_WHITEPOINT, colour.whitePoint.data());
    if (colour.primaries.size() == 6)
        library.SetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, colour.primaries.data());
    if (pageCount > 1)
        library.SetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // The tag holds 16-bit values; without the limit, 70000 would wrap to 4464.
    library.SetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(std::min(pageIndex, 65535)),
                     uint16_t(std::min(pageCount, 65535)));
    std::vector<uint8_t> row;
    try {
        row.resize(size_t(image.width) * size_t(samples));
    } catch (const std::bad_alloc&) {
        return RlFail(error, kErrInsufficientMemory, "TIFF: out of memory");
    }
    for (int32_t y = 0; y < image.height; ++y) {
        // The step is widened before multiplying, and may be negative for rows stored bottom up:
        // with -400, row 2 starts 800 bytes before firstRow.
        ConvertRow(image, image.firstRow + ptrdiff_t(y) * image.rowStep, row.data());
        // Rows go in rising order, as LZW strips can't be written at random. The predictor may
        // alter the buffer in place, which is harmless because it is refilled for each row.
        if (library.WriteScanline(tiff, row.data(), uint32_t(y), 0) < 0)
            return RlFail(error, kErrDiskFull, "TIFF: a row could not be written (%s)", file.message.c_str());
    }
    // Flushes the last strip, writes the tags and starts an empty directory, which is why add()
    // sets every tag again for each page.
    if (!library.WriteDirectory(tiff))
        return RlFail(error, kErrDiskFull, "TIFF: a page could not be written (%s)", file.message.c_str());
    return kErrNone;
}

int TiffPageWriter::finish(std::vector<uint8_t>& out, RlError* error)
{
    if (!m_state->tiff)
        return RlFail(error, kErrNoMedia, "TIFF: no page to write");
    // Closing may still write to file.bytes, so it has to come before the move. Clearing the
    // handle keeps the destructor from closing it twice and makes a repeated finish() report that
    // there is no page.
    Tiff().Close(m_state->tiff);
    m_state->tiff = nullptr;
    out = std::move(m_state->file.bytes);
    return kErrNone;
}

} // namespace rasterloom
