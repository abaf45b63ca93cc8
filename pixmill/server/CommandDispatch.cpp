/*
 * Takes one message from a connection and offers it to a plug-in command of that name, then to the
 * built-in handler registered for it; a non-zero answer means handled and ends the search. An
 * ordinary connection comes with an owner pointer, through which a handler may take the connection
 * out of the dispatcher's hands. A persistent one has no owner: its thread dispatches message
 * after message until the close flag is set, the server stops or an exception ends it. The handler
 * table is shared by the dispatching threads under its own lock.
 */
#include "pixmill/server/CommandDispatch.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/requests/Request.h"

#include <atomic>
#include <cwchar>
#include <map>

namespace {

struct CommandTable {
    Util::PlainMutex lock;
    std::map<std::wstring, CommandHandler, StringDictLess> handlers GUARDED_BY(lock){StringDictLess{false}};
};

// Made on first use, so a static initialiser in another source file can register a command
// whatever the initialisation order.
CommandTable& Commands()
{
    static auto* table = new CommandTable; // dispatching threads may outlive static teardown
    return *table;
}

std::atomic<bool> gBuiltinEnabled{true};
std::atomic<int32_t> gPersistentThreads{0};

// Copies the handler out under the lock and lets the caller run it unlocked, so a slow handler
// does not hold up other dispatches.
CommandHandler FindCommand(const std::wstring& name)
{
    CommandTable& table = Commands();
    Util::PlainLock hold(table.lock);
    auto found = table.handlers.find(name);
    return found == table.handlers.end() ? nullptr : found->second;
}

bool KeepTempFolders()
{
    const wchar_t* keep = Props::GetString(nullptr, L"local.DontDeleteTempDirs");
    return keep && CuCompareNoCase(keep, L"true") == 0;
}

std::wstring NativeFileParamFolder(const std::wstring& folder)
{
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(folder.c_str(), L"write", false, qualified);
    std::wstring native;
    // A successful lookup with an empty path counts as a failure too; the caller then gets an
    // empty folder.
    if (!VirtualFileSystem::getNativePath(qualified.c_str(), native, L"write") || native.empty()) {
        Log::Warning(L"No file system for native path %ls", folder.c_str());
        return std::wstring();
    }
    return native;
}

} // namespace

ClientSocketControl* ClientControlOf(Util::BufferedSocket& connection)
{
    // A cross-cast: ClientSocket derives from both the socket class and the control interface.
    // Other sockets give null, so callers must check.
    return dynamic_cast<ClientSocketControl*>(&connection.GetSocket());
}

std::unique_ptr<Util::BufferedSocket> DispatchContext::TakeConnection()
{
    if (!owner || !*owner)
        return nullptr;
    // Leaves the dispatcher's pointer null, so its later reset does not close the connection. A
    // second call, or one on a persistent connection, gets null.
    std::unique_ptr<Util::BufferedSocket> taken = std::move(*owner);
    if (ClientSocketControl* socket = ClientControlOf(*taken))
        socket->ReleaseFromClientLimits();
    return taken;
}

std::unique_ptr<Util::BufferedSocket> DispatchContext::HandOver()
{
    if (!owner || !*owner)
        return nullptr;
    std::unique_ptr<Util::BufferedSocket> taken = std::move(*owner);
    // Unlike TakeConnection, this only drops the deadline: the connection still counts against the
    // client limit and its reads still wake at the server's stop.
    if (ClientSocketControl* socket = ClientControlOf(*taken))
        socket->Disarm();
    return taken;
}

int RegisterCommand(const wchar_t* name, CommandHandler handler)
{
    CommandTable& table = Commands();
    Util::PlainLock hold(table.lock);
    // A later registration under the same name replaces the earlier one.
    table.handlers[name ? name : L""] = handler;
    return 1;
}

void RegisterCommands(std::initializer_list<CommandRow> rows)
{
    for (const CommandRow& row : rows)
        RegisterCommand(row.name, row.handler);
}

const Util::MessageEntry* MessageTextEntry(const DispatchContext& context, const wchar_t* name)
{
    const Util::MessageEntry* entry = context.message ? context.message->GetEntry(name) : nullptr;
    return entry && entry->IsText() ? entry : nullptr;
}

std::wstring MessageText(const DispatchContext& context, const wchar_t* name)
{
    const Util::MessageEntry* entry = MessageTextEntry(context, name);
    return entry ? entry->GetText() : std::wstring();
}

long long MessageInteger(const DispatchContext& context, const wchar_t* name, long long missing)
{
    const Util::MessageEntry* entry = MessageTextEntry(context, name);
    // Base 0 reads the prefix: "0x10" gives 16 and "010" gives 8. Text that is no number gives 0,
    // not the missing value, which stands only for an absent or non-text entry.
    return entry ? std::wcstoll(entry->GetText().c_str(), nullptr, 0) : missing;
}

void ReplyEmpty(DispatchContext& context)
{
    Util::MessageSource reply(context.connection, L"reply");
    reply.End();
}

int ReplyError(DispatchContext& context, const wchar_t* text)
{
    Util::MessageSource reply(context.connection, L"reply");
    reply.AddTextParam(L"error", text);
    reply.End();
    // Non-zero, so a handler can return this call directly and count as having handled the
    // command.
    return 1;
}

void ClearCommands()
{
    CommandTable& table = Commands();
    Util::PlainLock hold(table.lock);
    table.handlers.clear();
}

void EnableBuiltinCommands(bool enabled) { gBuiltinEnabled.store(enabled); }

void DispatchCommand(Util::BufferedSocket& connection, std::unique_ptr<Util::BufferedSocket>* owner, bool* closeFlag)
{
    DispatchContext context;
    context.connectionNumber = NextConnectionNumber();
    context.connection = &connection;
    context.closeFlag = closeFlag;
    context.owner = owner;
    context.keepTempFolders = KeepTempFolders();
    MakeRequestTempPaths(static_cast<int32_t>(context.connectionNumber), context.jobTempFolder,
                         context.fileParamFolder);
    // Worked out before the sink is built, because the sink is given this folder for the message's
    // files.
    const std::wstring nativeFolder = NativeFileParamFolder(context.fileParamFolder);
    Util::MessageSink message(&connection, nativeFolder.c_str());
    context.message = &message;
    const std::wstring& name = message.GetName();

    // Files a message brought belong to the request made from it; anything else sent
    // them for nothing, and they leave with the dispatch.
    struct FolderSweep {
        // Declared after context and message, so it is destroyed before them, and its references
        // hold on every way out, exceptions included.
        DispatchContext& context;
        Util::MessageSink& message;
        ~FolderSweep()
        {
            if (context.tempFolderTaken)
                return;
            for (const auto& [name, entry] : message.GetEntries()) {
                if (entry.IsFile()) {
                    // One file entry is enough, since the whole job folder goes at once.
                    VirtualFileSystem::removeDir(context.jobTempFolder.c_str(), true);
                    return;
                }
            }
        }
    } sweep{context, message};

    // Plug-ins come first, so one can stand in for a built-in command of the same name; answering
    // 0 passes the message on.
    if (ServerCommandHandler plugin = FindServerCommand(name.c_str())) {
        if (plugin(&connection, &message, context.fileParamFolder.c_str()) != 0) {
            context.tempFolderTaken = true; // the plug-in decides what its files become
            return;
        }
    }
    if (gBuiltinEnabled.load()) {
        // A handler that answers 0 ends at the log line below, just like an unknown name, and no
        // reply is sent from here.
        if (CommandHandler handler = FindCommand(name); handler && handler(context) != 0)
            return;
    }
    Log::Severe(L"Unexpected command received: %ls", name.c_str());
}

void PersistentSocketThread(std::unique_ptr<Util::BufferedSocket> connection)
{
    // fetch_add returns the old value, so the first thread gets 0 + 1 = 1. The ending line repeats
    // this number, not the count at that time.
    const long n = gPersistentThreads.fetch_add(1) + 1;
    Log::Debug(L"PS: Starting persistent thread (%ld).", n);
    bool close = false;
    try {
        while (!close && !ServerStopping()) {
            // A persistent connection may idle between messages (a proxy keeps its
            // tunnels for an hour); a message that has begun must end in time.
            if (ClientSocketControl* socket = ClientControlOf(*connection)) {
                // Buffered bytes mean the next message has already begun. The idle limit turns
                // into the read time-out only inside a socket read, so the read time-out is armed
                // here directly.
                if (connection->HasUnreadInput())
                    socket->ArmDeadline();
                else
                    socket->ArmIdleDeadline();
            }
            DispatchCommand(*connection, nullptr, &close);
        }
    } catch (const Util::BaseException& e) {
        // An exception while reading or handling one message ends the whole connection, not just
        // that message.
        Log::Warning(L"PS: Socket connection terminated: %ls", e.GetMessageText());
    }
    Log::Debug(L"PS: Ending persistent thread. (%ld)", n);
    gPersistentThreads.fetch_sub(1);
    connection.reset();
}
