/*
 * Turns folders named in the configuration into batches: a watcher thread waits until a folder has
 * been quiet, moves its files into a numbered folder under ^Processed and submits jobs for the
 * scripts found beside or above them. InitConfiguredHotFolders reads the property tables, mounts
 * the folders and registers a record for each; the thread then calls Pass on the records in turn.
 * A due pass first walks the snapshot with MoveCallback, which groups and moves files, and then
 * hands each group to submitOneSubBatch. The registry is guarded by one mutex and the stop flag by
 * another, and stopping joins the thread before the registry is cleared.
 */
#include "pixmill/server/hotfolders/ConfiguredHotFolders.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyIterator.h"
#include "pixmill/foundation/stream/EncrScriptFile.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/server/CommandDispatch.h"
#include "pixmill/server/ServerState.h"
#include "pixmill/server/batches/BatchCommands.h"
#include "pixmill/server/batches/BatchManager.h"
#include "pixmill/server/hotfolders/HotFolderJobs.h"
#include "pixmill/server/hotfolders/OutputNaming.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/VRLBuilder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Compared with the characters read so far before another line is taken, so the line that crosses
// the limit is still used.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Two locks, because mutex is held for a whole sweep over the folders while stopMutex is held
// briefly; a stop can therefore be requested in the middle of a sweep.
struct Watcher {
    std::mutex mutex; // HotFolder2Mutex: the registry and every folder in it
    // Keyed by the configured folder path; adding the same path again replaces its record.
    std::map<std::wstring, std::shared_ptr<HotFolder2>> registry;
    std::thread thread;
    // Guards stop, and also the check and start of the thread in AddHotFolder2.
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stop = false;
    // Seconds between sweeps, read from local.HotFolderUpdateDelay when the thread is started and
    // never below 1.
    int32_t updateDelay = 2;
};

Watcher& State()
{
    static auto* watcher = new Watcher; // lives past static teardown
    return *watcher;
}

// While a sink is set, jobs go to it and the batch manager is not touched: StartBatch answers a
// fixed 1 and EndBatch does nothing.
std::atomic<PhaseJobSink> gSink{nullptr};
void* gSinkContext = nullptr;

// Called by the watcher with Watcher::mutex held, so the lock order is mutex, then stopMutex.
// Taking mutex while holding stopMutex would risk a deadlock.
bool StopRequested()
{
    Watcher& w = State();
    std::lock_guard<std::mutex> lock(w.stopMutex);
    return w.stop;
}

void HotFolder2Log(const wchar_t* text) { Log::Info(L"HF: %ls", text); }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

long Setting(const std::wstring& key, long fallback)
{
    const wchar_t* text = Props::GetString(nullptr, key.c_str());
    // Base 0 accepts "0x10" as 16 and reads "010" as octal 8. An unset or empty value gives the
    // fallback, but text without a leading number gives 0.
    return text && *text ? std::wcstol(text, nullptr, 0) : fallback;
}

std::wstring Text(const std::wstring& key)
{
    const wchar_t* text = Props::GetString(nullptr, key.c_str());
    return text ? text : L"";
}

bool IsScriptName(const std::wstring& name) { return EndsWithNoCase(name, L".dct") || EndsWithNoCase(name, L".dcb"); }

std::wstring Trimmed(const std::wstring& text)
{
    size_t start = 0;
    size_t end = text.size();
    while (start < end && std::iswspace(static_cast<wint_t>(text[start])))
        ++start;
    while (end > start && std::iswspace(static_cast<wint_t>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

// "//" blanks "HF_" key (no blank, no '=') blanks "=" blanks value.
bool MatchHeaderLine(const std::wstring& line, std::wstring& key, std::wstring& value)
{
    // Relies on the caller having checked that the line is trimmed and begins with "//". For "//
    // HF_PHASES = a, b" the key becomes "HF_PHASES" and the value "a, b".
    size_t i = 2;
    while (i < line.size() && std::iswspace(static_cast<wint_t>(line[i])))
        ++i;
    // i is at most line.size() here, a position compare accepts; a bare "//" compares as empty
    // text and is refused.
    if (line.compare(i, 3, L"HF_") != 0)
        return false;
    const size_t keyStart = i;
    while (i < line.size() && !std::iswspace(static_cast<wint_t>(line[i])) && line[i] != L'=')
        ++i;
    key = line.substr(keyStart, i - keyStart);
    while (i < line.size() && std::iswspace(static_cast<wint_t>(line[i])))
        ++i;
    // The key keeps its "HF_" prefix, so three characters or fewer means that no name follows it.
    // A missing '=' is refused too, while an empty value is allowed.
    if (key.size() <= 3 || i >= line.size() || line[i] != L'=')
        return false;
    ++i;
    while (i < line.size() && std::iswspace(static_cast<wint_t>(line[i])))
        ++i;
    value = line.substr(i);
    return true;
}

std::vector<std::wstring> SplitList(const std::wstring& text)
{
    std::vector<std::wstring> items;
    // The separator pattern takes in blanks next to a comma but not those at the two ends of the
    // text, hence the trim first.
    CuRegexSplit(Trimmed(text), L"\\s*,\\s*", items);
    return items;
}

// ---- Memory messages for the batch manager ---------------------------------------------

// A message written through the protocol and read back, as a connection would deliver it.
class MemoryMessage {
public:
    explicit MemoryMessage(const wchar_t* name) : m_out(&m_bytes), m_source(&m_out, name) {}
    Util::MessageSource& Source() { return m_source; }
    // The returned sink reads from m_inBuffer through a plain pointer, so this object must outlive
    // it. Callers declare the message before the sink, which destroys them in the right order.
    std::unique_ptr<Util::MessageSink> Read()
    {
        // The message is ended before the data pointer and size are taken, because the reading
        // stream covers just the bytes present at that moment.
        m_source.End();
        m_in = std::make_unique<Util::MemStream>(m_bytes.GetData(), static_cast<size_t>(m_bytes.GetSize()));
        m_inBuffer = std::make_unique<Util::StreamBuffer>(m_in.get(), 16384);
        return std::make_unique<Util::MessageSink>(m_inBuffer.get(), nullptr);
    }

private:
    // Declaration order matters: m_out is built on m_bytes and m_source on m_out, and destruction
    // runs the other way round.
    Util::MemStream m_bytes{Util::MemStream::ModeReadWrite, 0};
    Util::StreamBuffer m_out{&m_bytes, 16384};
    Util::MessageSource m_source;
    std::unique_ptr<Util::MemStream> m_in;
    std::unique_ptr<Util::StreamBuffer> m_inBuffer;
};

uint32_t StartBatch()
{
    if (gSink.load())
        return 1;
    MemoryMessage message(L"StartBatch");
    message.Source().AddTextParam(L"hostname", L"HotFolder2");
    message.Source().AddTextParam(L"yyy", L"HotFolder2");
    std::unique_ptr<Util::MessageSink> sink = message.Read();
    return RequireBatchManager().CreateBatch(sink.get(), false);
}

void EndBatch(uint32_t batch)
{
    if (gSink.load())
        return;
    RequireBatchManager().EndBatch(batch);
}

// Sets the function on the caller's builder and leaves its other parameters alone, so one builder
// can serve a whole batch and values set for an earlier job carry over until replaced.
void AddJob(uint32_t batch, const wchar_t* function, VRLBuilder& builder, bool holdSubsequent, bool waitPrevious)
{
    if (builder.script.empty())
        throw Util::BaseException(L"A script must be specified to create a complete VRL");
    builder.SetFunction(function);
    const std::wstring url = builder.GetUrl();
    if (PhaseJobSink sink = gSink.load()) {
        sink(PhaseJobRecord{function, url, holdSubsequent, waitPrevious}, gSinkContext);
        return;
    }
    MemoryMessage message(L"BatchJob");
    // The id is written as signed text, so one above 0x7FFFFFFF would appear negative: 4294967295
    // becomes "-1".
    message.Source().AddTextParam(L"BatchIdParam", std::to_wstring(static_cast<int32_t>(batch)).c_str());
    message.Source().AddTextParam(L"url", url.c_str());
    AddHotFolderJobKey(message.Source());
    std::unique_ptr<Util::MessageSink> sink = message.Read();
    DispatchContext context;
    context.connectionNumber = NextConnectionNumber();
    context.message = sink.get();
    uint32_t number = 0;
    uint32_t job = 0;
    // Fills in number and job from the message; the manager is then called with those values and
    // not with the batch argument.
    std::unique_ptr<QueueElem> element = BuildBatchJob(context, number, &job, nullptr, nullptr, false);
    RequireBatchManager().AddJob(number, job, std::move(element), holdSubsequent, waitPrevious);
}

// A per-file job: files whose name begins with '.' get none.
void SubmitPhaseJob(VRLBuilder& builder, uint32_t batch, const wchar_t* function, const std::wstring& phase,
                    const std::wstring& file, bool holdSubsequent, bool waitPrevious)
{
    // Tests the last path component, so "sub/.x" is skipped. The skip drops the job's hold and
    // wait flags as well, but the barrier jobs pass an empty file and so get past this test.
    if (!file.empty() && LastPathComponent(file).starts_with(L"."))
        return;
    // An empty phase or file leaves whatever the builder already holds for that parameter.
    if (!phase.empty())
        builder.SetRawParam(L"hfFilePhase", PercentEncode(phase));
    if (!file.empty())
        builder.SetRawParam(L"hfSourceFile", PercentEncode(file));
    AddJob(batch, function, builder, holdSubsequent, waitPrevious);
}

// ---- Errors of the mover ------------------------------------------------------------

void LogFolderError(UpdatePass& pass, const std::wstring& text)
{
    Log::Warning(L"HF: %ls", text.c_str());
    try {
        // The leading '^' keeps this file out of the snapshot (see ScanFilter), so logging an
        // error does not itself look like activity in the folder.
        PiffFile log((pass.root + L"/^ERRORS.log").c_str(), L"a", 0);
        Util::StreamBuffer out(&log, 4096);
        char stamp[32] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local);
        // The separator line is written once per pass, ahead of its first error, so that the
        // errors of one pass stand together in the file.
        if (pass.firstError) {
            out.PutString(CuUtf8ToWideString(stamp) + L"= = = = = = = = = = = = = = = = = = = =\n");
            pass.firstError = false;
        }
        out.PutString(CuUtf8ToWideString(stamp) + text + L"\n");
        out.Flush();
    } catch (const Util::BaseException& e) {
        Log::Error(L"HF: cannot write ^ERRORS.log of %ls: %ls", pass.root.c_str(), e.GetMessageText());
    }
}

// ---- The watcher ----------------------------------------------------------------------

void WatchThread()
{
    Watcher& w = State();
    for (;;) {
        {
            // Held for the whole sweep, submissions included, so adding a record or clearing the
            // registry waits until the sweep ends or notices a stop.
            std::lock_guard<std::mutex> lock(w.mutex);
            const int64_t now = Now();
            for (auto& [folder, record] : w.registry) {
                if (StopRequested())
                    break;
                record->Pass(now);
            }
        }
        std::unique_lock<std::mutex> lock(w.stopMutex);
        // Wakes at once when stop is set; otherwise it times out after updateDelay seconds,
        // returns false and the next sweep begins.
        if (w.stopSignal.wait_for(lock, std::chrono::seconds(w.updateDelay), [&] { return w.stop; }))
            return;
    }
}

void AddHotFolder2(const std::wstring& specifier, const std::wstring& folder, const std::wstring& tableKey)
{
    Watcher& w = State();
    try {
        {
            std::lock_guard<std::mutex> lock(w.stopMutex);
            // After a stop no new thread may start. This lands in the same handler as a failed
            // thread start and is logged with its text.
            if (w.stop)
                throw std::system_error(std::make_error_code(std::errc::operation_canceled));
            // The first folder added starts the thread. After a stop and join the thread is no
            // longer joinable, so a later start creates a new one.
            if (!w.thread.joinable()) {
                w.updateDelay = static_cast<int32_t>(std::max(1L, Setting(L"local.HotFolderUpdateDelay", 2)));
                w.thread = std::thread(WatchThread);
            }
        }
        HotFolder2Log(WStringFormatted(L"Adding HotFolder: %ls", folder.c_str()).c_str());
        // Built before the registry lock is taken, because the constructor scans the folder and
        // passes over other folders need not wait for that.
        auto record = std::make_shared<HotFolder2>(folder, specifier, tableKey);
        std::lock_guard<std::mutex> lock(w.mutex);
        w.registry[folder] = record;
    } catch (const Util::BaseException& e) {
        Log::Error(L"Attempt to create hot folder '%ls' failed: %ls", folder.c_str(), e.GetMessageText());
    } catch (const std::system_error&) {
        Log::Error(L"Attempt to create hot folder '%ls' failed: %ls", folder.c_str(),
                   L"Couldn't start Hot Folder update thread");
    }
}

// One folder of a "HotFolder" table: its entry, its path and its table when it has one.
struct ConfiguredFolder {
    std::wstring rootName, name, path, tableKey;
};

std::vector<ConfiguredFolder> ConfiguredTable(const std::wstring& rootName, const std::wstring& tableKey)
{
    std::vector<ConfiguredFolder> folders;
    std::unique_ptr<Props::PropertyIterator> it;
    if (Props::IterateBegin(it, nullptr, tableKey.c_str()) != 0)
        return folders;
    bool isTable = false;
    std::vector<std::pair<std::wstring, bool>> entries;
    // The names are copied out first, so the lookups below do not run in the middle of the
    // iteration.
    while (const wchar_t* name = Props::IterateNext(it.get(), &isTable))
        entries.emplace_back(name, isTable);
    for (const auto& [name, table] : entries) {
        const std::wstring key = tableKey + L"." + name;
        // An entry is either plain text, which is the path itself, or a table with a "path" or
        // "Path" member. Plain entries get an empty tableKey, and entries without a path are
        // dropped.
        std::wstring path = table ? Text(key + L".path") : Text(key);
        if (table && path.empty())
            path = Text(key + L".Path");
        if (!path.empty())
            folders.push_back({rootName, name, path, table ? key : std::wstring()});
    }
    return folders;
}

// Every folder of the "HotFolder" (or "hotfolder") table of every top-level table.
std::vector<ConfiguredFolder> ConfiguredFolders()
{
    std::vector<ConfiguredFolder> folders;
    std::unique_ptr<Props::PropertyIterator> it;
    if (Props::IterateBegin(it, nullptr, nullptr) != 0)
        return folders;
    bool isTable = false;
    std::vector<std::wstring> roots;
    while (const wchar_t* name = Props::IterateNext(it.get(), &isTable)) {
        if (isTable)
            roots.emplace_back(name);
    }
    for (const std::wstring& root : roots) {
        std::unique_ptr<Props::PropertyIterator> probe;
        const std::wstring upper = root + L".HotFolder";
        const std::wstring lower = root + L".hotfolder";
        // Starting an iteration serves as the test for existence. When both spellings exist,
        // "HotFolder" wins and the other is not read; when neither does, ConfiguredTable returns
        // an empty list.
        const std::wstring& table = Props::IterateBegin(probe, nullptr, upper.c_str()) == 0 ? upper : lower;
        for (ConfiguredFolder& folder : ConfiguredTable(root, table))
            folders.push_back(std::move(folder));
    }
    return folders;
}

} // namespace

// ---- The record ----------------------------------------------------------------------

HotFolder2::HotFolder2(const std::wstring& folder, const std::wstring& specifier, const std::wstring& tableKey)
    : m_folder(folder), m_specifier(specifier)
{
    if (!tableKey.empty()) {
        m_arguments = Text(tableKey + L".Arguments");
        if (m_arguments.empty())
            m_arguments = Text(tableKey + L".arguments");
    }
    // The server-wide delay, 10 seconds when unset, becomes the fallback for the next lookup: with
    // 20 here and 5 in the folder's own table, the folder uses 5.
    m_quietDelay = static_cast<int32_t>(Setting(L"local.HotFolderNoActivityDelay", 10));
    m_quietDelay = static_cast<int32_t>(
        Setting(tableKey.empty() ? std::wstring(L"NoActivityDelay") : tableKey + L".NoActivityDelay", m_quietDelay));
    // The first scan at once: files present at start count as seen.
    m_snapshot = std::make_unique<DirSnapshot>(folder, &HotFolder2::ScanFilter, this, 0);
}

int32_t HotFolder2::ScanFilter(ScanEntry& entry, int32_t, void* self)
{
    auto* record = static_cast<HotFolder2*>(self);
    const struct stat* status = entry.Status();
    // A busy file is left out of the snapshot and marks the record busy, which restarts the quiet
    // period in Pass. The test precedes the '^' test, so a busy '^' file delays the folder too.
    if (status && S_ISREG(status->st_mode) && (status->st_mode & S_IRUSR) && IsFileBusy(entry.path)) {
        record->m_busy = true;
        return 0;
    }
    // Names beginning with '^' are neither recorded nor entered. That covers ^Processed,
    // ^nextBatchId and ^ERRORS.log, whose own updates would otherwise count as changes, and '^'
    // scripts, which therefore stay in place.
    if (entry.name.starts_with(L"^"))
        return 0;
    return SnapRecord | SnapDescend;
}

void HotFolder2::Pass(int64_t now)
{
    // Cleared before the scan because ScanFilter sets it again during RescanChanged.
    m_busy = false;
    const bool changed = m_snapshot->RescanChanged();
    if (changed || m_busy) {
        m_lastChange = now;
        return;
    }
    // Zero means that no change is pending. The comparison is strict: with a delay of 10 and the
    // last change seen at 100, the folder is handled at 111 at the earliest.
    if (m_lastChange != 0 && now - m_lastChange > m_quietDelay) {
        UpdatePassRun();
        m_lastChange = 0;
    }
}

void HotFolder2::UpdatePassRun()
{
    UpdatePass pass;
    pass.root = m_specifier + L":";
    pass.rootLength = m_folder.size();
    try {
        // The counted pointer holds on to the tree for the length of the walk, during which the
        // callback moves the files it describes.
        const CountedPtr<SnapshotTree> tree = m_snapshot->Current();
        DirSnapshot::Walk(tree.get(), 0, &HotFolder2::MoveCallback, &pass);
        // Set when MoveCallback caught an exception and ended the walk. Nothing from this pass is
        // submitted then, and files moved so far remain in their batch folders.
        if (pass.failed)
            throw Util::BaseException(L"Failed to iterate over HotFolder %ls", m_folder.c_str());
        for (auto& [key, subBatch] : pass.subBatches) {
            // 0xFFFFFFFF marks a folder that has no scripts of its own and was entered just so
            // that it is not listed again.
            if (subBatch.number == 0xFFFFFFFFu || !subBatch.scripts)
                continue;
            bool first = true;
            for (const std::wstring& script : *subBatch.scripts) {
                if (StopRequested())
                    return; // the moved files wait in their batch folder
                // The first script uses the number of the folder the files were moved to; further
                // scripts take fresh ids but read the same files. With files in ^Processed/7, the
                // second script normally gets 8.
                const uint32_t number = first ? subBatch.number : NextBatchId(subBatch.base);
                first = false;
                submitOneSubBatch(pass, subBatch, script, number);
            }
        }
    } catch (const Util::BaseException& e) {
        Log::Error(L"Error updating HotFolder, %ls", e.GetMessageText());
    }
}

// Returns 1 to go on with the walk and 0 to end it. A file that cannot be moved is logged, stays
// where it is and gets no jobs, while the others carry on.
int32_t HotFolder2::MoveCallback(const std::wstring& path, int32_t directory, int32_t, void* context)
{
    auto& pass = *static_cast<UpdatePass*>(context);
    try {
        if (path.size() <= pass.rootLength)
            return 1;
        // With the folder "/data/in" rootLength is 8, so "/data/in/sub/a.txt" becomes "sub/a.txt".
        std::wstring rel = path.substr(pass.rootLength + 1);
        for (wchar_t& c : rel) {
            if (c == L'\\')
                c = L'/';
        }
        const std::wstring virtualPath = pass.root + L"/" + rel;
        if (directory) {
            // An entry exists for folders passed through while looking for a script for some file,
            // with or without scripts of their own. Folders without one are left alone.
            if (pass.subBatches.count(L"./" + rel))
                VirtualFileSystem::removeDir(virtualPath.c_str(), false); // only when emptied
            return 1;
        }
        std::wstring key = L"./" + rel;
        SubBatch* found = nullptr;
        // Climbs from the file's folder towards the root and stops at the nearest folder with
        // scripts: "./sub/x/a.txt" tries "./sub/x", then "./sub", then ".".
        while (!found) {
            const size_t slash = key.rfind(L'/');
            if (slash == std::wstring::npos)
                break;
            key = slash == 1 ? L"." : key.substr(0, slash);
            auto at = pass.subBatches.find(key);
            // A folder is listed and numbered once per pass. Later files rely on the kept list,
            // since the scripts themselves may already have been moved by then.
            if (at == pass.subBatches.end()) {
                SubBatch fresh;
                auto scripts = ListScripts(pass.root, key);
                if (!scripts.empty()) {
                    fresh.base = key == L"." ? pass.root : pass.root + L"/" + key.substr(2);
                    fresh.number = NextBatchId(fresh.base);
                    fresh.processedFolder = WStringFormatted(L"%ls/%ls/%d", fresh.base.c_str(), L"^Processed",
                                                             static_cast<int32_t>(fresh.number));
                    fresh.scripts = CountedPtr<std::vector<std::wstring>>(new std::vector<std::wstring>(scripts));
                }
                at = pass.subBatches.emplace(key, std::move(fresh)).first;
            }
            if (at->second.number != 0xFFFFFFFFu)
                found = &at->second;
            if (key == L".")
                break;
        }
        if (!found)
            return 1; // no script above it: it stays
        // Makes the path relative to the script's folder: for key "./sub" (5 characters)
        // "sub/x/a.txt" is cut at 4 and gives "x/a.txt", which keeps the subfolders below the
        // batch folder.
        const std::wstring relative = key == L"." ? rel : rel.substr(key.size() - 1);
        const std::wstring target = found->processedFolder + L"/" + relative;
        if (VirtualFileSystem::makeParentDirs(target.c_str()) != 0) {
            LogFolderError(pass, WStringFormatted(L"Failed to create directories for file '%ls'", target.c_str()));
            return 1;
        }
        if (VirtualFileSystem::rename(virtualPath.c_str(), target.c_str()) != 0) {
            LogFolderError(pass, WStringFormatted(L"Failed to move file '%ls'", virtualPath.c_str()));
            return 1;
        }
        // Scripts move along with the files, so the batch folder holds the version that was used,
        // but they are not listed as files to work on.
        if (!IsScriptName(rel))
            found->files.push_back(relative);
        return 1;
    } catch (const Util::BaseException& e) {
        LogFolderError(pass, WStringFormatted(L"Exception iterating %ls: %ls", path.c_str(), e.GetMessageText()));
        pass.failed = true;
        return 0;
    }
}

void HotFolder2::submitOneSubBatch(UpdatePass& pass, const SubBatch& subBatch, const std::wstring& script,
                                   uint32_t number)
{
    // A group into which nothing but scripts was moved starts no batch.
    if (subBatch.files.empty())
        return;
    try {
        // '^' scripts were never moved and are read from the hot folder; the others now lie in the
        // batch folder.
        const std::wstring scriptPath = WStringFormatted(
            L"%ls/%ls", (script.starts_with(L"^") ? subBatch.base : subBatch.processedFolder).c_str(), script.c_str());
        ScriptHeader header;
        ReadScriptHeader(scriptPath, header);
        const std::vector<std::wstring> phases = PhasesOf(header, GetWorkerProcessCount());
        std::vector<std::wstring> ignored;
        // Files with these extensions get no jobs, although they have already been moved with the
        // rest.
        if (auto at = header.find(L"HF_IGNORE_FILES_WITH_EXT"); at != header.end())
            ignored = SplitList(at->second);

        const uint32_t batch = StartBatch();
        VRLBuilder builder;
        // Jobs run this fixed script; the folder's own script travels as the parameter
        // hfScriptName, next to the entries of its header.
        builder.script = L"HotFolder2.dct";
        builder.SetRawParam(L"hfBatchId", std::to_wstring(static_cast<int32_t>(number)));
        builder.SetRawParam(L"hfVfsRoot", PercentEncode(pass.root));
        builder.SetRawParam(L"hfProcessedDir", PercentEncode(subBatch.processedFolder));
        builder.SetRawParam(L"hfHotFolderDir", PercentEncode(subBatch.base));
        builder.SetRawParam(L"hfScriptName", PercentEncode(script));
        for (const auto& [key, value] : header) {
            try {
                builder.SetRawParam(key, PercentEncode(value));
            } catch (const Util::BaseException& e) {
                // One header entry the builder refuses is left out with a warning and does not
                // cost the batch.
                Log::Warning(L"HF: header entry of %ls left out: %ls", scriptPath.c_str(), e.GetMessageText());
            }
        }
        builder.SetRawParam(L"hfArguments", PercentEncode(m_arguments));

        std::vector<std::wstring> files;
        for (const std::wstring& file : subBatch.files) {
            if (!IsIgnoredExtension(file, ignored))
                files.push_back(file);
        }
        // The hold and wait flags separate the stages: pre, the pre_file jobs, a barrier, one job
        // per file and phase, a barrier, the post_file jobs, post. Two files with two phases give
        // 1+2+1+4+1+2+1 = 12 jobs, fewer if a file name begins with '.'.
        AddJob(batch, L"oxhf_pre", builder, true, false);
        for (const std::wstring& file : files)
            SubmitPhaseJob(builder, batch, L"oxhf_pre_file", L"", file, false, false);
        SubmitPhaseJob(builder, batch, L"oxhf_nothing", L"", L"", true, true);
        for (const std::wstring& file : files) {
            for (const std::wstring& phase : phases)
                SubmitPhaseJob(builder, batch, L"oxhf_file", phase, file, false, false);
        }
        SubmitPhaseJob(builder, batch, L"oxhf_nothing", L"", L"", true, true);
        for (const std::wstring& file : files)
            SubmitPhaseJob(builder, batch, L"oxhf_post_file", L"", file, false, false);
        // The shared builder still holds hfSourceFile from the last per-file job, while the post
        // job stands for the whole batch.
        builder.SetParam(L"hfSourceFile", static_cast<const wchar_t*>(nullptr));
        AddJob(batch, L"oxhf_post", builder, false, true);
        EndBatch(batch);
    } catch (const Util::BaseException& e) {
        Log::Error(L"HotFolder2::submitOneSubBatch: EX = %ls", e.GetMessageText());
    }
}

// ---- Helpers -----------------------------------------------------------------------

void ReadScriptHeader(const std::wstring& scriptPath, ScriptHeader& header)
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(scriptPath.c_str(), native, L"write") || native.empty()) {
        Log::Warning(L"No file system for native path %ls", scriptPath.c_str());
        return;
    }
    std::unique_ptr<Util::Stream> file;
    // A .dcb script goes through the decoding stream, which takes the native path; others are
    // opened by their virtual path.
    if (EndsWithNoCase(scriptPath, L".dcb"))
        file = std::make_unique<Util::EncrScriptFile>(native);
    else
        file = std::make_unique<PiffFile>(scriptPath.c_str(), L"rb", 0);
    Util::StreamBuffer in(file.get(), 16384);
    std::wstring line;
    size_t read = 0;
    while (read < kMaxHeaderBytes && in.ReadLine(line)) {
        read += line.size() + 1;
        if (line.starts_with(L"Ostrand Script File"))
            continue;
        const std::wstring trimmed = Trimmed(line);
        // The header ends at the first line that is not a "//" comment, and a blank line ends it
        // as well. Comments without an HF_ entry are passed over, and a repeated key keeps its
        // last value.
        if (trimmed.size() < 2 || !trimmed.starts_with(L"//"))
            break;
        std::wstring key;
        std::wstring value;
        if (MatchHeaderLine(trimmed, key, value))
            header[key] = value;
    }
}

std::vector<std::wstring> PhasesOf(const ScriptHeader& header, int32_t workers)
{
    auto at = header.find(L"HF_PHASES");
    // One empty phase, not none, so that each file still gets a single job without a phase.
    if (at == header.end())
        return {L""};
    std::vector<std::wstring> phases = SplitList(at->second);
    // "$pn" as the first item, in either case, stands for one phase per worker and replaces the
    // whole list: with 3 workers it gives p1, p2 and p3.
    if (!phases.empty() && phases[0].size() == 3 && phases[0][0] == L'$' && std::towlower(phases[0][1]) == L'p' &&
        std::towlower(phases[0][2]) == L'n') {
        phases.clear();
        for (int32_t i = 1; i <= workers; ++i)
            phases.push_back(L"p" + std::to_wstring(i));
    }
    // Covers a worker count of zero, which would otherwise leave the files without jobs.
    if (phases.empty())
        phases.push_back(L"");
    return phases;
}

// Picks the first free number at or above the stored one and stores its successor. If the file
// says 7 and ^Processed/7 and ^Processed/8 exist, it returns 9 and writes 10.
uint32_t NextBatchId(const std::wstring& base)
{
    uint32_t n = 1;
    const std::wstring idFile = WStringFormatted(L"%ls/%ls", base.c_str(), L"^nextBatchId");
    if (VirtualFileSystem::isFile(idFile.c_str())) {
        try {
            PiffFile file(idFile.c_str(), L"r", 0);
            Util::StreamBuffer in(&file, 256);
            std::wstring line;
            if (in.ReadLine(line)) {
                const unsigned long value = std::wcstoul(line.c_str(), nullptr, 0);
                // Zero, unreadable text and values too large for a signed 32-bit number fall back
                // to 1; the loop below then skips the numbers already in use.
                if (value != 0 && value < 0x7FFFFFFFul)
                    n = static_cast<uint32_t>(value);
            }
        } catch (const Util::BaseException&) {
        }
    }
    while (n < 0x7FFFFFFFu &&
           VirtualFileSystem::exists(
               WStringFormatted(L"%ls/%ls/%d", base.c_str(), L"^Processed", static_cast<int32_t>(n)).c_str()))
        ++n;
    // Outside the try block above, so an exception here reaches the caller: in MoveCallback it
    // ends the walk, since a number that was not stored could be handed out twice.
    PiffFile out(idFile.c_str(), L"w", 0);
    const std::string text = std::to_string(n + 1);
    out.Write(text.data(), text.size());
    return n;
}

std::vector<std::wstring> ListScripts(const std::wstring& root, const std::wstring& key)
{
    std::vector<std::wstring> scripts;
    const std::wstring folder = key == L"." ? root : root + L"/" + key.substr(2);
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(folder.c_str(), native, L"write") || native.empty()) {
        Log::Warning(L"No file system for native path %ls", folder.c_str());
        return scripts;
    }
    // O_NOFOLLOW refuses a folder whose last path component is a symbolic link; the result is then
    // an empty list, as for a folder that cannot be opened.
    const int fd = open(CuWideToUtf8String(native).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return scripts;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // Closed by hand just when fdopendir failed; after success the descriptor belongs to dir
        // and closedir releases it.
        close(fd);
        return scripts;
    }
    while (const dirent* entry = readdir(dir)) {
        struct stat status {};
        // Looked up relative to the open folder and without following links, so links and
        // subfolders with script-like names are left out.
        if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue;
        const std::wstring name = CuUtf8ToWideString(entry->d_name);
        if (IsScriptName(name))
            scripts.push_back(name);
    }
    closedir(dir);
    std::sort(scripts.begin(), scripts.end()); // the listing order differs between file systems
    return scripts;
}

void SetPhaseJobSink(PhaseJobSink sink, void* context)
{
    // Stored before the sink, so a thread that loads the new sink also sees its context.
    gSinkContext = context;
    gSink.store(sink);
}

// With mountOnly a process gets the virtual paths of the hot folders but no records and no watcher
// thread.
void InitConfiguredHotFolders(bool mountOnly)
{
    if (!mountOnly) {
        Watcher& w = State();
        std::lock_guard<std::mutex> lock(w.stopMutex);
        // Allows a new start after StopConfiguredHotFolders, which leaves the flag set.
        w.stop = false;
    }
    for (const ConfiguredFolder& folder : ConfiguredFolders()) {
        const std::wstring specifier = WStringFormatted(L"_hf_%ls_%ls", folder.rootName.c_str(), folder.name.c_str());
        // Mounted before the record is added, because a pass moves files and reads scripts through
        // this specifier. The entry "in" of the table "main" gets "_hf_main_in".
        VirtualFileSystem::mountNative(specifier.c_str(), folder.path.c_str(), true, true);
        if (!mountOnly)
            AddHotFolder2(specifier, folder.path, folder.tableKey);
    }
}

std::vector<std::wstring> ConfiguredHotFolderPaths()
{
    std::vector<std::wstring> paths;
    // Reads the properties again and not the registry, so it also answers in a process that runs
    // no watcher.
    for (const ConfiguredFolder& folder : ConfiguredFolders())
        paths.push_back(folder.path);
    return paths;
}

void StopConfiguredHotFolders()
{
    Watcher& w = State();
    {
        std::lock_guard<std::mutex> lock(w.stopMutex);
        w.stop = true;
    }
    w.stopSignal.notify_all();
    // Joined without holding Watcher::mutex, which the thread needs to finish its sweep; holding
    // it here would deadlock. The wait can last as long as the step in progress.
    if (w.thread.joinable())
        w.thread.join();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.registry.clear();
}
