#include "sdk/glue/ChildProcess.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kPipeFailed = L"ChildProcessWin::ChildProcessWin: Couldn't create pipe.";
constexpr const wchar_t* kStartFailed = L"ChildProcessWin::init - CreateProcess failed";
constexpr const wchar_t* kWriteFailed = L"WindowsUnnamedPipe::BlockWrite failed";

void CloseEnd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// global.MaximumExecutionTime in seconds, 0 when unset or not above 0 (or without a host).
int ExecutionBound()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"global.MaximumExecutionTime");
    if (!text || !*text)
        return 0;
    const long seconds = std::wcstol(text, nullptr, 10);
    return seconds > 0 ? static_cast<int>(std::min(seconds, 0x7FFFFFFFL)) : 0;
}

// The native folder of the temp: mount, empty without a host or mount.
std::string TempFolder()
{
    wchar_t* folder = nullptr;
    auto getMountPath = oxsdk::SuiteFunction(&OxSDK_FileSysSuite::GetMountPath);
    if (!getMountPath || getMountPath(&folder, L"temp", 0) != 1 || !folder)
        return {};
    std::string native = oxsdk::ToUtf8(folder);
    oxsdk::FreeHostMemory(folder);
    return native;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The parent's environment with TMPDIR and the added entries in place of their namesakes.
std::vector<std::string> ChildEnvironment(const std::vector<std::wstring>& added)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    auto put = [&entries](const std::string& entry) {
        const std::string name = NameOf(entry);
        if (name.empty() || name.size() == entry.size())
            return;
        std::erase_if(entries, [&name](const std::string& old) { return NameOf(old) == name; });
        entries.push_back(entry);
    };
    const std::string temp = TempFolder();
    if (!temp.empty())
        put("TMPDIR=" + temp);
    // Who started the program: a server that takes it in after its worker died knows it
    // as a stranger's and ends it.
    put("VELUMI_CHILD_OF=" + std::to_string(::getpid()));
    for (const std::wstring& entry : added)
        put(oxsdk::ToUtf8(entry));
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// Owns the spawn records for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

// ---- PipePairStream ------------------------------------------------------------------

PipePairStream::PipePairStream(int readEnd, int writeEnd) : Stream(3), m_read(readEnd), m_write(writeEnd) {}

PipePairStream::~PipePairStream()
{
    CloseEnd(m_write);
    CloseEnd(m_read);
}

void PipePairStream::Close(int readEnd)
{
    if (readEnd)
        CloseEnd(m_read);
    else
        CloseEnd(m_write);
}

void PipePairStream::Write(const void* bytes, size_t count)
{
    if (count == 0)
        return;
    if (m_write < 0)
        throw BaseException(kWriteFailed);
    // SIGPIPE is held back for this thread while writing, and one it raised is taken
    // off again, so an ended child is a failed write and nothing else.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const int bound = ExecutionBound();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bound);
    const auto* p = static_cast<const char*>(bytes);
    bool failed = false;
    bool broken = false;
    while (count > 0) {
        const ssize_t wrote = ::write(m_write, p, count);
        if (wrote > 0) {
            p += wrote;
            count -= static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd one{m_write, POLLOUT, 0};
            const int waited = ::poll(&one, 1, bound > 0 ? MillisecondsLeft(deadline) : -1);
            if (waited > 0 || (waited < 0 && errno == EINTR))
                continue;
        }
        broken = wrote < 0 && errno == EPIPE;
        failed = true;
        break;
    }
    if (broken && !wasPending) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed)
        throw BaseException(kWriteFailed);
}

bool PipePairStream::Drain()
{
    if (m_read < 0 || m_ended)
        return false;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(m_read, block, sizeof block);
        if (got > 0) {
            const size_t room = kKeptBytes - std::min(kKeptBytes, m_kept.size() - m_keptAt);
            m_kept.append(block, std::min(room, static_cast<size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        m_ended = true;
        return false;
    }
}

size_t PipePairStream::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    if (m_keptAt < m_kept.size()) {
        const size_t take = std::min(count, m_kept.size() - m_keptAt);
        std::memcpy(buffer, m_kept.data() + m_keptAt, take);
        m_keptAt += take;
        if (m_keptAt == m_kept.size()) {
            m_kept.clear();
            m_keptAt = 0;
        }
        return take;
    }
    if (m_read < 0 || m_ended)
        return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_readBound);
    for (;;) {
        const ssize_t got = ::read(m_read, buffer, count);
        if (got > 0)
            return static_cast<size_t>(got);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd one{m_read, POLLIN, 0};
            const int waited = ::poll(&one, 1, m_readBound > 0 ? MillisecondsLeft(deadline) : -1);
            if (waited > 0 || (waited < 0 && errno == EINTR))
                continue;
        }
        m_ended = true;
        return 0;
    }
}

// ---- ChildProcess ----------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::Create(const std::wstring& program,
                                                   const std::vector<std::wstring>& arguments)
{
    return std::make_unique<ChildProcessPosix>(program, arguments);
}

std::wstring ChildProcess::PathArgument(const std::wstring& path)
{
    return !path.empty() && path[0] != L'/' && path.compare(0, 2, L"./") != 0 ? L"./" + path : path;
}

// ---- ChildProcessPosix -----------------------------------------------------------------

ChildProcessPosix::ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    Start(kStdOut, program, arguments, {});
}

ChildProcessPosix::ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments,
                                     const std::vector<std::wstring>& environment)
{
    Start(kStdErr, program, arguments, environment);
}

ChildProcessPosix::ChildProcessPosix(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                                     const std::vector<std::wstring>& environment)
{
    Start(flags, program, arguments, environment);
}

ChildProcessPosix::~ChildProcessPosix()
{
    if (m_running)
        KillGroupAndReap();
    if (m_processFd >= 0)
        ::close(m_processFd);
}

void ChildProcessPosix::Start(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const std::vector<std::wstring>& environment)
{
    // Every descriptor is made close-on-exec; the child's three come from the file actions.
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&ends] {
        for (auto& pair : ends) {
            CloseEnd(pair[0]);
            CloseEnd(pair[1]);
        }
    };
    for (int stream = 0; stream < 3; ++stream) {
        if (!(flags & (1 << stream)))
            continue;
        if (::pipe2(ends[stream], O_CLOEXEC) != 0) {
            closeAll();
            throw BaseException(kPipeFailed);
        }
        // The parent's end never blocks: waits and reads poll with their bounds.
        const int parentEnd = stream == 0 ? ends[stream][1] : ends[stream][0];
        ::fcntl(parentEnd, F_SETFL, ::fcntl(parentEnd, F_GETFL) | O_NONBLOCK);
    }

    SpawnSetup setup;
    for (int stream = 0; stream < 3; ++stream) {
        const int childEnd = stream == 0 ? ends[0][0] : ends[stream][1];
        if (childEnd >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, childEnd, stream);
        else
            posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(oxsdk::ToUtf8(program));
    for (const std::wstring& argument : arguments)
        argumentTexts.push_back(oxsdk::ToUtf8(argument));
    std::vector<std::string> environmentTexts = ChildEnvironment(environment);
    std::vector<char*> argv = Pointers(argumentTexts);
    std::vector<char*> envp = Pointers(environmentTexts);

    pid_t pid = 0;
    const bool searched = program.find(L'/') == std::wstring::npos;
    const int started = searched
                            ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    // The child's ends are the child's alone now.
    CloseEnd(ends[0][0]);
    CloseEnd(ends[1][1]);
    CloseEnd(ends[2][1]);
    if (started != 0) {
        closeAll();
        throw BaseException(kStartFailed);
    }
    m_processId = pid;
    m_running = true;
    m_processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    const int bound = ExecutionBound();
    if (ends[0][1] >= 0)
        m_stdIn = StreamRef<PipePairStream>(new PipePairStream(-1, ends[0][1]));
    if (ends[1][0] >= 0)
        m_stdOut = StreamRef<PipePairStream>(new PipePairStream(ends[1][0], -1));
    if (ends[2][0] >= 0)
        m_stdErr = StreamRef<PipePairStream>(new PipePairStream(ends[2][0], -1));
    for (PipePairStream* stream : {m_stdOut.get(), m_stdErr.get()})
        if (stream)
            stream->SetReadBound(bound);
}

void ChildProcessPosix::CloseStdIn()
{
    if (m_stdIn)
        m_stdIn->Close(0);
}

int ChildProcessPosix::Reaped(int status)
{
    m_running = false;
    if (WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_exitCode = 128 + WTERMSIG(status);
    else
        m_exitCode = 0;
    return m_exitCode;
}

void ChildProcessPosix::KillGroupAndReap()
{
    ::kill(-m_processId, SIGKILL);
    int status = 0;
    while (::waitpid(m_processId, &status, 0) < 0 && errno == EINTR) {}
    m_running = false;
    m_exitCode = kTimedOut;
}

int ChildProcessPosix::Wait(int seconds)
{
    const int bound = seconds > 0 ? seconds : ExecutionBound();
    const int code = WaitUntil(bound > 0, Clock::now() + std::chrono::seconds(bound));
    if (code != kRunning)
        return code;
    KillGroupAndReap();
    return kTimedOut;
}

int ChildProcessPosix::Poll(int milliseconds)
{
    return WaitUntil(true, Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0)));
}

int ChildProcessPosix::WaitUntil(bool bounded, Clock::time_point deadline)
{
    if (!m_running)
        return m_exitCode;
    PipePairStream* captured[2] = {m_stdOut.get(), m_stdErr.get()};
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_processId, &status, WNOHANG);
        if (done == m_processId)
            return Reaped(status);
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored): the code is lost.
            m_running = false;
            m_exitCode = 0;
            return m_exitCode;
        }
        if (bounded && MillisecondsLeft(deadline) == 0)
            return kRunning;
        // Sleeps until the child ends (its pidfd), output arrives or the bound passes;
        // without a pidfd in slices, so an end is seen soon.
        pollfd watched[3];
        nfds_t count = 0;
        if (m_processFd >= 0)
            watched[count++] = pollfd{m_processFd, POLLIN, 0};
        for (PipePairStream* stream : captured)
            if (stream && stream->ReadEnd() >= 0)
                watched[count++] = pollfd{stream->ReadEnd(), POLLIN, 0};
        int slice = bounded ? MillisecondsLeft(deadline) : -1;
        if (m_processFd < 0)
            slice = slice < 0 ? 20 : std::min(slice, 20);
        ::poll(watched, count, slice);
        for (PipePairStream*& stream : captured)
            if (stream && !stream->Drain())
                stream = nullptr;
    }
}

} // namespace Util
