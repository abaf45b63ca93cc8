/*
 * Checks how selection text such as "1-3,Back*" becomes zero-based child indexes and how that text
 * is picked from a parameter set. The table-driven tests send each row through Parse, which lends
 * the row's names to ParseSelectionList by way of the NameOf callback; order and repeats in the
 * result count. FirstSelectedIndex is tested apart, since it takes a child count and one item but
 * no names.
 */
#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/SelectionList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::wstring>;
using Indexes = std::vector<int32_t>;

// The returned pointer aims into a string of the vector behind context, so that vector must
// outlive the parse. The index is not checked here.
const wchar_t* NameOf(int64_t index, void* context)
{
    return (*static_cast<Names*>(context))[static_cast<size_t>(index)].c_str();
}

// Names come by value, so the callback gets a non-const vector that lives until the call returns.
// Their number is also the child count: Unnamed(5) means five children with empty names.
Indexes Parse(const std::wstring& list, Names names, bool fromOne)
{
    const uint32_t options = fromOne ? kSelectionCountFromOne : 0u;
    return ParseSelectionList(list, static_cast<int64_t>(names.size()), NameOf, &names, &options);
}

Names Unnamed(size_t count) { return Names(count); }

struct ParseCase {
    const wchar_t* list;
    Names names;
    bool fromOne;
    Indexes expected;
};

TEST(SelectionList, ParsesNumbersRangesAndNamesAsWritten)
{
    // A plain name ignores case and takes the first match, so "back" gives 1. A wildcard item
    // respects case and takes every match, so "Back*" gives 2 and 3.
    const Names layers = {L"Front", L"BACK", L"Back", L"Backdrop", L"x"};
    // A range drops indexes outside the children but keeps its stepping: "6-0-2" over five visits
    // 6, 4, 2, 0 and yields 4, 2, 0. An empty end means the last child, so "0--2" gives 0, 2, 4. A
    // leading zero makes a number octal: "010" is 8, while "08" stops before the 8 and gives 0. A
    // matching name wins over the number. A blank item looks for an empty name first, then reads
    // as 0, which is dropped when counting from one.
    const ParseCase cases[] = {
        {L"", Unnamed(5), false, {}},
        {L",", Unnamed(5), false, {}},
        {L",,", Unnamed(5), false, {}},
        {L" 2 , 4 ", Unnamed(5), false, {2, 4}},
        {L"\t2\t,\t4\t", Unnamed(5), true, {1, 3}},
        {L"1-3", Unnamed(5), false, {1, 2, 3}},
        {L"1-3", Unnamed(5), true, {0, 1, 2}},
        {L"3-1", Unnamed(5), false, {3, 2, 1}},
        {L"6-0-2", Unnamed(5), false, {4, 2, 0}},
        {L"2-", Unnamed(5), false, {2, 3, 4}},
        {L"0--2", Unnamed(5), false, {0, 2, 4}},
        {L"2--3", Unnamed(9), false, {2, 5, 8}},
        {L"0-10", Unnamed(5), false, {0, 1, 2, 3, 4}},
        {L"0-3", Unnamed(5), true, {0, 1, 2}},
        {L"0-0-0", Unnamed(5), false, {0}},
        {L"010", Unnamed(10), false, {8}},
        {L"08", Unnamed(10), false, {0}},
        {L"010-011", Unnamed(10), false, {8, 9}},
        {L"1,1", Unnamed(5), false, {1, 1}},
        {L"0-2,1", Unnamed(5), false, {0, 1, 2, 1}},
        {L"7", Unnamed(5), false, {}},
        {L"5", Unnamed(5), true, {4}},
        {L"0", Unnamed(5), true, {}},
        {L"-3", Unnamed(5), false, {}},
        {L"1-2-3-4", Unnamed(5), false, {}},
        {L"abc", Unnamed(5), false, {}},
        {L"-3", {L"a", L"-3"}, false, {1}},
        {L"3", {L"a", L"b", L"c", L"d", L"3"}, false, {4}},
        {L"Back*", layers, false, {2, 3}},
        {L"back", layers, false, {1}},
        {L"*", layers, false, {0, 1, 2, 3, 4}},
        {L"B?ack.*", layers, false, {3}},
        {L"x\\*y*", {L"xxy1", L"y", L"xy", L"ax"}, false, {0, 1, 2}},
        {L"x\\*", {L"x\\*", L"x"}, false, {0}},
        {L"  ", {L"a", L""}, false, {1}},
        {L"  ", {L"a", L"b", L"c"}, false, {0}},
        {L"  ", {L"a", L"b", L"c"}, true, {}},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(Parse(c.list, c.names, c.fromOne), c.expected)
            << "list \"" << testing::PrintToString(std::wstring(c.list)) << "\"";
}

// The start of "99999999999999999999-0-3" is divisible by 3, so unclamped stepping would reach 3
// and 0. The expected 4 and 1 need a clamped start, such as 2147483647, which leaves remainder 1.
TEST(SelectionList, HugeNumbersFromRequestsStayBounded)
{
    // These would walk billions of steps or overflow without clamping to the child count.
    const ParseCase cases[] = {
        {L"2147483647-0", Unnamed(5), false, {4, 3, 2, 1, 0}}, {L"99999999999999999999-0-3", Unnamed(5), false, {4, 1}},
        {L"0-99999999999-1000000000", Unnamed(5), false, {0}}, {L"4294967295-", Unnamed(3), false, {2}},
        {L"2147483647-2147483646", Unnamed(3), false, {}},     {L"0-2147483647-2147483647", Unnamed(3), false, {0}},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(Parse(c.list, c.names, c.fromOne), c.expected) << testing::PrintToString(std::wstring(c.list));
}

TEST(SelectionList, BadWildcardPatternThrows)
{
    // The asterisk turns the item into a regex, where the unclosed bracket is a syntax error that
    // reaches the caller as an exception.
    EXPECT_THROW(Parse(L"[*", {L"a"}, false), CuPRegex::exception);
    // Without a wildcard the same text is a plain name.
    EXPECT_EQ(Parse(L"[", {L"a", L"["}, false), (Indexes{1}));
}

TEST(SelectionList, MissingNameCallbackReadsAsEmptyNames)
{
    EXPECT_EQ(ParseSelectionList(L"1,a*", 3, nullptr, nullptr, nullptr), (Indexes{1}));
}

struct FirstCase {
    int64_t count;
    const wchar_t* item;
    int64_t expected;
};

TEST(SelectionList, FirstSelectedIndexOfOneItem)
{
    // The answer is the first visited index that exists, or -1: "9-0-4" over five goes 9, 5, 1 and
    // gives 1. A zero step counts as one, so "5-0-0" over three walks down to 2.
    const FirstCase cases[] = {
        {3, L"7", -1},
        {3, L"2", 2},
        {3, L"", 0},
        {0, L"0", -1},
        {3, L"1-", 1},
        {3, L"5-2", 2},
        {10, L"5-2", 5},
        {3, L"5-4", -1},
        {3, L"-3", -1},
        {3, L"-", -1},
        {3, L"1-2", 1},
        {3, L"5-0-0", 2},
        {10, L"9-0-4", 9},
        {5, L"9-0-4", 1},
        {10, L"010", 8},
        {10, L"08", 0},
        // Negative steps would walk upwards for ever.
        {3, L"5-1--2", -1},
        {3, L"1-5--2", -1},
        {10, L"2147483647-0-2", 9},
        {10, L"99999999999-0-1", 9},
        {3, L"2147483647-2147483646", -1},
    };
    for (const FirstCase& c : cases)
        EXPECT_EQ(FirstSelectedIndex(c.count, c.item), c.expected)
            << testing::PrintToString(std::wstring(c.item)) << " over " << c.count;
}

TEST(SelectionList, ParameterTableHasTheSevenSynonyms)
{
    const wchar_t* const expected[] = {L"Select", L"Layers", L"Layer", L"Frames", L"Frame", L"Track", L"Tracks"};
    const ParamTableEntry* table = SelectionParamTable();
    size_t rows = 0;
    for (; table[rows].type != kParamTypeEnd; ++rows) {
        // Ends the test before expected is read past its seven entries, should the end marker be
        // missing.
        ASSERT_LT(rows, 7u);
        EXPECT_STREQ(table[rows].name, expected[rows]);
        EXPECT_EQ(table[rows].type, kParamTypeText);
        EXPECT_EQ(table[rows].defaultValue, 0.0);
        EXPECT_EQ(table[rows].minimum, table[rows].maximum);
        EXPECT_EQ(table[rows].enumList, nullptr);
        EXPECT_EQ(table[rows].flags, rows == 0 ? uint64_t{kParamFlagUndocumented} : uint64_t{0});
    }
    EXPECT_EQ(rows, 7u);

    ParamSetPtr set;
    ParamSet* made = nullptr;
    ASSERT_EQ(ParamSetNew(&made), 0);
    set.reset(made);
    ASSERT_EQ(DeclareSelectionParams(set.get()), 0);
    for (const wchar_t* name : {L"select", L"LAYERS", L"Layer", L"frames", L"Frame", L"track", L"Tracks"})
        EXPECT_NE(set->findDeclaration(name), nullptr) << testing::PrintToString(std::wstring(name));
}

TEST(SelectionList, SelectionTextIsTheFirstNonEmptySynonym)
{
    ParamSet* made = nullptr;
    ASSERT_EQ(ParamSetNew(&made), 0);
    ParamSetPtr set(made);
    EXPECT_EQ(SelectionTextFromParams(nullptr), L"");
    EXPECT_EQ(SelectionTextFromParams(set.get()), L"");
    set->setText(L"Track", L"t");
    set->setText(L"tracks", L"ts");
    // Tracks wins although Track stands before it in the parameter table, so the lookup does not
    // follow the table's order.
    EXPECT_EQ(SelectionTextFromParams(set.get()), L"ts");
    set->setText(L"Frame", L"f");
    set->setText(L"Layers", L"");
    EXPECT_EQ(SelectionTextFromParams(set.get()), L"f");
    set->setText(L"select", L"s.1");
    EXPECT_EQ(SelectionTextFromParams(set.get()), L"s.1");
}

} // namespace

namespace {

TEST(SelectionList, RunawayPatternFromARequestEndsAsNoMatch)
{
    // Nested quantifiers over a long name: the match limits stop the backtracking.
    const Names names = {std::wstring(4000, L'a') + L"b", L"ac"};
    // A name that hits the limits counts as not matching instead of throwing, and later names are
    // still tried, so "ac" gives 1.
    EXPECT_EQ(Parse(L"(.\\*)\\*(.\\*)\\*c*", names, false), (Indexes{1}));
}

} // namespace
