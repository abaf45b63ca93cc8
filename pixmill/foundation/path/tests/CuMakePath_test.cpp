/*
 * Checks the path normaliser, the specifier test, the CuPath questions and the byte-to-wide
 * conversion, mostly through tables of inputs and expected texts. The cases work on text alone and
 * need no files; the absolute ones also read the process's current folder, so the expected text is
 * put together at run time. Refused paths are recognised by the exact message of the exception.
 */
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/NativePath.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::wstring CurrentFolder()
{
    char buffer[4096];
    // If getcwd fails it returns null, which CuWidePath turns into an empty text.
    return CuWidePath(getcwd(buffer, sizeof buffer));
}

struct MakeCase {
    const wchar_t* text;
    bool absolute;
    wchar_t separator;
    const wchar_t* expected; // after the current folder when expectCwd
    bool expectCwd;
};

TEST(CuMakePath, NormalisesSeparatorsAndDotSegments)
{
    // In "x:a/../b" the colon starts a segment, so ".." removes "a" back to "x:"; the separator
    // that ended the ".." is then appended, giving "x:/b". In "/a/../b" the cut leaves an empty
    // text and the same step restores the root.
    const MakeCase cases[] = {
        {L"/a//b/./c/", false, L'/', L"/a/b/c", false},
        {L"a\\b", false, L'/', L"/a/b", false},
        {L"scripts:", false, L'/', L"scripts:/", false},
        {L"scripts:/x/", false, L'/', L"scripts:/x", false},
        {L"/", false, L'/', L"/", false},
        {L"", false, L'/', L"/", false},
        {L"/a/../b", false, L'\\', L"\\b", false},
        {L"/a/b/../../c", false, L'/', L"/c", false},
        {L"x:/a/../b", false, L'/', L"x:/b", false},
        {L"x:a/../b", false, L'/', L"x:/b", false},
        // A leading double separator is an ordinary run on Linux, not a network path.
        {L"//server/share", false, L'/', L"/server/share", false},
        {L"\\\\server\\share", true, L'/', L"/server/share", false},
        {L"//server/share", true, L'\\', L"\\server\\share", false},
        {L"x:/y", true, L'/', L"x:/y", false},
        // Dot segments at the very end, the very start and after a specifier resolve too.
        {L"x:/a/..", false, L'/', L"x:/", false},
        {L"/a/.", false, L'/', L"/a", false},
        {L"/a/b/..", false, L'/', L"/a", false},
        {L"./a", false, L'/', L"/a", false},
        {L"write:./a", false, L'/', L"write:/a", false},
        {L"write:a/..", false, L'/', L"write:/", false},
        {L"/.", false, L'/', L"/", false},
        {L"rel/a", true, L'/', L"/rel/a", true},
        {L"./a", true, L'/', L"/a", true},
        {L".", true, L'/', L"", true},
    };
    for (const MakeCase& c : cases) {
        // For "." the expected text is the current folder itself: the dot goes, and the separator
        // added before it goes too.
        const std::wstring expected = (c.expectCwd ? CurrentFolder() : L"") + c.expected;
        EXPECT_EQ(CuMakePath(c.text, c.absolute, c.separator), expected) << c.text;
    }
    // The cast picks the pointer overload; a std::wstring cannot be built from null.
    EXPECT_EQ(CuMakePath(static_cast<const wchar_t*>(nullptr), true, L'/'), L"");
}

TEST(CuMakePath, RefusesClimbingAboveTheRootAndTripleDots)
{
    struct RefusedCase {
        const wchar_t* text;
        const wchar_t* message;
    };
    // A segment is judged at the separator that ends it, and the message holds what follows that
    // separator. In "/a/../../b/c" the first ".." removes "a", the second finds nothing left to
    // remove, and "b/c" remains. When the bad segment ends the text, the rest is empty.
    const RefusedCase cases[] = {
        {L"/../b", L"Illegal path: b"},   {L"/a/.../b", L"Illegal path: b"}, {L"/a/../../b/c", L"Illegal path: b/c"},
        {L"x:/../b", L"Illegal path: b"}, {L"../a", L"Illegal path: a"},     {L"..", L"Illegal path: "},
        {L"/a/../..", L"Illegal path: "}, {L"write:..", L"Illegal path: "},  {L"write:../x", L"Illegal path: x"},
        {L"/a/...", L"Illegal path: "},
    };
    for (const RefusedCase& c : cases) {
        try {
            CuMakePath(c.text, false, L'/');
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const Util::BaseException& error) {
            EXPECT_STREQ(error.GetMessageText(), c.message);
        }
    }
}

TEST(CuSkipSpecifier, AcceptsLetterOrUnderscoreStartOnly)
{
    const wchar_t* text = L"_tmp1:/x";
    // "_tmp1:" is six characters long, so the result points at the slash.
    EXPECT_EQ(CuSkipSpecifier(text), text + 6);
    const wchar_t* drive = L"C:";
    EXPECT_EQ(CuSkipSpecifier(drive), drive + 2);
    EXPECT_EQ(CuSkipSpecifier(L"1tmp:/x"), nullptr);
    // The space ends the run of specifier characters before a colon is reached.
    EXPECT_EQ(CuSkipSpecifier(L"a b:/x"), nullptr);
    EXPECT_EQ(CuSkipSpecifier(L"/a:b"), nullptr);
    EXPECT_EQ(CuSkipSpecifier(nullptr), nullptr);
}

TEST(CuPath, AnswersNameExtensionAndParent)
{
    struct QuestionCase {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* nameNoExt;
        const wchar_t* extension;
        const wchar_t* parent;
    };
    // In "/a/.profile" the leading dot counts as an extension dot, so the name without extension
    // is empty. "c.tar.gz" loses just its last extension.
    const QuestionCase cases[] = {
        {L"/a/c.tar.gz", L"c.tar.gz", L"c.tar", L".gz", L"/a"},
        {L"/a.b/c", L"c", L"c", L"", L"/a.b"},
        {L"name", L"name", L"name", L"", L"."},
        {L"/name", L"name", L"name", L"", L"/"},
        {L"x:/name", L"name", L"name", L"", L"x:/"},
        {L"/a/.profile", L".profile", L"", L".profile", L"/a"},
        {L"/", L"", L"", L"", L"/"},
    };
    for (const QuestionCase& c : cases) {
        const CuPath path(c.text, L'/');
        EXPECT_EQ(path.GetFileName(), c.name) << c.text;
        EXPECT_EQ(path.GetFileNameNoExt(), c.nameNoExt) << c.text;
        EXPECT_EQ(path.GetFileExtension(), c.extension) << c.text;
        EXPECT_EQ(path.GetParentPath(), c.parent) << c.text;
    }
}

TEST(CuPath, AppendJoinsWithOneSeparatorAndNormalisesWhenAsked)
{
    EXPECT_EQ(CuPath(L"/a").AppendPathComponent(L"b").GetText(), L"/a/b");
    EXPECT_EQ(CuPath(L"/a/").AppendPathComponent(L"b").GetText(), L"/a/b");
    EXPECT_EQ(CuPath(L"/a").AppendPathComponent(L"/b").GetText(), L"/a/b");
    // An empty text has no separator at its end, so one is added and the result is rooted.
    EXPECT_EQ(CuPath(L"").AppendPathComponent(L"b").GetText(), L"/b");
    EXPECT_EQ(CuPath(L"/a").AppendPathComponent(static_cast<const wchar_t*>(nullptr)).GetText(), L"/a");
    EXPECT_EQ(CuPath(L"/a/b", L'/', false).AppendPathComponent(L"../c").GetText(), L"/a/b/../c");
    EXPECT_EQ(CuPath(L"/a/b", L'/', true).AppendPathComponent(L"../c").GetText(), L"/a/c");
    // A colon is no separator, so the join adds one after "x:".
    EXPECT_EQ(CuPath(L"x:", L'/', true).AppendPathComponent(L"y").GetText(), L"x:/y");
}

TEST(CuPath, RemoveLastComponentsReturnsThemLastFirst)
{
    CuPath path(L"a/b/c");
    EXPECT_EQ(path.RemoveLastPathComponents(2), L"c/b");
    EXPECT_EQ(path.GetText(), L"a");

    CuPath once(L"a/b/c");
    // A count of 0 still removes one component.
    EXPECT_EQ(once.RemoveLastPathComponents(0), L"c");
    EXPECT_EQ(once.GetText(), L"a/b");

    CuPath all(L"a/b");
    // The count exceeds the two components; the loop ends once the text is empty.
    EXPECT_EQ(all.RemoveLastPathComponents(5), L"b/a");
    EXPECT_EQ(all.GetText(), L"");
}

TEST(NativePath, UndecodableBytesSurviveTheRoundTrip)
{
    // 0xFF and 0xC0 cannot start a UTF-8 sequence. The last name is the three-byte form of the
    // surrogate U+D800, which the decoder refuses, so its bytes are escaped one by one as U+DCED,
    // U+DCA0 and U+DC80.
    const char* names[] = {"plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "bad\xFF\xC0name", "\xED\xA0\x80"};
    for (const char* name : names)
        EXPECT_EQ(CuNativePath(CuWidePath(name)), name);
    EXPECT_EQ(CuWidePath("caf\xC3\xA9"), L"caf\u00E9");
    // One wide character is enough because wchar_t has 32 bits on Linux.
    EXPECT_EQ(CuWidePath("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
}

} // namespace
