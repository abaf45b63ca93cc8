/*
 * Covers named parameters from text to typed value: parsing, setters and getters, declared
 * defaults, percentages, integer lists, copying and attaching a set to a pipe object. The usual
 * path is to parse text into a ParamSet, declare a table of parameters on it, validate, and then
 * read. Defaults need just the declaration, while percentages and integer lists need validation as
 * well. The parser is also compared with a simple character-by-character version on random text.
 */
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include "pixmill/foundation/HostHeap.h"
#include <random>
#include <string>
#include <vector>

namespace {

// The set comes back even when parsing fails, so a test can see what was stored before the error.
// The parse code goes to result when one is given.
ParamSetPtr Parse(const wchar_t* text, int* result = nullptr)
{
    ParamSet* set = nullptr;
    EXPECT_EQ(ParamSetNew(&set), 0);
    int r = ParamSetParseText(text, set);
    if (result)
        *result = r;
    return ParamSetPtr(set);
}

// Copies names and texts in the set's own order, leaving out types and stored values, so expected
// pairs must be listed in name order.
std::vector<std::pair<std::wstring, std::wstring>> Values(const ParamSet& set)
{
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const auto& [name, value] : set.values())
        out.emplace_back(name, value.text);
    return out;
}

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

std::vector<int> ListOf(const IntListValue* list) { return std::vector<int>(list->values, list->values + list->count); }

} // namespace

TEST(ParamSetParse, TextSyntaxCases)
{
    struct Case {
        const wchar_t* text;
        int result;
        Pairs values;
    };
    // Quotes are dropped wherever they stand, so it''s closes and reopens and gives its. A blank
    // ends a name, so "a =1" stores a with no value and then an empty name with the value 1. A
    // closing bracket ends a value but not a name, which is why Brief) keeps it, and (1,2) splits
    // at the comma into the value (1 and the name 2). A repeated name keeps its first spelling and
    // its last value.
    const Case cases[] = {
        {L"a=1 b=\"two words\" c='it''s'", 0, {{L"a", L"1"}, {L"b", L"two words"}, {L"c", L"its"}}},
        {L"Xs=10, Ys=20)", 0, {{L"Xs", L"10"}, {L"Ys", L"20"}}},
        {L"Xs=10,Ys=20", 0, {{L"Xs", L"10"}, {L"Ys", L"20"}}},
        {L"  a =1", 0, {{L"", L"1"}, {L"a", L""}}},
        {L"a=  7\t\r\n b=8", 0, {{L"a", L"7"}, {L"b", L"8"}}},
        {L"Brief", 0, {{L"Brief", L""}}},
        {L"Brief)", 0, {{L"Brief)", L""}}},
        {L"x=1 X=2", 0, {{L"x", L"2"}}},
        // escapes: a backslash before a quote or backslash gives that character
        {L"q=\\\"a q2=\"x\\\"y\" q3=\\n q4=a\\\\b",
         0,
         {{L"q", L"\"a"}, {L"q2", L"x\"y"}, {L"q3", L"\\n"}, {L"q4", L"a\\b"}}},
        // quotes of the other kind are literal inside quotes
        {L"s=\"it's\" t='say \"hi\"'", 0, {{L"s", L"it's"}, {L"t", L"say \"hi\""}}},
        {L"p=(1,2)", 0, {{L"2)", L""}, {L"p", L"(1"}}},
        {L"open=\"never closed", kErrParameterBad, {}},
        {L"a=1 b='open", kErrParameterBad, {{L"a", L"1"}}},
        {L"", 0, {}},
        // separators where a name should start are skipped, never stall the parse
        {L",,a=1,,b", 0, {{L"a", L"1"}, {L"b", L""}}},
        {L"a , b", 0, {{L"a", L""}, {L"b", L""}}},
        {L"e=", 0, {{L"e", L""}}},
        // a comma ends a value: integer lists are quoted in parameter text
        {L"List=1-3,7 L2=\"1-3,7\"", 0, {{L"7", L""}, {L"L2", L"1-3,7"}, {L"List", L"1-3"}}},
    };
    for (const Case& c : cases) {
        // Starts at -1, a code no case expects, so a result that was never written shows.
        int result = -1;
        ParamSetPtr set = Parse(c.text, &result);
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(Values(*set), c.values) << c.text;
    }
}

namespace {

// The parse one character at a time, kept as the reference the parser's results must
// match exactly.
bool ReferenceBlank(wchar_t c)
{
    // A fixed list of six characters that does not depend on the locale. Other Unicode spaces are
    // ordinary text.
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Appends one value to value and moves p past it and past the single separator that ends it.
// Returns false when the text ends inside a quote. At the end of the text p stays on the
// terminator, which also stops the caller's loop.
bool ReferenceValue(const wchar_t*& p, std::wstring& value)
{
    while (ReferenceBlank(*p))
        ++p;
    // At most one of the two is set at a time, because each kind of quote is plain text inside the
    // other.
    bool inDouble = false;
    bool inSingle = false;
    for (; *p; ++p) {
        wchar_t c = *p;
        if (!inDouble && !inSingle && (ReferenceBlank(c) || c == L',' || c == L')')) {
            ++p;
            return true;
        }
        // A quote switches the state without being stored, so quoting can begin in mid-value: ab"c
        // d"e reads as abc de.
        if (c == L'"' && !inSingle)
            inDouble = !inDouble;
        else if (c == L'\'' && !inDouble)
            inSingle = !inSingle;
        else if (c == L'\\' && (p[1] == L'"' || p[1] == L'\'' || p[1] == L'\\'))
            value += *++p;
        else
            value += c;
    }
    return !inDouble && !inSingle;
}

int ReferenceParse(const wchar_t* p, ParamSet* set)
{
    // Each pass uses up at least one character, even for an empty name, where the equals sign is
    // consumed. The loop therefore ends for any text.
    while (*p) {
        if (*p == L',' || ReferenceBlank(*p)) {
            ++p;
            continue;
        }
        const wchar_t* start = p;
        while (*p && !ReferenceBlank(*p) && *p != L',' && *p != L'=')
            ++p;
        std::wstring name(start, p);
        std::wstring value;
        if (*p == L'=') {
            ++p;
            // Parameters stored before the open quote stay in the set, as the a=1 b='open case
            // expects.
            if (!ReferenceValue(p, value))
                return kErrParameterBad;
        }
        while (ReferenceBlank(*p))
            ++p;
        set->setText(name.c_str(), value.c_str());
    }
    return 0;
}

} // namespace

// Texts made of quotes, escapes, separators and wide characters parse exactly as the
// character-by-character reading does.
TEST(ParamSetParse, ValuesMatchTheCharacterByCharacterReading)
{
    const wchar_t alphabet[] = L"ab=\"'\\,) \t\u00e9\U0001F600";
    std::mt19937 random(26);
    // The array size counts the terminator and the range includes its upper end, so the last
    // character is at size - 2. Where wchar_t has 16 bits, the emoji takes two elements and may be
    // drawn in halves.
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 2);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        std::wstring text;
        for (size_t n = length(random); n > 0; --n)
            text += alphabet[pick(random)];
        int result = -1;
        ParamSetPtr parsed = Parse(text.c_str(), &result);
        // Parsing empty text gives an empty set for the reference to fill.
        ParamSetPtr expected = Parse(L"");
        EXPECT_EQ(result, ReferenceParse(text.c_str(), expected.get())) << text;
        EXPECT_EQ(Values(*parsed), Values(*expected)) << text;
    }
    // A value of a million characters with escapes throughout reads back whole.
    std::wstring big;
    // Each round adds five characters that read back as three, so 1,250,000 characters shrink to
    // 750,000.
    for (int i = 0; i < 250000; ++i)
        big += L"a\\\"\\'";
    ParamSetPtr set = Parse((L"v=\"" + big + L"\" w=1").c_str());
    std::wstring want;
    for (int i = 0; i < 250000; ++i)
        want += L"a\"'";
    EXPECT_EQ(Values(*set), (Pairs{{L"v", want}, {L"w", L"1"}}));
}

// Only toText refuses long names; a parse takes them and every parameter after them.
TEST(ParamSetParse, NamesOfAnyLengthAreTaken)
{
    // The lengths lie on both sides of 128 and far beyond it. The parameters before and after the
    // long name show that it does not disturb its neighbours.
    for (size_t length : {127u, 128u, 130u, 5000u}) {
        SCOPED_TRACE(length);
        const std::wstring name(length, L'n');
        const std::wstring text = L"a=1 " + name + L"=2 Width=3";
        int result = -1;
        ParamSetPtr set = Parse(text.c_str(), &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Values(*set), (Pairs{{L"a", L"1"}, {name, L"2"}, {L"Width", L"3"}}));

        ParamSet* fromText = nullptr;
        ASSERT_EQ(ParamSetFromText(&fromText, text.c_str()), 0);
        EXPECT_EQ(fromText->getInt(L"width"), 3);
        ParamSetFree(fromText);
    }
}

TEST(ParamSetParse, NamesKeepTheirFirstCaseAndLookUpWithoutCase)
{
    ParamSetPtr set = Parse(L"Width=1 WIDTH=2");
    // Both spellings lead to one entry, so the second assignment replaces the value.
    ASSERT_EQ(set->values().size(), 1u);
    EXPECT_EQ(set->values().begin()->first, L"Width");
    EXPECT_STREQ(set->getText(L"wIdTh"), L"2");
    EXPECT_STREQ(set->getText(L"absent"), L"");
}

TEST(ParamSetFromText, ReplacesTheHeldSet)
{
    ParamSet* set = nullptr;
    ASSERT_EQ(ParamSetFromText(&set, L"a=1"), 0);
    ASSERT_EQ(ParamSetFromText(&set, L"b=2 c=\"x"), 0); // the parse result is not reported
    EXPECT_FALSE(set->has(L"a"));
    // b was stored before the open quote stopped the parse, while a went with the old set.
    EXPECT_TRUE(set->has(L"b"));
    ParamSetFree(set);
    set = nullptr;
    ASSERT_EQ(ParamSetFromText(&set, nullptr), 0);
    EXPECT_TRUE(set->values().empty());
    ParamSetFree(set);
}

TEST(IntList, Syntax)
{
    struct Case {
        const wchar_t* text;
        int result;
        std::vector<int> values;
    };
    // Ranges include both ends and may run downwards. A trailing comma or hyphen is ignored, but
    // an empty item, a blank or a sign is an error. Up to 31 digits are accepted and clamped to
    // 2147483647. The size limit covers the whole list: 0-16000000 is 16,000,001 values, and so
    // are 8,000,000 and 8,000,001 taken together.
    const Case cases[] = {
        {L"1-3,7", 0, {1, 2, 3, 7}},
        {L"5-3", 0, {5, 4, 3}},
        {L"", 0, {}},
        {L"4,", 0, {4}},
        {L"1,2-", 0, {1}},
        {L"010", 0, {8}},
        {L"0x10", kErrParameterBad, {}},
        {L",1", kErrParameterBad, {}},
        {L"1,,2", kErrParameterBad, {}},
        {L"1, 2", kErrParameterBad, {}},
        {L"-1", kErrParameterBad, {}},
        {L"+1", kErrParameterBad, {}},
        {L"1-2-3", kErrParameterBad, {}},
        {L"1;2", kErrParameterBad, {}},
        {L"1-a", kErrParameterBad, {}},
        {L"1234567890123456789012345678901", 0, {2147483647}},       // 31 digits
        {L"12345678901234567890123456789012", kErrParameterBad, {}}, // 32 digits
        {L"0-16000000", kErrInsufficientMemory, {}},                 // would expand past the limit
        {L"1-8000000,8000001-16000001", kErrInsufficientMemory, {}}, // so would the two ranges together
        {L"0-2147483647", kErrInsufficientMemory, {}},
    };
    for (const Case& c : cases) {
        IntListPtr list;
        EXPECT_EQ(ParseIntList(c.text, list), c.result) << c.text;
        if (c.result == 0) {
            // Empty text succeeds with a list of no values, so null stands for failure alone.
            ASSERT_NE(list, nullptr) << c.text;
            EXPECT_EQ(ListOf(list.get()), c.values) << c.text;
        } else {
            EXPECT_EQ(list, nullptr) << c.text;
        }
    }
}

TEST(ParamSetSetters, StoreTypeTextAndValue)
{
    ParamSetPtr set = Parse(L"");
    set->setBool(L"b", true);
    set->setInt(L"i", -42);
    // The value has the top bit set, so its signed form is -16, while the text is written as
    // unsigned hexadecimal.
    set->setColor(L"c", 0xFFFFFFFFFFFFFFF0ull);
    set->setString(L"s", nullptr);
    set->setText(L"t", L"raw");
    set->setInt64(L"l", -5000000000LL);
    set->setFloat(L"f", 1.5);

    EXPECT_EQ(set->find(L"b")->type, kParamTypeBool);
    EXPECT_EQ(set->find(L"b")->text, L"true");
    EXPECT_EQ(set->find(L"i")->text, L"-42");
    EXPECT_EQ(set->find(L"c")->text, L"0xfffffffffffffff0");
    EXPECT_EQ(set->find(L"c")->type, kParamTypeColor);
    EXPECT_EQ(set->find(L"s")->type, kParamTypeText);
    EXPECT_EQ(set->find(L"s")->text, L"");
    // Text set directly has type 0, unlike setString, which marks it as text even for a null
    // pointer.
    EXPECT_EQ(set->find(L"t")->type, 0u);
    EXPECT_EQ(set->find(L"l")->text, L"-5000000000");
    // The text has six decimals, so it can hold less than the number that was set.
    EXPECT_EQ(set->find(L"f")->text, L"1.500000");

    // The colour text reads back as the same number.
    ParamSetPtr again = Parse((std::wstring(L"c=") + set->getText(L"c")).c_str());
    EXPECT_EQ(again->getColor(L"c"), set->getColor(L"c"));
    // The text is larger than the greatest signed 64-bit number, so reading it must keep the bits
    // and not clamp.
    EXPECT_EQ(static_cast<uint64_t>(again->getColor(L"c")), 0xFFFFFFFFFFFFFFF0ull);

    EXPECT_EQ(set->remove(L"I"), 0);
    EXPECT_FALSE(set->has(L"i"));
    // Removing a name that is not there counts as success.
    EXPECT_EQ(set->remove(L"never"), 0);
}

TEST(ParamSetGetters, ReadTextAndStoredValues)
{
    ParamSetPtr set = Parse(L"Brief hex=0x1F oct=017 yes=TRUE no=false f=2.75e1x n=abc neg=-3");
    bool present = false;
    EXPECT_TRUE(set->getBool(L"Brief", &present));
    EXPECT_TRUE(present);
    // A name without a value is true as a bool but 0 as an integer, so the choice of getter
    // matters for bare switches.
    EXPECT_EQ(set->getInt(L"Brief"), 0);
    EXPECT_EQ(set->getInt(L"hex"), 31);
    EXPECT_EQ(set->getInt(L"oct"), 15);
    EXPECT_EQ(set->getInt(L"yes"), 1);
    EXPECT_FALSE(set->getBool(L"no"));
    EXPECT_FALSE(set->getBool(L"n"));
    EXPECT_TRUE(set->getBool(L"neg"));
    // Reading stops at the first character that does not fit, here the x after 2.75e1.
    EXPECT_DOUBLE_EQ(set->getFloat(L"f"), 27.5);
    EXPECT_DOUBLE_EQ(set->getFloat(L"n"), 0);
    EXPECT_EQ(set->getColor(L"hex"), 31);
    EXPECT_EQ(set->getInt64(L"neg"), -3);

    // present tells a missing name from one whose value is false.
    EXPECT_FALSE(set->getBool(L"missing", &present));
    EXPECT_FALSE(present);
}

TEST(ParamSetGetters, AbsentValuesGiveTheDeclaredDefault)
{
    // The entry with a null name ends the table. The second name is declared with a leading
    // exclamation mark but read without it.
    static const ParamTableEntry table[] = {
        {kParamTypeFloat, L"Amount", 2.9, 0, 0, nullptr, nullptr, 0},
        {kParamTypeBool, L"!Flag", 1, 0, 0, nullptr, nullptr, 0},
        {kParamTypeRasterType, L"RType", 6, 0, 0, nullptr, nullptr, 0},
        {0, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    ParamSetPtr set = Parse(L"");
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    // Integer reads cut the default 2.9 to 2 and do not round it.
    EXPECT_EQ(set->getInt(L"amount"), 2);
    EXPECT_EQ(set->getInt64(L"amount"), 2);
    EXPECT_DOUBLE_EQ(set->getFloat(L"AMOUNT"), 2.9);
    EXPECT_EQ(set->getColor(L"amount"), 2);
    EXPECT_TRUE(set->getBool(L"flag"));
    EXPECT_EQ(set->getRasterType(L"rtype"), 6);
    EXPECT_DOUBLE_EQ(set->declaredDefault(L"!Flag"), 1);
    EXPECT_DOUBLE_EQ(set->declaredDefault(L"undeclared"), 0);
    EXPECT_EQ(set->getInt(L"undeclared"), 0);
}

TEST(ParamSetGetters, RelativeReads)
{
    static const ParamTableEntry table[] = {
        {kParamTypeInt, L"Xs", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
        {kParamTypeFloat, L"F", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
        {kParamTypeInt64, L"L", 0, 0, 0, nullptr, nullptr, kParamFlagPercentAllowed},
        {0, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    // Validation has to follow the declaration, because it is what turns 50% into a percentage of
    // a declared parameter.
    ParamSetPtr set = Parse(L"Xs=50% F=25% L=50%");
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    ASSERT_EQ(set->validate(nullptr, nullptr), 0);
    EXPECT_TRUE(set->isPercent(L"xs"));
    EXPECT_EQ(set->getIntRelative(L"Xs", 640), 320);
    // Half of -3 is -1.5.
    EXPECT_EQ(set->getIntRelative(L"Xs", -3), -1); // truncates toward zero
    // An absent parameter gives the whole base, as 100% would.
    EXPECT_EQ(set->getIntRelative(L"Absent", 640), 640);
    EXPECT_DOUBLE_EQ(set->getFloatRelative(L"F", 10.0), 2.5);
    EXPECT_EQ(set->getInt64Relative(L"L", 10000000000LL), 5000000000LL);
    EXPECT_EQ(set->getInt64Relative(L"Absent", 7), 7);
    // A large base and percentage do not overflow.
    ParamSetPtr big = Parse(L"Xs=5000%");
    ASSERT_EQ(DeclareParameters(big.get(), table), 0);
    ASSERT_EQ(big->validate(nullptr, nullptr), 0);
    // 5000 times 1,000,000 is 5,000,000,000, too large for 32 bits, though the result after
    // dividing by 100 fits.
    EXPECT_EQ(big->getIntRelative(L"Xs", 1000000), 50000000);

    ParamSetPtr plain = Parse(L"Xs=50");
    ASSERT_EQ(DeclareParameters(plain.get(), table), 0);
    ASSERT_EQ(plain->validate(nullptr, nullptr), 0);
    // Without the percent sign the value is absolute and the base is ignored.
    EXPECT_EQ(plain->getIntRelative(L"Xs", 640), 50);
    EXPECT_FALSE(plain->isPercent(L"Xs"));

    // Unvalidated, a percent text is no percentage.
    ParamSetPtr raw = Parse(L"Xs=50%");
    EXPECT_EQ(raw->getIntRelative(L"Xs", 640), 50);
}

TEST(ParamSetGetters, RasterTypeByNameOrStored)
{
    ParamSetPtr set = Parse(L"a=rgba-32 b=nosuch c=2");
    EXPECT_EQ(set->getRasterType(L"a"), 2);
    EXPECT_EQ(set->getRasterType(L"b"), -2);
    // Text is matched against type names, so a bare number fails just as an unknown name does.
    EXPECT_EQ(set->getRasterType(L"c"), -2);
}

TEST(ParamValueToInt, ByType)
{
    ParamValue real;
    real.type = kParamTypeFloat;
    real.real = 2.9;
    EXPECT_EQ(ParamValueToInt(real), 2);
    real.real = 1e300;
    // A real number too large for an int is clamped, unlike the 64-bit integer below.
    EXPECT_EQ(ParamValueToInt(real), 2147483647);

    ParamValue wide;
    wide.type = kParamTypeInt64;
    wide.integer = 0x100000005LL;
    // The low 32 bits are kept: 0x100000005 gives 5.
    EXPECT_EQ(ParamValueToInt(wide), 5);

    ParamValue text;
    for (auto [t, expected] : {std::pair{L"0x1F", 31}, {L"017", 15}, {L"True", 1}, {L"junk", 0}, {L"-12z", -12}}) {
        text.text = t;
        EXPECT_EQ(ParamValueToInt(text), expected) << t;
    }
}

TEST(ParamTextToDouble, OnlyDecimalNumbersAreRead)
{
    // Infinity, NaN and hexadecimal forms, which strtod would accept, read as 0. An exponent
    // without digits is dropped, so 1e is 1, and leading blanks and trailing text are allowed.
    const std::pair<const wchar_t*, double> cases[] = {
        {L"2.5", 2.5}, {L" -2.5e-1x", -0.25}, {L".5", 0.5},    {L"5.", 5.0}, {L"+3", 3.0}, {L"1e", 1.0},
        {L"inf", 0.0}, {L"nan", 0.0},         {L"0x1p3", 0.0}, {L".", 0.0},  {L"", 0.0},   {L"7%", 7.0},
    };
    for (auto [text, expected] : cases)
        EXPECT_DOUBLE_EQ(ParamTextToDouble(text), expected) << text;
}

TEST(ParamTextToBool, Readings)
{
    // True comes back as 255 from empty text or the word and as 1 from a nonzero number, so
    // callers should test for nonzero and not compare with 1.
    EXPECT_EQ(ParamTextToBool(L""), 255);
    EXPECT_EQ(ParamTextToBool(nullptr), 255);
    EXPECT_EQ(ParamTextToBool(L"TRUE"), 255);
    EXPECT_EQ(ParamTextToBool(L"False"), 0);
    EXPECT_EQ(ParamTextToBool(L"0x10"), 1);
    EXPECT_EQ(ParamTextToBool(L"0"), 0);
    EXPECT_EQ(ParamTextToBool(L"yes"), 0);
}

TEST(ParamSetToText, NameOrderAndLongNames)
{
    ParamSetPtr set = Parse(L"b=\"two words\" A=1");
    wchar_t* text = set->toText();
    ASSERT_NE(text, nullptr);
    // Names come out in order and values without quotes. Parsing this text again would give b=two
    // and a separate name, words.
    EXPECT_STREQ(text, L"A=1 b=two words");
    // The caller owns the text and frees it with the host heap's function.
    HostHeapFree(text);

    ParamSetPtr empty = Parse(L"");
    text = empty->toText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, L"");
    HostHeapFree(text);

    set->setText(std::wstring(130, L'n').c_str(), L"1");
    // One name that is too long makes the whole call return null, while an empty set returns an
    // empty string.
    EXPECT_EQ(set->toText(), nullptr);
}

TEST(ParamSetCopy, DeepCopiesValuesAndSharesDeclarations)
{
    static const ParamTableEntry table[] = {
        {kParamTypeIntList, L"List", 0, 0, 10, nullptr, nullptr, 0},
        {0, nullptr, 0, 0, 0, nullptr, nullptr, 0},
    };
    ParamSet* original = nullptr;
    // The list is in quotes because a comma would end the value. It can be read as a list after
    // validate has run.
    ASSERT_EQ(ParamSetFromText(&original, L"List='1-3,7' Other=x"), 0);
    original->setName(L"scale");
    ASSERT_EQ(DeclareParameters(original, table), 0);
    ASSERT_EQ(original->validate(nullptr, nullptr), 0);

    ParamSet* copy = nullptr;
    ASSERT_EQ(ParamSetCopy(&copy, original), 0);
    EXPECT_STREQ(copy->name(), L"scale");
    // The declarations are shared by pointer, so they have to outlive both sets.
    EXPECT_EQ(copy->declarations(), original->declarations());
    EXPECT_NE(copy->getIntList(L"list"), original->getIntList(L"list"));
    // Freeing the original first shows that the copy's list does not depend on it.
    ParamSetFree(original);

    ASSERT_NE(copy->getIntList(L"LIST"), nullptr);
    EXPECT_EQ(ListOf(copy->getIntList(L"LIST")), (std::vector<int>{1, 2, 3, 7}));
    EXPECT_EQ(copy->getIntList(L"Other"), nullptr);
    ParamSetFree(copy);
}

TEST(ParamSetName, LongNameIsCut)
{
    ParamSetPtr set = Parse(L"");
    std::wstring longName(200, L'c');
    EXPECT_FALSE(set->setName(longName.c_str()));
    // A name of 200 characters is stored as its first 127, so false means shortened and not
    // refused.
    EXPECT_EQ(std::wstring(set->name()), longName.substr(0, 127));
    EXPECT_TRUE(set->setName(L"crop"));
    EXPECT_STREQ(set->name(), L"crop");
}

TEST(ParamSetFindText, NullsAndAbsentNames)
{
    ParamSetPtr set = Parse(L"a=1");
    const wchar_t* text = nullptr;
    EXPECT_TRUE(ParamSetFindText(set.get(), L"A", &text));
    EXPECT_STREQ(text, L"1");
    EXPECT_FALSE(ParamSetFindText(set.get(), L"b", &text));
    // A miss sets the text to an empty string and does not leave the earlier pointer in place.
    EXPECT_STREQ(text, L"");
    EXPECT_FALSE(ParamSetFindText(nullptr, L"a", &text));
    EXPECT_FALSE(ParamSetFindText(set.get(), nullptr, &text));
}

TEST(HasSelectionParam, AnySelectionName)
{
    // A null set has no selection. The names are compared without case.
    EXPECT_FALSE(HasSelectionParam(nullptr));
    EXPECT_FALSE(HasSelectionParam(Parse(L"Xs=1").get()));
    EXPECT_TRUE(HasSelectionParam(Parse(L"frames=1").get()));
    EXPECT_TRUE(HasSelectionParam(Parse(L"TRACK=2").get()));
}

namespace {

// A small PipeObj that can be cloned. Its copy goes through the PipeObj copy constructor, which is
// what carries the attachments over.
class BareObject : public PipeObj {
public:
    BareObject() : PipeObj(kPipeObjRaster, 1, 1) {}
    BareObject(const BareObject& other) : PipeObj(other) {}
    PipeObj* clone(int) const override { return new BareObject(*this); }
};

} // namespace

TEST(ParamSetAttachToObject, CopyTravelsWithTheObjectAndEmptySetRemovesIt)
{
    BareObject object;
    ParamSetPtr set = Parse(L"Xs=10");
    ASSERT_EQ(ParamSetAttachToObject(set.get(), &object, L"FXCommand"), 0);
    set->setText(L"Xs", L"99"); // the attachment holds its own copy

    auto* held = static_cast<ParamSet*>(PipeObjGetAttachmentItem(object.attachments, L"FXCommand", 0));
    ASSERT_NE(held, nullptr);
    // The object holds a copy, so the caller keeps and frees its own set.
    EXPECT_NE(held, set.get());
    EXPECT_STREQ(held->getText(L"xs"), L"10");

    std::unique_ptr<PipeObj> copy(object.clone(0));
    auto* copied = static_cast<ParamSet*>(PipeObjGetAttachmentItem(copy->attachments, L"FXCommand", 0));
    ASSERT_NE(copied, nullptr);
    // Cloning the object copies the attached set too, so neither object depends on the other's
    // lifetime.
    EXPECT_NE(copied, held);
    EXPECT_STREQ(copied->getText(L"Xs"), L"10");

    ParamSetPtr empty = Parse(L"");
    ASSERT_EQ(ParamSetAttachToObject(empty.get(), &object, L"FXCommand"), 0);
    EXPECT_EQ(PipeObjGetAttachmentItem(object.attachments, L"FXCommand", 0), nullptr);
    // Attached again so that the null set below has something to remove.
    ASSERT_EQ(ParamSetAttachToObject(set.get(), &object, L"FXCommand"), 0);
    ASSERT_EQ(ParamSetAttachToObject(nullptr, &object, L"FXCommand"), 0);
    EXPECT_EQ(PipeObjGetAttachmentItem(object.attachments, L"FXCommand", 0), nullptr);
}
