// JPEG through libjpeg-turbo. The library leaves a failed call by longjmp: every call into
// it is made from this file, whose frames are all C, and the state a jump must find is kept
// in one block allocated before the jump target is set.
// madvise's huge-page advice is outside strict ISO C.
#define _DEFAULT_SOURCE
#include "pipeDevices/Rasterloom/Codec.h"

// jpeglib.h needs FILE declared first.
#include <stdio.h>

#include <jerror.h>
#include <jpeglib.h>
// The entropy coder's interface, for the pass that counts symbols; the zigzag order and the
// builder of optimal tables are the library's exported internals of the same version.
#include <jpegint.h>
void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* table, long frequencies[]);
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

enum {
    kChunk = 65536,
    // A progressive file may hold any number of scans, each a pass over every coefficient;
    // real files have a dozen.
    kMaxScans = 1000,
    // Rows handed to the compressor at a time: one group of its largest sampling.
    kRowBatch = 16,
};

typedef struct JpegErrors {
    struct jpeg_error_mgr manager;
    jmp_buf exit;
    RlError* error;
    int code; // the code of the next failure when it is not the library's own
} JpegErrors;

typedef struct JpegInput {
    struct jpeg_source_mgr manager;
    const RlSource* source;
    int pastPixels; // the pixels are complete: a missing end marker is no damage
    // Only checking the stream (RlJpegCheck): its one scan's last row read stands for the
    // pixels being complete, as the last row decoded does in a decode.
    j_decompress_ptr checking;
    // Up to kChunk bytes, no more than the source holds: a decode made ready at a load keeps
    // its buffer while the pixels wait, so a small file's stays small.
    JOCTET* bytes;
    size_t room;
} JpegInput;

typedef struct JpegOutput {
    struct jpeg_destination_mgr manager;
    const RlSink* sink;
    JOCTET bytes[kChunk];
} JpegOutput;

// ---- Errors ---------------------------------------------------------------------------

static void LeaveWithMessage(j_common_ptr cinfo)
{
    JpegErrors* errors = (JpegErrors*)cinfo->err;
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    int code = errors->code;
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        code = kErrInsufficientMemory;
    RlFail(errors->error, code, "JPEG: %s", text);
    longjmp(errors->exit, 1);
}

// Warnings are counted, never printed: a server has no console to print them to.
static void CountMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        cinfo->err->num_warnings++;
}

static void Leave(j_common_ptr cinfo, int code, int messageCode)
{
    JpegErrors* errors = (JpegErrors*)cinfo->err;
    errors->code = code;
    cinfo->err->msg_code = messageCode;
    LeaveWithMessage(cinfo);
}

static void SetUpErrors(JpegErrors* errors, RlError* error, int code)
{
    jpeg_std_error(&errors->manager);
    errors->manager.error_exit = LeaveWithMessage;
    errors->manager.emit_message = CountMessage;
    errors->error = error;
    errors->code = code;
}

// ---- Reading --------------------------------------------------------------------------

static void StartInput(j_decompress_ptr cinfo) { (void)cinfo; }

static boolean FillInput(j_decompress_ptr cinfo)
{
    JpegInput* input = (JpegInput*)cinfo->src;
    size_t got = input->source->read(input->source->user, input->bytes, input->room);
    if (got == 0) {
        if (input->checking && input->checking->input_iMCU_row >= input->checking->total_iMCU_rows)
            input->pastPixels = 1;
        if (!input->pastPixels)
            Leave((j_common_ptr)cinfo, kErrFileTooShort, JWRN_JPEG_EOF);
        // The pixels are all there: an end marker stands in for the missing one.
        input->bytes[0] = 0xFF;
        input->bytes[1] = JPEG_EOI;
        got = 2;
    }
    input->manager.next_input_byte = input->bytes;
    input->manager.bytes_in_buffer = got;
    return TRUE;
}

static void SkipInput(j_decompress_ptr cinfo, long count)
{
    struct jpeg_source_mgr* manager = cinfo->src;
    while (count > (long)manager->bytes_in_buffer) {
        count -= (long)manager->bytes_in_buffer;
        FillInput(cinfo);
    }
    if (count > 0) {
        manager->next_input_byte += count;
        manager->bytes_in_buffer -= (size_t)count;
    }
}

static void EndInput(j_decompress_ptr cinfo) { (void)cinfo; }

static void WatchScans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && ((j_decompress_ptr)cinfo)->input_scan_number > kMaxScans)
        Leave(cinfo, kErrFileMangled, JERR_BAD_PROGRESSION);
}

// Ink values from a decoded CMYK row: files follow the Adobe convention of inverted samples.
static void StoreCmykRow(uint8_t* target, const JSAMPLE* cmyk, JDIMENSION width)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, target += 4) {
        target[0] = (uint8_t)(255 - cmyk[3]);
        target[1] = (uint8_t)(255 - cmyk[2]);
        target[2] = (uint8_t)(255 - cmyk[1]);
        target[3] = (uint8_t)(255 - cmyk[0]);
    }
}

static float DotsPerInch(int unit, unsigned density)
{
    if (unit == 1)
        return (float)density;
    if (unit == 2)
        return (float)density * 2.54f;
    return 0.0f;
}

// The library keeps every coefficient of the picture while it reads and writes progressive
// scans (single-scan saves make their optimised tables without them): arrays of tens of
// megabytes that malloc maps page by page, each first touch of a page a fault. Asked for in
// huge pages they fault a few dozen times instead of tens of thousands, a third of the time
// of a large save on this platform.
typedef struct WholeArrays {
    jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
    void (*realize)(j_common_ptr);
    jvirt_barray_ptr arrays[MAX_COMPONENTS];
    JDIMENSION blocksPerRow[MAX_COMPONENTS];
    JDIMENSION rows[MAX_COMPONENTS];
    int count;
    // The coefficients are decoded only to be dropped (a check): the arrays need not start
    // zero, which the entropy decoder otherwise relies on.
    int unzeroed;
} WholeArrays;

static jvirt_barray_ptr RequestWholeArray(j_common_ptr cinfo, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                          JDIMENSION rows, JDIMENSION maxAccess)
{
    WholeArrays* whole = (WholeArrays*)cinfo->client_data;
    jvirt_barray_ptr array = whole->request(cinfo, pool, preZero && !whole->unzeroed, blocksPerRow, rows, maxAccess);
    if (whole->count < MAX_COMPONENTS) {
        whole->arrays[whole->count] = array;
        whole->blocksPerRow[whole->count] = blocksPerRow;
        whole->rows[whole->count++] = rows;
    }
    return array;
}

static void AdviseHugePages(const void* start, size_t bytes)
{
    const uintptr_t huge = (uintptr_t)2 << 20;
    uintptr_t first = ((uintptr_t)start + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t)start + bytes) & ~(huge - 1);
    if (end > first)
        madvise((void*)first, end - first, MADV_HUGEPAGE);
}

// Once realised, every array lies in memory whole (the library has no backing store): its
// rows are runs of consecutive blocks, one run per allocation. Opening the first row for
// writing is what the first pass over the coefficients does next anyway.
static void RealizeWholeArrays(j_common_ptr cinfo)
{
    WholeArrays* whole = (WholeArrays*)cinfo->client_data;
    whole->realize(cinfo);
    for (int i = 0; i < whole->count; ++i) {
        JBLOCKARRAY rows = cinfo->mem->access_virt_barray(cinfo, whole->arrays[i], 0, 1, TRUE);
        JDIMENSION width = whole->blocksPerRow[i], count = whole->rows[i];
        for (JDIMENSION first = 0, end = 0; first < count; first = end) {
            for (end = first + 1; end < count && rows[end] == rows[end - 1] + width;)
                ++end;
            AdviseHugePages(rows[first], (size_t)(end - first) * width * sizeof(JBLOCK));
        }
    }
}

static void AskForHugeArrays(j_common_ptr cinfo, WholeArrays* whole)
{
    cinfo->client_data = whole;
    whole->request = cinfo->mem->request_virt_barray;
    whole->realize = cinfo->mem->realize_virt_arrays;
    cinfo->mem->request_virt_barray = RequestWholeArray;
    cinfo->mem->realize_virt_arrays = RealizeWholeArrays;
}

typedef struct JpegDecodeState {
    struct jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegInput input;
    JOCTET* icc;
    JSAMPLE* cmykRow;
    RlFrameFacts facts;
    WholeArrays whole;
    struct jpeg_progress_mgr progress;
    RlSource heldSource; // a prepared decode's (RlJpegPrepare): the caller's may be gone
    int created;
} JpegDecodeState;

static void FreeDecodeState(JpegDecodeState* state)
{
    if (state->created)
        jpeg_destroy_decompress(&state->cinfo);
    free(state->icc);
    free(state->cmykRow);
    free(state->input.bytes);
    free(state);
}

// Chooses the decoded form from the file's colour space.
static void ChooseOutput(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo->out_color_space = JCS_GRAYSCALE;
        state->facts.pixels = RlPixelsGray8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        state->facts.pixels = RlPixelsKymc;
        break;
    default:
        cinfo->out_color_space = JCS_EXT_BGRX;
        state->facts.pixels = RlPixelsBgrx;
        break;
    }
}

// The strongest DCT reduction that keeps both sides at least the asked size.
static void ChooseReduction(j_decompress_ptr cinfo, int32_t atLeastWidth, int32_t atLeastHeight)
{
    unsigned denominator = 1;
    for (unsigned d = 8; d > 1; d /= 2) {
        const uint64_t width = ((uint64_t)cinfo->image_width + d - 1) / d;
        const uint64_t height = ((uint64_t)cinfo->image_height + d - 1) / d;
        if (width >= (uint64_t)(atLeastWidth > 0 ? atLeastWidth : 0) &&
            height >= (uint64_t)(atLeastHeight > 0 ? atLeastHeight : 0) && (atLeastWidth > 0 || atLeastHeight > 0)) {
            denominator = d;
            break;
        }
    }
    cinfo->scale_num = 1;
    cinfo->scale_denom = denominator;
    jpeg_calc_output_dimensions(cinfo);
}

static int ReadHeader(JpegDecodeState* state, const RlLimits* limits, int32_t atLeastWidth, int32_t atLeastHeight)
{
    j_decompress_ptr cinfo = &state->cinfo;
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->image_width > limits->maxSide || cinfo->image_height > limits->maxSide)
        return RlFail(state->errors.error, kErrFileMangled, "JPEG: a side of %ux%u is larger than %u",
                      cinfo->image_width, cinfo->image_height, limits->maxSide);
    if (cinfo->progressive_mode || cinfo->buffered_image) {
        // Every coefficient is buffered between scans: refuse before the frame is made.
        uint64_t bytes = 0;
        for (int i = 0; i < cinfo->num_components; ++i)
            bytes += (uint64_t)(cinfo->comp_info[i].width_in_blocks + 1) * (cinfo->comp_info[i].height_in_blocks + 1) *
                     DCTSIZE2 * sizeof(JCOEF);
        if (bytes > limits->libraryMemory)
            return RlFail(state->errors.error, kErrInsufficientMemory,
                          "JPEG: the progressive picture of %ux%u needs %llu MiB of coefficients, more than allowed",
                          cinfo->image_width, cinfo->image_height, (unsigned long long)(bytes >> 20));
        for (int i = 0; i < cinfo->num_components && i < 4; ++i) {
            state->facts.workSides[i][0] = (int32_t)(cinfo->comp_info[i].width_in_blocks + 1) * DCTSIZE;
            state->facts.workSides[i][1] = (int32_t)(cinfo->comp_info[i].height_in_blocks + 1) * DCTSIZE;
            state->facts.workArrays = i + 1;
        }
    }
    ChooseOutput(state);
    ChooseReduction(cinfo, atLeastWidth, atLeastHeight);
    state->facts.width = (int32_t)cinfo->output_width;
    state->facts.height = (int32_t)cinfo->output_height;
    if (cinfo->saw_JFIF_marker) {
        state->facts.xDpi = DotsPerInch(cinfo->density_unit, cinfo->X_density);
        state->facts.yDpi = DotsPerInch(cinfo->density_unit, cinfo->Y_density);
    }
    unsigned int iccSize = 0;
    if (jpeg_read_icc_profile(cinfo, &state->icc, &iccSize)) {
        state->facts.icc = state->icc;
        state->facts.iccSize = iccSize;
    }
    return kErrNone;
}

// Huffman codes are at least a bit long and every 8x8 block of every component starts with
// one, so a file shorter than a bit a block cannot hold the picture it declares: refused
// before its frame or a progressive file's coefficients are made. Arithmetic coding is
// held to the same bound: it can code a flat picture in less, and such a file is refused
// with the rest, since without the bound a few hundred bytes declare gigabytes of work.
static int CheckLength(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    uint64_t blocks = 0;
    for (int i = 0; i < cinfo->num_components; ++i)
        blocks += (uint64_t)cinfo->comp_info[i].width_in_blocks * cinfo->comp_info[i].height_in_blocks;
    const int64_t size = state->input.source->size(state->input.source->user);
    if (size < 0 || (uint64_t)size >= blocks / 8)
        return kErrNone;
    return RlFail(state->errors.error, kErrFileTooShort,
                  "JPEG: %lld bytes cannot hold the %ux%u picture the file declares", (long long)size,
                  cinfo->image_width, cinfo->image_height);
}

// Blocks each byte of a file of several scans may have decoded, all scans together. Every
// scan is a pass over the blocks of its components, however few bytes it holds (a
// progressive scan skips runs of empty blocks in a few bits), so a small file could ask for
// up to kMaxScans passes over the largest picture it may declare. The smallest real files,
// flat pictures in the usual six to ten scans, decode some 25 blocks a byte; photos far fewer.
enum { kScanBlocksPerByte = 128 };

// Markers the walk tells apart: the start of a scan, and those without a segment besides
// the restarts and the end.
enum { kMarkerSos = 0xDA, kMarkerSoi = 0xD8, kMarkerTem = 0x01 };

typedef struct ScanWalk {
    const jpeg_component_info* components;
    int componentCount;
    uint64_t largestBlocks;
    uint64_t blocks; // decoded by the scans so far
    int scans;
    uint8_t header[12]; // an SOS segment's first bytes after its length
    unsigned headerSize;
} ScanWalk;

static void CountScan(ScanWalk* walk)
{
    walk->scans++;
    const unsigned inScan = walk->headerSize > 0 ? walk->header[0] : 0;
    for (unsigned i = 0; i < inScan && i < MAX_COMPS_IN_SCAN && 1 + 2 * i < walk->headerSize; ++i) {
        uint64_t blocks = walk->largestBlocks; // an unknown component: the decode refuses it
        for (int c = 0; c < walk->componentCount; ++c)
            if (walk->components[c].component_id == walk->header[1 + 2 * i])
                blocks = (uint64_t)walk->components[c].width_in_blocks * walk->components[c].height_in_blocks;
        walk->blocks += blocks;
    }
}

// Reads the file's markers as the decoder will (segments skipped by their lengths, coded
// data up to the next marker) and adds up the blocks its scans decode, up to the end
// marker, the file's end or the scan the decoder stops at. The source is left where it was.
static void WalkScans(const RlSource* source, ScanWalk* walk)
{
    const int64_t resume = source->tell(source->user);
    if (resume < 0 || source->seek(source->user, 0) != 0)
        return;
    uint8_t* bytes = malloc(kChunk);
    enum { kData, kMarker, kLengthHigh, kLengthLow, kSegment } phase = kData;
    unsigned marker = 0;
    size_t left = 0; // bytes of the current segment still to pass
    int ended = !bytes;
    while (!ended) {
        const size_t got = source->read(source->user, bytes, kChunk);
        if (got == 0)
            break;
        for (size_t i = 0; i < got && !ended; ++i) {
            const uint8_t byte = bytes[i];
            switch (phase) {
            case kData:
                if (byte == 0xFF)
                    phase = kMarker;
                break;
            case kMarker:
                // Fill bytes, stuffed zeros, restarts and markers without a segment.
                if (byte == 0xFF)
                    break;
                phase = kData;
                if (byte == JPEG_EOI) {
                    ended = 1;
                } else if (byte != 0 && byte != kMarkerTem && byte != kMarkerSoi &&
                           !(byte >= JPEG_RST0 && byte <= JPEG_RST0 + 7)) {
                    marker = byte;
                    phase = kLengthHigh;
                }
                break;
            case kLengthHigh:
                left = (size_t)byte << 8;
                phase = kLengthLow;
                break;
            case kLengthLow:
                left |= byte;
                left = left >= 2 ? left - 2 : 0;
                walk->headerSize = 0;
                phase = left > 0 ? kSegment : kData;
                if (left == 0 && marker == kMarkerSos)
                    CountScan(walk);
                break;
            case kSegment:
                if (marker == kMarkerSos && walk->headerSize < sizeof walk->header)
                    walk->header[walk->headerSize++] = byte;
                if (--left == 0) {
                    phase = kData;
                    if (marker == kMarkerSos)
                        CountScan(walk);
                }
                break;
            }
            ended = ended || walk->scans > kMaxScans;
        }
    }
    free(bytes);
    source->seek(source->user, resume);
}

// A file of several scans decodes every block once a scan: a file too small for the
// blocks its scans decode is refused before any is decoded, as a short file is.
static int CheckScanWork(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    if (!cinfo->progressive_mode && !cinfo->inputctl->has_multiple_scans)
        return kErrNone;
    const RlSource* source = state->input.source;
    const int64_t size = source->size(source->user);
    if (size < 0 || !source->seek || !source->tell)
        return kErrNone;
    ScanWalk walk = {cinfo->comp_info, cinfo->num_components, 0, 0, 0, {0}, 0};
    for (int i = 0; i < cinfo->num_components; ++i) {
        const uint64_t blocks = (uint64_t)cinfo->comp_info[i].width_in_blocks * cinfo->comp_info[i].height_in_blocks;
        if (blocks > walk.largestBlocks)
            walk.largestBlocks = blocks;
    }
    WalkScans(source, &walk);
    if (walk.blocks / kScanBlocksPerByte <= (uint64_t)size)
        return kErrNone;
    return RlFail(state->errors.error, kErrFileTooShort,
                  "JPEG: %lld bytes cannot hold the %d scans of the %ux%u picture the file declares", (long long)size,
                  walk.scans, cinfo->image_width, cinfo->image_height);
}

// Sets up every stage of the decode: for a single-scan file all the memory the rows take is
// allocated here, and no coded data is read yet.
static void StartPixels(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    jpeg_start_decompress(cinfo);
    if (state->facts.pixels == RlPixelsKymc) {
        state->cmykRow = malloc((size_t)cinfo->output_width * 4);
        if (!state->cmykRow)
            Leave((j_common_ptr)cinfo, kErrInsufficientMemory, JERR_OUT_OF_MEMORY);
    }
}

static void ReadRows(JpegDecodeState* state, const RlTarget* target, uint8_t* firstRow, ptrdiff_t rowStep)
{
    j_decompress_ptr cinfo = &state->cinfo;
    while (cinfo->output_scanline < cinfo->output_height) {
        uint8_t* row = firstRow + rowStep * (ptrdiff_t)cinfo->output_scanline;
        if (state->cmykRow) {
            JSAMPROW rows[1] = {state->cmykRow};
            if (jpeg_read_scanlines(cinfo, rows, 1) == 1) {
                StoreCmykRow(row, state->cmykRow, cinfo->output_width);
                if (target->rows)
                    target->rows(target->user, row, rowStep, 1);
            }
            continue;
        }
        JSAMPROW rows[16];
        JDIMENSION count = cinfo->rec_outbuf_height < 16 ? (JDIMENSION)cinfo->rec_outbuf_height : 16;
        if (count > cinfo->output_height - cinfo->output_scanline)
            count = cinfo->output_height - cinfo->output_scanline;
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = row + rowStep * (ptrdiff_t)i;
        const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, count);
        if (target->rows && got > 0)
            target->rows(target->user, row, rowStep, (int32_t)got);
    }
    state->input.pastPixels = 1;
    jpeg_finish_decompress(cinfo);
}

static void ReadPixels(JpegDecodeState* state, const RlTarget* target, uint8_t* firstRow, ptrdiff_t rowStep)
{
    StartPixels(state);
    ReadRows(state, target, firstRow, rowStep);
}

int RlJpegDecode(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error)
{
    return RlJpegDecodeReduced(source, target, limits, 0, 0, error);
}

// The coefficients of one picture a check may hold; larger pictures are decoded instead.
enum { kMaxCheckedCoefficientBytes = 64 << 20 };

// Reads the stream as a decode does without making pixels: every coefficient is
// entropy-decoded into the library's arrays and dropped, with no transform, colour
// conversion or rows.
static void CheckStream(JpegDecodeState* state)
{
    state->input.checking = &state->cinfo;
    state->whole.unzeroed = 1;
    jpeg_read_coefficients(&state->cinfo);
    state->input.pastPixels = 1;
    jpeg_finish_decompress(&state->cinfo);
}

// Whether the check can stand for a decode: one scan holding every component (a decode of
// more reads them all before its first row, a different order of reads), coefficients of a
// bounded size, and nothing the decode's later stages could refuse (colour spaces it
// converts, whole sampling ratios its upsampler takes).
static int Checkable(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    if (cinfo->progressive_mode || cinfo->inputctl->has_multiple_scans || cinfo->scale_denom != 1)
        return 0;
    const J_COLOR_SPACE space = cinfo->jpeg_color_space;
    const int components = cinfo->num_components;
    if (!((space == JCS_GRAYSCALE && components == 1) ||
          ((space == JCS_YCbCr || space == JCS_RGB) && components == 3) ||
          ((space == JCS_CMYK || space == JCS_YCCK) && components == 4)))
        return 0;
    uint64_t bytes = 0;
    for (int i = 0; i < components; ++i) {
        const jpeg_component_info* component = &cinfo->comp_info[i];
        if (cinfo->max_h_samp_factor % component->h_samp_factor || cinfo->max_v_samp_factor % component->v_samp_factor)
            return 0;
        bytes += (uint64_t)component->width_in_blocks * component->height_in_blocks * sizeof(JBLOCK);
    }
    return bytes <= kMaxCheckedCoefficientBytes;
}

// What a run does past the header: decode the pixels, read the stream through without
// making them, or stop once the file is held to the bounds a decode's frame waits for.
typedef enum RunMode { kRunDecode, kRunCheck, kRunBounds } RunMode;

static int Run(const RlSource* source, const RlTarget* target, const RlLimits* limits, int32_t atLeastWidth,
               int32_t atLeastHeight, RunMode mode, RlError* error);

int RlJpegDecodeReduced(const RlSource* source, const RlTarget* target, const RlLimits* limits, int32_t atLeastWidth,
                        int32_t atLeastHeight, RlError* error)
{
    return Run(source, target, limits, atLeastWidth, atLeastHeight, kRunDecode, error);
}

int RlJpegCheck(const RlSource* source, const RlTarget* target, const RlLimits* limits, RlError* error)
{
    return Run(source, target, limits, 0, 0, kRunCheck, error);
}

int RlJpegCheckBounds(const RlSource* source, const RlLimits* limits, RlError* error)
{
    return Run(source, NULL, limits, 0, 0, kRunBounds, error);
}

// The decompressor over source; the caller has set up its errors and their jump target.
static void CreateDecoder(JpegDecodeState* state, const RlSource* source, const RlLimits* limits)
{
    // Marked first: a creation that runs out of memory part way leaves the library's memory
    // manager behind, and destroying the zeroed object is harmless.
    state->created = 1;
    jpeg_create_decompress(&state->cinfo);
    AskForHugeArrays((j_common_ptr)&state->cinfo, &state->whole);
    state->cinfo.mem->max_memory_to_use = (long)limits->libraryMemory;
    state->input.source = source;
    // Two bytes at least: the end marker that stands in for a missing one.
    const int64_t size = source->size(source->user);
    state->input.room = size >= 0 && size < kChunk ? (size_t)size + 2 : kChunk;
    state->input.bytes = malloc(state->input.room);
    if (!state->input.bytes)
        Leave((j_common_ptr)&state->cinfo, kErrInsufficientMemory, JERR_OUT_OF_MEMORY);
    state->input.manager.init_source = StartInput;
    state->input.manager.fill_input_buffer = FillInput;
    state->input.manager.skip_input_data = SkipInput;
    state->input.manager.resync_to_restart = jpeg_resync_to_restart;
    state->input.manager.term_source = EndInput;
    state->cinfo.src = &state->input.manager;
    state->progress.progress_monitor = WatchScans;
    state->cinfo.progress = &state->progress;
}

// The check keeps every coefficient while it reads (two bytes a sample, each component's
// blocks rounded up to whole MCUs as the library allocates them): the target counts them.
static void CountCheckedCoefficients(JpegDecodeState* state)
{
    j_decompress_ptr cinfo = &state->cinfo;
    for (int i = 0; i < cinfo->num_components && i < 4; ++i) {
        const jpeg_component_info* component = &cinfo->comp_info[i];
        const JDIMENSION across = (component->width_in_blocks + component->h_samp_factor - 1) /
                                  component->h_samp_factor * component->h_samp_factor;
        const JDIMENSION down = (component->height_in_blocks + component->v_samp_factor - 1) /
                                component->v_samp_factor * component->v_samp_factor;
        state->facts.workSides[i][0] = (int32_t)across * DCTSIZE;
        state->facts.workSides[i][1] = (int32_t)down * DCTSIZE;
        state->facts.workArrays = i + 1;
    }
}

static int Run(const RlSource* source, const RlTarget* target, const RlLimits* limits, int32_t atLeastWidth,
               int32_t atLeastHeight, RunMode mode, RlError* error)
{
    const int check = mode == kRunCheck;
    JpegDecodeState* state = calloc(1, sizeof *state);
    if (!state)
        return RlFail(error, kErrInsufficientMemory, "JPEG: no memory for the decoder");
    SetUpErrors(&state->errors, error, kErrFileMangled);
    state->cinfo.err = &state->errors.manager;
    if (setjmp(state->errors.exit)) {
        int code = error->code;
        FreeDecodeState(state);
        return code;
    }
    CreateDecoder(state, source, limits);

    int code = ReadHeader(state, limits, atLeastWidth, atLeastHeight);
    if (code == kErrNone)
        code = CheckLength(state);
    if (code == kErrNone && check && !Checkable(state)) {
        FreeDecodeState(state);
        return kRlNotChecked;
    }
    if (code == kErrNone && check)
        CountCheckedCoefficients(state);
    else if (code == kErrNone)
        code = CheckScanWork(state);
    if (mode == kRunBounds) {
        FreeDecodeState(state);
        return code;
    }
    uint8_t* firstRow = NULL;
    ptrdiff_t rowStep = 0;
    if (code == kErrNone) {
        code = target->begin(target->user, &state->facts, &firstRow, &rowStep);
        if (code != kErrNone)
            RlFail(error, code, "JPEG: no raster of %dx%d could be made", state->facts.width, state->facts.height);
    }
    if (code == kErrNone) {
        if (check)
            CheckStream(state);
        else
            ReadPixels(state, target, firstRow, rowStep);
        code = target->end(target->user);
    }
    FreeDecodeState(state);
    return code;
}

struct RlJpegPrepared {
    JpegDecodeState* state;
};

int RlJpegPrepare(const RlSource* source, const RlLimits* limits, RlJpegPrepared** out, int32_t* width, int32_t* height,
                  RlError* error)
{
    *out = NULL;
    RlJpegPrepared* prepared = calloc(1, sizeof *prepared);
    JpegDecodeState* state = prepared ? calloc(1, sizeof *state) : NULL;
    if (!state) {
        free(prepared);
        return RlFail(error, kErrInsufficientMemory, "JPEG: no memory for the decoder");
    }
    prepared->state = state;
    state->heldSource = *source;
    SetUpErrors(&state->errors, error, kErrFileMangled);
    state->cinfo.err = &state->errors.manager;
    if (setjmp(state->errors.exit)) {
        RlJpegDiscard(prepared);
        return error->code;
    }
    CreateDecoder(state, &state->heldSource, limits);
    int code = ReadHeader(state, limits, 0, 0);
    if (code == kErrNone)
        code = CheckLength(state);
    if (code == kErrNone &&
        (state->cinfo.progressive_mode || state->cinfo.buffered_image || state->cinfo.inputctl->has_multiple_scans))
        code = RlFail(error, kErrParameterBad, "JPEG: a file of several scans reads them all before its first row");
    if (code != kErrNone) {
        RlJpegDiscard(prepared);
        return code;
    }
    StartPixels(state);
    *width = state->facts.width;
    *height = state->facts.height;
    *out = prepared;
    return kErrNone;
}

int RlJpegFinish(RlJpegPrepared* prepared, const RlTarget* target, uint8_t* firstRow, ptrdiff_t rowStep, RlError* error)
{
    JpegDecodeState* state = prepared->state;
    // The jump target and the error record are this call's, not the preparation's.
    state->errors.error = error;
    state->errors.code = kErrFileMangled;
    if (setjmp(state->errors.exit))
        return error->code;
    ReadRows(state, target, firstRow, rowStep);
    return kErrNone;
}

void RlJpegDiscard(RlJpegPrepared* prepared)
{
    if (!prepared)
        return;
    FreeDecodeState(prepared->state);
    free(prepared);
}

int RlJpegProbe(const uint8_t* head, size_t size)
{
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// ---- Writing --------------------------------------------------------------------------

static void StartOutput(j_compress_ptr cinfo)
{
    JpegOutput* output = (JpegOutput*)cinfo->dest;
    output->manager.next_output_byte = output->bytes;
    output->manager.free_in_buffer = kChunk;
}

static void WriteOut(j_compress_ptr cinfo, size_t count)
{
    JpegOutput* output = (JpegOutput*)cinfo->dest;
    if (output->sink->write(output->sink->user, output->bytes, count) != count)
        Leave((j_common_ptr)cinfo, kErrDiskFull, JERR_FILE_WRITE);
}

static boolean EmptyOutput(j_compress_ptr cinfo)
{
    WriteOut(cinfo, kChunk);
    StartOutput(cinfo);
    return TRUE;
}

static void EndOutput(j_compress_ptr cinfo)
{
    JpegOutput* output = (JpegOutput*)cinfo->dest;
    size_t count = kChunk - output->manager.free_in_buffer;
    if (count > 0)
        WriteOut(cinfo, count);
}

typedef struct JpegEncodeState {
    struct jpeg_compress_struct cinfo;
    JpegErrors errors;
    JpegOutput output;
    JSAMPLE* row;                // a converted row when the raster's own rows cannot be handed over
    struct SymbolCounts* counts; // the counting pass's, while it runs
    WholeArrays whole;
    int created;
} JpegEncodeState;

static void FreeEncodeState(JpegEncodeState* state)
{
    if (state->created)
        jpeg_destroy_compress(&state->cinfo);
    free(state->row);
    free(state->counts);
    free(state);
}

// The colour space the file gets, or -1 when the raster's colours cannot become it.
static J_COLOR_SPACE FileSpace(RlPixels pixels, RlJpegColorSpace wanted)
{
    int cmyk = pixels == RlPixelsKymc;
    switch (wanted) {
    case RlJpegStd:
        return cmyk ? JCS_CMYK : pixels == RlPixelsGray8 ? JCS_GRAYSCALE : JCS_YCbCr;
    case RlJpegGray:
        return cmyk ? (J_COLOR_SPACE)-1 : JCS_GRAYSCALE;
    case RlJpegRgb:
        return cmyk ? (J_COLOR_SPACE)-1 : JCS_RGB;
    case RlJpegYuv:
        return cmyk ? (J_COLOR_SPACE)-1 : JCS_YCbCr;
    case RlJpegCmyk:
        return cmyk ? JCS_CMYK : (J_COLOR_SPACE)-1;
    case RlJpegYcck:
        return cmyk ? JCS_YCCK : (J_COLOR_SPACE)-1;
    }
    return (J_COLOR_SPACE)-1;
}

// The form rows are handed to the library in: the raster's own where the library takes it.
static J_COLOR_SPACE InputSpace(RlPixels pixels, J_COLOR_SPACE file, int* components)
{
    *components = 4;
    switch (pixels) {
    case RlPixelsGray8:
        if (file == JCS_GRAYSCALE) {
            *components = 1;
            return JCS_GRAYSCALE;
        }
        return JCS_EXT_BGRX;
    case RlPixelsBgra:
        return JCS_EXT_BGRA;
    case RlPixelsKymc:
        return JCS_CMYK;
    default:
        return JCS_EXT_BGRX;
    }
}

// Fills the row buffer from raster row y when the raster's rows are not the input form.
static const JSAMPLE* InputRow(JpegEncodeState* state, const RlImage* image, int y)
{
    const uint8_t* source = image->firstRow + image->rowStep * (ptrdiff_t)y;
    JSAMPLE* row = state->row;
    if (!row)
        return source;
    int width = image->width;
    for (int x = 0; x < width; ++x, row += 4) {
        switch (image->pixels) {
        case RlPixelsKymc: // inverted, as Adobe files store inks
            row[0] = (JSAMPLE)(255 - source[4 * x + 3]);
            row[1] = (JSAMPLE)(255 - source[4 * x + 2]);
            row[2] = (JSAMPLE)(255 - source[4 * x + 1]);
            row[3] = (JSAMPLE)(255 - source[4 * x]);
            break;
        case RlPixelsPal8: {
            // Indexes past the palette show its last entry; without a palette they are grey.
            int index = source[x] < image->paletteCount ? source[x] : image->paletteCount - 1;
            const uint8_t grey[3] = {source[x], source[x], source[x]};
            const uint8_t* rgb = image->palette && index >= 0 ? image->palette + 3 * index : grey;
            row[0] = rgb[2];
            row[1] = rgb[1];
            row[2] = rgb[0];
            row[3] = 255;
            break;
        }
        default: // grey spread into colour
            row[0] = row[1] = row[2] = source[x];
            row[3] = 255;
            break;
        }
    }
    return state->row;
}

// The raster's own rows go over a group at a time; converted ones one by one.
static void WriteRows(JpegEncodeState* state, const RlImage* image)
{
    JSAMPROW rows[kRowBatch];
    for (int y = 0; y < image->height;) {
        int count = 0;
        do
            rows[count] = (JSAMPROW)InputRow(state, image, y + count);
        while (++count < kRowBatch && !state->row && y + count < image->height);
        jpeg_write_scanlines(&state->cinfo, rows, (JDIMENSION)count);
        y += count;
    }
}

static size_t DiscardBytes(void* user, const void* bytes, size_t count)
{
    (void)user;
    (void)bytes;
    return count;
}

// How often each Huffman symbol occurs, per table, as the optimal tables are built from.
typedef struct SymbolCounts {
    long dc[NUM_HUFF_TBLS][257];
    long ac[NUM_HUFF_TBLS][257];
    int lastDc[MAX_COMPS_IN_SCAN];
    uint8_t zigzagOf[DCTSIZE2]; // a coefficient's place in zigzag order
} SymbolCounts;

// Bit k set where the block's coefficient k (natural order) is not zero.
static uint64_t NonzeroCoefficients(const JCOEF* block)
{
    uint64_t mask = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < DCTSIZE2; k += 16) {
        const __m128i low = _mm_loadu_si128((const __m128i*)(block + k));
        const __m128i high = _mm_loadu_si128((const __m128i*)(block + k + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        mask |= (uint64_t)(uint16_t)~_mm_movemask_epi8(zeros) << k;
    }
#else
    for (int k = 0; k < DCTSIZE2; ++k)
        mask |= (uint64_t)(block[k] != 0) << k;
#endif
    return mask;
}

static int BitsOf(int value)
{
    unsigned magnitude = (unsigned)(value < 0 ? -value : value);
    return magnitude ? 32 - __builtin_clz(magnitude) : 0;
}

// The symbols an MCU's blocks code to, counted: the DC difference's size, and for the AC
// coefficients in zigzag order each run of zeros (sixteen at a time as ZRL) with the next
// one's size, then an end of block unless the last coefficient is coded. The nonzero
// coefficients are found through a bit mask, eight compared at a time: the library's own
// counting tests every one of the 63 with a branch.
static boolean CountMcu(j_compress_ptr cinfo, JBLOCKROW* blocks)
{
    SymbolCounts* counts = ((JpegEncodeState*)cinfo)->counts;
    for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
        const int ci = cinfo->MCU_membership[b];
        const jpeg_component_info* component = cinfo->cur_comp_info[ci];
        const JCOEF* block = blocks[b][0];
        counts->dc[component->dc_tbl_no][BitsOf(block[0] - counts->lastDc[ci])]++;
        counts->lastDc[ci] = block[0];
        long* ac = counts->ac[component->ac_tbl_no];
        // The few nonzero AC coefficients of a block, moved to their zigzag places.
        uint64_t nonzero = 0;
        for (uint64_t natural = NonzeroCoefficients(block) & ~(uint64_t)1; natural; natural &= natural - 1)
            nonzero |= (uint64_t)1 << counts->zigzagOf[__builtin_ctzll(natural)];
        int last = 0;
        for (; nonzero; nonzero &= nonzero - 1) {
            const int k = __builtin_ctzll(nonzero);
            int run = k - last - 1;
            for (; run > 15; run -= 16)
                ac[0xF0]++;
            ac[(run << 4) + BitsOf(block[jpeg_natural_order[k]])]++;
            last = k;
        }
        if (last < DCTSIZE2 - 1)
            ac[0]++;
    }
    return TRUE;
}

static void MakeTable(j_compress_ptr cinfo, JHUFF_TBL** slot, long* counts)
{
    if (!*slot)
        *slot = jpeg_alloc_huff_table((j_common_ptr)cinfo);
    jpeg_gen_optimal_table(cinfo, *slot, counts);
}

// Huffman tables made for the picture without keeping its coefficients. Asked to optimise a
// single-scan file, the library buffers every coefficient (two bytes a sample: 192 MB for a
// 24-megapixel CMYK picture) to count symbols before it writes. Instead the picture is
// compressed twice from the raster: the first time only counting the symbols, into the
// library's own builder of optimal tables; the second time writing with those tables. Same
// coefficients, same counts, same tables: the file is byte for byte the one the buffered
// pass writes.
static void MakeOptimalTables(JpegEncodeState* state, const RlImage* image)
{
    j_compress_ptr cinfo = &state->cinfo;
    if (!(state->counts = calloc(1, sizeof *state->counts)))
        Leave((j_common_ptr)cinfo, kErrInsufficientMemory, JERR_OUT_OF_MEMORY);
    for (int k = 0; k < DCTSIZE2; ++k)
        state->counts->zigzagOf[jpeg_natural_order[k]] = (uint8_t)k;
    const RlSink* sink = state->output.sink;
    const RlSink discard = {NULL, DiscardBytes};
    state->output.sink = &discard;
    cinfo->optimize_coding = FALSE;
    jpeg_start_compress(cinfo, TRUE);
    cinfo->entropy->encode_mcu = CountMcu;
    WriteRows(state, image);
    jpeg_finish_compress(cinfo);
    state->output.sink = sink;
    boolean made[2][NUM_HUFF_TBLS] = {{FALSE}};
    for (int ci = 0; ci < cinfo->num_components; ++ci) {
        const int dc = cinfo->comp_info[ci].dc_tbl_no, ac = cinfo->comp_info[ci].ac_tbl_no;
        if (!made[0][dc])
            MakeTable(cinfo, &cinfo->dc_huff_tbl_ptrs[dc], state->counts->dc[dc]);
        if (!made[1][ac])
            MakeTable(cinfo, &cinfo->ac_huff_tbl_ptrs[ac], state->counts->ac[ac]);
        made[0][dc] = made[1][ac] = TRUE;
    }
    free(state->counts);
    state->counts = NULL;
}

static void SetUpCompression(JpegEncodeState* state, const RlImage* image, const RlJpegOptions* options,
                             J_COLOR_SPACE file, J_COLOR_SPACE input, int components)
{
    j_compress_ptr cinfo = &state->cinfo;
    cinfo->image_width = (JDIMENSION)image->width;
    cinfo->image_height = (JDIMENSION)image->height;
    cinfo->input_components = components;
    cinfo->in_color_space = input;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, file);
    jpeg_set_quality(cinfo, options->quality, options->baseline ? TRUE : FALSE);
    cinfo->optimize_coding = options->optimize ? TRUE : FALSE;
    if (options->highDetail) {
        for (int i = 0; i < cinfo->num_components; ++i) {
            cinfo->comp_info[i].h_samp_factor = 1;
            cinfo->comp_info[i].v_samp_factor = 1;
        }
    }
    if (options->progressive && !options->baseline)
        jpeg_simple_progression(cinfo);
    if (image->xDpi > 0 && image->yDpi > 0) {
        cinfo->density_unit = 1;
        cinfo->X_density = (UINT16)(image->xDpi >= 65535 ? 65535 : image->xDpi < 1 ? 1 : image->xDpi + 0.5f);
        cinfo->Y_density = (UINT16)(image->yDpi >= 65535 ? 65535 : image->yDpi < 1 ? 1 : image->yDpi + 0.5f);
    }
}

int RlJpegEncode(const RlSink* sink, const RlImage* image, const RlJpegOptions* options, RlError* error)
{
    J_COLOR_SPACE file = FileSpace(image->pixels, options->colorSpace);
    if ((int)file < 0)
        return RlFail(error, kErrMixedColorSpaces, "JPEG: a %s picture cannot be saved in colour space %d",
                      image->pixels == RlPixelsKymc ? "CMYK" : "non-CMYK", (int)options->colorSpace);
    int components = 0;
    J_COLOR_SPACE input = InputSpace(image->pixels, file, &components);
    JpegEncodeState* state = calloc(1, sizeof *state);
    if (!state)
        return RlFail(error, kErrInsufficientMemory, "JPEG: no memory for the encoder");
    int converts = image->pixels == RlPixelsKymc || image->pixels == RlPixelsPal8 ||
                   (image->pixels == RlPixelsGray8 && components == 4);
    if (converts && !(state->row = malloc((size_t)image->width * 4))) {
        FreeEncodeState(state);
        return RlFail(error, kErrInsufficientMemory, "JPEG: no memory for a row");
    }
    SetUpErrors(&state->errors, error, kErrParameterBad);
    state->cinfo.err = &state->errors.manager;
    if (setjmp(state->errors.exit)) {
        int code = error->code;
        FreeEncodeState(state);
        return code;
    }
    state->created = 1; // before: see CreateDecoder
    jpeg_create_compress(&state->cinfo);
    AskForHugeArrays((j_common_ptr)&state->cinfo, &state->whole);
    state->output.sink = sink;
    state->output.manager.init_destination = StartOutput;
    state->output.manager.empty_output_buffer = EmptyOutput;
    state->output.manager.term_destination = EndOutput;
    state->cinfo.dest = &state->output.manager;
    SetUpCompression(state, image, options, file, input, components);
    // A progressive file's scans each pass over every coefficient: those stay buffered.
    // Restart markers, which reset the DC prediction, are never asked for here.
    if (state->cinfo.optimize_coding && !state->cinfo.scan_info && !state->cinfo.restart_interval &&
        !state->cinfo.restart_in_rows)
        MakeOptimalTables(state, image);
    jpeg_start_compress(&state->cinfo, TRUE);
    for (int32_t i = 0; i < options->segmentCount; ++i) {
        if (options->segments[i].marker < JPEG_APP0 + 2)
            jpeg_write_marker(&state->cinfo, options->segments[i].marker, options->segments[i].data,
                              options->segments[i].size);
    }
    if (options->embedIcc && image->icc && image->iccSize > 0)
        jpeg_write_icc_profile(&state->cinfo, image->icc, image->iccSize);
    for (int32_t i = 0; i < options->segmentCount; ++i) {
        if (options->segments[i].marker >= JPEG_APP0 + 2)
            jpeg_write_marker(&state->cinfo, options->segments[i].marker, options->segments[i].data,
                              options->segments[i].size);
    }
    WriteRows(state, image);
    jpeg_finish_compress(&state->cinfo);
    FreeEncodeState(state);
    return kErrNone;
}
