/*
 * Gathers a JPEG's image-resource APP13 data through libjpeg, fed by the caller's read callback.
 * The library saves APP13 markers while it parses the header, and two passes over its saved list
 * then measure and copy them into one malloc block. A library error jumps back to the single
 * setjmp, so the state that the clean-up needs sits in a heap block allocated beforehand.
 */
#include "pipeDevices/Metadata/JpegMarkers.h"

// jpeglib.h needs FILE declared first.
#include <stdio.h>

#include <jerror.h>
#include <jpeglib.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

enum { kBufferSize = 4096 };

const uint8_t kJmImageResourceId[14] = {0x50, 0x68, 0x6F, 0x74, 0x6F, 0x73, 0x68,
                                        0x6F, 0x70, 0x20, 0x33, 0x2E, 0x30, 0x00};

// The manager comes first so that the library's err pointer can be cast back to the whole struct.
typedef struct JmErrors {
    struct jpeg_error_mgr manager;
    jmp_buf exit;
} JmErrors;

typedef struct JmInput {
    struct jpeg_source_mgr manager;
    const JmSource* source;
    int startOfFile;
    JOCTET bytes[kBufferSize];
} JmInput;

// The library expects error_exit not to return, so this jumps to the setjmp in
// JmCollectImageResources.
static void Leave(j_common_ptr cinfo)
{
    JmErrors* errors = (JmErrors*)cinfo->err;
    longjmp(errors->exit, 1);
}

// A server has no console: messages are never printed.
static void Silent(j_common_ptr cinfo, int level)
{
    (void)cinfo;
    (void)level;
}

static void StartInput(j_decompress_ptr cinfo) { ((JmInput*)cinfo->src)->startOfFile = 1; }

// Answers TRUE even at the end of input, so the library never suspends: an empty file is an error,
// a later end only a warning.
static boolean FillInput(j_decompress_ptr cinfo)
{
    JmInput* input = (JmInput*)cinfo->src;
    size_t got = input->source->read(input->source->user, input->bytes, kBufferSize);
    if (got == 0) {
        if (input->startOfFile)
            ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // An end-of-image marker stands in for the missing rest.
        input->bytes[0] = 0xFF;
        input->bytes[1] = JPEG_EOI;
        got = 2;
    }
    input->startOfFile = 0;
    input->manager.next_input_byte = input->bytes;
    input->manager.bytes_in_buffer = got;
    return TRUE;
}

static void SkipInput(j_decompress_ptr cinfo, long count)
{
    struct jpeg_source_mgr* manager = cinfo->src;
    if (count <= 0)
        return;
    // With 4096 bytes buffered, a skip of 5000 uses them up, refills and steps over 904 more. Past
    // the end each refill yields two bytes, so the loop still finishes.
    while (count > (long)manager->bytes_in_buffer) {
        count -= (long)manager->bytes_in_buffer;
        FillInput(cinfo);
    }
    manager->next_input_byte += count;
    manager->bytes_in_buffer -= (size_t)count;
}

static void EndInput(j_decompress_ptr cinfo) { (void)cinfo; }

static int IsImageResourceSegment(const jpeg_saved_marker_ptr marker)
{
    return marker->marker == JPEG_APP0 + 13 && marker->data_length >= sizeof kJmImageResourceId &&
           memcmp(marker->data, kJmImageResourceId, sizeof kJmImageResourceId) == 0;
}

// The work between the jump target and the clean-up; the result lands in *out.
static int Collect(struct jpeg_decompress_struct* cinfo, uint8_t** out, size_t* outLength)
{
    size_t total = 0;
    size_t count = 0;
    jpeg_saved_marker_ptr marker;
    for (marker = cinfo->marker_list; marker; marker = marker->next) {
        if (IsImageResourceSegment(marker)) {
            total += marker->data_length - sizeof kJmImageResourceId;
            ++count;
        }
    }
    if (count == 0)
        return 0;
    // malloc(0) may answer null, which would read as memory running out; one byte keeps segments
    // with an identifier and no data a success of length 0.
    uint8_t* joined = (uint8_t*)malloc(total ? total : 1);
    if (!joined)
        return 1;
    size_t at = 0;
    for (marker = cinfo->marker_list; marker; marker = marker->next) {
        if (IsImageResourceSegment(marker)) {
            size_t length = marker->data_length - sizeof kJmImageResourceId;
            memcpy(joined + at, marker->data + sizeof kJmImageResourceId, length);
            at += length;
        }
    }
    *out = joined;
    *outLength = total;
    return 0;
}

int JmCollectImageResources(const JmSource* source, uint8_t** out, size_t* outLength)
{
    *out = NULL;
    *outLength = 0;
    // Everything a jump must find lives in one block allocated before the target is set.
    struct Work {
        struct jpeg_decompress_struct cinfo;
        JmErrors errors;
        int created;
    }* work = (struct Work*)calloc(1, sizeof(struct Work));
    if (!work)
        return 1;
    // Volatile because it changes between setjmp and a possible longjmp; starting at 6 makes a
    // jump report failure.
    volatile int result = 6;
    work->cinfo.err = jpeg_std_error(&work->errors.manager);
    work->errors.manager.error_exit = Leave;
    work->errors.manager.emit_message = Silent;
    if (setjmp(work->errors.exit) == 0) {
        jpeg_create_decompress(&work->cinfo);
        work->created = 1;
        // Has to precede jpeg_read_header, or the segments are not kept; 0xFFFF exceeds any
        // segment's data, so none is cut.
        jpeg_save_markers(&work->cinfo, JPEG_APP0 + 13, 0xFFFF);
        JmInput* input =
            (JmInput*)(*work->cinfo.mem->alloc_small)((j_common_ptr)&work->cinfo, JPOOL_PERMANENT, sizeof(JmInput));
        input->manager.init_source = StartInput;
        input->manager.fill_input_buffer = FillInput;
        input->manager.skip_input_data = SkipInput;
        input->manager.resync_to_restart = jpeg_resync_to_restart;
        input->manager.term_source = EndInput;
        // An empty buffer makes the library call FillInput before it parses the first byte.
        input->manager.bytes_in_buffer = 0;
        input->manager.next_input_byte = NULL;
        input->source = source;
        work->cinfo.src = &input->manager;
        jpeg_read_header(&work->cinfo, TRUE);
        result = Collect(&work->cinfo, out, outLength);
    }
    // Destroying also frees the input struct and the saved markers; the joined block came from
    // malloc and outlives them.
    if (work->created)
        jpeg_destroy_decompress(&work->cinfo);
    free(work);
    return result;
}
