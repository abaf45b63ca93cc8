// The office device in the programs: two renderhost runs (as two workers of a server are
// two processes) convert two documents at once while the user's own LibreOffice runs on
// the default profile of the same home folder; both give the right pages, and the user's
// LibreOffice neither ends nor receives their documents. A run stopped by a signal in
// the middle of a conversion or of its script leaves nothing in temp:.
#include "pipeDevices/Docbridge/tests/DocbridgeSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class DocbridgeRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velumi-officerun-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        const std::filesystem::path shipped =
            std::filesystem::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Properties";
        std::filesystem::create_directories(m_folder + "/props");
        std::filesystem::create_directories(m_folder + "/home");
        for (const char* name : {"local.properties", "global.properties"})
            std::filesystem::copy_file(shipped / name, m_folder + "/props/" + name);
        std::ofstream(m_folder + "/props/local.properties", std::ios::app)
            << "\nExternalDevicePath=" << VELUMI_TEST_DEVICES << "\n";
        for (const char* name : {"three.odt", "slides.pptx"})
            std::filesystem::copy_file(Made(name), m_folder + "/" + name);
    }
    void TearDown() override
    {
        if (m_user > 0)
            ::kill(-m_user, SIGKILL);
        std::filesystem::remove_all(m_folder);
    }

    // The user's LibreOffice: the default profile of the home folder, listening on a pipe,
    // in a session of its own; its process group.
    int StartUsersOffice()
    {
        // A first start makes the profile and restarts itself; the user's has done that.
        FormatTestShell("HOME=" + m_folder + "/home soffice --headless --norestore --terminate_after_init 2>&1");
        const std::string out = FormatTestShell("HOME=" + m_folder +
                                                "/home setsid soffice --headless --norestore "
                                                "'--accept=pipe,name=velumi-user-" +
                                                std::to_string(::getpid()) + ";urp;' >/dev/null 2>&1 & echo $!");
        return std::atoi(out.c_str());
    }

    // A renderhost run that loads the document and prints its frames' count and size.
    std::string RunnerCommand(const std::string& document)
    {
        const std::string script = m_folder + "/" + document + ".dct";
        std::ofstream(script) << "var m = new Media();\nm.load({name: '" << document
                              << "'});\nprint('frames ' + m.getFrameCount() + ' ' + m.getWidth() + 'x' + "
                                 "m.getHeight() + '\\n');\n";
        return "HOME=" + m_folder + "/home XDG_DATA_HOME=" + m_folder +
               "/data " RENDERHOST_PROGRAM " -scriv -propdir " + m_folder + "/props -wd " + m_folder + " " + script +
               " 2>&1";
    }

    std::string m_folder;
    int m_user = 0;
};

TEST_F(DocbridgeRunnerTest, TwoProcessesConvertAtOnceBesideTheUsersOffice)
{
    m_user = StartUsersOffice();
    ASSERT_GT(m_user, 0);
    // The user's office is up once its soffice.bin runs.
    std::string users;
    for (int i = 0; i < 120 && users.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        users = FormatTestShell("pgrep -s " + std::to_string(m_user) + " -f soffice.bin");
    }
    ASSERT_FALSE(users.empty());

    // One shell starts both runs and waits for them.
    FormatTestShell("(" + RunnerCommand("three.odt") + " > " + m_folder + "/text.out) & (" +
                    RunnerCommand("slides.pptx") + " > " + m_folder + "/slides.out) & wait");
    const std::string text = FormatTestReadFile(m_folder + "/text.out");
    const std::string slides = FormatTestReadFile(m_folder + "/slides.out");
    EXPECT_NE(text.find("frames 3 1240x1754"), std::string::npos) << text;
    EXPECT_NE(slides.find("frames 2 1654x930"), std::string::npos) << slides;

    // The user's office still runs, the same process, and never saw our documents.
    EXPECT_EQ(FormatTestShell("pgrep -s " + std::to_string(m_user) + " -f soffice.bin"), users);
    const std::string profile =
        FormatTestShell("cat " + m_folder + "/home/.config/libreoffice/4/user/registrymodifications.xcu 2>/dev/null");
    EXPECT_EQ(profile.find("document."), std::string::npos);
    EXPECT_EQ(FormatTestShell("pgrep -af '[l]o-profile-'| grep " + m_folder), "");
}

// A renderhost run of a script with its own temp: (TMPDIR) and the stand-in office
// program of stub/program; its pid.
pid_t StartRunner(const std::string& folder, const std::string& script, const std::string& output)
{
    const std::string home = "HOME=" + folder + "/home", tmp = "TMPDIR=" + folder + "/tmp",
                      data = "XDG_DATA_HOME=" + folder + "/data", path = "PATH=/usr/bin:/bin";
    const std::string props = folder + "/props", wd = folder;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const char* argv[] = {RENDERHOST_PROGRAM, "-scriv",       "-propdir", props.c_str(), "-wd",
                              wd.c_str(),         script.c_str(), nullptr};
        const char* env[] = {home.c_str(), tmp.c_str(), data.c_str(), path.c_str(), nullptr};
        ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env));
        _exit(127);
    }
    return pid;
}

// The wait status, or -1 when the run had not ended within the minute (it is killed then).
int WaitForRunner(pid_t pid)
{
    for (int i = 0; i < 1200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// The names in the run's temp: (and its "mem" folder) but the office lock and counter.
std::string TempNames(const std::string& folder)
{
    std::string names;
    const std::string temp = folder + "/tmp/velumi-" + std::to_string(::geteuid());
    for (const std::string& dir : {temp, temp + "/mem"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name != "oolock.fil" && name != "OFFICOUNT.TXT" && name != "mem" && name != ".owners")
                names += name + " ";
        }
    }
    return names;
}

// A run stopped while the office program converts, or while its script loops after a
// conversion failed, cleans up as at its end and still ends by the signal; one that is
// killed leaves its files to the next run's start.
TEST_F(DocbridgeRunnerTest, StoppedRunLeavesNothingInTemp)
{
    const std::string stub = m_folder + "/stub/program";
    std::filesystem::create_directories(stub);
    std::filesystem::create_directories(m_folder + "/tmp");
    // Hangs (a grandchild as well) while the marker exists, else fails at once.
    FormatTestWriteFile(stub + "/soffice", "#!/bin/sh\nmkdir \"$TMPDIR/stub-work\"\n"
                                           "if [ -e \"" +
                                               stub + "/hang\" ]; then sh -c 'sleep 600; :' & sleep 600; fi\nexit 1\n");
    std::filesystem::permissions(stub + "/soffice", std::filesystem::perms::owner_all);
    std::ofstream(m_folder + "/props/local.properties", std::ios::app)
        << "OfficeServer.InstallPath=" << stub << "\nOfficeServer.Retries=0\n";
    const std::string loads = m_folder + "/loads.dct";
    std::ofstream(loads) << "var m = new Media();\ntry { m.load({name: 'three.odt'}); } catch (e) {}\n"
                            "print('looping\\n');\nwhile (true) {}\n";
    const std::string quick = m_folder + "/quick.dct";
    std::ofstream(quick) << "print('done\\n');\n";

    const struct {
        const char* name;
        int signal;
        bool hang;        // the signal comes while the office program runs, else in the loop
        bool cleanAtStop; // the run itself cleans up, else the next run's start
    } cases[] = {
        {"SIGTERM while converting", SIGTERM, true, true},
        {"SIGINT while converting", SIGINT, true, true},
        {"SIGTERM in a script loop", SIGTERM, false, true},
        {"SIGKILL while converting", SIGKILL, true, false},
    };
    // This test's stand-in only (another run of it may be going on): the brackets keep the
    // shell that runs pgrep from matching itself.
    const std::string standIn =
        "pgrep -f '[" + m_folder.substr(0, 1) + "]" + m_folder.substr(1) + "/stub/program/soffice'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hang)
            FormatTestWriteFile(stub + "/hang", "");
        else
            std::filesystem::remove(stub + "/hang");
        const std::string output = m_folder + "/run.out";
        const pid_t runner = StartRunner(m_folder, loads, output);
        ASSERT_GT(runner, 0);
        bool busy = false;
        for (int i = 0; i < 1200 && !busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            busy = c.hang ? !FormatTestShell(standIn).empty()
                          : FormatTestReadFile(output).find("looping") != std::string::npos;
        }
        EXPECT_TRUE(busy) << FormatTestReadFile(output);
        EXPECT_NE(TempNames(m_folder), "") << "the run has its files in temp:";
        ::kill(runner, c.signal);
        const int status = WaitForRunner(runner);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << FormatTestReadFile(output);
        if (c.cleanAtStop) {
            EXPECT_EQ(TempNames(m_folder), "");
            EXPECT_EQ(FormatTestShell(standIn), "");
        }
        // A killed run's office program outlives it: its group ends here.
        std::istringstream left(FormatTestShell(standIn));
        for (pid_t pid = 0; left >> pid;)
            ::kill(-pid, SIGKILL);

        const pid_t next = StartRunner(m_folder, quick, output);
        EXPECT_EQ(WaitForRunner(next), 0) << FormatTestReadFile(output);
        EXPECT_EQ(TempNames(m_folder), "") << "after the next run";
    }
}

} // namespace
