// FileSpec: virtual paths taken apart and changed by the rules of their file system,
// without touching a file.
#include "pixmill/script/objects/FilePathObject.h"

#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

namespace {

using scripttest::ScriptTestHost;

// Runs small scripts that build FileSpec objects and compares what they print, or the error they
// report, with a table row. Each test that uses a table creates one host and passes its rows to
// RunCases, which puts a parts() helper in front of every script. The last test calls the C++
// functions behind the class directly, with no script host.
struct Case {
    const wchar_t* source;
    const wchar_t* printed;
    const wchar_t* report; // empty: the run succeeds
};

// Takes a half-open range of rows and gives each its own run on the shared host. parts() joins
// seven getters with '|', in the order spec, path, path without extension, extension, file name,
// name without extension, parent.
void RunCases(ScriptTestHost& host, const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        scripttest::RunResult run = host.Run(std::wstring(L"function parts(f) { return [f.getSpec(), f.getPath(), "
                                                          L"f.getPathNoExt(), f.getFileExtension(), f.getFileName(), "
                                                          L"f.getFileNameNoExt(), f.getParentPath()].join('|'); }\n") +
                                             c->source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, c->printed) << c->source;
        if (*c->report == 0) {
            EXPECT_TRUE(run.reports.empty()) << c->source << L" " << (run.reports.empty() ? L"" : run.reports[0]);
        } else {
            ASSERT_EQ(run.reports.size(), 1u) << c->source;
            EXPECT_NE(run.reports[0].find(c->report), std::wstring::npos) << run.reports[0];
        }
    }
}

} // namespace

// A path with no specifier lands in read: and is taken from the root, and dot segments are
// resolved, so 'a/./b/../c.png' becomes read:/a/c.png. The extension starts at the last dot and
// keeps it: 'a.b.jpg' splits into 'a.b' and '.jpg'. A '..' above the root makes the constructor
// fail.
TEST(FileSpec, PartsFollowThePathRulesOfTheSpecifiersFileSystem)
{
    ScriptTestHost host;
    // clang-format off
    const Case cases[] = {
        {L"print(parts(new FileSpec('images/a.b.jpg')));",
         L"read:/images/a.b.jpg|read:/images/a.b.jpg|read:/images/a.b|.jpg|a.b.jpg|a.b|read:/images", L""},
        {L"print(parts(new FileSpec('scripts:/lib/x.dct')));",
         L"scripts:/lib/x.dct|scripts:/lib/x.dct|scripts:/lib/x|.dct|x.dct|x|scripts:/lib", L""},
        {L"print(parts(new FileSpec('/top.txt')));",
         L"read:/top.txt|read:/top.txt|read:/top|.txt|top.txt|top|read:/", L""},
        {L"print(parts(new FileSpec('a/./b/../c.png')));",
         L"read:/a/c.png|read:/a/c.png|read:/a/c|.png|c.png|c|read:/a", L""},
        {L"print(parts(new FileSpec('noext')));",
         L"read:/noext|read:/noext|read:/noext||noext|noext|read:/", L""},
        // No file system takes the specifier: every part is empty.
        {L"print(parts(new FileSpec('nowhere:/a.txt')));", L"nowhere:/a.txt||||||", L""},
        {L"new FileSpec('../../etc/passwd'); print('not here');", L"", L"Illegal path: /../../etc/passwd"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

// The joined path is normalized again, so adding 'b/../c' to 'a' gives /a/c. Climbing above the
// root is ignored without an error here, unlike in the constructor, while a NUL is an error in
// both. The NUL is written with a doubled backslash so that the script parser produces it; a real
// one would cut the source text short.
TEST(FileSpec, AppendingAndRemovingComponentsChangeOnlyTheSpec)
{
    ScriptTestHost host;
    // clang-format off
    const Case cases[] = {
        {L"var f = new FileSpec('images/a.jpg'); f.appendPathComponent('x'); var s = f.getSpec();"
         L"f.removeLastPathComponent(); print(s + '|' + f.getSpec());",
         L"read:/images/a.jpg/x|read:/images/a.jpg", L""},
        {L"var f = new FileSpec('images'); f.appendPathComponent('x'); f.removeLastPathComponent(); print(f.getSpec());",
         L"read:/images", L""},
        {L"var f = new FileSpec('a'); f.appendPathComponent(''); print(f.getSpec());", L"read:/a", L""},
        {L"var f = new FileSpec('a'); f.appendPathComponent('b/../c'); print(f.getSpec());", L"read:/a/c", L""},
        {L"var f = new FileSpec('nowhere:/a'); f.appendPathComponent('b'); f.removeLastPathComponent();"
         L"print(f.getSpec());", L"nowhere:/a", L""},
        // A component that would climb above the root is refused; the path stays.
        {L"var f = new FileSpec('a'); f.appendPathComponent('../../up'); print(f.getSpec());", L"read:/a", L""},
        // A NUL would end the name early and so name another file.
        {L"var f = new FileSpec('a\\u0000b'); print(f.getSpec());", L"", L"Illegal path: a"},
        {L"var f = new FileSpec('a'); f.appendPathComponent('b\\u0000c'); print(f.getSpec());", L"", L"Illegal path: b"},
    };
    // clang-format on
    RunCases(host, std::begin(cases), std::end(cases));
}

TEST(FileSpec, TheSpecIsMadeWithoutTouchingAnyFile)
{
    EXPECT_EQ(MakeFileSpec(L"images/a.b.jpg"), L"read:/images/a.b.jpg");
    EXPECT_EQ(MakeFileSpec(L"write:/out.png"), L"write:/out.png");
    std::wstring part;
    // With no file system to supply path rules, the call returns false and the output stays empty.
    // The script getters show the same case as empty strings.
    EXPECT_FALSE(FileSpecPathPart(L"nowhere:/x.png", kFileSpecExtension, nullptr, part));
    EXPECT_TRUE(part.empty());
}
