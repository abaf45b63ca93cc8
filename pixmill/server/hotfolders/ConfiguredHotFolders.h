// Configured hot folders: folders named in the properties ("HotFolder" tables of any
// top-level table) whose scripts live in the folder itself. Each folder is mounted as
// "_hf_<table>_<entry>:" (writable and executable, in the server and in every worker);
// the server's watcher thread rescans them, waits until a folder is quiet and free of
// writers, moves its files into numbered "^Processed" folders beside the scripts and runs
// each script through the system script "HotFolder2.dct" as one batch of phase jobs.
//
// Busy files: a file counts as still being written while a read lease on it is refused
// (IsFileBusy); such a pass counts as a change, so the folder waits its quiet delay after
// the last writer closed. Where leases are refused for other reasons (NFS, SMB) the
// modification-time quiet delay alone applies.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/server/hotfolders/DirSnapshot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class VRLBuilder;

struct SubBatch {
    uint32_t number = 0xFFFFFFFFu; // all bits: a folder that holds no script
    std::wstring processedFolder;
    std::wstring base;
    std::vector<std::wstring> files;
    CountedPtr<std::vector<std::wstring>> scripts;
};

struct UpdatePass {
    std::wstring root; // the specifier and ':'
    size_t rootLength = 0;
    std::map<std::wstring, SubBatch> subBatches;
    bool firstError = true;
    bool failed = false;
};

using ScriptHeader = std::map<std::wstring, std::wstring>;

class HotFolder2 {
public:
    // Throws Util::BaseException (for example "Supplied path is not a directory").
    HotFolder2(const std::wstring& folder, const std::wstring& specifier, const std::wstring& tableKey);
    HotFolder2(const HotFolder2&) = delete;
    HotFolder2& operator=(const HotFolder2&) = delete;

    static int32_t ScanFilter(ScanEntry& entry, int32_t depth, void* self);
    static int32_t MoveCallback(const std::wstring& path, int32_t directory, int32_t depth, void* pass);
    // One watcher pass over this folder: rescan, and update once it has settled.
    void Pass(int64_t now);
    void UpdatePassRun();
    void submitOneSubBatch(UpdatePass& pass, const SubBatch& subBatch, const std::wstring& script, uint32_t number);

    const std::wstring& Folder() const { return m_folder; }

private:
    std::unique_ptr<DirSnapshot> m_snapshot;
    int64_t m_lastChange = 0;
    std::wstring m_folder;
    std::wstring m_specifier;
    int32_t m_quietDelay = 10;
    std::wstring m_arguments;
    bool m_busy = false;
};

// Mounts every configured folder; unless mountOnly, also watches them (the server).
void InitConfiguredHotFolders(bool mountOnly);
// The native folders of the "HotFolder" tables, as configured (a ';' list each).
std::vector<std::wstring> ConfiguredHotFolderPaths();
// Stops the watcher thread and forgets the folders (the server's stop; the mounts stay).
void StopConfiguredHotFolders();

// Reads the "// HF_key = value" lines at the top of a script.
void ReadScriptHeader(const std::wstring& scriptPath, ScriptHeader& header);
// The phases a header's "HF_PHASES" names ("$pN": p1 to pN for N workers); one empty
// phase without it.
std::vector<std::wstring> PhasesOf(const ScriptHeader& header, int32_t workers);
// Reads "^nextBatchId" in the base, skips numbers whose "^Processed" folder exists and
// writes the next one back.
uint32_t NextBatchId(const std::wstring& base);
std::vector<std::wstring> ListScripts(const std::wstring& root, const std::wstring& key);

// One submitted phase job as tests see it (the URL as the builder made it).
struct PhaseJobRecord {
    std::wstring function;
    std::wstring url;
    bool holdSubsequent = false;
    bool waitPrevious = false;
};
// Test seam: when set, submissions hand each job here instead of to the batch manager.
using PhaseJobSink = void (*)(const PhaseJobRecord& job, void* context);
void SetPhaseJobSink(PhaseJobSink sink, void* context);
