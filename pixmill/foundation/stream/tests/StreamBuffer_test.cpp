/*
 * Drives StreamBuffer over in-memory streams to check coding, decoding, line splitting, refills,
 * raw access and the order of output. Encode turns text into bytes through a buffer, and Input
 * reads bytes back through one; many tests compare against fixed bytes, and the line tests feed
 * the result of Encode into Input. Output waits in the buffer, so a Flush has to come before the
 * stream is inspected. RecordingStream stands in for the target where the number and size of
 * writes matter.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/BufferedStringStream.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <gtest/gtest.h>

using namespace Util;
using StreamTest::Bytes;
using StreamTest::Contents;
using StreamTest::Hex;
using StreamTest::MessageOf;

namespace {

// Bytes as a read-only stream of the given type.
struct Input {
    Input(const Bytes& bytes, int32_t type) : stream(bytes.data(), bytes.size()), buffer(&stream)
    {
        // The type is set after the buffer has been built on the stream, so these tests rely on
        // the buffer using the stream's type at the time it reads.
        stream.SetStreamType(type);
    }
    std::wstring ReadAll()
    {
        std::wstring text;
        for (wchar_t ch = buffer.GetChar(); ch != StreamBuffer::kEndOfInput; ch = buffer.GetChar())
            text.push_back(ch);
        return text;
    }
    std::vector<std::wstring> Lines()
    {
        std::vector<std::wstring> lines;
        std::wstring line;
        // ReadLine returns false only when no line is left; an empty line still counts as a line
        // and is kept.
        while (buffer.ReadLine(line))
            lines.push_back(line);
        return lines;
    }
    // The stream must be declared before the buffer, since members are built in this order and the
    // buffer is given the stream's address.
    MemStream stream;
    StreamBuffer buffer;
};

Bytes Encode(const std::wstring& text, int32_t type)
{
    MemStream stream(MemStream::ModeReadWrite, type);
    StreamBuffer buffer(&stream);
    buffer.PutString(text);
    // Without this the text could still be sitting in the buffer when Contents looks at the
    // stream.
    buffer.Flush();
    return Contents(stream);
}

// Records every write, to see how output reaches the stream.
class RecordingStream : public Stream {
public:
    RecordingStream() : Stream(TypeText) {}
    void Write(const void* bytes, size_t count) override
    {
        // The refusal comes before anything is recorded, so a failed write leaves no trace in the
        // sizes or the data.
        if (failWrites)
            throw BaseException(L"write refused");
        writes.push_back(count);
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        data.insert(data.end(), p, p + count);
    }
    size_t Read(void*, size_t) override { return 0; }
    std::vector<size_t> writes;
    Bytes data;
    bool failWrites = false;
};

} // namespace

// Expected bytes from Python: "a\u20ac\U0001F600\n".encode(...).
TEST(StreamBuffer, EveryCodingWritesAndReadsBeyondTheBasicPlane)
{
    struct Case {
        int32_t type;
        const char* hex;
    };
    // At this level there are no marks and the line feed stays a single one, unlike in the files
    // that File creates.
    const Case cases[] = {
        {TypeUnicode, "61 00 AC 20 3D D8 00 DE 0A 00"}, {TypeText, "61 E2 82 AC F0 9F 98 80 0A"},
        {TypeUTF8, "61 E2 82 AC F0 9F 98 80 0A"},       {TypeUTF16BE, "00 61 20 AC D8 3D DE 00 00 0A"},
        {TypeUTF16LE, "61 00 AC 20 3D D8 00 DE 0A 00"},
    };
    const std::wstring text = L"a\u20ac\U0001F600\n";
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(text, c.type), Hex(c.hex)) << c.type;
        EXPECT_EQ(Input(Hex(c.hex), c.type).ReadAll(), text) << c.type;
    }
}

TEST(StreamBuffer, BinaryKeepsTheLowByteAndEndsAtFF)
{
    EXPECT_EQ(Encode(L"a\u20ac\n", TypeBinary), Hex("61 AC 0A"));
    // 0xE9 is returned as U+00E9, but 0xFF is taken as the end of input, so the 62 behind it is
    // not reached.
    EXPECT_EQ(Input(Hex("61 E9 FF 62"), TypeBinary).ReadAll(), L"a\u00e9");
}

TEST(StreamBuffer, Utf8ReadsSurrogatesCodedOneByOne)
{
    struct Case {
        const char* hex;
        std::wstring text;
    };
    // A high half must be checked for a following low half before it is returned. In the second
    // case the 41 read for that check has to come back as the next character.
    const Case cases[] = {
        {"ED A0 BD ED B8 80", L"\U0001F600"},
        {"ED A0 BD 41", std::wstring{wchar_t(0xD83D), L'A'}}, // lone high half stays a unit
        {"ED B8 80", std::wstring{wchar_t(0xDE00)}},
        {"C0 80 41", std::wstring{wchar_t(0), L'A'}}, // overlong forms decode as they are
        {"F4 8F BF BF", std::wstring{wchar_t(0x10FFFF)}},
    };
    for (const auto& c : cases) {
        Input input(Hex(c.hex), TypeText);
        std::wstring got;
        for (size_t i = 0; i < c.text.size(); ++i)
            got.push_back(input.buffer.GetChar());
        EXPECT_EQ(got, c.text) << c.hex;
        EXPECT_EQ(input.buffer.GetChar(), StreamBuffer::kEndOfInput) << c.hex;
    }
}

TEST(StreamBuffer, BadUtf8Raises)
{
    // In turn: a continuation byte without a lead, a lead with a wrong continuation, a cut
    // sequence, a five-byte form, the value 0x110000 just above the last code point, U+FFFF, and a
    // byte that cannot start a sequence.
    for (const char* hex : {"80", "C3 28", "E2 82", "F8 88 80 80 80", "F4 90 80 80", "EF BF BF", "FE"}) {
        Input input(Hex(hex), TypeUTF8);
        EXPECT_EQ(MessageOf([&] { input.ReadAll(); }), L"Invalid UTF8 multibyte char found") << hex;
    }
    // A byte FF in lead position is no error: it ends the input quietly, so the 42 is not
    // returned.
    EXPECT_EQ(Input(Hex("41 FF 42"), TypeText).ReadAll(), L"A");
}

TEST(StreamBuffer, SixteenBitStreamsPairHalvesAndMarkAnOddByte)
{
    struct Case {
        int32_t type;
        const char* hex;
        std::wstring text;
    };
    // A high half without a partner is passed on as it is, and the character after it is kept. A
    // single byte left at the end cannot form a unit and becomes U+FFFD, even straight after a
    // lone high half.
    const Case cases[] = {
        {TypeUTF16LE, "3D D8 41 00", std::wstring{wchar_t(0xD83D), L'A'}},
        {TypeUTF16LE, "41 00 42", L"A\uFFFD"},
        {TypeUTF16BE, "00 41 42", L"A\uFFFD"},
        {TypeUnicode, "41", L"\uFFFD"},
        {TypeUTF16BE, "D8 3D", std::wstring{wchar_t(0xD83D)}},
        {TypeUTF16BE, "D8 3D DE", std::wstring{wchar_t(0xD83D), wchar_t(0xFFFD)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Input(Hex(c.hex), c.type).ReadAll(), c.text) << c.hex;
}

TEST(StreamBuffer, UnknownTypeRaisesBothWays)
{
    MemStream stream(MemStream::ModeReadWrite, 9);
    StreamBuffer buffer(&stream);
    EXPECT_EQ(MessageOf([&] { buffer.PutChar(L'a'); }), L"Unknown Stream Type 9");
    EXPECT_EQ(MessageOf([&] { buffer.GetChar(); }), L"Invalid Stream Type 9");
}

TEST(StreamBuffer, ReadLineTakesCrLfAndCrLfAsLineEnds)
{
    struct Case {
        std::wstring text;
        std::vector<std::wstring> lines;
    };
    // CR LF counts as one line end, but two CRs are two, so a, CR, CR, b yields an empty line
    // between the letters. A line end at the very end adds no empty line. A NUL right after a CR
    // is dropped, while one after a line feed ends the input.
    const Case cases[] = {
        {L"a\r\nb", {L"a", L"b"}},
        {L"a\rb", {L"a", L"b"}},
        {L"a\nb\n", {L"a", L"b"}},
        {L"\n", {L""}},
        {L"a\r\rb\n\r\nc", {L"a", L"", L"b", L"", L"c"}},
        {L"", {}},
        {std::wstring(L"a\0b\n", 4), {L"ab"}},   // NUL inside a line is dropped
        {std::wstring(L"ab\n\0cd", 6), {L"ab"}}, // at a chunk start it ends input
        {std::wstring(L"a\r\0b", 4), {L"a", L"b"}},
    };
    for (int32_t type : {TypeUnicode, TypeBinary, TypeText, TypeUTF8, TypeUTF16BE, TypeUTF16LE}) {
        for (const auto& c : cases) {
            Input input(Encode(c.text, type), type);
            EXPECT_EQ(input.Lines(), c.lines) << "type " << type << " case " << &c - cases;
        }
    }
}

TEST(StreamBuffer, LongLastLineWithoutEndReadsWhole)
{
    std::wstring line(3000, L'x');
    // The two odd letters, 1024 apart, make a lost, repeated or swapped piece visible in an
    // otherwise uniform line.
    line[1022] = L'y';
    line[2046] = L'z';
    Input input(Encode(line, TypeUTF16LE), TypeUTF16LE);
    std::wstring got;
    EXPECT_TRUE(input.buffer.ReadLine(got));
    EXPECT_EQ(got, line);
    EXPECT_FALSE(input.buffer.ReadLine(got));
    EXPECT_EQ(got, L"");
}

TEST(StreamBuffer, ReadsAcrossBufferRefills)
{
    // A 4-byte sequence and a surrogate pair split by the refill boundary.
    std::wstring text = std::wstring(17, L'a') + L"\U0001F600b";
    for (int32_t type : {TypeText, TypeUTF16BE}) {
        Bytes bytes = Encode(text, type);
        MemStream stream(bytes.data(), bytes.size());
        stream.SetStreamType(type);
        // In UTF-8 the emoji fills bytes 17 to 20, so a first fill of 19 bytes holds just two of
        // its four. In UTF-16 the odd size also cuts a two-byte unit, at bytes 18 and 19.
        StreamBuffer buffer(&stream, 19);
        std::wstring got;
        for (wchar_t ch = buffer.GetChar(); ch != StreamBuffer::kEndOfInput; ch = buffer.GetChar())
            got.push_back(ch);
        EXPECT_EQ(got, text) << type;
    }
    Bytes perUnit = Hex("61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 ED A0 BD ED B8 80");
    Input input(perUnit, TypeText);
    // Fifteen letters come first, so a fill of 16 bytes ends after the first byte of the high
    // half. That half must be completed and then joined with the low half across the refill.
    StreamBuffer small(&input.stream, 16);
    std::wstring got;
    for (wchar_t ch = small.GetChar(); ch != StreamBuffer::kEndOfInput; ch = small.GetChar())
        got.push_back(ch);
    EXPECT_EQ(got, std::wstring(15, L'a') + L"\U0001F600");
}

TEST(StreamBuffer, PutStringJoinsSurrogateHalvesIntoOneUtf8Sequence)
{
    // The halves arrive as two separate characters, and the writer must combine them into one
    // four-byte sequence.
    std::wstring halves{wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(Encode(halves, TypeText), Hex("F0 9F 98 80"));
}

// UTF-8 output stays valid: a surrogate half without its partner has no UTF-8 form.
TEST(StreamBuffer, LoneSurrogateIsWrittenAsReplacementInUtf8)
{
    struct Case {
        std::wstring text;
        int32_t type;
        const char* bytes;
    };
    const Case cases[] = {
        {{L'a', wchar_t(0xD83D), L'b'}, TypeText, "61 EF BF BD 62"},
        {{wchar_t(0xDE00)}, TypeUTF8, "EF BF BD"},
        {{wchar_t(0xDC80), wchar_t(0xD800)}, TypeText, "EF BF BD EF BF BD"},
        {{wchar_t(0xDE00), wchar_t(0xD83D)}, TypeText, "EF BF BD EF BF BD"}, // wrong order is no pair
        {{wchar_t(0xD83D)}, TypeUTF16LE, "3D D8"},                           // 16-bit streams keep the unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Encode(c.text, c.type), Hex(c.bytes));
    }
    MemStream stream(MemStream::ModeReadWrite, TypeText);
    StreamBuffer buffer(&stream);
    // A low half that starts the output has nothing to pair with, so a single PutChar gives the
    // replacement too.
    buffer.PutChar(wchar_t(0xDFFF));
    buffer.Flush();
    EXPECT_EQ(Contents(stream), Hex("EF BF BD"));
}

TEST(StreamBuffer, LargeRawWriteGoesInOneWriteAfterPendingOutput)
{
    RecordingStream stream;
    StreamBuffer buffer(&stream);
    buffer.PutString(L"ab");
    Bytes big(20000, 0x11);
    // The two pending bytes must leave first to keep the order, and the large block then goes out
    // in one piece. The last two bytes wait for the Flush, hence 2, 20000, 2.
    buffer.WriteBytes(big.data(), big.size());
    buffer.WriteBytes("cd", 2);
    buffer.Flush();
    EXPECT_EQ(stream.writes, (std::vector<size_t>{2, 20000, 2}));
    EXPECT_EQ(stream.data.size(), 20004u);
}

TEST(StreamBuffer, FailedFlushDropsThePendingOutput)
{
    RecordingStream stream;
    StreamBuffer buffer(&stream);
    buffer.PutString(L"lost");
    stream.failWrites = true;
    // The text is given up when the write fails. Keeping it would make the next successful Flush
    // send "lost" ahead of "kept".
    EXPECT_THROW(buffer.Flush(), BaseException);
    stream.failWrites = false;
    buffer.PutString(L"kept");
    buffer.Flush();
    EXPECT_EQ(stream.data, Hex("6B 65 70 74"));
}

TEST(StreamBuffer, RawReadsTakeBufferedBytesFirst)
{
    Bytes bytes = Hex("41 0A 01 02 03 04 05");
    Input input(bytes, TypeText);
    std::wstring line;
    ASSERT_TRUE(input.buffer.ReadLine(line));
    // Tell counts the bytes handed out, 41 and 0A, however far the buffer has already read ahead
    // in the stream.
    EXPECT_EQ(input.buffer.Tell(), 2);
    EXPECT_EQ(input.buffer.ReadByte(), 1);
    uint8_t rest[8] = {};
    // Four bytes remain for the eight asked for, so the short count marks the end and no error is
    // raised.
    EXPECT_EQ(input.buffer.ReadBytes(rest, sizeof rest), 4u);
    EXPECT_EQ(Bytes(rest, rest + 4), Hex("02 03 04 05"));
    EXPECT_EQ(input.buffer.ReadByte(), -1);
}

TEST(StreamBuffer, SeekDropsInputAndThePushedBackCharacter)
{
    Input input(Hex("61 62 63"), TypeText);
    EXPECT_EQ(input.buffer.GetChar(), L'a');
    // The pushed back z would be the next character; the seek has to discard it together with the
    // buffered input, or z would come out instead of c.
    input.buffer.UngetChar(L'z');
    EXPECT_EQ(input.buffer.Seek(2, SeekBegin), 0);
    EXPECT_EQ(input.buffer.GetChar(), L'c');
    EXPECT_EQ(input.buffer.GetLastChar(), L'c');
}

TEST(StreamBuffer, PrintfFormatsWideAndLongResults)
{
    MemStream stream(MemStream::ModeReadWrite, TypeText);
    StreamBuffer buffer(&stream);
    // The result counts characters, not bytes: the eight characters take nine bytes in UTF-8
    // because U+00E9 needs two.
    EXPECT_EQ(buffer.Printf(L"%ls=%d %c", L"k\u00e9y", 42, L'!'), 8);
    std::wstring longText(20000, L'q');
    EXPECT_EQ(buffer.Printf(L"%ls", longText.c_str()), 20000);
    buffer.Flush();
    Bytes expected = Hex("6B C3 A9 79 3D 34 32 20 21");
    expected.insert(expected.end(), 20000, 'q');
    EXPECT_EQ(Contents(stream), expected);
}

TEST(StreamBuffer, BufferedStringStreamHoldsUtf16Le)
{
    BufferedStringStream strings;
    strings.PutString(L"a\nb");
    // One stream serves both directions here: the text is flushed out and the position moved back
    // to the start before reading begins.
    strings.Flush();
    EXPECT_EQ(Contents(strings.GetStringStream()), Hex("61 00 0A 00 62 00"));
    EXPECT_FALSE(strings.IsDiskFile());
    strings.Seek(0, SeekBegin);
    std::wstring line;
    ASSERT_TRUE(strings.ReadLine(line));
    EXPECT_EQ(line, L"a");
}
