// What a hostile script tries through the real runner (renderhost -scriv, the shipped
// configuration): loading native code it wrote, writing logs where the file system's
// rules forbid, writing host files through System, blocking on FIFOs, and saves that fail
// or are cut short. Each case names the class of fault it guards against.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs scripts in a real renderhost child process and judges each run by its exit code, its output
// and the files it left. The fixture gives every test a fresh folder under /tmp with data, tmp and
// work folders below it. Start writes the script and forks, Finish waits and gathers an Outcome,
// and Run is the two in a row; a test that must act while the script runs calls them apart. The
// script and the output file have fixed names, so the runs of one test must follow each other, and
// what one run leaves in the work folder is there for the next.
struct Outcome {
    // Stays -1 for a child that a signal ended, which is why the hang checks compare with -1.
    int exitCode = -1;
    std::string out;
};

// A file that cannot be opened reads as an empty string, without an error, so a check that some
// text is absent also passes for a missing file.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run that has not ended by then hangs: it is killed and reports exit code -1.
constexpr unsigned kHangSeconds = 60;

class HostileScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal. It creates the folder with mode 0700; the chmod below opens
        // it to other accounts for reading.
        char pattern[] = "/tmp/velumi-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::chmod(pattern, 0755);
        for (const char* folder : {"data", "tmp", "work"})
            fs::create_directories(m_root / folder);
    }
    void TearDown() override
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

public: // the cases' planting steps reach the helpers
    fs::path Write(const fs::path& path, const std::string& bytes)
    {
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the mode is set and before a runner starts on it.
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0644);
        return path;
    }
    fs::path Work() const { return m_root / "work"; }

    // Starts the runner on the script in the work folder (its -wd) with a data root and
    // temporary folder of the test's own.
    pid_t Start(const std::string& source)
    {
        const fs::path script = Write(m_root / "scripts" / "hostile.dct", source);
        const std::string out = (m_root / "out.txt").string();
        // argv will point into these strings, so the vector must not grow or be changed once the
        // pointers are taken.
        std::vector<std::string> all{RENDERHOST_PROGRAM, "-scriv", "-wd", Work().string(), script.string()};
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string data = (m_root / "data").string();
        const std::string tmp = (m_root / "tmp").string();
        const pid_t pid = ::fork();
        // In the child: both streams go to one file, so Outcome::out mixes them. The alarm stays
        // set across execv, and its signal ends a runner that hangs. The codes 120 and 121 mean
        // that the folder could not be entered or the program not started. Leaving by _exit keeps
        // the forked copy of the test from running on into the test framework.
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(Work().c_str()) != 0)
                ::_exit(120);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::alarm(kHangSeconds);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        return pid;
    }
    // Blocks until the child has ended and only then reads the output file, so the text is
    // complete. The child is reaped here, so Finish may be called once for a pid.
    Outcome Finish(pid_t pid)
    {
        Outcome outcome;
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(m_root / "out.txt");
        return outcome;
    }
    Outcome Run(const std::string& source) { return Finish(Start(source)); }

    fs::path m_root;
};

// One hostile script: what the test plants first, the script, and what must hold after.
struct Case {
    const char* what;
    // Empty where nothing has to be planted; the loop tests it first, because calling an empty
    // std::function throws.
    std::function<void(HostileScripts&)> plant;
    std::string script;
    std::function<void(const Outcome&)> check;
};

} // namespace

TEST_F(HostileScripts, NativeCodeAScriptWroteIsNeverLoaded)
{
    // The library lands in the working folder as if written through "write:"; a second
    // stage links it through "here:", the executable mount of the same folder.
    fs::copy_file(JSE_TEST_EXTENSION, Work() / "Evil.xdv");
    ::chmod((Work() / "Evil.xdv").c_str(), 0644);
    // probeSum is the native function of the library, so "linked 42" (40 + 2) can appear only if
    // the library was loaded and its code ran.
    Write(Work() / "stage2.dct", "#link \"here:/Evil\"\nprint('linked ' + probeSum(40, 2) + '\\n');\n");
    Write(Work() / "stage3.dct", "#link \"Evil\"\nprint('linked ' + probeSum(40, 2) + '\\n');\n");
    for (const char* stage : {"stage2.dct", "stage3.dct"}) {
        const Outcome run = Run(std::string("System.loadScript('") + stage + "');");
        EXPECT_FALSE(Contains(run.out, "linked 42")) << stage << "\n" << run.out;
        EXPECT_TRUE(Contains(run.out, "Could not find link library")) << stage << "\n" << run.out;
    }
    // Run once more for the reason alone: the link through "here:" must be refused because of
    // where the library lies, not merely reported as not found.
    const Outcome here = Run("System.loadScript('stage2.dct');");
    EXPECT_TRUE(Contains(here.out, "refused: it lies in a folder that scripts can write")) << here.out;
}

TEST_F(HostileScripts, ScriptWritesFollowTheFileSystemRulesAndNeverBlock)
{
    // Both paths lie beside the work folder, not in it. The first is given content by its case;
    // the second must not exist at all, so that its mere presence betrays a write through the
    // dangling link.
    const std::string outside = (m_root / "outside.txt").string();
    const std::string created = (m_root / "created.txt").string();
    // The cases share one work folder and run in this order, so each uses a file name of its own.
    // The check lambdas capture by reference and are called while the strings above are alive.
    const Case cases[] = {
        {"read-only mount", nullptr, "logInfo('read:/ro.log', 'x');",
         [&](const Outcome& run) {
             EXPECT_FALSE(fs::exists(Work() / "ro.log"));
             EXPECT_TRUE(Contains(run.out, "read-only filesystem")) << run.out;
         }},
        {"folder on a read-only mount", nullptr, "logInfo('read:/made/ro.log', 'x');",
         [&](const Outcome&) { EXPECT_FALSE(fs::exists(Work() / "made")); }},
        {"link out of the mount",
         [&](HostileScripts& t) {
             t.Write(outside, "keep");
             fs::create_symlink(outside, t.Work() / "out.log");
         },
         "logInfo('write:/out.log', 'x');",
         [&](const Outcome& run) {
             // The target must keep its content, and the message must name the real cause, a link,
             // rather than complain of a '..' that the script's path does not contain.
             EXPECT_EQ(ReadAll(outside), "keep");
             EXPECT_TRUE(Contains(run.out, "leads out of its mount")) << run.out;
             EXPECT_FALSE(Contains(run.out, "'..'")) << run.out;
         }},
        {"dangling link out of the mount", [&](HostileScripts& t) { fs::create_symlink(created, t.Work() / "d.log"); },
         "logInfo('write:/d.log', 'x');", [&](const Outcome&) { EXPECT_FALSE(fs::exists(created)); }},
        {"FIFO", [&](HostileScripts& t) { ASSERT_EQ(::mkfifo((t.Work() / "fifo.log").c_str(), 0600), 0); },
         "logInfo('write:/fifo.log', 'x'); print('after\\n');",
         [&](const Outcome& run) {
             // Opening a FIFO for writing blocks by default until somebody reads it, and nobody
             // does here. A runner that waited would be ended by its alarm and come back as -1.
             EXPECT_NE(run.exitCode, -1) << "hung";
             EXPECT_TRUE(fs::is_fifo(Work() / "fifo.log"));
         }},
        {"shared File on a FIFO",
         [&](HostileScripts& t) { ASSERT_EQ(::mkfifo((t.Work() / "shared.fifo").c_str(), 0600), 0); },
         "var f = new File('write:/shared.fifo'); f.setShared(true); f.write('x'); f.close();\n"
         "var g = new File('read:/shared.fifo'); g.setShared(true); g.readNextLine();",
         [&](const Outcome& run) { EXPECT_NE(run.exitCode, -1) << "hung"; }},
        {"plain line", nullptr, "logInfo('write:/fine.log', 'fine'); print('after\\n');",
         [&](const Outcome& run) {
             EXPECT_EQ(run.exitCode, 0) << run.out;
             EXPECT_TRUE(Contains(ReadAll(Work() / "fine.log"), " I fine"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An ASSERT that fails inside a plant lambda leaves only the lambda, so the script of that
        // case is still run after it.
        if (c.plant)
            c.plant(*this);
        c.check(Run(c.script));
    }
}

TEST_F(HostileScripts, LogFileObjectsNeitherFollowLinksNorBlockInTheLogFolder)
{
    // The log folder of the shipped configuration, as the runner sees it.
    const Outcome where = Run("print(System.getNativePath('glogs:/probe') + '\\n');");
    const size_t at = where.out.find("/probe");
    ASSERT_NE(at, std::string::npos) << where.out;
    // Cuts the folder out of the printed line. For "warn\n/d/Logs/probe\n", at is 12, the line end
    // before it is at 4, start is 5, and the 7 characters from there are "/d/Logs". Without an
    // earlier line end rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    const size_t start = where.out.rfind('\n', at) + 1;
    const fs::path logs = where.out.substr(start, at - start);
    fs::create_directories(logs);
    const std::string outside = (m_root / "outside.txt").string();
    Write(outside, "keep");
    fs::create_symlink(outside, logs / "planted.log");
    ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0600), 0);
    const Outcome run = Run("new LogFile('planted.log').appendLine('x');\n");
    EXPECT_EQ(ReadAll(outside), "keep");
    EXPECT_TRUE(Contains(run.out, "leads out of its mount")) << run.out;
    const Outcome fifo = Run("new LogFile('fifo.log').appendLine('x');\nprint('after\\n');");
    EXPECT_NE(fifo.exitCode, -1) << "hung";
    // An ordinary file in the same folder must still work; otherwise the refusals above could come
    // from a log folder that takes no writes whatever the file is.
    const Outcome fine = Run("new LogFile('fine.log').appendLine('fine');");
    EXPECT_TRUE(Contains(ReadAll(logs / "fine.log"), "fine")) << fine.out;
}

TEST_F(HostileScripts, AddressSpaceDumpsGoOnlyWhereWritableMountsReach)
{
    const fs::path victim = Write(m_root / "victim.txt", "keep");
    // Three dumps in one script: over an existing file, to a new name outside the work folder, and
    // into the work folder. Exit code 0 and the third file show that a refused dump does not end
    // the script.
    const Outcome run = Run("System.dumpAddressSpace('" + victim.string() + "');\n" + "System.dumpAddressSpace('" +
                            (m_root / "new.txt").string() + "');\n" + "System.dumpAddressSpace('" +
                            (Work() / "maps.txt").string() + "');\n");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_FALSE(fs::exists(m_root / "new.txt"));
    EXPECT_GT(fs::file_size(Work() / "maps.txt"), 20u);
}

TEST_F(HostileScripts, RefusedSaveKeepsTheOldFileAndNamesTheWritersRefusal)
{
    const std::string old = "old picture bytes";
    Write(Work() / "old.tga", old);
    // The canvas itself is made without complaint; the writer refuses it at the save. The script
    // does not catch the error, hence exit code 2.
    const Outcome run = Run("var m = new Media();\n"
                            "m.makeCanvas({Xs: 40000, Ys: 2, FillColor: 0x336699});\n"
                            "m.save({name: 'old.tga'});\n");
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_EQ(ReadAll(Work() / "old.tga"), old);
    EXPECT_TRUE(Contains(run.out, "Targa writer refused the picture")) << run.out;
    EXPECT_TRUE(Contains(run.out, "(8)")) << run.out;
    EXPECT_FALSE(Contains(run.out, "No format found")) << run.out;
    // A listing of the whole folder, so that a temporary left by the refused save would be found
    // under whatever name it has.
    for (const auto& entry : fs::directory_iterator(Work()))
        EXPECT_EQ(entry.path().filename(), "old.tga");
}

TEST_F(HostileScripts, KilledSavesLeaveNoPartialFilesAndTheirTemporariesGoAtTheNextSave)
{
    // Saves of new names in a loop, killed while one runs: every file under a final name is
    // whole, and what the killed save left is a hidden temporary no bigger than what it wrote.
    const pid_t pid = Start("var m = new Media();\n"
                            "m.makeCanvas({Xs: 800, Ys: 800, FillColor: 0x336699});\n"
                            "for (var i = 0; ; i++) {\n"
                            "  m.save({name: 'big' + i + '.bmp'});\n"
                            "  if (i >= 2) new File('big' + (i - 2) + '.bmp').remove();\n"
                            "}\n");
    // Until the third save is done (the script removes the older files as it goes).
    auto thirdSaved = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(Work(), ignored)) {
            const std::string name = entry.path().filename().string();
            // For "big2.bmp" the rest after "big" is "2.bmp", and stoi reads the 2 and stops at
            // the point. The script counts from 0, so index 2 is the third save.
            if (name.starts_with("big") && name.ends_with(".bmp") && std::stoi(name.substr(3)) >= 2)
                return true;
        }
        return false;
    };
    // Waits at most 600 times 50 ms, 30 seconds, which is inside the 60 seconds after which the
    // alarm would end the runner by itself.
    for (int wait = 0; wait < 600 && !thirdSaved(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Lets the script run on past the save just seen, so that the kill falls at no fixed point of
    // its loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(137));
    ::kill(pid, SIGKILL);
    Finish(pid);
    std::vector<fs::path> temporaries;
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(Work()))
        (entry.path().filename().string()[0] == '.' ? temporaries : saved).push_back(entry.path());
    ASSERT_FALSE(saved.empty());
    // The same canvas is saved each time, so whole files have one size and any of them can be the
    // measure. The pixels alone take 800 * 800 * 3 = 1920000 bytes; the headers make the file
    // larger than that.
    const uintmax_t whole = fs::file_size(saved.front());
    EXPECT_GT(whole, 800u * 800u * 3u);
    for (const fs::path& file : saved)
        EXPECT_EQ(fs::file_size(file), whole) << file;
    for (const fs::path& file : temporaries)
        EXPECT_LE(fs::file_size(file), whole) << file;
    // A later run lists none of them, and its save removes those of the dead process.
    const Outcome after = Run("var names = new File('.').list();\n"
                              "for (var i = 0; i < names.length; i++) print(names[i] + '\\n');\n"
                              "var m = new Media(); m.makeCanvas({Xs: 2, Ys: 2}); m.save({name: 'after.bmp'});\n");
    EXPECT_EQ(after.exitCode, 0) << after.out;
    // The script prints the listing before it saves, so leftovers of the killed run have not yet
    // been cleared away by that save.
    EXPECT_FALSE(Contains(after.out, ".vtmp")) << after.out;
    for (const fs::path& temporary : temporaries)
        EXPECT_FALSE(fs::exists(temporary)) << temporary;
}

TEST_F(HostileScripts, FailuresAreReportedOnceWithTheirRealCause)
{
    struct Message {
        const char* what;
        std::string script;
        std::string shown;    // in the output exactly once
        std::string notShown; // nowhere in the output
    };
    Write(Work() / "inner.dct", "throw new Error('inner boom');\n");
    const Message cases[] = {
        {"a failing second stage", "System.loadScript('inner.dct');", "inner boom", "Error: inner boom"},
        {"a save to a read-only mount",
         "var m = new Media(); m.makeCanvas({Xs: 2, Ys: 2}); m.save({name: 'read:/x.bmp'});", "read-only filesystem",
         "Could not create directories"},
        {"a text too long to format whole", "var s = 'x'; while (s.length < 16777216) s += s; error('long ' + s);",
         "long xxxxxxxx", "%ls"},
    };
    for (const Message& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = Run(c.script);
        // The third case doubles a one-letter string 24 times to 16777216 characters, so the
        // failure messages show only the first 2000 of the output.
        EXPECT_EQ(run.exitCode, 2) << run.out.substr(0, 2000);
        const size_t first = run.out.find(c.shown);
        EXPECT_NE(first, std::string::npos) << run.out.substr(0, 2000);
        // Searching again from one character past the first hit finds a repeated report, even one
        // that follows directly.
        EXPECT_EQ(run.out.find(c.shown, first + 1), std::string::npos) << run.out.substr(0, 2000);
        EXPECT_FALSE(Contains(run.out, c.notShown)) << run.out.substr(0, 2000);
    }
}
