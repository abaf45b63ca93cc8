/*
 * Runs the server as a child process for tests, talks to it over sockets and watches its workers
 * through /proc. Constructing a ServerProcess only prepares a fresh folder with property files;
 * Start spawns the program and pings it until it answers. Requests then go through Connection,
 * which turns each answer into a Reply. Stop, KillServer and a failed Start set m_pid to -1 once
 * the child is reaped, so that later calls do not signal a number the system may have given to
 * another process.
 */
#include "pixmill/server/tests/harness/ServerProcess.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn, so the server inherits the environment of the test.
extern char** environ;

namespace servertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

// An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the X characters of the pattern,
// which is then the path returned.
fs::path MakeTestRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velumi-workers-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp");
    return pattern;
}

namespace {

// The file each key goes to and the key within it.
std::pair<std::string, std::string> Split(const std::string& key)
{
    // Only the first dot divides: "local.LogLevel" gives "local" and "LogLevel". Without a dot,
    // npos + 1 wraps to 0 and both halves are the whole key.
    const size_t dot = key.find('.');
    return {key.substr(0, dot), key.substr(dot + 1)};
}

// The pid's parent and command name from /proc/<pid>/stat; false when it is gone.
bool ReadStat(pid_t pid, pid_t& parent, std::string& name, char& state)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    // The command name may itself hold spaces and brackets, so it runs from the first "(" to the
    // last ")". For "42 (a) b) S 7" the name is "a) b", the state S and the parent 7.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return false;
    name = text.substr(open + 1, close - open - 1);
    // Skips the closing bracket and the space after it.
    std::istringstream rest(text.substr(close + 2));
    rest >> state >> parent;
    return true;
}

// The kernel ends each argument with a zero byte. Turning these into spaces leaves one after the
// last argument too, which the search in Workers relies on.
std::string CommandLine(pid_t pid)
{
    std::string line = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) {
        if (c == '\0')
            c = ' ';
    }
    return line;
}

// A BaseException while reading or converting becomes a reply with received false, so callers test
// that flag instead of catching.
Reply ReadReply(Util::BufferedSocket& stream)
{
    Reply reply;
    try {
        Util::MessageSink message(&stream, nullptr);
        reply.received = true;
        reply.name = CuWideToUtf8String(message.GetName());
        for (const auto& [name, entry] : message.GetEntries()) {
            reply.entries[CuWideToUtf8String(name)] =
                entry.IsText()
                    ? CuWideToUtf8String(entry.GetText())
                    : std::string(reinterpret_cast<const char*>(entry.GetData()), static_cast<size_t>(entry.GetSize()));
        }
    } catch (const Util::BaseException&) {
        // Needed because the exception can come after the flag was set, while the entries are
        // being copied; those copied so far stay in the reply.
        reply.received = false;
    }
    return reply;
}

} // namespace

// Listening on port 0 makes the system pick a number. The probe is released before returning so
// that the server can bind that port itself.
uint16_t FreePort()
{
    Util::Socket* probe = Util::Socket::Listen(0, "127.0.0.1");
    const auto port = static_cast<uint16_t>(probe->GetLocalPort());
    probe->Release();
    return port;
}

bool Alive(pid_t pid)
{
    pid_t parent = 0;
    std::string name;
    char state = 0;
    // A process that has ended but is not yet reaped still has its /proc entry, with state Z, and
    // counts as gone.
    return ReadStat(pid, parent, name, state) && state != 'Z' && state != 'X';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (!Alive(pid))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, so a wait of 0 still checks once.
    return !Alive(pid);
}

// Each setting is named by file and key: "global.MaximumExecutionTime" with "60" becomes the line
// MaximumExecutionTime=60 in props/global.properties. Another prefix makes another file.
void WriteInstallation(const fs::path& root, uint16_t port, const Settings& settings)
{
    for (const char* folder : {"scripts", "output", "temp", "logs", "media"})
        fs::create_directories(root / folder);
    Settings all = {
        {"local.MediaSocketPort", std::to_string(port)},
        {"local.MediaSocketBindAddress", "127.0.0.1"},
        {"local.ExecutionThreadPriorities", "+3"},
        {"local.ChildProcessMonitorCheckInterval", "1"},
        {"local.TempPath", (root / "temp").string()},
        {"local.LogLevel", "debug"},
        {"local.SystemMonitorPort", std::to_string(FreePort())},
        {"global.ParentHealthCheckInterval", "1"},
        {"global.MaximumExecutionTime", "60"},
        {"local.ScriptsPath", (root / "scripts").string()},
        {"local.MediaPath", (root / "media").string()},
        {"local.OutputPath", (root / "output").string()},
        {"local.SharedLogsPath", (root / "logs").string()},
        {"local.HotFoldersPath", (root / "hotfolders").string()},
    };
    // The caller's settings come after the defaults. A repeated key is written twice, with the
    // caller's line last.
    all.insert(all.end(), settings.begin(), settings.end());
    std::map<std::string, std::string> files;
    for (const auto& [key, value] : all) {
        const auto [file, name] = Split(key);
        files[file] += name + "=" + value + "\n";
    }
    // The shipped devices and system scripts stay where the build put them.
    files["local"] =
        "ExternalDevicePath=" + std::string(VELUMI_DEVICES) + "\nSysPath=" + VELUMI_SYS + "\n" + files["local"];
    for (const auto& [file, text] : files)
        WriteText(root / "props" / (file + ".properties"), text);
}

ServerProcess::ServerProcess(const Settings& settings) : m_root(MakeTestRoot()), m_port(FreePort())
{
    WriteInstallation(m_root, m_port, settings);
}

ServerProcess::~ServerProcess()
{
    // The workers are listed while the server may still be up, and those found are killed after it
    // has ended.
    const std::vector<pid_t> workers = Workers();
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Up to 200 waits of 50 ms give the server ten seconds to end by itself before SIGKILL.
        for (int i = 0; i < 200 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    for (pid_t worker : workers)
        kill(worker, SIGKILL);
    std::error_code ignored;
    // Setting this variable, even to an empty value, keeps the folder with its logs.
    if (!std::getenv("VELUMI_KEEP_SERVER_ROOT"))
        fs::remove_all(m_root, ignored);
}

// False when the program cannot be spawned, ends early or gives no proper answer within the time
// limit. In the last case it is still running, and m_pid is kept so that it can be stopped.
bool ServerProcess::Start()
{
    std::vector<std::string> args = {RENDERHOST_PROGRAM, "-p", (m_root / "props").string()};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (m_root / "logs" / "console.txt").string();
    // Both outputs go to one file inside logs, so LogText includes them. Appending keeps the two
    // descriptors from writing over each other.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        // The child ended during its start and this call reaped it.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        // A BaseException here counts as not ready yet and leads to another try. A failed read
        // does not throw but gives a reply without the SessionId.
        try {
            Connection ping(m_port);
            ping.Send("Ping", {});
            if (ping.Receive(5s).Has("SessionId"))
                return true;
        } catch (const Util::BaseException&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

fs::path ServerProcess::WriteScript(const std::string& name, const std::string& source)
{
    const fs::path path = m_root / "scripts" / name;
    WriteText(path, source);
    return path;
}

std::vector<pid_t> ServerProcess::Workers() const
{
    std::vector<pid_t> workers;
    // The spaces on both sides make the port match whole: " -P 8080 " is not found in " -P 80801
    // ". Workers started for another port are thus left out.
    const std::string port = " -P " + std::to_string(m_port) + " ";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries that are not processes; only names made of digits can go to
        // stoi.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        pid_t parent = 0;
        std::string command;
        char state = 0;
        // A process may end between the listing and this read, and is then skipped.
        if (!ReadStat(pid, parent, command, state) || command != "Workcell" || state == 'Z')
            continue;
        if (CommandLine(pid).find(port) != std::string::npos)
            workers.push_back(pid);
    }
    return workers;
}

// Waits for exactly this count, whether the number has to rise or fall. At the deadline it returns
// what it last found, so callers check the size.
std::vector<pid_t> ServerProcess::WaitForWorkers(size_t count, std::chrono::milliseconds within) const
{
    const auto until = std::chrono::steady_clock::now() + within;
    std::vector<pid_t> workers = Workers();
    while (workers.size() != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        workers = Workers();
    }
    return workers;
}

// Asks the server itself, on a new connection each time, until it reports at least this many. A
// BaseException from connecting or sending passes to the caller, unlike in Start.
bool ServerProcess::WaitForServingWorkers(size_t count, std::chrono::milliseconds within) const
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        Connection status(m_port);
        status.Send("GetRhostStatus", {{"RhostStatusFlags", "16"}});
        const std::string ids = status.Receive(5s).Get("ThreadIds");
        // The first two bytes are a count, high byte first: 1 and 2 give 258. The casts to uint8_t
        // keep bytes above 127 from turning negative.
        if (ids.size() >= 2 &&
            static_cast<size_t>((static_cast<uint8_t>(ids[0]) << 8) | static_cast<uint8_t>(ids[1])) >= count)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Returns the raw waitpid status, to be read with WIFEXITED and WEXITSTATUS, or -1 when there is
// no server or it outlasts the wait. In that second case m_pid is kept, so KillServer or the
// destructor can still end it.
int ServerProcess::Stop(std::chrono::milliseconds within)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return status;
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

std::string ServerProcess::LogText() const
{
    std::string text;
    // The order of the files is unspecified, so text from two of them says nothing about which was
    // written first.
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "logs"))
        if (entry.is_regular_file())
            text += ReadText(entry.path());
    return text;
}

Reply ServerProcess::Send(const std::string& url, std::chrono::seconds within) const
{
    Connection connection(m_port);
    connection.Send("ParsedVRL", {{"url", url}});
    return connection.Receive(within);
}

// Gives the server no chance to clean up, and waits until it is reaped. Workers are not signalled
// here.
void ServerProcess::KillServer()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

Connection::Connection(uint16_t port)
{
    auto* stream = new Util::BufferedSocket(L"127.0.0.1", port, 4);
    m_stream = stream;
    // Borrowed from the stream for setting socket options; the stream keeps ownership.
    m_fd = stream->GetSocket().GetHandle();
}

Connection::~Connection() { delete static_cast<Util::BufferedSocket*>(m_stream); }

void Connection::Send(const std::string& name, const std::vector<std::pair<std::string, std::string>>& texts,
                      const std::vector<std::pair<std::string, std::string>>& files)
{
    auto* stream = static_cast<Util::BufferedSocket*>(m_stream);
    Util::MessageSource message(stream, CuUtf8ToWideString(name).c_str());
    for (const auto& [key, value] : texts)
        message.AddTextParam(CuUtf8ToWideString(key).c_str(), CuUtf8ToWideString(value).c_str());
    // Every file uses the same entry name, FileParam, and is told apart by its file name. The
    // explicit size lets the bytes contain zeros.
    for (const auto& [fileName, bytes] : files)
        message.AddFileParam(L"FileParam", CuUtf8ToWideString(fileName).c_str(), bytes.data(), bytes.size());
    message.End();
}

Reply Connection::Receive(std::chrono::seconds within)
{
    timeval wait{static_cast<time_t>(within.count()), 0};
    // The limit applies to each single receive on the socket, not to the whole message, so a reply
    // arriving in pieces can take longer. A value of 0 means waiting without limit.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return ReadReply(*static_cast<Util::BufferedSocket*>(m_stream));
}

} // namespace servertest
