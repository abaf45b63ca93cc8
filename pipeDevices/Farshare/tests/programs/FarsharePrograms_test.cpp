// The installed remote file device in the real programs: scripts run by `renderhost
// -scriv` and a request served by a `renderhost` worker read http:// and ftp:// files
// from nginx and pyftpdlib on 127.0.0.1 through mounts of the shipped properties form,
// and two runners asking for one uncached file at once cause one download.
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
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
        for (const char* name :
             {"www/slow", "www/dav", "logs", "body", "ftp/d", "props", "work", "data", "tmp", "server"})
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
                      "  log_format plain '$request $status $connection';\n  access_log " +
                      m_root + "/logs/access.log plain;\n  client_body_temp_path " + m_root + "/body;\n" +
                      "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n    root " + m_root +
                      "/www;\n    location /slow/ { limit_rate 256k; }\n"
                      "    location /dav/ { dav_methods PUT; }\n  }\n}\n");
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
    std::string Mounts(int lockTryDelay = 50) const
    {
        return "ExternalDevicePath=" VELUMI_DEVICES_DIR "\nSysPath=" + InstalledSys() +
               "\nfilesystem.farshare.http.AllowedHosts=127.0.0.1\n"
               "filesystem.farshare.http.LockTryDelay=" +
               std::to_string(lockTryDelay) +
               "\n"
               "filesystem.farshare.ftp.FTP=1\nfilesystem.farshare.ftp.Passive=1\n"
               "filesystem.farshare.ftp.AllowedHosts=127.0.0.1\n";
    }

    // The same with another host list for the http mount.
    std::string MountsAllowing(const std::string& hosts) const
    {
        std::string text = Mounts();
        const std::string line = "filesystem.farshare.http.AllowedHosts=127.0.0.1\n";
        return text.replace(text.find(line), line.size(), "filesystem.farshare.http.AllowedHosts=" + hosts + "\n");
    }

    static std::string InstalledSys()
    {
        return (fs::path(RENDERHOST_PROGRAM).parent_path().parent_path().parent_path() / "Sys").string();
    }

    std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Runs renderhost -scriv on the script text (in work/), with its own data and
    // temporary folders; the exit status, output in *out.
    pid_t StartScript(const std::string& name, const std::string& script, const std::string& out,
                      const std::vector<std::pair<std::string, std::string>>& environment = {}) const
    {
        WriteFile(m_root + "/work/" + name, script);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
            setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
            for (const auto& [variable, value] : environment)
                setenv(variable.c_str(), value.c_str(), 1);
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

    // Files of the runners' remote-file cache: data files and what downloads left.
    std::vector<std::string> CacheFiles() const
    {
        std::vector<std::string> found;
        for (const char* top : {"/data", "/tmp"})
            for (const auto& entry : fs::recursive_directory_iterator(m_root + top))
                if (entry.is_regular_file() && entry.path().string().find("/Farshare/") != std::string::npos)
                    found.push_back(entry.path().string());
        return found;
    }

    static bool IsPartial(const std::string& path)
    {
        return std::regex_search(path, std::regex("/\\.[^/]*-0000\\.[a-z]+\\.partial-[A-Za-z0-9]{6}$"));
    }

    // The process that has the file open, or 0.
    static pid_t HolderOf(const std::string& path)
    {
        std::error_code error;
        for (const auto& process : fs::directory_iterator("/proc", error)) {
            const std::string name = process.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code unreadable;
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable))
                if (fs::read_symlink(fd.path(), unreadable).string() == path)
                    return static_cast<pid_t>(std::stoi(name));
        }
        return 0;
    }

    pid_t StartServer(int port);

    // The milliseconds a script printed after "ms ", or -1.
    static long LoadMs(const std::string& out)
    {
        const size_t at = out.find("ms ");
        return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 3);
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

// libcurl is opened by the first transfer, not by loading the device: a run that reads no
// remote file never maps it.
TEST_F(FarsharePrograms, OnlyARunThatTransfersOpensLibcurl)
{
    const std::string quiet = m_root + "/quiet.out";
    ASSERT_EQ(Wait(StartScript("quiet.dct", "print('=> ' + (1 + 1) + '\\n');\n", quiet, {{"LD_DEBUG", "files"}})), 0)
        << ReadFile(quiet);
    EXPECT_NE(ReadFile(quiet).find("=> 2"), std::string::npos) << ReadFile(quiet);
    EXPECT_NE(ReadFile(quiet).find("Farshare.pdv"), std::string::npos) << "the device was loaded";
    EXPECT_EQ(ReadFile(quiet).find("libcurl"), std::string::npos);

    const std::string loads = m_root + "/loads.out";
    const std::string script =
        "var a = new Media(); a.load({name: \"" + Http("/a.png") + "\"});\nprint('=> ' + a.getWidth() + '\\n');\n";
    ASSERT_EQ(Wait(StartScript("loads.dct", script, loads, {{"LD_DEBUG", "files"}})), 0) << ReadFile(loads);
    EXPECT_NE(ReadFile(loads).find("=> 40"), std::string::npos) << ReadFile(loads);
    EXPECT_NE(ReadFile(loads).find("file=libcurl.so.4 [0];  dynamically loaded by"), std::string::npos);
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

// A runner killed mid-download leaves its lock file and a partial download: the next
// runner asking for the URL takes the lock at once (the kernel dropped it with the dead
// holder), removes the partial file and asks the server again.
TEST_F(FarsharePrograms, AKilledDownloaderBlocksNoOne)
{
    // Waiting for a lock would take minutes here.
    WriteFile(m_root + "/props/local.properties", Mounts() + "filesystem.farshare.http.MaxLockTries=2400\n");
    nettest::ServerProcess liar({nettest::SystemPython(), kFixtures + "hostile_http.py", "slow-first",
                                 m_root + "/www/a.png", m_root + "/logs/requests.log"},
                                m_root + "/logs/liar.err");
    const std::string url = "http://127.0.0.1:" + liar.ReadLine() + "/a.png";
    const std::string script = "var t = Date.now(); var a = new Media(); a.load({name: \"" + url +
                               "\"}); print('=> ' + a.getWidth() + ' ms ' + (Date.now() - t) + '\\n');\n";
    const pid_t first = StartScript("first.dct", script, m_root + "/first.out");
    bool partial = false;
    for (int i = 0; i < 600 && !partial; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const std::string& file : CacheFiles())
            partial |= IsPartial(file) && fs::file_size(file) > 2;
    }
    ASSERT_TRUE(partial) << ReadFile(m_root + "/first.out");
    kill(first, SIGKILL);
    Wait(first);

    const std::string out = m_root + "/second.out";
    ASSERT_EQ(Wait(StartScript("second.dct", script, out)), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("=> 40"), std::string::npos) << ReadFile(out);
    EXPECT_LT(LoadMs(ReadFile(out)), 10000) << ReadFile(out);
    EXPECT_EQ(ReadFile(m_root + "/logs/requests.log"), "GET /a.png HTTP/1.1\nGET /a.png HTTP/1.1\n");
    for (const std::string& file : CacheFiles())
        EXPECT_FALSE(IsPartial(file)) << file;
}

// A WebDAV server answers a PUT that creates the file 201 and one that replaces it 204:
// both saves succeed and the server holds the second picture; a 500 still fails.
TEST_F(FarsharePrograms, SavingTwiceToOneUrlReplacesTheFile)
{
    WriteFile(m_root + "/props/local.properties", Mounts() + "filesystem.farshare.http.writable=1\n");
    ASSERT_EQ(nettest::RunProgram({"convert", "-size", "20x10", "xc:green", m_root + "/work/other.png"}), 0);
    nettest::ServerProcess broken({nettest::SystemPython(), kFixtures + "hostile_http.py", "error"},
                                  m_root + "/logs/broken.err");
    const std::string script =
        "function save(from, to) { var m = new Media(); m.load({name: from}); m.save({name: to}); }\n"
        "save('local.png', '" +
        Http("/dav/up.bmp") +
        "'); print('=> first\\n');\n"
        "save('other.png', '" +
        Http("/dav/up.bmp") +
        "'); print('=> second\\n');\n"
        "save('other.png', 'other.bmp');\n"
        "try { save('other.png', 'http://127.0.0.1:" +
        broken.ReadLine() + "/up.bmp'); print('=> no error\\n'); } catch (e) { print('=> refused\\n'); }\n";
    const std::string out = m_root + "/dav.out";
    ASSERT_EQ(Wait(StartScript("dav.dct", script, out)), 0) << ReadFile(out);
    const std::string text = ReadFile(out);
    EXPECT_LT(text.find("=> first\n"), text.find("=> second\n")) << text;
    EXPECT_NE(text.find("=> second\n"), std::string::npos) << text;
    EXPECT_NE(text.find("=> refused"), std::string::npos) << text;
    EXPECT_NE(text.find("failed with status code 500 (Internal Server Error"), std::string::npos) << text;
    ASSERT_FALSE(ReadFile(m_root + "/work/other.bmp").empty());
    EXPECT_TRUE(ReadFile(m_root + "/www/dav/up.bmp") == ReadFile(m_root + "/work/other.bmp"));
    const std::string access = Access();
    EXPECT_NE(access.find("PUT /dav/up.bmp HTTP/1.1 201"), std::string::npos) << access;
    EXPECT_NE(access.find("PUT /dav/up.bmp HTTP/1.1 204"), std::string::npos) << access;
}

// A download killed with its process leaves no partial file once the next process that
// uses the cache has started, whatever it reads; the partial file of a download running
// in another process meanwhile stays.
TEST_F(FarsharePrograms, APartialDownloadGoesWithTheNextProcess)
{
    nettest::ServerProcess slow(
        {nettest::SystemPython(), kFixtures + "hostile_http.py", "slow-first", m_root + "/www/slow/big.png"},
        m_root + "/logs/slow.err");
    nettest::ServerProcess killed(
        {nettest::SystemPython(), kFixtures + "hostile_http.py", "slow-first", m_root + "/www/a.png"},
        m_root + "/logs/killed.err");
    const auto load = [](const std::string& url) {
        return "var a = new Media(); a.load({name: \"" + url + "\"}); print('=> ' + a.getWidth() + '\\n');\n";
    };
    const auto partials = [this] {
        std::set<std::string> found;
        for (const std::string& file : CacheFiles())
            if (IsPartial(file))
                found.insert(file);
        return found;
    };
    const auto waitForPartials = [&](size_t count) {
        for (int i = 0; i < 600 && partials().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return partials();
    };
    const pid_t running =
        StartScript("running.dct", load("http://127.0.0.1:" + slow.ReadLine() + "/big.png"), m_root + "/running.out");
    const std::set<std::string> live = waitForPartials(1);
    ASSERT_EQ(live.size(), 1u) << ReadFile(m_root + "/running.out");
    const pid_t victim =
        StartScript("victim.dct", load("http://127.0.0.1:" + killed.ReadLine() + "/a.png"), m_root + "/victim.out");
    ASSERT_EQ(waitForPartials(2).size(), 2u) << ReadFile(m_root + "/victim.out");
    kill(victim, SIGKILL);
    Wait(victim);

    const std::string out = m_root + "/next.out";
    ASSERT_EQ(Wait(StartScript("next.dct", load(Http("/a.png")), out)), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("=> 40"), std::string::npos) << ReadFile(out);
    EXPECT_EQ(partials(), live) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("Removed the partial download"), std::string::npos) << ReadFile(out);
    kill(running, SIGKILL);
    Wait(running);
}

// Readers of a fresh entry share its lock: six runners loading one cached file at once
// do not queue behind each other (a waiting reader would sleep 15 s between tries).
TEST_F(FarsharePrograms, ReadersOfAFreshEntryDoNotQueue)
{
    WriteFile(m_root + "/props/local.properties", Mounts(15000));
    const std::string script = "var t = Date.now(); var a = new Media(); a.load({name: \"" + Http("/a.png") +
                               "\"}); print('=> ' + a.getWidth() + ' ms ' + (Date.now() - t) + '\\n');\n";
    ASSERT_EQ(Wait(StartScript("warm.dct", script, m_root + "/warm.out")), 0) << ReadFile(m_root + "/warm.out");
    std::vector<pid_t> readers;
    for (int i = 0; i < 6; ++i)
        readers.push_back(
            StartScript("read" + std::to_string(i) + ".dct", script, m_root + "/read" + std::to_string(i) + ".out"));
    for (int i = 0; i < 6; ++i) {
        const std::string out = ReadFile(m_root + "/read" + std::to_string(i) + ".out");
        EXPECT_EQ(Wait(readers[i]), 0) << out;
        const std::string done = ReadFile(m_root + "/read" + std::to_string(i) + ".out");
        EXPECT_NE(done.find("=> 40"), std::string::npos) << done;
        EXPECT_LT(LoadMs(done), 10000) << done;
    }
    EXPECT_EQ(Count(Access(), "GET /a.png"), 1u) << Access();
}

// Transfers that go wrong: an endless body stops at the mount's size limit, a trickle at
// its time limit, neither leaving anything in the cache; a save whose upload is refused
// or whose host is down makes File.close() throw, over http and ftp, and the password of
// an ftp URL appears nowhere in the runner's output.
TEST_F(FarsharePrograms, FailedTransfersAreBoundedAndReported)
{
    const int closed = nettest::FreePort();
    WriteFile(m_root + "/props/local.properties",
              Mounts() +
                  "filesystem.farshare.http.MaxDownloadSize=1000000\nfilesystem.farshare.http.TransferTimeout=3000\n"
                  "filesystem.farshare.ftp.MaxDownloadSize=1000000\n"
                  "filesystem.farshare.http.writable=1\nfilesystem.farshare.ftp.writable=1\n");
    nettest::ServerProcess endless({nettest::SystemPython(), kFixtures + "hostile_http.py", "endless"},
                                   m_root + "/logs/endless.err");
    nettest::ServerProcess trickle({nettest::SystemPython(), kFixtures + "hostile_http.py", "trickle"},
                                   m_root + "/logs/trickle.err");
    nettest::ServerProcess huge({nettest::SystemPython(), kFixtures + "hostile_http.py", "huge"},
                                m_root + "/logs/huge.err");
    WriteFile(m_root + "/ftp/d/big.png", std::string(1500000, 'b'));
    const std::string ftp = "ftp://u:p%40w@127.0.0.1:" + std::to_string(m_ftpPort);
    const std::string down = "127.0.0.1:" + std::to_string(closed);
    const std::string connectFailed = "(Could not connect to the server)";
    const struct {
        const char* name;
        std::string statement;
        std::string expected;
    } cases[] = {
        {"endless", "load('http://127.0.0.1:" + endless.ReadLine() + "/e.png')", "/e.png"},
        {"trickle", "load('http://127.0.0.1:" + trickle.ReadLine() + "/t.png')", "/t.png"},
        {"announced 2 GiB", "load('http://127.0.0.1:" + huge.ReadLine() + "/h.png')", "/h.png"},
        {"refused PUT", "save('" + Http("/up.bin") + "')", "Could not write file"},
        {"http host down", "save('http://" + down + "/up.bin')",
         "Could not write file 'http://" + down + "/up.bin' " + connectFailed},
        {"http load host down", "load('http://" + down + "/a.png')",
         "'Could not connect to the server: http://" + down + "/a.png'"},
        {"refused STOR", "save('" + ftp + "/no/such/folder/up.bin')", "Could not write file"},
        {"ftp over the limit", "load('" + ftp + "/d/big.png')", "/d/big.png"},
        {"ftp host down", "save('ftp://u:s3cret@" + down + "/up.bin')", connectFailed},
        {"ftp load host down", "load('ftp://" + down + "/a.png')",
         "'Could not connect to the server: ftp://" + down + "/a.png'"},
    };
    std::string script = "function load(url) { var a = new Media(); a.load({name: url}); }\n"
                         "function save(url) { var f = new File(url); f.write('data'); f.close(); }\n";
    for (const auto& c : cases)
        script += "try { " + c.statement + "; print('" + c.name + ": no error\\n'); } catch (e) { print('" + c.name +
                  ": ' + e + '\\n'); }\n";
    const std::string out = m_root + "/failed.out";
    ASSERT_EQ(Wait(StartScript("failed.dct", script, out)), 0) << ReadFile(out);
    const std::string text = ReadFile(out);
    for (const auto& c : cases) {
        const size_t line = text.find(std::string(c.name) + ": ");
        ASSERT_NE(line, std::string::npos) << c.name << "\n" << text;
        const std::string answer = text.substr(line, text.find('\n', line) - line);
        EXPECT_EQ(answer.find("no error"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("p@w"), std::string::npos) << text;
    // The downloads' messages, with host and cause, are in the log (a runner's log is its
    // standard output), and nothing of them in the cache: not even of the answer whose
    // announced length was refused.
    EXPECT_NE(text.find("/e.png: The answer of 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("is larger than the limit of 1000000 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("/t.png: The answer of 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("/h.png: The answer of 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("announces 2147483648 bytes, more than the limit of 1000000 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("remote file d/big.png announces 1500000 bytes, more than the limit of 1000000 bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Farshare: Could not connect to " + down + " ("), std::string::npos) << text;
    for (const std::string& file : CacheFiles())
        EXPECT_EQ(file.find(".png"), std::string::npos) << file;
}

// A hundred small files through one mount: the downloads share a kept-alive connection
// (nginx numbers its connections), the sizes are the cached copies', and with the log at
// its error level the runner's output is the script's prints alone: no device line, no
// download progress.
TEST_F(FarsharePrograms, ManySmallFilesShareAConnectionAndLeaveTheOutputToTheScript)
{
    size_t total = 0;
    fs::create_directories(m_root + "/www/many");
    for (int i = 0; i < 100; ++i) {
        const std::string bytes = nettest::PatternBytes(static_cast<size_t>(1000 + i));
        WriteFile(m_root + "/www/many/f" + std::to_string(i) + ".bin", bytes);
        total += bytes.size();
    }
    WriteFile(m_root + "/props/local.properties", Mounts() + "LogLevel=error\n");
    const std::string script = "var n = 0;\nfor (var i = 0; i < 100; i++) {\n    var f = new File(\"" +
                               Http("/many/f") +
                               "\" + i + \".bin\");\n    if (f.exists()) n += f.getSize();\n}\n"
                               "print('read ' + n + '\\n');\n";
    const std::string out = m_root + "/many.out";
    ASSERT_EQ(Wait(StartScript("many.dct", script, out)), 0) << ReadFile(out);
    EXPECT_EQ(ReadFile(out), "read " + std::to_string(total) + "\n");
    std::set<std::string> connections;
    std::istringstream lines(Access());
    size_t requests = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("GET /many/", 0) != 0)
            continue;
        ++requests;
        connections.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(requests, 100u) << Access();
    EXPECT_LE(connections.size(), 2u) << Access();
}

// The proxies of the environment carry a mount's downloads: a host name that resolves
// nowhere is reached through a loopback proxy, http_proxy forwarding the absolute URL and
// https_proxy tunnelling to nginx's TLS port, whose certificate (from a test authority the
// client is told of) names that host.
TEST_F(FarsharePrograms, EnvironmentProxiesCarryDownloads)
{
    const std::string tls = m_root + "/tls";
    fs::create_directories(tls);
    WriteFile(tls + "/site.ext", "subjectAltName=DNS:pictures.invalid\n");
    ASSERT_EQ(nettest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                   "/CN=Farshare Test Authority", "-keyout", tls + "/ca.key", "-out", tls + "/ca.pem"}),
              0);
    ASSERT_EQ(nettest::RunProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pictures.invalid",
                                   "-keyout", tls + "/site.key", "-out", tls + "/site.csr"}),
              0);
    ASSERT_EQ(nettest::RunProgram({"openssl", "x509", "-req", "-in", tls + "/site.csr", "-CA", tls + "/ca.pem",
                                   "-CAkey", tls + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                                   tls + "/site.ext", "-out", tls + "/site.pem"}),
              0);
    const int tlsPort = nettest::FreePort();
    WriteFile(tls + "/nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + tls +
                                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log " + tls +
                                       "/access.log;\n  client_body_temp_path " + m_root +
                                       "/body;\n  server { listen 127.0.0.1:" + std::to_string(tlsPort) +
                                       " ssl; ssl_certificate " + tls + "/site.pem; ssl_certificate_key " + tls +
                                       "/site.key; root " + m_root + "/www; }\n}\n");
    nettest::ServerProcess tlsServer(
        {"/usr/sbin/nginx", "-p", tls, "-c", tls + "/nginx.conf", "-e", tls + "/error.log"}, tls + "/nginx.err");
    ASSERT_TRUE(nettest::WaitForPort(tlsPort)) << ReadFile(tls + "/error.log");
    WriteFile(m_root + "/props/local.properties",
              MountsAllowing("127.0.0.1;pictures.invalid") +
                  "filesystem.farshare.https.AllowedHosts=pictures.invalid\nHttpClient.CaFile=" + tls + "/ca.pem\n");
    nettest::ServerProcess proxy({nettest::SystemPython(), kFixtures + "forward_proxy.py", std::to_string(m_port),
                                  m_root + "/logs/proxy.log", std::to_string(tlsPort)},
                                 m_root + "/logs/proxy.err");
    const std::string proxyUrl = "http://127.0.0.1:" + proxy.ReadLine();
    const struct {
        const char* variable;
        std::string url;
        std::string proxied; // the proxy's request line
    } cases[] = {
        {"http_proxy", "http://pictures.invalid:" + std::to_string(m_port) + "/a.png",
         "GET http://pictures.invalid:" + std::to_string(m_port) + "/a.png HTTP/1.1"},
        {"https_proxy", "https://pictures.invalid:" + std::to_string(tlsPort) + "/a.png",
         "CONNECT pictures.invalid:" + std::to_string(tlsPort) + " HTTP/1.1"},
    };
    for (const auto& c : cases) {
        const std::string load =
            "var a = new Media(); a.load({name: \"" + c.url + "\"}); print('=> ' + a.getWidth() + '\\n');";
        const std::string script =
            "new File(\"" + c.url + "\").clearCached();\ntry { " + load + " } catch (e) { print('failed\\n'); }\n";
        const std::string out = m_root + "/proxy.out";
        ASSERT_EQ(Wait(StartScript("proxy.dct", script, out, {{c.variable, proxyUrl}})), 0) << ReadFile(out);
        EXPECT_NE(ReadFile(out).find("=> 40"), std::string::npos) << c.variable << "\n" << ReadFile(out);
        EXPECT_NE(ReadFile(m_root + "/logs/proxy.log").find(c.proxied + "\n"), std::string::npos)
            << ReadFile(m_root + "/logs/proxy.log");
        // Without the proxy the name leads nowhere.
        ASSERT_EQ(Wait(StartScript("direct.dct", script, out)), 0) << ReadFile(out);
        EXPECT_NE(ReadFile(out).find("failed"), std::string::npos) << c.variable << "\n" << ReadFile(out);
    }
    EXPECT_EQ(Count(Access(), "GET /a.png"), 1u) << Access();
    EXPECT_EQ(Count(ReadFile(tls + "/access.log"), "GET /a.png"), 1u) << ReadFile(tls + "/access.log");
}

// An IPv6 literal is a host like any other: read where the mount's list names it
// (bracketed or not), refused with the reason where it does not.
TEST_F(FarsharePrograms, Ipv6LiteralsFollowTheHostList)
{
    // An nginx of its own on ::1 (the other tests need no IPv6 loopback).
    const std::string v6 = m_root + "/v6";
    fs::create_directories(v6);
    const int port = nettest::FreePort();
    WriteFile(v6 + "/nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + v6 +
                                      "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log " + v6 +
                                      "/access.log;\n  client_body_temp_path " + m_root +
                                      "/body;\n  server { listen [::1]:" + std::to_string(port) + "; root " + m_root +
                                      "/www; }\n}\n");
    nettest::ServerProcess server({"/usr/sbin/nginx", "-p", v6, "-c", v6 + "/nginx.conf", "-e", v6 + "/error.log"},
                                  v6 + "/nginx.err");
    const std::string url = "http://[::1]:" + std::to_string(port) + "/a.png";
    auto listening = [port] {
        const int handle = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(handle);
        return up;
    };
    for (int i = 0; i < 200 && !listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listening()) << "nginx on [::1] (an IPv6 loopback is needed)\n" << ReadFile(v6 + "/error.log");
    const std::string script = "try { var a = new Media(); a.load({name: \"" + url +
                               "\"}); print('=> ' + a.getWidth() + '\\n'); } catch (e) { print(e.message + "
                               "'\\n'); }\n";
    const struct {
        const char* hosts;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", "The URL's host is not in the AllowedHosts of its mount"},
        {"127.0.0.1;::1", "=> 40"},
        {"[::1]", "=> 40"},
    };
    for (const auto& c : cases) {
        WriteFile(m_root + "/props/local.properties", MountsAllowing(c.hosts));
        const std::string out = m_root + "/v6.out";
        ASSERT_EQ(Wait(StartScript("v6.dct", script, out)), 0) << ReadFile(out);
        EXPECT_NE(ReadFile(out).find(c.expected), std::string::npos) << c.hosts << "\n" << ReadFile(out);
    }
    EXPECT_EQ(Count(ReadFile(v6 + "/access.log"), "GET /a.png"), 1u) << ReadFile(v6 + "/access.log");
}

// Starts a server with one worker on the mounts; its process id.
pid_t FarsharePrograms::StartServer(int port)
{
    WriteFile(m_root + "/server/local.properties",
              Mounts() + "MediaSocketPort=" + std::to_string(port) +
                  "\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=1\nScriptsPath=" + m_root +
                  "/work\nLogLevel=warning\n");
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
    return server;
}

// A worker killed in the middle of a download: the server, reaping it, removes the
// partial file it left in the cache.
TEST_F(FarsharePrograms, TheServerRemovesThePartialDownloadOfAKilledWorker)
{
    const int port = nettest::FreePort();
    nettest::ServerProcess slow(
        {nettest::SystemPython(), kFixtures + "hostile_http.py", "slow-first", m_root + "/www/a.png"},
        m_root + "/logs/slow.err");
    const pid_t server = StartServer(port);
    const std::string url = "http://127.0.0.1:" + slow.ReadLine() + "/a.png";
    const pid_t client = fork();
    if (client == 0) {
        execl("/bin/sh", "sh", "-c",
              (std::string(RHCLIENT_PROGRAM) + " -P " + std::to_string(port) + " '/rhost/remote.dct?src=" + url +
               "' > " + m_root + "/answer.txt 2>&1")
                  .c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string partial;
    for (int i = 0; i < 600 && partial.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const std::string& file : CacheFiles())
            if (IsPartial(file) && fs::file_size(file) > 2)
                partial = file;
    }
    ASSERT_FALSE(partial.empty()) << ReadFile(m_root + "/server.out");
    const pid_t worker = HolderOf(partial);
    ASSERT_GT(worker, 0) << partial;
    kill(worker, SIGKILL);
    for (int i = 0; i < 600 && fs::exists(partial); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-server, SIGTERM);
    Wait(server);
    Wait(client);
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(m_root + "/data"))
        if (entry.path().filename() == "Renderhost.log")
            log += ReadFile(entry.path().string());
    EXPECT_FALSE(fs::exists(partial)) << log;
    EXPECT_NE(log.find("PM: Removed the partial download " + partial + " of an ended worker"), std::string::npos)
        << log;
}

TEST_F(FarsharePrograms, WorkerServesARequestFromAnHttpFile)
{
    const int port = nettest::FreePort();
    const pid_t server = StartServer(port);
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
