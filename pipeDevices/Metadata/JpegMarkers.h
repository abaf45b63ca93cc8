// The APP13 image-resource segments of a JPEG file, gathered by libjpeg-turbo as far as the
// frame header. C, because the library leaves a failed call by longjmp, which must never
// cross a C++ frame: every call into the library is made from JpegMarkers.c.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where the file's bytes come from; read answers the bytes it got (0 at the end or on a
// failure) and never throws.
typedef struct JmSource {
    void* user;
    size_t (*read)(void* user, void* bytes, size_t count);
} JmSource;

// The 14 bytes (13 letters and a zero byte) that open an image-resource APP13 segment.
extern const uint8_t kJmImageResourceId[14];

// Reads the markers up to the frame header and joins, in file order, the data behind the
// identifier of every image-resource APP13 segment. 0 with *out a block the caller frees
// with free() and *outLength its size, or *out null when there is none; 6 when the library
// fails (not a JPEG, a file that ends before a frame header); 1 when memory runs out.
int JmCollectImageResources(const JmSource* source, uint8_t** out, size_t* outLength);

#ifdef __cplusplus
}
#endif
