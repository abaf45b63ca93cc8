// A small client of the server's message format for plug-ins, which link nothing of the
// engine: a buffered TCP connection with bounded waits, the writer of one message and the
// reader of one reply. A reply comes from outside, so its reader keeps to the message
// limits the installation sets (global.MaxMessage*) and never trusts a count it announces.
//
// A message: a header line "OMSG3.0 <name> 1.0", text lines "name:value" (\, CR and LF
// escaped as \\, \r, \n), block lines "name@count" followed by that many bytes (a file line
// "name@count@filename" is read as a block: a client stores no files), and the end line ":".
// Lines end with LF (CR and CR LF are read too) and the text is UTF-8.
#pragma once

#include "sdk/glue/BaseException.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace oxsdk {

struct MessageLimits {
    int64_t maxLineLength = 1048576;     // characters of a line
    int64_t maxBlockSize = 1073741824;   // bytes of one block
    int64_t maxEntries = 100000;         // parameter lines of a message
    int64_t maxMessageSize = 1073741824; // bytes of values (texts as UTF-16) and blocks

    // The installation's global.MaxMessageLineLength, ...BlockSize, ...Entries, ...Size; the
    // defaults where a key is missing or not a positive number.
    static MessageLimits FromProperties();
};

// Where a reply's bytes come from, one at a time.
class MessageInput {
public:
    virtual ~MessageInput() = default;
    // The next byte (0 to 255), or -1 at the end of the input; a failure throws.
    virtual int Next() = 0;
};

// One message read: its name and its text entries (a later entry of a name replaces an
// earlier one). Blocks are read past and only their names kept.
struct MessageReply {
    std::wstring name;
    std::map<std::wstring, std::wstring> texts;
    std::map<std::wstring, int64_t> blocks;

    // A text entry read as a C integer of base 0 (decimal, 0x hexadecimal, leading 0 octal),
    // truncated to 32 bits; 0 for a missing entry or one that is not text.
    int32_t Integer(const wchar_t* key) const;
};

// Reads one message; Util::BaseException for input that breaks the format or a limit, or that
// ends before the end line.
MessageReply ReadMessage(MessageInput& in, const MessageLimits& limits);

// One message being written; its bytes go to the connection whole, once it is ended.
class MessageWriter {
public:
    explicit MessageWriter(const wchar_t* name);
    void AddText(const wchar_t* name, const std::wstring& value);
    void AddNumber(const wchar_t* name, int32_t value);
    // The whole message with its end line; adding afterwards throws.
    const std::string& End();

private:
    std::string m_bytes;
    bool m_ended = false;
};

// A TCP connection to a server on IPv4 with an output buffer and an input buffer. Every wait
// (connecting, sending, a reply) is bounded by the timeout; a wait that runs out, a refused
// connection and a peer that went away throw Util::BaseException.
class MessageConnection : public MessageInput {
public:
    MessageConnection(const std::string& host, int port, std::chrono::milliseconds timeout, size_t bufferSize = 16384);
    ~MessageConnection() override;
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    void Write(std::string_view bytes);
    void Flush();
    // Drops what the input buffer holds and was not read yet; bytes still in the socket stay.
    void DiscardInput();
    // Reads one reply, which must arrive whole within the timeout.
    MessageReply ReadReply(const MessageLimits& limits);
    int Next() override;

private:
    void WaitFor(short events, std::chrono::steady_clock::time_point deadline, const char* what);

    int m_fd = -1;
    std::string m_host;
    int m_port = 0;
    std::chrono::milliseconds m_timeout;
    size_t m_bufferSize;
    std::string m_out;
    std::string m_in;
    size_t m_inAt = 0;
    std::chrono::steady_clock::time_point m_deadline{};
};

} // namespace oxsdk
