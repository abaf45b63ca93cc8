// A recorded folder tree that hot folders rescan and compare with the scan before it to
// find new work, and walk (contents before their folder) to move that work away.
//
// Entries are keyed by their full native path ("/" separators) and ordered by code
// units. Scans never follow links: a link is recorded as a file. A tree deeper than
// kSnapshotMaxDepth levels is recorded down to that depth only, so a hostile tree cannot
// exhaust the watcher's stack; what lies below stays where it is.
#pragma once

#include "pixmill/foundation/CountedPtr.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

struct SnapshotEntry;
using SnapshotTree = std::map<std::wstring, SnapshotEntry>;

struct SnapshotEntry {
    // Seconds since 1970 as the status gives them, 0 when the status could not be read;
    // the nanoseconds and the size also count as a change, so a file still growing
    // within one second is seen to change.
    int64_t modificationTime = 0;
    int64_t modificationNanos = 0;
    int64_t size = 0;
    int32_t directory = 0;
    CountedPtr<SnapshotTree> subtree;
};

// One candidate entry handed to a filter; the status is read at most once per entry and
// scan, by whichever of filter and scanner needs it first (lstat: links are not followed).
struct ScanEntry {
    std::wstring path;
    std::wstring name;
    bool statusRead = false;
    bool statusValid = false;
    struct stat status {};

    const struct stat* Status();
    bool IsDirectory();
};

enum : uint32_t {
    SnapNoInitialScan = 0x01,
    SnapKeepDSStore = 0x02,
    SnapKeepThumbsDb = 0x04,
    SnapKeepSvn = 0x08,
    SnapProbeExclusive = 0x10,
    SnapKeepIni = 0x20,
};

enum : int32_t { SnapRecord = 1, SnapDescend = 2 };
enum : int32_t { SnapAdded = 1, SnapChanged = 2, SnapRemoved = 3 };

inline constexpr int32_t kSnapshotMaxDepth = 64;

using SnapshotFilter = int32_t (*)(ScanEntry& entry, int32_t depth, void* userData);
using SnapshotDiffCallback = void (*)(int32_t kind, const std::wstring& path, int32_t depth, void* userData);
using SnapshotWalkCallback = int32_t (*)(const std::wstring& path, int32_t directory, int32_t depth, void* userData);

// Whether the name is one the scan leaves out unless its keep flag is set (whole name,
// case-sensitive: ".DS_Store", "Thumbs.db", ".svn", ".ini").
bool IsSnapshotIgnoredName(const std::wstring& name, uint32_t flags);

// Whether another process holds the regular file open for writing: a read lease is
// refused then. Opens only what lstat calls a regular file, never blocking (a FIFO is
// never opened) and never through a link; a lease it gets is released at once. Where
// leases are refused for other reasons (NFS, SMB, a file of another owner) it answers
// false and the quiet delay alone decides.
bool IsFileBusy(const std::wstring& path);

class DirSnapshot {
public:
    // Throws Util::BaseException "Supplied path is not a directory".
    DirSnapshot(const std::wstring& root, SnapshotFilter filter, void* userData, uint32_t flags);
    DirSnapshot(const DirSnapshot&) = delete;
    DirSnapshot& operator=(const DirSnapshot&) = delete;

    void Rescan();
    void ScanDirectory(const std::wstring& folder, SnapshotTree& tree, int32_t depth);

    static bool Diff(const SnapshotTree* current, const SnapshotTree* previous, int32_t depth,
                     SnapshotDiffCallback callback, void* userData);
    static bool Walk(const SnapshotTree* tree, int32_t depth, SnapshotWalkCallback callback, void* userData);

    const std::wstring& Root() const { return m_root; }
    const CountedPtr<SnapshotTree>& Current() const { return m_current; }
    const CountedPtr<SnapshotTree>& Previous() const { return m_previous; }
    // Rescans and compares with the scan before; true when anything differs.
    bool RescanChanged();

private:
    std::wstring m_root;
    SnapshotFilter m_filter;
    void* m_userData;
    uint32_t m_flags;
    CountedPtr<SnapshotTree> m_current;
    CountedPtr<SnapshotTree> m_previous;
};
