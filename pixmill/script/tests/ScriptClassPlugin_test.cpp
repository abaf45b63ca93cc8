// A plug-in's script class: the Tally test device registers its library through the
// "Ductus" suite at load and every later run has the class; the class reaches the
// engine only through the host table and the plug-in glue.
#include "pixmill/Exports.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/imageops/ImageOps.h"
#include "pixmill/media/MediaStart.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/script/DuctusSuite.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using scripttest::ScriptTestHost;

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

class ScriptClassPlugin : public ::testing::Test {
protected:
    // The device stays loaded until the process ends: the library registry keeps its
    // descriptor, and devices are unloaded only when the engine stops.
    static void SetUpTestSuite()
    {
        InitMediaModel();
        InitImageOps();
        // The script suites have to be ready before LoadDevices, because the device registers its
        // library through one of them while it loads.
        InitScriptSuites();
        InitPipe();
        OxSDK_SetApplicationName(L"Scriv", kApplicationScriptRunner);
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velumi-tally-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_folder = pattern;
        ::chmod(pattern, 0700);
        // The device is copied alone into a fresh folder, so the load finds nothing else and the
        // name check below can demand exactly "tally".
        fs::copy_file(fs::path(VELUMI_TEST_DEVICES) / "tally.pdv", s_folder / "tally.pdv");
        // Static storage lets the lambda return its address without a capture. The table serves as
        // global root only during the load and is detached right after it.
        static Props::PropertyTable root;
        Props::SetGlobalRootSource([] { return &root; });
        LoadDevices(CuWidePath(s_folder.c_str()).c_str());
        Props::SetGlobalRootSource(nullptr);
        ASSERT_EQ(LoadedDeviceNames(), std::vector<std::wstring>{L"tally"});
    }
    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(s_folder, ignored);
    }

    static fs::path s_folder;
    ScriptTestHost host;
};

fs::path ScriptClassPlugin::s_folder;

// The constructor and add cut fractions toward zero, so 10.7 gives 10 and -2.9 gives -2, while
// addText keeps 1.5. The count is 5 because the constructor is not counted. describe takes any
// truthy value as true, and the glue's helper variable must not be visible to the script.
TEST_F(ScriptClassPlugin, EveryRunHasTheClassAndItsMethodsReadArgumentsLikeTheGlueSays)
{
    const wchar_t* script = L"var t = new Tally(10.7);\n"
                            L"t.add(2.9); t.add(-2.9); t.add('12'); t.addText('1.5'); t.addText(5);\n"
                            L"print(t.total() + ' ' + t.count() + ' ' + typeof __jseGetStringDatumHelperItem);\n"
                            L"print(' ' + t.describe(true) + ' / ' + t.describe(0) + ' / ' + t.describe('x'));\n";
    // The second run shows that the class is there again without another device load, and that no
    // total carries over from the first.
    for (int run = 0; run < 2; ++run) {
        auto result = host.Run(script);
        // front() is evaluated only when the check fails, and then the list is not empty.
        EXPECT_TRUE(result.reports.empty()) << result.reports.front();
        // 10 + 2 - 2 + 12 + 1.5 + 5
        EXPECT_EQ(result.printed, L"28.5 5 undefined Tally of 5: 28.5 / Tally of 5 / Tally of 5: 28.5");
    }
}

TEST_F(ScriptClassPlugin, MethodsReadMediaObjectsAndFilesThroughTheSuites)
{
    host.WriteFile("read", "numbers.txt", "1\n2\n3.5\n");
    auto result = host.Run(L"var m = new Media(); m.makeCanvas(xs: 9, ys: 7, fillColor: 0x00ff00, rtype: 'RGB-24');\n"
                           L"var t = new Tally(); t.addWidth(m); t.addFile('numbers.txt'); t.addFile('numbers.txt');\n"
                           L"print(t.total() + ' ' + t.count());");
    EXPECT_TRUE(result.reports.empty()) << result.reports.front();
    // The width gives 9 and each reading of the file 6.5, so 22 in total. The count is one for the
    // image plus three numbers for each of two readings.
    EXPECT_EQ(result.printed, L"22 7");
}

TEST_F(ScriptClassPlugin, FailuresAreScriptErrorsOfTheMethodAndEndTheScript)
{
    struct Case {
        const wchar_t* call;
        const wchar_t* report;
    };
    // The doubled backslash leaves the escape for the script engine, so that file name contains a
    // zero character, and the report shows only the part before it.
    const Case cases[] = {
        {L"new Tally().addText('abc')", L"Tally.addText: 'abc' is not a number"},
        {L"new Tally().addText('')", L"Tally.addText: '' is not a number"},
        {L"new Tally().addWidth(5)", L"Tally.addWidth needs a Media object"},
        {L"new Tally().addWidth(new Media())", L"Tally.addWidth: the Media object holds no image"},
        {L"new Tally().addFile('missing.txt')", L"Failed to access file missing.txt. Error is "},
        {L"new Tally().addFile('../../etc/passwd')", L"Failed to access file ../../etc/passwd. Error is "},
        {L"new Tally().addFile('numbers.txt\\u0000x')", L"Failed to access file numbers.txt. Error is "},
        // Another class's object as `this` is refused before its data is read as a Tally.
        {L"Tally.prototype.total.call(new Media())", L"!TypeError 6306: 'this' variable must be a Tally object."},
        {L"Tally.prototype.add.call(new File('a.txt'), 1)",
         L"!TypeError 6306: 'this' variable must be a Tally object."},
        {L"Tally.prototype.count.call({})", L"!TypeError 6306: 'this' variable must be a Tally object."},
    };
    for (const Case& c : cases) {
        // The print after the failing call must never run; empty output proves that the error
        // ended the script.
        auto result = host.Run(std::wstring(c.call) + L";\nprint('went on');");
        ASSERT_EQ(result.reports.size(), 1u) << c.call;
        // A partial match is enough, because the file messages continue with the system's own
        // error text.
        EXPECT_TRUE(Contains(result.reports[0], c.report)) << c.call << "\n" << result.reports[0];
        EXPECT_EQ(result.printed, L"") << c.call;
    }
}

TEST_F(ScriptClassPlugin, ManyObjectsAreFinalisedWithTheirRuns)
{
    // Under the sanitizer a Tally left behind by its finaliser is a leak report.
    auto result = host.Run(L"var sum = 0;\n"
                           L"for (var i = 0; i < 20000; ++i) { var t = new Tally(i); t.add(1); sum += t.total(); }\n"
                           L"print(sum);");
    EXPECT_TRUE(result.reports.empty()) << result.reports.front();
    // Each object totals i + 1, so the sum runs from 1 to 20000: 20000 * 20001 / 2 = 200010000.
    EXPECT_EQ(result.printed, L"200010000");
}

TEST_F(ScriptClassPlugin, SecondRegistrationOfTheLibraryIsRefused)
{
    // The device's descriptor is registered; the same name at the same version again is 26.
    const ScriptLibraryDescriptor again{sizeof(ScriptLibraryDescriptor), 1, 0, L"Tally",
                                        [](jseContext, ScriptContext*) { return 0; }};
    // The refusal also matters for lifetime: the registry keeps the descriptor of a library it
    // accepts, and this one is a local that ends with the test.
    EXPECT_EQ(DuctusSuite().AddLibrary(&again), kErrObjectTaken);
}

} // namespace
