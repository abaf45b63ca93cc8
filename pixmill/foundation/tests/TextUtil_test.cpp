/*
 * Checks the small text and resource helpers: regex splitting, trimming, bounded copies,
 * printf-style formatting, freeing and closing, case-blind name comparison and number reading.
 * Most tests compare a call's result with literal values, and the splitting, folding and number
 * tests walk a table of cases. The folding test changes the character locale of the whole process
 * while it runs, so a guard object puts the old one back. That test also looks up log level,
 * rollover and process priority names, to show that they follow the same folding rule.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/MallocHolder.h"
#include "pixmill/foundation/ProcessPriority.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <fcntl.h>
#include <string>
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

// A match at the very start or end leaves an empty piece there, so ",a," gives three pieces. Text
// without a match comes back as one whole piece.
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
        // The count equals the number of pieces here because the list starts empty for each case.
        EXPECT_EQ(CuRegexSplit(c.text, c.pattern, list), static_cast<int64_t>(c.pieces.size()));
        EXPECT_EQ(list, c.pieces);
    }
}

TEST(RegexSplit, EmptyMatchAtTheCurrentPieceEndsSplitting)
{
    Pieces list;
    // The pattern x* matches nothing at index 0, where the current piece begins. Cutting there
    // would make no progress, so splitting stops with the text whole.
    EXPECT_EQ(CuRegexSplit(L"abc", L"x*", list), 1);
    EXPECT_EQ(list, Pieces({L"abc"}));
    // An empty match further on still cuts; the next one, at the new piece, stops.
    list.clear();
    // The lookahead matches at index 2, which cuts off "ab". The next search matches at once at
    // the start of "c", so that piece is the last.
    EXPECT_EQ(CuRegexSplit(L"abc", L"(?=c)", list), 2);
    EXPECT_EQ(list, Pieces({L"ab", L"c"}));
    list.clear();
    EXPECT_EQ(CuRegexSplit(L"", L",", list), 1);
    EXPECT_EQ(list, Pieces({L""}));
}

TEST(RegexSplit, ResultCountsTheWholeListAndFailureKeepsIt)
{
    Pieces list{L"before"};
    // One entry was already there and two pieces are added, so the result is 3.
    EXPECT_EQ(CuRegexSplit(L"a,b", L",", list), 3);
    // The open group makes the pattern invalid. The call gives -1 and must leave the three earlier
    // entries as they are.
    EXPECT_EQ(CuRegexSplit(L"a,b", L"a(b", list), -1);
    EXPECT_EQ(list, Pieces({L"before", L"a", L"b"}));
}

TEST(RegexSplit, MatchInsideACharacterCutsAfterIt)
{
    // U+00E9 is C3 A9; the pattern matches its second byte alone.
    Pieces list;
    // Matching runs over UTF-8 bytes, so this match ends inside a character as the wide text sees
    // it. The cut keeps U+00E9 whole in the first piece and starts the next one at "B".
    EXPECT_EQ(CuRegexSplit(L"A\u00e9B", L"\\xA9", list), 2);
    EXPECT_EQ(list, Pieces({L"A\u00e9", L"B"}));
}

TEST(RegexSplit, PathologicalPatternEndsAsNoMatch)
{
    // The nested repeats can divide the run of 'a' in a huge number of ways, and the final 'b'
    // makes each of them fail. The search has to give up and count as no match, so the text stays
    // in one piece.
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
    // A limit of 0 means no limit, not an empty copy.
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
    // The result is the number of characters produced, 4 for "n=42", and the old text is gone.
    EXPECT_EQ(WStringFormat(s, L"%ls=%d", L"n", 42), 4);
    EXPECT_EQ(s, L"n=42");
    // Counts just the 11 characters added, not the new total of 15. In both wide and narrow
    // formats %s takes narrow text and %ls takes wide text. The value 1.25 is exact in binary and
    // lies halfway, so it rounds to the even digit, 1.2.
    EXPECT_EQ(WStringAppendFormat(s, L" %s %.1f", "narrow", 1.25), 11);
    EXPECT_EQ(s, L"n=42 narrow 1.2");
    EXPECT_EQ(WStringFormatted(L"%ls=%d", L"n", 42), L"n=42");
    std::string narrow;
    EXPECT_EQ(StringFormat(narrow, "%s-%ls-%05d", "a", L"b", 7), 9);
    EXPECT_EQ(narrow, "a-b-00007");
}

TEST(StringFormat, LongResultsAreKeptWhole)
{
    // The text is long enough to show a result cut at a fixed buffer size. The two added brackets
    // make 40002 characters.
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
    // The closing nullptr ends the argument list. The address of c is not null even though c is,
    // so an empty holder doesn't end the list early.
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
    // The number is kept because closing sets fd to -1. Asking about the old number must then
    // fail, which shows that the descriptor was really closed and not just forgotten.
    const int was = fd;
    EXPECT_TRUE(CuCloseHandle(&fd));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(::fcntl(was, F_GETFD), -1);
    CuCloseHandleIfOpen(&fd); // empty: nothing happens
    EXPECT_FALSE(CuCloseHandle(&fd));
    EXPECT_FALSE(CuCloseHandle(nullptr));
}

// A UTF-8 locale folds U+0130 to "i" and the Kelvin sign to "k"; names must not.
class Utf8Locale {
public:
    // The name is copied before the locale changes, because a later setlocale call may overwrite
    // the text it returned.
    Utf8Locale() : m_saved(std::setlocale(LC_CTYPE, nullptr))
    {
        EXPECT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    // The locale belongs to the process, so leaving it changed could affect tests that run later.
    ~Utf8Locale() { std::setlocale(LC_CTYPE, m_saved.c_str()); }

private:
    std::string m_saved;
};

TEST(CaseFolding, OnlyAToZFoldWhateverTheLocale)
{
    Utf8Locale locale;
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    };
    // Characters outside A to Z compare by plain value. U+212A is far above 'k', which gives 1,
    // and U+00C9 is below U+00E9, which gives -1. Null compares equal to the empty text.
    const Case cases[] = {
        {L"Info", L"iNFO", 0},      {L"abc", L"abd", -1},       {L"B", L"a", 1},
        {L"\u0130nfo", L"info", 1}, {L"\u212Aind", L"kind", 1}, {L"\u00C9t\u00E9", L"\u00E9t\u00E9", -1},
        {L"ab", L"abc", -1},        {nullptr, L"", 0},          {L"[", L"a", -1}, // '[' sits between Z and a
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.a ? c.a : L"(null)")) + " " +
                     testing::PrintToString(std::wstring(c.b)));
        const int result = CuCompareNoCase(c.a, c.b);
        // Just the sign of the result matters, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
    // Names looked up through the helper.
    EXPECT_EQ(Log::SingleLevelFromName(L"INFO", -7), Log::SingleLevelFromName(L"info", -7));
    // The second argument is what comes back for an unknown name, so -7 shows that the dotted
    // capital was not taken for an 'i'.
    EXPECT_EQ(Log::SingleLevelFromName(L"\u0130nfo", -7), -7);
    EXPECT_EQ(Log::RolloverKindFromName(L"DAILY"), Log::RolloverDaily);
    EXPECT_EQ(Log::RolloverKindFromName(L"da\u0130ly"), Log::RolloverNone);
    EXPECT_THROW(CuSetProcessOSPriority(0, L"h\u0130gh"), Util::BaseException);
}

TEST(TextToLong32, ReadsLikeAThirtyTwoBitCLong)
{
    struct Case {
        const wchar_t* text;
        int32_t value;
    };
    // Leading spaces are skipped and reading stops at the first character that doesn't fit, so "
    // -17x" gives -17. The prefixes 0x and 0 select hex and octal, so "017" is 15. Values out of
    // range stick at the nearest limit: 0xFFFFFFFF is 4294967295 and gives INT32_MAX, where
    // wrapping would give -1.
    const Case cases[] = {
        {L"42", 42},
        {L"  -17x", -17},
        {L"0x1F", 31},
        {L"017", 15},
        {L"2147483647", INT32_MAX},
        {L"2147483648", INT32_MAX},
        {L"3000000000", INT32_MAX},
        {L"-2147483649", INT32_MIN},
        {L"0xFFFFFFFF", INT32_MAX},
        {L"99999999999999999999999", INT32_MAX},
        {L"abc", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text ? c.text : L"(null)")));
        EXPECT_EQ(CuTextToLong32(c.text), c.value);
    }
}

} // namespace
