// "ParsedVRL", "TranslateVRL" and "GetFile": the commands through which clients use
// request URLs directly.
#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/BufferedSocket.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/File.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/server/ServerCommands.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/requests/ManualResetEvent.h"
#include "pixmill/server/requests/Request.h"
#include "pixmill/server/requests/RequestQueue.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

// In bytes; SendBufferSize falls back to it when local.FileSendBufferSize is unset, empty or below
// 1.
constexpr int64_t kDefaultSendBuffer = 2048;
// Caps the configured size, because SendFileData allocates the whole buffer up front for each
// transfer.
constexpr int64_t kMaxSendBuffer = 16 * 1024 * 1024;

// Queues the element and, on a persistent connection, waits until it is answered and
// gone: the next message on that connection is read only then. On an ordinary
// connection the element takes the connection and the dispatcher goes on at once.
void QueueForClient(DispatchContext& context, QueueState state, std::unique_ptr<Request> request, int32_t priority)
{
    const uint32_t sequence = context.connectionNumber;
    if (context.IsPersistent()) {
        // The element holds the address of this stack object, so the function must not return
        // before Wait does. After Push the element belongs to the queue and is not touched here
        // again.
        ManualResetEvent done;
        auto element =
            std::make_unique<QueueElem>(state, sequence, context.connection, &done, std::move(request), priority);
        Log::Debug(L"JQ: (%lu)Pushing request onto request queue", static_cast<unsigned long>(sequence));
        RequestQueue::Push(std::move(element));
        done.Wait();
        return;
    }
    auto element =
        std::make_unique<QueueElem>(state, sequence, context.connection, nullptr, std::move(request), priority);
    // Comes after the constructor, which still reads context.connection, and before Push, after
    // which another thread may already be working on the element.
    element->AdoptConnection(context.HandOver());
    Log::Debug(L"JQ: (%lu)Pushing request onto request queue", static_cast<unsigned long>(sequence));
    RequestQueue::Push(std::move(element));
}

// Base 0 accepts decimal, hex and octal: "0x1000" gives 4096 and "010" gives 8. Text without a
// leading number parses as 0 and so yields the default, and a value too large for long long
// saturates and is then cut to kMaxSendBuffer.
int64_t SendBufferSize()
{
    const wchar_t* text = Props::GetString(nullptr, L"local.FileSendBufferSize");
    if (!text || !*text)
        return kDefaultSendBuffer;
    const long long size = std::wcstoll(text, nullptr, 0);
    return size < 1 ? kDefaultSendBuffer : std::min<long long>(size, kMaxSendBuffer);
}

// The specifiers of global.LookupFilesystems ("results;output"), the only mounts GetFile
// reads by name.
std::vector<std::wstring> LookupFilesystems()
{
    const wchar_t* listed = Props::GetString(nullptr, L"global.LookupFilesystems");
    const std::wstring list = listed ? listed : L"";
    std::vector<std::wstring> specifiers;
    // For "results;output" the first round takes characters 0 to 6 and moves to 8; the second
    // finds no semicolon, ends at 14 and moves to 15, which ends the loop. Blanks around a name
    // are kept, so they would become part of the specifier.
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(L';', at);
        if (end == std::wstring::npos)
            end = list.size();
        // Skips empty entries, so an unset property or a doubled semicolon never lists an empty
        // specifier.
        if (end > at)
            specifiers.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return specifiers;
}

// The real (links resolved) folder of a mount, or empty when it has no local one.
std::string RealMountFolder(const std::wstring& specifier)
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath((specifier + L":/").c_str(), native, L"read") || native.empty())
        return std::string();
    char resolved[PATH_MAX];
    return ::realpath(CuNativePath(native).c_str(), resolved) ? std::string(resolved) : std::string();
}

// A native path, as a request's answer gives it ("ResponsePath"), is served only when the
// real file it names (links and ".." resolved) lies inside the real folder of a listed
// mount; it is then read as that mount's virtual path. Every other native path is
// refused alike, so the answer tells nothing of files elsewhere.
std::wstring LookupPathOfNative(const std::wstring& path)
{
    // realpath also fails for a path that does not exist, so a missing file ends in the same
    // exception as one outside the mounts.
    char resolved[PATH_MAX];
    if (::realpath(CuNativePath(path).c_str(), resolved)) {
        const std::string file(resolved);
        for (const std::wstring& specifier : LookupFilesystems()) {
            const std::string root = RealMountFolder(specifier);
            if (root.empty())
                continue;
            // The trailing slash makes the comparison stop at a folder boundary: with root
            // /data/out, /data/out/a/b.jpg matches and becomes a/b.jpg below the mount, while
            // /data/out2/b.jpg does not. A root of "/" already ends in one.
            const std::string prefix = root == "/" ? root : root + "/";
            // The strict size test leaves out the mount folder itself. Where listed mounts are
            // nested, the first one in the property's order wins.
            if (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0)
                return specifier + L":/" + CuUtf8ToWideString(file.substr(prefix.size()));
        }
    }
    throw Util::BaseException(L"Illegal path: %ls (GetFile serves only files inside the mounts "
                              L"global.LookupFilesystems lists)",
                              path.c_str());
}

// The file a GetFile names, as a virtual path; refuses every form that could leave the
// listed file system's root or the batch's folder.
std::wstring ResolveGetFilePath(const std::wstring& path, uint32_t batchId)
{
    const wchar_t* rest = CuSkipSpecifier(path.c_str());
    std::wstring inner = rest ? std::wstring(rest) : path;
    for (size_t at = 0; at <= inner.size();) {
        size_t end = at;
        while (end < inner.size() && !CuIsSeparator(inner[end]))
            ++end;
        // Compares whole components, so "a/../b" is refused but "a..b" passes. The outer loop also
        // looks at the component after the last separator, which catches a trailing "..".
        if (inner.compare(at, end - at, L"..") == 0)
            throw Util::BaseException(L"Illegal path: %ls", path.c_str());
        at = end + 1;
    }
    // A null character inside the string would end it early wherever c_str() is passed on, so the
    // path opened would differ from the one checked; a component of ".." followed by a null also
    // slips past the comparison above.
    if (inner.find(L'\0') != std::wstring::npos)
        throw Util::BaseException(L"Illegal path: %ls", path.c_str());
    if (rest) {
        const std::wstring specifier = path.substr(0, rest - path.c_str() - 1);
        const std::vector<std::wstring> listed = LookupFilesystems();
        // The match is exact, including case, and a path with nothing before its colon is refused
        // even before the list is searched.
        const bool legal = !specifier.empty() && std::find(listed.begin(), listed.end(), specifier) != listed.end();
        if (!legal)
            throw Util::BaseException(L"'%ls' is not a legal lookup path. See the LookupFilesystems property in "
                                      L"global.properties for a list of legal filesystems.",
                                      path.c_str());
        return specifier + L":" + CuMakePath(inner, false, L'/');
    }
    if (batchId == 0 && !inner.empty() && inner[0] == L'/')
        return LookupPathOfNative(path);
    if (batchId == 0)
        throw Util::BaseException(L"File lookups with relative paths must be accompanied by a batch id.");
    // With a batch id, an absolute path is refused instead of being reinterpreted below the batch
    // folder.
    if (!inner.empty() && CuIsSeparator(inner[0]))
        throw Util::BaseException(L"Illegal path: %ls", path.c_str());
    // CuMakePath with a leading separator keeps the result below the batch folder.
    return BatchTempFolderOf(batchId) + CuMakePath(L"/" + inner, false, L'/');
}

// Announces the byte count first, then sends exactly that many. For a file of 5000 bytes, offset
// 100 and a 2048-byte buffer, it announces 4900 and writes blocks of 2048, 2048 and 804. The
// caller reads sending after an exception to learn whether an error reply is still possible.
void SendFileData(Util::Stream& stream, int64_t offset, Util::MessageSource& writer, const std::wstring& name,
                  bool& sending)
{
    const int64_t bufferSize = SendBufferSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
    int64_t length = stream.GetSize();
    // A negative size means the stream cannot tell its length directly, so it is measured by
    // seeking to the end; the seek to start below then sets the position for reading.
    if (length < 0) {
        stream.Seek(0, Util::SeekEnd);
        length = stream.Tell();
    }
    // A negative offset starts at the beginning; one past the end starts at the end and announces
    // zero bytes.
    const int64_t start = std::clamp<int64_t>(offset, 0, std::max<int64_t>(length, 0));
    stream.Seek(start, Util::SeekBegin);
    int64_t left = length - start;
    // Set before the announcement, so a failure halfway through writing it already counts as data
    // under way.
    sending = true;
    writer.BeginResponseData(static_cast<uint64_t>(left));
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min(bufferSize, left));
        if (stream.Read(buffer.data(), want) != want)
            throw Util::BaseException(L"Error reading from file '%ls'", name.c_str());
        writer.WriteParamData(buffer.data(), want);
        left -= static_cast<int64_t>(want);
    }
    sending = false;
}

void SendSharedFile(const std::wstring& file, int64_t offset, Util::MessageSource& reply, bool& sending)
{
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(file.c_str(), L"read", false, qualified);
    wchar_t* native = nullptr;
    if (VirtualFileSystem::acquireNativeFile(&native, qualified.c_str(), L"r") != 0 || !native)
        throw Util::BaseException(L"Error reading from file '%ls'", file.c_str());
    // Gives the native file back on every way out, with the same path and mode it was acquired
    // with. It is built only after a successful acquire, so a failed one releases nothing.
    struct Loan {
        wchar_t* native;
        const std::wstring& path;
        ~Loan() { VirtualFileSystem::releaseNativeFile(native, path.c_str(), L"r"); }
    } loan{native, qualified};
    try {
        // Lives inside the try block, so it is closed before loan releases the native file.
        Util::File stream(native, L"r", Util::TypeBinary);
        SendFileData(stream, offset, reply, file, sending);
    } catch (const Util::BaseException&) {
        if (sending)
            throw; // the connection closes: nothing more reaches the client
        // The stream's own texts name the native file; the client hears of the virtual one.
        throw Util::BaseException(L"Error reading from file '%ls'", file.c_str());
    }
}

} // namespace

int HandleParsedVRL(DispatchContext& context)
{
    try {
        BatchManager& manager = RequireBatchManager();
        const uint32_t number = manager.NextRequestNumber();
        auto request =
            std::make_unique<Request>(static_cast<int32_t>(context.connectionNumber), static_cast<int32_t>(number), 0,
                                      context.keepTempFolders, *context.message);
        // Set only once the Request exists: if its constructor throws, the flag stays as it was.
        context.tempFolderTaken = true;
        AddRequestCount(static_cast<int32_t>(MessageInteger(context, L"ReqCount")));
        // Must be worked out before the call below, which moves the request away.
        const int32_t priority = GetRequestPriority(*request, context.message);
        QueueForClient(context, StateGenerate, std::move(request), priority);
    } catch (const Util::BaseException& e) {
        const Util::BaseException failure(L"Internal generation error: %ls", e.GetMessageText());
        Log::Severe(L"%ls", failure.GetMessageText());
        AddErrorCount(1);
        // The connection may have been handed to the queue element by now; the error is written
        // only if no owner is tracked or the owner still holds it.
        if (context.connection && (!context.owner || *context.owner))
            SendErrorReply(failure.GetMessageText(), *context.connection);
    }
    return 1;
}

int HandleTranslateVRL(DispatchContext& context)
{
    try {
        const Util::MessageEntry* url = MessageTextEntry(context, L"url");
        const std::wstring text = url ? url->GetText() : std::wstring();
        auto request = std::make_unique<Request>();
        // A missing url parameter reaches the VRL constructor as null, an empty one as an empty
        // string.
        request->requestUrl = std::make_unique<Util::VRL>(url ? text.c_str() : nullptr);
        const long long priority = MessageInteger(context, L"Priority", 3);
        // Clamped while still 64 bits wide, so a huge number becomes 7 instead of wrapping in the
        // cast; -1 becomes 0, and a missing Priority is 3.
        QueueForClient(context, StateTranslate, std::move(request),
                       static_cast<int32_t>(std::clamp(priority, 0LL, 7LL)));
    } catch (const Util::BaseException& e) {
        if (context.connection && (!context.owner || *context.owner))
            ReplyError(context, e.GetMessageText());
    }
    return 1;
}

int HandleGetFile(DispatchContext& context)
{
    Util::MessageSource reply(context.connection, L"reply");
    const Util::MessageEntry* pathEntry = MessageTextEntry(context, L"FilePathParam");
    const Util::MessageEntry* offsetEntry = MessageTextEntry(context, L"FileOffsetParam");
    const Util::MessageEntry* batchEntry = MessageTextEntry(context, L"BatchIdParam");
    const Util::MessageEntry* sharedEntry = MessageTextEntry(context, L"FileSharedFile");
    const std::wstring path = pathEntry ? pathEntry->GetText() : std::wstring();
    const int64_t offset = offsetEntry ? std::wcstoll(offsetEntry->GetText().c_str(), nullptr, 0) : 0;
    Log::Debug(L"FR: File request for %ls at offset %lld", path.c_str(), static_cast<long long>(offset));
    bool sending = false;
    try {
        const uint32_t batchId =
            batchEntry ? static_cast<uint32_t>(std::wcstoul(batchEntry->GetText().c_str(), nullptr, 0)) : 0;
        // Runs before the path is checked, so a request that is then refused has touched its batch
        // too.
        if (batchId != 0)
            RequireBatchManager().TouchBatch(batchId);
        if (!pathEntry)
            throw Util::BaseException(L"No file path specified in GET_FILE command.");
        const std::wstring file = ResolveGetFilePath(path, batchId);
        // A missing file and a folder get an ordinary reply with "0", not an error, and the
        // connection is not marked for closing.
        if (!VirtualFileSystem::exists(file.c_str()) || VirtualFileSystem::isDirectory(file.c_str())) {
            Log::Debug(L"FR: File %ls not found.", file.c_str());
            reply.AddTextParam(L"FileFoundParam", L"0");
        } else {
            // Added before the file is opened, so a client can receive "1" followed by an error
            // parameter when opening fails.
            reply.AddTextParam(L"FileFoundParam", L"1");
            if (sharedEntry && std::wcstol(sharedEntry->GetText().c_str(), nullptr, 0) != 0) {
                SendSharedFile(file, offset, reply, sending);
            } else {
                PiffFile stream(file.c_str(), L"r", Util::TypeBinary);
                SendFileData(stream, offset, reply, file, sending);
            }
        }
    } catch (const Util::BaseException& e) {
        if (sending)
            throw; // the announced bytes cannot be completed: the connection must close
        reply.AddTextParam(L"error", e.GetMessageText());
        if (context.closeFlag)
            *context.closeFlag = true;
    }
    // Reached only when the announced data went out in full or none was announced; a failure in
    // between has left through the rethrow above.
    reply.End();
    return 1;
}
