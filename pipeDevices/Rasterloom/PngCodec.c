// PNG through libpng. Like libjpeg, the library leaves a failed call by longjmp, so every
// call into it is made from this file's C frames, and what a jump must find lives in one
// block allocated before the jump target is set.
#include "pipeDevices/Rasterloom/Codec.h"
#include "pipeDevices/Rasterloom/PngRows.h"

#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

enum {
    // iCCP, zTXt and iTXt are inflated in memory: none may grow past this.
    kMaxChunkBytes = 16 * 1024 * 1024,
    kMaxAncillaryChunks = 1000,
    // Image data from which a save filters its rows on a thread of its own (below it the
    // thread costs more than it saves); far above the sizes for which libpng narrows the
    // compressor's window, so the stream is set up as libpng sets it up.
    kThreadedRowBytes = 1024 * 1024,
    kIdatBytes = PNG_ZBUF_SIZE, // the IDAT chunks libpng writes
};

typedef struct PngState {
    png_structp png;
    png_infop info;
    int writing;
    const RlSource* source;
    const RlSink* sink;
    RlError* error;
    int code; // the code of the next failure when it is not the library's own
    png_bytep* rows;
    uint8_t* palette;    // a written palette padded to the highest index used
    RlFrameFacts facts;  // what a read found
    size_t largestBlock; // a read's library allocations above this are refused
    RlPngRows* filtered; // a big save's rows, filtered ahead
    z_stream zstream;    // and their compressor, when zstreamOpen
    int zstreamOpen;
    uint8_t* idat;
    int wroteExif; // libpng has written the eXIf chunk
} PngState;

static void LeaveWithMessage(png_structp png, png_const_charp message)
{
    PngState* state = png_get_error_ptr(png);
    RlFail(state->error, state->code, "PNG: %s", message);
    png_longjmp(png, 1);
}

static void IgnoreWarning(png_structp png, png_const_charp message)
{
    (void)png;
    (void)message;
}

// A damaged chunk's length can ask libpng for gigabytes before a byte of it is read (a text
// chunk is read whole); refused, the chunk is skipped or the read fails with a message.
static png_voidp LimitedAlloc(png_structp png, png_alloc_size_t size)
{
    const PngState* state = png_get_mem_ptr(png);
    return size <= state->largestBlock ? malloc(size) : NULL;
}

static void LimitedFree(png_structp png, png_voidp block)
{
    (void)png;
    free(block);
}

static void FreeState(PngState* state)
{
    if (state->png) {
        if (state->writing)
            png_destroy_write_struct(&state->png, &state->info);
        else
            png_destroy_read_struct(&state->png, &state->info, NULL);
    }
    RlPngRowsEnd(state->filtered);
    if (state->zstreamOpen)
        deflateEnd(&state->zstream);
    free(state->idat);
    free(state->rows);
    free(state->palette);
    free(state);
}

static PngState* NewState(RlError* error, int code)
{
    PngState* state = calloc(1, sizeof *state);
    if (state) {
        state->error = error;
        state->code = code;
    }
    return state;
}

// ---- Reading --------------------------------------------------------------------------

static void ReadBytes(png_structp png, png_bytep bytes, png_size_t count)
{
    PngState* state = png_get_io_ptr(png);
    if (state->source->read(state->source->user, bytes, count) != count) {
        state->code = kErrFileTooShort;
        png_error(png, "the file ends early");
    }
}

// Sets the transformations that give one of the raster layouts, and says which.
static RlPixels ChooseOutput(png_structp png, png_infop info)
{
    int type = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    int transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (depth == 16)
        png_set_scale_16(png);
    if (depth < 8)
        png_set_packing(png);
    if (type == PNG_COLOR_TYPE_PALETTE && !transparent)
        return RlPixelsPal8;
    if (type == PNG_COLOR_TYPE_GRAY && !transparent) {
        png_set_expand_gray_1_2_4_to_8(png);
        return RlPixelsGray8;
    }
    // Everything else becomes blue, green, red and alpha or a spare byte.
    png_set_expand(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    png_set_bgr(png);
    if (transparent || (type & PNG_COLOR_MASK_ALPHA))
        return RlPixelsBgra;
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    return RlPixelsBgrx;
}

static void ReadFacts(PngState* state, RlFrameFacts* facts)
{
    png_structp png = state->png;
    png_infop info = state->info;
    facts->width = (int32_t)png_get_image_width(png, info);
    facts->height = (int32_t)png_get_image_height(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
        facts->xDpi = (float)(x * 0.0254);
        facts->yDpi = (float)(y * 0.0254);
    }
    png_charp name = NULL;
    int compression = 0;
    png_bytep profile = NULL;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile && length > 0) {
        facts->icc = profile;
        facts->iccSize = length;
    }
    png_colorp palette = NULL;
    int count = 0;
    if (facts->pixels == RlPixelsPal8 && png_get_PLTE(png, info, &palette, &count)) {
        facts->paletteCount = count > 256 ? 256 : count;
        for (int i = 0; i < facts->paletteCount; ++i) {
            facts->palette[3 * i] = palette[i].red;
            facts->palette[3 * i + 1] = palette[i].green;
            facts->palette[3 * i + 2] = palette[i].blue;
        }
    }
}

static int DecodeFrame(PngState* state, const RlTarget* target, const RlLimits* limits, RlFrameFacts* facts)
{
    png_structp png = state->png;
    png_set_user_limits(png, limits->maxSide, limits->maxSide);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, kMaxAncillaryChunks);
    png_read_info(png, state->info);
    facts->pixels = ChooseOutput(png, state->info);
    png_read_update_info(png, state->info);
    ReadFacts(state, facts);
    size_t perPixel = facts->pixels == RlPixelsGray8 || facts->pixels == RlPixelsPal8 ? 1 : 4;
    if (png_get_rowbytes(png, state->info) != perPixel * (size_t)facts->width)
        return RlFail(state->error, kErrFileMangled, "PNG: an unexpected row layout");
    uint8_t* firstRow = NULL;
    ptrdiff_t rowStep = 0;
    int code = target->begin(target->user, facts, &firstRow, &rowStep);
    if (code != kErrNone)
        return RlFail(state->error, code, "PNG: no raster of %dx%d could be made", facts->width, facts->height);
    state->rows = malloc(sizeof(png_bytep) * (size_t)facts->height);
    if (!state->rows)
        return RlFail(state->error, kErrInsufficientMemory, "PNG: no memory for the row table");
    for (int32_t y = 0; y < facts->height; ++y)
        state->rows[y] = firstRow + rowStep * (ptrdiff_t)y;
    png_read_image(png, state->rows);
    png_read_end(png, NULL);
    return target->end(target->user);
}

int RlPngDecode(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error)
{
    PngState* state = NewState(error, kErrFileMangled);
    if (!state)
        return RlFail(error, kErrInsufficientMemory, "PNG: no memory for the decoder");
    state->source = source;
    state->largestBlock = limits->libraryMemory;
    state->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, state, LeaveWithMessage, IgnoreWarning, state,
                                          LimitedAlloc, LimitedFree);
    if (!state->png || !(state->info = png_create_info_struct(state->png))) {
        FreeState(state);
        return RlFail(error, kErrInsufficientMemory, "PNG: no memory for the decoder");
    }
    if (setjmp(png_jmpbuf(state->png))) {
        FreeState(state);
        return error->code;
    }
    png_set_read_fn(state->png, state, ReadBytes);
    int code = DecodeFrame(state, target, limits, &state->facts);
    FreeState(state);
    return code;
}

int RlPngProbe(const uint8_t* head, size_t size) { return size >= 8 && png_sig_cmp(head, 0, 8) == 0; }

// ---- Writing --------------------------------------------------------------------------

// Whether libpng is writing the length and name of an eXIf chunk (they come in one write).
static int ExifHeader(png_structp png, png_const_bytep bytes, png_size_t count)
{
    return (png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_HDR && count == 8 &&
           memcmp(bytes + 4, "eXIf", 4) == 0;
}

static void WriteBytes(png_structp png, png_bytep bytes, png_size_t count)
{
    PngState* state = png_get_io_ptr(png);
    if (ExifHeader(png, bytes, count))
        state->wroteExif = 1;
    if (state->sink->write(state->sink->user, bytes, count) != count) {
        state->code = kErrDiskFull;
        png_error(png, "the file could not be written");
    }
}

static void FlushNothing(png_structp png) { (void)png; }

// The palette written: the raster's, padded with black up to the highest index a pixel
// uses, so every pixel names an entry as readers require.
static int WritePalette(PngState* state, const RlImage* image)
{
    int highest = 0;
    for (int32_t y = 0; y < image->height; ++y) {
        const uint8_t* row = image->firstRow + image->rowStep * (ptrdiff_t)y;
        for (int32_t x = 0; x < image->width; ++x)
            highest = row[x] > highest ? row[x] : highest;
    }
    int count = image->paletteCount > highest + 1 ? image->paletteCount : highest + 1;
    count = count > 256 ? 256 : count;
    state->palette = calloc((size_t)count, 3);
    if (!state->palette)
        return RlFail(state->error, kErrInsufficientMemory, "PNG: no memory for the palette");
    if (image->palette && image->paletteCount > 0)
        memcpy(state->palette, image->palette, 3 * (size_t)(image->paletteCount < count ? image->paletteCount : count));
    png_set_PLTE(state->png, state->info, (png_const_colorp)state->palette, count);
    if (image->transparentIndex >= 0 && image->transparentIndex < count) {
        png_byte alpha[256];
        memset(alpha, 255, sizeof alpha);
        alpha[image->transparentIndex] = 0;
        png_set_tRNS(state->png, state->info, alpha, image->transparentIndex + 1, NULL);
    }
    return kErrNone;
}

static int HeaderType(RlPixels pixels)
{
    switch (pixels) {
    case RlPixelsGray8:
        return PNG_COLOR_TYPE_GRAY;
    case RlPixelsPal8:
        return PNG_COLOR_TYPE_PALETTE;
    case RlPixelsBgra:
        return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
        return PNG_COLOR_TYPE_RGB;
    }
}

// Whether the rows are filtered ahead on another thread: big non-interlaced pictures of the
// layouts libpng filters adaptively (a palette's rows go unfiltered).
static int FiltersAhead(const RlImage* image, const RlPngOptions* options)
{
    size_t bpp = image->pixels == RlPixelsGray8 ? 1 : image->pixels == RlPixelsBgra ? 4 : 3;
    if (options->plainRows || options->interlaced || image->width < 2 || image->height < 2)
        return 0;
    if (image->pixels != RlPixelsGray8 && image->pixels != RlPixelsBgrx && image->pixels != RlPixelsBgra)
        return 0;
    return (bpp * (size_t)image->width + 1) * (size_t)image->height >= kThreadedRowBytes;
}

static void WriteIdat(PngState* state, size_t size)
{
    png_write_chunk(state->png, (png_const_bytep) "IDAT", state->idat, size);
    state->zstream.next_out = state->idat;
    state->zstream.avail_out = kIdatBytes;
}

// The image data as libpng writes it: one deflate stream with libpng's settings for
// filtered rows, fed a row a call, cut into IDAT chunks whenever the buffer libpng uses
// fills, then IEND.
static int CompressRows(PngState* state, const RlImage* image, const RlPngOptions* options)
{
    int level = options->compressionLevel < 0   ? PNG_Z_DEFAULT_COMPRESSION
                : options->compressionLevel > 9 ? 9
                                                : options->compressionLevel;
    state->idat = malloc(kIdatBytes);
    state->filtered = RlPngRowsStart(image, 1);
    if (!state->idat || !state->filtered)
        return RlFail(state->error, kErrInsufficientMemory, "PNG: no memory for the rows");
    z_stream* z = &state->zstream;
    if (deflateInit2(z, level, Z_DEFLATED, 15, 8, PNG_Z_DEFAULT_STRATEGY) != Z_OK)
        return RlFail(state->error, kErrInsufficientMemory, "PNG: no memory for the compressor");
    state->zstreamOpen = 1;
    z->next_out = state->idat;
    z->avail_out = kIdatBytes;
    const size_t length = RlPngRowsLength(state->filtered);
    for (int32_t y = 0; y < image->height; ++y) {
        z->next_in = (Bytef*)RlPngRowsNext(state->filtered);
        z->avail_in = (uInt)length;
        for (;;) {
            if (deflate(z, Z_NO_FLUSH) != Z_OK)
                return RlFail(state->error, kErrParameterBad, "PNG: the compressor failed");
            if (z->avail_out == 0)
                WriteIdat(state, kIdatBytes);
            if (z->avail_in == 0)
                break;
        }
    }
    for (;;) {
        int done = deflate(z, Z_FINISH);
        if (done != Z_OK && done != Z_STREAM_END)
            return RlFail(state->error, kErrParameterBad, "PNG: the compressor failed");
        if (z->avail_out == 0) {
            WriteIdat(state, kIdatBytes);
            if (done == Z_OK)
                continue;
        }
        if (done == Z_STREAM_END)
            break;
    }
    if (z->avail_out < kIdatBytes)
        WriteIdat(state, kIdatBytes - z->avail_out);
    // The Exif block goes after the image data only when libpng did not put it before.
    if (options->exif && options->exifSize > 0 && !state->wroteExif)
        png_write_chunk(state->png, (png_const_bytep) "eXIf", options->exif, options->exifSize);
    png_write_chunk(state->png, (png_const_bytep) "IEND", NULL, 0);
    return kErrNone;
}

static int EncodeFrame(PngState* state, const RlImage* image, const RlPngOptions* options)
{
    png_structp png = state->png;
    png_infop info = state->info;
    png_set_write_fn(png, state, WriteBytes, FlushNothing);
    if (options->compressionLevel >= 0)
        png_set_compression_level(png, options->compressionLevel > 9 ? 9 : options->compressionLevel);
    png_set_IHDR(png, info, (png_uint_32)image->width, (png_uint_32)image->height, 8, HeaderType(image->pixels),
                 options->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (image->pixels == RlPixelsPal8) {
        int code = WritePalette(state, image);
        if (code != kErrNone)
            return code;
    }
    if (image->xDpi > 0 && image->yDpi > 0)
        png_set_pHYs(png, info, (png_uint_32)(image->xDpi / 0.0254 + 0.5), (png_uint_32)(image->yDpi / 0.0254 + 0.5),
                     PNG_RESOLUTION_METER);
    if (image->icc && image->iccSize > 0)
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image->icc, image->iccSize);
    if (options->exif && options->exifSize > 0)
        png_set_eXIf_1(png, info, options->exifSize, (png_bytep)options->exif);
    if (options->xmp && options->xmp[0]) {
        png_text text;
        memset(&text, 0, sizeof text);
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = (png_charp) "XML:com.adobe.xmp";
        text.text = (png_charp)options->xmp;
        text.itxt_length = strlen(options->xmp);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    if (FiltersAhead(image, options))
        return CompressRows(state, image, options);
    if (image->pixels == RlPixelsBgrx || image->pixels == RlPixelsBgra)
        png_set_bgr(png);
    if (image->pixels == RlPixelsBgrx)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    state->rows = malloc(sizeof(png_bytep) * (size_t)image->height);
    if (!state->rows)
        return RlFail(state->error, kErrInsufficientMemory, "PNG: no memory for the row table");
    for (int32_t y = 0; y < image->height; ++y)
        state->rows[y] = (png_bytep)(image->firstRow + image->rowStep * (ptrdiff_t)y);
    png_write_image(png, state->rows);
    // Everything of the info went out before the image data. Given the info again, libpng
    // writes its eXIf chunk a second time, and a file may hold only one.
    png_write_end(png, state->wroteExif ? NULL : info);
    return kErrNone;
}

int RlPngEncode(const RlSink* sink, const RlImage* image, const RlPngOptions* options, RlError* error)
{
    if (image->pixels == RlPixelsKymc)
        return RlFail(error, kErrCmykUnsupported, "PNG: CMYK pictures cannot be saved as PNG");
    PngState* state = NewState(error, kErrParameterBad);
    if (!state)
        return RlFail(error, kErrInsufficientMemory, "PNG: no memory for the encoder");
    state->writing = 1;
    state->sink = sink;
    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, LeaveWithMessage, IgnoreWarning);
    if (!state->png || !(state->info = png_create_info_struct(state->png))) {
        FreeState(state);
        return RlFail(error, kErrInsufficientMemory, "PNG: no memory for the encoder");
    }
    if (setjmp(png_jmpbuf(state->png))) {
        FreeState(state);
        return error->code;
    }
    // A profile carried from another file that libpng finds faulty is left out, not fatal.
    png_set_benign_errors(state->png, 1);
    int code = EncodeFrame(state, image, options);
    FreeState(state);
    return code;
}
