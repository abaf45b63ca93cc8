// A buffered byte stream over another stream (a socket, or memory in the fuzz targets):
// reads lines of a bounded length, and with the CRLF flag writes every line with a
// carriage return and a line feed after it. Output is gathered and sent at Flush.
#pragma once

#include "sdk/glue/Stream.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Util {
inline namespace glue {

class BufferedSocket {
public:
    // The stream stays with the caller and must outlive this object.
    BufferedSocket(Stream* stream, size_t bufferSize, bool crlf = false);
    BufferedSocket(const BufferedSocket&) = delete;
    BufferedSocket& operator=(const BufferedSocket&) = delete;

    // One line without its end: a line feed ends it, a carriage return before it is
    // dropped, and a lone carriage return ends it too (the next byte stays unread).
    // False at the end of the stream with nothing read. A line longer than maxLength
    // throws Util::BaseException ("Line longer than %d characters").
    bool ReadLine(std::string& line, size_t maxLength);
    // Up to count bytes, buffered ones first; 0 at the end of the stream.
    size_t Read(void* buffer, size_t count);

    void Write(const void* bytes, size_t count);
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    // The text and a line end (CR LF with the flag, LF without), then a flush.
    void WriteLine(const std::string& text);
    void Flush();
    // Drops whatever input is buffered (after a reply that makes no sense).
    void ResetBuffer() { m_begin = m_end = 0; }

    Stream* GetStream() const { return m_stream; }

private:
    bool Fill();
    int PeekByte();

    Stream* m_stream;
    bool m_crlf;
    std::vector<char> m_input;
    size_t m_begin = 0;
    size_t m_end = 0;
    std::string m_output;
};

} // namespace glue
} // namespace Util
