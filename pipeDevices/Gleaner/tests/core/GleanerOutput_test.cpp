// What the Gleaner device makes of gleanerpdf's answers: the raster scale, the XML and JSON
// link texts, URL decoding, the text line rule and the bounded reader of the records.
#include "pipeDevices/Gleaner/GleanerOutput.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gleaner::LinkReport;

// EXPECT_TRUE does not stop the test, so after a refused text the report is still handed back as
// it stands, and the text itself appears in the failure message.
LinkReport Report(const std::string& text)
{
    LinkReport report;
    EXPECT_TRUE(gleaner::ReadLinkReport(text, &report)) << text;
    return report;
}

TEST(GleanerScale, DpiAndMaximaGiveThePageSizeAndFactor)
{
    // A dpi of 0 leaves the page at its own size, and maxima above that size change nothing.
    const gleaner::RasterScale plain = gleaner::ScalePage(612, 792, 0, 8192, 8192);
    EXPECT_EQ(plain.w, 612);
    EXPECT_EQ(plain.h, 792);
    // 144 dpi would double the page to 1224 x 1584. The height limit of 792 halves that, so f is
    // 0.5 and the size is 612 x 792 again.
    const gleaner::RasterScale halved = gleaner::ScalePage(612, 792, 144, 8192, 792);
    EXPECT_DOUBLE_EQ(halved.f, 0.5);
    EXPECT_DOUBLE_EQ(halved.w, 612);
    EXPECT_DOUBLE_EQ(halved.h, 792);
    // A maximum of 0 sets no limit, so the width alone decides: 396 / 792 = 0.5.
    const gleaner::RasterScale wide = gleaner::ScalePage(792, 612, 72, 396, 0);
    EXPECT_DOUBLE_EQ(wide.f, 0.5);
    EXPECT_EQ(wide.Pixels(100), 50);
}

TEST(GleanerLinks, RectanglesQuotesAndMissingPagesAreWrittenInBothForms)
{
    // The last field is the target as hex digits, or "-" for none. Page 2 has no record, though
    // the count is 3. Link rectangles count y upwards from the page's foot: 72 72 144 108 on a
    // page 792 high gives y = 792 - 108 = 684, width 72 and height 36.
    const LinkReport report = Report("pages 3\n"
                                     "page 1 0 612 792\n"
                                     "link 1 72 72 144 108 -1 -1 -1 -1 0 0 0 612262\n" // a"b
                                     "page 3 0 612 792\n"
                                     "link 2 0 0 10 10 -1 -1 -1 -1 0 0 0 61253230622b63\n" // a%20b+c
                                     "link 3 0 0 10 10 -50 700 100 600 2 1 0 -\n");
    const std::wstring xml = gleaner::LinksXml(report, {1, 2, 3}, 72, 0, 0);
    EXPECT_NE(xml.find(L"<a x=\"72\" y=\"684\" width=\"72\" height=\"36\" href=\"a&quot;b\">a&quot;b</a>"),
              std::wstring::npos)
        << xml;
    // The href keeps the escapes as they came; only the visible text is decoded.
    EXPECT_NE(xml.find(L"href=\"a%20b+c\">a b c</a>"), std::wstring::npos) << xml;
    EXPECT_EQ(xml.find(L"id=\"2\""), std::wstring::npos);
    const std::wstring json = gleaner::LinksJson(report, {1, 2, 3}, 72, 0, 0);
    EXPECT_NE(json.find(L"\"target\": \"a\\\"b\""), std::wstring::npos) << json;
    EXPECT_NE(json.find(L"\"title\": \"a b c\""), std::wstring::npos) << json;
    // Pages 1 and 3, one comma between them.
    EXPECT_NE(json.find(L"\t\t},\n\t\t{\n\t\t\t\"Page\": 3"), std::wstring::npos) << json;
    // The destination's overhang to the left is cut off: 150 wide from -50 leaves 100.
    EXPECT_NE(json.find(L"\"destX\": 0,\n\t\t\t\t\t\"destY\": 92,\n\t\t\t\t\t\"destWidth\": 100,\n\t\t\t\t\t"
                        L"\"destHeight\": 100"),
              std::wstring::npos)
        << json;
    // The XML opening element is there though the first page asked for is missing.
    EXPECT_EQ(gleaner::LinksXml(report, {2}, 72, 0, 0), L"<image>\n</image>\n");
}

TEST(GleanerUrlDecoding, EscapesDecodeAndAnIllegalOneEndsTheText)
{
    // Bytes that form whole UTF-8 sequences become one character, while an incomplete sequence
    // gives one character per byte. A bad escape or a zero ends the text but keeps what came
    // before it, so "%41%zz" gives "A".
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"a%20b+c", L"a b c"},
        {L"%C3%A9t%C3%A9", L"\u00e9t\u00e9"},
        {L"%E2%82%AC5", L"\u20ac5"},
        {L"%u20ac%U0041", L"\u20acA"},
        {L"%41%zz", L"A"},
        {L"x%00y", L"x"},
        {L"50%", L"50"},
        {L"%C3", L"\u00c3"},
        {L"%u12", L""},
        {L"%E2%82", L"\u00e2\u0082"},
        {L"plain", L"plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gleaner::UrlDecode(c.in), c.out) << c.in;
}

TEST(GleanerText, LinesAreDecodedOneByOneAndFilesByTheirMark)
{
    // A line that goes bad midway is left out whole, not cut where it went bad.
    EXPECT_EQ(gleaner::TextLines("one\ntw\xc3\xa9\n\xff\xfe\nok\xc3\nlast"), L"one\ntw\u00e9\n\n\nlast\n");
    // Empty input gives no line at all, while an unterminated last line gains a line feed.
    EXPECT_EQ(gleaner::TextLines(""), L"");
    EXPECT_EQ(gleaner::DecodeTextFile("\xef\xbb\xbfhi"), L"hi");
    // The explicit length of 6 keeps the zero bytes, at the first of which a plain literal would
    // end.
    EXPECT_EQ(gleaner::DecodeTextFile(std::string("\xff\xfeh\0i\0", 6)), L"hi");
    EXPECT_EQ(gleaner::DecodeTextFile(std::string("\xfe\xff\0h\0i", 6)), L"hi");
}

TEST(GleanerRecords, HostileRecordsAreSkippedNeverBelieved)
{
    LinkReport report;
    EXPECT_FALSE(gleaner::ReadLinkReport("", &report));
    EXPECT_FALSE(gleaner::ReadLinkReport("pages 3", &report)); // no line feed: cut short
    EXPECT_FALSE(gleaner::ReadLinkReport("pages -1\n", &report));
    // Refused in turn: a coordinate that is no number, a lone hex digit, a huge coordinate, a
    // second page 1 together with its link, a page above the count of 2, and a last line without
    // its line feed. Only target 41, "A", is left.
    report = Report("pages 2\n"
                    "page 1 0 612 792\n"
                    "link 1 nan 0 1 1 -1 -1 -1 -1 0 0 0 -\n"
                    "link 1 0 0 1 1 -1 -1 -1 -1 0 0 0 6\n"
                    "link 1 0 0 1e300 1 -1 -1 -1 -1 0 0 0 -\n"
                    "link 1 0 0 1 1 -1 -1 -1 -1 0 0 0 41\n"
                    "page 1 0 1 1\n"
                    "link 1 0 0 1 1 -1 -1 -1 -1 0 0 0 42\n"
                    "page 9 0 1 1\n"
                    "page 2 0 612 792\n"
                    "link 1 0 0 1 1 -1 -1 -1 -1 0 0 0 43");
    // ASSERT rather than EXPECT, because the indexing below needs these sizes.
    ASSERT_EQ(report.pages.size(), 2u);
    ASSERT_EQ(report.pages[0].links.size(), 1u);
    EXPECT_EQ(report.pages[0].links[0].target, "A");
    EXPECT_EQ(report.pages[0].width, 612);
    EXPECT_TRUE(report.pages[1].links.empty());
    int count = 0;
    EXPECT_TRUE(gleaner::ReadPageCount("pages 12\n", &count));
    EXPECT_EQ(count, 12);
}

} // namespace
