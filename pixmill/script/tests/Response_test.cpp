// The request response record: its serialised form read back and checked byte for byte,
// the escaped error page, the script-errors log entry and the header rules.
#include "pixmill/script/Response.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The bytes are copied out because the stream is released on return, which would leave a pointer
// from GetData dangling.
std::vector<uint8_t> Serialised(const Response& response)
{
    auto stream = MakeCounted<Util::MemStream>();
    response.Write(*stream);
    const uint8_t* data = stream->GetData();
    return std::vector<uint8_t>(data, data + stream->GetSize());
}

// Reading happens in the Response constructor, which throws Util::BaseException when the bytes run
// out. The stream is gone once this returns, so the record must hold everything it read by itself.
std::unique_ptr<Response> ReadBack(const std::vector<uint8_t>& bytes)
{
    auto stream = MakeCounted<Util::MemStream>(bytes.data(), bytes.size());
    return std::make_unique<Response>(*stream);
}

// Works from the highest byte down, shifting eight bits each time: the bytes 0x00 0x40 followed by
// zeros give 0x4000, which is 16384. The size may be at most 8, and at() throws if the field runs
// past the end of the blob.
uint64_t LittleEndianAt(const std::vector<uint8_t>& bytes, size_t at, size_t size)
{
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | bytes.at(at + i);
    return value;
}

void ExpectEqual(const Response& a, const Response& b)
{
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.resultPath, b.resultPath);
    EXPECT_EQ(a.streamFilePath, b.streamFilePath);
    EXPECT_EQ(a.errorText, b.errorText);
    EXPECT_EQ(a.errorPage, b.errorPage);
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.memoryResult.GetBlockSize(), b.memoryResult.GetBlockSize());
    EXPECT_EQ(a.memoryResult.GetCapacity(), b.memoryResult.GetCapacity());
    // This has to be an ASSERT, because the memcmp below reads that many bytes from both buffers.
    // A mismatch leaves only this helper, so the status and URL go uncompared while the calling
    // test continues.
    ASSERT_EQ(a.memoryResult.GetLength(), b.memoryResult.GetLength());
    // An empty result may have a null data pointer, as a moved-from one does, and that must not
    // reach memcmp.
    if (a.memoryResult.GetLength()) {
        EXPECT_EQ(std::memcmp(a.memoryResult.GetData(), b.memoryResult.GetData(), a.memoryResult.GetLength()), 0);
    }
    EXPECT_EQ(a.statusCode, b.statusCode);
    EXPECT_EQ(a.requestUrl, b.requestUrl);
}

class ResponseTest : public ::testing::Test {
protected:
    scripttest::ScriptTestHost host;
};

} // namespace

TEST_F(ResponseTest, NewResponseSerialisesToAFixedSequenceAndReadsBackEqual)
{
    Response fresh;
    EXPECT_EQ(fresh.type, 0);
    EXPECT_EQ(fresh.statusCode, 200);
    EXPECT_EQ(fresh.memoryResult.GetBlockSize(), 16384);
    EXPECT_TRUE(fresh.headers.empty());
    // type, four empty texts, no headers, block size, no bytes, capacity, length, status,
    // an empty URL.
    std::vector<uint8_t> expected = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        expected.insert(expected.end(), 8, 0);
    // The header count takes eight bytes, like the text counts before it. The block size that
    // follows is 0x4000, or 16384, low byte first.
    expected.insert(expected.end(), 8, 0);
    expected.insert(expected.end(), {0x00, 0x40, 0, 0, 0, 0, 0, 0});
    // Three eight-byte zeros: the byte count of the buffer, its capacity and its length. A fresh
    // record has no buffer, although its block size is already set.
    expected.insert(expected.end(), 24, 0);
    expected.insert(expected.end(), {200, 0, 0, 0});
    expected.insert(expected.end(), 8, 0);
    EXPECT_EQ(Serialised(fresh), expected);
    // The handwritten bytes are read here, not the output of Write, so a mistake made alike in
    // reading and writing cannot cancel itself out.
    ExpectEqual(*ReadBack(expected), fresh);
}

TEST_F(ResponseTest, EveryFieldSurvivesTheRoundTrip)
{
    Response response(L"/rhost/a.dct?x=1");
    // SetPath resolves the ".." step, so "/tmp/r/../result-0000.bmp" is stored, and later read
    // back, as "/tmp/result-0000.bmp".
    response.SetPath(L"/tmp/r/../result-0000.bmp");
    response.streamFilePath = L"results:/a-0000.bmp";
    response.SetHeader(L"Content-Type", L"image/bmp");
    response.SetHeader(L"X-\u00e9", L"\u4e2d\U0001F600");
    response.AppendText(L"hello");
    response.statusCode = 404;
    // SetError comes last because SetPath and AppendText also set the type. The record ends up as
    // an error while still carrying the path and the bytes.
    response.SetError(L"failed %d", 7);
    const std::vector<uint8_t> bytes = Serialised(response);
    auto back = ReadBack(bytes);
    ExpectEqual(*back, response);
    EXPECT_EQ(back->resultPath, L"/tmp/result-0000.bmp");
    EXPECT_EQ(back->type, ResponseTypeError);
}

TEST_F(ResponseTest, MemoryResultSerialisesItsWholeBufferThenCapacityAndLength)
{
    Response response;
    response.AppendText(L"abcde");
    const std::vector<uint8_t> bytes = Serialised(response);
    // Offset 44: four bytes of type, four empty texts of eight bytes each, and a header count of
    // zero. A header or a non-empty text would move it.
    const size_t blockAt = 4 + 4 * 8 + 8;
    EXPECT_EQ(LittleEndianAt(bytes, blockAt, 8), 16384u);
    // The byte count covers the whole allocated block, not the five bytes in use. The used length
    // comes only after the buffer and the capacity.
    EXPECT_EQ(LittleEndianAt(bytes, blockAt + 8, 8), 16384u);
    EXPECT_EQ(std::string(bytes.begin() + blockAt + 16, bytes.begin() + blockAt + 21), "abcde");
    const size_t after = blockAt + 16 + 16384;
    EXPECT_EQ(LittleEndianAt(bytes, after, 8), 16384u);
    EXPECT_EQ(LittleEndianAt(bytes, after + 8, 8), 5u);
    EXPECT_EQ(response.type, ResponseTypeBlob);
}

// The count is in UTF-16 units, not bytes, and each unit is coded separately. U+1F600 is the pair
// D83D DE00, so it counts as 2 and takes six bytes, where standard UTF-8 would use four. A reader
// must decode that many units and then join the pair again.
TEST_F(ResponseTest, TextsCountUtf16UnitsAndCodeEachOnItsOwn)
{
    struct Case {
        std::wstring text;
        uint64_t count;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {L"a\u00e9", 2, {0x61, 0xC3, 0xA9}},
        {L"\u0800\uFFFD", 2, {0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBD}},
        {L"\U0001F600", 2, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
    };
    for (const Case& c : cases) {
        Response response;
        response.resultPath = c.text;
        const std::vector<uint8_t> bytes = Serialised(response);
        // resultPath is the first text after the four-byte type, so its count sits at 4 and its
        // coded units start at 12.
        EXPECT_EQ(LittleEndianAt(bytes, 4, 8), c.count);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 12 + c.bytes.size()), c.bytes);
        EXPECT_EQ(ReadBack(bytes)->resultPath, c.text);
        // The memory result codes text the same way.
        response.AppendText(c.text);
        EXPECT_EQ(std::vector<uint8_t>(response.memoryResult.GetData(),
                                       response.memoryResult.GetData() + response.memoryResult.GetLength()),
                  c.bytes);
    }
}

TEST_F(ResponseTest, CutOrLyingBlobsAreRefused)
{
    Response response(L"/rhost/a.dct");
    response.SetHeader(L"A", L"b");
    response.AppendText(L"xyz");
    const std::vector<uint8_t> whole = Serialised(response);
    // The buffer starts at byte 78, so single steps cut inside every field before it. From 200 on,
    // steps of 997 sample the 16384-byte buffer without parsing thousands of nearly equal blobs.
    for (size_t cut = 0; cut < whole.size(); cut += (cut < 200 ? 1 : 997)) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
        EXPECT_THROW(ReadBack(part), Util::BaseException) << cut;
    }
    // A header count, a byte count and a length that announce more than follows.
    const size_t headerCountAt = 4 + 4 * 8;
    // Skips the header count, the name and value of the one header at nine bytes each (an
    // eight-byte count and one character), and the block size, which gives 70.
    const size_t byteCountAt = headerCountAt + 8 + 2 * 9 + 8;
    const size_t lengthAt = byteCountAt + 8 + 16384 + 8;
    for (size_t at : {headerCountAt, byteCountAt, lengthAt}) {
        std::vector<uint8_t> lying = whole;
        // Setting the second-highest byte adds 0x7F shifted left by 48 bits, far more than the
        // blob holds, yet the value stays positive even when read as signed.
        lying[at + 6] = 0x7F;
        EXPECT_THROW(ReadBack(lying), Util::BaseException) << at;
    }
}

TEST_F(ResponseTest, ErrorPageEscapesEverythingFromTheRequest)
{
    host.SetProperty(L"local.RenderhostHostName", L"box");
    struct Case {
        const wchar_t* text;
        const wchar_t* escaped;
    };
    const Case cases[] = {
        {L"<1 & x", L"&#60;1 &amp; x"},
        {L"<script>alert(1)</script>", L"&#60;script&#62;alert(1)&#60;/script&#62;"},
        {L"a\tb\nc", L"a&nbsp;&nbsp;&nbsp;b<br>c"},
        {L"\"quoted\" 'x'", L"\"quoted\" 'x'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeHtmlText(c.text), c.escaped);

    Response response(L"/rhost/a.dct?q=<b>");
    // The first argument is a format string, so outside text is passed through "%ls", where a
    // percent sign in it has no effect.
    response.SetError(L"%ls", L"<1 & x");
    const std::wstring& page = response.errorPage;
    EXPECT_TRUE(page.starts_with(L"<html>\n<body>\n<b>")) << page;
    EXPECT_NE(page.find(L" ***** box reported an error *****</b><br><br><tt>\n"), std::wstring::npos) << page;
    EXPECT_NE(page.find(L"VRL: /rhost/a.dct?q=&#60;b&#62;<br><br>\n&#60;1 &amp; x</tt>\n</body>\n</html>"),
              std::wstring::npos)
        << page;
}

TEST_F(ResponseTest, EmptyErrorKeepsThePreviousPageButIsAnError)
{
    Response response;
    response.SetError(L"first");
    const std::wstring page = response.errorPage;
    // The type is changed away from error so that the check below proves the second SetError sets
    // it again. After that call errorText is empty while errorPage still shows "first".
    response.type = ResponseTypePath;
    response.SetError(L"%ls", L"");
    EXPECT_EQ(response.type, ResponseTypeError);
    EXPECT_EQ(response.errorText, L"");
    EXPECT_EQ(response.errorPage, page);
}

TEST_F(ResponseTest, LogEntryIndentsEveryLineAndEndsInABlankLine)
{
    host.SetProperty(L"local.RenderhostHostName", L"box");
    struct Case {
        const wchar_t* text;
        const wchar_t* url;
        const wchar_t* tail;
    };
    // Newlines are added only until the entry ends in two: "b" gets two, "a\n" gets one and
    // "a\n\n\n" keeps its three. Blank lines get no indent.
    const Case cases[] = {
        {L"a\n\nb", L"", L" ***** box reported an error *****\n\n  a\n\n  b\n\n"},
        {L"a\n", L"/rhost/x.dct", L" ***** box reported an error *****\n\n  VRL: /rhost/x.dct\n\n  a\n\n"},
        {L"a\n\n\n", L"", L"error *****\n\n  a\n\n\n"},
    };
    for (const Case& c : cases) {
        const std::wstring entry = ScriptErrorLogEntry(c.text, c.url);
        // Only the tail is compared, because the entry opens with the current date and time.
        EXPECT_TRUE(entry.ends_with(c.tail)) << entry;
        // "%04d/%02d/%02d %02d:%02d:%02d " and the headline's own leading blank.
        EXPECT_EQ(entry.substr(19, 2), L"  ") << entry;
    }
}

TEST_F(ResponseTest, HeadersCompareWithoutCaseAndKeepTheLastValue)
{
    Response response;
    response.SetHeader(L"Content-Type", L"image/bmp");
    response.SetHeader(L"content-type", L"text/plain");
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_STREQ(response.GetHeader(L"CONTENT-TYPE"), L"text/plain");
    EXPECT_STREQ(response.GetHeader(L"Content-Type"), L"text/plain");
    EXPECT_EQ(response.GetHeader(L"Content-Length"), nullptr);
}

TEST_F(ResponseTest, SetPathWritesSlashesOnly)
{
    Response response;
    response.SetPath(L"/data/./a\\b/../c.bmp");
    EXPECT_EQ(response.resultPath.find(L'\\'), std::wstring::npos) << response.resultPath;
    EXPECT_EQ(response.type, ResponseTypePath);
}

TEST_F(ResponseTest, AssignmentMovesTheMemoryResult)
{
    Response from(L"/u");
    from.AppendText(L"data");
    from.SetHeader(L"A", L"1");
    Response to;
    // Despite the plain assignment syntax, the source loses its buffer and is left with length 0
    // and null data. Code that still needs the bytes must use the target.
    to = from;
    EXPECT_EQ(to.memoryResult.GetLength(), 4);
    EXPECT_EQ(from.memoryResult.GetLength(), 0);
    EXPECT_EQ(from.memoryResult.GetData(), nullptr);
    EXPECT_EQ(to.requestUrl, L"/u");
    EXPECT_STREQ(to.GetHeader(L"a"), L"1");
}
