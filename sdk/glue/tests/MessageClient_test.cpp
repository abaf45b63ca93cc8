// The plug-ins' message client alone: replies read from bytes (escapes, line ends, blocks and
// the limits that keep a hostile peer's reply small), messages as the server's reader takes
// them, and base-0 numbers.
#include "sdk/glue/MessageClient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ReadMessage pulls its input one byte at a time from this source, so a whole reply can be given
// as a string literal.
class BytesInput : public oxsdk::MessageInput {
public:
    explicit BytesInput(std::string bytes) : m_bytes(std::move(bytes)) {}
    // The cast keeps bytes from 0x80 up positive: \xc3 comes out as 195. With a signed char a byte
    // 0xff would come out as -1 and be taken for the end of the input.
    int Next() override { return m_at < m_bytes.size() ? static_cast<unsigned char>(m_bytes[m_at++]) : -1; }

private:
    std::string m_bytes;
    size_t m_at = 0;
};

// The reply's texts as "name=value;" in name order, or "!" and the failure's text.
std::wstring Read(const std::string& bytes, const oxsdk::MessageLimits& limits = {})
{
    BytesInput in(bytes);
    try {
        const oxsdk::MessageReply reply = oxsdk::ReadMessage(in, limits);
        std::wstring out = reply.name + L"|";
        for (const auto& [name, value] : reply.texts)
            out += name + L"=" + value + L";";
        // Only a block's count is kept in the result, with '@' in place of '=', so a block is
        // never mistaken for a text.
        for (const auto& [name, count] : reply.blocks)
            out += name + L"@" + std::to_wstring(count) + L";";
        return out;
    } catch (const Util::BaseException& e) {
        // A refusal becomes a comparable value too, so one table can mix accepted and refused
        // replies. An exception of another type is not caught here and fails the test.
        return std::wstring(L"!") + e.GetMessageText();
    }
}

TEST(MessageClient, RepliesReadAsTheServerWritesThem)
{
    // In the Data@3 case the bytes "abc" are followed directly by the closing ":", with no line
    // end between, so the count alone decides where the block stops. The number in the escape
    // failure is the decimal character code: 'x' is 120.
    const std::pair<std::string, std::wstring> cases[] = {
        {"OMSG3.0 reply 1.0\nBatchIdParam:017\n:\n", L"reply|BatchIdParam=017;"},
        {"OMSG3.0 reply 1.0\r\nA:x\r\nB:y\r:\r\n", L"reply|A=x;B=y;"},        // CR LF and lone CR
        {"OMSG3.0 reply 1.0\nA:a\\\\b\\nc\\rd\n:\n", L"reply|A=a\\b\nc\rd;"}, // escapes
        {"OMSG3.0 reply 1.0\nA:1\nA:2\n:\n", L"reply|A=2;"},                  // the later entry wins
        {"OMSG3.0 reply 1.0\nData@3\nabc:\n", L"reply|Data@3;"},              // block bytes end at the count
        {"OMSG3.0 reply 1.0\nData@0x2\n:\n:\n", L"reply|Data@2;"},            // count in base 0
        {"OMSG3.0 reply 1.0\nF@1@../../etc/x\nz:\n", L"reply|F@1;"},          // a file is only read past
        {"OMSG3.0 reply 1.0\nT:\xc3\xa9\xf0\x9f\x98\x80\n:\n", L"reply|T=\u00e9\U0001F600;"},
        {"OMSG3.0 reply\n:\n", L"reply|"},
        {"HTTP/1.1 200 OK\r\n\r\n", L"!Illegal Message"},
        {"OMSG2.0 reply 1.0\n:\n", L"!Message version 2 is not the expected 3"},
        {"OMSG reply\n:\n", L"!Missing Message version"},
        {"", L"!Could not read from stream"},
        {"OMSG3.0 reply 1.0\nA:1\n", L"!More data expected"},
        {"OMSG3.0 reply 1.0\nA\n:\n", L"!Illegal parameter"},
        {"OMSG3.0 reply 1.0\nA:\\x\n:\n", L"!Illegal escape char 120"},
        {"OMSG3.0 reply 1.0\nD@-1\n:\n", L"!Illegal block size"},
        {"OMSG3.0 reply 1.0\nD@\n:\n", L"!Illegal block size"},
        {"OMSG3.0 reply 1.0\nD@5\nab", L"!Message read failed at byte 2 of 5."},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(Read(bytes), expected) << bytes;
}

TEST(MessageClient, LimitsRefuseRepliesBeforeTheirBytesAreHeld)
{
    oxsdk::MessageLimits limits;
    // The limit counts characters, not bytes: "A:" and eight two-byte letters are 18 bytes but 10
    // characters and pass, while a ninth letter makes 11 and is refused.
    limits.maxLineLength = 10; // the header "OMSG3.0 r" takes 9
    // The D@17 case carries no block bytes at all, so it gets this message only if the size is
    // checked before reading starts. Otherwise it would fail as a short read.
    limits.maxBlockSize = 16;
    // Texts and blocks share this count: blocks D and E use it up, and the text F is refused as
    // the third.
    limits.maxEntries = 2;
    limits.maxMessageSize = 60;
    const std::pair<std::string, std::wstring> cases[] = {
        {"OMSG3.0 r\nA:12345678\n:\n", L"r|A=12345678;"},
        {"OMSG3.0 r\nA:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n:\n",
         L"r|A=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9;"},
        {"OMSG3.0 r\nA:123456789\n:\n", L"!Message line longer than 10 characters"},
        // Texts count as the bytes they are held in (4 a character): 2 x 40 bytes.
        {"OMSG3.0 r\nA:1234567\nB:1234567\n:\n", L"!Message larger than 60 bytes"},
        {"OMSG3.0 r\nA:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n:\n",
         L"!Message line longer than 10 characters"},
        {"OMSG3.0 r\nA:" + std::string(1 << 20, 'x'), L"!Message line longer than 10 characters"},
        {"OMSG3.0 r\nD@17\n", L"!Message block larger than 16 bytes"},
        {"OMSG3.0 r\nD@0x7ffff\n", L"!Message block larger than 16 bytes"},
        {"OMSG3.0 r\nA:1\nB:2\nC:3\n:\n", L"!Message has more than 2 parameters"},
        {"OMSG3.0 r\nD@16\n" + std::string(16, 'x') + "E@16\n" + std::string(16, 'x') + "F:1\n:\n",
         L"!Message has more than 2 parameters"},
    };
    // The label is cut to 40 bytes because one case is more than a mebibyte long.
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(Read(bytes, limits), expected) << bytes.substr(0, 40);
    // With ten entries allowed, the total size is the limit that must stop this reply: each block
    // of 16 bytes is within its own limit, but four make 64, over the 60 allowed. With the limit
    // of 2 the third entry would be refused first.
    limits.maxEntries = 10;
    EXPECT_EQ(Read("OMSG3.0 r\nD@16\n" + std::string(16, 'x') + "E@16\n" + std::string(16, 'x') + "F@16\n" +
                       std::string(16, 'x') + "G@16\n" + std::string(16, 'x') + ":\n",
                   limits),
              L"!Message larger than 60 bytes");
}

TEST(MessageClient, WrittenMessagesEscapeTheirValuesAndRefuseAddsAfterTheEnd)
{
    oxsdk::MessageWriter message(L"BatchJob");
    message.AddText(L"url", L"/rhost/a b.dct?q=x&y\\z\nw\r\u00e9");
    message.AddNumber(L"BatchIdParam", -15);
    EXPECT_EQ(message.End(),
              "OMSG3.0 BatchJob 1.0\nurl:/rhost/a b.dct?q=x&y\\\\z\\nw\\r\xc3\xa9\nBatchIdParam:-15\n:\n");
    // A repeated End must give the same text and not add a second closing ":" line; the read-back
    // below calls it once more.
    EXPECT_EQ(message.End(),
              "OMSG3.0 BatchJob 1.0\nurl:/rhost/a b.dct?q=x&y\\\\z\\nw\\r\xc3\xa9\nBatchIdParam:-15\n:\n");
    try {
        message.AddText(L"late", L"1");
        ADD_FAILURE() << "an add after the end was taken";
    } catch (const Util::BaseException& e) {
        EXPECT_STREQ(e.GetMessageText(), L"Illegal attempt to add param to an ended message.");
    }
    // What was written reads back.
    EXPECT_EQ(Read(message.End()), L"BatchJob|BatchIdParam=-15;url=/rhost/a b.dct?q=x&y\\z\nw\r\u00e9;");
}

TEST(MessageClient, NumbersReadAsCIntegersOfBase0)
{
    // The reply is filled by hand, so the conversion is tested apart from the reader.
    oxsdk::MessageReply reply;
    reply.texts = {{L"dec", L"42"}, {L"oct", L"017"},  {L"hex", L"0x1F"},
                   {L"neg", L"-3"}, {L"word", L"abc"}, {L"wide", L"0xFFFFFFFF"}};
    reply.blocks = {{L"block", 4}};
    EXPECT_EQ(reply.Integer(L"dec"), 42);
    // A leading 0 means octal: 1 x 8 + 7 = 15.
    EXPECT_EQ(reply.Integer(L"oct"), 15);
    EXPECT_EQ(reply.Integer(L"hex"), 31);
    EXPECT_EQ(reply.Integer(L"neg"), -3);
    // A text without digits gives 0, just as a missing name does below, so the result alone does
    // not tell either from a real zero.
    EXPECT_EQ(reply.Integer(L"word"), 0);
    EXPECT_EQ(reply.Integer(L"wide"), -1); // truncated to 32 bits
    // A block's count is not taken for a number: the 4 stored above does not show.
    EXPECT_EQ(reply.Integer(L"block"), 0);
    EXPECT_EQ(reply.Integer(L"missing"), 0);
}

} // namespace
