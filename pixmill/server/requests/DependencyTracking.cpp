/*
 * Records which files a script run reads and, when the run writes a result, logs one line per
 * recorded input. TrackDependencies puts both hooks into a run's context; the read hook collects
 * qualified paths in context->readFiles, and the write hook walks that set, so a result is tied to
 * the inputs read before it was written. Two properties steer the hooks by file-system specifier:
 * one list excludes inputs, the other names the file systems whose outputs are logged. Log writes
 * are retried, and a final failure ends in the server log instead of reaching the script.
 */
#include "pixmill/server/requests/DependencyTracking.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptContext.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kWriteAttempts = 5;
constexpr auto kRetryWait = std::chrono::milliseconds(500);

bool IsIdentifierStart(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_'; }
bool IsIdentifierPart(wchar_t c) { return IsIdentifierStart(c) || (c >= L'0' && c <= L'9'); }

bool EndsWith(const std::wstring& text, const wchar_t* tail)
{
    const std::wstring_view end(tail);
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// '/' separators, "." and ".." resolved; the specifier stays.
std::wstring NormalisedPath(const std::wstring& path) { return CuMakePath(path, false, L'/'); }

// One open, write and close of the log; raises on any failure.
void AppendLine(const std::wstring& logPath, const std::string& line)
{
    PiffHandle* handle = nullptr;
    ErrorCode code = VirtualFileSystem::open(&handle, logPath.c_str(), L"a");
    if (code != kErrNone)
        throw Util::BaseException(L"%ls", CuGetErrorText(code));
    // The item size is 1, so the returned count compares directly with the byte count. The result
    // is kept until after the close, so a short write does not leak the handle.
    const bool written = VirtualFileSystem::writeItems(line.data(), 1, line.size(), handle, false) == line.size();
    code = VirtualFileSystem::close(handle);
    // A failed close counts as a failed write, since buffered bytes may be flushed only then. A
    // short write is reported as a full disk whatever the close returned.
    if (!written || code != kErrNone)
        throw Util::BaseException(L"%ls", CuGetErrorText(written ? code : kErrDiskFull));
}

void WriteDependencyLine(const std::wstring& line)
{
    const std::wstring logPath = DependencyLogPath();
    VirtualFileSystem::makeParentDirs(logPath.c_str());
    const std::string bytes = CuWideToUtf8String(line) + "\r\n";
    // Each attempt opens the log anew. Five attempts with four waits of 500 ms between them hold
    // the calling thread for about two seconds before it gives up.
    for (int attempt = 1;; ++attempt) {
        try {
            AppendLine(logPath, bytes);
            return;
        } catch (const Util::BaseException&) {
            if (attempt == kWriteAttempts)
                throw Util::BaseException(L"Timed out trying to write to dependency log %ls.", logPath.c_str());
        }
        std::this_thread::sleep_for(kRetryWait);
    }
}

} // namespace

bool DependencyTrackingOn()
{
    const wchar_t* value = Props::GetString(nullptr, L"global.DependencyTracking");
    return value && CuCompareNoCase(value, L"true") == 0;
}

void TrackDependencies(ScriptContext& context)
{
    context.flags |= ScriptContext::kTrackDependencies;
    context.readHook = {DependencyReadHook, nullptr};
    context.writeHook = {DependencyWriteHook, nullptr};
}

std::wstring PathSpecifier(const std::wstring& path)
{
    if (path.empty() || !IsIdentifierStart(path[0]))
        return L"";
    size_t at = 1;
    while (at < path.size() && IsIdentifierPart(path[at]))
        ++at;
    // The scan must stop exactly at a ':', so "my-fs:/x" has no specifier because '-' ends the run
    // of identifier characters.
    return at < path.size() && path[at] == L':' ? path.substr(0, at) : L"";
}

bool SpecifierListHolds(const wchar_t* list, const std::wstring& token)
{
    const std::wstring_view text(list ? list : L"");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(L';', at);
        if (end == std::wstring_view::npos)
            end = text.size();
        // The length test drops empty tokens, so a path without a specifier matches no list, not
        // even "a;;b". The comparison respects case and does not trim blanks.
        if (end > at && text.substr(at, end - at) == token)
            return true;
        at = end + 1;
    }
    return false;
}

std::wstring DependencyLogPath()
{
    char host[256] = {};
    // One byte less was offered to gethostname, so the zeroed array stays terminated. On failure
    // the host part of the name is empty.
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    // The thread id gives each thread of a process its own log, so their appends do not mix.
    return WStringFormatted(L"dependencies:%ls_%d_%d.dep", CuUtf8ToWideString(host).c_str(),
                            static_cast<int>(::getpid()), static_cast<int>(::syscall(SYS_gettid)));
}

void DependencyReadHook(const wchar_t* path, ScriptContext* context, void*)
{
    if (!path || !context)
        return;
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(path, L"read", false, qualified);
    // A path without a specifier after qualifying cannot be excluded and is recorded.
    if (SpecifierListHolds(Props::GetString(nullptr, L"global.ExcludedDependencyFilesystems"),
                           PathSpecifier(qualified)))
        return;
    context->readFiles.insert(qualified);
}

void DependencyWriteHook(const wchar_t* path, ScriptContext* context, void*)
{
    if (!path || !context)
        return;
    const std::wstring output(path);
    // The log's own name ends in ".dep", so a write to it yields no dependency lines.
    if (EndsWith(output, L".tag") || EndsWith(output, L".dep"))
        return;
    if (!SpecifierListHolds(Props::GetString(nullptr, L"global.DependencyCheckedFilesystems"), PathSpecifier(output)))
        return;
    // The try encloses the whole loop: the first line that cannot be written ends the logging for
    // this output, so the retry waits are not repeated for every remaining input.
    try {
        for (const std::wstring& input : context->readFiles) {
            const int64_t modified = VirtualFileSystem::getModDate(input.c_str());
            // An input without a modification time gets no line.
            if (modified == 0)
                continue;
            WriteDependencyLine(WStringFormatted(L"%llu*", static_cast<unsigned long long>(modified)) +
                                NormalisedPath(input) + L"*" + NormalisedPath(output));
        }
    } catch (const Util::BaseException& e) {
        Log::Error(L"%ls", e.GetMessageText());
    }
}
