/*
 * Checks the path a parameter takes from supplied text to a typed value: tables of declarations
 * are merged into a set, a text is converted and tested against its declaration, and the set as a
 * whole is then validated or printed as usage text. Declarations have to be in the set before
 * validate runs, because they name the required parameters and the limits. The set hands back
 * pointers to the table rows themselves, which is why the tables given to DeclareParameters are
 * static. A leading "!" in a name marks the parameter as required and is left out of comparisons
 * and messages.
 */
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Closes a table. The zero type is what ends it: a row with a real type and a null name is
// reported as an error instead.
constexpr ParamTableEntry kEnd = {0, nullptr, 0, 0, 0, nullptr, nullptr, 0};

// The null name ends the list. The item with value -1 is still listed in error messages and usage
// text, but a text that matches it is refused.
const ParamEnumItem kAlign[] = {{0, L"Left"}, {1, L"Center"}, {2, L"Right"}, {-1, L"Broken"}, {0, nullptr}};

// Uses EXPECT rather than ASSERT because the fatal form contains a plain return and cannot be used
// in a function that returns a value.
ParamSetPtr NewSet(const wchar_t* text = L"")
{
    ParamSet* set = nullptr;
    EXPECT_EQ(ParamSetFromText(&set, text), 0);
    return ParamSetPtr(set);
}

// Keeps the order of declarations() and the "!" marks, so a comparison checks position and
// spelling as well as presence.
std::vector<std::wstring> DeclaredNames(const ParamSet& set)
{
    std::vector<std::wstring> names;
    for (const ParamTableEntry* entry : set.declarations())
        names.emplace_back(entry->name);
    return names;
}

// Builds a single declaration for the value checks. Leaving both limits at 0 means that no range
// applies.
ParamTableEntry Row(uint64_t type, const wchar_t* name, double minimum = 0, double maximum = 0, uint64_t flags = 0,
                    const ParamEnumItem* items = nullptr)
{
    // The 0 after the name is the default value and the null before the flags is the usage hint.
    // Both matter only to the usage text tested further down.
    return ParamTableEntry{type, name, 0, minimum, maximum, items, nullptr, flags};
}

} // namespace

// Merging treats "name" and "!Name" as the same key, so the second table replaces that row instead
// of adding a fifth one. The order also ignores the mark: "!Name" sorts under N, after "Color".
TEST(DeclareParameters, SortsWithoutCaseAndSkipsTheRequiredMark)
{
    static const ParamTableEntry first[] = {
        {kParamTypeText, L"name", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt, L"!Xs", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };
    static const ParamTableEntry second[] = {
        {kParamTypeText, L"!Name", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt, L"apple", 0, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };
    ParamSetPtr set = NewSet();
    ASSERT_EQ(DeclareParameters(set.get(), first), 0);
    ASSERT_EQ(DeclareParameters(set.get(), second), 0);
    EXPECT_EQ(DeclaredNames(*set), (std::vector<std::wstring>{L"apple", L"Color", L"!Name", L"!Xs"}));
    // Comparing addresses shows that the later table's row won and that the row was not copied.
    // The searched name may differ in case and may carry the mark or not.
    EXPECT_EQ(set->findDeclaration(L"NAME"), &second[0]);
    EXPECT_EQ(set->findDeclaration(L"!xs"), &first[1]);
}

// Rows are taken one by one until the end row or an error. A failure does not undo earlier rows:
// "Before" stays declared, while "After" is not reached.
TEST(DeclareParameters, EmptyTableAndMissingNames)
{
    static const ParamTableEntry empty[] = {kEnd};
    static const ParamTableEntry broken[] = {
        {kParamTypeInt, L"Before", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt, L"", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt, L"After", 0, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };
    // Differs from the end row in its type only, so this null name has to be reported and not
    // taken for the end of the table.
    static const ParamTableEntry nullName[] = {{kParamTypeInt, nullptr, 0, 0, 0, nullptr, nullptr, 0}, kEnd};
    ParamSetPtr set = NewSet();
    EXPECT_EQ(DeclareParameters(set.get(), empty), 0);
    EXPECT_TRUE(set->declarations().empty());
    EXPECT_EQ(DeclareParameters(set.get(), broken), kErrParameterNameMissing);
    EXPECT_EQ(DeclaredNames(*set), (std::vector<std::wstring>{L"Before"}));
    EXPECT_EQ(DeclareParameters(set.get(), nullName), kErrParameterNameMissing);
}

// One supplied text against one declaration: result, message, stored value.
TEST(ValidateParamValue, MessagesAndValuesPerType)
{
    struct Case {
        ParamTableEntry declaration;
        const wchar_t* text;
        int result;
        // Null does not imply success: the list "1,,2" fails with 13 and leaves the message alone.
        const wchar_t* message; // expected message, or null when none is written
        // Ignored for float and integer list rows, whose results are stored elsewhere. An empty
        // bool text gives -1, which keeps "not stated" apart from false (0), and the bool text "2"
        // gives 1.
        int64_t integer;        // expected stored integer on success
    };
    // Limits are inclusive: 1..100000 refuses "0" and accepts "100000". Percent signs need the
    // flag, and a negative percentage is refused even without a range. Integer texts may be
    // hexadecimal ("0x20" gives 32), TRUE (1), padded with spaces, or fractional, where "12.75" is
    // cut to 12. In a list every number must fit the range, so "1,20" fails against 0..10 because
    // of the 20.
    const Case cases[] = {
        {Row(kParamTypeInt, L"Xs", 0, 0, kParamFlagPercentAllowed), L"50%", 0, nullptr, 50},
        {Row(kParamTypeInt, L"Xs"), L"50%", 13, L"Parameter \"Xs\" cannot be specified as a percentage", 0},
        {Row(kParamTypeInt, L"!Xs", 0, 0, kParamFlagPercentAllowed), L"-5%", 13,
         L"Percentage values must be greater than or equal to zero", 0},
        {Row(kParamTypeInt, L"!Xs", 1, 100000), L"0", 13, L"Parameter \"Xs\" must be in the range [1 .. 100000]", 0},
        {Row(kParamTypeInt, L"Xs", 1, 100000), L"100000", 0, nullptr, 100000},
        {Row(kParamTypeInt, L"Xs", 1, 100000, kParamFlagPercentAllowed), L"500%", 0, nullptr, 500},
        {Row(kParamTypeInt, L"Xs"), L"TRUE", 0, nullptr, 1},
        {Row(kParamTypeInt, L"Xs"), L"0x20", 0, nullptr, 32},
        {Row(kParamTypeFloat, L"Angle", -1.5, 2.25), L"3", 13,
         L"Parameter \"Angle\" must be in the range [-1.500000 .. 2.250000]", 0},
        {Row(kParamTypeFloat, L"Angle"), L"7%", 13, L"Parameter \"Angle\" cannot be specified as a percentage", 0},
        {Row(kParamTypeFloat, L"Angle", 0, 0, kParamFlagPercentAllowed), L"-0.5%", 13,
         L"Percentage values must be greater than or equal to zero", 0},
        {Row(kParamTypeEnum, L"Align", 0, 0, 0, kAlign), L"centre", 13,
         L"Parameter \"Align\" contains \"centre\". It must contain one of: \"Left\",\"Center\",\"Right\",\"Broken\"",
         0},
        {Row(kParamTypeEnum, L"Align", 0, 0, 0, kAlign), L"CENTER", 0, nullptr, 1},
        {Row(kParamTypeEnum, L"Align", 0, 0, 0, kAlign), L"broken", 13,
         L"Parameter \"Align\" contains \"broken\". It must contain one of: \"Left\",\"Center\",\"Right\",\"Broken\"",
         0},
        {Row(kParamTypeEnum, L"!Align"), L"Left", 13,
         L"Parameter \"Align\" is missing a selection list. Please contact technical support.", 0},
        {Row(kParamTypeRasterType, L"RType"), L"Pal-8", 13, L"Parameter \"RType\" contains an invalid raster type.", 0},
        {Row(kParamTypeRasterType, L"RType"), L"1", 13, L"Parameter \"RType\" contains an invalid raster type.", 0},
        {Row(kParamTypeRasterType, L"RType"), L"hsv", 13, L"Parameter \"RType\" contains an invalid raster type.", 0},
        {Row(kParamTypeRasterType, L"RType"), L"16a-bit", 0, nullptr, 9},
        {Row(kParamTypeRasterType, L"RType"), L"grayscale", 0, nullptr, 6},
        {Row(kParamTypeInt64, L"Big", -5e9, 5e9), L"6000000000", 13,
         L"Parameter \"Big\" must be in the range [-5000000000 .. 5000000000]", 0},
        {Row(kParamTypeInt64, L"Big", -5e9, 5e9), L"-4000000000", 0, nullptr, -4000000000LL},
        {Row(kParamTypeInt64, L"Big"), L"1%", 13, L"Parameter \"Big\" cannot be specified as a percentage", 0},
        // A text no number reader takes whole is refused, not read as 0 or its leading digits.
        {Row(kParamTypeInt, L"Quality", 0, 100), L"high", 13,
         L"Parameter \"Quality\" is \"high\", which is not a number", 0},
        {Row(kParamTypeInt, L"Xs"), L"12px", 13, L"Parameter \"Xs\" is \"12px\", which is not a number", 0},
        {Row(kParamTypeInt, L"Xs", 0, 0, kParamFlagPercentAllowed), L"%", 0, nullptr, 0},
        {Row(kParamTypeInt, L"Xs"), L" 12 ", 0, nullptr, 12},
        {Row(kParamTypeInt, L"Xs"), L"12.75", 0, nullptr, 12},
        {Row(kParamTypeInt, L"Xs"), L"", 0, nullptr, 0},
        {Row(kParamTypeFloat, L"Angle"), L"NaN", 13, L"Parameter \"Angle\" is \"NaN\", which is not a number", 0},
        {Row(kParamTypeFloat, L"Angle"), L"1e-3", 0, nullptr, 0},
        {Row(kParamTypeFloat, L"Angle"), L"-Infinity", 0, nullptr, 0},
        {Row(kParamTypeInt64, L"Big"), L"5 000", 13, L"Parameter \"Big\" is \"5 000\", which is not a number", 0},
        {Row(kParamTypeColor, L"Color"), L"red", 13, L"Parameter \"Color\" is \"red\", which is not a number", 0},
        {Row(kParamTypeColor, L"Color"), L"0xFF8000", 0, nullptr, 0xFF8000},
        {Row(kParamTypeColor, L"Color"), L"255", 0, nullptr, 255},
        {Row(kParamTypeBool, L"Flag"), L"", 0, nullptr, -1},
        {Row(kParamTypeBool, L"Flag"), L"false", 0, nullptr, 0},
        {Row(kParamTypeBool, L"Flag"), L"2", 0, nullptr, 1},
        {Row(kParamTypeText, L"Name"), L"anything 100%", 0, nullptr, 0},
        {Row(kParamTypeIntList, L"Frames", 0, 10), L"1,20", 13, L"Parameter \"Frames\" is out of range", 0},
        {Row(kParamTypeIntList, L"Frames", 0, 10), L"20", 13, L"Parameter \"Frames\" is out of range", 0},
        {Row(kParamTypeIntList, L"Frames", 0, 10), L"1-3,7", 0, nullptr, 0},
        {Row(kParamTypeIntList, L"Frames", 0, 10), L"1,,2", 13, nullptr, 0},
        {Row(kParamTypeIntList, L"Frames"), L"1-20000000", kErrInsufficientMemory, L"Insufficient Memory", 0},
        {Row(11, L"Odd"), L"1", 13, L"Parameter \"Odd\" has unknown type. Please contact technical support.", 0},
    };
    for (const Case& c : cases) {
        // A fresh value for each case, so a type or list stored by one case cannot affect the
        // next.
        ParamValue value;
        value.text = c.text;
        // A marker text instead of an empty string, so the test can tell "nothing written" from
        // "written as empty".
        std::wstring message = L"untouched";
        int result = ValidateParamValue(&value, &c.declaration, &message);
        SCOPED_TRACE(std::wstring(c.declaration.name) + L"=" + c.text);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(message, c.message ? c.message : L"untouched");
        if (result == 0) {
            EXPECT_EQ(value.type, c.declaration.type);
            // A list is reached through value.list and a float through value.real, so the integer
            // says nothing about them. The next test looks at both.
            if (c.declaration.type != kParamTypeIntList && c.declaration.type != kParamTypeFloat) {
                EXPECT_EQ(value.integer, c.integer);
            }
        } else {
            // A refused value must stay untyped. ParamSet::validate does not test values that
            // already have a type, so a type left here would let the bad text pass later.
            EXPECT_EQ(value.type, 0u);
            EXPECT_EQ(value.list, nullptr);
        }
    }
}

// Covers the two results the case table leaves out. The message pointer may be null when the
// caller does not want the text.
TEST(ValidateParamValue, FloatPercentAndList)
{
    ParamTableEntry d = Row(kParamTypeFloat, L"Scale", 0, 0, kParamFlagPercentAllowed);
    ParamValue value;
    value.text = L"12.5%";
    EXPECT_EQ(ValidateParamValue(&value, &d, nullptr), 0);
    EXPECT_TRUE(value.isPercent());
    // The number is stored as written, 12.5 and not 0.125. Only isPercent() tells it from a plain
    // 12.5, so readers have to ask for it.
    EXPECT_DOUBLE_EQ(value.real, 12.5);

    ParamTableEntry list = Row(kParamTypeIntList, L"Frames", 0, 10);
    ParamValue frames;
    frames.text = L"1-3,7";
    ASSERT_EQ(ValidateParamValue(&frames, &list, nullptr), 0);
    ASSERT_NE(frames.list, nullptr);
    // The range is expanded into single numbers: "1-3,7" becomes 1, 2, 3, 7 with a count of 4.
    EXPECT_EQ(std::vector<int>(frames.list->values, frames.list->values + frames.list->count),
              (std::vector<int>{1, 2, 3, 7}));
}

// A required parameter without a value fails validation, with one exception for Name, which is
// tied to the exact spelling "Color" in the declarations.
TEST(ParamSetValidate, RequiredValuesAndColorStandIn)
{
    static const ParamTableEntry table[] = {
        {kParamTypeText, L"!Name", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt, L"!Xs", 0, 1, 10, nullptr, nullptr, 0},
        kEnd,
    };
    static const ParamTableEntry withColor[] = {
        {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };
    static const ParamTableEntry lowerColor[] = {
        {kParamTypeColor, L"color", 0, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };

    // The lower-case "xs" satisfies the declared "!Xs", so Name is the one that is missing.
    ParamSetPtr set = NewSet(L"xs=5");
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    std::wstring message;
    EXPECT_EQ(set->validate(nullptr, &message), kErrParameterMissing);
    EXPECT_EQ(message, L"Required parameter \"Name\" is missing");

    // A declared "Color" excuses a missing Name; spelled otherwise it does not.
    ParamSetPtr lower = NewSet(L"xs=5");
    ASSERT_EQ(DeclareParameters(lower.get(), table), 0);
    ASSERT_EQ(DeclareParameters(lower.get(), lowerColor), 0);
    EXPECT_EQ(lower->validate(nullptr, nullptr), kErrParameterMissing);

    // Declaring Color is enough. No Color value is supplied, and the same set that failed above
    // now passes.
    ASSERT_EQ(DeclareParameters(set.get(), withColor), 0);
    // Starts as true so that the check below proves validate clears it.
    bool info = true;
    EXPECT_EQ(set->validate(&info, &message), 0);
    EXPECT_FALSE(info);
    // Validation converts the stored text in place: the value now carries the type of its
    // declaration and can be read as an integer.
    EXPECT_EQ(set->find(L"Xs")->type, kParamTypeInt);
    EXPECT_EQ(set->getInt(L"Xs"), 5);

    ParamSetPtr missingXs = NewSet(L"Name=a");
    ASSERT_EQ(DeclareParameters(missingXs.get(), table), 0);
    EXPECT_EQ(missingXs->validate(nullptr, &message), kErrParameterMissing);
    EXPECT_EQ(message, L"Required parameter \"Xs\" is missing");

    // 11 lies just above the limit of 10. Unknown has no declaration, so it keeps type 0 and the
    // error names Xs.
    ParamSetPtr bad = NewSet(L"Name=a Xs=11 Unknown=whatever");
    ASSERT_EQ(DeclareParameters(bad.get(), table), 0);
    EXPECT_EQ(bad->validate(nullptr, &message), kErrParameterBad);
    EXPECT_EQ(message, L"Parameter \"Xs\" must be in the range [1 .. 10]");
    EXPECT_EQ(bad->find(L"Unknown")->type, 0u);
}

// The bare word ParamInfo asks for information only. Validation then returns 0 although the
// required Name is absent, and callers must look at the flag before relying on the values.
TEST(ParamSetValidate, ParamInfoSkipsEveryCheck)
{
    static const ParamTableEntry table[] = {{kParamTypeText, L"!Name", 0, 0, 0, nullptr, nullptr, 0}, kEnd};
    ParamSetPtr set = NewSet(L"ParamInfo");
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    bool info = false;
    EXPECT_EQ(set->validate(&info, nullptr), 0);
    EXPECT_TRUE(info);
}

// A value set by code already has its type, so validation leaves it alone: 500 passes although the
// declared range is 1..10. Code that uses setInt has to keep to the limits itself.
TEST(ParamSetValidate, TypedValuesAreNotTestedAgain)
{
    static const ParamTableEntry table[] = {{kParamTypeInt, L"Xs", 0, 1, 10, nullptr, nullptr, 0}, kEnd};
    ParamSetPtr set = NewSet();
    set->setInt(L"xs", 500);
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    EXPECT_EQ(set->validate(nullptr, nullptr), 0);
}

TEST(ParamSetPrintUsage, OneLinePerDeclaration)
{
    // The third field is the default. In these rows it is printed for 1.5, 640 and the enum's 2,
    // which appears as the item name "Right"; defaults of 0 and -1 are not printed, nor are those
    // of the bool, raster type and 64-bit rows.
    static const ParamTableEntry table[] = {
        {kParamTypeBool, L"Brief", 1, 0, 0, nullptr, nullptr, 0},
        {kParamTypeHintText, L"!Name", 0, 0, 0, nullptr, L"filename or cachename", 0},
        {kParamTypeFloat, L"Angle", 1.5, -90, 90, nullptr, nullptr, kParamFlagPercentAllowed},
        {kParamTypeFloat, L"Plain", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeIntList, L"Frames", 0, 1, 99, nullptr, nullptr, 0},
        {kParamTypeInt, L"!Xs", 640, 1, 100000, nullptr, nullptr, kParamFlagPercentAllowed},
        {kParamTypeInt, L"Count", -1, 0, 0, nullptr, nullptr, 0},
        {kParamTypeEnum, L"Align", 2, 0, 0, kAlign, nullptr, 0},
        {kParamTypeText, L"Label", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeColor, L"Color", 0, 0, 0, nullptr, nullptr, 0},
        {kParamTypeRasterType, L"RType", 1, 0, 0, nullptr, nullptr, 0},
        {kParamTypeInt64, L"Big", 5, 0, 0, nullptr, nullptr, 0},
        kEnd,
    };
    ParamSetPtr set = NewSet();
    ASSERT_EQ(DeclareParameters(set.get(), table), 0);
    // The existing text must survive, as printUsage appends to the string it is given.
    std::wstring text = L"head\n";
    set->printUsage(text);
    // Lines follow the sorted declaration order, not the table order. Brackets mark optional
    // parameters, so "!Name" and "!Xs" appear without them. Float limits get two decimals, integer
    // limits none, and limits of 0 and 0 are left out.
    EXPECT_EQ(text, L"head\n"
                    L"[Align=(Left,Center,Right,Broken)] default=Right\n"
                    L"[Angle=<float(%) -90.00..90.00>] default=1.50\n"
                    L"[Big]\n"
                    L"[Brief]\n"
                    L"[Color=<color>]\n"
                    L"[Count=<integer>]\n"
                    L"[Frames=<integer list 1..99>]\n"
                    L"[Label=<text>]\n"
                    L"Name=<filename or cachename>\n"
                    L"[Plain=<float>]\n"
                    L"[RType=(RGB-24,RGBA-32,CMYK-32,CMYKA-40,Pal-8,Gray-8,RGB-15,RGB-16,RGBA-16,RGB-18,Alpha-8,"
                    L"HLS-24,HSV-24)]\n"
                    L"Xs=<integer(%) 1..100000> default=640\n");
}
