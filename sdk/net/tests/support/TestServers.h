// Servers and tools the network tests run on 127.0.0.1: each in its own process group
// under `timeout`, so a server stops itself even when a test dies; the destructor kills
// the group and reaps it. Every wait is bounded.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace nettest {

// A private temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class ServerProcess {
public:
    // Starts argv[0] (searched in PATH) under `timeout lifetimeSeconds`; its standard
    // output is a pipe read by ReadLine, its error output goes to errorFile.
    ServerProcess(const std::vector<std::string>& argv, const std::string& errorFile, int lifetimeSeconds = 120);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // One line of standard output, waiting at most timeoutMs; empty on time-out.
    std::string ReadLine(int timeoutMs = 10000);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_pending;
};

// Runs a program to its end (at most 60 s); its exit status, -1 on failure.
int RunProgram(const std::vector<std::string>& argv);
// A port no one listens on at the moment of asking.
int FreePort();
// Waits until something accepts on the port (at most timeoutMs).
bool WaitForPort(int port, int timeoutMs = 10000);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Bytes that show a misplaced or lost block (position-dependent).
std::string PatternBytes(size_t count);
// The Python with the Debian packages (pyftpdlib), not a user installation.
std::string SystemPython();
std::string FixturePath(const std::string& name);

} // namespace nettest
