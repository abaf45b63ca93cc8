// Dependency tracking of request runs: scripts read and write through mounts a and b,
// and the dependency log is read back byte for byte.
#include "pixmill/server/requests/DependencyTracking.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <utime.h>

#include <filesystem>
#include <fstream>

namespace {

// Each input is stamped with this modification time, so the first field of a log line is known
// beforehand and the expected bytes can be spelled out in full.
constexpr time_t kInputTime = 1700000000;

// Inputs go into mount a, scripts write to mount b, and the logs collect in the folder deps, all
// three below the host's root folder.
class DependencyTrackingTest : public ::testing::Test {
protected:
    DependencyTrackingTest()
    {
        for (const char* name : {"a", "b", "deps"}) {
            const std::string folder = host.Root() + "/" + name;
            std::filesystem::create_directories(folder);
            // The folder deps is mounted as dependencies, the specifier that the log path starts
            // with. For a and b the folder and the mount share one name.
            const std::wstring specifier = std::string(name) == "deps" ? L"dependencies" : scripttest::Wide(name);
            VirtualFileSystem::mountNative(specifier.c_str(), scripttest::Wide(folder).c_str(), true, false);
        }
        WriteInput("x.tif");
        WriteInput("z.tif");
        // Only writes to b produce lines by default. The mount scripts is excluded because
        // main.dct itself is read from there and would otherwise count as an input.
        host.SetProperty(L"global.DependencyCheckedFilesystems", L"b");
        host.SetProperty(L"global.ExcludedDependencyFilesystems", L"scripts");
    }
    ~DependencyTrackingTest() override
    {
        // The mounts were made through a static function and not through the host, so the
        // destructor goes over the same three names, this time with no folder.
        for (const wchar_t* name : {L"a", L"b", L"dependencies"})
            VirtualFileSystem::mountNative(name, nullptr, true, false);
    }

    void WriteInput(const std::string& name)
    {
        const std::string path = host.Root() + "/a/" + name;
        // The stream is a temporary and closes at the end of this statement. The time has to be
        // set after that, because a later write would replace it with the current time.
        std::ofstream(path) << "input";
        utimbuf times{kInputTime, kInputTime};
        ::utime(path.c_str(), &times);
    }

    // Runs the script with tracking on, as a request run has it. The script itself is
    // read from "scripts", which the tests exclude.
    scripttest::RunResult RunTracked(const std::string& text)
    {
        host.WriteFile("scripts", "main.dct",
                       "function read(p) { var f = new File(p); f.read(1); f.close(); }\n"
                       "function write(p) { var f = new File(p); f.write('x'); f.close(); }\n" +
                           text);
        return host.RunFile(L"main.dct", [](ScriptContext& context) { TrackDependencies(context); });
    }

    // Every dependency log's bytes, one after another.
    std::string Logs() const
    {
        // The directory iterator promises no order, so comparing the joined text byte for byte
        // relies on a single log having content, as it does when the runs share one thread.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(host.Root() + "/deps")) {
            std::ifstream in(entry.path(), std::ios::binary);
            // The empty braces stand for the end-of-stream iterator. Together with the binary mode
            // this keeps each CR LF as it was written.
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    scripttest::ScriptTestHost host;
};

} // namespace

TEST_F(DependencyTrackingTest, ReadThenCheckedWriteAppendsOneLine)
{
    auto run = RunTracked("read('a:/x.tif'); write('b:/y.jpg');\n");
    EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? L"" : run.reports[0]);
    // A line is the input's modification time in seconds, the input path and the output path,
    // joined by asterisks and ended by CR LF.
    EXPECT_EQ(Logs(), "1700000000*a:/x.tif*b:/y.jpg\r\n");
    // The log is this host's, process's and thread's.
    EXPECT_TRUE(
        std::filesystem::exists(host.Root() + "/deps/" +
                                CuWideToUtf8String(DependencyLogPath().substr(std::wstring(L"dependencies:").size()))));
}

TEST_F(DependencyTrackingTest, ListsDecideWhatIsRecordedAndWhatProducesLines)
{
    // Lists are split at semicolons and empty items are skipped, so ";;a;" excludes a. Names
    // compare with case: "A" does not exclude a, and "B" does not check b. Writes to b:/r.tag and
    // b:/l.dep give no line although b is checked. Paths are logged in normal form, so
    // b:/d/../y.jpg becomes b:/y.jpg, and inputs are sorted by path: x.tif comes before z.tif
    // although z.tif was read first.
    struct Case {
        const wchar_t* excluded;
        const wchar_t* checked;
        const char* script;
        const char* log;
    };
    // clang-format off
    const Case cases[] = {
        {L"a;b",   L"b",     "read('a:/x.tif'); write('b:/y.jpg');", ""},
        {L";;a;",  L"b",     "read('a:/x.tif'); write('b:/y.jpg');", ""},
        {L"A",     L"b",     "read('a:/x.tif'); write('b:/y.jpg');",
                             "1700000000*a:/x.tif*b:/y.jpg\r\n"},
        {L"",      L"B",     "read('a:/x.tif'); write('b:/y.jpg');", ""},
        {L"",      L";b;;",  "read('a:/x.tif'); write('b:/y.jpg');",
                             "1700000000*a:/x.tif*b:/y.jpg\r\n"},
        {L"",      L"",      "read('a:/x.tif'); write('b:/y.jpg');", ""},
        {L"",      L"a;b",   "read('a:/x.tif'); write('b:/r.tag');"
                             " write('b:/l.dep');", ""},
        // Read twice, recorded once; two writes pair with it twice; inputs in order.
        {L"",      L"b",     "read('a:/z.tif'); read('a:/x.tif'); read('a:/x.tif');"
                             " write('b:/d/../y.jpg'); write('b:/w.jpg');",
                             "1700000000*a:/x.tif*b:/y.jpg\r\n1700000000*a:/z.tif*b:/y.jpg\r\n"
                             "1700000000*a:/x.tif*b:/w.jpg\r\n1700000000*a:/z.tif*b:/w.jpg\r\n"},
        // An input whose time cannot be had (it is gone) gives no line.
        {L"",      L"b",     "read('a:/gone.tif'); write('b:/y.jpg');", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Logs are appended to, so lines left by one case would show up in the next. The folders
        // are made again at once because the mounts still point at them.
        for (const char* folder : {"/deps", "/b"}) {
            std::filesystem::remove_all(host.Root() + folder);
            std::filesystem::create_directories(host.Root() + folder);
        }
        // The mount scripts stays in front in each case, so the row ";;a;" sets "scripts;;;a;" and
        // main.dct remains unrecorded.
        host.SetProperty(L"global.ExcludedDependencyFilesystems", (std::wstring(L"scripts;") + c.excluded).c_str());
        host.SetProperty(L"global.DependencyCheckedFilesystems", c.checked);
        RunTracked(std::string(c.script) + "\n");
        EXPECT_EQ(Logs(), c.log) << c.script;
    }
}

TEST_F(DependencyTrackingTest, WithoutTrackingNoLogIsTouched)
{
    // Nothing is excluded and b is still checked from the constructor, so a tracked run would log
    // this read and write. The empty log therefore comes from leaving out the TrackDependencies
    // callback.
    host.SetProperty(L"global.ExcludedDependencyFilesystems", L"");
    host.WriteFile("scripts", "main.dct",
                   "var f = new File('a:/x.tif'); f.read(1); f.close();\n"
                   "var g = new File('b:/y.jpg'); g.write('x'); g.close();\n");
    auto run = host.RunFile(L"main.dct");
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(Logs(), "");
    // The setting is not a general truth value: empty, yes and 1 leave tracking off, while TRUE in
    // capitals turns it on.
    for (const wchar_t* value : {L"", L"yes", L"1"}) {
        host.SetProperty(L"global.DependencyTracking", value);
        EXPECT_FALSE(DependencyTrackingOn()) << value;
    }
    host.SetProperty(L"global.DependencyTracking", L"TRUE");
    EXPECT_TRUE(DependencyTrackingOn());
}

TEST_F(DependencyTrackingTest, SpecifiersAreTheLeadingIdentifierBeforeAColon)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* specifier;
    };
    // An underscore may start a specifier and digits may follow, but a digit cannot come first. A
    // slash or a space before the colon also means there is none, and the result is then empty,
    // not an error.
    const Case cases[] = {{L"b:/y.jpg", L"b"}, {L"_x9:/a", L"_x9"}, {L"9a:/a", L""}, {L"/a:b", L""}, {L"a b:/c", L""}};
    for (const Case& c : cases)
        EXPECT_EQ(PathSpecifier(c.path), c.specifier) << c.path;
}
