// An 8-bit buffered reader (and writer) over a stream of type 2 or 3, with a buffer
// size chosen by the caller and one byte of push-back. Bytes pass unchanged; no text
// coding happens here.
#pragma once

#include "pixmill/foundation/stream/Stream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"

#include <cstddef>
#include <cstdint>

namespace Util {

class StreamBuffer8 {
public:
    // The stream is not owned. Raises BaseException "StreamBuffer8 only works with Ascii
    // and Binary streams" for any other stream type. bufferSize 0 means 65536; the
    // smallest buffer is 16 bytes.
    StreamBuffer8(Stream* stream, size_t bufferSize);
    StreamBuffer8(const StreamBuffer8&) = delete;
    StreamBuffer8& operator=(const StreamBuffer8&) = delete;
    // Does not flush: an owner that wants its output written flushes first.
    virtual ~StreamBuffer8();

    // Flushes, drops buffered input and the pushed-back byte, then seeks the stream
    // (SeekBegin, SeekCurrent, SeekEnd); the stream's answer.
    virtual int Seek(int64_t offset, int origin);
    // The stream's position less the bytes still unread here (a pushed-back byte
    // counts as unread); -1 when the stream cannot tell. Pending output is not counted.
    virtual int64_t Tell();

    // Next byte, -1 at the end.
    int ReadByte();
    // Hands the byte out again on the next read (one byte of room).
    void UngetByte(uint8_t byte);
    // Pushed-back and buffered bytes first, then one direct read of the rest.
    size_t ReadBytes(void* buffer, size_t count);
    void WriteBytes(const void* bytes, size_t count);
    // Writes pending output; on failure the output is dropped and the error passes on.
    void Flush();

    Stream* GetStream() const { return m_bytes.GetStream(); }

private:
    // The byte moves, refills and flushes of the text coder serve here unchanged; this
    // class adds the type check and the pushed-back byte.
    StreamBuffer m_bytes;
    int m_pushedBack = -1;
};

} // namespace Util
