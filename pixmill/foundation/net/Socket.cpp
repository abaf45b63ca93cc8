#include "pixmill/foundation/net/Socket.h"

#include "pixmill/foundation/BaseException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace Util {

namespace {

// getaddrinfo reports its own codes; they are negative or small, so errno-style codes
// stay distinguishable by sign.
bool ResolveHost(const char* host, in_addr& address, int32_t& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host, nullptr, &hints, &found);
    if (result != 0 || !found) {
        error = result == EAI_SYSTEM ? errno : result;
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

int NewTcpSocket()
{
    int handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0)
        throw SocketException(L"Error:%i Invalid socket", Socket::LastError());
    return handle;
}

// Closes the handle unless released; keeps a failed set-up from leaking it.
struct HandleGuard {
    int handle;
    ~HandleGuard()
    {
        if (handle >= 0)
            close(handle);
    }
    int Release()
    {
        int h = handle;
        handle = -1;
        return h;
    }
};

} // namespace

Socket::Socket(int handle, int32_t streamType) : Stream(streamType), m_handle(handle)
{
    if (handle < 0)
        throw SocketException(L"Invalid socket: %d", LastError());
    // A message goes out in one flush and its answer is awaited: waiting for more bytes
    // (Nagle) against the peer's delayed acknowledgement would add tens of milliseconds
    // to every exchange. Not a TCP socket (a listener, a socket pair): nothing to set.
    const int on = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Socket::~Socket()
{
    if (m_handle >= 0)
        close(m_handle);
}

int32_t Socket::LastError() { return errno; }

bool Socket::IsDottedQuad(const char* text)
{
    if (!text)
        return false;
    int parts[4];
    int used = 0;
    if (std::sscanf(text, "%d.%d.%d.%d%n", &parts[0], &parts[1], &parts[2], &parts[3], &used) != 4)
        return false;
    if (text[used] != '\0')
        return false;
    for (int part : parts)
        if (part < 0 || part > 255)
            return false;
    return true;
}

Socket* Socket::Connect(const char* host, uint16_t port, int32_t streamType)
{
    in_addr address{};
    // A text sscanf takes as four numbers but inet_pton does not ("1.2.3.+4") is looked
    // up like a name rather than left as the any-address.
    if (!IsDottedQuad(host) || inet_pton(AF_INET, host, &address) != 1) {
        int32_t error = 0;
        if (!ResolveHost(host, address, error))
            throw SocketException(L"Error:%i Unable to get host by name", error);
    }
    HandleGuard guard{NewTcpSocket()};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    int result;
    do {
        result = connect(guard.handle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        throw SocketException(L"Error:%i Unable to connect socket", LastError());
    return new Socket(guard.Release(), streamType);
}

Socket* Socket::Listen(uint16_t port, const char* bindAddress, int32_t streamType)
{
    HandleGuard guard{NewTcpSocket()};
    int on = 1;
    setsockopt(guard.handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bindAddress && inet_pton(AF_INET, bindAddress, &local.sin_addr) != 1)
        throw SocketException(L"Error:%d Unable to bind socket", EINVAL);
    if (bind(guard.handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
        throw SocketException(L"Error:%d Unable to bind socket", LastError());
    if (listen(guard.handle, SOMAXCONN) < 0)
        throw SocketException(L"Error:%d Unable to listen on socket", LastError());
    return new Socket(guard.Release(), streamType);
}

int Socket::Accept()
{
    int accepted;
    do {
        accepted = accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
        throw SocketException(L"Invalid socket: %d", LastError());
    return accepted;
}

size_t Socket::Read(void* buffer, size_t count)
{
    ssize_t received;
    do {
        received = recv(m_handle, buffer, count, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        throw SocketException(L"Error reading from socket: %d", LastError());
    return static_cast<size_t>(received);
}

void Socket::Write(const void* bytes, size_t count) { WritePair(bytes, count, nullptr, 0); }

void Socket::WritePair(const void* first, size_t firstCount, const void* second, size_t secondCount)
{
    iovec pieces[2] = {{const_cast<void*>(first), firstCount}, {const_cast<void*>(second), secondCount}};
    size_t at = firstCount > 0 ? 0 : 1;
    // A blocking send may still return short (a signal, a full buffer after a partial
    // copy); each piece first waits for room so a peer that stops reading ends the
    // write after the wait instead of blocking it forever.
    while (at < 2 && pieces[at].iov_len > 0) {
        pollfd wanted{m_handle, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&wanted, 1, kWriteWaitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            throw SocketException(L"Socket unable to accept any more data. (err %d)", kErrNoBufferSpace);
        msghdr message{};
        message.msg_iov = pieces + at;
        message.msg_iovlen = at == 0 && pieces[1].iov_len > 0 ? 2 : 1;
        ssize_t sent = sendmsg(m_handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            throw SocketException(L"Error writing to socket: %d", LastError());
        for (size_t taken = static_cast<size_t>(sent); at < 2 && taken > 0;) {
            const size_t part = std::min(taken, pieces[at].iov_len);
            pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + part;
            pieces[at].iov_len -= part;
            taken -= part;
            if (pieces[at].iov_len == 0)
                ++at;
        }
    }
}

bool Socket::PeerHasClosed()
{
    pollfd probe{m_handle, POLLIN, 0};
    if (poll(&probe, 1, 0) <= 0)
        return false;
    if (probe.revents & (POLLERR | POLLNVAL))
        return true;
    char byte;
    ssize_t peeked = recv(m_handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        return true;
    return peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void Socket::Shutdown() { shutdown(m_handle, SHUT_RDWR); }

int Socket::GetLocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(m_handle, reinterpret_cast<sockaddr*>(&local), &length) < 0)
        return -1;
    return ntohs(local.sin_port);
}

} // namespace Util
