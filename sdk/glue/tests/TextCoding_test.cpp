// Wide text to standard UTF-8 and back: characters beyond U+FFFF as one 4-byte sequence,
// whether the text holds them whole or as a surrogate pair; nothing invalid comes out, and
// malformed UTF-8 reads as U+FFFD.
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCoding, WideTextBecomesStandardUtf8)
{
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", ""},
        {L"plain /?#", "plain /?#"},
        {L"\u00fc\u20ac", "\xc3\xbc\xe2\x82\xac"},
        {std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xf0\x9f\x98\x80"}, // a pair is one character
        {std::wstring{wchar_t(0xD83D), L'x'}, "\xef\xbf\xbdx"},               // a lone surrogate
        {std::wstring{wchar_t(0xDE00)}, "\xef\xbf\xbd"},
        {std::wstring{wchar_t(0x110000)}, "\xef\xbf\xbd"},
        {std::wstring(1, L'\0') + L"a", std::string(1, '\0') + "a"},
    };
    for (const auto& [wide, utf8] : cases)
        EXPECT_EQ(oxsdk::ToUtf8(wide), utf8);
}

TEST(TextCoding, MalformedUtf8ReadsAsReplacementCharacters)
{
    const std::pair<std::string, std::wstring> cases[] = {
        {"\xc3\xbc\xf0\x9f\x98\x80", std::wstring{L'\u00fc', wchar_t(0x1F600)}},
        {"a\xc3", L"a\uFFFD"}, // cut short
        {"\x80"
         "b",
         L"\uFFFDb"},                       // a continuation byte alone
        {"\xe2\x28\xa1", L"\uFFFD(\uFFFD"}, // a lead whose next byte is no continuation
    };
    for (const auto& [utf8, wide] : cases)
        EXPECT_EQ(oxsdk::FromUtf8(utf8), wide);
}

} // namespace
