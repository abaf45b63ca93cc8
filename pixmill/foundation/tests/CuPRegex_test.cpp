/*
 * Fixes what callers may rely on in the regex wrapper. Compile throws on a bad pattern, and Match
 * gives one start and end pair per group, the whole match first, or an empty vector when nothing
 * matches. Offsets count bytes of the UTF-8 subject, while GetSubstring takes the wide text and
 * maps those offsets onto it. Match needs a successful Compile before it, otherwise it throws.
 */
#include "pixmill/foundation/CuPRegex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Turns a throw into its message so tests can compare text. Exceptions of other types pass through
// and fail the test.
std::string WhatOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CuPRegex::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(CuPRegex, CompileFailureTellsMessageAndRestOfPattern)
{
    CuPRegex regex;
    // The text after "at: " is the pattern from the point of failure: nothing is left of a(b,
    // while ab)cd stops at offset 2.
    EXPECT_EQ(WhatOf([&] { regex.Compile("a(b"); }), "missing closing parenthesis at: ");
    EXPECT_EQ(WhatOf([&] { regex.Compile("ab)cd"); }), "unmatched closing parenthesis at: )cd");
    EXPECT_FALSE(regex.IsCompiled());
    // Caught as the standard bases too.
    EXPECT_THROW(regex.Compile("["), std::runtime_error);
}

TEST(CuPRegex, UnsetGroupHasStartMinusOneAndEmptyText)
{
    CuPRegex regex;
    regex.Compile("(a)|(b)");
    // The subject takes the second alternative, so group 1 has no part in the match but still
    // keeps its entry.
    const CuPRegex::MatchVector match = regex.Match("b", 0);
    ASSERT_EQ(match.size(), 3u);
    EXPECT_EQ(match[1].start, -1);
    EXPECT_EQ(match[2].start, 0);
    EXPECT_EQ(match[2].end, 1);
    EXPECT_EQ(CuPRegex::GetSubstring(L"b", match, 1), L"");
    EXPECT_EQ(CuPRegex::GetSubstring(L"b", match, 2), L"b");
    EXPECT_EQ(WhatOf([&] { CuPRegex::GetSubstring(L"b", match, 3); }), "bad substring index");
}

TEST(CuPRegex, OffsetsCountUtf8Bytes)
{
    CuPRegex regex;
    regex.Compile("\\d");
    // The two bytes before the digit form one character, so the digit is at offset 2. The literal
    // is split because a hex escape would take the 1 as a further digit.
    const CuPRegex::MatchVector match = regex.Match("\xC3\xA9"
                                                    "1",
                                                    0);
    ASSERT_EQ(match.size(), 1u);
    EXPECT_EQ(match[0].start, 2);
    // Beyond the BMP: a 4-byte character before the group.
    CuPRegex group;
    group.Compile("=(\\S+)");
    const std::wstring subject = L"\U0001F600=\u00e9\U0001F601";
    // The first character fills bytes 0 to 3 and the equals sign byte 4, so the group starts at 5.
    const CuPRegex::MatchVector m = group.Match("\xF0\x9F\x98\x80=\xC3\xA9\xF0\x9F\x98\x81", 0);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].start, 5);
    EXPECT_EQ(CuPRegex::GetSubstring(subject, m, 1), L"\u00e9\U0001F601");
}

TEST(CuPRegex, MatchingWorksOnBytesNotUtf8)
{
    // Without UTF mode invalid UTF-8 neither fails compiling nor matching.
    CuPRegex regex;
    regex.Compile("\xFF+");
    const CuPRegex::MatchVector match = regex.Match("a\xFF\xFF"
                                                    "b",
                                                    0);
    ASSERT_EQ(match.size(), 1u);
    EXPECT_EQ(match[0].start, 1);
    EXPECT_EQ(match[0].end, 3);
}

TEST(CuPRegex, CaselessOptionAndStartOffset)
{
    CuPRegex plain;
    plain.Compile("abc");
    EXPECT_TRUE(plain.Match("xABC", 0).empty());
    CuPRegex caseless(CuPRegex::kCaseless);
    caseless.Compile("abc");
    EXPECT_EQ(caseless.Match("xABC", 0).at(0).start, 1);
    CuPRegex later;
    later.Compile("abc", CuPRegex::kCaseless);
    EXPECT_EQ(later.GetOptions(), CuPRegex::kCaseless);
    // The search starts at byte 1, but the offset found still counts from the start of the
    // subject: 4, not 3.
    EXPECT_EQ(later.Match("abc-ABC", 1).at(0).start, 4);
    // A start past the end or below zero is no match, not an error.
    EXPECT_TRUE(later.Match("abc", 4).empty());
    EXPECT_TRUE(later.Match("abc", -1).empty());
}

TEST(CuPRegex, MatchWithoutCompiledPatternThrows)
{
    CuPRegex regex;
    EXPECT_EQ(WhatOf([&] { regex.Match("x", 0); }), "match on unitialized expression");
}

TEST(CuPRegex, RunawayBacktrackingIsNoMatch)
{
    // The subject has no c, and its last a is not at the end, so neither pattern can match. The
    // ways to split the run of a's grow exponentially, and the result still has to be an empty
    // vector, not an exception.
    const std::string subject = std::string(30000, 'a') + "b";
    CuPRegex nested;
    nested.Compile("(a+)+$");
    EXPECT_TRUE(nested.Match(subject.c_str(), 0).empty());
    CuPRegex alternation;
    alternation.Compile("^(a|aa)*c");
    EXPECT_TRUE(alternation.Match(subject.c_str(), 0).empty());
}

TEST(CuPRegex, LongTextsWithinTheLimitsStillMatch)
{
    // The counterpart of the runaway case: limits low enough to refuse a group repeated 100000
    // times would break this one.
    const std::string subject = std::string(200000, 'a') + "=" + std::string(100000, 'b');
    CuPRegex regex;
    regex.Compile("^(a+)=(b|c)*$");
    const CuPRegex::MatchVector match = regex.Match(subject, 0);
    ASSERT_EQ(match.size(), 3u);
    EXPECT_EQ(match[1].end, 200000);
}

} // namespace
