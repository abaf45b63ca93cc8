/*
 * Keeps the server's batches in two maps by number, the active ones and the finished ones that
 * track completion, plus host and user indexes that span both. A batch enters through CreateBatch,
 * receives jobs through AddJob, and moves forward when a queue element reports to JobCompleted or
 * when EndBatch or an abort closes it. Whenever the record answers that it is finished, Retire
 * either drops it or keeps its final status for GetStatus until Forget. The maps are guarded by
 * one re-entrant mutex, while the two number counters have small mutexes of their own. Elements to
 * be thrown away are collected in a list declared before the lock, so that they are destroyed
 * after it is released.
 */
#include "pixmill/server/batches/BatchManager.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/server/requests/QueueElem.h"
#include "pixmill/server/requests/Request.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cwctype>

namespace {

// StopServer destroys the manager only once the queues have drained, so no element that
// names it is left.
std::atomic<BatchManager*> gManager{nullptr};

using Hold = std::lock_guard<std::recursive_mutex>;

// Works one wchar_t at a time and follows the C locale through towlower. Index keys and the
// filters given to Listing both pass through here, which is what makes host and user matching
// ignore case.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// A null message, a missing entry and an entry that is not text all give the empty string, so
// callers need only one fallback test.
std::wstring TextValue(const Util::MessageSink* message, const wchar_t* name, bool* present = nullptr)
{
    const Util::MessageEntry* entry = message ? message->GetEntry(name) : nullptr;
    if (present)
        *present = entry && entry->IsText();
    return entry && entry->IsText() ? entry->GetText() : std::wstring();
}

// Takes every occurrence of the number out of one index list. An emptied list stays in the map
// under its key, and Listing then simply finds nothing in it.
void RemoveNumber(std::map<std::wstring, std::vector<uint32_t>>& index, const std::wstring& key, uint32_t number)
{
    auto found = index.find(key);
    if (found == index.end())
        return;
    auto& list = found->second;
    list.erase(std::remove(list.begin(), list.end(), number), list.end());
}

} // namespace

std::wstring BatchHostFromMessage(const Util::MessageSink* message)
{
    std::wstring host = TextValue(message, L"hostname");
    if (host.empty()) {
        const std::wstring client = TextValue(message, L"client");
        // With no hostname, a client of "x:PC7" gives "pc7" and one without a colon is used whole.
        // Only the first colon splits, so "a:b:c" gives "b:c". A client ending at its colon leaves
        // nothing and falls through to "anonymous".
        const size_t colon = client.find(L':');
        host = colon == std::wstring::npos ? client : client.substr(colon + 1);
    }
    return host.empty() ? std::wstring(L"anonymous") : Lower(host);
}

std::wstring BatchUserFromMessage(const Util::MessageSink* message)
{
    const std::wstring user = TextValue(message, L"yyy");
    return user.empty() ? std::wstring(L"anonymous") : Lower(user);
}

// The first batch number comes from the clock, reduced modulo 2^32: a manager created n seconds
// later starts 16n higher. Numbers of successive runs therefore stay apart as long as fewer than
// 16 batches a second were numbered on average, which matters because temporary folders are named
// from the number alone.
BatchManager::BatchManager()
    : m_nextBatch(static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr)) * 16u - 1572520767u))
{
}

BatchManager::~BatchManager()
{
    // Parked elements of batches still active go quietly (their records detach them).
    Hold hold(m_mutex);
    m_active.clear();
    m_retained.clear();
}

// Increments first and then returns, so a fresh counter of 0 gives 1. INT32_MAX is followed by 0,
// and that 0 is handed out.
uint32_t BatchManager::NextRequestNumber()
{
    std::lock_guard<std::mutex> hold(m_requestNumberMutex);
    m_requestCounter = m_requestCounter >= static_cast<uint32_t>(INT32_MAX) ? 0 : m_requestCounter + 1;
    return m_requestCounter;
}

void BatchManager::SetNextRequestNumber(uint32_t next)
{
    std::lock_guard<std::mutex> hold(m_requestNumberMutex);
    // Stores one less because NextRequestNumber increments before returning: 5 is stored as 4 and
    // comes out as 5. For 0 the subtraction wraps to the largest uint32_t, which the range test
    // there turns back into 0.
    m_requestCounter = next - 1;
}

uint32_t BatchManager::NextBatchNumber()
{
    std::lock_guard<std::mutex> hold(m_batchNumberMutex);
    // Goes round a second time only when the counter stands at 0. After INT32_MAX the counter
    // becomes 0, so the next call skips it and returns 1. A clock-derived start above INT32_MAX
    // counts on to the top of uint32_t and wraps to 0 in the same way.
    for (;;) {
        const uint32_t number = m_nextBatch;
        m_nextBatch = number == static_cast<uint32_t>(INT32_MAX) ? 0 : number + 1;
        if (number != 0)
            return number;
    }
}

void BatchManager::SetNextBatchNumber(uint32_t next)
{
    std::lock_guard<std::mutex> hold(m_batchNumberMutex);
    m_nextBatch = next;
}

// The caller must hold m_mutex. The shared pointer it returns keeps the record alive even if the
// batch is retired while the caller is still inside one of its methods.
std::shared_ptr<BatchRecord> BatchManager::Find(uint32_t batch)
{
    auto found = m_active.find(batch);
    return found == m_active.end() ? nullptr : found->second->batch;
}

std::shared_ptr<BatchRecord> BatchManager::Require(uint32_t batch)
{
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        throw Util::BaseException(L"Batch %u not found.", batch);
    return record;
}

uint32_t BatchManager::CreateBatch(const Util::MessageSink* message, bool keepTemp)
{
    // The number is taken and the record built before the manager's mutex is held. The record's
    // constructor already creates the temporary folder, so by the time a duplicate is noticed the
    // folder is shared with the live batch.
    const uint32_t number = NextBatchNumber();
    auto record = std::make_shared<BatchRecord>(number, message, keepTemp);
    Hold hold(m_mutex);
    if (Find(number)) {
        record->KeepTempFolder(); // the folder is the live batch's
        throw Util::BaseException(L"Batch already exists");
    }
    auto entry = std::make_shared<Entry>();
    entry->batch = std::move(record);
    entry->number = number;
    entry->host = BatchHostFromMessage(message);
    entry->user = BatchUserFromMessage(message);
    auto& hostList = m_byHost[entry->host];
    // Inserting at the front keeps the list newest first, the order in which Listing returns it.
    hostList.insert(hostList.begin(), number);
    auto& userList = m_byUser[entry->user];
    userList.insert(userList.begin(), number);
    m_active[number] = std::move(entry);
    return number;
}

void BatchManager::EndBatch(uint32_t batch)
{
    Log::Debug(L"BM: End batch called for batch %lu", static_cast<unsigned long>(batch));
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Require(batch);
    Log::Debug(L"BM: End Batch called for %ls", record->Snapshot(false, false).name.c_str());
    // With no job outstanding, End finishes the batch at once and it is retired here. Otherwise
    // the last JobCompleted retires it.
    if (record->End())
        Retire(batch);
}

void BatchManager::AddJob(uint32_t batch, uint32_t job, std::unique_ptr<QueueElem> element, bool holdSubsequent,
                          bool waitPrevious)
{
    ElementList drop; // destroyed after the lock is released: each may answer its client
    Hold hold(m_mutex);
    Log::Debug(L"Adding job batch id %u (job id %u)", batch, job);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record) {
        element->Cancel(L"Request cancelled.");
        // Detached so that its destruction does not report the end of a job to a batch that is not
        // there.
        element->DetachFromBatch();
        drop.push_back(std::move(element));
        throw Util::BaseException(L"Batch %u not found.", batch);
    }
    record->SubmitJob(job, std::move(element), holdSubsequent, waitPrevious, drop);
}

void BatchManager::SetErrorJob(uint32_t batch, std::unique_ptr<QueueElem> element)
{
    ElementList drop;
    Hold hold(m_mutex);
    Log::Debug(L"Adding error batch id %u", batch);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record) {
        element->DetachFromBatch();
        drop.push_back(std::move(element));
        throw Util::BaseException(L"Batch %u not found.", batch);
    }
    record->SetErrorJob(std::move(element), drop);
}

// The manager's mutex covers the lookup only. The error job runs on the calling thread and may
// take long, and other jobs must be able to report meanwhile. The shared pointer keeps the record
// valid if the batch is retired during the run.
bool BatchManager::RunErrorJob(uint32_t batch, QueueElem& failed, WorkerDispatchInfo* info)
{
    std::shared_ptr<BatchRecord> record;
    {
        Hold hold(m_mutex);
        record = Find(batch);
    }
    return record && record->RunErrorJob(failed, info);
}

void BatchManager::JobCompleted(uint32_t batch, uint32_t job, bool errored, const std::wstring& errorText)
{
    // Requests outside batches carry batch 0 and error jobs carry job 0, and neither advances a
    // batch. Any other number must name an active batch, or Require throws.
    if (batch == 0 || job == 0)
        return;
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Require(batch);
    if (record->CompleteJob(job, errored, errorText))
        Retire(batch);
}

uint32_t BatchManager::NextJobNumber(uint32_t batch)
{
    if (batch == 0)
        return NextRequestNumber();
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Require(batch);
    record->Touch();
    return record->NextJobNumber();
}

// Looks among the active batches first, then the retained ones. The two flags shape only a live
// snapshot, since a retained status was fixed by Retire with errors and without executing texts.
// An unknown number or batch 0 gives a default record and leaves host and user untouched.
BatchStatusRecord BatchManager::GetStatus(uint32_t batch, bool withErrors, bool withExecuting, std::wstring* host,
                                          std::wstring* user)
{
    if (batch == 0)
        return BatchStatusRecord();
    Hold hold(m_mutex);
    if (auto found = m_active.find(batch); found != m_active.end()) {
        if (host)
            *host = found->second->host;
        if (user)
            *user = found->second->user;
        if (found->second->batch)
            return found->second->batch->Snapshot(withErrors, withExecuting);
    }
    auto found = m_retained.find(batch);
    if (found == m_retained.end())
        return BatchStatusRecord();
    Entry& entry = *found->second;
    if (host)
        *host = entry.host;
    if (user)
        *user = entry.user;
    // The first query after retirement answers from memory and writes the status file; once that
    // succeeds, later queries read the file. If the write fails, the copy stays in memory and the
    // next query tries again.
    if (entry.retained) {
        BatchStatusRecord copy = *entry.retained;
        // Memory is given up only once the file holds the status.
        if (!entry.batch && WriteBatchStatusFile(batch, copy))
            entry.retained.reset();
        return copy;
    }
    BatchStatusRecord fromFile;
    ReadBatchStatusFile(batch, fromFile);
    return fromFile;
}

void BatchManager::Touch(uint32_t batch)
{
    Hold hold(m_mutex);
    Require(batch)->Touch();
}

void BatchManager::TouchBatch(uint32_t batch)
{
    Hold hold(m_mutex);
    if (std::shared_ptr<BatchRecord> record = Find(batch))
        record->Touch();
}

// Returns whether the batch was already blocked, and the caller must hand that value to
// EndBlocking. A blocked batch still accepts jobs, but AbortInactive passes over it because it
// considers only BatchOpen.
bool BatchManager::BeginBlocking(uint32_t batch)
{
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        return false;
    const uint32_t state = record->State();
    if (state == BatchOpen)
        record->SetState(BatchBlocked);
    return state == BatchBlocked;
}

void BatchManager::EndBlocking(uint32_t batch, bool wasBlocked)
{
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        return;
    // With nested pairs the outer call got false and the inner one true, so the inner end leaves
    // the batch blocked and the outer one opens it again. A batch that was ended or aborted in
    // between keeps its state.
    const uint32_t state = record->State();
    if (wasBlocked && state == BatchOpen)
        record->SetState(BatchBlocked);
    else if (!wasBlocked && state == BatchBlocked)
        record->SetState(BatchOpen);
}

void BatchManager::Unlink(const Entry& entry)
{
    RemoveNumber(m_byHost, entry.host, entry.number);
    RemoveNumber(m_byUser, entry.user, entry.number);
}

// Moves a finished batch out of the active map. A number that is no longer active is ignored, so a
// repeated call does no harm.
void BatchManager::Retire(uint32_t batch)
{
    Hold hold(m_mutex);
    auto found = m_active.find(batch);
    if (found == m_active.end())
        return;
    std::shared_ptr<Entry> entry = found->second;
    if (entry->batch && entry->batch->TracksCompleted()) {
        // The snapshot must be taken before the record is released. The folder is kept because the
        // status file will be written into it. The index entries stay too, so Listing still finds
        // the batch by host or user.
        entry->retained = std::make_shared<BatchStatusRecord>(entry->batch->Snapshot(true, false));
        entry->batch->KeepTempFolder();
        entry->batch.reset();
        m_retained[batch] = entry;
    } else {
        Unlink(*entry);
    }
    m_active.erase(found);
}

// Acts on retained batches only; an active number is ignored. The status file lies in the folder
// removed here, so the status cannot be queried afterwards.
void BatchManager::Forget(uint32_t batch)
{
    Hold hold(m_mutex);
    auto found = m_retained.find(batch);
    if (found == m_retained.end())
        return;
    Unlink(*found->second);
    VirtualFileSystem::removeDir(BatchTempFolderOf(batch).c_str(), true);
    m_retained.erase(found);
}

bool BatchManager::StopTracking(uint32_t batch)
{
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        return false;
    record->StopTracking();
    return true;
}

bool BatchManager::IsRetained(uint32_t batch)
{
    Hold hold(m_mutex);
    return m_retained.count(batch) != 0;
}

// The caller holds m_mutex and owns the drop list. False means either an unknown batch or one
// whose running jobs have yet to report; in the second case the last JobCompleted retires it.
bool BatchManager::AbortLocked(uint32_t batch, ElementList& drop)
{
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        return false;
    if (!record->Abort(drop))
        return false;
    Retire(batch);
    return true;
}

bool BatchManager::Abort(uint32_t batch)
{
    ElementList drop;
    Hold hold(m_mutex);
    return AbortLocked(batch, drop);
}

void BatchManager::AbortInactive(uint64_t limitSeconds)
{
    ElementList drop;
    Hold hold(m_mutex);
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    // Numbers are gathered first because AbortLocked may erase from m_active, which would
    // invalidate the iterator of this loop. The limit itself is still allowed: with 600 seconds, a
    // batch idle for 600 stays and one idle for 601 goes.
    std::vector<uint32_t> idle;
    for (const auto& [number, entry] : m_active) {
        if (entry->batch && entry->batch->State() == BatchOpen && now - entry->batch->LastActivity() > limitSeconds)
            idle.push_back(number);
    }
    for (uint32_t number : idle) {
        Log::Warning(L"BM: Batch %u was inactive too long and is aborted.", number);
        AbortLocked(number, drop);
    }
}

void BatchManager::AbortAll()
{
    ElementList drop;
    Hold hold(m_mutex);
    // ActiveNumbers returns a copy, so retiring batches inside the loop does not disturb it.
    for (uint32_t number : ActiveNumbers())
        AbortLocked(number, drop);
}

void BatchManager::SetInfo(uint32_t batch, const std::wstring& info)
{
    Hold hold(m_mutex);
    if (std::shared_ptr<BatchRecord> record = Find(batch))
        record->SetInfo(info);
}

void BatchManager::SetJobText(uint32_t batch, uint32_t job, const std::wstring& text)
{
    Hold hold(m_mutex);
    if (std::shared_ptr<BatchRecord> record = Find(batch))
        record->SetJobText(job, text);
}

bool BatchManager::BatchTempFolder(uint32_t batch, std::wstring& folder)
{
    Hold hold(m_mutex);
    std::shared_ptr<BatchRecord> record = Find(batch);
    if (!record)
        return false;
    folder = record->TempFolder();
    return true;
}

std::vector<uint32_t> BatchManager::Listing(const std::wstring& host, const std::wstring& user, bool active,
                                            bool retained)
{
    Hold hold(m_mutex);
    std::vector<uint32_t> out;
    const bool byHost = !host.empty();
    if (byHost || !user.empty()) {
        const auto& index = byHost ? m_byHost : m_byUser;
        auto found = index.find(Lower(byHost ? host : user));
        if (found == index.end())
            return out;
        // The user filter is needed only for a host's list, since a user's list already holds that
        // user's batches alone.
        const std::wstring userFilter = byHost ? Lower(user) : std::wstring();
        for (uint32_t number : found->second) {
            auto live = m_active.find(number);
            const Entry* entry = live != m_active.end() ? live->second.get() : nullptr;
            if (!entry) {
                auto kept = m_retained.find(number);
                entry = kept != m_retained.end() ? kept->second.get() : nullptr;
            }
            if (!entry || (!userFilter.empty() && entry->user != userFilter))
                continue;
            // A live record marks a batch that still runs; Retire clears it for the retained ones.
            if (entry->batch ? active : retained)
                out.push_back(number);
        }
        return out;
    }
    if (active)
        for (const auto& pair : m_active)
            out.push_back(pair.first);
    if (retained)
        for (const auto& pair : m_retained)
            out.push_back(pair.first);
    return out;
}

std::vector<uint32_t> BatchManager::ActiveNumbers()
{
    Hold hold(m_mutex);
    std::vector<uint32_t> out;
    for (const auto& pair : m_active)
        out.push_back(pair.first);
    return out;
}

std::vector<uint32_t> BatchManager::RetainedNumbers()
{
    Hold hold(m_mutex);
    std::vector<uint32_t> out;
    for (const auto& pair : m_retained)
        out.push_back(pair.first);
    return out;
}

size_t BatchManager::ActiveCount()
{
    Hold hold(m_mutex);
    return m_active.size();
}

size_t BatchManager::RetainedCount()
{
    Hold hold(m_mutex);
    return m_retained.size();
}

BatchManager* GetBatchManager() { return gManager.load(std::memory_order_acquire); }

BatchManager& RequireBatchManager()
{
    BatchManager* manager = GetBatchManager();
    if (!manager)
        throw Util::BaseException(L"BatchManager not initialized!");
    return *manager;
}

void CreateBatchManager()
{
    auto manager = std::make_unique<BatchManager>();
    // The new manager is complete before the exchange, so a constructor that throws leaves the
    // earlier one in place. A manager that was there before is deleted.
    delete gManager.exchange(manager.release());
}

// The pointer is cleared before the destructor runs, so GetBatchManager gives null from then on.
// Threads that already loaded the pointer are not waited for.
void DestroyBatchManager() { delete gManager.exchange(nullptr); }
