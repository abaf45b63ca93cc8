// renderhost as users run it: the real program as a child process, its output and exit
// code, over the shipped configuration or a properties folder of the test's own.
#include "ServerTestSupport.h"
#include "Service.h"
#include "Switches.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Drives renderhost and rhclient as child processes and judges them by exit code, standard output,
// standard error and the files they leave; a few tests call the unit-file and switch functions
// directly. In RenderhostTest, Run forks, redirects, executes and waits for one program, and
// RunScript puts a script file and the -scriv switch in front of it. Run reads m_program and
// m_environment at each call, so a test sets them beforehand and they hold until it ends.
// RenderhostServerTest adds servers that stay up: a test starts one, waits until its port accepts,
// talks to it through rhclient and stops it with a signal.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// The next two codes share the value 2 but belong to different modes: the runner (-scriv) gives 2
// for a failed script and 1 for a bad command line, while the server's command line gives 2 for
// wrong usage.
constexpr int kExitScriptFailed = 2;
constexpr int kExitUsage = 2;

struct Outcome {
    // Keeps -1 when a signal ended the program, so a crash differs from each of the exit codes
    // above.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Gives an empty string for a file that is not there, so comparing with "" does not prove that the
// file exists.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RenderhostTest : public servertest::TempRootTest {
protected:
    RenderhostTest() : TempRootTest("renderhost") {}
    std::string m_program = RENDERHOST_PROGRAM; // what Run starts
    void SetUp() override
    {
        // The base's SetUp has to come first, since the work folder is made below m_root.
        TempRootTest::SetUp();
        fs::create_directories(m_root / "work");
    }

    // Runs the program in folder (default: the test's work folder) with a data root and
    // temporary folder of the test's own.
    Outcome Run(const std::vector<std::string>& args, const fs::path& folder = {}, rlim_t fileSizeLimit = 0)
    {
        // Each Run truncates these two files. The Outcome holds copies of the text, so results of
        // earlier runs stay valid.
        const fs::path outPath = m_root / "stdout.txt";
        const fs::path errPath = m_root / "stderr.txt";
        const fs::path cwd = folder.empty() ? m_root / "work" : folder;
        const std::string data = (m_root / "data").string();
        const std::string tmp = (m_root / "tmp").string();
        // The argv pointers below point into these strings, so the vector must be complete before
        // the first pointer is taken.
        std::vector<std::string> all{m_program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);

        const pid_t pid = ::fork();
        // The child redirects first, so messages from then on land in the two files. It leaves
        // with 120 when the folder cannot be entered and with 121 when the program cannot be
        // started, and never returns into the test.
        if (pid == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(cwd.c_str()) != 0)
                ::_exit(120);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            // Set after the two variables above, so a test can override even the data root or the
            // temporary folder.
            for (const auto& [name, value] : m_environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            // Zero means no limit. The limit is set in the child only and survives execv. It
            // counts for every file the program writes, the redirected standard output and
            // standard error included.
            if (fileSizeLimit) {
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        Outcome outcome;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // waitpid has no time limit here, so this helper suits programs that end by themselves;
        // servers that stay up are started by RenderhostServerTest::Start.
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(outPath);
        outcome.err = ReadAll(errPath);
        return outcome;
    }

    Outcome RunScript(const std::string& source, std::vector<std::string> extra = {})
    {
        // The file name holds a space and a letter outside ASCII, so each test that goes through
        // here also covers such a path. The same file is overwritten by every call.
        const fs::path script = Write("scripts/run me é.dct", source);
        std::vector<std::string> args{"-scriv"};
        // The extra switches go before the script, where the usage line places options. {"-info",
        // "v"} gives: -scriv -info v <script>.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(script.string());
        return Run(args);
    }

    std::vector<std::pair<std::string, std::string>> m_environment; // set in the programs Run starts
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RenderhostTest, RunnerWithoutScriptPrintsUsageAndFails)
{
    // The test does not fix which of the two streams carries the usage here, hence the joined
    // text.
    const Outcome run = Run({"-scriv"});
    EXPECT_EQ(run.exitCode, kExitFailed);
    EXPECT_TRUE(Contains(run.out + run.err, "usage: renderhost -scriv [options] [<Script>] [<Log>]"))
        << run.out << run.err;
}

// "--help" would otherwise be the script's name ("-" then "-" is a value) and "-h" an
// unknown switch; both ask for the usage, which goes to standard output.
TEST_F(RenderhostTest, RunnerHelpPrintsUsageOnStandardOutput)
{
    for (const char* help : {"--help", "-h"}) {
        const Outcome run = Run({"-scriv", help});
        EXPECT_EQ(run.exitCode, kExitOk) << help;
        EXPECT_TRUE(Contains(run.out, "usage: renderhost -scriv [options] [<Script>] [<Log>]")) << run.out;
        EXPECT_TRUE(Contains(run.out, "-pipeerrsok")) << run.out;
        EXPECT_EQ(run.err, "") << help;
    }
    // Inside a group "-h" is a value, not a request for help.
    const Outcome grouped = Run({"-scriv", "-fconfig", "-{", "-h", "-}", "-info", "q"});
    // "q" is a letter that -info does not know, so this run ends without a script. Only the
    // missing usage text matters; the exit code is left open.
    EXPECT_FALSE(Contains(grouped.out, "usage:")) << grouped.out;
}

TEST_F(RenderhostTest, RunnerUnknownSwitchPrintsUsageOnStandardErrorAndFails)
{
    // The second switch is a valid one with a letter added: a switch must match as a whole, not by
    // its beginning.
    for (const char* bad : {"-bogus", "-pipeerrsokx"}) {
        const Outcome run = Run({"-scriv", bad, "x.dct"});
        EXPECT_EQ(run.exitCode, kExitFailed) << bad;
        EXPECT_TRUE(Contains(run.err, std::string("unrecognized arg: ") + bad)) << run.err;
        EXPECT_TRUE(Contains(run.err, "usage: renderhost -scriv [options] [<Script>] [<Log>]")) << run.err;
        EXPECT_EQ(run.out, "") << bad;
    }
}

// A properties folder that is not there is refused before the engine starts (it would run
// without a device and fail later with "No format found"), as a bad option is.
TEST_F(RenderhostTest, RunnerRefusesAPropertiesFolderThatIsNotThere)
{
    Write("work/x.dct", "print('ran\\n');\n");
    // A plain file given as the folder must be refused with the same words as a name that does not
    // exist.
    Write("work/file", "not a folder");
    const std::vector<std::string> cases[] = {
        {"-scriv", "-propdir", "missing", "x.dct"},
        {"-scriv", "-propdir", "missing", "-info", "p"},
        {"-scriv", "-propdir", "file", "x.dct"},
    };
    for (const auto& args : cases) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.exitCode, kExitFailed) << args[2];
        EXPECT_TRUE(Contains(run.err, "-propdir " + args[2] + ": no such folder\n")) << run.err;
        EXPECT_TRUE(Contains(run.err, "usage: renderhost -scriv [options] [<Script>] [<Log>]")) << run.err;
        // The script that would print "ran" is really there, so its silence shows that the refusal
        // came before the script.
        EXPECT_FALSE(Contains(run.out, "ran")) << run.out;
    }
    // The work folder has no entry called "default", so this run succeeds only because the word
    // itself is understood.
    const Outcome shipped = Run({"-scriv", "-propdir", "default", "x.dct"});
    EXPECT_EQ(shipped.exitCode, kExitOk) << shipped.out << shipped.err;
    EXPECT_TRUE(Contains(shipped.out, "ran\n")) << shipped.out;
}

TEST_F(RenderhostTest, RunnerVersionAloneLogsVersionWithoutUsage)
{
    // -version counts as a complete request, whereas -scriv with neither script nor request is a
    // usage error.
    const Outcome run = Run({"-scriv", "-version"});
    EXPECT_EQ(run.exitCode, kExitOk);
    EXPECT_TRUE(Contains(run.out, "Ductus Version: 1    Pipe Version: 251.0")) << run.out;
    EXPECT_FALSE(Contains(run.out + run.err, "usage:"));
}

TEST_F(RenderhostTest, RunnerPrintsScriptLinesAsUtf8)
{
    // Shows how printed pieces become output lines: text is collected until a carriage return or
    // line feed arrives, empty lines are dropped, and a last line without an end gets one. In the
    // first case 'a', '\r', '\n', 'b' come from four calls and give two lines. U+00E9 becomes the
    // bytes C3 A9, and U+1F600 the four bytes F0 9F 98 80.
    struct Case {
        const char* script;
        const char* printed;
    };
    // clang-format off
    const Case cases[] = {
        {"print('a'); print('\\r'); print('\\n'); print('b');", "a\nb\n"},
        {"print('one\\n\\n\\ntwo\\r\\rthree\\n');",              "one\ntwo\nthree\n"},
        {"print('caf\\u00e9 \\u{1F600}\\n');",                    "caf\xc3\xa9 \xf0\x9f\x98\x80\n"},
        {"print('no line end');",                               "no line end\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Outcome run = RunScript(c.script);
        EXPECT_EQ(run.exitCode, kExitOk) << c.script << "\n" << run.out;
        // Compared as a whole, so a time stamp, a log prefix or a stray blank line would fail the
        // case.
        EXPECT_EQ(run.out, c.printed) << c.script;
    }
}

TEST_F(RenderhostTest, InfoWithScriptPrintsOnlyTheInformation)
{
    // The script is valid and would print, yet -info takes its place; success must not mean that
    // the script ran as well.
    const Outcome run = RunScript("print('script ran');", {"-info", "v"});
    EXPECT_EQ(run.exitCode, kExitOk);
    EXPECT_FALSE(Contains(run.out, "script ran")) << run.out;
    EXPECT_TRUE(Contains(run.out, "here")) << run.out;
}

TEST_F(RenderhostTest, RunnerScriptsSeeEveryLibraryAndTheBatchContext)
{
    // Each class is looked up by name on the global object. A missing one gives "undefined" in its
    // own line instead of an exception, so the output tells which it was. The names are listed
    // again in the loop below, and the two lists have to be kept alike.
    const Outcome run =
        RunScript("var names = ['Batch', 'Crypto', 'File', 'FileSpec', 'LogFile', 'Media', 'Metadata', "
                  "'MutexHandle'];\n"
                  "for (var i = 0; i < names.length; ++i) print(names[i] + ' ' + typeof this[names[i]] + '\\n');\n"
                  "print('job ' + new Batch().getJobId() + '\\n');");
    EXPECT_EQ(run.exitCode, kExitOk) << run.out;
    for (const char* name : {"Batch", "Crypto", "File", "FileSpec", "LogFile", "Media", "Metadata", "MutexHandle"})
        EXPECT_TRUE(Contains(run.out, std::string(name) + " function")) << run.out;
    EXPECT_TRUE(Contains(run.out, "job 0")) << run.out;
}

TEST_F(RenderhostTest, DeviceFromTheConfiguredFolderAddsItsScriptClass)
{
    const fs::path devices = m_root / "devices";
    fs::create_directories(devices);
    ::chmod(devices.c_str(), 0755);
    // The copy is found through ExternalDevicePath alone, so the Tally class can reach the script
    // only by way of the configured folder.
    fs::copy_file(TALLY_DEVICE, devices / "tally.pdv");
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    // 40 + 2 gives the 42 of the first expectation. addText with a word throws, the script does
    // not catch it, and so the last print must stay out and the exit code is 2.
    const Outcome run = RunScript("var t = new Tally(40); t.add(2); print(t.describe(true) + '\\n');\n"
                                  "t.addText('two');\nprint('not reached\\n');",
                                  {"-propdir", (m_root / "props").string()});
    EXPECT_EQ(run.exitCode, kExitScriptFailed) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Tally of 1: 42\n")) << run.out;
    EXPECT_TRUE(Contains(run.out + run.err, "Tally.addText: 'two' is not a number")) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out, "not reached")) << run.out;
}

TEST_F(RenderhostTest, InfoListsMountsThenRefusesAnUnknownLetter)
{
    // The letters are worked through in order: "v" prints its listing, then "q" is refused. The
    // run counts as failed although its first part succeeded, and the position check holds that
    // order.
    const Outcome run = Run({"-scriv", "-info", "vq"});
    EXPECT_EQ(run.exitCode, kExitFailed);
    const size_t mounts = run.out.find("here");
    const size_t unknown = run.out.find("Unknown -info value 'q'");
    ASSERT_NE(mounts, std::string::npos) << run.out;
    ASSERT_NE(unknown, std::string::npos) << run.out;
    EXPECT_LT(mounts, unknown);
}

TEST_F(RenderhostTest, WorkingFolderLeadsTheMediaPath)
{
    const fs::path given = m_root / "given";
    fs::create_directories(given);
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    // An empty -wd means the same as none at all. For the current folder the canonical path is
    // expected, because the process sees its resolved location even where /tmp is a link; a folder
    // given by -wd is expected as it was written.
    const Case cases[] = {
        {{"-scriv", "-info", "p"}, fs::canonical(m_root / "work").string()},
        {{"-scriv", "-wd", "", "-info", "p"}, fs::canonical(m_root / "work").string()},
        {{"-scriv", "-wd", given.string(), "-info", "p"}, given.string()},
    };
    for (const Case& c : cases) {
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.exitCode, kExitOk);
        // The folder must be the first entry and be complete: the ";" or the line end after it
        // keeps "/x/work" from matching "/x/workshop".
        EXPECT_TRUE(Contains(run.out, "MediaPath=" + c.first + ";") || Contains(run.out, "MediaPath=" + c.first + "\n"))
            << c.first << "\n"
            << run.out;
    }
}

TEST_F(RenderhostTest, PrintSeverityDecidesWhetherTheLogShowsPrintLines)
{
    struct Case {
        const char* severity;
        const char* logLevel;
        bool shown;
    };
    // clang-format off
    const Case cases[] = {
        {"WARNING", "warning", true},
        {"WARNING", "error",   false},  // warnings (16) are below an error-only log
        {"error",   "error",   true},
        {"",        "severe",  true},   // no severity: system, always shown
        {"bogus",   "severe",  true},
    };
    // clang-format on
    for (const Case& c : cases) {
        const fs::path folder = m_root / "props";
        // Rewritten for each case. PrintSeverity gives the lines of print() their rank, and
        // LogLevel is the rank a line must reach to be shown. A rank equal to the level is shown,
        // as the case "error" with "error" has it.
        Write("props/local.properties", std::string("PrintSeverity=") + c.severity + "\nLogLevel=" + c.logLevel + "\n");
        const Outcome run = RunScript("print('printed line\\n');", {"-propdir", folder.string()});
        EXPECT_EQ(run.exitCode, kExitOk) << run.out;
        // Comparing with the flag tests both directions: a line that must not appear fails the
        // case just as a missing one does.
        EXPECT_EQ(Contains(run.out, "printed line"), c.shown) << c.severity << " " << c.logLevel << "\n" << run.out;
    }
}

TEST_F(RenderhostTest, FailedScriptRunExitsTwoAfterItsReport)
{
    // The three scripts fail at different stages: while running, while being parsed, and while an
    // include is looked up. "run me" is the beginning of the file name that RunScript uses, so the
    // syntax error has to name the script.
    struct Case {
        const char* script;
        const char* reported;
    };
    // clang-format off
    const Case cases[] = {
        {"print('before\\n'); throw new Error('boom here');", "boom here"},
        {"var x = ;",                                          "run me"},
        {"#include \"no such file.dct\"",                      "no such file.dct"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Outcome run = RunScript(c.script);
        EXPECT_EQ(run.exitCode, kExitScriptFailed) << c.script << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, c.reported)) << c.script << "\n" << run.out;
    }
}

// Every report of the runner is an entry of the script-errors log: a dated header, the
// script on the "VRL:" line and the report indented, then a blank line, so two runs'
// entries stand apart.
TEST_F(RenderhostTest, ReportsAreEntriesOfTheScriptErrorsLog)
{
    // error() stands on the second line of the script and its text has two lines, so the entry
    // must show the right line number and indent each line of the text.
    const fs::path script = Write("scripts/fails.dct", "print('x');\nerror('first line\\nsecond line');\n");
    // Both runs have the same data root, so the second one must append to the log of the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Run({"-scriv", script.string()}).exitCode, kExitScriptFailed);
    const std::string log = ReadAll(m_root / "data/velumi/Logs/ScriptErrors.log");
    // Begins behind the date and time, which differ between runs; the regular expression below
    // covers that part. The lines end with carriage return and line feed, and the script appears
    // both by its full path and by its mount name.
    const std::string entry = std::string(" reported an error *****\r\n\r\n") + "  VRL: " + script.string() +
                              "\r\n\r\n" + "  An exception was thrown in error() near line 2" +
                              " of script \"scriv:fails.dct\":\r\n  first line\r\n  second line\r\n\r\n";
    // The header must stand at the start of the text or right after a line feed, so a date inside
    // a report is not counted.
    const std::regex header("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  \\*\\*\\*\\*\\*");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), header), std::sregex_iterator()), 2) << log;
    size_t first = log.find(entry);
    ASSERT_NE(first, std::string::npos) << log;
    // The second search starts behind the end of the first entry, so one entry cannot be counted
    // twice.
    EXPECT_NE(log.find(entry, first + entry.size()), std::string::npos) << log;
}

TEST_F(RenderhostTest, SaveOverTheFileSizeLimitFailsAndLeavesNoFile)
{
    const fs::path work = m_root / "work";
    fs::create_directories(work);
    Write("work/kept.ppm", "P3 1 1 255 1 2 3\n");
    const fs::path script = Write("scripts/big.dct", "var m = new Media();\n"
                                                     "m.makeCanvas({Xs: 400, Ys: 300, FillColor: 0x336699});\n"
                                                     "m.save({name: 'new.ppm'});\n"
                                                     "m.save({name: 'kept.ppm'});\n");
    // The limit is 65536 bytes, and 400 * 300 = 120000 pixels exceed it even at one byte each. By
    // default the signal for passing a file size limit ends a process, so exit code 0 also shows
    // that the runner survives it. With -pipeerrsok the script goes on after the first failed
    // save, so the second one, over an existing file, is tried as well.
    const Outcome run = Run({"-scriv", "-pipeerrsok", "-wd", work.string(), script.string()}, {}, 64 * 1024);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Disk Full")) << run.out;
    EXPECT_FALSE(fs::exists(work / "new.ppm"));
    // The failed save must leave the earlier picture byte for byte, not a truncated one.
    EXPECT_EQ(ReadAll(work / "kept.ppm"), "P3 1 1 255 1 2 3\n");
    // Catches temporaries too, whatever they are called.
    for (const auto& entry : fs::directory_iterator(work))
        EXPECT_TRUE(entry.path().filename() == "kept.ppm") << entry.path();
}

// The runner's process ends with the run: the objects the script leaves behind are
// finalized without a last collection, and what they hold still reaches the files.
TEST_F(RenderhostTest, ObjectsLeftByTheScriptAreFinalizedAtTheEnd)
{
    const fs::path work = m_root / "work";
    fs::create_directories(work);
    // The first file is written but not closed, and fifty more File objects are still referenced
    // from an array when the script ends. The text of the unclosed file can reach the disk only if
    // the end of the run finalizes the object.
    const fs::path script = Write("scripts/left.dct", "var f = new File('unclosed.txt'); f.write('left open');\n"
                                                      "var m = new Media();\n"
                                                      "m.makeCanvas({Xs: 64, Ys: 48, FillColor: 0x336699});\n"
                                                      "var copies = [];\n"
                                                      "for (var i = 0; i < 50; ++i) copies.push(new File('c' + i));\n"
                                                      "m.save({name: 'canvas.ppm'});\n");
    const Outcome run = Run({"-scriv", "-wd", work.string(), script.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ReadAll(work / "unclosed.txt"), "left open");
    // The header "P3 64 48 255" is exactly 12 characters long, so this checks format, size and
    // largest value without depending on the pixels.
    EXPECT_EQ(ReadAll(work / "canvas.ppm").substr(0, 12), "P3 64 48 255");
}

TEST_F(RenderhostTest, ScriptThatCannotBeIncludedFails)
{
    struct Case {
        std::string path;
        const char* reported;
    };
    // None of these files exists. The first two are reported as missing, by an absolute and by a
    // relative path; a quote or a line break makes the path itself illegal, so the message
    // differs.
    const Case cases[] = {
        {(m_root / "absent.dct").string(), "absent.dct"},
        {"absent.dct", "absent.dct"},
        {(m_root / "quote\"d.dct").string(), "Illegal path"},
        {(m_root / "line\nbreak.dct").string(), "Illegal path"},
    };
    for (const Case& c : cases) {
        const Outcome run = Run({"-scriv", c.path});
        EXPECT_EQ(run.exitCode, kExitScriptFailed) << c.path << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, c.reported)) << run.out;
    }
}

TEST_F(RenderhostTest, ScriptPathsResolveFromTheCurrentFolder)
{
    Write("work/sub/relative.dct", "print('relative ran\\n');");
    Write("work/bare.dct", "print('bare ran\\n');");
    const fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        std::vector<std::string> args;
        const char* printed;
    };
    // In the last case -wd names an empty folder, yet the script is found: a relative script path
    // is resolved from the folder the program was started in, and -wd has no say in it.
    const Case cases[] = {
        {{"-scriv", "sub/relative.dct"}, "relative ran\n"},
        {{"-scriv", "./sub/relative.dct"}, "relative ran\n"},
        {{"-scriv", "bare.dct"}, "bare ran\n"},
        {{"-scriv", "-wd", elsewhere.string(), "sub/relative.dct"}, "relative ran\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.exitCode, kExitOk) << run.out;
        EXPECT_EQ(run.out, c.printed);
    }
}

// Commands left out of the command document by their registration flag.
const char* const kUndocumentedCommands[] = {"contour",  "diff",      "dropShadowEff", "equal",   "exportGun",
                                             "fixAlpha", "importGun", "levels",        "objInfo", "setTrack"};

// The whole command document comes out, declared as the UTF-8 it is printed in, and
// xmllint takes it; every command the engine lists is in it.
TEST_F(RenderhostTest, CommandDocumentIsWholeWellFormedUtf8)
{
    const Outcome run = Run({"-scriv", "-info", "x"});
    ASSERT_EQ(run.exitCode, kExitOk) << run.err;
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // declaration.
    EXPECT_EQ(run.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << run.out.substr(0, 80);
    const fs::path document = Write("commands.xml", run.out);
    // xmllint is a tool of the test machine; it exits with 0 when the document is well formed, and
    // its complaints go to the file shown on failure.
    int status =
        std::system(("xmllint --noout '" + document.string() + "' 2>'" + (m_root / "lint.txt").string() + "'").c_str());
    EXPECT_EQ(status, 0) << ReadAll(m_root / "lint.txt");

    // The second list of commands comes from the engine itself, so the document is checked against
    // what can really be called.
    const Outcome listing = RunScript("new Media().info({Commands: true});");
    ASSERT_EQ(listing.exitCode, kExitOk) << listing.out;
    std::istringstream lines(listing.out);
    std::string line;
    int listed = 0;
    while (std::getline(lines, line)) {
        // A command line looks like " blur (v1)": a blank, the name, then " (v". Here version is
        // 5, and the 4 characters from position 1 are "blur". Lines of another shape are skipped.
        const size_t version = line.find(" (v");
        if (line.rfind(" ", 0) != 0 || version == std::string::npos)
            continue;
        const std::string name = line.substr(1, version - 1);
        ++listed;
        bool undocumented = false;
        for (const char* left : kUndocumentedCommands)
            undocumented = undocumented || name == left;
        // Works both ways: a listed command must be in the document, and one from the undocumented
        // list must not be.
        EXPECT_EQ(Contains(run.out, "<commandName>" + name + "</commandName>"), !undocumented) << name;
    }
    // Without this, a changed listing format would let the loop skip every line and the test pass
    // with nothing compared.
    EXPECT_GT(listed, 15) << listing.out;
}

// Printed lines and listings longer than the log's formatting room come out whole.
TEST_F(RenderhostTest, LongPrintLinesAndPropertyListingsComeOutWhole)
{
    const Outcome printed = RunScript("var s = ''; for (var i = 0; i < 40000; ++i) s += i % 10; print(s + 'END');");
    ASSERT_EQ(printed.exitCode, kExitOk);
    // 40000 digits, the three letters of END and the line end that is added: 40004 characters. The
    // last digit is 39999 % 10 = 9, which gives the "9END" below.
    EXPECT_EQ(printed.out.size(), 40000u + 4u);
    EXPECT_TRUE(Contains(printed.out, "9END\n"));

    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "Entry" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
    Write("props/local.properties", many);
    Write("props/paths.properties", "LastTable=here\n");
    const Outcome listing = Run({"-scriv", "-propdir", (m_root / "props").string(), "-info", "p"});
    ASSERT_EQ(listing.exitCode, kExitOk) << listing.err;
    // The 3000 entries have at least 22 characters each, 66000 in all, so the listing is far
    // longer than 16384. The last entry and the one from the second properties file show that
    // nothing was cut off at the end.
    EXPECT_GT(listing.out.size(), 16384u);
    EXPECT_TRUE(Contains(listing.out, "Entry2999=value number 2999")) << listing.out.size();
    EXPECT_TRUE(Contains(listing.out, "LastTable=here")) << listing.out.size();
}

// A configuration text that starts with "-" is grouped; without a value the runner says
// how to write it.
TEST_F(RenderhostTest, FileFormatConfigStartingWithADashIsGrouped)
{
    // Between -{ and -} a word that starts with a dash is a value and not a switch; the listing
    // shows the text without the group marks.
    const Outcome grouped = Run({"-scriv", "-fconfig", "-{", "-Alias_", "-}", "-info", "p"});
    EXPECT_EQ(grouped.exitCode, kExitOk) << grouped.err;
    EXPECT_TRUE(Contains(grouped.out, "FileFormatConfig=-Alias_")) << grouped.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-scriv", "-fconfig", "-Alias_", "-info", "p"},
          {"-scriv", "-info", "p", "-fconfig"},
          {"-scriv", "-FC", "-Alias_"}}) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.exitCode, kExitFailed);
        // The same hint is given when the next word starts with a dash, when -fconfig is the last
        // word, and when the switch is written -FC.
        EXPECT_TRUE(Contains(run.err, "-fconfig needs a value; write -fconfig -{ -Alias_ -}\n")) << run.err;
    }
    const Outcome usage = Run({"-scriv"});
    EXPECT_TRUE(Contains(usage.out + usage.err, "-fconfig -{ -Alias_ -}"));
}

// The look-up-table, shadow and selection commands are Media methods; canvases grow as
// the shadow needs, and a hostile size is a script error with the code's text.
TEST_F(RenderhostTest, ToneShadowAndSelectionCommandsRunFromAScript)
{
    const fs::path work = m_root / "work";
    fs::create_directories(work);
    const std::string made = "convert -size 40x30 xc:none -fill '#3060c0' -draw 'circle 20,15 20,5' -depth 8 '" +
                             (work / "shape.tga").string() + "'";
    // The picture is made by ImageMagick's convert. Without it none of the commands below could
    // load anything, so the test stops here.
    ASSERT_EQ(std::system(made.c_str()), 0);
    // Every command gets a newly loaded picture, so the sizes do not depend on the order of the
    // calls. The last call, outside the loop, has offsets at the ends of the 32-bit range and is
    // meant to fail.
    const Outcome run = RunScript(R"(var calls = [
  ["levels", {InFloor: 20, Gamma: 150}], ["adjustRgb", {Contrast: 40, Invert: true}],
  ["adjustHsb", {Hue: 30, UseHLS: true}], ["contour", {Type: "Ring"}], ["colorize", {Color: 0xff0000}],
  ["equalize", {Brightness: -1}], ["selection", {ColorType: "Blues"}],
  ["dropShadow", {Blur: 3, Dx: 4, Dy: 5, ResizeCanvas: true}], ["glow", {Size: 4, Blur: 1, ResizeCanvas: true}],
  ["dropShadowEff", {Name: "shape.tga", Size: 2, Spread: 30}]];
for (var i = 0; i < calls.length; ++i) {
  var m = new Media();
  m.load({name: "shape.tga"});
  m[calls[i][0]](calls[i][1]);
  print(calls[i][0] + " " + m.getWidth() + "x" + m.getHeight() + "\n");
}
var h = new Media();
h.load({name: "shape.tga"});
h.dropShadow({Dx: -2147483648, Dy: 2147483647, Blur: 30, ResizeCanvas: true});
)",
                                  {"-wd", work.string()});
    // The failure belongs to that last call. The lines printed before it are still in the output
    // and are checked next.
    EXPECT_EQ(run.exitCode, kExitScriptFailed) << run.out;
    // Only the two commands with ResizeCanvas change the size. The shadow adds its offset and
    // blur: 40 + 4 + 3 = 47 and 30 + 5 + 3 = 38. The glow adds size and blur on both sides: 40 + 2
    // * 5 = 50 and 30 + 2 * 5 = 40.
    for (const char* line :
         {"levels 40x30\n", "adjustRgb 40x30\n", "adjustHsb 40x30\n", "contour 40x30\n", "colorize 40x30\n",
          "equalize 40x30\n", "selection 40x30\n", "dropShadow 47x38\n", "glow 50x40\n", "dropShadowEff 40x30\n"})
        EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
    EXPECT_TRUE(Contains(run.out, "'Parameter Bad'")) << run.out;
}

// The drawing, gradient, comparison and pixel commands are Media methods with their
// return values; hostile sizes and NaN end the script with the code's text, never a crash.
// Two installed devices name their format "PDF": the PDF writer takes the save and the
// Ghostscript reader the load, whichever the device host met first.
// A file a command reads besides its picture, and an include, that is missing or damaged is
// named as load names a missing file: by its virtual path and mount, never a native folder.
TEST_F(RenderhostTest, MissingOrDamagedFilesAreNamedByTheirVirtualPaths)
{
    const fs::path work = m_root / "work";
    // Two steps up from the program and down again: /b/bin/renderhost gives /b/Devices.
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::vector<std::string> options{"-wd", work.string(), "-propdir", (m_root / "props").string()};
    // Opens a try block that tail closes, so a call must stand between the two. Because the error
    // is caught and printed, these runs end with exit code 0.
    const std::string head = "var m = new Media();\nm.makeCanvas(Xs: 8, Ys: 8, FillColor: 0xffffff, RType: 'RGB-24');\n"
                             "try {\n";
    const std::string tail = "\n} catch (e) { print('caught: ' + e.message + '\\n'); }\n";
    const Outcome load = RunScript(head + "new Media().load(name: 'logo.png');" + tail, options);
    // "caught: " has 8 characters, which explains the 8 in the cut below: for "caught: 'x'\n" the
    // line end is at 11, and 11 - 0 - 8 = 3 characters remain, 'x' with its quotes.
    const size_t at = load.out.find("caught: ");
    ASSERT_NE(at, std::string::npos) << load.out;
    // The first line of the report, without the quotes around it.
    std::string said = load.out.substr(at + 8, load.out.find('\n', at) - at - 8);
    // The quotes are removed because the other commands may place the same text inside a longer
    // message.
    if (said.size() > 2 && said.front() == '\'' && said.back() == '\'')
        said = said.substr(1, said.size() - 2);
    ASSERT_TRUE(Contains(said, "logo.png (mount ")) << said;

    struct Case {
        const char* call;
    };
    const Case cases[] = {
        {"m.frameAdd(Name: 'logo.png');"},
        {"m.importChannel(Name: 'logo.png', Channel: 'Alpha');"},
        {"m.composite(Name: 'logo.png');"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunScript(head + c.call + tail, options);
        EXPECT_EQ(run.exitCode, kExitOk) << c.call << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "caught: ")) << c.call << "\n" << run.out;
        // What load said is the measure: each command must contain the very same text, so a change
        // in the wording of load does not break the test as long as all follow it.
        EXPECT_TRUE(Contains(run.out, said)) << c.call << "\n" << run.out;
    }

    // An enciphered include whose bytes were damaged.
    std::string damaged = "#VELUMI-ENC\n";
    // The bytes are computed, not random, so the file is the same in every run. The cast keeps the
    // low eight bits of each value.
    for (int i = 0; i < 64; ++i)
        damaged += static_cast<char>(i * 37 + 11);
    Write("work/damaged.dcb", damaged); // the runner's scripts mount is its working folder
    // Run passes this key to the runner. The error expected below is about the content of the file
    // and not about a key.
    m_environment.push_back({"VELUMI_SCRIPT_CIPHER_KEY", "a key for the test"});
    const Outcome include = RunScript("#include \"damaged.dcb\"\nprint('not reached\\n');\n", options);
    EXPECT_EQ(include.exitCode, kExitScriptFailed) << include.out;
    EXPECT_TRUE(Contains(include.out, "Invalid encrypted file: ")) << include.out;
    EXPECT_TRUE(Contains(include.out, "damaged.dcb (mount ")) << include.out;
    // Checked for both reports: the test's root folder is part of any native path to these files,
    // so finding it would mean that such a path was shown.
    for (const Outcome* run : {&load, &include})
        EXPECT_FALSE(Contains(run->out + run->err, m_root.string())) << run->out << run->err;
}

// A #link of a class a device brings loads nothing and the script goes on, with a warning;
// one of an extension that is not installed is the script's error, naming where it looked.
TEST_F(RenderhostTest, LinkOfADeviceClassGoesOnAndAMissingOneSaysWhereItLooked)
{
    const fs::path work = m_root / "work";
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::vector<std::string> options{"-wd", work.string(), "-propdir", (m_root / "props").string()};
    struct Case {
        const char* name;
        int exitCode;
        std::vector<std::string> said;
    };
    // The first two names are brought by devices, so the link is answered with a warning and the
    // script runs to its end. The third is unknown, and its message lists both names tried,
    // without and with ".xdv", and the folder behind the mount.
    const Case cases[] = {
        {"Gleaner", kExitOk, {"#link \"Gleaner\": the class comes with an installed device", "went on: function\n"}},
        {"cubic", kExitOk, {"#link \"cubic\": the class comes with an installed device", "went on: function\n"}},
        {"Nowhere",
         kExitScriptFailed,
         {"Could not find link library \"Nowhere\" (looked for devices:/Nowhere and devices:/Nowhere.xdv in the "
          "folder " +
          devices.string() + ")"}},
    };
    for (const Case& c : cases) {
        // Every case prints the type of Gleaner, not of the class it links. So "went on: function"
        // after linking "cubic" shows that a device's class is there without any link.
        const Outcome run = RunScript(
            std::string("#link \"") + c.name + "\"\n" + "print('went on: ' + typeof Gleaner + '\\n');\n", options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.out;
        for (const std::string& text : c.said)
            EXPECT_TRUE(Contains(run.out, text)) << c.name << ": " << text << "\n" << run.out;
    }
}

TEST_F(RenderhostTest, PdfSavedByTheWriterLoadsThroughTheReader)
{
    const fs::path work = m_root / "work";
    fs::create_directories(work);
    const std::string made =
        "convert -size 144x72 xc:'#3060c0' -type TrueColor -depth 8 '" + (work / "blue.tga").string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    // The devices of this build.
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    // A page has 72 points to the inch, so loading it at 72 dpi gives one pixel for each point,
    // and 144x72 must come back unchanged.
    const Outcome run = RunScript(R"(var m = new Media();
m.load({name: "blue.tga"});
m.save({name: "page.pdf"});
var p = new Media();
p.load({name: "page.pdf", Dpi: 72});
print("loaded " + p.getWidth() + "x" + p.getHeight() + " " + p.getPixel({X: 70, Y: 30}) + "\n");
)",
                                  {"-wd", work.string(), "-propdir", (m_root / "props").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // getPixel prints a decimal number, and to_string turns 0x3060c0 into the same form, 3170496.
    // The pixel asked for lies well inside the page, away from its edges.
    EXPECT_NE(run.out.find("loaded 144x72 " + std::to_string(0x3060c0)), std::string::npos) << run.out << run.err;
    // The shell returns the status of grep, the last command of the pipe. pdfinfo reads the file
    // independently of the engine, so writer and reader cannot agree on a wrong size unnoticed.
    const std::string info = "pdfinfo '" + (work / "page.pdf").string() + "' | grep -q 'Page size: *144 x 72 pts'";
    EXPECT_EQ(std::system(info.c_str()), 0) << "the writer made the file";
}

TEST_F(RenderhostTest, DrawingGradientComparisonAndPixelCommandsRunFromAScript)
{
    const fs::path work = m_root / "work";
    fs::create_directories(work);
    const std::string made =
        "convert -size 40x30 xc:'#808080' -type TrueColor -depth 8 '" + (work / "grey.tga").string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    // Each script starts from a fresh grey picture, so a hostile call cannot be disturbed by what
    // an earlier one drew.
    const std::string head = "var m = new Media();\nm.load({name: \"grey.tga\"});\n";
    // Covers two ends of the range: a pixel outside the picture reads as 0 without an error, and a
    // polygon of one million points, built from a joined text, has to be finished.
    const Outcome run =
        RunScript(head + R"(m.line({X1: 1, Y1: 1, X2: 30, Y2: 20, Width: 3, Smooth: true, Color: 0xff0000});
m.rectangle({X: 2, Y: 2, Xs: 10, Ys: 5, Fill: true, Color: 0x00ff00});
m.polygon({Points: "5,5;30,5;20,25", Fill: true, Smooth: true});
m.ellipse({X: 20, Y: 15, Rx: 8, Ry: 5, Width: 2});
m.arc({X: 20, Y: 15, Rx: 8, Ry: 5, StartAngle: 0, EndAngle: 90, Fill: true});
m.gradient({Adjust: false, Style: "Radial", Gradient: "Spectrum", Opacity: 128});
m.setResolution({Dpi: 300});
m.setPixel({X: 0, Y: 0, Color: 0x123456});
print("pixel " + m.getPixel({X: 0, Y: 0}) + " alpha " + m.getPixelTransparency({X: 0, Y: 0}) +
      " outside " + m.getPixel({X: -1, Y: 0}) + "\n");
var o = new Media();
o.load({name: "grey.tga"});
print("average " + o.getAverageColor() + "\n");
print("equal " + o.equal({Name: "grey.tga"}) + "\n");
var pts = [];
for (var k = 0; k < 1000000; ++k) pts.push((k % 50) + "," + ((k * 7) % 40));
o.polygon({Points: pts.join(";"), Fill: true});
print("million\n");
)",
                  {"-wd", work.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The colours are decimal: 0x123456 is 1193046, and the grey 0x808080 is 8421504. A comparison
    // of equal pictures returns the text "No Error" rather than true.
    for (const char* line :
         {"pixel 1193046 alpha 255 outside 0\n", "average 8421504\n", "equal No Error\n", "million\n"})
        EXPECT_TRUE(Contains(run.out, line)) << line << run.out;

    // Sizes at the ends of the 32-bit range must meet the pixel limit, and NaN must be refused by
    // the name of its parameter. The last case is the counterpart of the read above: setting a
    // pixel outside the picture is an error, while reading one is not.
    struct Hostile {
        const char* call;
        const char* reported;
    } hostile[] = {
        {"m.line({X1: -2147483648, Y1: 0, X2: 2147483647, Y2: 5});", "pixel limit"},
        {"m.ellipse({X: 5, Y: 5, Rx: 2147483647, Ry: 2147483647});", "pixel limit"},
        {"m.line({X1: 0, Y1: 0, X2: 5, Y2: 5, Width: NaN});", "Parameter \"Width\" is \"NaN\""},
        {"m.arc({X: 5, Y: 5, Rx: 4, Ry: 4, StartAngle: 0, EndAngle: NaN});", "Parameter \"EndAngle\" is \"NaN\""},
        {"m.rectangle({X: 5, Y: 5, Xs: 4, Ys: 4, Angle: NaN});", "Parameter \"Angle\" is \"NaN\""},
        {"m.polygon({Points: \"\"});", "Points holds no list"},
        {"m.setPixel({X: 99, Y: 0});", "'Parameter Bad'"},
    };
    for (const Hostile& h : hostile) {
        const Outcome bad = RunScript(head + h.call + "\n", {"-wd", work.string()});
        EXPECT_EQ(bad.exitCode, kExitScriptFailed) << h.call << "\n" << bad.out;
        EXPECT_TRUE(Contains(bad.out, h.reported)) << h.call << "\n" << bad.out;
    }
}

TEST_F(RenderhostTest, UnknownMediaMethodIsNamedAsAnUndefinedMember)
{
    // No device brings a method of this name, so the message must be the Media object's own,
    // neither the script engine's general "is not a function" nor the hint at a device that is not
    // installed.
    const Outcome run = RunScript("var m = new Media();\nm.noSuchMethod();\n");
    EXPECT_EQ(run.exitCode, kExitScriptFailed);
    EXPECT_TRUE(Contains(run.out, "'noSuchMethod' is an undefined member of the Media object")) << run.out;
    EXPECT_FALSE(Contains(run.out, "is not a function")) << run.out;
    EXPECT_FALSE(Contains(run.out, "which is not installed")) << run.out;
}

// The shipped configuration of a sanitized build finds no devices in the installation's
// folder: a device's command then says which device would bring it.
TEST_F(RenderhostTest, CommandOfADeviceNotInstalledNamesTheDevice)
{
    const Outcome run = RunScript("var m = new Media();\nm.drawText(Text: 'x');\n");
    EXPECT_EQ(run.exitCode, kExitScriptFailed);
    EXPECT_TRUE(Contains(run.out, "'drawText' is an undefined member of the Media object (a command of the device "
                                  "Glyphcast, which is not installed)"))
        << run.out;
}

TEST_F(RenderhostTest, PropertyListingMasksSecrets)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-i"}, {"-i", "-p", "default"}}) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_TRUE(Contains(run.out, "AdminPassword=********")) << run.out;
        EXPECT_FALSE(Contains(run.out, "tulip"));
        EXPECT_FALSE(Contains(run.out, "kelp"));
    }
}

TEST_F(RenderhostTest, MountListingNamesTheStandardMounts)
{
    const Outcome run = Run({"-V"});
    EXPECT_EQ(run.exitCode, kExitOk) << run.err;
    // The blank after each name keeps a longer word that merely begins with it from matching.
    for (const char* specifier : {"read ", "write ", "temp ", "scripts "})
        EXPECT_TRUE(Contains(run.out, specifier)) << specifier << "\n" << run.out;
}

TEST_F(RenderhostTest, PropertiesThenMountsWithBothSwitches)
{
    const Outcome run = Run({"-i", "-V"});
    EXPECT_EQ(run.exitCode, kExitOk);
    const size_t properties = run.out.find("AdminPassword=");
    const size_t mounts = run.out.find("scripts ");
    ASSERT_NE(properties, std::string::npos);
    ASSERT_NE(mounts, std::string::npos);
}

TEST_F(RenderhostTest, VersionSwitchPrintsVersion)
{
    const Outcome run = Run({"-v"});
    EXPECT_EQ(run.exitCode, kExitOk);
    EXPECT_EQ(run.out, "3.7.0.308.0\n");
}

TEST_F(RenderhostTest, BadCommandLinesPrintReasonAndUsageOnStandardError)
{
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // One bad item spoils the whole list, as "1,[4],12" shows, and the highest class accepted is
    // 7. "-1" after -T is taken as its value and refused as a class, not as a switch. A missing
    // folder is refused wherever -p stands and whichever mode is asked for.
    const Case cases[] = {
        {{"-x"}, "Invalid switch -x\n"},
        {{"stray"}, "Invalid parameter stray\n"},
        {{"-"}, "Invalid switch -\n"},
        {{"-i", "--bogus"}, "Invalid switch --bogus\n"},
        {{"-x", "-I"}, "Invalid switch -x\n"}, // nothing is installed after a bad switch
        // A priority list the engine would pass over item by item, starting one worker.
        {{"-T", "abc"}, "Invalid value abc for -T"},
        {{"-T", "1,,1"}, "Invalid value 1,,1 for -T"},
        {{"-T", "1,[x]"}, "Invalid value 1,[x] for -T"},
        {{"-T", "+"}, "Invalid value + for -T"},
        // A class the engine would clamp or drop: the pool would not be the one asked for.
        {{"-T", "9"}, "Invalid value 9 for -T: a priority class is a number from 0 to 7\n"},
        {{"-T", "8"}, "Invalid value 8 for -T: a priority class is a number from 0 to 7\n"},
        {{"-T", "-1"}, "Invalid value -1 for -T: a priority class is a number from 0 to 7\n"},
        {{"-T", "1,[4],12"}, "Invalid value 1,[4],12 for -T: a priority class"},
        // A switch without its value would run on the defaults (the server with 8 workers).
        {{"-T"}, "Missing value for -T\n"},
        {{"-p"}, "Missing value for -p\n"},
        {{"-i", "-p"}, "Missing value for -p\n"},
        {{"-i", "-u"}, "Missing value for -u\n"},
        // A properties folder that is not there would run without a device on the defaults.
        {{"-p", "missing"}, "Invalid value missing for -p: no such folder\n"},
        {{"-p", "missing", "-i"}, "Invalid value missing for -p: no such folder\n"},
        {{"-V", "-p", "missing"}, "Invalid value missing for -p: no such folder\n"},
        {{"-S", "-p", "missing"}, "Invalid value missing for -p: no such folder\n"},
        {{"-p", (m_root / "work" / "file").string(), "-i"}, "for -p: not a folder\n"},
    };
    // The table above only holds the path; the file has to exist before the first run, so that
    // "not a folder" is told apart from "no such folder".
    Write("work/file", "not a folder");
    for (const Case& c : cases) {
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.exitCode, kExitUsage);
        // Reason and usage are both expected on standard error, and standard output must stay
        // empty, so a caller that reads the output sees nothing from a refused command line.
        EXPECT_TRUE(Contains(run.err, c.reason)) << run.err;
        EXPECT_TRUE(Contains(run.err, "usage: renderhost [-p PropertiesPath] [-P PREFIX] [-T LIST] ")) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(RenderhostTest, HelpPrintsUsageOnStandardOutput)
{
    for (const char* help : {"--help", "-h"}) {
        // The folder "x" does not exist and alone would be refused; a request for help anywhere on
        // the line wins over that.
        const Outcome run = Run({"-p", "x", help});
        EXPECT_EQ(run.exitCode, kExitOk) << help;
        EXPECT_TRUE(Contains(run.out, "usage: renderhost [-p PropertiesPath] [-P PREFIX] [-T LIST] ")) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

// Every program's help: exit 0, the usage on standard output, nothing on standard error,
// the options it takes and none that do not exist here.
TEST_F(RenderhostTest, EveryProgramsHelpIsTrueAndSucceeds)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string shows;
    };
    // The texts name options that a user would look for, one per row. Both programs are asked, and
    // the runner mode has a help of its own.
    const Case cases[] = {
        {RENDERHOST_PROGRAM, {"--help"}, "-U                 removes that unit"},
        {RENDERHOST_PROGRAM, {"--help"}, "-T LIST"},
        {RHCLIENT_PROGRAM, {"--help"}, "usage: rhclient [-H host] [-P port] URL"},
        {RHCLIENT_PROGRAM, {"-h"}, "-o file     writes the answer's bytes"},
        {RHCLIENT_PROGRAM, {"ping", "--help"}, "rhclient [-H host] [-P port] ping"},
        {RENDERHOST_PROGRAM, {"-scriv", "--help"}, "-info v|p|f|x"},
    };
    for (const Case& c : cases) {
        // Run starts whatever m_program holds, so it is set anew for each row.
        m_program = c.program;
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.exitCode, kExitOk) << c.program << " " << c.args.back();
        EXPECT_TRUE(Contains(run.out, c.shows)) << run.out;
        EXPECT_FALSE(Contains(run.out, "win32")) << run.out;
        EXPECT_FALSE(Contains(run.out, "Uinstall")) << run.out;
        EXPECT_EQ(run.err, "") << c.program;
    }
}

// Where a user goes wrong, the message says where: a client aimed at a port nobody
// listens on, a server whose port is taken, a request script that does not exist.
TEST_F(RenderhostTest, ErrorsNameWhereTheyHappened)
{
    // The port is only known to be free at this moment; nothing is bound to it, so the client's
    // attempt to connect is refused.
    const int closed = servertest::FreePort();
    m_program = RHCLIENT_PROGRAM;
    Outcome run = Run({"-P", std::to_string(closed), "ping"});
    EXPECT_EQ(run.exitCode, kExitFailed);
    EXPECT_TRUE(Contains(run.err, "cannot connect to 127.0.0.1:" + std::to_string(closed))) << run.err;
    EXPECT_TRUE(Contains(run.err, "is a server listening there?")) << run.err;

    m_program = RENDERHOST_PROGRAM;
    run = Run({"-u", "/rhost/examples/nosuch.dct?x=1"});
    // A request run by -u has its own exit code, 3, apart from the 1 and 2 of the other failures.
    // The script is named by its mount path.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(Contains(run.err, "Request script not found: scripts:/examples/nosuch.dct")) << run.err;

    const int taken = servertest::FreePort();
    // The test's own socket occupies the port. It stays open until Run has returned, since closing
    // it earlier would let the server start and Run would then wait for it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(taken));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The Sys folder is found three steps up from the program: /i/out/bin/renderhost gives /i/Sys.
    // It is set here because this configuration comes from a folder of the test and not from the
    // installation.
    Write("props/local.properties",
          "MediaSocketPort=" + std::to_string(taken) + "\nMediaSocketBindAddress=127.0.0.1\nSysPath=" +
              (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string() + "\n");
    run = Run({"-p", (m_root / "props").string()});
    ::close(holder);
    EXPECT_EQ(run.exitCode, 70);
    EXPECT_TRUE(Contains(run.err, "on port " + std::to_string(taken) + ": the port is in use")) << run.err;
}

// A request parameter the URL lacks reads as null; the command given it names that
// parameter, never the path "read:/null". Outside a request only the command's own
// parameter is named.
TEST_F(RenderhostTest, ValuelessArgumentsNameTheRequestParameterTheUrlLacks)
{
    // The script reads "w" first and gives it a default, then reads "src" without one, so a
    // missing "w" does no harm by itself.
    Write("scripts/pick.dct", "var w = req.getParameter('w') || '10';\n"
                              "new Media().load({name: req.getParameter('src'), MaxWidth: w});\n");
    Write("props/local.properties",
          "ScriptsPath=" + (m_root / "scripts").string() + "\nSysPath=" +
              (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string() + "\n");
    const std::string props = (m_root / "props").string();
    struct Case {
        std::vector<std::string> args;
        std::string script; // for -scriv
        std::string named;
    };
    // With "?w=5" only "src" is missing and is named alone. With "?x=5" both are missing and are
    // listed in the order in which the script read them, "w" before "src", although only "src" led
    // to the null. The last two rows run without a request, so no request parameter is mentioned.
    const Case cases[] = {
        {{"-p", props, "-u", "/rhost/pick.dct?w=5"},
         "",
         "Parameter \"name\" of load() is null: the request URL has no parameter \"src\""},
        {{"-p", props, "-u", "/rhost/pick.dct?x=5"},
         "",
         "Parameter \"name\" of load() is null: the request URL has no parameter \"w\", \"src\""},
        {{}, "var m = new Media();\nm.scale({Xs: undefined});\n", "'Parameter \"Xs\" of scale() is undefined'"},
        {{}, "var m = new Media();\nm.save({name: null});\n", "'Parameter \"name\" of save() is null'"},
    };
    for (const Case& c : cases) {
        // An empty script marks the rows that go through -u; the others are written to a file and
        // run with -scriv.
        const Outcome run = c.script.empty() ? Run(c.args) : RunScript(c.script);
        const std::string all = run.out + run.err;
        EXPECT_NE(run.exitCode, kExitOk) << all;
        EXPECT_TRUE(Contains(all, c.named)) << all;
        EXPECT_FALSE(Contains(all, "null\"")) << all;
        // The null must be caught before it is turned into a file name, or the message would
        // complain of a file called "null".
        EXPECT_FALSE(Contains(all, "read:/null")) << all;
    }
}

// A text that is no number, given for a numeric parameter of a command or of the format a
// save picks, is refused with its name and text; numbers written as texts, percentages,
// hexadecimal colours and booleans still pass.
TEST_F(RenderhostTest, TextsThatAreNoNumbersAreRefusedForNumericParameters)
{
    const fs::path work = m_root / "work";
    const std::string made =
        "convert -size 40x30 xc:'#808080' -type TrueColor -depth 8 '" + (work / "grey.tga").string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::vector<std::string> options{"-wd", work.string(), "-propdir", (m_root / "props").string()};
    // Loaded anew for each call, so a refused command cannot affect the next case.
    const std::string head = "var m = new Media();\nm.load({name: \"grey.tga\"});\n";

    // The forms that must keep working: a number as text, a percentage, a fraction where pixels
    // are meant, hexadecimal texts ("0x10" is 16), a boolean, and a number with blanks around it.
    const Outcome passed = RunScript(head + R"(m.save({name: "q.jpg", Quality: "90"});
m.scale({Xs: "50%", Constrain: true});
m.scale({Xs: 10.5, Ys: "0x10"});
m.rectangle({X: 1, Y: 1, Xs: 3, Ys: 3, Fill: true, Color: "0xff00ff"});
m.save({name: "p.png", CompressionLevel: " 9 "});
print("passed\n");
)",
                                     options);
    EXPECT_EQ(passed.exitCode, kExitOk) << passed.out << passed.err;
    EXPECT_TRUE(Contains(passed.out, "passed\n")) << passed.out;

    struct Case {
        const char* call;
        const char* refusal;
    };
    // The first two rows concern parameters of the file format, the others those of the command.
    // "9x" begins with a digit and is still refused, so the whole text has to be a number. NaN is
    // a number by type but is refused with the same words.
    const Case cases[] = {
        {"m.save({name: \"out.jpg\", Quality: \"high\"});", "Parameter \"Quality\" is \"high\", which is not a number"},
        {"m.save({name: \"out.png\", CompressionLevel: \"9x\"});",
         "Parameter \"CompressionLevel\" is \"9x\", which is not a number"},
        {"m.scale({Xs: \"wide\"});", "Parameter \"Xs\" is \"wide\", which is not a number"},
        {"m.rectangle({X: 1, Y: 1, Xs: 3, Ys: 3, Color: \"red\"});",
         "Parameter \"Color\" is \"red\", which is not a number"},
        {"m.line({X1: 0, Y1: 0, X2: 5, Y2: 5, Width: NaN});", "Parameter \"Width\" is \"NaN\", which is not a number"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunScript(head + c.call + "\n", options);
        EXPECT_EQ(run.exitCode, kExitScriptFailed) << c.call << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, c.refusal)) << c.call << "\n" << run.out << run.err;
    }
    EXPECT_FALSE(fs::exists(work / "out.jpg")) << "nothing is written with a refused parameter";
    EXPECT_FALSE(fs::exists(work / "out.png"));
}

// A three-page file saved in a format of one picture keeps its first page, or the first
// page the save names, and the log says which of the pages it meant were left out; a
// format of several frames keeps them all and says nothing.
TEST_F(RenderhostTest, SaveOfOneFrameNamesTheFramesLeftOut)
{
    const fs::path work = m_root / "work";
    // Three pages of one plain colour each, so the first pixel of a saved file is enough to tell
    // which page it came from.
    const std::string made = "convert -size 40x30 xc:red xc:lime xc:blue '" + (work / "three.tif").string() + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    const fs::path devices = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path() / "Devices";
    Write("props/local.properties", "ExternalDevicePath=" + devices.string() + "\n");
    const std::vector<std::string> options{"-wd", work.string(), "-propdir", (m_root / "props").string()};
    struct Case {
        // Pages chosen at the load are counted anew from 1. Loading "2-3" gives a picture of two
        // frames, so the warning says "frame 1 of 2" although the page saved is the second one of
        // the file.
        const char* load;
        const char* save;
        const char* file;    // what the save wrote
        // Red is "100", lime "010" and blue "001".
        const char* colour;  // its first pixel's red, green and blue above half: the page saved
        const char* warning; // empty: none
    };
    // The pages are red, lime and blue; a save that names frames writes the first it names.
    const Case cases[] = {
        {"{name: \"three.tif\"}", "{name: \"out.png\"}", "out.png", "100",
         "Only frame 1 of 3 was saved: PNG holds one frame; frames 2-3 were left out\n"},
        {"{name: \"three.tif\"}", "{name: \"out.jpg\"}", "out.jpg", "100",
         "Only frame 1 of 3 was saved: JPEG holds one frame; frames 2-3 were left out\n"},
        {"{name: \"three.tif\"}", "{name: \"out.bmp\"}", "out.bmp", "100",
         "Only frame 1 of 3 was saved: BMP holds one frame; frames 2-3 were left out\n"},
        {"{name: \"three.tif\", pages: \"2-3\"}", "{name: \"two.png\"}", "two.png", "010",
         "Only frame 1 of 2 was saved: PNG holds one frame; frame 2 was left out\n"},
        {"{name: \"three.tif\", pages: \"3\"}", "{name: \"one.png\"}", "one.png", "001", ""},
        {"{name: \"three.tif\"}", "{name: \"second.png\", Frame: 2}", "second.png", "010", ""},
        {"{name: \"three.tif\"}", "{name: \"second.jpg\", Frame: 2}", "second.jpg", "010", ""},
        {"{name: \"three.tif\"}", "{name: \"second.bmp\", Frame: 2}", "second.bmp", "010", ""},
        {"{name: \"three.tif\"}", "{name: \"later.png\", Frames: \"2-3\"}", "later.png", "010",
         "Only frame 2 of 3 was saved: PNG holds one frame; frame 3 was left out\n"},
        {"{name: \"three.tif\"}", "{name: \"ends.bmp\", Frames: \"1,3\"}", "ends.bmp", "100",
         "Only frame 1 of 3 was saved: BMP holds one frame; frame 3 was left out\n"},
    };
    for (const Case& c : cases) {
        const Outcome run =
            RunScript(std::string("var m = new Media();\nm.load(") + c.load + ");\nm.save(" + c.save + ");\n", options);
        EXPECT_EQ(run.exitCode, kExitOk) << c.save << run.out << run.err;
        // Where no warning is expected, the common beginning "Only frame" must be missing, which
        // catches a warning of any wording after it.
        if (*c.warning)
            EXPECT_TRUE(Contains(run.out + run.err, c.warning)) << c.save << "\n" << run.out << run.err;
        else
            EXPECT_FALSE(Contains(run.out + run.err, "Only frame")) << c.save << "\n" << run.out << run.err;
        // convert prints a 0 or 1 for each of red, green and blue, and the shell compares the
        // three digits with the expected ones. The limit of one half leaves room for the small
        // colour changes of JPEG.
        const std::string pixel = "test \"$(convert '" + (work / c.file).string() +
                                  "' -format '%[fx:p{0,0}.r>0.5]%[fx:p{0,0}.g>0.5]%[fx:p{0,0}.b>0.5]' info:)\" = '" +
                                  c.colour + "'";
        EXPECT_EQ(std::system(pixel.c_str()), 0) << c.save << " saves the page of colour " << c.colour;
    }

    // The colours are reduced before the GIF is saved, a format of at most 256 colours. Both
    // formats can hold several frames, so neither save may warn.
    const Outcome gif = RunScript("var m = new Media();\nm.load({name: \"three.tif\"});\nm.reduce({Colors: 16});\n"
                                  "m.save({name: \"all.gif\"});\nm.save({name: \"all.pdf\"});\n",
                                  options);
    EXPECT_EQ(gif.exitCode, kExitOk) << gif.out << gif.err;
    EXPECT_FALSE(Contains(gif.out + gif.err, "Only frame")) << gif.out << gif.err;
    // identify prints the number of frames once for each frame, so only the first line is
    // compared.
    const std::string frames =
        "test \"$(identify -format '%n\\n' '" + (work / "all.gif").string() + "' | head -1)\" = 3";
    EXPECT_EQ(std::system(frames.c_str()), 0) << "every frame is in the GIF";
}

// "default" names the installation's folder, in any case: the listing is the shipped one.
TEST_F(RenderhostTest, PropertiesSwitchDefaultNamesTheShippedFolder)
{
    for (const char* folder : {"default", "DEFAULT"}) {
        const Outcome run = Run({"-i", "-p", folder});
        EXPECT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_TRUE(Contains(run.out, "ScriptCipherKey=********")) << run.out;
    }
}

// -I and -U into a unit folder of the test's own: no systemctl runs (systemd manages
// only its default folder), the unit passes systemd's own check, a second install is
// refused, and -U removes it once.
TEST_F(RenderhostTest, InstallWritesAUnitSystemdAcceptsAndUninstallRemovesIt)
{
    const fs::path units = m_root / "units";
    fs::create_directories(units);
    // Stays in place for every later Run of this test, so -U looks in the same folder that -I
    // wrote to.
    m_environment = {{kUnitFolderVariable, units.string()}};
    const fs::path unit = units / kServiceUnitName;
    // The blank needs quoting in the unit, and "%h" would be replaced by systemd unless its
    // percent sign is doubled. The folder is not created: installing does not require it to exist.
    const std::string props = (m_root / "my props %h").string();

    const Outcome installed = Run({"-I", "-U", "-p", props});
    EXPECT_EQ(installed.exitCode, kExitOk) << installed.out << installed.err;
    EXPECT_TRUE(Contains(installed.out, "Velumi Renderhost installed\n")) << installed.out;
    // What was written, whom it runs as, and what is left to run (the account only when
    // this machine lacks it).
    const bool accountExists = ::getpwnam(kServiceAccount) != nullptr;
    for (const std::string& line :
         std::vector<std::string>{"Wrote the unit " + unit.string() + "; it runs renderhost as the account velumi.\n",
                                  "Still to run, as root, where systemd reads that folder:\n",
                                  "  systemctl daemon-reload && systemctl enable VelumiRenderhost.service\n",
                                  "  systemctl start VelumiRenderhost.service\n"})
        EXPECT_TRUE(Contains(installed.out, line)) << line << installed.out;
    // The line about creating the account depends on the machine, so it is compared with the
    // lookup above and the test holds with or without the account.
    EXPECT_EQ(Contains(installed.out, "  useradd --system --no-create-home --shell /usr/sbin/nologin velumi\n"),
              !accountExists)
        << installed.out;
    ASSERT_TRUE(fs::exists(unit)) << "-I -U installs and does not uninstall";
    const std::string text = ReadAll(unit);
    // The unit names the program by its resolved path, so links in the path of this build must be
    // resolved before comparing.
    const std::string program = fs::canonical(RENDERHOST_PROGRAM).string();
    // The lines that matter to systemd and to the server. The last one shows the properties folder
    // with its percent sign doubled and each word in quotes of its own.
    for (const std::string& line : std::vector<std::string>{
             "Type=notify\n", "User=velumi\n", "KillMode=mixed\n", "Delegate=yes\n", "Restart=on-failure\n",
             "StateDirectory=velumi\n", "Environment=XDG_DATA_HOME=/var/lib\n", "LimitNICE=-10\n",
             "SyslogIdentifier=VelumiRenderhost\n", "Wants=VelumiSystemMonitor.service\n",
             "WorkingDirectory=" + fs::path(program).parent_path().string() + "\n",
             "ExecStart=\"" + program + "\" \"-S\" \"-p\" \"" + (m_root / "my props %%h").string() + "\"\n"})
        EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
    // Exactly mode 0644: any account may read the unit, and only its owner may write it. The mask
    // leaves out the set-user, set-group and sticky bits.
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    const std::string verify =
        "systemd-analyze verify '" + unit.string() + "' > '" + (m_root / "verify.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << ReadAll(m_root / "verify.txt");
    // systemd-analyze can warn and still exit with 0, so its output has to be empty as well.
    EXPECT_EQ(ReadAll(m_root / "verify.txt"), "") << "systemd-analyze warns of nothing";

    const Outcome again = Run({"-I"});
    EXPECT_EQ(again.exitCode, kExitFailed);
    EXPECT_TRUE(Contains(again.out, "CreateService failed - File exists")) << again.out;
    EXPECT_TRUE(Contains(again.out, "the unit " + unit.string() + " exists; run renderhost -U first to remove it\n"))
        << again.out;
    // The second install was given no properties folder, so its text would differ; an equal text
    // shows that the first unit is untouched.
    EXPECT_EQ(ReadAll(unit), text) << "an installed unit is never overwritten";

    const Outcome removed = Run({"-U"});
    EXPECT_EQ(removed.exitCode, kExitOk) << removed.out;
    EXPECT_TRUE(Contains(removed.out, "Velumi Renderhost removed.\n")) << removed.out;
    EXPECT_TRUE(Contains(removed.out, "systemctl daemon-reload")) << removed.out;
    EXPECT_FALSE(Contains(removed.out, "Stopping")) << "nothing to stop without systemd";
    EXPECT_FALSE(fs::exists(unit));
    // Nothing else may remain, neither a temporary nor a link made during the install.
    for (const auto& entry : fs::directory_iterator(units))
        ADD_FAILURE() << "left behind: " << entry.path();

    // The service runs in the program's folder: a relative properties folder is written
    // as the absolute one it names here.
    ASSERT_EQ(Run({"-I", "-p", "rel props"}).exitCode, kExitOk);
    // Run starts the program in the work folder, so "rel props" must come out as the path below
    // it.
    EXPECT_TRUE(Contains(ReadAll(unit), "\"-p\" \"" + (m_root / "work/rel props").string() + "\"\n")) << ReadAll(unit);
    ASSERT_EQ(Run({"-U"}).exitCode, kExitOk);

    // The unit was removed two steps earlier. Removing it again is a failure with a system-like
    // reason, not a silent success.
    const Outcome missing = Run({"-U"});
    EXPECT_EQ(missing.exitCode, kExitFailed);
    EXPECT_TRUE(Contains(missing.out, "OpenService failed - No such file or directory (0x2)")) << missing.out;
}

// A configuration the engine refuses (a derived path set by hand) stops every mode that
// starts it with exit code 1, never 0.
TEST_F(RenderhostTest, EngineThatDoesNotStartExitsOne)
{
    Write("bad/paths.properties", "MediaResultsPath=" + (m_root / "shared").string() + "\n");
    const std::string bad = (m_root / "bad").string();
    struct Case {
        std::vector<std::string> args;
        const char* printed;
    };
    // The same refusal in three modes: server, listing and service. The service form starts with
    // "<3>", the prefix by which systemd's journal recognises a line of error priority.
    const Case cases[] = {
        {{"-p", bad}, "Failed to initialize renderhost (65535)!\n"},
        {{"-p", bad, "-i"}, "Failed to initialize renderhost (65535)!\n"},
        {{"-S", "-p", bad}, "<3>Failed to initialize renderhost!\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.exitCode, kExitFailed) << c.args.back();
        // Compared as a whole, so no second report of the same failure may follow the first.
        EXPECT_EQ(run.err, c.printed);
    }
}

TEST(ServiceUnit, CommandLineWordsReachTheServerUnchanged)
{
    // Every word is put in double quotes, even an empty one, which would otherwise vanish from the
    // command line. Quotes and backslashes get a backslash before them; percent and dollar signs
    // are doubled, since systemd expands both.
    struct Case {
        const char* word;
        const char* quoted;
    };
    // clang-format off
    const Case cases[] = {
        {"/opt/velumi/bin/renderhost", "\"/opt/velumi/bin/renderhost\""},
        {"/a b/c",                     "\"/a b/c\""},
        {"say \"hi\"",                 "\"say \\\"hi\\\"\""},
        {"back\\slash",                "\"back\\\\slash\""},
        {"%h and $HOME",               "\"%%h and $$HOME\""},
        {"",                           "\"\""},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(QuoteUnitWord(c.word), c.quoted) << c.word;
    // A line feed would end the line inside the unit file. Words with such control characters, a
    // tab among them, have no accepted form here, and an empty text is the refusal.
    EXPECT_EQ(ServiceUnitText("/opt/a\nb/renderhost", {}, "velumi"), "");
    EXPECT_EQ(ServiceUnitText("/opt/renderhost", {"-p", "x\ty"}, "velumi"), "");
    // The working folder is the program's folder. It is written without quotes, but its percent
    // sign is doubled all the same.
    EXPECT_TRUE(Contains(ServiceUnitText("/opt/50%/renderhost", {}, "velumi"), "WorkingDirectory=/opt/50%%\n"));
}

// The service account is not the tree's owner, so the others' bits decide: a build
// below a closed home folder is refused with the folder named.
TEST_F(RenderhostTest, ServiceAccountMustReachTheProgram)
{
    // An account that does not own the tree, used as user and as group, so that neither the
    // owner's nor the group's bits apply to it.
    const uid_t nobody = 65534;
    const fs::path tree = m_root / "home" / "bin";
    fs::create_directories(tree);
    std::ofstream(tree / "renderhost") << "#!/bin/sh\n";
    std::ofstream(tree / "libpixmill.so") << "x";
    ::chmod((tree / "renderhost").c_str(), 0755);
    ::chmod((tree / "libpixmill.so").c_str(), 0644);
    ::chmod((m_root / "home").c_str(), 0755);
    ::chmod(tree.c_str(), 0755);
    const std::string program = (tree / "renderhost").string();
    // The starting point: with these modes nothing is in the way and the reason is empty. Each
    // case below spoils one mode only.
    EXPECT_EQ(ProgramUnreachableReason(program, nobody, nobody), "");
    struct Case {
        fs::path path;
        mode_t mode;
        std::string named;
    };
    // Each mode takes away one right of the others: 0700 on the upper folder stops passing
    // through; 0711 on the program's folder still lets them pass but not read it; 0700 on the
    // program stops running it; 0600 on the library beside it stops reading it. The message must
    // name the exact path.
    const Case cases[] = {
        {m_root / "home", 0700, "cannot pass through " + (m_root / "home").string() + " (mode 0700)"},
        {tree, 0711, "cannot read " + tree.string()},
        {tree / "renderhost", 0700, "cannot run " + program},
        {tree / "libpixmill.so", 0600, "cannot read " + (tree / "libpixmill.so").string()},
    };
    for (const Case& c : cases) {
        // Holds the mode for putting it back at the end of the round, so that the cases stay
        // independent, and also the owner for the second check. The mask 07777 drops the file
        // type, which st_mode holds as well.
        struct stat before;
        ::stat(c.path.c_str(), &before);
        ::chmod(c.path.c_str(), c.mode);
        EXPECT_TRUE(Contains(ProgramUnreachableReason(program, nobody, nobody), c.named))
            << ProgramUnreachableReason(program, nobody, nobody);
        // Its owner may: the owner's bits count for the owner.
        EXPECT_EQ(ProgramUnreachableReason(program, before.st_uid, before.st_gid), "") << c.path;
        ::chmod(c.path.c_str(), before.st_mode & 07777);
    }
}

TEST(ParseSwitchValue, TakesOrRefusesEachType)
{
    // A number must use up the whole text, so "42x", "2.5." and the empty text are refused with a
    // message. Type 7 is none of the known ones and is refused without a message.
    struct Case {
        uint32_t type;
        const char* text;
        bool taken;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {kSwitchFlag,    "Yes",  true,  ""},
        {kSwitchFlag,    "no",   true,  ""},
        {kSwitchInteger, "42",   true,  ""},
        {kSwitchInteger, "42x",  false, "Could not completely parse 42x as integer\n"},
        {kSwitchInteger, "",     false, "Could not completely parse  as integer\n"},
        {kSwitchDouble,  "2.5",  true,  ""},
        {kSwitchDouble,  "2.5.", false, "Could not completely parse 2.5. as double\n"},
        {kSwitchText,    "abc",  true,  ""},
        {7,              "abc",  false, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SwitchEntry entry{'z', c.type};
        char* buffer = nullptr;
        size_t size = 0;
        // The messages go to a stream in memory. Buffer and size are valid only after the stream
        // is flushed or closed, so fclose comes before the comparison, and the buffer is freed by
        // the caller.
        FILE* errors = ::open_memstream(&buffer, &size);
        EXPECT_EQ(ParseSwitchValue(entry, c.text, errors), c.taken) << c.text;
        std::fclose(errors);
        EXPECT_EQ(std::string(buffer, size), c.message);
        std::free(buffer);
    }
    // The table only shows whether a text is taken; from here on the stored values are checked.
    // "1" is another way of saying yes.
    SwitchEntry flag{'i', kSwitchFlag};
    ParseSwitchValue(flag, "1", stderr);
    EXPECT_TRUE(flag.flag);
    SwitchEntry text{'p', kSwitchText};
    const char* value = "folder";
    ParseSwitchValue(text, value, stderr);
    EXPECT_EQ(text.text, value);
}

using servertest::AcceptsWithin;
using servertest::HeldPort;

class RenderhostServerTest : public RenderhostTest {
protected:
    // Settings of a server on the given port without any worker: it accepts connections and
    // answers a ping or a status request, but cannot run a script. Returns the folder, which is
    // what -p expects, not the file.
    fs::path Properties(int port)
    {
        Write("props/local.properties",
              "MediaSocketPort=" + std::to_string(port) +
                  "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=none\nSysPath={install}/Sys\n");
        return m_root / "props";
    }

    // Returns at once, before the port is open, so the caller waits with AcceptsWithin. The caller
    // also has to stop the server and wait for it. Its output is not redirected and appears among
    // the test's own.
    pid_t Start(const fs::path& properties)
    {
        const std::string data = (m_root / "data").string();
        const std::string tmp = (m_root / "tmp").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execl(RENDERHOST_PROGRAM, RENDERHOST_PROGRAM, "-p", properties.c_str(), static_cast<char*>(nullptr));
            ::_exit(121);
        }
        return pid;
    }

    static int WaitFor(pid_t pid, std::chrono::seconds wait) { return servertest::WaitForExit(pid, wait); }

    // Properties of a server on a free port that runs this test's own scripts folder; the port.
    int ScriptsServerPort()
    {
        // Holding a port and letting it go yields a number that was free a moment ago; it must be
        // released before the server can bind it.
        HeldPort probe;
        const int port = probe.port;
        probe.Release();
        const fs::path sys = fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys";
        // In contrast to Properties this sets a worker priority, so scripts can be run. The worker
        // connects some time after the port opens, and callers must allow for that.
        Write("props/local.properties",
              "MediaSocketPort=" + std::to_string(port) +
                  "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=+3\nScriptsPath=" +
                  (m_root / "scripts").string() + "\nSysPath=" + sys.string() + "\n");
        return port;
    }
};

TEST_F(RenderhostServerTest, ServerThatCannotBindPrintsWhyAndExits70)
{
    // Keeps the port occupied through both rounds, so it has to outlive the loop.
    HeldPort taken;
    // The plain start and the service mode must report the same failure in the same way. The empty
    // text stands for no extra switch.
    for (const char* mode : {"", "-S"}) {
        std::vector<std::string> args{"-p", Properties(taken.port).string()};
        if (*mode)
            args.push_back(mode);
        const Outcome run = Run(args);
        EXPECT_EQ(run.exitCode, 70) << mode;
        // 98 is Linux's number for an address already in use.
        EXPECT_TRUE(Contains(run.err, "Error:98 Unable to bind socket on port " + std::to_string(taken.port)))
            << run.err;
        EXPECT_EQ(run.out, "") << mode;
    }
}

TEST_F(RenderhostServerTest, SignalStopsTheServerWhosePortIsFreeAtOnce)
{
    HeldPort probe;
    const int port = probe.port;
    probe.Release();
    const fs::path properties = Properties(port);
    // Both rounds use one port, so the second server can start only if the first has really given
    // it up.
    for (int signal : {SIGTERM, SIGINT}) {
        const pid_t pid = Start(properties);
        ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(30))) << "signal " << signal;
        const std::string ping = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " ping";
        EXPECT_EQ(std::system((ping + " > /dev/null").c_str()), 0);
        // These client checks do not depend on the signal and are made in the first round only.
        if (signal == SIGTERM) {
            const std::string client = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port);
            const fs::path out = m_root / "client.txt";
            EXPECT_EQ(std::system((client + " status > '" + out.string() + "'").c_str()), 0);
            EXPECT_NE(ReadAll(out).find("workers 0"), std::string::npos) << ReadAll(out);
            // A refused file is an error on standard error and exit code 1; usage is 2.
            EXPECT_EQ(WEXITSTATUS(std::system((client + " get ../x -b 3 2> /dev/null").c_str())), 1);
            EXPECT_EQ(WEXITSTATUS(std::system((client + " 2> /dev/null").c_str())), 2);
            // The server runs without workers, so a script request must be answered with an error
            // and not be left waiting.
            EXPECT_EQ(WEXITSTATUS(std::system((client + " '/rhost/a.dct' 2> '" + out.string() + "'").c_str())), 1);
            EXPECT_NE(ReadAll(out).find("No worker serves"), std::string::npos) << ReadAll(out);
        }
        ::kill(pid, signal);
        // Exit code 0 shows an orderly stop; a server ended by the signal itself would give
        // another code.
        EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0) << "signal " << signal;
        EXPECT_FALSE(servertest::Accepts(port));
    }
}

// A worker keeps what it compiled between requests: a script changed between two
// requests answers with its new text, a syntax error added is answered as the error, and
// the repaired script answers again.
TEST_F(RenderhostServerTest, AChangedRequestScriptIsRunAsItIsNow)
{
    const int port = ScriptsServerPort();
    Write("scripts/answer.dct", "resp.writeLine('first');\n");
    const pid_t pid = Start(m_root / "props");
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(30)));
    // Gives the answer, or the word "failed" when the client's exit code is not 0, so one
    // comparison covers both. What the client wrote to standard error is stored on request, which
    // serves the retry loop and the failure messages.
    const auto ask = [&](std::string* err) {
        const fs::path out = m_root / "answer.txt";
        const fs::path errors = m_root / "answer-errors.txt";
        const std::string command = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) +
                                    " '/rhost/answer.dct?nc=1' > '" + out.string() + "' 2> '" + errors.string() + "'";
        const int status = std::system(command.c_str());
        if (err)
            *err = ReadAll(errors);
        return WEXITSTATUS(status) == 0 ? ReadAll(out) : std::string("failed");
    };
    std::string err;
    // The worker connects after the server is ready.
    std::string answer = ask(&err);
    // Tries again for at most 300 times 100 ms, 30 seconds, and only while the error says that no
    // worker is there. Any other error ends the loop at once and fails the comparison below.
    for (int i = 0; i < 300 && Contains(err, "No worker serves"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = ask(&err);
    }
    EXPECT_EQ(answer, "first\n") << err;
    // Asked again without a change: what the worker kept from the first request must give the same
    // answer.
    EXPECT_EQ(ask(&err), "first\n") << err;
    Write("scripts/answer.dct", "resp.writeLine('second');\n");
    EXPECT_EQ(ask(&err), "second\n") << err;
    // Same size, another text: the file's version still tells them apart.
    Write("scripts/answer.dct", "resp.writeLine('third!');\n");
    EXPECT_EQ(ask(&err), "third!\n") << err;
    Write("scripts/answer.dct", "resp.writeLine('x' +);\n");
    EXPECT_EQ(ask(&err), "failed");
    // The syntax error has to reach the client as the answer to its request; the server and its
    // worker must remain usable for the next one.
    EXPECT_TRUE(Contains(err, "SyntaxError")) << err;
    Write("scripts/answer.dct", "resp.writeLine('third!');\n");
    // The text is the one that ran before the error, so neither the failed version nor a
    // remembered failure may stand in its way.
    EXPECT_EQ(ask(&err), "third!\n") << err;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0);
}

// Several URLs go over one persistent connection in turn, each answer printed as a
// single request's; the first error answer ends the run with exit code 1.
TEST_F(RenderhostServerTest, ClientSendsSeveralUrlsOverOneConnection)
{
    const int port = ScriptsServerPort();
    Write("scripts/a.dct", "resp.writeLine('a ' + req.getParameter('n'));\n");
    Write("scripts/b.dct", "resp.writeLine('b');\n");
    const pid_t pid = Start(m_root / "props");
    ASSERT_TRUE(AcceptsWithin(port, std::chrono::seconds(30)));
    const fs::path out = m_root / "answers.txt";
    const fs::path errors = m_root / "errors.txt";
    // Returns the client's exit code. The shell empties both files at each call, so they hold the
    // last run only.
    const auto ask = [&](const std::string& urls) {
        const std::string command = std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " " + urls +
                                    " > '" + out.string() + "' 2> '" + errors.string() + "'";
        return WEXITSTATUS(std::system(command.c_str()));
    };
    // The worker connects after the server is ready.
    int status = ask("'/rhost/b.dct?nc=1'");
    // The same wait for the worker as in the test above; after it the status must be 0, or the
    // remaining checks would say nothing about the connection.
    for (int i = 0; i < 300 && Contains(ReadAll(errors), "No worker serves"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = ask("'/rhost/b.dct?nc=1'");
    }
    ASSERT_EQ(status, 0) << ReadAll(errors);
    EXPECT_EQ(ask("'/rhost/a.dct?nc=1&n=1' '/rhost/b.dct?nc=1' '/rhost/a.dct?nc=1&n=2'"), 0) << ReadAll(errors);
    // The answers stand in the order of the URLs, and the parameter n differs between the first
    // and the third, so a swapped or repeated answer would show.
    EXPECT_EQ(ReadAll(out), "a 1\nb\na 2\n");
    EXPECT_EQ(ask("'/rhost/a.dct?nc=1&n=1' '/rhost/none.dct?nc=1' '/rhost/b.dct?nc=1'"), 1);
    // The second URL fails, so the answer before it is kept and the third URL leaves no output.
    EXPECT_EQ(ReadAll(out), "a 1\n");
    EXPECT_TRUE(Contains(ReadAll(errors), "Request script not found: scripts:/none.dct")) << ReadAll(errors);
    // One file cannot take several answers; the timed repeat is of one request.
    for (const char* extra : {" -o x.bin", " -n 3"})
        EXPECT_EQ(ask(std::string("'/rhost/a.dct' '/rhost/b.dct'") + extra), 2) << extra;
    ::kill(pid, SIGTERM);
    // The server must stop in order even though it has a worker; the wait is longer here than for
    // the server without workers.
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0);
}

} // namespace
