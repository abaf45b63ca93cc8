// The byte stream every engine I/O goes through. A stream moves bytes; its type says
// how text is coded on it (the coder is StreamBuffer). Files, memory blocks and
// sockets derive from it.
#pragma once

#include "pixmill/foundation/stream/ReferenceCount.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Util {

// How characters are coded on a stream. 0 given to a constructor picks the stream's
// default (see each class).
enum StreamType : int32_t {
    TypeDetect = 1,  // decided from the byte-order mark when a file is opened for reading
    TypeUnicode = 2, // raw 16-bit units, little-endian, never a mark
    TypeBinary = 3,  // one byte per character (the low byte); UTF-8 out to the console
    TypeText = 4,    // UTF-8 without mark
    TypeUTF8 = 5,    // UTF-8, mark EF BB BF
    TypeUTF16BE = 6, // mark FE FF
    TypeUTF16LE = 7, // mark FF FE
};

enum SeekOrigin : int { SeekBegin = 0, SeekCurrent = 1, SeekEnd = 2 };

class Stream : public ReferenceCount {
public:
    explicit Stream(int32_t streamType = 0) : m_streamType(streamType) {}

    // Total size in bytes; -1 when the stream cannot tell.
    virtual int64_t GetSize() { return -1; }
    // Writes all bytes or raises.
    virtual void Write(const void* bytes, size_t count) = 0;
    // Writes the first bytes, then the second, or raises; a stream that can hand both
    // over in one call (a socket: one segment for the peer) does so.
    virtual void WritePair(const void* first, size_t firstCount, const void* second, size_t secondCount)
    {
        Write(first, firstCount);
        Write(second, secondCount);
    }
    // Up to count bytes; 0 at the end.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // origin: SeekBegin, SeekCurrent, SeekEnd. Negative when the stream cannot seek.
    virtual int Seek(int64_t offset, int origin)
    {
        (void)offset;
        (void)origin;
        return -1;
    }
    // Current position; -1 when the stream cannot tell.
    virtual int64_t Tell() { return -1; }

    int32_t GetStreamType() const { return m_streamType; }
    void SetStreamType(int32_t streamType) { m_streamType = streamType; }
    // Set only for files opened by path: the text coder then writes LF as CR LF.
    bool UsesCRLF() const { return m_crlf; }
    bool IsDiskFile() const { return m_diskFile; }
    // Set for standard output and error: the text coder writes type 3 on them as UTF-8,
    // the console's coding.
    bool IsConsole() const { return m_console; }

    // Counted text, the wire form of every serialised text: an 8-byte little-endian
    // count of UTF-16 units, then each unit as 1 to 3 bytes of UTF-8 on its own (a
    // surrogate pair is two 3-byte sequences). count 0 means the whole text; otherwise
    // the first count wide characters are taken. The wire count is always in UTF-16 units.
    void WriteString(const wchar_t* text, size_t count = 0);
    void WriteString(const std::wstring& text) { WriteString(text.c_str(), text.size()); }

    // One unit of the per-unit UTF-8 coding; 0xFFFF for a bad sequence (nothing more is
    // read after a bad lead byte) or at the end of the stream.
    uint16_t ReadUtf8Char();

    // Reads a counted text written by WriteString; surrogate pairs become one character.
    // Raises Util::BaseException when the stream ends before the count is reached.
    std::wstring ReadString();

protected:
    int32_t m_streamType;
    bool m_crlf = false;
    bool m_diskFile = false;
    bool m_console = false;
};

} // namespace Util
