// Dispatch of one received message to its command handler. Commands registered by
// plug-ins (Pixmill suite) are tried first, then the built-in ones; names compare
// case-sensitively. A handler returns nonzero when it handled the message; 0 lets the
// next table try and finally logs "Unexpected command received: %ls".
//
// Connections: on an ordinary connection the dispatcher owns the connection for one
// message and closes it afterwards, unless a handler took it over
// (DispatchContext::TakeConnection: a queue element, a persistent thread or a worker
// thread then owns it). A persistent connection belongs to its PersistentSocketThread;
// there the context carries the close flag and nothing can be taken over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace Util {
class BufferedSocket;
class MessageEntry;
class MessageSink;
} // namespace Util

// The listener's hold on a connection it accepted (ClientConnections.cpp): the read
// deadline of its next message and its place under the client limit. The dispatcher and
// the worker pool reach it through ClientControlOf; other connections have none.
class ClientSocketControl {
public:
    // The next message must be whole within the read time-out from now.
    virtual void ArmDeadline() = 0;
    // Between messages of a persistent connection: the peer may stay silent up to the
    // idle limit; the next message's first byte arms the read time-out.
    virtual void ArmIdleDeadline() = 0;
    // The message arrived; a handler keeps the connection for its answer.
    virtual void Disarm() = 0;
    // The connection now belongs to a worker thread: no deadline, no wake-up at the
    // server's stop, and it no longer counts against the client limit.
    virtual void ReleaseFromClientLimits() = 0;

protected:
    ~ClientSocketControl() = default;
};

// Null when the connection is not one the listener accepted.
ClientSocketControl* ClientControlOf(Util::BufferedSocket& connection);

struct DispatchContext {
    uint32_t connectionNumber = 0;
    Util::BufferedSocket* connection = nullptr;
    // The persistent thread's close flag; null on an ordinary connection.
    bool* closeFlag = nullptr;
    // Where an ordinary connection is held while its message is dispatched; null on a
    // persistent connection.
    std::unique_ptr<Util::BufferedSocket>* owner = nullptr;
    bool keepTempFolders = false;
    std::wstring jobTempFolder;
    std::wstring fileParamFolder;
    Util::MessageSink* message = nullptr;
    // Set by a handler whose request now owns the job temporary folder; otherwise files
    // the message brought are removed after the dispatch.
    bool tempFolderTaken = false;

    bool IsPersistent() const { return closeFlag != nullptr; }
    // Hands an ordinary connection to the caller, with no read deadline left on it;
    // null on a persistent connection or when it was taken already.
    std::unique_ptr<Util::BufferedSocket> TakeConnection();
    // Hands an ordinary connection over that stays a client connection (a queue element
    // or a persistent thread): it keeps its place under the client limit.
    std::unique_ptr<Util::BufferedSocket> HandOver();
};

using CommandHandler = int (*)(DispatchContext& context);

// Adds or replaces a built-in command; 1.
int RegisterCommand(const wchar_t* name, CommandHandler handler);
struct CommandRow {
    const wchar_t* name;
    CommandHandler handler;
};
// Registers each row of a command table.
void RegisterCommands(std::initializer_list<CommandRow> rows);

// The received message's values, looked up by exact name. A block is not a text: it
// reads as absent. Integers follow C rules (decimal, "0x" hexadecimal, a leading "0"
// octal); an absent one is `missing`.
const Util::MessageEntry* MessageTextEntry(const DispatchContext& context, const wchar_t* name);
std::wstring MessageText(const DispatchContext& context, const wchar_t* name);
long long MessageInteger(const DispatchContext& context, const wchar_t* name, long long missing = 0);

// A "reply" that holds only its end line; one that holds only "error" with the text
// (1, what a handler returns).
void ReplyEmpty(DispatchContext& context);
int ReplyError(DispatchContext& context, const wchar_t* text);
// Empties the built-in table (the server layer's stop).
void ClearCommands();
// Whether the built-in table answers (LaunchSlave serves plug-in commands only).
void EnableBuiltinCommands(bool enabled);

// Reads one message from the connection and runs its handler. A failure to read passes
// to the caller. owner: the holder of an ordinary connection; closeFlag: a persistent
// connection's flag (exactly one of them is set).
void DispatchCommand(Util::BufferedSocket& connection, std::unique_ptr<Util::BufferedSocket>* owner, bool* closeFlag);

// Serves a persistent connection on the calling thread until "ClosePersistentSocket", a
// failure or the stop flag; then closes it.
void PersistentSocketThread(std::unique_ptr<Util::BufferedSocket> connection);
