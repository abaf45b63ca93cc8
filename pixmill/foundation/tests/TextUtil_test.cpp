#include "pixmill/foundation/MallocHolder.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Pieces = std::vector<std::wstring>;

// Expected pieces are Python's re.split(pattern, text): patterns without groups that
// cannot match empty.
struct SplitCase {
    std::wstring text;
    std::wstring pattern;
    Pieces pieces;
};

const SplitCase kSplitCases[] = {
    {L"a,b,,c", L",", {L"a", L"b", L"", L"c"}},
    {L"one  two\tthree", L"\\s+", {L"one", L"two", L"three"}},
    {L"x1y22z333", L"[0-9]+", {L"x", L"y", L"z", L""}},
    {L"caf\u00e9;\U0001F600;end;", L";", {L"caf\u00e9", L"\U0001F600", L"end", L""}},
    {L"\u00e9\u00e8\u00e9", L"\u00e8", {L"\u00e9", L"\u00e9"}},
    {L",a,", L",", {L"", L"a", L""}},
    {L"no match here", L"\\d", {L"no match here"}},
    {L"\U0001F600x\U0001F600", L"x", {L"\U0001F600", L"\U0001F600"}},
    {L"a--b---c", L"-{2,}", {L"a", L"b", L"c"}},
    {L"key = value = x", L"\\s*=\\s*", {L"key", L"value", L"x"}},
    {L"\u4e2d\U0001F600\u6587\U0001F600", L"\U0001F600", {L"\u4e2d", L"\u6587", L""}},
    {L"AbCaBc", L"b", {L"A", L"CaBc"}},
    {L"2024-01-02T10:20", L"[-T:]", {L"2024", L"01", L"02", L"10", L"20"}},
};

TEST(RegexSplit, SplitsLikePythonReSplit)
{
    for (const SplitCase& c : kSplitCases) {
        Pieces list;
        EXPECT_EQ(CuRegexSplit(c.text, c.pattern, list), static_cast<int64_t>(c.pieces.size()));
        EXPECT_EQ(list, c.pieces);
    }
}

TEST(RegexSplit, EmptyMatchAtTheCurrentPieceEndsSplitting)
{
    Pieces list;
    EXPECT_EQ(CuRegexSplit(L"abc", L"x*", list), 1);
    EXPECT_EQ(list, Pieces({L"abc"}));
    // An empty match further on still cuts; the next one, at the new piece, stops.
    list.clear();
    EXPECT_EQ(CuRegexSplit(L"abc", L"(?=c)", list), 2);
    EXPECT_EQ(list, Pieces({L"ab", L"c"}));
    list.clear();
    EXPECT_EQ(CuRegexSplit(L"", L",", list), 1);
    EXPECT_EQ(list, Pieces({L""}));
}

TEST(RegexSplit, ResultCountsTheWholeListAndFailureKeepsIt)
{
    Pieces list{L"before"};
    EXPECT_EQ(CuRegexSplit(L"a,b", L",", list), 3);
    EXPECT_EQ(CuRegexSplit(L"a,b", L"a(b", list), -1);
    EXPECT_EQ(list, Pieces({L"before", L"a", L"b"}));
}

TEST(RegexSplit, MatchInsideACharacterCutsAfterIt)
{
    // U+00E9 is C3 A9; the pattern matches its second byte alone.
    Pieces list;
    EXPECT_EQ(CuRegexSplit(L"A\u00e9B", L"\\xA9", list), 2);
    EXPECT_EQ(list, Pieces({L"A\u00e9", L"B"}));
}

TEST(RegexSplit, PathologicalPatternEndsAsNoMatch)
{
    const std::wstring text = std::wstring(30000, L'a') + L"b";
    Pieces list;
    EXPECT_EQ(CuRegexSplit(text, L"(a+)+$", list), 1);
    EXPECT_EQ(list, Pieces({text}));
}

TEST(Trim, TrimsLeadingAndOptionallyTrailingSpace)
{
    EXPECT_EQ(CuTrim(L"  x\t", true), L"x");
    EXPECT_EQ(CuTrim(L"  x\t", false), L"x\t");
    EXPECT_EQ(CuTrim(L" \n\t ", true), L"");
    EXPECT_EQ(CuTrim(nullptr, true), L"");
}

TEST(WcsDupN, CopiesAtMostNCharacters)
{
    MallocHolder<wchar_t> a(CuWcsDupN(L"abcdef", 3));
    EXPECT_STREQ(a.get(), L"abc");
    MallocHolder<wchar_t> b(CuWcsDupN(L"abcdef", 0));
    EXPECT_STREQ(b.get(), L"abcdef");
    MallocHolder<wchar_t> c(CuWcsDupN(L"ab", 10));
    EXPECT_STREQ(c.get(), L"ab");
    MallocHolder<wchar_t> d(CuWcsDupN(nullptr, 4));
    EXPECT_STREQ(d.get(), L"");
}

TEST(StringFormat, FormatsReplaceAndAppend)
{
    std::wstring s = L"old";
    EXPECT_EQ(WStringFormat(s, L"%ls=%d", L"n", 42), 4);
    EXPECT_EQ(s, L"n=42");
    EXPECT_EQ(WStringAppendFormat(s, L" %s %.1f", "narrow", 1.25), 11);
    EXPECT_EQ(s, L"n=42 narrow 1.2");
    EXPECT_EQ(WStringFormatted(L"%ls=%d", L"n", 42), L"n=42");
    std::string narrow;
    EXPECT_EQ(StringFormat(narrow, "%s-%ls-%05d", "a", L"b", 7), 9);
    EXPECT_EQ(narrow, "a-b-00007");
}

TEST(StringFormat, LongResultsAreKeptWhole)
{
    const std::wstring big(40000, L'z');
    std::wstring s;
    EXPECT_EQ(WStringFormat(s, L"<%ls>", big.c_str()), 40002);
    EXPECT_EQ(s, L"<" + big + L">");
    EXPECT_EQ(WStringFormatted(L"<%ls>", big.c_str()), L"<" + big + L">");
    const std::string bigNarrow(40000, 'y');
    std::string n;
    EXPECT_EQ(StringFormat(n, "%s!", bigNarrow.c_str()), 40001);
    EXPECT_EQ(n.size(), 40001u);
}

TEST(Release, FreeAndNullClearsEveryHolderUpToTheNull)
{
    char* a = static_cast<char*>(std::malloc(4));
    wchar_t* b = static_cast<wchar_t*>(std::malloc(8));
    char* c = nullptr;
    CuFreeAndNullList(&a, &b, &c, nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    CuFreeAndNull<char>(nullptr);
    CuFree(nullptr);
}

TEST(Release, CloseHandleClosesAndClears)
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int was = fd;
    EXPECT_TRUE(CuCloseHandle(&fd));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(::fcntl(was, F_GETFD), -1);
    CuCloseHandleIfOpen(&fd);  // empty: nothing happens
    EXPECT_FALSE(CuCloseHandle(&fd));
    EXPECT_FALSE(CuCloseHandle(nullptr));
}

} // namespace
