#include "sdk/net/Socket.h"

#include "sdk/net/NetException.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Util {
inline namespace glue {

namespace {

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

int NewSocket()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        throw SocketException(L"Error:%d Unable to create socket", errno);
    return handle;
}

// Waits for a non-blocking connect; answers 0 or the errno of the failure.
int FinishConnect(int handle, int32_t timeoutMs)
{
    pollfd entry{handle, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

int ConnectTo(const sockaddr_in& address, int32_t timeoutMs)
{
    const int handle = NewSocket();
    const int flags = ::fcntl(handle, F_GETFL);
    ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        error = errno == EINPROGRESS ? FinishConnect(handle, timeoutMs) : errno;
    if (error != 0) {
        ::close(handle);
        errno = error;
        return -1;
    }
    ::fcntl(handle, F_SETFL, flags);
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return handle;
}

} // namespace

Socket::~Socket()
{
    if (m_handle >= 0)
        ::close(m_handle);
}

Socket* Socket::Connect(const std::string& host, uint16_t port, const AddressCheck& check, int32_t connectTimeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0)
        throw ConnectException(L"Error:%d Unable to resolve host %s", resolved, host.c_str());
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> holder(found, ::freeaddrinfo);
    int lastError = ECONNREFUSED;
    bool refused = false;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        address.sin_port = htons(port);
        if (check && !check(AddressText(address))) {
            refused = true;
            continue;
        }
        const int handle = ConnectTo(address, connectTimeoutMs);
        if (handle >= 0)
            return new Socket(handle);
        lastError = errno;
    }
    if (refused)
        throw ConnectException(L"Error: The address of host %s is not allowed", host.c_str());
    throw ConnectException(L"Error:%d Unable to connect to %s:%d", lastError, host.c_str(), static_cast<int>(port));
}

Socket* Socket::Listen(const std::string& address)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        throw SocketException(L"Error:%d Unable to bind socket", EINVAL);
    const int handle = NewSocket();
    Socket* listener = new Socket(handle);
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        listener->Release();
        throw SocketException(L"Error:%d Unable to bind socket", error);
    }
    if (::listen(handle, 4) != 0) {
        const int error = errno;
        listener->Release();
        throw SocketException(L"Error:%d Unable to listen on socket", error);
    }
    return listener;
}

Socket* Socket::Accept(int32_t timeoutMs)
{
    pollfd entry{m_handle, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return nullptr;
    const int handle = ::accept4(m_handle, nullptr, nullptr, SOCK_CLOEXEC);
    return handle < 0 ? nullptr : new Socket(handle);
}

void Socket::SetTimeouts(int32_t timeoutMs)
{
    if (timeoutMs < 0)
        return;
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::setsockopt(m_handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(m_handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        throw SocketException(L"Error setting timeout on socket: %d", errno);
}

size_t Socket::Read(void* buffer, size_t count)
{
    for (;;) {
        const ssize_t got = ::recv(m_handle, buffer, count, 0);
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            throw SocketException(L"Error:%d Socket read timed out", ETIMEDOUT);
        throw SocketException(L"Error:%d Socket read failed", errno);
    }
}

void Socket::Write(const void* bytes, size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t sent = ::send(m_handle, next, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw SocketException(L"Error:%d Socket write timed out", ETIMEDOUT);
            throw SocketException(L"Error:%d Socket write failed", errno);
        }
        next += sent;
        count -= static_cast<size_t>(sent);
    }
}

std::string Socket::LocalAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SocketException(L"Error getting local address for socket: %d", errno);
    return AddressText(address);
}

std::string Socket::PeerAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SocketException(L"Error getting peer address for socket: %d", errno);
    return AddressText(address);
}

int Socket::LocalPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw SocketException(L"Error gettin local port for socket: %d", errno);
    return ntohs(address.sin_port);
}

} // namespace glue
} // namespace Util
