// The installed remote file device in the real programs: scripts run by `renderhost
// -scriv` and a request served by a `renderhost` worker read http:// and ftp:// files
// from nginx and pyftpdlib on 127.0.0.1 through mounts of the shipped properties form,
// and two runners asking for one uncached file at once cause one download.
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nettest::ReadFile;
using nettest::WriteFile;

const std::string kFixtures = VELUMI_SOURCE_DIR "/pipeDevices/Farshare/tests/fixtures/";

size_t Count(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class FarsharePrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_temp.path();
        for (const char* name : {"www/slow", "logs", "body", "ftp/d", "props", "work", "data", "tmp", "server"})
            fs::create_directories(m_root + "/" + name);
        ASSERT_EQ(nettest::RunProgram(
                      {"convert", "-size", "40x30", "gradient:red-blue", "-depth", "8", m_root + "/www/a.png"}),
                  0)
            << "ImageMagick's convert is needed";
        fs::copy_file(m_root + "/www/a.png", m_root + "/ftp/d/a b.png");
        fs::copy_file(m_root + "/www/a.png", m_root + "/work/local.png");
        ASSERT_EQ(nettest::RunProgram({"convert", "-size", "700x700", "plasma:", m_root + "/www/slow/big.png"}), 0);
        m_port = nettest::FreePort();
        WriteFile(m_root + "/nginx.conf",
                  "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + m_root +
                      "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                      "  log_format plain '$request $status';\n  access_log " +
                      m_root + "/logs/access.log plain;\n  client_body_temp_path " + m_root + "/body;\n" +
                      "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n    root " + m_root +
                      "/www;\n    location /slow/ { limit_rate 256k; }\n  }\n}\n");
        m_nginx = std::make_unique<nettest::ServerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", m_root,
                                                                                    "-c", m_root + "/nginx.conf", "-e",
                                                                                    m_root + "/logs/error.log"},
                                                           m_root + "/logs/nginx.err");
        ASSERT_TRUE(nettest::WaitForPort(m_port)) << ReadFile(m_root + "/logs/error.log");
        m_ftp = std::make_unique<nettest::ServerProcess>(
            std::vector<std::string>{nettest::SystemPython(), kFixtures + "ftp_user.py", m_root + "/ftp", "u", "p@w"},
            m_root + "/logs/ftp.log");
        m_ftpPort = std::stoi(m_ftp->ReadLine());
        WriteFile(m_root + "/props/local.properties", Mounts());
    }

    // The mounts as an installation writes them.
    std::string Mounts() const
    {
        return "ExternalDevicePath=" VELUMI_DEVICES_DIR "\nSysPath=" + InstalledSys() +
               "\nfilesystem.farshare.http.AllowedHosts=127.0.0.1\n"
               "filesystem.farshare.http.LockTryDelay=50\n"
               "filesystem.farshare.ftp.FTP=1\nfilesystem.farshare.ftp.Passive=1\n"
               "filesystem.farshare.ftp.AllowedHosts=127.0.0.1\n";
    }

    static std::string InstalledSys()
    {
        return (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string();
    }

    std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Runs renderhost -scriv on the script text (in work/), with its own data and
    // temporary folders; the exit status, output in *out.
    pid_t StartScript(const std::string& name, const std::string& script, const std::string& out) const
    {
        WriteFile(m_root + "/work/" + name, script);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
            setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
            if (freopen(out.c_str(), "w", stdout) && dup2(fileno(stdout), 2) >= 0)
                execl(RENDERHOST_PROGRAM, RENDERHOST_PROGRAM, "-scriv", "-propdir", (m_root + "/props").c_str(), "-wd",
                      (m_root + "/work").c_str(), (m_root + "/work/" + name).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    static int Wait(pid_t pid)
    {
        for (int i = 0; i < 1200; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    std::string Access() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return ReadFile(m_root + "/logs/access.log");
    }

    nettest::TempFolder m_temp;
    std::string m_root;
    int m_port = 0;
    int m_ftpPort = 0;
    std::unique_ptr<nettest::ServerProcess> m_nginx, m_ftp;
};

TEST_F(FarsharePrograms, RunnerLoadsHttpAndFtpWithTheLocalPixels)
{
    const std::string script = "var a = new Media(); a.load({name: \"" + Http("/a.png") +
                               "\"}); a.save({name: \"http.bmp\"});\n"
                               "var b = new Media(); b.load({name: \"ftp://u:p%40w@127.0.0.1:" +
                               std::to_string(m_ftpPort) +
                               "/d/a%20b.png\"}); b.save({name: \"ftp.bmp\"});\n"
                               "var c = new Media(); c.load({name: \"local.png\"}); c.save({name: \"local.bmp\"});\n"
                               "var d = new Media(); d.load({name: \"" +
                               Http("/a.png") + "\"});\nprint('=> ' + d.getWidth() + '\\n');\n";
    const std::string out = m_root + "/run.out";
    ASSERT_EQ(Wait(StartScript("load.dct", script, out)), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("=> 40"), std::string::npos) << ReadFile(out);
    const std::string local = ReadFile(m_root + "/work/local.bmp");
    ASSERT_FALSE(local.empty());
    EXPECT_TRUE(ReadFile(m_root + "/work/http.bmp") == local);
    EXPECT_TRUE(ReadFile(m_root + "/work/ftp.bmp") == local);
    // The second load came from the cache.
    EXPECT_EQ(Count(Access(), "GET /a.png"), 1u) << Access();
    EXPECT_EQ(ReadFile(out).find("p@w"), std::string::npos) << "credentials stay out of the log";
}

TEST_F(FarsharePrograms, TwoRunnersAskingAtOnceCauseOneDownload)
{
    const std::string script = "var a = new Media(); a.load({name: \"" + Http("/slow/big.png") +
                               "\"}); print('=> ' + a.getWidth() + '\\n');\n";
    const pid_t first = StartScript("one.dct", script, m_root + "/one.out");
    const pid_t second = StartScript("two.dct", script, m_root + "/two.out");
    EXPECT_EQ(Wait(first), 0) << ReadFile(m_root + "/one.out");
    EXPECT_EQ(Wait(second), 0) << ReadFile(m_root + "/two.out");
    EXPECT_NE(ReadFile(m_root + "/one.out").find("=> 700"), std::string::npos);
    EXPECT_NE(ReadFile(m_root + "/two.out").find("=> 700"), std::string::npos);
    EXPECT_EQ(Count(Access(), "GET /slow/big.png"), 1u) << Access();
}

TEST_F(FarsharePrograms, WorkerServesARequestFromAnHttpFile)
{
    const int port = nettest::FreePort();
    WriteFile(m_root + "/server/local.properties",
              Mounts() + "MediaSocketPort=" + std::to_string(port) +
                  "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\nScriptsPath=" + m_root + "/work\n");
    WriteFile(m_root + "/work/remote.dct", "var p = new Media();\np.load(name: req.getParameter(\"src\"));\n"
                                           "resp.setMedia(p);\nresp.setSaveParameters(type: \"bmp\");\n");
    const pid_t server = fork();
    if (server == 0) {
        setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
        setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
        setpgid(0, 0);
        if (freopen((m_root + "/server.out").c_str(), "w", stdout) && dup2(fileno(stdout), 2) >= 0)
            execl("/usr/bin/timeout", "timeout", "120", RENDERHOST_PROGRAM, "-p", (m_root + "/server").c_str(),
                  static_cast<char*>(nullptr));
        _exit(127);
    }
    bool ready = false;
    const std::string statusOut = m_root + "/status.out";
    for (int i = 0; i < 600 && !ready; ++i) {
        nettest::RunProgram(
            {"/bin/sh", "-c",
             std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " status > " + statusOut + " 2>&1"});
        ready = ReadFile(statusOut).find("workers 2\n") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ready) << ReadFile(m_root + "/server.out");
    // The answer is a shared result: rhclient prints its path.
    EXPECT_EQ(nettest::RunProgram({"/bin/sh", "-c",
                                   std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) +
                                       " '/rhost/remote.dct?src=" + Http("/a.png") + "' > " + m_root + "/answer.txt"}),
              0);
    std::string result = ReadFile(m_root + "/answer.txt");
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    kill(-server, SIGTERM);
    Wait(server);
    // Pixels equal: ImageMagick compares the served picture with the file on nginx.
    nettest::RunProgram(
        {"/bin/sh", "-c", "compare -metric AE " + result + " " + m_root + "/www/a.png null: 2> " + m_root + "/ae.txt"});
    EXPECT_EQ(ReadFile(m_root + "/ae.txt"), "0") << ReadFile(m_root + "/server.out");
    EXPECT_EQ(Count(Access(), "GET /a.png"), 1u) << Access();
}

} // namespace
