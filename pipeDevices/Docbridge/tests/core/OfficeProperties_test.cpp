// The property readers alone: exiftool's forty lines grouped into keys and statistics,
// and the converter's twelve-line UTF-16LE file read and written.
#include "pipeDevices/Docbridge/OfficeProperties.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using docbridge::Properties;

// Forty "-" lines with the given ones (numbered from 1) in place.
std::vector<std::string> Lines(const std::map<int, std::string>& present)
{
    std::vector<std::string> lines(40, "-");
    for (const auto& [number, text] : present)
        lines[size_t(number - 1)] = text;
    return lines;
}

std::wstring Get(const Properties& properties, const std::wstring& key)
{
    std::wstring value = L"(unset)";
    for (const auto& [name, text] : properties)
        if (name == key)
            value = text;
    return value;
}

TEST(OfficeProperties, ExiftoolGroupsTakeTheirFirstPresentLine)
{
    struct Case {
        std::map<int, std::string> lines;
        const wchar_t* key;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {{{4, "Ada"}}, L"Author", L"Ada"},                  // Initial-creator stands in for Author
        {{{3, "Bo"}, {5, "Cy"}}, L"Author", L"Bo"},         // the first present line wins
        {{{1, ""}}, L"Title", L""},                         // an empty text line is a value
        {{}, L"Title", L"(unset)"},                         // a group without lines sets nothing
        {{{12, "Writer"}}, L"Generator", L"Writer"},        // the fourth line of the group
        {{{39, "alpha beta"}}, L"Keywords", L"alpha beta"}, //
        {{{29, "Title,1,Pages,, 3"}}, L"Frames", L"3"},     // heading pairs name the pages
        {{{31, "12"}}, L"Frames", L"12"},                   // the slide count
        {{{31, "12"}}, L"Statistics", L"PageCount=12"},     //
        {{{24, "120"}, {25, "30"}, {32, "2"}}, L"Statistics", L"CharacterCount=120 WordCount=30 PageCount=2"},
        {{{23, ""}}, L"Statistics", L"(unset)"}, // an empty statistic is missing
        {{}, L"Format", L"RGB-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.lines.size());
        EXPECT_EQ(Get(docbridge::ParseExiftoolLines(Lines(c.lines)), c.key), c.expected);
    }
}

TEST(OfficeProperties, FewerLinesThanFortySetWhatTheyHold)
{
    const Properties properties = docbridge::ParseExiftoolLines({"Only a title"});
    EXPECT_EQ(Get(properties, L"Title"), L"Only a title");
    EXPECT_EQ(Get(properties, L"Subject"), L"(unset)");
    EXPECT_EQ(Get(properties, L"Format"), L"RGB-24");
}

TEST(OfficeProperties, PropertiesFileReadsBackWhatWasWritten)
{
    const Properties values{
        {L"Title", L"T\u00e9l\u00e9 \U0001F600"}, {L"Author", L"Ada"}, {L"Statistics", L"PageCount=3"}};
    int shortAt = 0;
    const Properties read = docbridge::ParsePropertiesFile(docbridge::WritePropertiesFile(values), &shortAt);
    EXPECT_EQ(shortAt, -1);
    EXPECT_EQ(Get(read, L"Title"), L"T\u00e9l\u00e9 \U0001F600");
    EXPECT_EQ(Get(read, L"Author"), L"Ada");
    EXPECT_EQ(Get(read, L"Subject"), L"(unset)"); // an empty line stores nothing
    EXPECT_EQ(Get(read, L"Statistics"), L"PageCount=3");
}

TEST(OfficeProperties, ShortPropertiesFileKeepsTheLinesBeforeItsEnd)
{
    std::string bytes = "\xFF\xFE";
    for (int line = 0; line < 11; ++line)
        bytes += std::string("x\0\n\0", 4);
    int shortAt = 0;
    const Properties read = docbridge::ParsePropertiesFile(bytes, &shortAt);
    EXPECT_EQ(read.size(), 11u);
    EXPECT_EQ(shortAt, 11);
    // A last line without its line feed is not stored.
    bytes += std::string("y\0", 2);
    EXPECT_EQ(docbridge::ParsePropertiesFile(bytes, &shortAt).size(), 11u);
    EXPECT_EQ(shortAt, 11);
}

TEST(OfficeProperties, LongPropertiesLineIsCutAndContinuesAsTheNextLine)
{
    std::string bytes = "\xFF\xFE";
    for (int i = 0; i < 1030; ++i)
        bytes += std::string("a\0", 2);
    bytes += std::string("\n\0", 2);
    const Properties read = docbridge::ParsePropertiesFile(bytes);
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read[0].second.size(), 1023u);
    EXPECT_EQ(read[1], (std::pair<std::wstring, std::wstring>{L"Subject", std::wstring(7, L'a')}));
}

} // namespace
