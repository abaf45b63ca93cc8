/*
 * Reads a folder tree into nested maps of times and sizes and tells how it differs from the scan
 * before. A scan lists one level by name, drops the ignored names, puts the rest to the filter and
 * recurses into folders. It fills a fresh tree, which then becomes the current one while the old
 * current one becomes the previous. Diff and Walk work on recorded trees alone, so what they
 * report is as old as the scan behind it.
 */
#include "pixmill/server/hotfolders/DirSnapshot.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The names of one folder level, never through a link: the folder itself is opened with
// O_NOFOLLOW, so a folder swapped for a link after its status was read lists nothing.
std::vector<std::wstring> ListNames(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    const int fd = open(CuWideToUtf8String(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return names;
    // From here the stream owns the descriptor and closedir closes it too; only when fdopendir
    // fails must it be closed by hand.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(CuUtf8ToWideString(name));
    }
    return names;
}

// The settling probe of SnapProbeExclusive: the file can be opened while no one writes.
bool OpensExclusively(const std::wstring& path)
{
    // The pause follows the probe whatever its result, so a scan with SnapProbeExclusive spends at
    // least 100 ms on each file that gets this far: 50 files take 5 seconds or more.
    const bool busy = IsFileBusy(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !busy;
}

} // namespace

const struct stat* ScanEntry::Status()
{
    if (!statusRead) {
        // Set before the call, so a failed lstat is not tried again and filter and scanner judge
        // the entry by the same answer.
        statusRead = true;
        statusValid = lstat(CuWideToUtf8String(path).c_str(), &status) == 0;
    }
    return statusValid ? &status : nullptr;
}

bool ScanEntry::IsDirectory()
{
    const struct stat* s = Status();
    return s && S_ISDIR(s->st_mode);
}

bool IsSnapshotIgnoredName(const std::wstring& name, uint32_t flags)
{
    return (name == L".DS_Store" && !(flags & SnapKeepDSStore)) ||
           (name == L"Thumbs.db" && !(flags & SnapKeepThumbsDb)) || (name == L".svn" && !(flags & SnapKeepSvn)) ||
           (name == L".ini" && !(flags & SnapKeepIni));
}

bool IsFileBusy(const std::wstring& path)
{
    const std::string native = CuWideToUtf8String(path);
    struct stat before {};
    if (lstat(native.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    const int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    bool busy = false;
    // The path may have been replaced between lstat and open, so the type is checked again on the
    // descriptor before a lease is asked for.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
            fcntl(fd, F_SETLEASE, F_UNLCK);
        else
            busy = errno == EAGAIN; // a writer holds it; EINVAL, EACCES: no leases here
    }
    close(fd);
    return busy;
}

DirSnapshot::DirSnapshot(const std::wstring& root, SnapshotFilter filter, void* userData, uint32_t flags)
    : m_root(root), m_filter(filter), m_userData(userData), m_flags(flags), m_current(new SnapshotTree),
      m_previous(new SnapshotTree)
{
    struct stat status {};
    if (stat(CuWideToUtf8String(root).c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw Util::BaseException(L"Supplied path is not a directory");
    if (!(flags & SnapNoInitialScan))
        Rescan();
}

void DirSnapshot::Rescan()
{
    // Built aside and swapped in last: if the scan throws, both recorded trees stay as they were.
    // After the first scan the previous tree is the empty one from the constructor.
    CountedPtr<SnapshotTree> fresh(new SnapshotTree);
    ScanDirectory(m_root, *fresh, 0);
    m_previous = m_current;
    m_current = fresh;
}

bool DirSnapshot::RescanChanged()
{
    Rescan();
    // With SnapNoInitialScan the first call compares against an empty tree, so it returns true as
    // soon as anything is recorded.
    return Diff(m_current.get(), m_previous.get(), 0, nullptr, nullptr);
}

void DirSnapshot::ScanDirectory(const std::wstring& folder, SnapshotTree& tree, int32_t depth)
{
    tree.clear();
    for (const std::wstring& name : ListNames(folder)) {
        if (IsSnapshotIgnoredName(name, m_flags))
            continue;
        ScanEntry entry;
        entry.path = folder + L"/" + name;
        entry.name = name;
        // Without a filter everything is recorded and descended into.
        const int32_t result = m_filter ? m_filter(entry, depth, m_userData) : (SnapRecord | SnapDescend);
        if (result == 0)
            continue;
        const bool directory = entry.IsDirectory();
        // A file found busy is left out of the tree, so to Diff it looks removed, and added again
        // once its writer is gone.
        if ((m_flags & SnapProbeExclusive) && !directory && !OpensExclusively(entry.path))
            continue;
        CountedPtr<SnapshotTree> subtree;
        // The root's entries have depth 0. A folder at depth 62 is still scanned, as level 63; one
        // at depth 63 is recorded without a subtree, since 63 + 1 is not below 64.
        if (directory && (result & SnapDescend) && depth + 1 < kSnapshotMaxDepth) {
            subtree = CountedPtr<SnapshotTree>(new SnapshotTree);
            ScanDirectory(entry.path, *subtree, depth + 1);
        }
        // Tested after the descent: a folder with SnapDescend alone still has its contents put to
        // the filter, but its subtree is then dropped.
        if (!(result & SnapRecord))
            continue;
        SnapshotEntry recorded;
        // An entry that vanished since the listing is still recorded, with zero times and size and
        // as a file.
        if (const struct stat* s = entry.Status()) {
            recorded.modificationTime = static_cast<int64_t>(s->st_mtim.tv_sec);
            recorded.modificationNanos = static_cast<int64_t>(s->st_mtim.tv_nsec);
            recorded.size = directory ? 0 : static_cast<int64_t>(s->st_size);
        }
        recorded.directory = directory ? 1 : 0;
        recorded.subtree = subtree;
        tree[entry.path] = std::move(recorded);
    }
}

bool DirSnapshot::Diff(const SnapshotTree* current, const SnapshotTree* previous, int32_t depth,
                       SnapshotDiffCallback callback, void* userData)
{
    bool differs = false;
    if (current) {
        for (const auto& [path, entry] : *current) {
            const SnapshotEntry* before = nullptr;
            if (previous) {
                auto found = previous->find(path);
                if (found != previous->end())
                    before = &found->second;
            }
            if (!before) {
                // An added folder is reported before its contents; changed and removed ones come
                // after theirs.
                if (callback)
                    callback(SnapAdded, path, depth, userData);
                if (entry.subtree)
                    Diff(entry.subtree.get(), nullptr, depth + 1, callback, userData);
                differs = true;
                continue;
            }
            // Run even when the folder's own times match: rewriting a file in place changes that
            // file's time, not its parent's.
            if (Diff(entry.subtree.get(), before->subtree.get(), depth + 1, callback, userData))
                differs = true;
            if (entry.modificationTime != before->modificationTime ||
                entry.modificationNanos != before->modificationNanos || entry.size != before->size ||
                entry.directory != before->directory) {
                if (callback)
                    callback(SnapChanged, path, depth, userData);
                differs = true;
            }
        }
    }
    if (previous) {
        for (const auto& [path, entry] : *previous) {
            if (current && current->count(path))
                continue;
            if (entry.subtree)
                Diff(nullptr, entry.subtree.get(), depth + 1, callback, userData);
            if (callback)
                callback(SnapRemoved, path, depth, userData);
            differs = true;
        }
    }
    return differs;
}

bool DirSnapshot::Walk(const SnapshotTree* tree, int32_t depth, SnapshotWalkCallback callback, void* userData)
{
    if (!tree)
        return true;
    for (const auto& [path, entry] : *tree) {
        // A callback returning 0 ends the whole walk, as each level passes the false upwards; a
        // missing tree counts as walked to the end.
        if (entry.subtree && !Walk(entry.subtree.get(), depth + 1, callback, userData))
            return false;
        if (callback(path, entry.directory, depth, userData) == 0)
            return false;
    }
    return true;
}
