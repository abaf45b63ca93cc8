/*
 * Checks the message format from both ends, mostly in memory. Writer tests run a MessageSource or
 * a Message through Written and compare the bytes. Reader tests wrap bytes in an Input and build a
 * MessageSink on its buffer; the constructor reads one whole message, so a refusal leaves it as an
 * exception, which MessageOf turns into text. Tests that use a TempFolder look at files on disk as
 * well, and the last group works on single MessageEntry objects outside a message.
 */
#include "pixmill/foundation/net/Message.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/net/tests/NetTestSupport.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace NetTest;
using StreamTest::Hex;
using StreamTest::MessageOf;
using namespace std::string_literals;

namespace {

// Gives the text of the refusal, or "(nothing raised)" when the message is read to its end. The
// sink gets no folder, so input with a file parameter is refused here too.
std::wstring ReadError(const std::string& text, const Util::MessageLimits& limits = {})
{
    Input in(text);
    return MessageOf([&] { Util::MessageSink sink(&in.buffer, nullptr, limits); });
}

} // namespace

TEST(MessageWire, PingWithOneNumberIsExactBytes)
{
    Bytes bytes = Written([](Util::StreamBuffer& out) {
        // End is not called: the destructor of source writes the ":" line when the lambda returns.
        Util::MessageSource source(&out, L"Ping");
        source.AddParam(L"n", 5);
    });
    EXPECT_EQ(bytes, ToBytes("OMSG3.0 Ping 1.0\nn:5\n:\n"));
}

TEST(MessageWire, WritersProduceTheirLines)
{
    struct Case {
        const char* what;
        std::function<void(Util::MessageSource&)> add;
        std::string expected;
    };
    // The expected texts hold just the lines between the header and the end line, which are the
    // same for every case and are added at the comparison.
    const Case cases[] = {
        {"int list",
         [](auto& s) {
             s.AddIntListParam(L"l", {1, -2, 30});
         },
         "l:1,-2,30\n"},
        {"empty int list", [](auto& s) { s.AddIntListParam(L"l", {}); }, "l:\n"},
        {"escapes", [](auto& s) { s.AddTextParam(L"t", L"\\\n\r:@"); }, "t:\\\\\\n\\r:@\n"},
        {"blob", [](auto& s) { s.AddBlobParam(L"b", "x\ny", 3); }, "b@3\nx\ny"},
        {"response data",
         [](auto& s) {
             s.BeginResponseData(2);
             s.WriteParamData("ab", 2);
         },
         "ResponseData@2\nab"},
        {"empty response data",
         [](auto& s) {
             // An announced size of 0 leaves nothing pending, so the next parameter is accepted
             // without a call to WriteParamData.
             s.BeginResponseData(0);
             s.AddParam(L"k", 1);
         },
         "ResponseData@0\nk:1\n"},
    };
    for (const Case& c : cases) {
        Bytes bytes = Written([&](Util::StreamBuffer& out) {
            Util::MessageSource source(&out, L"M");
            c.add(source);
        });
        // Block bytes get no line end of their own, so the end line follows them directly: the
        // blob case ends in "x", LF, "y:" and LF.
        EXPECT_EQ(bytes, ToBytes("OMSG3.0 M 1.0\n" + c.expected + ":\n")) << c.what;
    }
}

TEST(MessageWire, WriterRefusesAddsOutOfState)
{
    struct Case {
        const char* what;
        std::function<void(Util::MessageSource&)> act;
        const wchar_t* expected;
    };
    const wchar_t* pending = L"Illegal attempt to add param before all file param data written.";
    const wchar_t* ended = L"Illegal attempt to add param to an ended message.";
    // The last call of each case is the one that must raise. In the pending cases bytes are
    // announced and none or too few are supplied before it.
    const Case cases[] = {
        {"param while pending",
         [](auto& s) {
             s.BeginResponseData(4);
             s.AddParam(L"a", 1);
         },
         pending},
        {"text while pending",
         [](auto& s) {
             s.BeginResponseData(4);
             s.AddTextParam(L"a", L"x");
         },
         pending},
        {"blob while pending",
         [](auto& s) {
             s.BeginResponseData(4);
             s.AddBlobParam(L"a", "x", 1);
         },
         pending},
        {"list after end",
         [](auto& s) {
             s.End();
             s.AddIntListParam(L"a", {1});
         },
         ended},
        {"text after end",
         [](auto& s) {
             s.End();
             s.AddTextParam(L"a", L"x");
         },
         ended},
        {"blob after end",
         [](auto& s) {
             s.End();
             s.AddBlobParam(L"a", "x", 1);
         },
         ended},
        {"data not expected", [](auto& s) { s.WriteParamData("x", 1); }, L"Param write not expected."},
        {"too many bytes",
         [](auto& s) {
             s.BeginResponseData(1);
             s.WriteParamData("xy", 2);
         },
         L"Too many bytes written to param."},
        {"end while pending",
         [](auto& s) {
             s.BeginResponseData(1);
             s.End();
         },
         L"Message ended before all param data written."},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh stream and source, since a case can leave its source ended or
        // with data pending.
        Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
        Util::StreamBuffer buffer(&stream);
        Util::MessageSource source(&buffer, L"M");
        // Some sources are destroyed with data still pending. Their destructor must swallow that
        // failure, because an exception leaving it would end the whole test program.
        EXPECT_EQ(MessageOf([&] { c.act(source); }), c.expected) << c.what;
    }
}

TEST(MessageWire, CrlfStreamEndsAllButTextLinesWithCrlf)
{
    TestSupport::TempFolder folder;
    {
        Util::BufferedFile file(folder.WidePath("m.txt"), L"w", Util::TypeText);
        Util::Message message(L"M");
        message.SetParam(L"t", L"v");
        message.Write(file);
        Util::MessageSource source(&file, L"S");
        source.AddBlobParam(L"b", "z", 1);
    }
    // The text line "t:v" keeps a bare LF while the header, block and end lines have CR LF. The
    // block byte z is followed at once by the end line.
    Bytes expected = ToBytes("OMSG3.0 M 1.0\r\nt:v\n:\r\nOMSG3.0 S 1.0\r\nb@1\r\nz:\r\n");
    EXPECT_EQ(StreamTest::ReadAll(folder.Path("m.txt")), expected);

    Input in(expected);
    // Both sinks read from one buffer: the first must stop right behind its end line, CR LF
    // included, or the second would not start at its header.
    Util::MessageSink first(&in.buffer, nullptr);
    Util::MessageSink second(&in.buffer, nullptr);
    EXPECT_EQ(first.GetEntry(L"t")->GetText(), L"v");
    ASSERT_TRUE(second.GetEntry(L"b"));
    EXPECT_EQ(second.GetEntry(L"b")->GetSize(), 1);
}

TEST(MessageWire, MessageWritesEntriesInNameOrderAndReadsBack)
{
    Util::Message message(L"Job");
    message.SetParam(L"b", L"second");
    // The value holds a line feed, a backslash and a carriage return; each becomes two characters
    // on the wire, so the value stays on one line and comes back unchanged.
    message.SetParam(L"a", L"line1\nline2\\\r");
    // Setting b again replaces its value, so one line for b is written, and it follows a although
    // b was set first.
    message.SetParam(L"b", L"replaced");
    Bytes bytes = Written([&](Util::StreamBuffer& out) { message.Write(out); });
    EXPECT_EQ(bytes, ToBytes("OMSG3.0 Job 1.0\na:line1\\nline2\\\\\\r\nb:replaced\n:\n"));

    Input in(bytes);
    Util::MessageSink sink(&in.buffer, nullptr);
    EXPECT_EQ(sink.GetName(), L"Job");
    // This is the message's own version, the 1.0 behind the name, and not the 3.0 of the protocol.
    EXPECT_EQ(sink.GetMajorVersion(), 1);
    EXPECT_EQ(sink.GetEntry(L"a")->GetText(), L"line1\nline2\\\r");
    EXPECT_EQ(sink.GetEntry(L"b")->GetText(), L"replaced");
    // Names are compared with their case, so B does not find b.
    EXPECT_EQ(sink.GetEntry(L"B"), nullptr);
}

TEST(MessageWire, ReaderKeepsTheLastOfRepeatedNamesAndReadsBlocks)
{
    // Block sizes follow C notation: 0x10 is 16 bytes and 010 is octal for 8. Each next line
    // starts directly behind the last block byte, so a wrong size would shift everything after it.
    Input in(std::string("OMSG3.0 M 2.1\nk:one\nk:two\ndata@0x10\n0123456789abcdef"
                         "oct@010\n01234567z@0\nx@junk\n:\n"));
    Util::MessageSink sink(&in.buffer, nullptr);
    EXPECT_EQ(sink.GetMajorVersion(), 2);
    EXPECT_EQ(sink.GetMinorVersion(), 1);
    EXPECT_EQ(sink.GetEntry(L"k")->GetText(), L"two");
    const Util::MessageEntry* data = sink.GetEntry(L"data");
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->IsText());
    EXPECT_EQ(Bytes(data->GetData(), data->GetData() + data->GetSize()), ToBytes("0123456789abcdef"));
    EXPECT_EQ(sink.GetEntry(L"oct")->GetSize(), 8);
    // An empty block is still listed as an entry, but its data pointer is null.
    EXPECT_EQ(sink.GetEntry(L"z")->GetData(), nullptr);
    // A size that is not a number counts as 0, so no bytes are skipped before the end line.
    EXPECT_EQ(sink.GetEntry(L"x")->GetSize(), 0);
}

TEST(MessageWire, ReaderRefusesBadInput)
{
    struct Case {
        const char* input;
        const wchar_t* expected;
    };
    // Several texts carry a value taken from the input: OMSG4 has no minor number and is reported
    // as 4.0, the t after a backslash is character 116, and a backslash at the line end has
    // nothing behind it, hence 0. The size 2147483648 is one above the largest 32-bit signed
    // number, and "abc" supplies 3 of the 10 bytes announced.
    const Case cases[] = {
        {"", L"Could not read from stream"},
        {"XMSG3.0 Ping 1.0\n:\n", L"Illegal Message"},
        {"OMS", L"Illegal Message"},
        {"OMSGx Ping 1.0\n:\n", L"Missing Message version"},
        {"OMSG2.5 Ping 1.0\n:\n", L"Illegal message version 2.5 (expecting 3.x)"},
        {"OMSG4 Ping 1.0\n:\n", L"Illegal message version 4.0 (expecting 3.x)"},
        {"OMSG3.0 Ping 1.0\n", L"More data expected"},
        {"OMSG3.0 Ping 1.0\nn:5", L"More data expected"},
        {"OMSG3.0 Ping 1.0\nplain\n:\n", L"Illegal parameter"},
        {"OMSG3.0 Ping 1.0\nt:a\\tb\n:\n", L"Illegal escape char 116"},
        {"OMSG3.0 Ping 1.0\nt:ab\\\n:\n", L"Illegal escape char 0"},
        {"OMSG3.0 Ping 1.0\nb@-1\n:\n", L"Illegal block size"},
        {"OMSG3.0 Ping 1.0\nb@2147483648\n:\n", L"Block size too large"},
        {"OMSG3.0 Ping 1.0\nb@10\nabc", L"Message read failed at byte 3 of 10."},
        {"OMSG3.0 Ping 1.0\nf@3@x.bin\nabc:\n", L"No file param path supplied to save incoming file to"},
        {"OMSG3.0 Ping 1.0\nf@3@\nabc:\n", L"Empty file name in file param"},
        {"OMSG3.0 Ping 1.0\nt:\xF0\x80\n:\n", L"Invalid UTF8 multibyte char found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadError(c.input), c.expected) << c.input;
}

TEST(MessageWire, HeaderWithoutMessageVersionStopsAtTheLineEnd)
{
    Input in(std::string("OMSG3.0 Ping\nn:1\n:\n"));
    Util::MessageSink sink(&in.buffer, nullptr);
    EXPECT_EQ(sink.GetName(), L"Ping");
    // With no version behind the name the number is 0; the search for it must not run into the
    // next line, where n would be lost.
    EXPECT_EQ(sink.GetMajorVersion(), 0);
    EXPECT_EQ(sink.GetEntry(L"n")->GetText(), L"1");
}

TEST(MessageWire, PeerCannotExceedTheLimits)
{
    Util::MessageLimits limits;
    limits.maxLineLength = 16;
    limits.maxBlockSize = 100;
    limits.maxEntries = 3;
    limits.maxMessageSize = 150;
    struct Case {
        std::string input;
        const wchar_t* expected;
    };
    // Both total-size cases are one byte over 150: 100 + 51 = 151, and 100 + 43 + 8 = 151 with the
    // text counted as held in memory. The inputs for b@101 and c@51 end right after the size, so
    // the refusal must come from the announced number, before any block byte is read.
    const Case cases[] = {
        {"OMSG3.0 " + std::string(20, 'N') + " 1.0\n:\n", L"Message line longer than 16 characters"},
        {"OMSG3.0 M 1.0\nt:" + std::string(15, 'v') + "\n:\n", L"Message line longer than 16 characters"},
        {"OMSG3.0 M 1.0\nb@101\n", L"Message block larger than 100 bytes"},
        {"OMSG3.0 M 1.0\nf@101@b.bin\n", L"Message block larger than 100 bytes"},
        {"OMSG3.0 M 1.0\na:1\nb:2\nc:3\nd:4\n:\n", L"Message has more than 3 parameters"},
        {"OMSG3.0 M 1.0\nb@100\n" + std::string(100, 'x') + "c@51\n", L"Message larger than 150 bytes"},
        // "abc" is held as 8 bytes (three units and the terminator).
        {"OMSG3.0 M 1.0\nb@100\n" + std::string(100, 'x') + "c@43\n" + std::string(43, 'x') + "t:abc\n:\n",
         L"Message larger than 150 bytes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadError(c.input, limits), c.expected) << c.input;

    // These values sit exactly on the limits: "t:" and 14 characters make 16, and the block has
    // 100 bytes. The text is held as 15 units of two bytes, so the total is 100 + 30 = 130.
    Input within("OMSG3.0 M 1.0\nt:" + std::string(14, 'v') + "\nb@100\n" + std::string(100, 'x') + ":\n");
    Util::MessageSink sink(&within.buffer, nullptr, limits);
    EXPECT_EQ(sink.GetEntry(L"b")->GetSize(), 100);
}

// Lines are taken from the buffer in runs of plain characters; what they hold, where a
// line or a message ends and the length limit must not depend on where a buffer refill
// falls, so each input is read through buffers of several sizes.
TEST(MessageWire, LinesReadTheSameWhereverTheBufferEnds)
{
    // The characters between a and z take two, three and four bytes in UTF-8, so a refill can fall
    // inside any of them.
    const std::string unicode = "t:a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const std::string twoMessages = "OMSG3.0 First 1.0\r\nt:one\r\nb@3\nxyz:\r\nOMSG3.0 Second 1.0\nt:two\n:\n";
    // The line for v has 42 characters and needs at least three fills of a buffer of 16 or 17
    // bytes; the one-byte difference moves the places where refills fall.
    for (size_t size : {size_t{16}, size_t{17}, size_t{64}, size_t{0}}) {
        SCOPED_TRACE(size);
        Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
        // Lines end here with LF, with CR alone and with CR LF, and the reader must take all
        // three. The NUL is added as a char because inside a plain literal it would end the text;
        // the reader drops it, which gives "withnul".
        const std::string text = "OMSG3.0 M 1.0\n" + unicode + "\ru:with"s + '\0' + "nul\rv:" + std::string(40, 'v') +
                                 "\nw:end\r\n:\n" + twoMessages + "OMSG3.0 Last 1.0\nt:";
        stream.Write(text.data(), text.size());
        stream.Seek(0, Util::SeekBegin);
        Util::StreamBuffer buffer(&stream, size);
        {
            Util::MessageSink sink(&buffer, nullptr);
            EXPECT_EQ(sink.GetEntry(L"t")->GetText(), L"a\u00E9\u20AC\U0001F600z");
            EXPECT_EQ(sink.GetEntry(L"u")->GetText(), L"withnul");
            EXPECT_EQ(sink.GetEntry(L"v")->GetText(), std::wstring(40, L'v'));
            EXPECT_EQ(sink.GetEntry(L"w")->GetText(), L"end");
        }
        // Messages sent one behind the other: each reader takes its own and leaves the rest.
        {
            Util::MessageSink first(&buffer, nullptr);
            EXPECT_EQ(first.GetName(), L"First");
            EXPECT_EQ(first.GetEntry(L"t")->GetText(), L"one");
            EXPECT_EQ(first.GetEntry(L"b")->GetSize(), 3);
        }
        {
            Util::MessageSink second(&buffer, nullptr);
            // The message before ends with CR LF, and an LF left in the buffer would stand in
            // front of this header.
            EXPECT_EQ(second.GetName(), L"Second");
            EXPECT_EQ(second.GetEntry(L"t")->GetText(), L"two");
        }
        // The last message breaks off inside a line, so the end of the stream must be reported and
        // not taken as an empty value.
        EXPECT_EQ(MessageOf([&] { Util::MessageSink last(&buffer, nullptr); }), L"More data expected");
    }
    // The limit counts characters, not bytes, and holds at every refill position.
    Util::MessageLimits limits;
    limits.maxLineLength = 16;
    for (size_t size : {size_t{16}, size_t{20}, size_t{0}}) {
        SCOPED_TRACE(size);
        // With a limit of 16, "t:" leaves room for 14 characters. Thirteen and a two-byte
        // character are 17 bytes but 16 characters and pass, while fourteen and the same character
        // are 17 characters and fail. The two NULs are dropped and do not count.
        for (const auto& [line, refused] : std::vector<std::pair<std::string, bool>>{
                 {"t:" + std::string(14, 'v'), false},
                 {"t:" + std::string(15, 'v'), true},
                 {"t:" + std::string(13, 'v') + "\xC3\xA9", false},
                 {"t:" + std::string(14, 'v') + "\xC3\xA9", true},
                 {"t:" + std::string(14, 'v') + std::string("\x00\x00", 2), false}}) {
            Util::MemStream stream(Util::MemStream::ModeReadWrite, Util::TypeText);
            const std::string text = "OMSG3.0 M 1.0\n" + line + "\n:\n";
            stream.Write(text.data(), text.size());
            stream.Seek(0, Util::SeekBegin);
            Util::StreamBuffer buffer(&stream, size);
            EXPECT_EQ(MessageOf([&] { Util::MessageSink sink(&buffer, nullptr, limits); }),
                      refused ? L"Message line longer than 16 characters" : L"(nothing raised)")
                << line;
        }
    }
}

TEST(MessageWire, LimitsComeFromProperties)
{
    // Read before this test installs its own root, so the built-in values are expected.
    Util::MessageLimits defaults = Util::MessageLimits::FromProperties();
    EXPECT_EQ(defaults.maxLineLength, 1 << 20);
    EXPECT_EQ(defaults.maxBlockSize, 1 << 30);
    EXPECT_EQ(defaults.maxEntries, 100000);
    EXPECT_EQ(defaults.maxMessageSize, 1 << 30);

    // Being static, the table can be named in the lambda below without a capture and outlives the
    // time in which it is the root.
    static Props::PropertyTable root;
    Props::SetValue(&root, L"global.MaxMessageLineLength", L"42", false, true);
    Props::SetValue(&root, L"global.MaxMessageBlockSize", L"0x100", false, true);
    Props::SetValue(&root, L"global.MaxMessageEntries", L"-5", false, true);
    Props::SetValue(&root, L"global.MaxMessageSize", L"7", false, true);
    Props::SetGlobalRootSource([] { return &root; });
    Util::MessageLimits set = Util::MessageLimits::FromProperties();
    // The root source is shared by the whole program, so it is taken back before the checks and
    // later tests do not see these values.
    Props::SetGlobalRootSource(nullptr);
    EXPECT_EQ(set.maxLineLength, 42);
    // Hexadecimal text is accepted: 0x100 is 256.
    EXPECT_EQ(set.maxBlockSize, 256);
    // The negative number is not taken over; the default stays.
    EXPECT_EQ(set.maxEntries, 100000);
    EXPECT_EQ(set.maxMessageSize, 7);
}

TEST(MessageWire, ParamLinesSplitAtTheFirstSeparator)
{
    struct Case {
        const wchar_t* line;
        Util::MessageSink::LineKind kind;
        const wchar_t* name;
        const wchar_t* value;
        int64_t count;
        const wchar_t* fileName;
    };
    using S = Util::MessageSink;
    // In "a:b:c@d" the first colon splits the line and the rest, @ included, is the value. In
    // "f@1@a@b" the second @ starts the file name and a later one belongs to it. A lone colon is
    // the end line, while ":x" is a text with an empty name, and 0x1F is read as 31.
    const Case cases[] = {
        {L":", S::LineEnd, L"", L"", 0, L""},
        {L"a:b:c@d", S::LineText, L"a", L"b:c@d", 0, L""},
        {L":x", S::LineText, L"", L"x", 0, L""},
        {L"b@12", S::LineBlock, L"b", L"", 12, L""},
        {L"b@0x1F", S::LineBlock, L"b", L"", 31, L""},
        {L"b@nope", S::LineBlock, L"b", L"", 0, L""},
        {L"f@12@sub/f.bin", S::LineFile, L"f", L"", 12, L"sub/f.bin"},
        {L"f@1@a@b", S::LineFile, L"f", L"", 1, L"a@b"},
    };
    for (const Case& c : cases) {
        S::ParamLine p = S::ParseParamLine(c.line);
        EXPECT_EQ(p.kind, c.kind) << c.line;
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(p.value, c.value) << c.line;
        EXPECT_EQ(p.count, c.count) << c.line;
        EXPECT_EQ(p.fileName, c.fileName) << c.line;
    }
}

TEST(MessageWire, FileParamLandsUnderTheFolder)
{
    TestSupport::TempFolder folder;
    // The text "hello world!" has the 12 bytes announced, and the next parameter line begins
    // directly behind it.
    Input in(std::string("OMSG3.0 Put 1.0\ndata@12@sub/f.bin\nhello world!empty@0@e.bin\n:\n"));
    // The test creates neither the folder "in" nor "sub" below it, so both have to be made while
    // the file is stored.
    Util::MessageSink sink(&in.buffer, folder.WidePath("in").c_str());
    const Util::MessageEntry* entry = sink.GetEntry(L"data:sub/f.bin");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->IsFile());
    // The entry of a file holds the path it was stored under, not its bytes.
    EXPECT_EQ(entry->GetText(), folder.WidePath("in/sub/f.bin"));
    EXPECT_EQ(StreamTest::ReadAll(folder.Path("in/sub/f.bin")), ToBytes("hello world!"));
    // A size of 0 still creates the file, although there is nothing to write.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.Path("in/e.bin")));
    EXPECT_EQ(std::filesystem::file_size(folder.Path("in/e.bin")), 0u);
}

TEST(MessageWire, FileNamesLeadingOutOfTheFolderAreRefused)
{
    struct Case {
        const char* name;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"../x", L"Illegal path: ../x"},
        {"/x", L"Illegal path: /x"},
        {"\\x", L"Illegal path: \\x"},
        {"a/../../x", L"Illegal path: a/../../x"},
        {"a\\..\\x", L"Illegal path: a\\..\\x"},
        {"..", L"Illegal path: .."},
        // A colon makes the line a text parameter; the block bytes then are no line.
        {"c:x", L"Illegal parameter"},
    };
    TestSupport::TempFolder folder;
    // The target lies two levels down, so a name that climbs out of it would still land inside the
    // temporary folder, where the checks below can find it.
    std::filesystem::create_directories(folder.Path("in/deeper"));
    for (const Case& c : cases) {
        // The text "xyz" and its LF are the four bytes announced, so apart from the name the
        // message is complete.
        Input in("OMSG3.0 Put 1.0\nf@4@" + std::string(c.name) + "\nxyz\n:\n");
        std::wstring error =
            MessageOf([&] { Util::MessageSink sink(&in.buffer, folder.WidePath("in/deeper").c_str()); });
        EXPECT_EQ(error, c.expected) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.Path("x")));
    // Seen from in/deeper, both "../x" and "a/../../x" would end up here.
    EXPECT_FALSE(std::filesystem::exists(folder.Path("in/x")));
    // An empty folder also shows that no folder "a" was created on the way to a refusal.
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path("in/deeper")));
}

TEST(MessageWire, CutFileIsRemoved)
{
    TestSupport::TempFolder folder;
    // Ten bytes are announced and the stream ends after three, so the read fails partway through
    // the file's contents.
    Input in(std::string("OMSG3.0 Put 1.0\nf@10@cut.bin\nabc"));
    std::wstring error = MessageOf([&] { Util::MessageSink sink(&in.buffer, folder.WidePath("in").c_str()); });
    EXPECT_EQ(error, L"Message read failed at byte 3 of 10.");
    EXPECT_FALSE(std::filesystem::exists(folder.Path("in/cut.bin")));
}

TEST(MessageEntryPersistence, WritesTagFlagsSizeAndUnits)
{
    Util::MessageEntry entry(L"t", L"ab", false);
    Bytes bytes = Written([&](Util::StreamBuffer& out) { entry.Persist(out); });
    // Behind the four bytes of the tag and two of flags, the size takes eight bytes, lowest first.
    // It is 6: two characters and the terminator at two bytes each, which makes 4 + 2 + 8 + 6 = 20
    // bytes in all.
    EXPECT_EQ(bytes, Hex("00 00 80 3F 01 00 06 00 00 00 00 00 00 00 61 00 62 00 00 00"));

    Input in(bytes);
    // The entry starts with another name, text and flag, so the checks show what Restore replaces.
    // The name is not among the bytes and stays "other".
    Util::MessageEntry restored(L"other", L"", true);
    EXPECT_EQ(restored.Restore(in.buffer), 6);
    EXPECT_EQ(restored.GetName(), L"other");
    EXPECT_TRUE(restored.IsText());
    EXPECT_FALSE(restored.IsFile());
    EXPECT_EQ(restored.GetText(), L"ab");
}

TEST(MessageEntryPersistence, RestoreRefusesOtherData)
{
    struct Case {
        const char* hex;
        const wchar_t* expected;
    };
    // The first tag differs in its last byte and the second is cut short. The third size is the
    // largest 64-bit signed number and must be refused before memory is requested for it; the
    // fourth announces 4 bytes and supplies 1.
    const Case cases[] = {
        {"00 00 00 40 01 00 00 00 00 00 00 00 00 00", L"MessageEntry::Restore - Unrecognized persistence file"},
        {"00 00 80", L"MessageEntry::Restore - Unrecognized persistence file"},
        {"00 00 80 3F 00 00 FF FF FF FF FF FF FF 7F", L"Block size too large"},
        {"00 00 80 3F 00 00 04 00 00 00 00 00 00 00 61", L"Message read failed at byte 1 of 4."},
    };
    for (const Case& c : cases) {
        Input in(Hex(c.hex));
        Util::MessageEntry entry;
        EXPECT_EQ(MessageOf([&] { entry.Restore(in.buffer); }), c.expected) << c.hex;
    }
}

TEST(MessageEntryPersistence, AssignmentKeepsTheTargetName)
{
    Util::MessageEntry source(L"from", L"value", false);
    Util::MessageEntry target(L"to", L"", true);
    // Text and kind are taken over, but the name is not, so an entry keeps the name it was created
    // with.
    target = source;
    EXPECT_EQ(target.GetName(), L"to");
    EXPECT_TRUE(target.IsText());
    EXPECT_EQ(target.GetText(), L"value");
}
