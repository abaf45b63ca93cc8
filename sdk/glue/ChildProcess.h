// Outside programs as child processes: started from an argument vector (never through a
// shell), the chosen standard streams on pipes, extra environment variables, and a wait
// with a time-out. Every device that runs a program carries these classes.
//
// Each child leads its own process group. A time-out kills the group and reaps the child;
// an object that goes while its child runs does the same, so no child outlives its caller.
// What the child starts is ended with it, whatever session, group or environment it took:
// the child's processes are found by a cgroup of their own where this process may make
// one, and always by their parent links (the child adopts its orphaned descendants). This
// process is the child subreaper of what it starts, so what a child leaves when it ends is
// handed here and ended then, cgroup or none.
#pragma once

#include "sdk/glue/ProgramCgroups.h"
#include "sdk/glue/Stream.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace Util {

// One pipe's two ends as a stream. The end the parent keeps is the one it uses: the read
// end of a child's output, the write end of its input.
class PipePairStream : public Stream {
public:
    // Bytes of a child's output kept while the parent waits; the rest is read and dropped,
    // so a child never blocks on a full pipe.
    static constexpr size_t kKeptBytes = size_t(16) << 20;

    PipePairStream(int readEnd, int writeEnd);
    ~PipePairStream() override;

    int64_t GetSize() override { return -1; }
    // Every byte or Util::BaseException "WindowsUnnamedPipe::BlockWrite failed" (an ended
    // child included; never SIGPIPE).
    void Write(const void* bytes, size_t count) override;
    // The kept bytes first, then the pipe; 0 at the end of data, on failure, or when the
    // read bound passes.
    size_t Read(void* buffer, size_t count) override;
    int Seek(int64_t, int) override { return -1; }
    int64_t Tell() override { return -1; }
    // Nonzero closes the read end, zero the write end; a closed end is not closed twice.
    void Close(int readEnd);

    // For the process object: the read end, and moving what the pipe holds now into the
    // kept bytes (false once the writers are gone). Reads end after boundSeconds (0: no
    // bound).
    int ReadEnd() const { return m_read; }
    bool Drain();
    void SetReadBound(int boundSeconds) { m_readBound = boundSeconds; }

private:
    int m_read;
    int m_write;
    std::string m_kept;
    size_t m_keptAt = 0;
    bool m_ended = false;
    int m_readBound = 0;
};

// What a program may touch beyond what every program may (the system's shared read-only
// files, the folder of its own installation to read and run, and a private folder that is
// its HOME and TMPDIR and goes with the process object): native paths of folders (with
// everything under them) or files. A write that would reach the program's installation or
// a folder this product loads or runs from refuses the start.
struct ChildAccess {
    std::vector<std::wstring> read;
    // Read, write, create, rename and remove under. A file named here that does not exist
    // yet is made empty.
    std::vector<std::wstring> write = {};
    // Files the caller opened for reading (it keeps and closes its descriptors; they may
    // go once the object is made): the program reads each through
    // ChildProcess::OpenedFileArgument, and only the file opened, whatever its name names by
    // then. A document, or an output one program wrote that another reads on, is handed so
    // where something could swap its name for a link.
    std::vector<int> opened = {};
    // What a program ended for a budget wrote under write stays for the caller, which reads
    // on what was whole before the end and removes the rest itself; else it goes at once.
    bool keepOutputPastBudget = false;
};

class ChildProcess {
public:
    // Standard-stream selection flags.
    static constexpr int kStdIn = 1;
    static constexpr int kStdOut = 2;
    static constexpr int kStdErr = 4;
    // What Wait answers when the time passed (the child's group is then gone).
    static constexpr int kTimedOut = 259;
    // What Poll answers while the child still runs.
    static constexpr int kRunning = -1;
    // The exit code of a child ended for writing past local.ProgramOutputBudget (bytes,
    // 640 MiB unless set, 0 for no bound): what its private folder and the places it may
    // write gain together (the room the files take), looked at while Wait or Poll waits,
    // and any one file (the kernel's SIGXFSZ): 128 + SIGXFSZ. So is one whose folders hold
    // more entries than a look walks.
    static constexpr int kOutputBudgetPassed = 128 + 25;
    static constexpr long long kDefaultOutputBudget = 640LL << 20;
    // The exit code of a child ended for its memory: local.ProgramMemoryBudget (bytes of
    // writable private memory; unless set, the larger of 2 GiB and a server worker's share
    // of the raster memory, or for a runner local.MaxRasterMemory, else half the physical
    // memory; 0 for no bound) holds for each of its processes (the kernel refuses more) and
    // for all of them together, their stacks, shared memory and memfds counted too. A
    // program whose processes came
    // within an eighth of it and then failed counts as ended by it too. Where a cgroup of
    // the program's own holds the memory controller, the kernel counts all of it (swap
    // none) and a process it ends for the budget gives this value too. No program's own
    // exit code or signal gives this value.
    static constexpr int kMemoryBudgetPassed = 260;
    static constexpr long long kMinimumMemoryBudget = 2LL << 30;
    // The processes and threads a program may hold at once where its cgroup holds the
    // pids controller: a fork or thread past it is refused to the program.
    static constexpr long long kMostProcesses = 1024;

    // The program with standard output on a pipe.
    static std::unique_ptr<ChildProcess> Create(const std::wstring& program,
                                                const std::vector<std::wstring>& arguments);

    virtual ~ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The streams asked for; null for the others. Owned by the process object.
    virtual PipePairStream* GetStdIn() = 0;
    virtual PipePairStream* GetStdOut() = 0;
    virtual PipePairStream* GetStdErr() = 0;
    // End of input for the child.
    virtual void CloseStdIn() = 0;
    // The exit code; 128 + n for a child ended by signal n; kTimedOut when seconds passed
    // first. 0 seconds waits until global.MaximumExecutionTime when that is above 0, else
    // without limit.
    virtual int Wait(int seconds) = 0;
    // Waits at most milliseconds, reading the captured streams meanwhile: the exit code as
    // Wait gives it, or kRunning while the child runs on (it is left running; the object's
    // end kills its group).
    virtual int Poll(int milliseconds) = 0;
    virtual int GetProcessId() const { return m_processId; }

    // A document path as an argument: a relative one gets "./" in front, so a name that
    // starts with "-" is never read as an option.
    static std::wstring PathArgument(const std::wstring& path);
    // The path by which the program opens the index-th of ChildAccess::opened (a descriptor
    // of its own it inherits, reopened through /proc).
    static std::wstring OpenedFileArgument(size_t index);

    // Tests only: behave as if the kernel offered this Landlock ABI (0: none); -1 undoes.
    static void AssumeLandlockAbiForTests(int abi);

    // The cgroup folder programs get their own cgroups in (empty where none may be made),
    // and the clearing of what processes that died left there, which the first program
    // started by a process does.
    static std::string ProgramCgroupFolder();
    static void RemoveCgroupsOfEndedProcesses(const std::string& folder);
    // A program's cgroup is named for its starter as the sweeps know it, in any pid
    // namespace: "velumi-child-<pid>-<start>-<pid namespace>-<number>", the start in clock
    // ticks after boot and the namespace as the inode of /proc/<pid>/ns/pid.
    static std::string ProgramCgroupName(int pid, unsigned long long start, unsigned long long pidNamespace,
                                         unsigned number);

protected:
    ChildProcess() = default;
    int m_processId = 0;
};

class ChildProcessPosix : public ChildProcess {
public:
    // Standard output on a pipe.
    ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments);
    // Standard error on a pipe, the NAME=VALUE entries added to the environment.
    ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments,
                      const std::vector<std::wstring>& environment);
    // Any of kStdIn, kStdOut and kStdErr on pipes. Streams not asked for are /dev/null;
    // no other descriptor reaches the child. The environment is PATH, HOME and TMPDIR (the
    // private folder), LANG and LC_ALL (C.UTF-8), VELUMI_CHILD_OF (this process's id) and
    // the added NAME=VALUE entries, never this process's own. A program without "/" is
    // looked for on PATH. The program runs confined to what access names (Landlock, and
    // network and IPC namespaces of its own where the kernel allows them): no TCP
    // connection, no file outside, no shared memory made outside, no keyring call; the
    // folders of local.ConfinedProgramsWrite (';'-separated) every program may write too,
    // save one that reaches its installation or a folder this product loads or runs from
    // (properties, system scripts, scripts, devices and what their links lead to, its own
    // programs and libraries) or others' files (OthersFolders: hot folders, temp:, results,
    // cache, logs). It holds no capability, whoever started it. A kernel without
    // Landlock refuses the start unless local.AllowUnconfinedPrograms is set. Failures throw
    // Util::BaseException.
    ChildProcessPosix(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                      const std::vector<std::wstring>& environment);
    ChildProcessPosix(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                      const std::vector<std::wstring>& environment, const ChildAccess& access);
    ~ChildProcessPosix() override;

    PipePairStream* GetStdIn() override { return m_stdIn.get(); }
    PipePairStream* GetStdOut() override { return m_stdOut.get(); }
    PipePairStream* GetStdErr() override { return m_stdErr.get(); }
    void CloseStdIn() override;
    // The program's private folder (native), which it may write.
    const std::string& PrivateFolderPath() const { return m_privateFolder.path; }
    int Wait(int seconds) override;
    int Poll(int milliseconds) override;

private:
    // The exit code, or kRunning when the deadline (if bounded) passed first.
    int WaitUntil(bool bounded, std::chrono::steady_clock::time_point deadline);
    void Start(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
               const std::vector<std::wstring>& environment, const ChildAccess& access);
    void KillGroupAndReap();
    int Reaped(int status);
    // The bytes held below the watched places now (the room each file takes), and in
    // files the program's processes removed there but hold open; *tooMany tells whether
    // the places held more entries than a look walks.
    long long WrittenBytes(const std::vector<int>& members, bool* tooMany) const;
    // Before the start: the bytes the watched places hold and their entries (m_held).
    void HoldWatched();
    // Looks at the program's processes at most every kBudgetLookMs: 0 while within its
    // bounds, else kOutputBudgetPassed or kMemoryBudgetPassed.
    int OverBudget();
    static constexpr int kBudgetLookMs = 100;
    // The program's processes that still run: its cgroup's, those seen below it before,
    // and their descendants by parent links (the program's own id included while it runs).
    std::vector<int> TreeMembers();
    // Kills every process of the program's tree until none is left running.
    void EndTree();
    // Once the program is reaped: ends what it left to this process (see
    // ChildProcessAdoptions.h).
    void EndOrphans();

    // Removed with everything in it when the object goes (after its group is killed).
    struct PrivateFolder {
        std::string path;
        ~PrivateFolder();
    };

    PrivateFolder m_privateFolder;
    StreamRef<PipePairStream> m_stdIn;
    StreamRef<PipePairStream> m_stdOut;
    StreamRef<PipePairStream> m_stdErr;
    int m_processFd = -1; // a pidfd, -1 where the kernel has none
    bool m_noted = false; // among the programs the orphan sweeps leave alone
    bool m_running = false;
    int m_exitCode = 0;
    long long m_budget = 0;    // bytes; 0: no bound
    bool m_keepOutput = false; // ChildAccess::keepOutputPastBudget
    std::vector<std::string> m_watched;
    long long m_watchedAtStart = 0;
    long long m_memoryBudget = 0; // bytes; 0: no bound
    bool m_nearMemoryBudget = false;
    // The program's own cgroup, removed when the object goes (after its tree ended); an
    // empty path without one.
    struct OwnCgroup {
        std::string path;
        ~OwnCgroup();
    };
    OwnCgroup m_cgroup;
    // The kernel's bounds of its memory and processes, where a cgroup holds them.
    oxsdk::ProgramBounds m_bounds;
    // The program's processes as its cgroups list them.
    std::vector<int> CgroupMembers() const;
    // An entry of the watched places as the program started: its identity, and the facts a
    // change of it changes (where the kernel stamps a change made after a look at the entry
    // with a finer time than the clock's tick, one in the same tick shows too).
    struct HeldEntry {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long changedSeconds = 0;
        long long changedNanoseconds = 0;
        long long size = 0;
        long long blocks = 0;
        unsigned long long links = 0;
        unsigned int mode = 0;
        bool operator==(const HeldEntry&) const = default;
        // The order of identities (device, then inode).
        bool Before(const HeldEntry& other) const
        {
            return device != other.device ? device < other.device : inode < other.inode;
        }
    };
    // What a program ended for a budget wrote in the places it may write goes with it: the
    // entries that were not there as it started or that it changed, and the folders it made
    // once empty. No clock decides: what the places held is compared with m_held.
    void RemoveRunOutput() const;
    // Whether an entry found after the run is the program's: a file not held at the start
    // or changed since, a folder not held then.
    bool Written(const struct stat& facts) const;
    bool MadeFolder(const struct stat& facts) const;
    static HeldEntry Held(const struct stat& facts);
    // The entry of m_held of the same identity, or null.
    const HeldEntry* HeldAtStart(const HeldEntry& now) const;
    // The entries the places held at the start, by identity; m_heldWhole: all of them (the
    // walk stopped at none of its bounds).
    std::vector<HeldEntry> m_held;
    bool m_heldWhole = false;
    // Bytes of removed files the program's processes held open at the last walk of their
    // descriptors, and when the next walk is due.
    long long m_heldRemovedBytes = 0;
    std::chrono::steady_clock::time_point m_nextHeldFilesWalk{};
    // Processes seen below the program (id and start time), so one that left its tree
    // when the program ended is still found.
    std::vector<std::pair<int, unsigned long long>> m_seen;
    std::chrono::steady_clock::time_point m_nextBudgetLook{};
};

} // namespace Util
