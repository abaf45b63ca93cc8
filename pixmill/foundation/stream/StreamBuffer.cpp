/*
 * Codes characters to bytes and back over a stream, through one block that holds read-ahead or
 * pending output, or through two once output has been given its own. Reading runs from GetChar to
 * the decoder for the stream's type and on to PeekByte and Fill; writing runs from PutText through
 * PutChar and the encoders to PutByte. The type is asked again for each character, so a change on
 * the stream takes effect at the next one. Pending output leaves when the block is full, before
 * the stream is read or sought, or on Flush, so an owner must flush before letting the object go.
 */
#include "pixmill/foundation/stream/StreamBuffer.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace Util {

namespace {

const wchar_t kInvalidUtf8[] = L"Invalid UTF8 multibyte char found";

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// Room for the longest look-ahead (a surrogate pair) in any buffer.
constexpr size_t kMinimumSize = 16;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Both halves must already be checked. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, which needs a wchar_t wider than 16 bits.
wchar_t Combine(uint32_t high, uint32_t low)
{
    return static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// The UTF-8 lead byte's sequence length and payload bits; length 0 for an invalid lead.
struct Utf8Lead {
    int length;
    uint32_t bits;
};

Utf8Lead ClassifyLead(uint8_t b)
{
    if (b < 0x80)
        return {1, b};
    if ((b & 0xE0) == 0xC0)
        return {2, b & 0x1Fu};
    if ((b & 0xF0) == 0xE0)
        return {3, b & 0x0Fu};
    if ((b & 0xF8) == 0xF0)
        return {4, b & 0x07u};
    return {0, 0};
}

// Takes an int so that the -1 of an ended input fails too: a sequence cut off by the end counts as
// bad.
bool IsContinuation(int b) { return b >= 0 && (b & 0xC0) == 0x80; }

} // namespace

// A size of 4 is raised to 16. m_buffer is allocated from m_size, so m_size must stay declared
// before it in the class.
StreamBuffer::StreamBuffer(Stream* stream, size_t bufferSize)
    : m_stream(stream), m_size(bufferSize == 0 ? kDefaultSize : std::max(bufferSize, kMinimumSize)),
      m_buffer(std::make_unique<uint8_t[]>(m_size))
{
}

StreamBuffer::~StreamBuffer() = default;

bool StreamBuffer::IsDiskFile() const { return m_stream->IsDiskFile(); }

int32_t StreamBuffer::GetStreamType() const { return m_stream->GetStreamType(); }

void StreamBuffer::DiscardInput()
{
    m_readPos = m_readEnd = 0;
    m_hasPushedBack = false;
    m_pushedBack = kEndOfInput;
}

// Both blocks have m_size bytes, so one limit serves both. Output already pending in the shared
// block would not be carried over, hence the call before any use.
void StreamBuffer::SeparateOutput()
{
    if (!m_outBuffer)
        m_outBuffer = std::make_unique<uint8_t[]>(m_size);
}

void StreamBuffer::Flush()
{
    // With a shared block the read-ahead is dropped even when no output is pending; the
    // pushed-back character stays.
    if (!m_outBuffer)
        m_readPos = m_readEnd = 0;
    if (m_writePos == 0)
        return;
    // Dropped before the write, so a failed write loses the output instead of repeating it.
    size_t pending = m_writePos;
    m_writePos = 0;
    m_stream->Write(OutBuffer(), pending);
}

void StreamBuffer::FlushQuietly() noexcept
{
    try {
        Flush();
    } catch (...) {
    }
}

// Makes at least `wanted` unread bytes available where the stream still has them.
// An empty buffer is refilled with one read of its whole size; a look-ahead that
// crosses the end of the buffer moves the unread tail to the front first.
bool StreamBuffer::Fill(size_t wanted)
{
    if (Unread() >= wanted)
        return true;
    // Pending output goes first: in the shared block the read would overwrite it, and on a socket
    // the peer may need it before it answers.
    if (m_writePos > 0)
        Flush();
    // With 16384 bytes and one left unread at index 16383, a look-ahead of 2 moves that byte to
    // index 0 and leaves room for 16383 more. The areas may overlap, hence memmove.
    if (m_readPos > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_readPos, Unread());
        m_readEnd -= m_readPos;
        m_readPos = 0;
    }
    // A short read is not the end; only a read of 0 is. Bytes that did arrive stay buffered, which
    // lets PeekUtf16Unit tell an odd last byte from a clean end. The look-aheads here want at most
    // 3 bytes, well within the smallest block.
    while (Unread() < wanted) {
        size_t n = m_stream->Read(m_buffer.get() + m_readEnd, m_size - m_readEnd);
        if (n == 0)
            return false;
        m_readEnd += n;
    }
    return true;
}

int StreamBuffer::PeekByte(size_t ahead) { return Fill(ahead + 1) ? m_buffer[m_readPos + ahead] : -1; }

int StreamBuffer::ReadByte()
{
    int byte = PeekByte(0);
    if (byte >= 0)
        ++m_readPos;
    return byte;
}

void StreamBuffer::PutByte(uint8_t byte)
{
    if (m_writePos == m_size)
        Flush();
    OutBuffer()[m_writePos++] = byte;
}

void StreamBuffer::WriteBytes(const void* bytes, size_t count)
{
    DropInputForOutput();
    if (count == 0)
        return;
    // A block larger than the buffer is handed to the stream directly, without being copied. One
    // of exactly m_size bytes is still buffered.
    if (count > m_size) {
        // The pending output goes with the block, so a message's head and its large block
        // leave in one write. Dropped first, as in Flush.
        const size_t pending = m_writePos;
        m_writePos = 0;
        if (pending == 0)
            m_stream->Write(bytes, count);
        else
            m_stream->WritePair(OutBuffer(), pending, bytes, count);
        return;
    }
    // After the flush count is sure to fit. With 10000 bytes pending out of 16384, another 10000
    // exceed the 6384 left, so the pending ones go out and the copy starts at 0.
    if (count > m_size - m_writePos)
        Flush();
    std::memcpy(OutBuffer() + m_writePos, bytes, count);
    m_writePos += count;
}

// May return less than count before the end, since the stream is asked once: 30 buffered bytes and
// a read of 50 answer a request for 100 with 80. A pushed-back character is not part of the bytes
// and waits for GetChar.
size_t StreamBuffer::ReadBytes(void* buffer, size_t count)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t fromBuffer = std::min(count, Unread());
    if (fromBuffer > 0)
        std::memcpy(out, m_buffer.get() + m_readPos, fromBuffer);
    m_readPos += fromBuffer;
    if (fromBuffer == count)
        return count;
    Flush();
    return fromBuffer + m_stream->Read(out + fromBuffer, count - fromBuffer);
}

int StreamBuffer::Seek(int64_t offset, int origin)
{
    // The flush comes first so that pending output lands at the old position. DiscardInput is
    // still needed after it, because Flush keeps the pushed-back character and, with separate
    // output, the read-ahead.
    Flush();
    DiscardInput();
    return m_stream->Seek(offset, origin);
}

int64_t StreamBuffer::Tell()
{
    int64_t position = m_stream->Tell();
    // With the stream at 16384 and 16000 bytes unread, the reader is at 384.
    return position < 0 ? position : position - static_cast<int64_t>(Unread());
}

// ---- reading characters ----

wchar_t StreamBuffer::GetChar()
{
    if (m_hasPushedBack) {
        m_hasPushedBack = false;
        m_lastChar = m_pushedBack;
        return m_lastChar;
    }
    m_lastChar = GetRawChar();
    return m_lastChar;
}

size_t StreamBuffer::TakePlainText(std::wstring& text, size_t most)
{
    if (m_hasPushedBack || Unread() == 0)
        return 0;
    // In the 16-bit types a byte is only half a unit, so they are left to GetChar.
    const int32_t type = GetStreamType();
    if (type != TypeText && type != TypeUTF8 && type != TypeBinary)
        return 0;
    const uint8_t* start = m_buffer.get() + m_readPos;
    const size_t limit = std::min(most, Unread());
    size_t count = 0;
    while (count < limit) {
        const uint8_t byte = start[count];
        if (byte == 0 || byte >= 0x80 || byte == '\r' || byte == '\n')
            break;
        ++count;
    }
    if (count == 0)
        return 0;
    // Appended before m_readPos moves, so a failed allocation takes no input. From "ab", CR, LF
    // the call takes 2 characters and leaves the CR for GetChar.
    text.append(start, start + count);
    m_readPos += count;
    m_lastChar = static_cast<wchar_t>(start[count - 1]);
    return count;
}

wchar_t StreamBuffer::GetRawChar()
{
    int32_t type = GetStreamType();
    switch (type) {
    case TypeUnicode:
    case TypeUTF16LE:
        return GetUtf16Char(false);
    case TypeUTF16BE:
        return GetUtf16Char(true);
    case TypeBinary: {
        int byte = ReadByte();
        return byte < 0 || byte == 0xFF ? kEndOfInput : static_cast<wchar_t>(byte);
    }
    case TypeText:
    case TypeUTF8:
        return GetUtf8Char();
    // Type 1 ends up here: it has no decoder, so a stream must have settled on a real type before
    // its first character is read.
    default:
        throw BaseException(L"Invalid Stream Type %d", type);
    }
}

// One unit of `ahead` bytes further on without taking it; -1 when the input ends
// inside the unit, -2 when it ends in the middle (an odd byte).
int32_t StreamBuffer::PeekUtf16Unit(bool bigEndian, size_t ahead)
{
    int first = PeekByte(ahead);
    if (first < 0)
        return -1;
    int second = PeekByte(ahead + 1);
    if (second < 0)
        return -2;
    return bigEndian ? (first << 8 | second) : (second << 8 | first);
}

wchar_t StreamBuffer::GetUtf16Char(bool bigEndian)
{
    int32_t unit = PeekUtf16Unit(bigEndian, 0);
    if (unit == -1)
        return kEndOfInput;
    // The odd byte is taken, so the next call finds the end instead of the same byte again.
    if (unit == -2) {
        ++m_readPos;
        return kReplacementChar;
    }
    m_readPos += 2;
    // The low half is taken only when it is there; a lone half passes as its unit.
    if (IsHighSurrogate(static_cast<uint32_t>(unit))) {
        // Only peeked at: after D83D a unit 0041 stays unread, and the next call returns it as
        // "A".
        int32_t low = PeekUtf16Unit(bigEndian, 0);
        if (low >= 0 && IsLowSurrogate(static_cast<uint32_t>(low))) {
            m_readPos += 2;
            return Combine(static_cast<uint32_t>(unit), static_cast<uint32_t>(low));
        }
    }
    return static_cast<wchar_t>(unit);
}

// One UTF-8 sequence of 1 to 4 bytes; -1 at the end of input. Raises on bad input.
int32_t StreamBuffer::DecodeUtf8Unit()
{
    int lead = ReadByte();
    // 0xFF cannot occur in UTF-8; it is taken and answered as the end, as in type 3.
    if (lead < 0 || lead == 0xFF)
        return -1;
    Utf8Lead kind = ClassifyLead(static_cast<uint8_t>(lead));
    if (kind.length == 0)
        throw BaseException(kInvalidUtf8);
    uint32_t value = kind.bits;
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    for (int i = 1; i < kind.length; ++i) {
        int next = ReadByte();
        if (!IsContinuation(next))
            throw BaseException(kInvalidUtf8);
        value = (value << 6) | (static_cast<uint32_t>(next) & 0x3F);
    }
    // 0xFFFF would look like kEndOfInput to the caller, and a 4-byte sequence has room for values
    // up to 0x1FFFFF.
    if (value == 0xFFFF || value > kMaxCodePoint)
        throw BaseException(kInvalidUtf8);
    return static_cast<int32_t>(value);
}

// Takes a low surrogate coded on its own (ED B0..BF xx) when one follows.
bool StreamBuffer::TakeUtf8LowSurrogate(int32_t& low)
{
    // Peeks at all three bytes before taking any, so a sequence that does not match is left for
    // the next character. ED B8 80 gives 0xDC00 | 0x200 = 0xDE00.
    if (PeekByte(0) != 0xED)
        return false;
    int second = PeekByte(1);
    int third = PeekByte(2);
    if (second < 0xB0 || second > 0xBF || !IsContinuation(third))
        return false;
    m_readPos += 3;
    low = 0xDC00 | ((second & 0x0F) << 6) | (third & 0x3F);
    return true;
}

wchar_t StreamBuffer::GetUtf8Char()
{
    int32_t value = DecodeUtf8Unit();
    if (value < 0)
        return kEndOfInput;
    int32_t low = 0;
    if (IsHighSurrogate(static_cast<uint32_t>(value)) && TakeUtf8LowSurrogate(low))
        return Combine(static_cast<uint32_t>(value), static_cast<uint32_t>(low));
    return static_cast<wchar_t>(value);
}

// ---- writing characters ----

// A lone surrogate has no UTF-8 form of its own; U+FFFD keeps the output valid.
void StreamBuffer::PutUtf8(uint32_t ch)
{
    if (IsHighSurrogate(ch) || IsLowSurrogate(ch))
        ch = static_cast<uint32_t>(kReplacementChar);
    if (ch < 0x80) {
        PutByte(static_cast<uint8_t>(ch));
    } else if (ch < 0x800) {
        PutByte(static_cast<uint8_t>(0xC0 | (ch >> 6)));
        PutByte(static_cast<uint8_t>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        PutByte(static_cast<uint8_t>(0xE0 | (ch >> 12)));
        PutByte(static_cast<uint8_t>(0x80 | ((ch >> 6) & 0x3F)));
        PutByte(static_cast<uint8_t>(0x80 | (ch & 0x3F)));
    } else {
        PutByte(static_cast<uint8_t>(0xF0 | (ch >> 18)));
        PutByte(static_cast<uint8_t>(0x80 | ((ch >> 12) & 0x3F)));
        PutByte(static_cast<uint8_t>(0x80 | ((ch >> 6) & 0x3F)));
        PutByte(static_cast<uint8_t>(0x80 | (ch & 0x3F)));
    }
}

void StreamBuffer::PutUtf16(uint32_t ch, bool bigEndian)
{
    auto putUnit = [&](uint32_t unit) {
        uint8_t high = static_cast<uint8_t>(unit >> 8);
        uint8_t low = static_cast<uint8_t>(unit);
        PutByte(bigEndian ? high : low);
        PutByte(bigEndian ? low : high);
    };
    if (ch < 0x10000) {
        putUnit(ch);
        return;
    }
    // 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D
    // DE00. PutChar has already capped the value, so the upper part fits in ten bits.
    ch -= 0x10000;
    putUnit(0xD800 | (ch >> 10));
    putUnit(0xDC00 | (ch & 0x3FF));
}

void StreamBuffer::PutChar(wchar_t ch)
{
    DropInputForOutput();
    uint32_t c = static_cast<uint32_t>(ch);
    if (c > kMaxCodePoint)
        c = static_cast<uint32_t>(kReplacementChar);
    int32_t type = GetStreamType();
    switch (type) {
    case TypeUnicode:
    case TypeUTF16LE:
        PutUtf16(c, false);
        break;
    case TypeUTF16BE:
        PutUtf16(c, true);
        break;
    case TypeBinary:
        if (m_stream->IsConsole())
            PutUtf8(c);
        else
            PutByte(static_cast<uint8_t>(c));
        break;
    case TypeText:
    case TypeUTF8:
        PutUtf8(c);
        break;
    default:
        throw BaseException(L"Unknown Stream Type %d", type);
    }
}

// A pair of surrogate halves in the text is one character, so UTF-8 gets one
// 4-byte sequence for it.
void StreamBuffer::PutText(const wchar_t* text, size_t length)
{
    bool crlf = m_stream->UsesCRLF();
    for (size_t i = 0; i < length; ++i) {
        wchar_t ch = text[i];
        // Only this text is looked at, so a CR that ended an earlier call does not count as
        // preceding the LF.
        if (ch == L'\n' && crlf && (i == 0 || text[i - 1] != L'\r'))
            PutChar(L'\r');
        bool pair = IsHighSurrogate(static_cast<uint32_t>(ch)) && i + 1 < length &&
                    IsLowSurrogate(static_cast<uint32_t>(text[i + 1]));
        if (pair) {
            ch = Combine(static_cast<uint32_t>(ch), static_cast<uint32_t>(text[i + 1]));
            ++i;
        }
        PutChar(ch);
    }
}

void StreamBuffer::PutString(const wchar_t* text)
{
    if (text)
        PutText(text, wcslen(text));
}

void StreamBuffer::PutString(const std::wstring& text) { PutText(text.data(), text.size()); }

// ---- lines and formatted output ----

bool StreamBuffer::ReadLine(std::wstring& line)
{
    static constexpr size_t kChunk = 1023;
    line.clear();
    std::wstring chunk;
    for (;;) {
        chunk.clear();
        while (chunk.size() < kChunk) {
            wchar_t ch = GetChar();
            // A last line without an end is added to line here, and the next pass, with an empty
            // chunk, returns true for it. The call after that returns false.
            if (ch == 0 || ch == kEndOfInput)
                break;
            if (ch == L'\r') {
                // The character after a CR must be read to swallow the LF of a CR LF. Another one
                // is pushed back and opens the next line.
                wchar_t next = GetChar();
                if (next != L'\n' && next != 0 && next != kEndOfInput)
                    UngetChar(next);
                line += chunk;
                return true;
            }
            if (ch == L'\n') {
                line += chunk;
                return true;
            }
            chunk.push_back(ch);
        }
        if (chunk.empty())
            return !line.empty();
        line += chunk;
    }
}

int StreamBuffer::VPrintf(const wchar_t* format, va_list args)
{
    std::wstring text;
    const int length = WStringFormatV(text, format, args);
    // The whole result is formatted before anything is written, so a failed format leaves the
    // output untouched.
    if (length >= 0)
        PutText(text.data(), text.size());
    return length;
}

int StreamBuffer::Printf(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = VPrintf(format, args);
    va_end(args);
    return length;
}

} // namespace Util
