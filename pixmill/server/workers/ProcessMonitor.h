// The server's watch over its worker processes: a time limit per running request and a
// ceiling on each worker's resident memory. One pass (Check) kills a worker that runs
// past its limit or holds too much memory and remembers why, so the request it was
// running can be answered with the reason; a worker found dead is dropped (and reaped).
//
// The monitor owns the handle of every worker this server started: dropping an entry
// kills what is left of the worker's process group and reaps it.
#pragma once

#include "pixmill/foundation/Mutex.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class WorkerHandle;

struct ProcessMonitorEntry {
    std::chrono::steady_clock::time_point start; // a clock the wall clock's changes do not move
    uint32_t limit = 0;                          // seconds; 0 = no limit
    std::wstring reason;
    std::shared_ptr<WorkerHandle> handle;
    std::wstring token; // the launch token, until the worker's connections used it
    bool requestTokenUsed = false;
    bool statusTokenUsed = false;
};

class ProcessMonitor {
public:
    enum class TokenUse { Request, Status };

    static ProcessMonitor& Instance();

    // local.MaxChildProcessWorkingSetSize (kilobytes) as bytes; 0 = no memory limit.
    void SetMaximumWorkingSet(uint64_t bytes);
    uint64_t MaximumWorkingSet();

    // A worker was started: a fresh entry (start now, no limit, no reason). The entry
    // owns the handle; the token is good for one request and one status connection.
    void Add(std::shared_ptr<WorkerHandle> handle, const std::wstring& token);
    // New limit = seconds + 1 (the kill comes 750 ms after it): the script engine ends a
    // script at its own limit, and the monitor, a backstop for a worker that no longer runs
    // script code (a device waiting on a program), must not beat it there, yet ends it
    // within two seconds of the limit.
    // reset restarts the clock.
    void SetTimer(uint32_t pid, bool reset, uint32_t seconds);
    // Between requests: no limit.
    void ClearTimer(uint32_t pid);
    // Drops the entry; the worker's group is killed and reaped outside the lock.
    void Remove(uint32_t pid);
    // The kill reason of the worker, empty when it was not killed by the monitor.
    std::wstring Reason(uint32_t pid);
    // Kills the worker's group now; false when the worker is not in the list or had ended.
    // A reason given becomes the worker's kill reason, which its client is answered with.
    bool Kill(uint32_t pid, const std::wstring& reason = std::wstring());
    // Whether the worker's leader still runs (false when not in the list).
    bool IsRunning(uint32_t pid);
    bool WaitForExit(uint32_t pid, int timeoutMs);
    // Whether the token was issued for this pid, the process is one this server started
    // and still runs, and the token has not served this use yet; marks it used.
    bool ClaimToken(const std::wstring& token, uint32_t pid, TokenUse use);
    // The pid a token was issued for (0 when none), for a status connection.
    uint32_t PidOfToken(const std::wstring& token);

    // One pass over every entry in pid order.
    void Check();
    // The time limits alone (the server looks several times a second, also while it stops).
    void CheckTimes();

    // Whether the pid is in the list.
    bool Contains(uint32_t pid);
    std::vector<uint32_t> Pids();

private:
    ProcessMonitor() = default;
    // True when the entry's process used too much memory and was dealt with.
    bool CheckMemory(uint32_t pid, ProcessMonitorEntry& entry) REQUIRES(m_lock);
    void CheckTime(uint32_t pid, ProcessMonitorEntry& entry, std::chrono::steady_clock::time_point now)
        REQUIRES(m_lock);

    Util::Mutex m_lock;
    uint64_t m_maximum GUARDED_BY(m_lock) = 0;
    std::map<uint32_t, ProcessMonitorEntry> m_entries GUARDED_BY(m_lock);
};

// The resident memory (VmRSS) of a process in bytes, from /proc/<pid>/status. Raises
// Util::BaseException "CuProcessGetMemoryUsage: ..." when it cannot be read.
uint64_t CuProcessGetMemoryUsage(uint32_t pid);
