#include "pixmill/server/ClientConnections.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/ServerThreads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int32_t> gOpen{0};
std::atomic<int> gStopFd{-1};
std::atomic<int32_t> gReadTimeoutSeconds{30};
std::atomic<int32_t> gIdleTimeoutSeconds{3600};
std::atomic<int32_t> gMaxConnections{1024};

int32_t PositiveSetting(const wchar_t* key, int32_t fallback)
{
    const wchar_t* text = Props::GetString(nullptr, key);
    if (!text || !*text)
        return fallback;
    const long value = std::wcstol(text, nullptr, 0);
    return value > 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : fallback;
}

struct Pending {
    std::unique_ptr<Util::BufferedSocket> connection;
    Clock::time_point deadline;
};

// New connections wait here, without a thread, until they send or their time is up.
struct PollLoop {
    Util::PlainMutex lock;
    std::vector<Pending> inbox GUARDED_BY(lock);
    int wakeFd = -1;
};

// Reader threads are made on demand up to the connection limit and reused.
struct ReaderPool {
    Util::PlainMutex lock;
    std::condition_variable work;
    std::deque<Pending> tasks GUARDED_BY(lock);
    int32_t threads GUARDED_BY(lock) = 0;
    int32_t idle GUARDED_BY(lock) = 0;
};

PollLoop& Loop()
{
    static auto* loop = new PollLoop;
    return *loop;
}

ReaderPool& Readers()
{
    static auto* pool = new ReaderPool;
    return *pool;
}

void Wake(int fd)
{
    if (fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }
}

void Drain(int fd)
{
    uint64_t value = 0;
    [[maybe_unused]] ssize_t got = ::read(fd, &value, sizeof value);
}

void ServeOne(Pending task)
{
    std::unique_ptr<Util::BufferedSocket> connection = std::move(task.connection);
    try {
        if (ClientSocket* socket = AsClientSocket(*connection))
            socket->ArmDeadline(task.deadline);
        DispatchCommand(*connection, &connection, nullptr);
    } catch (const Util::BaseException& e) {
        Log::Severe(L"Could not accept connection: %ls", e.GetMessageText());
    }
    connection.reset(); // closes an ordinary connection unless a handler took it over
}

void ReaderThread()
{
    ReaderPool& pool = Readers();
    for (;;) {
        Pending task;
        {
            Util::PlainLock hold(pool.lock);
            ++pool.idle;
            while (pool.tasks.empty() && !ServerStopping())
                hold.Wait(pool.work);
            --pool.idle;
            if (pool.tasks.empty()) {
                --pool.threads;
                return;
            }
            task = std::move(pool.tasks.front());
            pool.tasks.pop_front();
        }
        ServeOne(std::move(task));
    }
}

void SubmitToReaders(Pending task)
{
    ReaderPool& pool = Readers();
    bool spawn = false;
    {
        Util::PlainLock hold(pool.lock);
        pool.tasks.push_back(std::move(task));
        // An idle reader counts as idle until it wakes and takes a task: when a burst
        // queues several before it does, each task beyond the idle readers needs a reader
        // of its own, or it waits behind a stalled peer's read time-out.
        if (pool.tasks.size() > static_cast<size_t>(pool.idle) && pool.threads < gMaxConnections.load()) {
            ++pool.threads;
            spawn = true;
        }
        pool.work.notify_one();
    }
    if (spawn) {
        try {
            StartServerThread(ReaderThread);
        } catch (const Util::BaseException& e) {
            Util::PlainLock hold(pool.lock);
            --pool.threads;
            Log::Severe(L"Could not accept connection: %ls", e.GetMessageText());
        }
    }
}

// One pass: connections that sent go to the readers, those past their deadline close.
void PollOnce(std::vector<Pending>& waiting, int wakeFd)
{
    std::vector<pollfd> fds;
    fds.reserve(waiting.size() + 1);
    fds.push_back({wakeFd, POLLIN, 0});
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    for (const Pending& pending : waiting) {
        fds.push_back({AsClientSocket(*pending.connection)->GetHandle(), POLLIN, 0});
        next = std::min(next, pending.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1));
    if (ready < 0 && errno != EINTR)
        Log::Severe(L"Could not accept connection: poll failed (%d)", errno);
    if (fds[0].revents & POLLIN)
        Drain(wakeFd);
    const Clock::time_point after = Clock::now();
    std::vector<Pending> kept;
    kept.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The message has begun: it has the read time-out from its first byte.
            waiting[i].deadline = after + std::chrono::seconds(gReadTimeoutSeconds.load());
            SubmitToReaders(std::move(waiting[i]));
        } else if (after >= waiting[i].deadline)
            Log::Debug(L"SC: Closed a connection that sent nothing within its read time-out");
        else
            kept.push_back(std::move(waiting[i]));
    }
    waiting.swap(kept);
}

void PollThread(int wakeFd)
{
    PollLoop& loop = Loop();
    std::vector<Pending> waiting;
    while (!ServerStopping()) {
        {
            Util::PlainLock hold(loop.lock);
            for (Pending& pending : loop.inbox)
                waiting.push_back(std::move(pending));
            loop.inbox.clear();
        }
        PollOnce(waiting, wakeFd);
    }
    waiting.clear();
}

void RefuseOverLimit(int handle)
{
    static std::atomic<int64_t> lastLogged{0};
    ::close(handle);
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // One line a second at most: a flood would otherwise fill the log.
    if (lastLogged.exchange(second) != second)
        Log::Warning(L"SC: Connection refused: %ld client connections are open already",
                     static_cast<long>(gMaxConnections.load()));
}

// The answer every client that arrives during the stop gets, as the stream's bytes.
std::string StoppingReply()
{
    Util::MemStream bytes(Util::MemStream::ModeReadWrite, Util::TypeText);
    {
        Util::StreamBuffer out(&bytes);
        Util::MessageSource reply(&out, L"reply");
        reply.AddTextParam(L"ResponseError", L"Request cancelled: the server is stopping.");
        reply.End();
        out.Flush();
    }
    const uint8_t* data = bytes.GetData();
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes.GetSize()))
                : std::string();
}

// Until the stop has ended, a new client is told at once that the server is stopping
// rather than waiting in the listen queue until the listener closes (up to the queues'
// drain time). Its sending side is then shut and what it sent is read and dropped until
// it closes, for at most a second: closing with its request unread would reset the
// connection, and a reset can discard the answer before the client reads it.
void AnswerWhileStopping(Util::Socket& listener, const std::function<bool()>& stopped)
{
    struct Closing {
        int handle;
        Clock::time_point until;
    };
    const std::string answer = StoppingReply();
    const int listenFd = listener.GetHandle();
    // Accept never blocks here: a client that gave up between the poll and the accept
    // must not hold the loop past the stop's end.
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags >= 0)
        ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    std::vector<Closing> closing;
    while (!stopped()) {
        std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
        for (const Closing& client : closing)
            fds.push_back({client.handle, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        const Clock::time_point now = Clock::now();
        std::vector<Closing> kept;
        for (size_t i = 0; i < closing.size(); ++i) {
            bool done = now >= closing[i].until;
            if (!done && fds[i + 1].revents) {
                char dropped[4096];
                const ssize_t got = ::recv(closing[i].handle, dropped, sizeof dropped, MSG_DONTWAIT);
                done = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
            if (done)
                ::close(closing[i].handle);
            else
                kept.push_back(closing[i]);
        }
        closing.swap(kept);
        if (!(fds[0].revents & POLLIN))
            continue;
        for (;;) {
            const int handle = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (handle < 0)
                break;
            // The answer is far smaller than a socket's send buffer: one send takes it.
            [[maybe_unused]] const ssize_t sent = ::send(handle, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(handle, SHUT_WR);
            closing.push_back({handle, now + std::chrono::seconds(1)});
        }
    }
    for (const Closing& client : closing)
        ::close(client.handle);
}

} // namespace

ClientSocket::ClientSocket(int handle) : Util::Socket(handle, Util::TypeText) { gOpen.fetch_add(1); }

ClientSocket::~ClientSocket()
{
    if (m_counted)
        gOpen.fetch_sub(1);
}

size_t ClientSocket::Read(void* buffer, size_t count)
{
    for (;;) {
        if (!m_armed && !m_wakeOnStop)
            break;
        int timeoutMs = -1;
        if (m_armed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
            if (left <= 0 && m_idle)
                throw Util::SocketException(
                    L"Error reading from socket: %d (no message within the persistent connection's idle time-out)",
                    ETIMEDOUT);
            if (left <= 0)
                throw Util::SocketException(
                    L"Error reading from socket: %d (message not whole within the read time-out)", ETIMEDOUT);
            timeoutMs = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
        }
        const int stopFd = m_wakeOnStop ? gStopFd.load() : -1;
        pollfd fds[2] = {{GetHandle(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno != EINTR)
            throw Util::SocketException(L"Error reading from socket: %d", errno);
        if (stopFd >= 0 && (fds[1].revents & POLLIN))
            throw Util::SocketException(L"Error reading from socket: %d (the server is stopping)", ESHUTDOWN);
        if (ready > 0 && fds[0].revents) {
            if (m_idle) // the next message has begun
                ArmDeadline();
            break;
        }
    }
    return Util::Socket::Read(buffer, count);
}

void ClientSocket::ArmDeadline() { ArmDeadline(Clock::now() + std::chrono::seconds(gReadTimeoutSeconds.load())); }

void ClientSocket::ArmDeadline(Clock::time_point deadline)
{
    m_armed = true;
    m_idle = false;
    m_deadline = deadline;
}

void ClientSocket::ArmIdleDeadline()
{
    m_armed = m_idle = true;
    m_deadline = Clock::now() + std::chrono::seconds(gIdleTimeoutSeconds.load());
}

void ClientSocket::ReleaseFromClientLimits()
{
    m_armed = m_idle = false;
    m_wakeOnStop = false;
    if (m_counted) {
        m_counted = false;
        gOpen.fetch_sub(1);
    }
}

ClientSocket* AsClientSocket(Util::BufferedSocket& connection)
{
    return dynamic_cast<ClientSocket*>(&connection.GetSocket());
}

namespace ClientConnections {

void Start()
{
    gReadTimeoutSeconds.store(PositiveSetting(L"local.MessageReadTimeout", 30));
    gIdleTimeoutSeconds.store(PositiveSetting(L"local.PersistentConnectionIdleTimeout", 3600));
    gMaxConnections.store(PositiveSetting(L"local.MaxClientConnections", 1024));
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0 || wakeFd < 0)
        throw Util::BaseException(L"Could not create listener socket: eventfd failed (%d)", errno);
    gStopFd.store(stopFd);
    PollLoop& loop = Loop();
    {
        Util::PlainLock hold(loop.lock);
        loop.wakeFd = wakeFd;
    }
    StartServerThread([wakeFd] { PollThread(wakeFd); });
}

void Stop()
{
    Wake(gStopFd.load());
    PollLoop& loop = Loop();
    std::vector<Pending> inbox;
    {
        Util::PlainLock hold(loop.lock);
        Wake(loop.wakeFd);
        inbox.swap(loop.inbox);
    }
    ReaderPool& pool = Readers();
    std::deque<Pending> tasks;
    {
        Util::PlainLock hold(pool.lock);
        tasks.swap(pool.tasks);
        pool.work.notify_all();
    }
}

int32_t OpenCount() { return gOpen.load(); }

} // namespace ClientConnections

void AcceptLoop(Util::Socket& listener, const std::function<bool()>& stopped)
{
    while (!ServerStopping()) {
        int handle = -1;
        try {
            handle = listener.Accept();
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Could not accept connection: %ls", e.GetMessageText());
            if (ServerStopping())
                break;
            // Out of descriptors: give the others a moment to close rather than spin.
            ::usleep(10000);
            continue;
        }
        if (ServerStopping()) {
            ::close(handle);
            break;
        }
        if (gOpen.load() >= gMaxConnections.load()) {
            RefuseOverLimit(handle);
            continue;
        }
        try {
            auto* socket = new ClientSocket(handle);
            Pending pending{std::make_unique<Util::BufferedSocket>(socket),
                            Clock::now() + std::chrono::seconds(gReadTimeoutSeconds.load())};
            PollLoop& loop = Loop();
            Util::PlainLock hold(loop.lock);
            loop.inbox.push_back(std::move(pending));
            Wake(loop.wakeFd);
        } catch (const Util::BaseException& e) {
            Log::Severe(L"Could not accept connection: %ls", e.GetMessageText());
        }
    }
    Log::Debug(L"SC: Server is exiting...");
    AnswerWhileStopping(listener, stopped);
}
