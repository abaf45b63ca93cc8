/*
 * Downloads or uploads one file over FTP. Both get and put open a fresh control connection in a
 * local Session, log in, switch to binary, do the transfer and finish with QUIT. Commands and
 * replies take turns on that connection: a transfer command is answered once before the data flows
 * and once after it, so a reply left unread would be taken for the answer to the next command.
 * openData prepares the data side before the transfer command, and acceptData picks it up
 * afterwards. Most failures are thrown, while a remote time or size that can't be learned is
 * reported as -1.
 */
#include "sdk/net/FtpClient.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/PartialFile.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/FtpListing.h"
#include "sdk/net/NetException.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Util {
inline namespace glue {

namespace {

constexpr const char* kAnonymousUser = "anonymous";
constexpr const char* kAnonymousPassword = "anonymous@";
// Serves both the control connection and the data connection that carries the listing in
// remoteTime.
constexpr size_t kControlBuffer = 16384;
constexpr size_t kStoreBlock = 4096;
constexpr size_t kRetrieveBlock = 524288;

// A line break or NUL in a command argument would start a command of the server's
// choosing.
std::string CommandArgument(const std::wstring& text)
{
    // The check runs on the wide text before it is converted, and it throws before the command is
    // sent. Remote paths, user names and passwords all pass through here on their way into a
    // command line.
    for (wchar_t c : text)
        if (c == L'\r' || c == L'\n' || c == 0)
            throw BaseException(L"Error: Invalid character in FTP command argument");
    return oxsdk::ToUtf8(text);
}

// Turns a null pointer into an empty string, so login can treat a missing user name or password
// just like an empty one.
std::wstring Wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Owns one descriptor and closes it on every way out of a scope, including the exceptions store
// throws in the middle of an upload. A negative handle means there is nothing to close, which is
// how a failed open is held.
class FileDescriptor {
public:
    explicit FileDescriptor(int handle = -1) : m_handle(handle) {}
    ~FileDescriptor()
    {
        if (m_handle >= 0)
            ::close(m_handle);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_handle; }
    int release()
    {
        const int handle = m_handle;
        m_handle = -1;
        return handle;
    }

private:
    int m_handle;
};

// A downloaded file that goes away unless it is kept.
// The download's partial file beside the target (sdk/glue/PartialFile.h). A second
// descriptor keeps the file's lock after the first is closed, up to the rename or the
// removal, so no sweep takes the file in between.
class TempFile {
public:
    explicit TempFile(const std::string& target)
    {
        // On failure the descriptor is negative and m_created stays false, so the destructor
        // removes nothing. The caller has to ask opened() before it writes.
        m_descriptor = oxsdk::CreatePartialFile(target, &m_path);
        m_created = m_descriptor >= 0;
        // Duplicated descriptors share one open file description, which is why closing
        // m_descriptor alone doesn't let go of a lock held on it.
        if (m_created)
            m_keeper = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    }
    ~TempFile()
    {
        // The order matters: the keeper is closed last, after the unlink, so the lock still covers
        // the file while its name is being removed.
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        if (m_created && !m_kept)
            ::unlink(m_path.c_str());
        if (m_keeper >= 0)
            ::close(m_keeper);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool opened() const { return m_descriptor >= 0; }
    int handle() const { return m_descriptor; }
    // Reports whether the close worked. The descriptor is forgotten either way, because the
    // destructor would otherwise close the same number again, and by then it could belong to
    // another file.
    bool Close()
    {
        const int result = ::close(m_descriptor);
        m_descriptor = -1;
        return result == 0;
    }
    // rename puts the new file in place of an existing target in one step, so a reader sees either
    // the old content or the whole new one. If it fails, m_kept stays false and the destructor
    // deletes the partial file.
    bool KeepAs(const std::string& target)
    {
        m_kept = ::rename(m_path.c_str(), target.c_str()) == 0;
        return m_kept;
    }

private:
    std::string m_path;
    int m_descriptor = -1;
    int m_keeper = -1;
    // Kept apart from m_descriptor, which Close sets to -1: the destructor must still know that
    // there is a file to remove after a successful Close.
    bool m_created = false;
    bool m_kept = false;
};

// write may take fewer bytes than offered, so the loop moves on by what was taken until nothing is
// left. A signal that interrupts the call only repeats it; any other error, or a write of 0 bytes,
// gives false.
bool WriteAll(int handle, const uint8_t* data, size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(handle, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Takes the number from the first three characters. A line that doesn't start with a number gives
// 0, which matches none of the codes the callers wait for.
int CodeOf(const std::string& line) { return static_cast<int>(std::strtol(line.substr(0, 3).c_str(), nullptr, 0)); }

} // namespace

// State of one get or put call. Members are destroyed in reverse order, so the buffered stream
// goes before the socket it points to but doesn't own; keep control declared ahead of stream.
struct FtpClient::Session {
    StreamRef<Socket> control;
    std::unique_ptr<BufferedSocket> stream;
    std::string peer;
};

// Reads exactly one reply, of one line or several, and leaves the stream at the start of the next.
// Codes that signal failure are returned like any other, and the caller decides which ones it
// accepts. It throws when the connection ends, the reply is too long or its form is unknown.
int FtpClient::readReply(BufferedSocket& stream, PasvAddress* pasv, std::string* last)
{
    std::string line;
    if (!stream.ReadLine(line, kMaxReplyLine))
        throw SocketException(L"Error:%d FTP connection closed by the server", ECONNRESET);
    const int code = CodeOf(line);
    if (last)
        *last = line;
    if (pasv && code == 227) {
        PasvAddress& address = *pasv;
        int high = 0, low = 0;
        // The format skips everything up to the opening bracket and the bracket itself, then reads
        // six numbers separated by commas. Fewer than six means the reply can't be used.
        const int scanned = std::sscanf(line.c_str(), "%*[^(]%*c%d,%d,%d,%d,%d,%d", &address.bytes[0],
                                        &address.bytes[1], &address.bytes[2], &address.bytes[3], &high, &low);
        if (scanned == 6 && high >= 0 && high <= 255 && low >= 0 && low <= 255) {
            // The port comes as two bytes, high one first: 19 and 137 give 19 * 256 + 137 = 5001.
            address.port = high * 256 + low;
            return code;
        }
        stream.ResetBuffer();
        // sscanf gives a negative result when the text runs out before the first number; the
        // message shows that as 0 parameters.
        throw BaseException(L"Error:%i Unknown FTP PASV response w/ %d params. Response was '%ls'", code,
                            scanned < 0 ? 0 : scanned, oxsdk::FromUtf8(line).c_str());
    }
    if (line.size() == 3 || (line.size() > 3 && line[3] == ' '))
        return code;
    if (line.size() > 3 && line[3] == '-') {
        // A reply of several lines opens with the code and a hyphen and ends at the line that has
        // the same code and a blank. After "220-Welcome" the loop reads on until a line starts
        // with "220 ", so lines in between may start with other digits.
        const std::string end = line.substr(0, 3) + " ";
        size_t total = line.size();
        do {
            if (!stream.ReadLine(line, kMaxReplyLine))
                throw SocketException(L"Error:%d FTP connection closed by the server", ECONNRESET);
            // The sum over all lines is limited as well as each single line, since a server could
            // otherwise send short continuation lines without end.
            total += line.size();
            if (total > kMaxReply)
                throw BaseException(L"Error:%i FTP reply longer than %d bytes", code, static_cast<int>(kMaxReply));
        } while (line.compare(0, 4, end) != 0);
        if (last)
            *last = line;
        return code;
    }
    stream.ResetBuffer();
    throw BaseException(L"Error:%i Unknown FTP response", code);
}

// One exchange: WriteLine sends the text with its line end and flushes, then the reply is awaited.
// For a transfer command this returns the preliminary reply only; the closing one is read later by
// the caller.
int FtpClient::command(Session& session, const std::string& text, PasvAddress* pasv, std::string* last)
{
    session.stream->WriteLine(text);
    return readReply(*session.stream, pasv, last);
}

// Port 0 stands for 21, the standard FTP control port. The server speaks first, so its greeting is
// read here and must be 220 before any command is sent.
void FtpClient::connect(Session& session, const std::wstring& host, int port)
{
    session.control = StreamRef<Socket>(
        Socket::Connect(oxsdk::ToUtf8(host), static_cast<uint16_t>(port == 0 ? 21 : port), addressCheck, timeout));
    session.control->SetTimeouts(timeout);
    // Remembered for the data connections: passive mode connects to this address, and active mode
    // accepts connections from this address only.
    session.peer = session.control->PeerAddress();
    session.stream = std::make_unique<BufferedSocket>(session.control.get(), kControlBuffer, true);
    const int code = readReply(*session.stream);
    if (code != 220)
        throw BaseException(L"Error:%i Unable to create ftp command connection", code);
}

// With no user name the anonymous pair is sent and a given password is ignored. A user name
// without a password is refused before anything goes out.
void FtpClient::login(Session& session, const wchar_t* userText, const wchar_t* passwordText)
{
    const std::wstring user = Wide(userText);
    const std::wstring password = Wide(passwordText);
    if (!user.empty() && password.empty())
        throw BaseException(L"A password is required when a user name is supplied");
    const std::string userArgument = user.empty() ? kAnonymousUser : CommandArgument(user);
    const std::string passwordArgument = user.empty() ? kAnonymousPassword : CommandArgument(password);
    const std::string userCommand = "USER " + userArgument;
    int code = command(session, userCommand);
    // Only 331, the request for a password, lets the login go on. The failure message repeats the
    // USER command, which holds no secret.
    if (code != 331)
        throw BaseException(L"Error:%i command %ls failed", code, oxsdk::FromUtf8(userCommand).c_str());
    code = command(session, "PASS " + passwordArgument);
    // The password never reaches a message.
    if (code != 230)
        throw BaseException(L"Error:%i Login failed, %ls, %ls", code, oxsdk::FromUtf8(userArgument).c_str(),
                            L"********");
}

void FtpClient::binary(Session& session)
{
    const int code = command(session, "TYPE I");
    if (code != 200 && code != 226)
        throw BaseException(L"Error:%i Unable to set TYPE to binary", code);
}

void FtpClient::quit(Session& session)
{
    const int code = command(session, "QUIT");
    if (code != 220 && code != 221)
        throw BaseException(L"Error:%i QUIT command failed", code);
}

// The returned socket carries a reference that the caller has to take over. In active mode a
// refused PORT throws, while a refused PASV returns null, so that remoteTime can settle for an
// unknown time and the transfers can word their own error.
Socket* FtpClient::openData(Session& session, int* code)
{
    if (passive) {
        PasvAddress address;
        *code = command(session, "PASV", &address);
        if (*code != 227)
            return nullptr;
        // The server's own address, whatever the reply names: a reply may not aim the
        // client at another host.
        Socket* data = Socket::Connect(session.peer, static_cast<uint16_t>(address.port), addressCheck, timeout);
        data->SetTimeouts(timeout);
        return data;
    }
    // Listens on the address the control connection uses locally, which is also the address sent
    // in the PORT command. It must be listening before PORT is sent, because the server may
    // connect as soon as the transfer command arrives.
    StreamRef<Socket> listener(Socket::Listen(session.control->LocalAddress()));
    const std::string local = session.control->LocalAddress();
    const int port = listener->LocalPort();
    int bytes[4] = {};
    std::sscanf(local.c_str(), "%d.%d.%d.%d", &bytes[0], &bytes[1], &bytes[2], &bytes[3]);
    char text[64];
    // PORT wants four address bytes and two port bytes separated by commas. Port 50000 goes out as
    // 195,80, since 195 * 256 + 80 = 50000.
    std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", bytes[0], bytes[1], bytes[2], bytes[3], port / 256,
                  port % 256);
    *code = command(session, text);
    if (*code != 200)
        throw BaseException(L"Error:%i Unable to set port", *code);
    Socket* opened = listener.get();
    // The local holder gives up its reference when the function returns; this extra one keeps the
    // listener open for the caller.
    opened->AddRef();
    return opened;
}

// Passive: the connection made already. Active: the first connection from the server's
// own address within the time-out; others are closed unheard.
Socket* FtpClient::acceptData(Session& session, Socket* opened)
{
    if (passive) {
        // The caller gets a reference of its own beside the one it already holds in opened, so
        // both can be released independently.
        opened->AddRef();
        return opened;
    }
    // The deadline is fixed once, before the loop, so connections that are turned away use up the
    // time instead of extending it. A negative timeout counts as 60 seconds here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 60000 : timeout);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        Socket* accepted = left > 0 ? opened->Accept(static_cast<int32_t>(left)) : nullptr;
        if (!accepted)
            throw SocketException(L"Error:%d accept returned NULL or invalid socket", ETIMEDOUT);
        StreamRef<Socket> held(accepted);
        const std::string from = accepted->PeerAddress();
        // The address check applies to incoming connections too. One that fails either test is
        // dropped by its holder at the end of the round, and the loop waits again with the time
        // that is left.
        if (from == session.peer && (!addressCheck || addressCheck(from))) {
            accepted->SetTimeouts(timeout);
            accepted->AddRef();
            return accepted;
        }
    }
}

// MDTM's "213 YYYYMMDDhhmmss[.fff]" is UTC to the second; a listing tells minutes only.
time_t FtpClient::remoteTime(Session& session, const std::wstring& remotePath)
{
    std::string reply;
    if (command(session, "MDTM " + CommandArgument(remotePath), nullptr, &reply) == 213) {
        std::tm when{};
        // "213 20240315123045.250" is read as 2024, 3, 15, 12, 30 and 45, and the fraction is
        // ignored. Below, the year is made relative to 1900 and the month zero-based, as struct tm
        // wants, which gives 1710505845.
        if (std::sscanf(reply.c_str(), "213 %4d%2d%2d%2d%2d%2d", &when.tm_year, &when.tm_mon, &when.tm_mday,
                        &when.tm_hour, &when.tm_min, &when.tm_sec) == 6 &&
            when.tm_year >= 1970) {
            when.tm_year -= 1900;
            when.tm_mon -= 1;
            return timegm(&when);
        }
    }
    const std::string listCommand = "LIST " + CommandArgument(remotePath);
    int code = 0;
    StreamRef<Socket> opened(openData(session, &code));
    if (!opened)
        return -1;
    code = command(session, listCommand);
    if (code != 150 && code != 125)
        return -1;
    std::string line;
    {
        StreamRef<Socket> data(acceptData(session, opened.get()));
        BufferedSocket listing(data.get(), kControlBuffer);
        try {
            // The first line is all that is needed. A line that is too long or a failed read
            // leaves it empty, and the closing reply is still read so that the control connection
            // stays in step.
            listing.ReadLine(line, kMaxReplyLine);
        } catch (const BaseException&) {
            line.clear();
        }
    }
    if (readReply(*session.stream) != 226)
        return -1;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Listings that show a time leave out the year, so the current local year is passed along for
    // them.
    const std::string date = ListingDateText(line, local.tm_year + 1900);
    return date.empty() ? -1 : ParseHttpDate(date);
}

void FtpClient::retrieve(Session& session, const std::wstring& localPath, const std::wstring& remotePath)
{
    // Built before the data connection is opened, so a path with forbidden characters fails
    // without any traffic.
    const std::string retrCommand = "RETR " + CommandArgument(remotePath);
    int code = 0;
    StreamRef<Socket> opened(openData(session, &code));
    if (!opened)
        throw BaseException(L"Error:%i Unable to get PASV port for Get().", code);
    code = command(session, retrCommand);
    if (code != 150 && code != 125)
        throw BaseException(L"Error:%i RETR remote file %ls failed", code, remotePath.c_str());
    const std::string target = oxsdk::ToUtf8(localPath);
    TempFile file(target);
    {
        StreamRef<Socket> data(acceptData(session, opened.get()));
        // Drops the listener, or in passive mode the second reference to the connection, so that
        // data is the last holder here and the connection closes at the end of this block.
        opened = StreamRef<Socket>();
        if (!file.opened())
            throw BaseException(passive ? L"Error: Unable to open local file %ls"
                                        : L"Error:Unable to open local file %ls",
                                localPath.c_str());
        std::vector<uint8_t> block(kRetrieveBlock);
        const auto started = std::chrono::steady_clock::now();
        int64_t received = 0;
        for (;;) {
            const size_t got = data->Read(block.data(), block.size());
            if (got == 0)
                break;
            received += static_cast<int64_t>(got);
            // Checked after the read but before the write, so the partial file never grows past
            // the limit. The whole transfer time is also looked at once per read.
            if (maxSize >= 0 && received > maxSize)
                throw BaseException(L"Error: remote file %ls is larger than the limit of %lld bytes",
                                    remotePath.c_str(), static_cast<long long>(maxSize));
            if (totalTimeout >= 0 &&
                std::chrono::steady_clock::now() - started > std::chrono::milliseconds(totalTimeout))
                throw BaseException(L"Error: remote file %ls took longer than the limit of %d ms", remotePath.c_str(),
                                    static_cast<int>(totalTimeout));
            if (!WriteAll(file.handle(), block.data(), got))
                throw BaseException(passive ? L"Error: Unable to write local file %ls"
                                            : L"Error:Unable to write local file %ls",
                                    localPath.c_str());
        }
    }
    // A close can still report a write error the system had put off, so its result counts like
    // that of a write.
    if (!file.Close())
        throw BaseException(passive ? L"Error: Unable to write local file %ls"
                                    : L"Error:Unable to write local file %ls",
                            localPath.c_str());
    // The closing reply is read after the data connection is done. Anything but 226 throws, and
    // the partial file is then removed by its destructor.
    code = readReply(*session.stream);
    if (code != 226)
        throw BaseException(L"Error:%i get local file %ls, remote file %ls", code, localPath.c_str(),
                            remotePath.c_str());
    // Only a complete download replaces the local file.
    if (!file.KeepAs(target))
        throw BaseException(passive ? L"Error: Unable to write local file %ls"
                                    : L"Error:Unable to write local file %ls",
                            localPath.c_str());
}

void FtpClient::store(Session& session, const std::wstring& localPath, const std::wstring& remotePath)
{
    const std::string storCommand = "STOR " + CommandArgument(remotePath);
    // Opened first, so a missing local file never leaves an empty remote one.
    FileDescriptor file(::open(oxsdk::ToUtf8(localPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw BaseException(L"Error:Unable to open local file %ls", localPath.c_str());
    int code = 0;
    StreamRef<Socket> opened(openData(session, &code));
    if (!opened)
        throw BaseException(L"Error:%i Unable to get PASV port for Put().", code);
    code = command(session, storCommand);
    if (code != 150 && code != 125)
        throw BaseException(L"Error:%i STOR remote file %ls failed", code, remotePath.c_str());
    // Both holders of the data side live until the function returns. Their release closes the
    // connection, which is how the server learns that the file has ended, so put reads the closing
    // reply only after this function.
    StreamRef<Socket> data(acceptData(session, opened.get()));
    std::vector<uint8_t> block(kStoreBlock);
    for (;;) {
        const ssize_t got = ::read(file.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw BaseException(L"Error:Unable to read local file %ls", localPath.c_str());
        if (got == 0)
            break;
        data->Write(block.data(), static_cast<size_t>(got));
    }
}

// Gives the size in bytes, or -1 when the server refuses SIZE or the text isn't a plain number.
// For "213 1048576" the number is read from offset 4; the min keeps that offset inside a shorter
// reply.
int64_t FtpClient::remoteSize(Session& session, const std::wstring& remotePath)
{
    std::string reply;
    if (command(session, "SIZE " + CommandArgument(remotePath), nullptr, &reply) != 213)
        return -1;
    char* stop = nullptr;
    const long long size = std::strtoll(reply.c_str() + std::min<size_t>(reply.size(), 4), &stop, 10);
    return stop && (*stop == '\0' || *stop == '\r' || *stop == ' ') && size >= 0 ? size : -1;
}

std::wstring FtpClient::get(const std::wstring& host, int port, const wchar_t* user, const wchar_t* password,
                            const std::wstring& localPath, const std::wstring& remotePath, const wchar_t* validator)
{
    Session session;
    connect(session, host, port);
    login(session, user, password);
    // Binary first: a server tells SIZE in binary mode only.
    binary(session);
    const time_t remote = remoteTime(session, remotePath);
    const int64_t size = remoteSize(session, remotePath);
    bool current = false;
    // The validator has the form this function returns. "1710505845 512" gives known = 1710505845
    // and knownSize = 512; with the same remote time and a remote size of 600 the file is fetched
    // again. An unknown time on either side also means a download, whereas an unknown size is left
    // out of the comparison.
    if (validator && *validator) {
        wchar_t* rest = nullptr;
        const long long known = std::wcstoll(validator, &rest, 10);
        const long long knownSize = rest && *rest == L' ' ? std::wcstoll(rest + 1, nullptr, 10) : -1;
        current = known != -1 && remote != -1 && known >= remote && (knownSize < 0 || size < 0 || knownSize == size);
    }
    // A file announced larger than the limit is refused before a byte of it is read.
    if (!current && maxSize >= 0 && size > maxSize)
        throw BaseException(L"Error: remote file %ls announces %lld bytes, more than the limit of %lld bytes",
                            remotePath.c_str(), static_cast<long long>(size), static_cast<long long>(maxSize));
    if (!current)
        retrieve(session, localPath, remotePath);
    quit(session);
    // The result describes the remote file whether or not it was downloaded, and the caller can
    // hand it back as the next validator.
    std::wstring result = std::to_wstring(static_cast<long long>(remote));
    if (size >= 0)
        result += L" " + std::to_wstring(static_cast<long long>(size));
    return result;
}

void FtpClient::put(const std::wstring& host, int port, const wchar_t* user, const wchar_t* password,
                    const std::wstring& localPath, const std::wstring& remotePath)
{
    Session session;
    connect(session, host, port);
    login(session, user, password);
    binary(session);
    store(session, localPath, remotePath);
    // store has closed the data connection by now, so this is the server's verdict on the finished
    // upload. It must be read before QUIT, whose answer would otherwise be mixed up with it.
    const int code = readReply(*session.stream);
    if (code != 226)
        throw BaseException(L"Error:%i put local file %ls, remote file %ls", code, localPath.c_str(),
                            remotePath.c_str());
    quit(session);
}

} // namespace glue
} // namespace Util
