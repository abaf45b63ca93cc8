/*
 * Keeps one entry per worker process, keyed by pid, and judges running workers against a time
 * limit and a memory ceiling. Add creates the entry, ClaimToken ties connections to it, and
 * SetTimer and ClearTimer switch its limit on and off. A kill leaves the entry in place with its
 * reason, so Reason can be asked until Remove, or a Check that finds the worker ended, drops it.
 * One lock guards the map and the ceiling. Handles leaving the map are moved into locals that
 * outlive the lock, because releasing one can take time.
 */
#include "pixmill/server/workers/ProcessMonitor.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/server/workers/WorkerLaunch.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// Zero passes through because it means no limit. Otherwise 10 becomes 11, and the 64-bit sum keeps
// UINT32_MAX at UINT32_MAX, where a 32-bit sum would wrap to 0 and switch the limit off.
uint32_t LimitWithGrace(uint32_t seconds)
{
    if (seconds == 0)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(seconds) + 1, UINT32_MAX));
}

// Handles dropped under the lock are released after it: the release kills and reaps.
using Released = std::vector<std::shared_ptr<WorkerHandle>>;

} // namespace

ProcessMonitor& ProcessMonitor::Instance()
{
    static ProcessMonitor* monitor = new ProcessMonitor; // lives for the process, past static teardown
    return *monitor;
}

void ProcessMonitor::SetMaximumWorkingSet(uint64_t bytes)
{
    Util::MutexLock hold(m_lock);
    m_maximum = bytes;
}

uint64_t ProcessMonitor::MaximumWorkingSet()
{
    Util::MutexLock hold(m_lock);
    return m_maximum;
}

void ProcessMonitor::Add(std::shared_ptr<WorkerHandle> handle, const std::wstring& token)
{
    if (!handle)
        return;
    // Declared before the lock so that it is destroyed after it: a handle left under a reused pid
    // is then released with the lock free.
    std::shared_ptr<WorkerHandle> previous;
    Util::MutexLock hold(m_lock);
    ProcessMonitorEntry& entry = m_entries[handle->Pid()];
    // Moved out before the entry is reset, since the assignment below would otherwise drop the old
    // handle while the lock is held.
    previous = std::move(entry.handle);
    entry = ProcessMonitorEntry{};
    entry.start = Now();
    entry.handle = std::move(handle);
    entry.token = token;
}

void ProcessMonitor::SetTimer(uint32_t pid, bool reset, uint32_t seconds)
{
    Util::MutexLock hold(m_lock);
    auto found = m_entries.find(pid);
    if (found == m_entries.end()) {
        Log::Error(L"PM: Failed to modify process time for %u. Process not found in process list.", pid);
        return;
    }
    // Without a reset the new limit counts from the old start: 20 seconds into a request, a limit
    // of 30 (stored as 31) leaves about 11 seconds.
    if (reset)
        found->second.start = Now();
    found->second.limit = LimitWithGrace(seconds);
    Log::Debug(L"PM: %ls process timer to %u seconds", reset ? L"Reset" : L"Update", found->second.limit);
}

void ProcessMonitor::ClearTimer(uint32_t pid)
{
    Util::MutexLock hold(m_lock);
    auto found = m_entries.find(pid);
    if (found == m_entries.end()) {
        Log::Error(L"PM: Failed to modify process time for %u. Process not found in process list.", pid);
        return;
    }
    // The start time stays as it was, so the next request needs SetTimer with reset or it is
    // charged for the time before it.
    found->second.limit = 0;
    Log::Debug(L"PM: %ls process timer to %u seconds", L"Update", 0u);
}

void ProcessMonitor::Remove(uint32_t pid)
{
    std::shared_ptr<WorkerHandle> released;
    {
        Util::MutexLock hold(m_lock);
        auto found = m_entries.find(pid);
        if (found == m_entries.end())
            return;
        released = std::move(found->second.handle);
        m_entries.erase(found);
    }
}

// An unknown pid also gives an empty text, so the reason has to be read before the entry is
// dropped.
std::wstring ProcessMonitor::Reason(uint32_t pid)
{
    Util::MutexLock hold(m_lock);
    auto found = m_entries.find(pid);
    return found == m_entries.end() ? std::wstring() : found->second.reason;
}

bool ProcessMonitor::Kill(uint32_t pid, const std::wstring& reason)
{
    std::shared_ptr<WorkerHandle> handle;
    {
        Util::MutexLock hold(m_lock);
        auto found = m_entries.find(pid);
        if (found == m_entries.end())
            return false;
        // The copy keeps the handle alive if another thread removes the entry once the lock is
        // released.
        handle = found->second.handle;
        // Stored before the kill, so whoever notices the worker's end already finds it; it stays
        // even if the kill fails. An empty reason leaves an earlier one standing.
        if (!reason.empty())
            found->second.reason = reason;
    }
    return handle && handle->Kill();
}

bool ProcessMonitor::IsRunning(uint32_t pid)
{
    std::shared_ptr<WorkerHandle> handle;
    {
        Util::MutexLock hold(m_lock);
        auto found = m_entries.find(pid);
        if (found == m_entries.end())
            return false;
        handle = found->second.handle;
    }
    return handle && handle->IsRunning();
}

// A pid that is not in the list counts as ended. The wait runs outside the lock, so other callers
// are not held up for the whole timeout.
bool ProcessMonitor::WaitForExit(uint32_t pid, int timeoutMs)
{
    std::shared_ptr<WorkerHandle> handle;
    {
        Util::MutexLock hold(m_lock);
        auto found = m_entries.find(pid);
        if (found == m_entries.end())
            return true;
        handle = found->second.handle;
    }
    return !handle || handle->WaitForExit(timeoutMs);
}

bool ProcessMonitor::ClaimToken(const std::wstring& token, uint32_t pid, TokenUse use)
{
    // Check and mark happen under one hold of the lock, so two connections arriving together
    // cannot both claim the same use.
    Util::MutexLock hold(m_lock);
    auto found = m_entries.find(pid);
    if (found == m_entries.end() || !found->second.handle || !found->second.handle->IsRunning())
        return false;
    ProcessMonitorEntry& entry = found->second;
    if (!TokensEqual(entry.token, token))
        return false;
    // A reference into the entry, so setting it below persists. Each use has its own flag: a
    // request claim leaves the status claim open.
    bool& used = use == TokenUse::Request ? entry.requestTokenUsed : entry.statusTokenUsed;
    if (used)
        return false;
    used = true;
    return true;
}

// Only a lookup: it marks no use and does not ask whether the worker still runs.
uint32_t ProcessMonitor::PidOfToken(const std::wstring& token)
{
    Util::MutexLock hold(m_lock);
    for (const auto& [pid, entry] : m_entries) {
        if (TokensEqual(entry.token, token))
            return pid;
    }
    return 0;
}

bool ProcessMonitor::Contains(uint32_t pid)
{
    Util::MutexLock hold(m_lock);
    return m_entries.count(pid) != 0;
}

std::vector<uint32_t> ProcessMonitor::Pids()
{
    Util::MutexLock hold(m_lock);
    std::vector<uint32_t> pids;
    for (const auto& [pid, entry] : m_entries)
        pids.push_back(pid);
    return pids;
}

void ProcessMonitor::Check()
{
    // Declared before the lock, so the collected handles are released after it is given up.
    Released released;
    Util::MutexLock hold(m_lock);
    const auto now = Now();
    for (auto at = m_entries.begin(); at != m_entries.end();) {
        const uint32_t pid = at->first;
        ProcessMonitorEntry& entry = at->second;
        if (!entry.handle || !entry.handle->IsRunning()) {
            Log::Warning(L"PM: Dead process %u removed from process monitor list", pid);
            released.push_back(std::move(entry.handle));
            at = m_entries.erase(at);
            continue;
        }
        // A worker dealt with for its memory skips the time check, which could otherwise replace
        // the reason just recorded.
        if (!CheckMemory(pid, entry))
            CheckTime(pid, entry, now);
        ++at;
    }
}

// Ended workers are passed over, not dropped, so their reasons stay readable until Check or
// Remove.
void ProcessMonitor::CheckTimes()
{
    Util::MutexLock hold(m_lock);
    const auto now = Now();
    for (auto& [pid, entry] : m_entries)
        if (entry.handle && entry.handle->IsRunning())
            CheckTime(pid, entry, now);
}

bool ProcessMonitor::CheckMemory(uint32_t pid, ProcessMonitorEntry& entry)
{
    if (m_maximum == 0)
        return false;
    uint64_t used = 0;
    try {
        used = CuProcessGetMemoryUsage(pid);
    } catch (const Util::BaseException&) {
        // It ended since the pass looked (the next pass drops it) or is ending: nothing to
        // judge this pass, and the monitor thread must live on.
        return !entry.handle->IsRunning();
    }
    // Reaching the ceiling exactly already counts as too much.
    if (used < m_maximum)
        return false;
    wchar_t buffer[256];
    std::swprintf(buffer, 256,
                  L" process because working set size of %" PRIu64 L"K exceeded the maximum of %" PRIu64 L"K.",
                  used / 1024, m_maximum / 1024);
    // The reason is recorded only when the kill succeeded; after a failure the entry stays and the
    // next pass tries again.
    if (entry.handle->Kill()) {
        entry.reason = std::wstring(L"Killed") + buffer;
        Log::Severe(L"PM: %ls process=%u", entry.reason.c_str(), pid);
    } else {
        const std::wstring text = std::wstring(L"Failed to kill") + buffer;
        Log::Severe(L"PM: %ls process=%u", text.c_str(), pid);
    }
    return true;
}

// Both callers have made sure the handle is set, so it is used here without a test.
void ProcessMonitor::CheckTime(uint32_t pid, ProcessMonitorEntry& entry, std::chrono::steady_clock::time_point now)
{
    if (entry.limit == 0)
        return;
    // Three quarters of a second more: the engine's own time-out, late on a loaded machine,
    // still comes first, and with the monitor's quarter-second tick the worker ends within
    // two seconds of the script's limit.
    if (now - entry.start <= std::chrono::seconds(entry.limit) + std::chrono::milliseconds(750))
        return;
    // Whole seconds, rounded down: a script limit of 10 is stored as 11, the kill is due after
    // 11.75 seconds, and the message then says 11.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.start).count();
    if (entry.handle->Kill()) {
        wchar_t buffer[128];
        std::swprintf(buffer, 128, L"Process timed out after %lu seconds.", static_cast<unsigned long>(elapsed));
        entry.reason = buffer;
        Log::Severe(L"PM: %ls process=%u", entry.reason.c_str(), pid);
    } else {
        Log::Severe(L"PM: Failed to kill expired process %u", pid);
    }
}

uint64_t CuProcessGetMemoryUsage(uint32_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    std::FILE* file = std::fopen(path, "re");
    if (!file)
        throw Util::BaseException(L"CuProcessGetMemoryUsage: OpenProcess failed (%d)", errno);
    char line[256];
    uint64_t kilobytes = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        // The number follows the label after blanks, which sscanf skips: "VmRSS: 2048 kB" gives
        // 2048, returned as 2097152 bytes.
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            found = std::sscanf(line + 6, "%" SCNu64, &kilobytes) == 1;
    }
    std::fclose(file);
    // A process that is exiting (or a zombie) has given back its memory and shows no VmRSS.
    return found ? kilobytes * 1024 : 0;
}
