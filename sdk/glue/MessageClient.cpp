/*
 * Exchanges messages with a server over TCP: a message is composed in memory, sent through an
 * output buffer, and the answer is parsed from bytes pulled one at a time. A caller ends a
 * MessageWriter, passes its bytes to MessageConnection::Write, calls Flush and then ReadReply.
 * ReadReply hands the connection itself to ReadMessage as the byte source, so the parser drives
 * the socket reads through Next. One LineReader serves a whole message, because it may hold a byte
 * that belongs to what follows.
 */
#include "sdk/glue/MessageClient.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <memory>
#include <utility>

namespace oxsdk {

namespace {

// Parsed in base 0, so "4096" and "0x1000" both give 4096. Zero, negative values and text without
// a leading number give the fallback, so a limit cannot be switched off with 0.
int64_t LimitSetting(const wchar_t* key, int64_t fallback)
{
    const wchar_t* text = GetPropertyString(key);
    if (!text || !*text)
        return fallback;
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(text, &end, 0);
    return value > 0 ? value : fallback;
}

void RefuseLongLine(const MessageLimits& limits)
{
    throw Util::BaseException(L"Message line longer than %lld characters",
                              static_cast<long long>(limits.maxLineLength));
}

// Lines of one message: CR, LF and CR LF end a line; a byte read past a lone CR is kept for
// the next line.
class LineReader {
public:
    LineReader(MessageInput& in, const MessageLimits& limits) : m_in(in), m_limits(limits) {}

    // One line without its end, as text; false when the input ended before any byte. A
    // character takes at most four bytes, so the bytes are bounded before they are decoded.
    bool Read(std::wstring& line)
    {
        std::string bytes;
        bool any = false;
        for (;;) {
            const int byte = Next();
            if (byte < 0 && !any)
                return false;
            // Set before the end test, so a last line that lacks its line end is still returned.
            any = true;
            if (byte < 0 || byte == '\n')
                break;
            if (byte == '\r') {
                // Only the next byte tells a lone CR from CR LF. An LF is swallowed; any other
                // byte is held in m_pushed, or the next line would lose its first byte.
                const int next = Next();
                if (next >= 0 && next != '\n')
                    m_pushed = next;
                break;
            }
            if (byte == 0)
                continue;
            if (static_cast<int64_t>(bytes.size()) >= 4 * m_limits.maxLineLength)
                RefuseLongLine(m_limits);
            bytes += static_cast<char>(byte);
        }
        line = FromUtf8(bytes);
        // The byte bound alone lets through too many one-byte characters: with a limit of 100, a
        // line of 400 ASCII bytes gets this far and is refused here.
        if (static_cast<int64_t>(line.size()) > m_limits.maxLineLength)
            RefuseLongLine(m_limits);
        return true;
    }
    // The next byte of a block.
    int Next() { return m_pushed >= 0 ? std::exchange(m_pushed, -1) : m_in.Next(); }

private:
    MessageInput& m_in;
    const MessageLimits& m_limits;
    int m_pushed = -1;
};

// Undoes the escapes AddText writes, in one pass from the left, so a backslash pair is used up
// before the next character is looked at: two backslashes and an n give a backslash and the letter
// n, not a line feed. A lone backslash at the end is refused.
std::wstring Unescaped(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\') {
            out += text[i];
            continue;
        }
        const wchar_t next = i + 1 < text.size() ? text[i + 1] : L'\0';
        if (next == L'\\')
            out += L'\\';
        else if (next == L'n')
            out += L'\n';
        else if (next == L'r')
            out += L'\r';
        else
            throw Util::BaseException(L"Illegal escape char %d", static_cast<int>(next));
        ++i;
    }
    return out;
}

// From "OMSG3.0 Reply 1.0" the digits give major version 3, the rest up to the space is skipped,
// and the next word, Reply, becomes the name. A header without a name gives an empty one.
void CheckHeader(const std::wstring& line, std::wstring& name)
{
    if (line.compare(0, 4, L"OMSG") != 0)
        throw Util::BaseException(L"Illegal Message");
    size_t at = 4;
    long major = 0;
    bool digits = false;
    while (at < line.size() && line[at] >= L'0' && line[at] <= L'9') {
        // The cap keeps a long run of digits from overflowing, and a capped value still differs
        // from 3.
        major = std::min(major * 10 + (line[at] - L'0'), 1000000L);
        digits = true;
        ++at;
    }
    if (!digits)
        throw Util::BaseException(L"Missing Message version");
    if (major != 3)
        throw Util::BaseException(L"Message version %ld is not the expected 3", major);
    while (at < line.size() && line[at] != L' ')
        ++at;
    const size_t start = line.find_first_not_of(L' ', at);
    const size_t end = start == std::wstring::npos ? std::wstring::npos : line.find(L' ', start);
    name = start == std::wstring::npos ? std::wstring() : line.substr(start, end - start);
}

// A block's announced count: a C integer; the bytes are read past, never held.
int64_t BlockCount(const std::wstring& text)
{
    // wcstoll reports overflow through errno but does not reset it, so an older ERANGE would
    // refuse a good count.
    errno = 0;
    wchar_t* end = nullptr;
    const long long count = std::wcstoll(text.c_str(), &end, 0);
    if (end == text.c_str() || count < 0 || errno == ERANGE)
        throw Util::BaseException(L"Illegal block size");
    return count;
}

void Count(int64_t& total, int64_t bytes, const MessageLimits& limits)
{
    // The total runs over all entries of a message; a replaced entry is not taken off again.
    total += bytes;
    if (bytes > limits.maxMessageSize || total > limits.maxMessageSize)
        throw Util::BaseException(L"Message larger than %lld bytes", static_cast<long long>(limits.maxMessageSize));
}

} // namespace

MessageLimits MessageLimits::FromProperties()
{
    MessageLimits limits;
    limits.maxLineLength = LimitSetting(L"global.MaxMessageLineLength", limits.maxLineLength);
    limits.maxBlockSize = LimitSetting(L"global.MaxMessageBlockSize", limits.maxBlockSize);
    limits.maxEntries = LimitSetting(L"global.MaxMessageEntries", limits.maxEntries);
    limits.maxMessageSize = LimitSetting(L"global.MaxMessageSize", limits.maxMessageSize);
    return limits;
}

int32_t MessageReply::Integer(const wchar_t* key) const
{
    const auto found = texts.find(key);
    if (found == texts.end())
        return 0;
    // The cast keeps the low 32 bits: where long has 64 bits, "0xFFFFFFFF" gives -1.
    return static_cast<int32_t>(std::wcstol(found->second.c_str(), nullptr, 0));
}

MessageReply ReadMessage(MessageInput& in, const MessageLimits& limits)
{
    MessageReply reply;
    LineReader lines(in, limits);
    std::wstring line;
    if (!lines.Read(line))
        throw Util::BaseException(L"Could not read from stream");
    CheckHeader(line, reply.name);
    int64_t entries = 0, size = 0;
    for (;;) {
        if (!lines.Read(line))
            throw Util::BaseException(L"More data expected");
        // Tested before the colon search, which would take the end line for a text entry with an
        // empty name.
        if (line == L":")
            return reply;
        if (++entries > limits.maxEntries)
            throw Util::BaseException(L"Message has more than %lld parameters",
                                      static_cast<long long>(limits.maxEntries));
        // The first colon decides the kind of line before an @ is looked for: "a@5:x" is a text
        // entry named "a@5". Further colons belong to the value.
        const size_t colon = line.find(L':');
        if (colon != std::wstring::npos) {
            std::wstring name = line.substr(0, colon);
            std::wstring value = Unescaped(line.substr(colon + 1));
            // Counted as held: a wide character takes sizeof(wchar_t) bytes, not UTF-16's 2.
            Count(size, static_cast<int64_t>(sizeof(wchar_t) * (name.size() + value.size() + 2)), limits);
            // A name stays in one map at a time, the later entry winning. This must precede the
            // insertion, which moves name away.
            reply.blocks.erase(name);
            reply.texts.insert_or_assign(std::move(name), std::move(value));
            continue;
        }
        const size_t at = line.find(L'@');
        if (at == std::wstring::npos)
            throw Util::BaseException(L"Illegal parameter");
        const size_t second = line.find(L'@', at + 1);
        const int64_t count =
            BlockCount(line.substr(at + 1, second == std::wstring::npos ? std::wstring::npos : second - at - 1));
        if (count > limits.maxBlockSize)
            throw Util::BaseException(L"Message block larger than %lld bytes",
                                      static_cast<long long>(limits.maxBlockSize));
        Count(size, count, limits);
        // Read through the line reader, not straight from in, because the block's first byte may
        // be the one held after a lone CR. The next line starts right after the last byte.
        for (int64_t i = 0; i < count; ++i)
            if (lines.Next() < 0)
                throw Util::BaseException(L"Message read failed at byte %lld of %lld.", static_cast<long long>(i),
                                          static_cast<long long>(count));
        std::wstring name = line.substr(0, at);
        reply.texts.erase(name);
        reply.blocks.insert_or_assign(std::move(name), count);
    }
}

// ---- Writing ----------------------------------------------------------------------------------

MessageWriter::MessageWriter(const wchar_t* name) : m_bytes("OMSG3.0 " + ToUtf8(name) + " 1.0\n") {}

void MessageWriter::AddText(const wchar_t* name, const std::wstring& value)
{
    if (m_ended)
        throw Util::BaseException(L"Illegal attempt to add param to an ended message.");
    m_bytes += ToUtf8(name);
    m_bytes += ':';
    // Works on UTF-8 bytes: those of a multi-byte character are 0x80 or higher, so none can be
    // mistaken for a backslash or a line end.
    for (char c : ToUtf8(value)) {
        if (c == '\\')
            m_bytes += "\\\\";
        else if (c == '\n')
            m_bytes += "\\n";
        else if (c == '\r')
            m_bytes += "\\r";
        else
            m_bytes += c;
    }
    m_bytes += '\n';
}

// Decimal without leading zeros, so MessageReply::Integer, which takes the base from the prefix,
// reads the same number back.
void MessageWriter::AddNumber(const wchar_t* name, int32_t value) { AddText(name, std::to_wstring(value)); }

const std::string& MessageWriter::End()
{
    if (!m_ended)
        m_bytes += ":\n";
    m_ended = true;
    return m_bytes;
}

// ---- The connection ---------------------------------------------------------------------------

MessageConnection::MessageConnection(const std::string& host, int port, std::chrono::milliseconds timeout,
                                     size_t bufferSize)
    : m_host(host), m_port(port), m_timeout(timeout), m_bufferSize(bufferSize)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0 || !found)
        throw Util::BaseException(L"Unable to find host %s (err %d)", host.c_str(), lookup);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    // Non-blocking, so that waiting is left to WaitFor and its deadline.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        throw Util::BaseException(L"Unable to make a socket (err %d)", errno);
    if (::connect(m_fd, found->ai_addr, found->ai_addrlen) != 0) {
        const int error = errno;
        // EINPROGRESS means the attempt goes on in the background. On failure the descriptor is
        // closed by hand, since the destructor does not run when the constructor throws.
        if (error != EINPROGRESS) {
            ::close(m_fd);
            throw Util::BaseException(L"Unable to connect to %s:%d (err %d)", host.c_str(), port, error);
        }
        try {
            WaitFor(POLLOUT, std::chrono::steady_clock::now() + m_timeout, "connect");
        } catch (...) {
            ::close(m_fd);
            throw;
        }
        // Becoming writable only says that the attempt is over; SO_ERROR tells how it ended, 0
        // meaning connected.
        int result = 0;
        socklen_t length = sizeof result;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &result, &length);
        if (result != 0) {
            ::close(m_fd);
            throw Util::BaseException(L"Unable to connect to %s:%d (err %d)", host.c_str(), port, result);
        }
    }
}

MessageConnection::~MessageConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Takes a point in time, not a duration, so that several waits for one job share a single bound.
void MessageConnection::WaitFor(short events, std::chrono::steady_clock::time_point deadline, const char* what)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw Util::BaseException(L"No answer from %s:%d within %lld seconds (%s)", m_host.c_str(), m_port,
                                      static_cast<long long>(m_timeout.count() / 1000), what);
        pollfd fd{m_fd, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        // poll also reports an error or hang-up as ready; the caller's next socket call finds the
        // cause.
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throw Util::BaseException(L"Socket wait failed (err %d)", errno);
    }
}

// Sends everything held once the buffer size is reached: with 16384, adding 500 bytes to 16000
// sends 16500. A smaller message stays here until Flush, which ReadReply does not call.
void MessageConnection::Write(std::string_view bytes)
{
    m_out.append(bytes);
    if (m_out.size() >= m_bufferSize)
        Flush();
}

void MessageConnection::Flush()
{
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    size_t sent = 0;
    while (sent < m_out.size()) {
        // send may take only part, hence the offset. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE, which by default ends the process.
        const ssize_t part = ::send(m_fd, m_out.data() + sent, m_out.size() - sent, MSG_NOSIGNAL);
        if (part > 0) {
            sent += static_cast<size_t>(part);
            continue;
        }
        if (part < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            WaitFor(POLLOUT, deadline, "send");
            continue;
        }
        m_out.erase(0, sent);
        throw Util::BaseException(L"Socket send to %s:%d failed (err %d)", m_host.c_str(), m_port, errno);
    }
    m_out.clear();
}

void MessageConnection::DiscardInput()
{
    m_in.clear();
    m_inAt = 0;
}

MessageReply MessageConnection::ReadReply(const MessageLimits& limits)
{
    // Set once per reply and not renewed by arriving bytes; Next applies it when it has to wait.
    m_deadline = std::chrono::steady_clock::now() + m_timeout;
    return ReadMessage(*this, limits);
}

int MessageConnection::Next()
{
    // The cast keeps byte 0xFF as 255; as a signed char it would look like -1, the end of the
    // input.
    if (m_inAt < m_in.size())
        return static_cast<unsigned char>(m_in[m_inAt++]);
    m_in.resize(m_bufferSize);
    m_inAt = 0;
    for (;;) {
        const ssize_t got = ::recv(m_fd, m_in.data(), m_in.size(), 0);
        if (got > 0) {
            // Cut to what arrived, because the test at the top of Next takes the size as the end
            // of received bytes.
            m_in.resize(static_cast<size_t>(got));
            return static_cast<unsigned char>(m_in[m_inAt++]);
        }
        if (got == 0) {
            m_in.clear();
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            WaitFor(POLLIN, m_deadline, "reply");
            continue;
        }
        m_in.clear();
        throw Util::BaseException(L"Socket read from %s:%d failed (err %d)", m_host.c_str(), m_port, errno);
    }
}

} // namespace oxsdk
