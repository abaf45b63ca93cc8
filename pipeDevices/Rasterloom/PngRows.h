// The rows of a big PNG save, filtered ahead of the compressor on a thread of their own.
// Almost all of a save is zlib's deflate, which must stay one stream on one thread for the
// file to keep its bytes; what comes before it (the pixels brought to the file's layout and
// every filter tried on each row) is moved off that thread. The filter chosen for a row is
// the one libpng's adaptive choice takes (the least sum of the bytes read as signed, the
// first of equals in the order none, sub, up, average, Paeth), so the file is the one
// libpng writes alone.
#pragma once

#include "pipeDevices/Rasterloom/Codec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RlPngRows RlPngRows;

// Starts on the rows of a Gray8, Bgrx or Bgra image at least 2 pixels wide and high.
// threaded 0 makes each row when it is asked for, on the caller's thread. Null when there
// is no memory.
RlPngRows* RlPngRowsStart(const RlImage* image, int threaded);
// The bytes of each row: its filter byte, then the row as the file holds it.
size_t RlPngRowsLength(const RlPngRows* rows);
// The next row, in order, valid until the next call.
const uint8_t* RlPngRowsNext(RlPngRows* rows);
// Stops the thread (at once, also in the middle of the picture) and frees everything.
void RlPngRowsEnd(RlPngRows* rows);

#ifdef __cplusplus
}
#endif
