// An 8-bit buffered reader (and writer) over a stream of type 2 or 3, with a buffer
// size chosen by the caller and one byte of push-back. Bytes pass unchanged; no text
// coding happens here.
#pragma once

#include "pixmill/foundation/stream/Stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Util {

class StreamBuffer8 {
public:
    // The stream is not owned. Raises BaseException "StreamBuffer8 only works with Ascii
    // and Binary streams" for any other stream type. bufferSize 0 means 65536.
    StreamBuffer8(Stream* stream, size_t bufferSize);
    StreamBuffer8(const StreamBuffer8&) = delete;
    StreamBuffer8& operator=(const StreamBuffer8&) = delete;
    // Does not flush: an owner that wants its output written flushes first.
    virtual ~StreamBuffer8();

    // Flushes, drops buffered input and the pushed-back byte, then seeks the stream
    // (SeekBegin, SeekCurrent, SeekEnd); the stream's answer.
    virtual int Seek(int64_t offset, int origin);
    // The stream's position less the bytes still unread here (a pushed-back byte
    // counts as unread); -1 when the stream cannot tell.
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

    Stream* GetStream() const { return m_stream; }

private:
    size_t Unread() const { return m_readEnd - m_readPos; }
    void DiscardInput();

    Stream* m_stream;
    size_t m_size;
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_readPos = 0;
    size_t m_readEnd = 0;
    size_t m_writePos = 0;
    int m_pushedBack = -1;
};

} // namespace Util
