/*
 * Checks how an error code is turned into text and how plug-ins add texts of their own. The upper
 * 16 bits of a code are its class and the lower 16 bits its row; class 0 belongs to the engine,
 * and each registered table gets a higher class. Registration returns the class as a base value,
 * the row is combined with it by OR, and CuGetErrorText reads the result. Removing a table leaves
 * the other classes in place. The tests at the end follow thrown codes and exceptions through the
 * guard functions with no policy given.
 */
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Pairs a code with the exact text expected for it, be it a table text or the fallback.
struct TextCase {
    ErrorCode code;
    const wchar_t* text;
};

// The engine's own texts, written out independently of the table they check.
const TextCase kEngineTexts[] = {
    {0, L"No Error"},
    {1, L"Insufficient Memory"},
    {2, L"File Not Found"},
    {3, L"Can't Open File"},
    {4, L"File Too Short"},
    {5, L"Disk Full"},
    {6, L"File Mangled or Reader Failed"},
    {7, L"File Type Wrong"},
    {8, L"Format contains unsupported features"},
    {9, L"Filename not specified"},
    {10, L"No format found for file"},
    {11, L"Frames Different Size"},
    {12, L"Color Map Too Big"},
    {13, L"Parameter Bad"},
    {14, L"Parameter Missing"},
    {15, L"Wrong Raster Type"},
    {16, L"Object Not Found"},
    {17, L"Command Not Found"},
    {18, L"File is not PIFF"},
    {19, L"PIFF hunk not found"},
    {20, L"File function not supported"},
    {21, L"No media for function"},
    {22, L"Objects are different types"},
    {23, L"Objects are different dimensions"},
    {24, L"Objects have different palettes"},
    {25, L"Objects have different contents"},
    {26, L"Object already 'got' by someone"},
    {27, L"Selection doesn't match object"},
    {28, L"No such gun in this raster"},
    {29, L"Interface not available"},
    {30, L"A newer interface is already present"},
    {31, L"Cannot use tubes"},
    {32, L"Cannot be used in tubes"},
    {33, L"Tube not found"},
    {34, L"Parameters clash"},
    {35, L"File Already Exists"},
    {36, L"Parameter exceeds maximum size"},
    {37, L"A name string was too long"},
    {38, L"Too many parameters defined for this command"},
    {39, L"Format unsupported - adjustment layer found"},
    {40, L"Unknown error - Class: 0 Code:28"}, // the table has no row 40
    {41, L"No appropriate file system was found"},
    {42, L"You cannot use '..' in file paths"},
    {43, L"Object was the wrong type"},
    {44, L"Segment out of bounds"},
    {45, L"String not ascii"},
    {46, L"Bad cast"},
    {47, L"Parameter name is missing"},
    {48, L"unknown exception"},
    {49, L"Structure size for parameter smaller than expected"},
    {50, L"An attempt was made to write to or change a read-only filesystem"},
    {51, L"A reference was made to an undefined filesystem"},
    {52, L"The attempted operation does not allow mixing RGB and CMYK image colorspaces"},
    {53, L"The attempted operation is not supported on CMYK images"},
    {54, L"The Color Management Plugin is not installed"},
    {55, L"An attempt was made to set a value or attribute with no open node"},
    {56, L"An XML document node found with no name"},
    {57, L"The XML node or attribute name is not legal."},
    {58, L"The requested XML node does not exist."},
    {59, L"The XML document could not be parsed."},
    {60, L"The XML document format is invalid."},
    {61, L"Type/ext matched multiple formats (ambiguous)"},
    {62, L"Attempt to rename across file systems"},
    {63, L"Failed to acquire lock. Retry"},
    {64, L"Lock file timeout"},
    {65, L"Cannot connect to service (service not available?)"},
    {66, L"Unknown compression method used/requested"},
    {67, L"Delete failed (object busy?)"},
    {68, L"Paramenter bad or missing in properties file - check logs for details"},
    {69, L"Other error - check logs for details"},
    {70, L"Raster larger than the pixel limit (global.MaxRasterPixels)"},
    {71, L"Raster memory limit reached (local.MaxRasterMemory)"},
    {72, L"Time limit reached"},
};

// With a wstring on one side EXPECT_EQ compares characters, not addresses.
std::wstring textOf(ErrorCode code) { return CuGetErrorText(code); }

TEST(ErrorText, EveryEngineCodeReadsItsText)
{
    // Codes 0 to 72 make 73 rows, so dropping or adding a row stops the build.
    static_assert(std::size(kEngineTexts) == 73);
    for (const TextCase& c : kEngineTexts)
        EXPECT_EQ(textOf(c.code), c.text) << "code " << c.code;
}

TEST(ErrorText, CodesWithoutTextReadAsTheFallback)
{
    // The fallback prints both halves in hexadecimal without leading zeros: 73 reads as 49, and
    // 0xABC0012 splits into class abc and code 12.
    const TextCase cases[] = {
        {73, L"Unknown error - Class: 0 Code:49"},
        {0xFFFF, L"Unknown error - Class: 0 Code:ffff"},
        {0x10000, L"Unknown error - Class: 1 Code:0"}, // no table registered
        {0xFFFFFFFF, L"Unknown error - Class: ffff Code:ffff"},
        {0xABC0012, L"Unknown error - Class: abc Code:12"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(textOf(c.code), c.text);
}

// Device tables as plug-ins hold them: static rows ended by a null text.
const ErrorTableEntry kFirstDevice[] = {
    {1, L"first: one"},
    {5, L"first: five"},
    {0, nullptr},
};
// Shares row 5 with the first table, so only the class can tell their texts apart. The row 0x10007
// has a bit above the lower sixteen, and row 9 stands behind the end row; a test below relies on
// each.
const ErrorTableEntry kSecondDevice[] = {
    {5, L"second: five"},
    {0x10007, L"second: seven"},
    {0, nullptr},
    {9, L"after the end"},
};
// Uses row 5 once more, which shows whose table is read after a slot has been reused.
const ErrorTableEntry kThirdDevice[] = {
    {5, L"third: five"},
    {0, nullptr},
};

// The registry is process-wide: each test removes what it registered, leaving only
// free slots, which the next registration reuses from the first.
class ErrorRegistry : public ::testing::Test {
protected:
    // The table is noted before it is registered, so TearDown removes it even if a failed ASSERT
    // leaves the test early.
    ErrorCode add(const ErrorTableEntry* table)
    {
        m_added.push_back(table);
        return OxSDK_PipeAddErrorTable(table);
    }
    void TearDown() override
    {
        // The list may name a table twice or one the test has already removed. That does no harm,
        // as removing an unknown table changes nothing.
        for (const ErrorTableEntry* table : m_added)
            OxSDK_PipeRemoveErrorTable(table);
    }

private:
    std::vector<const ErrorTableEntry*> m_added;
};

TEST_F(ErrorRegistry, TwoTablesReadUnderTheirOwnClasses)
{
    // The checks below use fixed codes, so they make sense only if the tables got classes 1 and 2.
    // That in turn needs a registry with no tables left from earlier tests.
    ASSERT_EQ(add(kFirstDevice), 0x10000u);
    ASSERT_EQ(add(kSecondDevice), 0x20000u);
    EXPECT_EQ(textOf(0x10005), L"first: five");
    EXPECT_EQ(textOf(0x20005), L"second: five");
    // A class without a table and a known class without the row both end in the same fallback.
    EXPECT_EQ(textOf(0x30005), L"Unknown error - Class: 3 Code:5");
    EXPECT_EQ(textOf(0x10002), L"Unknown error - Class: 1 Code:2");
    EXPECT_EQ(textOf(5), L"Disk Full"); // class 0 is untouched
}

TEST_F(ErrorRegistry, OnlyTheLowSixteenBitsOfARowAreCompared)
{
    ErrorCode base = add(kSecondDevice);
    // The stored 0x10007 masked to sixteen bits is 7, so the row is found under whatever class the
    // table received.
    EXPECT_EQ(textOf(base | 7), L"second: seven");
}

TEST_F(ErrorRegistry, RowsAfterTheEndRowAreNotRead)
{
    ErrorCode base = add(kSecondDevice);
    // The expected text names class 1, so this also depends on the table taking the first slot.
    EXPECT_EQ(textOf(base | 9), L"Unknown error - Class: 1 Code:9");
}

TEST_F(ErrorRegistry, RegisteringTheSameTableTwiceGivesTheSameClass)
{
    ErrorCode first = add(kFirstDevice);
    // Adding a table again returns its existing class and uses up no slot: the next table gets the
    // class directly after it.
    EXPECT_EQ(add(kFirstDevice), first);
    EXPECT_EQ(add(kSecondDevice), first + 0x10000);
}

TEST_F(ErrorRegistry, RemovalKeepsLaterClassesAndFreesTheSlotForTheNext)
{
    ASSERT_EQ(add(kFirstDevice), 0x10000u);
    ASSERT_EQ(add(kSecondDevice), 0x20000u);

    EXPECT_EQ(OxSDK_PipeRemoveErrorTable(kFirstDevice), 0u);
    EXPECT_EQ(textOf(0x10005), L"Unknown error - Class: 1 Code:5");
    // The second table stays at class 2 although the slot before it is now free, so codes already
    // handed out keep their meaning.
    EXPECT_EQ(textOf(0x20005), L"second: five");

    // The first free slot is filled again, so a code kept from the removed table, 0x10005, now
    // reads the text of the new one.
    EXPECT_EQ(add(kThirdDevice), 0x10000u);
    EXPECT_EQ(textOf(0x10005), L"third: five");
    EXPECT_EQ(textOf(0x20005), L"second: five");
}

TEST_F(ErrorRegistry, RemovingAnUnknownTableChangesNothing)
{
    ErrorCode base = add(kFirstDevice);
    EXPECT_EQ(OxSDK_PipeRemoveErrorTable(kThirdDevice), 0u);
    // A null table is accepted and treated like one that was never registered.
    EXPECT_EQ(OxSDK_PipeRemoveErrorTable(nullptr), 0u);
    EXPECT_EQ(textOf(base | 1), L"first: one");
}

TEST_F(ErrorRegistry, PipeExceptionReadsADeviceText)
{
    ErrorCode base = add(kFirstDevice);
    // The exception finds its text through the same registry, so the table must be registered when
    // the text is looked up. The temporary exception lives until the comparison is done, which
    // keeps the text readable.
    EXPECT_STREQ(Util::PipeException(base | 1).GetMessageText(), L"first: one");
}

// At a C edge a thrown integer is the result itself and anything of the exception
// family, whatever code it carries, is "unknown exception".
TEST(ErrorBoundary, ThrownIntegersAreThemselvesAndExceptionsAre48)
{
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { return kErrNone; }), 0u);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { return 0x20005; }), 0x20005u);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw kErrParameterBad; }), 13u);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw 0x20005; }), 0x20005u);
    // A catch clause does not convert between integer types, so a thrown long or uint64_t is a
    // separate case from an int. Each has to come out with its value kept.
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw 7L; }), 7u);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw static_cast<uint64_t>(0x30001); }), 0x30001u);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw Util::PipeException(kErrParameterBad); }),
              kErrUnknownException);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw Util::FileException(L"Cannot open %ls", L"x"); }),
              kErrUnknownException);
    EXPECT_EQ(Util::GuardErrorCode([]() -> ErrorCode { throw std::runtime_error("foreign"); }), kErrUnknownException);
}

TEST(ErrorBoundary, ValueEdgesAnswerTheirNeutralValue)
{
    EXPECT_EQ(Util::GuardValue(-1, []() -> int { return 4; }), 4);
    EXPECT_EQ(Util::GuardValue(-1, []() -> int { throw kErrParameterBad; }), -1);
    // The type is spelled out because a plain nullptr would be deduced as std::nullptr_t, not as
    // const char*.
    EXPECT_EQ(Util::GuardValue<const char*>(nullptr, []() -> const char* { throw Util::PipeException(1); }), nullptr);
}

} // namespace
