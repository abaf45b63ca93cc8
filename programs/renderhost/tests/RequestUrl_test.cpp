// renderhost -u as users run it: one request URL run in the program's own process, over
// the shipped configuration (the installation's example script) or a configuration of
// the test's own whose scripts count their runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitRequestFailed = 3;

// Counts its runs in write:/runs.txt, then answers with the picture "src" as a BMP.
const char kCountingScript[] = "var runs = new File('write:/runs.txt'); runs.write('x'); runs.close();\n"
                               "var m = new Media(); m.load(name: req.getParameter('src'));\n"
                               "resp.setMedia(m); resp.setSaveParameters(type: 'bmp');\n";

// A file that can't be opened gives an empty string, not an error. Binary mode keeps the bytes as
// written.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The installation tree the program runs from (<install>/<config>/bin/renderhost).
fs::path InstallRoot() { return fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path(); }

// Each test gets its own temporary root, and Start points the program's data and temp folders into
// it. Run waits for the program to end and collects its output. The tests then judge a run by exit
// code, by what it printed and by the files Found sees below m_data.
class RequestUrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-request-url-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array, and m_root
        // can be taken only after the call. The new folder is private to its owner until the chmod
        // opens it for reading.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ::chmod(pattern, 0755);
        m_data = m_root / "data";
        fs::create_directories(m_root / "tmp");
        MakePicture("640x480");
    }
    void TearDown() override
    {
        // With an error code, a failed removal can't throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The data root's "read" folder gets input.ppm of that size.
    void MakePicture(const std::string& size)
    {
        fs::create_directories(m_data / "velumi/Media");
        const std::string command = "convert -size " + size + " gradient:'#2060c0-#f0c040' -depth 8 '" +
                                    (m_data / "velumi/Media/input.ppm").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // A configuration whose scripts are the test's own; the system script is the
    // installation's.
    std::string OwnConfiguration()
    {
        fs::create_directories(m_root / "props");
        fs::create_directories(m_root / "scripts");
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the program starts.
        std::ofstream(m_root / "props/local.properties") << "ScriptsPath=" << (m_root / "scripts").string()
                                                         << "\nSysPath=" << (InstallRoot() / "Sys").string() << "\n";
        std::ofstream(m_root / "scripts/count.dct") << kCountingScript;
        return (m_root / "props").string();
    }

    // The shipped configuration with this build's devices (a sanitizer build keeps its own),
    // for the shipped example's JPEG answer.
    std::string ShippedWithDevices()
    {
        const fs::path props = m_root / "shipped";
        // A test may call this more than once. Copying onto existing files would fail, so the copy
        // starts from nothing each time.
        fs::remove_all(props);
        fs::copy(InstallRoot() / "Properties", props, fs::copy_options::recursive);
        // Appending keeps the settings already copied. The leading newline protects the new entry
        // in case the last line has no line end.
        std::ofstream(props / "local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        return props.string();
    }

    // Starts the program without waiting, so the caller has to reap the returned pid. m_data is
    // read on each call, so a test that changes it moves the data root of the next run. Both
    // output files are truncated at each start and hold only the latest run.
    pid_t Start(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{RENDERHOST_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = (m_root / "stdout.txt").string();
        const std::string err = (m_root / "stderr.txt").string();
        const std::string data = m_data.string();
        const std::string tmp = (m_root / "tmp").string();
        const pid_t pid = ::fork();
        // If execv fails, the child leaves with 121, which differs from both exit codes the tests
        // expect. _exit keeps it from running the test process's own exit handlers.
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        return pid;
    }

    struct Outcome {
        // Stays -1 when the program was ended by a signal instead of exiting.
        int exitCode = -1;
        std::string out;
        std::string err;
        // Takes the path from the first line of stdout: in "Generated: /a/b.jpg\n" the head is 11
        // long and the newline is at 19, which leaves 8 characters. A failed request's empty path
        // gives "", while "(none)" means the output doesn't start with that line.
        std::string Generated() const
        {
            const std::string head = "Generated: ";
            return out.rfind(head, 0) == 0 ? out.substr(head.size(), out.find('\n') - head.size()) : "(none)";
        }
    };

    Outcome Run(const std::vector<std::string>& args)
    {
        const pid_t pid = Start(args);
        int status = 0;
        ::waitpid(pid, &status, 0);
        Outcome outcome;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(m_root / "stdout.txt");
        outcome.err = ReadAll(m_root / "stderr.txt");
        return outcome;
    }

    // Searches the whole data root; an empty extension matches every regular file. A folder that
    // is missing or can't be read ends the walk instead of throwing.
    std::vector<fs::path> Found(const std::string& extension) const
    {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(m_data, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (it->is_regular_file() && (extension.empty() || it->path().extension() == extension))
                found.push_back(it->path());
        }
        return found;
    }

    // Each run of the counting script adds one byte, so the file's size is the number of runs. No
    // file means no run yet.
    size_t Runs() const
    {
        for (const fs::path& path : Found(".txt"))
            if (path.filename() == "runs.txt")
                return static_cast<size_t>(fs::file_size(path));
        return 0;
    }

    // Format and size of a picture as Pillow reads it.
    static std::string PillowSays(const std::string& path)
    {
        // The picture's path goes in as an argument, so it never becomes part of the Python code.
        const std::string command =
            "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
            "print(im.format, im.size[0], im.size[1])\" '" +
            path + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[128] = {};
        // No output gives an empty string, which matches none of the expected answers. Otherwise
        // the newline from print stays in the result, so callers compare with it.
        if (!pipe || !std::fgets(line, sizeof line, pipe))
            line[0] = '\0';
        if (pipe)
            ::pclose(pipe);
        return line;
    }

    fs::path m_root;
    fs::path m_data;
};

} // namespace

TEST_F(RequestUrlTest, ShippedExampleWritesItsResultAndPrintsTheWholePath)
{
    // Once under an ordinary data root, once under one far longer than 260 characters.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Three folders, because one name may not exceed 255 bytes. The 30 characters of
            // m_root plus 121, 121 and 61 make 332 before the program adds its own part. The new
            // root is empty, so the picture is made again.
            m_data = m_root / std::string(120, 'd') / std::string(120, 'e') / std::string(60, 'f');
            MakePicture("640x480");
        }
        const Outcome run = Run({"-p", ShippedWithDevices(), "-u", "/rhost/examples/thumb.dct?src=input.ppm&w=120"});
        ASSERT_EQ(run.exitCode, kExitOk) << run.out << run.err;
        const std::string path = run.Generated();
        EXPECT_EQ(path.rfind(m_data.string(), 0), 0u) << path;
        EXPECT_TRUE(path.ends_with("-0000.jpg")) << path;
        // 640x480 scaled to a width of 120 gives a height of 120 * 480 / 640 = 90.
        EXPECT_EQ(PillowSays(path), "JPEG 120 90\n") << path;
        EXPECT_GT(path.size(), round == 1 ? 300u : 0u);
    }
}

TEST_F(RequestUrlTest, FailedRequestPrintsAnEmptyPathTheErrorAndExitsThree)
{
    const Outcome run = Run({"-u", "/rhost/examples/thumb.dct?src=missing.ppm"});
    EXPECT_EQ(run.exitCode, kExitRequestFailed);
    EXPECT_EQ(run.out, "Generated: \n");
    EXPECT_NE(run.err.find("File Not Found"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("thumb.dct"), std::string::npos) << run.err;
    // A failed request must leave no tag.
    EXPECT_TRUE(Found(".tag").empty());

    // Here the URL itself can't be parsed, as "w" has no value, yet the exit code is the same as
    // for a failing script.
    const Outcome unparsed = Run({"-u", "/rhost/a.dct?w"});
    EXPECT_EQ(unparsed.exitCode, kExitRequestFailed);
    EXPECT_NE(unparsed.err.find("Missing value"), std::string::npos) << unparsed.err;
}

TEST_F(RequestUrlTest, SameUrlRunsItsScriptOnceAndNotCachedEveryTime)
{
    const std::string props = OwnConfiguration();
    const Outcome first = Run({"-p", props, "-u", "/rhost/count.dct?src=input.ppm"});
    const Outcome second = Run({"-p", props, "-u", "/rhost/count.dct?src=input.ppm"});
    ASSERT_EQ(first.exitCode, kExitOk) << first.err;
    ASSERT_EQ(second.exitCode, kExitOk) << second.err;
    EXPECT_EQ(second.Generated(), first.Generated());
    // The second run answered with the first one's result, so the script ran once and there is one
    // tag.
    EXPECT_EQ(Runs(), 1u);
    EXPECT_EQ(Found(".tag").size(), 1u);

    const Outcome third = Run({"-p", props, "-u", "/rhost/count.dct?src=input.ppm&nc=1"});
    const Outcome fourth = Run({"-p", props, "-u", "/rhost/count.dct?src=input.ppm&nc=1"});
    ASSERT_EQ(third.exitCode, kExitOk) << third.err;
    ASSERT_EQ(fourth.exitCode, kExitOk) << fourth.err;
    EXPECT_NE(third.Generated(), fourth.Generated());
    // Both nc=1 requests ran the script, 1 + 2 = 3, and neither added a tag.
    EXPECT_EQ(Runs(), 3u);
    EXPECT_EQ(Found(".tag").size(), 1u);
}

// A run killed while its result is being written leaves no tag: the next run does not
// take the half-written file for a result and runs the script again.
TEST_F(RequestUrlTest, RunKilledWhileSavingLeavesNoTag)
{
    const std::string props = OwnConfiguration();
    // 24 million pixels make the save last long enough for the kill to land inside it.
    MakePicture("6000x4000");
    const fs::path results = m_data / "velumi/Generated";
    bool killedWhileSaving = false;
    // The kill races with the save, so a missed attempt is repeated, up to three times in all.
    for (int attempt = 0; attempt < 3 && !killedWhileSaving; ++attempt) {
        // Clears what an earlier attempt left, so that the tag check and the final count concern
        // the last killed run only.
        fs::remove_all(results);
        fs::remove_all(m_data / "velumi/Media/runs.txt");
        const pid_t pid = Start({"-p", props, "-u", "/rhost/count.dct?src=input.ppm"});
        // The save's first bytes appear below the results folder; the run dies there.
        bool saving = false;
        // Polls for at least 20 seconds (200000 * 100 microseconds) before giving up. Until the
        // results folder exists, the walk is simply empty.
        for (int i = 0; i < 200000 && !saving; ++i) {
            std::error_code ignored;
            for (auto it = fs::recursive_directory_iterator(results, ignored); it != fs::recursive_directory_iterator();
                 it.increment(ignored))
                saving = saving || it->is_regular_file();
            if (!saving)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::kill(pid, SIGKILL);
        // Waiting also makes sure the process is gone before the tags are looked for.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A run that ended by itself before the kill isn't signalled, and one that got as far as
        // its tag doesn't count either.
        killedWhileSaving = saving && WIFSIGNALED(status) && Found(".tag").empty();
    }
    ASSERT_TRUE(killedWhileSaving);
    const Outcome next = Run({"-p", props, "-u", "/rhost/count.dct?src=input.ppm"});
    ASSERT_EQ(next.exitCode, kExitOk) << next.err;
    // The killed run had counted itself before saving, and this one adds the second. A count of 1
    // would mean the half-written file was taken as the result.
    EXPECT_EQ(Runs(), 2u);
    EXPECT_EQ(Found(".tag").size(), 1u);
    EXPECT_EQ(PillowSays(next.Generated()), "BMP 6000 4000\n");
}
