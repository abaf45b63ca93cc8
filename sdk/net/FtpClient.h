// Util::FtpClient: one file down or up per call over its own control connection, in
// binary mode, over a passive (PASV) or active (PORT) data connection. Data connections
// only ever go to or come from the control connection's peer, a download replaces the
// local file only once the server confirms it complete, and every address passes the
// caller's check first.
#pragma once

#include "sdk/net/BufferedSocket.h"
#include "sdk/net/Socket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Util {
inline namespace glue {

class FtpClient {
public:
    static constexpr size_t kMaxReplyLine = 8191;
    static constexpr size_t kMaxReply = 65536;

    explicit FtpClient(bool passiveMode) : passive(passiveMode) {}
    virtual ~FtpClient() = default;

    // The remote file's validator: its time as decimal seconds ("-1" when unknown), then
    // a blank and its size when the server tells it. The time is the server's MDTM where
    // it offers it (seconds), else the first LIST line's (minutes). The local file is left
    // alone when the validator's time is not older than the remote time and its size, when
    // both sides know one, is the same.
    std::wstring get(const std::wstring& host, int port, const wchar_t* user, const wchar_t* password,
                     const std::wstring& localPath, const std::wstring& remotePath, const wchar_t* validator);
    void put(const std::wstring& host, int port, const wchar_t* user, const wchar_t* password,
             const std::wstring& localPath, const std::wstring& remotePath);

    struct PasvAddress {
        int bytes[4] = {};
        int port = 0;
    };
    // One reply: its code; with pasv, the address and port of a 227 line.
    // last: the reply's last line.
    static int readReply(BufferedSocket& stream, PasvAddress* pasv = nullptr, std::string* last = nullptr);

    bool passive;
    // Send, receive and accept limit of every connection, in milliseconds.
    int32_t timeout = 60000;
    // A download's limits (-1: none): its bytes, and the milliseconds of the whole
    // transfer (the stall timer alone lets a trickle run for ever).
    int64_t maxSize = -1;
    int32_t totalTimeout = -1;
    AddressCheck addressCheck;

private:
    struct Session;
    void login(Session& session, const wchar_t* user, const wchar_t* password);
    time_t remoteTime(Session& session, const std::wstring& remotePath);
    int64_t remoteSize(Session& session, const std::wstring& remotePath);
    void retrieve(Session& session, const std::wstring& localPath, const std::wstring& remotePath);
    void store(Session& session, const std::wstring& localPath, const std::wstring& remotePath);
    void connect(Session& session, const std::wstring& host, int port);
    void quit(Session& session);
    void binary(Session& session);
    int command(Session& session, const std::string& text, PasvAddress* pasv = nullptr, std::string* last = nullptr);
    // Opens the data side before the transfer command: a connected socket (passive) or
    // a listener (active); null when the PASV reply is not 227 (code in *code).
    Socket* openData(Session& session, int* code);
    Socket* acceptData(Session& session, Socket* opened);
};

} // namespace glue
} // namespace Util
