/*
 * Joins a StreamBuffer to an in-memory stream and flushes while both bases still exist.
 */
#include "pixmill/foundation/stream/BufferedStringStream.h"

namespace Util {

BufferedStringStream::BufferedStringStream(size_t bufferSize)
    : BufferedStringStreamBody(), StreamBuffer(&stringStream, bufferSize)
{
}

BufferedStringStream::~BufferedStringStream() { FlushQuietly(); }

} // namespace Util
