// Outside programs as the real server runs them (renderhost, Workcell, LibreOffice and
// Ghostscript): nothing a request started outlives it. After a worker's time-out with
// soffice converting, a double stop signal with Ghostscript looping, or a stop during a
// request that runs past its limit, within two seconds no process carries the marker of
// the server or its workers, no ended child is left unreaped and temp: holds no file of
// those requests. An uploaded document linking files outside every mount renders without
// them, and one calling a loopback listener calls nothing.
#include "pixmill/server/tests/harness/ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using servertest::Reply;
using servertest::ServerProcess;
namespace fs = std::filesystem;

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes whose /proc entry of that name passes the test.
template <typename Test>
std::vector<pid_t> ProcessesWhere(const char* entryName, Test test)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = readdir(proc)) {
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid > 0 && test(ReadWhole("/proc/" + std::string(entry->d_name) + "/" + entryName)))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// Every process whose environment carries VELUMI_CHILD_OF naming one of the starters.
std::vector<pid_t> Marked(const std::set<pid_t>& starters)
{
    return ProcessesWhere("environ", [&](const std::string& environment) {
        for (size_t at = 0; at < environment.size();) {
            const size_t end = std::min(environment.find('\0', at), environment.size());
            const std::string item = environment.substr(at, end - at);
            if (item.rfind("VELUMI_CHILD_OF=", 0) == 0 && starters.count(std::atoi(item.c_str() + 16)) != 0)
                return true;
            at = end + 1;
        }
        return false;
    });
}

// The ended, unreaped children of a process.
std::vector<pid_t> Defunct(pid_t parent)
{
    return ProcessesWhere("stat", [&](const std::string& stat) {
        const size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        return close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
               state == 'Z' && ppid == parent;
    });
}

// The regular files below a folder, but for temp:'s ownership marks, which stay by design.
std::vector<std::string> FilesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && it->path().filename() != ".owners")
            files.push_back(it->path().string());
    return files;
}

std::string Listed(const std::vector<pid_t>& pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += std::to_string(pid) + " " + ReadWhole("/proc/" + std::to_string(pid) + "/comm");
    return text;
}

std::string Listed(const std::vector<std::string>& files)
{
    std::string text;
    for (const std::string& file : files)
        text += file + "\n";
    return text;
}

// Waits until the test holds (at most within); whether it did.
template <typename Test>
bool Within(std::chrono::milliseconds within, Test test)
{
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (test())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The processes that carry a marker of the starters and whose program is the name.
std::vector<pid_t> Running(const std::set<pid_t>& starters, const std::string& name)
{
    std::vector<pid_t> found;
    for (pid_t pid : Marked(starters))
        if (ReadWhole("/proc/" + std::to_string(pid) + "/comm").rfind(name, 0) == 0)
            found.push_back(pid);
    return found;
}

// The command's output (standard error too) and its exit status.
std::string Shell(const std::string& command, int* status)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char block[256];
    for (size_t got; pipe && (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, got);
    *status = pipe ? pclose(pipe) : -1;
    return out;
}

class ServerProgramsTest : public ::testing::Test {
protected:
    // Starts the server with the settings and the scripts; its one serving worker.
    pid_t Start(ServerProcess& server)
    {
        server.WriteScript("endless.ps", "%!PS\n{} loop\n");
        server.WriteScript("render.dct", "var m = new Media(); m.load({name: \"scripts:/endless.ps\"});");
        EXPECT_TRUE(server.Start()) << server.LogText();
        EXPECT_TRUE(server.WaitForServingWorkers(1, 30s));
        const std::vector<pid_t> workers = server.WaitForWorkers(1, 30s);
        return workers.size() == 1 ? workers[0] : -1;
    }

    // scripts/letter.odt: a valid document long enough to keep soffice laying it out past
    // a request's limit on a quiet machine (a document it cannot load may be refused before
    // the limit).
    static bool WriteLongLetter(const ServerProcess& server)
    {
        int status = 0;
        const fs::path document = server.Root() / "scripts" / "letter.odt";
        std::string command = "/usr/bin/python3 -c \"import zipfile,sys\n"
                              "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                              "z.writestr('mimetype','application/vnd.oasis.opendocument.text',zipfile.ZIP_STORED)\n"
                              "z.writestr('META-INF/manifest.xml','<?xml version=\\\"1.0\\\"?><manifest:manifest "
                              "xmlns:manifest=\\\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\\\" "
                              "manifest:version=\\\"1.2\\\"><manifest:file-entry manifest:full-path=\\\"/\\\" "
                              "manifest:media-type=\\\"application/vnd.oasis.opendocument.text\\\"/>"
                              "<manifest:file-entry manifest:full-path=\\\"content.xml\\\" "
                              "manifest:media-type=\\\"text/xml\\\"/></manifest:manifest>')\n"
                              "p=''.join('<text:p>letter line %d, long enough to fill the width of a page</text:p>'%i "
                              "for i in range(60000))\n"
                              "z.writestr('content.xml','<?xml version=\\\"1.0\\\"?><office:document-content "
                              "xmlns:office=\\\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\\\" "
                              "xmlns:text=\\\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\\\" "
                              "office:version=\\\"1.2\\\"><office:body><office:text>'+p+"
                              "'</office:text></office:body></office:document-content>')\n"
                              "z.close()\" " +
                              document.string();
        const std::string made = Shell(command, &status);
        EXPECT_EQ(status, 0) << made;
        return status == 0;
    }

    // Sends the request and, once the worker runs one of the programs, stops the server with
    // two signals: it exits at once by the signal and nothing of the request is left.
    void StopTwiceWhileBusy(ServerProcess& server, pid_t worker, const std::string& request,
                            const std::vector<std::string>& programs)
    {
        const pid_t serverPid = server.Pid();
        Reply reply;
        std::thread client([&] { reply = server.Send(request); });
        const bool busy = Within(10000ms, [&] {
            return std::any_of(programs.begin(), programs.end(),
                               [&](const std::string& name) { return !Running({worker}, name).empty(); });
        });
        if (!busy) {
            server.KillServer();
            client.join();
            FAIL() << programs[0] << " did not start";
        }
        ASSERT_EQ(kill(serverPid, SIGTERM), 0);
        std::this_thread::sleep_for(500ms);
        const int stopped = server.Stop(30s); // the second signal
        client.join();
        EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 128 + SIGTERM) << stopped;
        ExpectNothingLeft(server, {serverPid, worker}, false);
    }

    // Within two seconds of now: no marked process, no defunct child of the server (while
    // it runs), no file left in temp:.
    void ExpectNothingLeft(const ServerProcess& server, const std::set<pid_t>& starters, bool serverRuns)
    {
        const fs::path temp = server.Root() / "temp";
        EXPECT_TRUE(Within(2000ms, [&] { return Marked(starters).empty(); })) << Listed(Marked(starters));
        if (serverRuns) {
            EXPECT_TRUE(Within(2000ms, [&] { return Defunct(server.Pid()).empty(); })) << Listed(Defunct(server.Pid()));
        }
        EXPECT_TRUE(Within(2000ms, [&] { return FilesBelow(temp).empty(); })) << Listed(FilesBelow(temp));
    }
};

// The converter outlasts the request's limit: the monitor kills the worker, and soffice,
// soffice.bin and what they started go with it; the next request is served.
TEST_F(ServerProgramsTest, WorkerTimeOutEndsSofficeAndItsFiles)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "4"},
                                              {"local.RovavuRovivuvod.FontsPath", "/usr/share/fonts"}});
    ASSERT_TRUE(WriteLongLetter(server));
    server.WriteScript("convert.dct", "var m = new Media(); m.load({name: \"scripts:/letter.odt\"});");
    const pid_t worker = Start(server);
    ASSERT_GT(worker, 0);
    Reply reply;
    std::thread client([&] { reply = server.Send("/rhost/convert.dct?nc=1"); });
    const bool converting = Within(
        10000ms, [&] { return !Running({worker}, "soffice").empty() || !Running({worker}, "oosplash").empty(); });
    client.join();
    ASSERT_TRUE(converting) << server.LogText();
    EXPECT_NE(reply.Get("ResponseError").find("timed out"), std::string::npos) << reply.Get("ResponseError");
    ASSERT_TRUE(servertest::WaitGone(worker, 5s));
    ExpectNothingLeft(server, {server.Pid(), worker}, true);
    EXPECT_TRUE(server.WaitForServingWorkers(1, 30s));
    EXPECT_EQ(server.Stop(60s), 0);
}

// The share of the memory a worker's programs may take: at the shipped settings half of the
// physical memory among the server's workers (at least 2 GiB), as the worker hands it to
// the child-process class, and a budget set in the properties as it is. Through a server
// held to a small budget, 165 bytes of PostScript that allocate strings without end fail
// with the budget's message, Ghostscript sampled below the budget all along (at the 2 GiB
// floor Ghostscript takes a minute or more to get there, too long for a test).
TEST_F(ServerProgramsTest, AWorkersProgramsStopAtItsShareOfTheMemory)
{
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
    const std::string budgetScript = "resp.writeLine('budget ' + getPropertyValue('local.ProgramMemoryBudget'));";
    {
        // Three workers; the server counts them as two sharers.
        ServerProcess server(servertest::Settings{{"local.ExecutionThreadPriorities", "+3,3,3"}});
        server.WriteScript("budget.dct", budgetScript);
        ASSERT_TRUE(server.Start()) << server.LogText();
        ASSERT_TRUE(server.WaitForServingWorkers(1, 60s)) << server.LogText();
        const uint64_t share = std::max(2 * kGiB, std::max(kGiB, physical / 2 / 2));
        const Reply reply = server.Send("/rhost/budget.dct?nc=1");
        EXPECT_NE(reply.Get("ResponseData").find("budget " + std::to_string(share)), std::string::npos)
            << reply.Get("ResponseData") << reply.Get("ResponseError");
    }
    constexpr uint64_t kBudget = 256 << 20;
    ServerProcess server(servertest::Settings{{"local.ProgramMemoryBudget", std::to_string(kBudget)}});
    std::string strings = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
                          "/a [] def { /a [ a 65535 string ] def } loop\n";
    strings += std::string(165 - strings.size() - 1, ' ') + "\n";
    ASSERT_EQ(strings.size(), 165u);
    server.WriteScript("strings.eps", strings);
    server.WriteScript("strings.dct", budgetScript +
                                          "\ntry { new Media().load({name: 'scripts:/strings.eps', Dpi: 72}); "
                                          "resp.writeLine('loaded'); }\n"
                                          "catch (e) { resp.writeLine('failed: ' + e); }");
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(1, 60s)) << server.LogText();
    std::atomic<bool> answered{false};
    Reply reply;
    std::thread client([&] {
        reply = server.Send("/rhost/strings.dct?nc=1", 120s);
        answered = true;
    });
    uint64_t peak = 0;
    std::set<pid_t> seen;
    while (!answered) {
        std::set<pid_t> starters(seen.begin(), seen.end());
        for (pid_t worker : server.Workers())
            starters.insert(worker);
        for (pid_t gs : Running(starters, "gs")) {
            seen.insert(gs);
            const std::string status = ReadWhole("/proc/" + std::to_string(gs) + "/status");
            const size_t at = status.find("VmRSS:");
            const uint64_t resident =
                at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
            peak = std::max(peak, resident);
        }
        std::this_thread::sleep_for(10ms);
    }
    client.join();
    const std::string data = reply.Get("ResponseData");
    EXPECT_NE(data.find("budget " + std::to_string(kBudget) +
                        "\nfailed: Error: 'Ghostscript's memory passed local.ProgramMemoryBudget; the rendering was "
                        "ended'"),
              std::string::npos)
        << data << reply.Get("ResponseError");
    EXPECT_FALSE(seen.empty()) << "no Ghostscript was seen";
    EXPECT_LT(peak, kBudget + kBudget / 8);
    std::printf("a string loop through the server ended with Ghostscript's sampled peak at %llu bytes\n",
                static_cast<unsigned long long>(peak));
}

// A second stop signal while Ghostscript loops: the server exits at once and takes the
// program and its files along.
TEST_F(ServerProgramsTest, DoubleStopSignalEndsALoopingGhostscript)
{
    ServerProcess server;
    const pid_t worker = Start(server);
    ASSERT_GT(worker, 0);
    StopTwiceWhileBusy(server, worker, "/rhost/render.dct?nc=1", {"gs"});
}

// A second stop signal while a worker's soffice converts: the server exits at once and
// neither the office programs nor the worker's office profile and private folders stay.
TEST_F(ServerProgramsTest, DoubleStopSignalDuringAConversionLeavesNoOfficeFiles)
{
    ServerProcess server(servertest::Settings{{"local.RovavuRovivuvod.FontsPath", "/usr/share/fonts"}});
    ASSERT_TRUE(WriteLongLetter(server));
    server.WriteScript("convert.dct", "var m = new Media(); m.load({name: \"scripts:/letter.odt\"});");
    const pid_t worker = Start(server);
    ASSERT_GT(worker, 0);
    StopTwiceWhileBusy(server, worker, "/rhost/convert.dct?nc=1", {"soffice", "oosplash"});
}

// The entries of temp: (and its loans' folder) whose name carries one of the ids.
std::vector<std::string> NamesOf(const fs::path& temp, const std::set<pid_t>& ids)
{
    std::vector<std::string> found;
    for (const fs::path& folder : {temp, temp / "mem"}) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            for (pid_t id : ids) {
                const std::string text = std::to_string(id);
                for (size_t at = name.find(text); at != std::string::npos; at = name.find(text, at + 1)) {
                    const size_t after = at + text.size();
                    if ((at == 0 || name[at - 1] == '-' || name[at - 1] == '_') &&
                        (after == name.size() || std::string("-_.").find(name[after]) != std::string::npos))
                        found.push_back(it->path().string());
                }
            }
        }
    }
    return found;
}

// A server killed while Ghostscript renders and soffice converts is started again: once
// it answers, its temp: holds nothing of the dead server and workers, and no program of
// theirs runs on.
TEST_F(ServerProgramsTest, StartAfterAKillEmptiesTemp)
{
    ServerProcess server(servertest::Settings{{"local.ExecutionThreadPriorities", "+3,3"},
                                              {"local.RovavuRovivuvod.FontsPath", "/usr/share/fonts"}});
    ASSERT_TRUE(WriteLongLetter(server));
    server.WriteScript("convert.dct", "var m = new Media(); m.load({name: \"scripts:/letter.odt\"});");
    server.WriteScript("endless.ps", "%!PS\n{} loop\n");
    server.WriteScript("render.dct", "var m = new Media(); m.load({name: \"scripts:/endless.ps\"});");
    ASSERT_TRUE(server.Start()) << server.LogText();
    ASSERT_TRUE(server.WaitForServingWorkers(2, 30s));
    const std::vector<pid_t> workers = server.WaitForWorkers(2, 30s);
    ASSERT_EQ(workers.size(), 2u);
    std::set<pid_t> dead(workers.begin(), workers.end());
    dead.insert(server.Pid());
    Reply rendered, converted;
    std::thread render([&] { rendered = server.Send("/rhost/render.dct?nc=1"); });
    std::this_thread::sleep_for(300ms); // the first request goes to one worker, the next to the other
    std::thread convert([&] { converted = server.Send("/rhost/convert.dct?nc=1"); });
    const bool busy = Within(20000ms, [&] {
        return !Running(dead, "gs").empty() &&
               (!Running(dead, "soffice").empty() || !Running(dead, "oosplash").empty());
    });
    server.KillServer();
    render.join();
    convert.join();
    ASSERT_TRUE(busy) << "gs and soffice did not both run\n" << server.LogText();
    ASSERT_FALSE(NamesOf(server.Root() / "temp", dead).empty()) << "the killed server left nothing to remove";

    ASSERT_TRUE(server.Start()) << server.LogText();
    EXPECT_EQ(Listed(NamesOf(server.Root() / "temp", dead)), "");
    EXPECT_TRUE(Within(2000ms, [&] { return Marked(dead).empty(); })) << Listed(Marked(dead));
    EXPECT_EQ(Listed(NamesOf(server.Root() / "temp", dead)), "");
    EXPECT_EQ(server.Stop(60s), 0);
}

// A graceful stop waits for the running request only up to its limit.
TEST_F(ServerProgramsTest, GracefulStopCutsARequestAtItsLimit)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "3"}});
    const pid_t worker = Start(server);
    ASSERT_GT(worker, 0);
    const pid_t serverPid = server.Pid();
    Reply reply;
    std::thread client([&] { reply = server.Send("/rhost/render.dct?nc=1"); });
    const auto sent = std::chrono::steady_clock::now();
    const bool rendering = Within(10000ms, [&] { return !Running({worker}, "gs").empty(); });
    ASSERT_EQ(kill(serverPid, SIGTERM), 0);
    // The limit and its second of grace, the two seconds it is held to and the stop's
    // own work: far below the three minutes a stop waits for a running request.
    const bool gone = servertest::WaitGone(serverPid, 20s);
    const auto took = std::chrono::steady_clock::now() - sent;
    client.join();
    EXPECT_TRUE(rendering);
    EXPECT_TRUE(gone);
    EXPECT_LT(took, 20s);
    // Ended at its limit: by the device's own bound on Ghostscript or by the monitor.
    EXPECT_NE(reply.Get("ResponseError"), "") << reply.name;
    EXPECT_EQ(server.Stop(10s), 0);
    ExpectNothingLeft(server, {serverPid, worker}, false);
}

// Documents a client uploads that link a picture outside every mount (an SVG picture, an
// RTF INCLUDEPICTURE, an HTML background) render without it, and one whose style sheet
// and picture are on a loopback listener calls nothing there.
TEST_F(ServerProgramsTest, UploadedDocumentsReadNothingOutsideTheirMountsAndCallNoHost)
{
    ServerProcess server(servertest::Settings{{"global.MaximumExecutionTime", "180"},
                                              {"local.RovavuRovivuvod.FontsPath", "/usr/share/fonts"}});
    char pattern[] = "/tmp/velumi-outside-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string outside = pattern;
    int status = 0;
    const std::string made = Shell("/usr/bin/python3 -c \"import PIL.Image,sys\n"
                                   "PIL.Image.new('RGB',(400,400),'#12AB34').save(sys.argv[1]+'/marker.png')\" " +
                                       outside,
                                   &status);
    ASSERT_EQ(status, 0) << made;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string host = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string marker = "file://" + outside + "/marker.png";

    server.WriteScript("upload.dct", "var name = req.getParameter('doc');\n"
                                     "var m = new Media();\n"
                                     "m.load({name: req.getFileParamPath(name)});\n"
                                     "m.save({name: 'write:/' + name + '.png', Type: 'PNG'});\n"
                                     "resp.writeLine('saved ' + m.getWidth() + 'x' + m.getHeight());\n");
    const pid_t worker = Start(server);
    ASSERT_GT(worker, 0);
    const std::pair<std::string, std::string> documents[] = {
        {"image.svg", "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                      "width='400' height='400'><rect width='400' height='400' fill='white'/><text x='20' "
                      "y='40'>page</text><image x='0' y='50' width='400' height='350' xlink:href='" +
                          marker + "'/></svg>"},
        {"include.rtf",
         "{\\rtf1\\ansi page\\par{\\field{\\*\\fldinst INCLUDEPICTURE \"" + marker + "\" \\\\d}{\\fldrslt }}\\par}"},
        {"background.html", "<html><body background=\"" + marker + "\"><p>page</p><img src=\"" + marker +
                                "\" width=\"400\" height=\"400\"></body></html>"},
        {"remote.html", "<html><head><link rel=\"stylesheet\" href=\"" + host +
                            "/s.css\"></head><body><p>page</p><img src=\"" + host +
                            "/i.png\" width=\"40\" height=\"40\"></body></html>"},
    };
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        servertest::Connection client(server.Port());
        client.Send("ParsedVRL", {{"url", "/rhost/upload.dct?nc=1&doc=" + name}}, {{name, text}});
        const Reply reply = client.Receive(200s);
        ASSERT_NE(reply.Get("ResponseData").find("saved "), std::string::npos)
            << reply.Get("ResponseError") << server.LogText();
        const std::string png = (server.Root() / "media" / (name + ".png")).string();
        const std::string count =
            Shell("/usr/bin/python3 -c \"import PIL.Image,sys\nim=PIL.Image.open(sys.argv[1]).convert('RGB')\n"
                  "print(sum(1 for p in im.getdata() if abs(p[0]-0x12)+abs(p[1]-0xab)+abs(p[2]-0x34)<24))\" " +
                      png,
                  &status);
        ASSERT_EQ(status, 0) << count;
        EXPECT_EQ(std::atoi(count.c_str()), 0);
    }
    int accepted = 0;
    for (int peer; (peer = accept(listener, nullptr, nullptr)) >= 0; ++accepted)
        close(peer);
    EXPECT_EQ(accepted, 0);
    close(listener);
    EXPECT_EQ(server.Stop(60s), 0);
    std::filesystem::remove_all(outside);
}

} // namespace
