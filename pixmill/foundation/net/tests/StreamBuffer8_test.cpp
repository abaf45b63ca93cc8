/*
 * Drives the byte buffer over memory streams to check which stream types it accepts and that its
 * view of the position stays right. The buffers are kept small, 4 to 64 bytes, so that short data
 * already forces refills and direct writes. Reads and writes share one position, which is why
 * seeking has to settle pending output and pushed-back bytes first.
 */
#include "pixmill/foundation/net/StreamBuffer8.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using StreamTest::MessageOf;

namespace {
// Writing leaves the stream at its end, so it is moved back for the buffer to read from the first
// byte.
void Fill(Util::MemStream& stream, const std::string& bytes)
{
    stream.Write(bytes.data(), bytes.size());
    stream.Seek(0, Util::SeekBegin);
}
} // namespace

TEST(StreamBuffer8, OnlyAsciiAndBinaryStreams)
{
    const int32_t refused[] = {Util::TypeText, Util::TypeUTF8, Util::TypeUTF16BE, Util::TypeUTF16LE};
    for (int32_t type : refused) {
        Util::MemStream stream(Util::MemStream::ModeReadWrite, type);
        EXPECT_EQ(MessageOf([&] { Util::StreamBuffer8 buffer(&stream, 16); }),
                  L"StreamBuffer8 only works with Ascii and Binary streams")
            << type;
    }
    Util::MemStream binary(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    Util::MemStream unicode(Util::MemStream::ModeReadWrite, Util::TypeUnicode);
    // Both buffers are built in one call, so a refusal of either type would show in the message.
    EXPECT_EQ(MessageOf([&] { Util::StreamBuffer8 a(&binary, 16), b(&unicode, 16); }), L"(nothing raised)");
}

TEST(StreamBuffer8, BytesPassUnchangedAcrossRefills)
{
    std::string bytes;
    // The values wrap at 256 and cover every byte. For i = 73 the product 511 gives 255, which
    // ReadByte must return as 255 and not as the end mark -1.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7);
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    Fill(stream, bytes);
    Util::StreamBuffer8 buffer(&stream, 64);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(buffer.ReadByte(), static_cast<uint8_t>(i * 7)) << i;
    EXPECT_EQ(buffer.ReadByte(), -1);
}

TEST(StreamBuffer8, PushBackSeekAndTell)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    Fill(stream, "abcdefghij");
    Util::StreamBuffer8 buffer(&stream, 4);
    EXPECT_EQ(buffer.ReadByte(), 'a');
    // Tell counts the bytes handed out, not those already fetched into the buffer, and a
    // pushed-back byte lowers it again.
    EXPECT_EQ(buffer.Tell(), 1);
    buffer.UngetByte('a');
    EXPECT_EQ(buffer.Tell(), 0);
    char got[6] = {};
    // Six bytes from a buffer of four need a refill within one call.
    EXPECT_EQ(buffer.ReadBytes(got, 6), 6u);
    EXPECT_EQ(std::string(got, 6), "abcdef");
    EXPECT_EQ(buffer.Tell(), 6);
    // The seek must drop this byte, or the next read would return it instead of 'c'.
    buffer.UngetByte('z');
    EXPECT_EQ(buffer.Seek(2, Util::SeekBegin), 0);
    EXPECT_EQ(buffer.ReadByte(), 'c');
    EXPECT_EQ(buffer.Seek(-1, Util::SeekEnd), 0);
    EXPECT_EQ(buffer.ReadByte(), 'j');
    EXPECT_EQ(buffer.ReadByte(), -1);
}

TEST(StreamBuffer8, WritesReachTheStreamOnFlushAndSeek)
{
    Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeBinary);
    Util::StreamBuffer8 buffer(&stream, 16);
    buffer.WriteBytes("ab", 2);
    EXPECT_EQ(stream.GetSize(), 0);
    std::string large(20, 'c'); // larger than the buffer: straight through after a flush
    buffer.WriteBytes(large.data(), large.size());
    std::string all = "ab" + large;
    EXPECT_EQ(StreamTest::Contents(stream), StreamTest::Bytes(all.begin(), all.end()));
    buffer.WriteBytes("i", 1);
    // Seeking writes out the pending byte first, which makes the size 2 + 20 + 1 = 23.
    EXPECT_EQ(buffer.Seek(0, Util::SeekBegin), 0);
    EXPECT_EQ(stream.GetSize(), 23);
    EXPECT_EQ(buffer.ReadByte(), 'a');
}
