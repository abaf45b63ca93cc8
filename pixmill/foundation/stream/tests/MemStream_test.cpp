/*
 * Checks MemStream, its use through StringStream, and the counted text form that WriteString and
 * ReadString exchange. A stream is built either from a mode, which decides the directions it
 * allows, or from given bytes, which makes it read-only. Size, capacity and position are tied
 * together: writing or seeking past the end of a writable stream enlarges it, while a read-only
 * one refuses. Results are mostly compared as whole byte strings through Contents.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StringStream.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <cwchar>

using namespace Util;
using StreamTest::Bytes;
using StreamTest::Contents;
using StreamTest::Hex;
using StreamTest::MessageOf;

TEST(MemStream, DefaultsToUtf16LeAndStartsWithOneBlock)
{
    MemStream stream;
    EXPECT_EQ(stream.GetStreamType(), TypeUTF16LE);
    EXPECT_EQ(stream.GetCapacity(), 65536);
    EXPECT_EQ(stream.GetSize(), 0);
    StringStream strings;
    EXPECT_EQ(strings.GetStreamType(), TypeUTF16LE);
    EXPECT_EQ(strings.GetMode(), MemStream::ModeReadWrite);
    // A stream made for reading without any bytes gets no block at all.
    EXPECT_EQ(MemStream(MemStream::ModeRead).GetCapacity(), 0);
}

TEST(MemStream, LastReleaseDeletesTheStream)
{
    // Under the sanitizer a missing delete shows as a leak and an early one as a use after free.
    auto* stream = new MemStream;
    stream->AddRef();
    EXPECT_EQ(stream->GetRefCount(), 2u);
    stream->Release();
    // The count starts at 1, so AddRef made it 2 and one reference is left here. The stream must
    // still accept a write, and the Release below then deletes it.
    stream->Write("a", 1);
    stream->Release();
}

TEST(MemStream, ModesRefuseTheWrongDirection)
{
    MemStream writeOnly(MemStream::ModeWrite);
    char byte = 0;
    EXPECT_EQ(MessageOf([&] { writeOnly.Read(&byte, 1); }), L"MemStream: Read attempted on non-readable stream.");
    MemStream readOnly("ab", 2);
    EXPECT_EQ(MessageOf([&] { readOnly.Write("x", 1); }), L"MemStream: Write attempted on read-only stream.");
    // Closing drops the contents: the size becomes 0, and a read raises an error instead of
    // reporting the end of input.
    readOnly.Close();
    EXPECT_EQ(MessageOf([&] { readOnly.Read(&byte, 1); }), L"MemStream:: Attempt to operate on closed stream.");
    EXPECT_EQ(readOnly.GetSize(), 0);
}

TEST(MemStream, WritesGrowTheBlockAndAppendGoesToTheEnd)
{
    MemStream stream;
    // 70000 bytes do not fit the first block of 65536, so the capacity doubles to 131072 while the
    // size stays at the bytes written.
    Bytes big(70000, 0x5A);
    stream.Write(big.data(), big.size());
    EXPECT_EQ(stream.GetCapacity(), 131072);
    EXPECT_EQ(stream.GetSize(), 70000);

    MemStream append(MemStream::ModeAppend);
    append.Write("abc", 3);
    // The seek has no effect on where an appending stream writes: de lands after abc, not over it.
    append.Seek(0, SeekBegin);
    append.Write("de", 2);
    EXPECT_EQ(Contents(append), Hex("61 62 63 64 65"));
}

TEST(MemStream, SeekGrowsWritableBlocksAndRefusesPastReadOnlyEnd)
{
    struct Case {
        int64_t target;
        int64_t capacity;
    };
    // Doubling 65536 gives 131072, which is enough for 100000. It is too small for 200000, so
    // there the capacity becomes the target itself. The seek alone already raises the size.
    for (Case c : {Case{100000, 131072}, Case{200000, 200000}}) {
        MemStream stream;
        EXPECT_EQ(stream.Seek(c.target, SeekBegin), 0);
        EXPECT_EQ(stream.GetCapacity(), c.capacity) << c.target;
        EXPECT_EQ(stream.GetSize(), c.target);
        EXPECT_EQ(stream.Tell(), c.target);
    }

    Bytes hundred(100, 7);
    MemStream readOnly(hundred.data(), hundred.size());
    // The position just past the last byte, 100, is legal and reads as empty; 101 is refused.
    EXPECT_EQ(readOnly.Seek(0, SeekEnd), 0);
    char byte;
    EXPECT_EQ(readOnly.Read(&byte, 1), 0u);
    EXPECT_EQ(MessageOf([&] { readOnly.Seek(101, SeekBegin); }), L"MemStream: Seek past end-of-file.");
    EXPECT_EQ(MessageOf([&] { readOnly.Seek(-1, SeekBegin); }), L"MemStream: Seek past end-of-file.");
    EXPECT_EQ(MessageOf([&] { readOnly.Seek(0, 3); }), L"MemStream: Illegal seek.");
}

TEST(MemStream, SeekPastSizeReadsZeros)
{
    MemStream stream;
    stream.Write("a", 1);
    // The one byte written ends at offset 1, so offsets 1 to 3 become a gap that must read as
    // zeros, not as leftover memory.
    stream.Seek(4, SeekBegin);
    stream.Write("b", 1);
    EXPECT_EQ(Contents(stream), Hex("61 00 00 00 62"));
}

// Expected bytes: Python, count of UTF-16 units then chr(unit).encode('utf-8', 'surrogatepass').
TEST(CountedText, WireFormIsUnitCountAndPerUnitUtf8)
{
    struct Case {
        std::wstring text;
        const char* hex;
    };
    // The count is eight bytes, low byte first, and counts 16-bit units rather than characters.
    // U+1F600 therefore counts as 2, and its halves D83D and DE00 are coded separately as ED A0 BD
    // and ED B8 80. Reading has to join them again.
    const Case cases[] = {
        {L"", "00 00 00 00 00 00 00 00"},
        {L"A", "01 00 00 00 00 00 00 00 41"},
        {L"\u00e9", "01 00 00 00 00 00 00 00 C3 A9"},
        {L"\u20ac", "01 00 00 00 00 00 00 00 E2 82 AC"},
        {L"\U0001F600", "02 00 00 00 00 00 00 00 ED A0 BD ED B8 80"},
        {L"x\U0001F600y", "04 00 00 00 00 00 00 00 78 ED A0 BD ED B8 80 79"},
    };
    for (const auto& c : cases) {
        MemStream stream;
        stream.WriteString(c.text);
        EXPECT_EQ(Contents(stream), Hex(c.hex)) << c.hex;
        stream.Seek(0, SeekBegin);
        EXPECT_EQ(stream.ReadString(), c.text) << c.hex;
    }
}

TEST(CountedText, ExplicitCountTakesThatManyCharacters)
{
    MemStream stream;
    // The argument counts characters and the stored field counts units: the first character gives
    // two units and b one, so 3 is stored and c is left out.
    stream.WriteString(L"\U0001F600bc", 2);
    EXPECT_EQ(Contents(stream), Hex("03 00 00 00 00 00 00 00 ED A0 BD ED B8 80 62"));
}

TEST(CountedText, ReadUtf8CharGivesUnitsAndFlagsBadSequences)
{
    struct Case {
        const char* hex;
        std::vector<uint16_t> units;
    };
    const Case cases[] = {
        {"E2 82 AC", {0x20AC}},    {"C3 28", {0xFFFF, 0xFFFF}}, // the bad continuation byte is used up
        {"F0 41", {0xFFFF, 0x41}},                              // nothing read after a bad lead byte
        {"80 41", {0xFFFF, 0x41}}, {"ED A0 BD", {0xD83D}},      {"E2 82", {0xFFFF, 0xFFFF}}, // cut by the end
    };
    for (const auto& c : cases) {
        Bytes bytes = Hex(c.hex);
        MemStream stream(bytes.data(), bytes.size());
        std::vector<uint16_t> got;
        // The number of calls is fixed by the expected list, because 0xFFFF marks a bad sequence
        // as well as the end. For C3 28 the second 0xFFFF comes from the end.
        for (size_t i = 0; i < c.units.size(); ++i)
            got.push_back(stream.ReadUtf8Char());
        EXPECT_EQ(got, c.units) << c.hex;
    }
}

TEST(CountedText, TruncatedInputRaisesInsteadOfLooping)
{
    // A count far beyond the bytes present must end at the end of the stream.
    // A text that ends inside its last character is cut too, not a U+FFFF.
    for (const char* hex : {"05 00 00", "FF FF FF FF FF FF FF 7F 41", "02 00 00 00 00 00 00 00 41",
                            "01 00 00 00 00 00 00 00 E2 82", "02 00 00 00 00 00 00 00 ED A0 BD ED"}) {
        // The inputs end inside the count itself, after one of 2^63 - 1 units, after one of two,
        // and twice in the middle of a character.
        Bytes bytes = Hex(hex);
        MemStream stream(bytes.data(), bytes.size());
        EXPECT_THROW(stream.ReadString(), BaseException) << hex;
    }
}
