#include "pixmill/server/workers/WorkerLaunch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

// The system calls themselves: the C library's wrappers of this release lack C linkage in
// their header.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

namespace {

std::mutex gProgramLock;
std::string gProgramForTests;

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& added : extra)
            replaced = replaced || added.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The worker leads a group of its own and starts with default signal handling, so a
// SIGPIPE the server ignores is not ignored in the worker by inheritance.
int SpawnInOwnGroup(pid_t& pid, std::vector<std::string> argv, std::vector<std::string> environment, int secretFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto the fixed number clears close-on-exec there alone; the source is never
    // that number (see SecretPipe), so the copy is always made.
    if (secretFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, secretFd, kWorkerTokenDescriptor);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args = PointersTo(argv);
    std::vector<char*> env = PointersTo(environment);
    const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// A pipe holding the secret and nothing more, its write end closed: the child reads the
// secret and then end of file. Both ends are close-on-exec and the read end lies above
// the fixed descriptor number.
struct SecretPipe {
    int readFd = -1;
    ~SecretPipe()
    {
        if (readFd >= 0)
            close(readFd);
    }
};

int FillSecretPipe(SecretPipe& pipe, const std::string& secret)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    pipe.readFd = fcntl(ends[0], F_DUPFD_CLOEXEC, kWorkerTokenDescriptor + 1);
    const int dupError = errno;
    close(ends[0]);
    // A secret of a few dozen bytes fits the pipe's buffer: this write never blocks.
    const bool written =
        pipe.readFd >= 0 && write(ends[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    const int writeError = errno;
    close(ends[1]);
    if (pipe.readFd < 0)
        return dupError;
    return written ? 0 : (writeError ? writeError : EIO);
}

// The workers started and not yet reaped, and those reaped since the server last looked.
struct WorkerRegistry {
    std::mutex lock;
    std::vector<uint32_t> unreaped;
    std::vector<uint32_t> reaped;
};

WorkerRegistry& Registry()
{
    static WorkerRegistry* registry = new WorkerRegistry; // lives past static teardown
    return *registry;
}

} // namespace

std::vector<uint32_t> UnreapedWorkerPids()
{
    std::lock_guard hold(Registry().lock);
    return Registry().unreaped;
}

std::vector<uint32_t> TakeReapedWorkerPids()
{
    std::lock_guard hold(Registry().lock);
    return std::exchange(Registry().reaped, {});
}

std::shared_ptr<WorkerHandle> WorkerHandle::Spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extraEnvironment, int& error,
                                                  const std::string& secret)
{
    error = 0;
    if (argv.empty() || argv[0].empty()) {
        error = ENOENT;
        return nullptr;
    }
    SecretPipe secretPipe;
    std::vector<std::string> environment = extraEnvironment;
    if (!secret.empty()) {
        error = FillSecretPipe(secretPipe, secret);
        if (error != 0)
            return nullptr;
        environment.push_back(std::string(kWorkerTokenFdVariable) + "=" + std::to_string(kWorkerTokenDescriptor));
    }
    pid_t pid = 0;
    error = SpawnInOwnGroup(pid, argv, MergedEnvironment(environment), secretPipe.readFd);
    if (error != 0)
        return nullptr;
    // The child is ours and not yet reaped, so its pid cannot name another process here.
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        error = errno;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        return nullptr;
    }
    {
        std::lock_guard hold(Registry().lock);
        Registry().unreaped.push_back(static_cast<uint32_t>(pid));
    }
    return std::shared_ptr<WorkerHandle>(new WorkerHandle(pid, pidfd));
}

WorkerHandle::~WorkerHandle() { KillGroupAndReap(); }

bool WorkerHandle::IsRunning() const { return !WaitForExit(0); }

bool WorkerHandle::WaitForExit(int timeoutMs) const
{
    pollfd watch{m_pidfd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&watch, 1, timeoutMs);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return true; // a pidfd that cannot be watched names nothing that runs
    }
}

bool WorkerHandle::Signal(int signal)
{
    std::lock_guard hold(m_reapLock);
    return !m_reaped && PidfdSendSignal(m_pidfd, signal) == 0;
}

bool WorkerHandle::Kill()
{
    std::lock_guard hold(m_reapLock);
    if (m_reaped)
        return false;
    const bool running = !WaitForExit(0);
    const bool signalled = PidfdSendSignal(m_pidfd, SIGKILL) == 0;
    // The leader is not reaped yet, so the group id is still its own: what it started dies too.
    kill(-m_pid, SIGKILL);
    return running && signalled;
}

void WorkerHandle::KillGroupAndReap() noexcept
{
    std::lock_guard hold(m_reapLock);
    if (m_reaped)
        return;
    PidfdSendSignal(m_pidfd, SIGKILL);
    kill(-m_pid, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED) < 0 && errno == EINTR) {}
    close(m_pidfd);
    m_reaped = true;
    std::lock_guard registry(Registry().lock);
    std::erase(Registry().unreaped, static_cast<uint32_t>(m_pid));
    if (Registry().reaped.size() < 4096)
        Registry().reaped.push_back(static_cast<uint32_t>(m_pid));
}

std::string MakeWorkerToken()
{
    unsigned char bytes[32];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (errno != EINTR)
            std::abort(); // no randomness: a guessable token would be worse than no server
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

bool TokensEqual(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    wchar_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= a[i] ^ b[i];
    return difference == 0;
}

std::string OwnProgramFolder()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "./";
    std::string program(path, static_cast<size_t>(length));
    return program.substr(0, program.find_last_of('/') + 1);
}

std::string WorkerProgramPath()
{
    {
        std::lock_guard hold(gProgramLock);
        if (!gProgramForTests.empty())
            return gProgramForTests;
    }
    const std::string beside = OwnProgramFolder() + "Workcell";
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    // A host that is not one of our programs (a JVM) loaded the engine: the worker program
    // is installed beside the engine's library.
    Dl_info library{};
    if (dladdr(reinterpret_cast<void*>(&WorkerProgramPath), &library) && library.dli_fname) {
        const std::string path = library.dli_fname;
        const size_t slash = path.find_last_of('/');
        if (slash != std::string::npos)
            return path.substr(0, slash + 1) + "Workcell";
    }
    return beside;
}

void SetWorkerProgramPathForTests(const std::string& path)
{
    std::lock_guard hold(gProgramLock);
    gProgramForTests = path;
}

std::vector<std::string> SplitCommandPrefix(const std::string& prefix)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : prefix) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}
