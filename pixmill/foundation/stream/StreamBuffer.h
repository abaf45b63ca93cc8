// The buffered text coder over a stream: characters to bytes and back by the stream's
// type, whole lines, formatted output and raw bytes, all through one buffer that holds
// either pending output or unread input (a socket's owner gives output a buffer of its
// own, see SeparateOutput). Characters are whole code points (wchar_t);
// surrogate pairs exist only on the byte side.
#pragma once

#include "pixmill/foundation/stream/Stream.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Util {

class StreamBuffer {
public:
    static constexpr size_t kDefaultSize = 16384;
    // GetChar's answer at the end of input (and for a type-3 byte 0xFF).
    static constexpr wchar_t kEndOfInput = 0xFFFF;
    // An odd trailing byte on a 16-bit stream reads as this.
    static constexpr wchar_t kReplacementChar = 0xFFFD;

    // The stream is not owned. bufferSize 0 means kDefaultSize.
    explicit StreamBuffer(Stream* stream, size_t bufferSize = kDefaultSize);
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    // Does not flush: an owner that wants its output written flushes first.
    virtual ~StreamBuffer();

    virtual bool IsDiskFile() const;
    // Flushes, drops buffered input and the pushed-back character, seeks the stream.
    virtual int Seek(int64_t offset, int origin);
    // The stream's position less the unread buffered bytes.
    virtual int64_t Tell();

    // Next character, kEndOfInput at the end. Raises Util::BaseException
    // "Invalid UTF8 multibyte char found" on bad UTF-8 and "Invalid Stream Type %d".
    wchar_t GetChar();
    // Hands ch out again on the next GetChar (one character of room).
    void UngetChar(wchar_t ch)
    {
        m_pushedBack = ch;
        m_hasPushedBack = true;
    }
    wchar_t GetLastChar() const { return m_lastChar; }

    // One character in the stream's coding. Raises "Unknown Stream Type %d".
    void PutChar(wchar_t ch);
    // On a CRLF stream every LF not preceded by CR in the text is written as CR LF.
    void PutString(const wchar_t* text);
    void PutString(const std::wstring& text);

    // One line without its end (CR, LF or CR LF). false at the end with nothing read.
    bool ReadLine(std::wstring& line);
    // Appends to text, at most `most` of them, the characters already buffered that read
    // as themselves in every byte coding: bytes 1 to 0x7F other than CR and LF, on a
    // UTF-8, text or binary stream with nothing pushed back. Reads nothing from the stream,
    // so bytes past a line's end stay for the next reader; the caller goes on with GetChar
    // where this stops. The count taken.
    size_t TakePlainText(std::wstring& text, size_t most);

    // Next raw byte, -1 at the end.
    int ReadByte();
    void WriteBytes(const void* bytes, size_t count);
    // Buffered input first, then one direct read of the rest.
    size_t ReadBytes(void* buffer, size_t count);

    // Writes pending output; on failure the output is dropped and the error passes on.
    void Flush();
    // Whether input was read ahead and not yet taken (a pipelined message's start).
    bool HasUnreadInput() const { return Unread() > 0 || m_hasPushedBack; }

    int32_t GetStreamType() const;
    Stream* GetStream() const { return m_stream; }

    // Formats and writes through PutString; the formatted length, or -1.
    int VPrintf(const wchar_t* format, va_list args);
    int Printf(const wchar_t* format, ...);

protected:
    // Flush for destructors: nothing can be reported from there, so failures are dropped.
    void FlushQuietly() noexcept;

protected:
    // For a stream whose two directions are independent (a socket): output gets a buffer
    // of its own, so writing a reply never drops input that has arrived behind the
    // message just read. Called once, before any use.
    void SeparateOutput();

private:
    size_t Unread() const { return m_readEnd - m_readPos; }
    uint8_t* OutBuffer() { return m_outBuffer ? m_outBuffer.get() : m_buffer.get(); }
    // A file shares one position between reading and writing: output drops read-ahead.
    void DropInputForOutput()
    {
        if (!m_outBuffer)
            DiscardInput();
    }
    void DiscardInput();
    bool Fill(size_t wanted);
    int PeekByte(size_t ahead);
    void PutByte(uint8_t byte);
    void PutText(const wchar_t* text, size_t length);
    wchar_t GetRawChar();
    wchar_t GetUtf8Char();
    int32_t DecodeUtf8Unit();
    bool TakeUtf8LowSurrogate(int32_t& low);
    wchar_t GetUtf16Char(bool bigEndian);
    int32_t PeekUtf16Unit(bool bigEndian, size_t ahead);
    void PutUtf8(uint32_t ch);
    void PutUtf16(uint32_t ch, bool bigEndian);

    Stream* m_stream;
    size_t m_size;
    std::unique_ptr<uint8_t[]> m_buffer;
    // Null unless SeparateOutput was called: then pending output lives here.
    std::unique_ptr<uint8_t[]> m_outBuffer;
    size_t m_readPos = 0;
    size_t m_readEnd = 0;
    size_t m_writePos = 0;
    wchar_t m_lastChar = kEndOfInput;
    wchar_t m_pushedBack = kEndOfInput;
    bool m_hasPushedBack = false;
};

} // namespace Util
