// A real server for tests: `renderhost` started as a child on 127.0.0.1 and a free port,
// with its own properties, scripts, output (results), temporary, log and client hot-folder
// folders below a fresh folder, and a client that speaks the message protocol to it.
//
//   servertest::ServerProcess server({{"local.ExecutionThreadPriorities", "+3"}});
//   server.WriteScript("hello.dct", "resp.writeLine('hi');");
//   servertest::Reply reply = server.Send("/rhost/hello.dct?nc=1");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace servertest {

// One answer: the message's name and its entries (texts as UTF-8, blocks as bytes).
struct Reply {
    bool received = false;
    std::string name;
    std::map<std::string, std::string> entries;
    bool Has(const std::string& key) const { return entries.count(key) != 0; }
    std::string Get(const std::string& key) const
    {
        auto found = entries.find(key);
        return found == entries.end() ? std::string() : found->second;
    }
};

using Settings = std::vector<std::pair<std::string, std::string>>;

class ServerProcess {
public:
    // Settings by full key ("local.X", "global.X", "paths.X"), written over the defaults:
    // one worker of priority 3, monitor and health checks every second, debug logging.
    explicit ServerProcess(const Settings& settings = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program and waits until it answers "Ping"; false when it did not.
    bool Start();
    pid_t Pid() const { return m_pid; }
    uint16_t Port() const { return m_port; }
    const std::filesystem::path& Root() const { return m_root; }

    std::filesystem::path WriteScript(const std::string& name, const std::string& source);
    // The Workcell processes whose parent is the server (or, after the server is gone,
    // every Workcell started for this server's port).
    std::vector<pid_t> Workers() const;
    // Waits until exactly count workers run; the list.
    std::vector<pid_t> WaitForWorkers(size_t count, std::chrono::milliseconds within) const;
    // Waits until at least count workers have connected and wait for requests (GetRhostStatus):
    // several may come up between two looks.
    bool WaitForServingWorkers(size_t count, std::chrono::milliseconds within) const;
    // The text of the server's log file and of every worker's log file.
    std::string LogText() const;

    // Sends "ParsedVRL" on a new connection and reads the answer (none when the server
    // closes the connection first).
    Reply Send(const std::string& url, std::chrono::seconds within = std::chrono::seconds(60)) const;

    // Kills the server with SIGKILL (its workers are left to their health check).
    void KillServer();
    // Sends SIGTERM and reaps the server; its wait status, or -1 when it did not end in time.
    int Stop(std::chrono::milliseconds within);

private:
    std::filesystem::path m_root;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// A fresh folder below $TMPDIR for one server.
std::filesystem::path MakeTestRoot();
// Writes the properties folder (root/props) and the folders a server uses below root, for
// a server on the port; the settings go over the defaults of ServerProcess.
void WriteInstallation(const std::filesystem::path& root, uint16_t port, const Settings& settings);

// A free loopback port (bound and released).
uint16_t FreePort();
// Whether the process exists (and is not a zombie of ours).
bool Alive(pid_t pid);
// Waits until the process is gone.
bool WaitGone(pid_t pid, std::chrono::milliseconds within);
// One client connection to a server, messages written and read whole.
class Connection {
public:
    explicit Connection(uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // files: (file name, contents) pairs, sent as "FileParam" files after the texts.
    void Send(const std::string& name, const std::vector<std::pair<std::string, std::string>>& texts,
              const std::vector<std::pair<std::string, std::string>>& files = {});
    // The next message; not received when the peer closed or nothing came in time.
    Reply Receive(std::chrono::seconds within);

private:
    int m_fd = -1;
    void* m_stream = nullptr; // the buffered socket
};

} // namespace servertest
