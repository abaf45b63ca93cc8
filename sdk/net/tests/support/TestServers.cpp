/*
 * Runs helper programs for network tests and supplies them with scratch folders, ports and file
 * contents. Spawn starts the child processes: ServerProcess gives it a pipe and holds the pid
 * until destruction, while RunProgram discards standard output and waits at once. A port from
 * FreePort can go into a server's arguments, after which WaitForPort or ReadLine tells when the
 * server is up.
 */
#include "TestServers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nettest {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& errorFile)
{
    // These pointers borrow from argv, so its strings must stay unchanged until the spawn call
    // returns.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe is close-on-exec, but the duplicate on descriptor 1 is not, so the child keeps just
    // its standard output.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.empty() ? "/dev/null" : errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which lets the destructor signal
    // -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

} // namespace

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velumi-net-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& errorFile, int lifetimeSeconds)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> full{"timeout", "-s", "KILL", std::to_string(lifetimeSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    m_pid = Spawn(full, pipeEnds[1], errorFile);
    // While the parent held this write end open, ReadLine could never see end of file after the
    // server exits.
    close(pipeEnds[1]);
    m_out = pipeEnds[0];
    if (m_pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

ServerProcess::~ServerProcess()
{
    // A pid of -1 must not reach kill, where it means every process the user may signal. Until
    // waitpid reaps the child its pid cannot be reused, so the signals come first.
    if (m_pid > 0) {
        kill(-m_pid, SIGKILL);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

// Bytes past the first newline stay in m_pending: a read of "ab\ncd\n" yields "ab" now and "cd" on
// the next call without polling. The deadline is fixed once, so trickling output cannot extend it.
// End of output and read errors also return an empty string, and an unfinished line stays
// buffered.
std::string ServerProcess::ReadLine(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return {};
        pollfd entry{m_out, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            return {};
        char buffer[512];
        const ssize_t got = read(m_out, buffer, sizeof buffer);
        if (got <= 0)
            return {};
        m_pending.append(buffer, static_cast<size_t>(got));
    }
}

int RunProgram(const std::vector<std::string>& argv)
{
    std::vector<std::string> full{"timeout", "-s", "KILL", "60"};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = Spawn(full, -1, "");
    if (pid < 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort()
{
    const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address holds port 0, so the kernel picks a free port and getsockname reports
    // which.
    bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    close(handle);
    return ntohs(address.sin_port);
}

bool WaitForPort(int port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, since one whose connect failed cannot portably be
        // reused. The server sees the successful probe as a connection that closes at once.
        const int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(handle);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string, just like an empty file.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A xorshift generator with a fixed seed, so equal counts give equal bytes and a shorter result is
// a prefix of a longer one. The first state is 0x2B1F4D63, whose low byte 0x63 becomes bytes[0]. A
// plain counter would repeat every 256 bytes and hide swapped blocks.
std::string PatternBytes(size_t count)
{
    std::string bytes(count, '\0');
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

std::string SystemPython() { return "/usr/bin/python3"; }

// Converting the macro first makes each + a std::string append.
std::string FixturePath(const std::string& name) { return std::string(VELUMI_TEST_FIXTURES) + "/" + name; }

} // namespace nettest
