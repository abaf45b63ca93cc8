/*
 * Makes, removes and walks folders given by wide-character paths, which are converted to native
 * ones for the system calls. Both walk functions end in HandleWalk, which keeps the open folders
 * on its own stack and reaches entries through the parent's handle, so a path renamed during the
 * walk does not lead it elsewhere. Results are small integer codes, not exceptions; running out of
 * memory in a walk becomes -1.
 */
#include "pixmill/foundation/path/CuDir.h"

#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/path/NativePath.h"
#include "sdk/OxSDK_Errors.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

bool IsDirectory(const wchar_t* path)
{
    struct stat record;
    return CuStat(path, &record) == 0 && S_ISDIR(record.st_mode);
}

// Following these two entries would lead the walk back into the same folder or up into its parent.
bool IsDotEntry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// One open folder of a walk: its stream, the length of its path inside the working
// text and its name in the parent folder.
struct WalkFrame {
    // Owned by the walk: closed when the folder is finished, or by the destructor if the walk ends
    // early.
    DIR* dir;
    size_t pathLength;
    // Stays empty for the starting folder, which is never reported.
    std::string name;
};

// Entries of unknown type are asked about by handle, so a link stays a file.
int32_t EntryKindAt(int dirFd, const dirent* entry)
{
    // The type from the listing saves a system call where the file system supplies it.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR ? CuWalkDirectoryEntry : CuWalkFile;
    struct stat record;
    // An entry that cannot be examined is still reported, as a file, so it is not entered.
    if (::fstatat(dirFd, entry->d_name, &record, AT_SYMLINK_NOFOLLOW) != 0)
        return CuWalkFile;
    return S_ISDIR(record.st_mode) ? CuWalkDirectoryEntry : CuWalkFile;
}

// Walks depth first. For a folder d holding a file f, the visitor gets d as CuWalkDirectoryEntry,
// f as CuWalkFile and then d as CuWalkDirectoryDone. One path text serves all levels: names are
// appended and cut off again. The visitor is held by reference and must outlive the walk.
class HandleWalk {
public:
    HandleWalk(const std::wstring& path, const CuHandleVisitor& visit) : m_path(path), m_visit(visit) {}
    HandleWalk(const HandleWalk&) = delete;
    HandleWalk& operator=(const HandleWalk&) = delete;

    ~HandleWalk()
    {
        for (WalkFrame& frame : m_stack)
            ::closedir(frame.dir);
    }

    // Takes over dirFd, also on failure. Returns 0 at the end of the walk, when the start cannot
    // be read, or when a CuWalkDirectoryDone report is answered with CuWalkStop; -2 when an entry
    // is answered that way; -1 when descriptors or memory run out.
    int16_t Run(int dirFd)
    {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return 0;
        }
        m_stack.push_back({dir, m_path.size(), std::string()});
        while (!m_stack.empty()) {
            // Descend may grow the stack and move its frames, so this reference must not be used
            // after that call.
            WalkFrame& top = m_stack.back();
            // Removes what the previous entry appended: with a folder "/a", "/a/b.txt" goes back
            // to length 2.
            m_path.resize(top.pathLength);
            errno = 0;
            const dirent* entry = ::readdir(top.dir);
            if (!entry) {
                if (Finish() == CuWalkStop)
                    return 0;
                continue;
            }
            if (IsDotEntry(entry->d_name))
                continue;
            // A starting path such as "/" already ends in a separator and gets no second one. The
            // empty check must come first, since back() needs a character.
            if (m_path.empty() || !CuIsSeparator(m_path.back()))
                m_path += L'/';
            m_path += CuWidePath(entry->d_name);
            const int parentFd = ::dirfd(top.dir);
            const int32_t kind = EntryKindAt(parentFd, entry);
            const int32_t answer = m_visit(kind, m_path, parentFd, entry->d_name);
            if (answer == CuWalkStop)
                return -2;
            // A folder the visitor declines gets no CuWalkDirectoryDone report.
            if (kind != CuWalkDirectoryEntry || answer == CuWalkNoDescend)
                continue;
            const DescendResult descended = Descend(parentFd, entry->d_name);
            if (descended == DescendResult::OutOfResources)
                return -1;
            if (descended == DescendResult::Stopped)
                return 0;
        }
        return 0;
    }

private:
    // A folder that cannot be opened as one (gone, or swapped for a link) counts as
    // empty; only running out of descriptors or memory stops the walk.
    enum class DescendResult { Entered, Empty, Stopped, OutOfResources };

    DescendResult Descend(int parentFd, const char* name)
    {
        // The name belongs to the parent's directory stream, so the frame keeps a copy that
        // outlasts further reads.
        std::string entryName(name);
        const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                return DescendResult::OutOfResources;
            // The visitor has already seen this folder as an entry, so it still gets the matching
            // CuWalkDirectoryDone.
            return Report(CuWalkDirectoryDone, parentFd, entryName) == CuWalkStop ? DescendResult::Stopped
                                                                                  : DescendResult::Empty;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return DescendResult::OutOfResources;
        }
        m_stack.push_back({dir, m_path.size(), std::move(entryName)});
        return DescendResult::Entered;
    }

    int32_t Report(int32_t kind, int parentFd, const std::string& name)
    {
        return m_visit(kind, m_path, parentFd, name.c_str());
    }

    // Closes the finished folder, then tells its parent's visitor.
    int32_t Finish()
    {
        // Moved out before the pop, because the name and length are needed for the report. The
        // folder is closed by then, and the handle passed is its parent's.
        WalkFrame done = std::move(m_stack.back());
        m_stack.pop_back();
        ::closedir(done.dir);
        // The starting folder has no parent handle to report with; the empty stack ends the loop
        // in Run.
        if (m_stack.empty())
            return CuWalkContinue;
        m_path.resize(done.pathLength);
        return Report(CuWalkDirectoryDone, ::dirfd(m_stack.back().dir), done.name);
    }

    std::wstring m_path;
    const CuHandleVisitor& m_visit;
    std::vector<WalkFrame> m_stack;
};

} // namespace

// Returns 0 or -1. The process's umask still reduces the mode, and errno is set only when mkdir
// itself was tried.
int32_t CuMakeDirectory(const wchar_t* path, unsigned mode)
{
    if (!path || !*path)
        return -1;
    return ::mkdir(CuNativePath(path).c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

// Returns 0 on success, 2 when the path cannot be examined, 3 when it is no folder, and -1 when
// rmdir refuses, as for a folder with content.
int32_t CuRemoveDirectory(const wchar_t* path)
{
    if (!path || !*path)
        return kErrParameterBad;
    struct stat record;
    if (CuStat(path, &record) != 0)
        return 2;
    if (!S_ISDIR(record.st_mode))
        return 3;
    return ::rmdir(CuNativePath(path).c_str()) == 0 ? 0 : -1;
}

// The result points into path and is null when there is no separator. A trailing one counts:
// "a/b/" gives its last character.
const wchar_t* CuFindLastSeparator(const wchar_t* path)
{
    if (!path)
        return nullptr;
    const wchar_t* last = nullptr;
    for (const wchar_t* p = path; *p; ++p) {
        if (CuIsSeparator(*p))
            last = p;
    }
    return last;
}

// Iterative: the missing ancestors are found walking back from the end, then made
// walking forward, so a path of any number of components costs no stack.
int32_t CuMakeDirectories(const wchar_t* path, unsigned mode)
{
    if (!path || !*path)
        return -1;
    struct stat record;
    if (CuStat(path, &record) == 0)
        return 0;
    // The kernel names nothing longer; refusing here keeps the walk back linear.
    if (CuNativePath(path).size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::wstring full(path);
    // Lengths of the prefixes to make, deepest first. For "/a/b/c" with only "/a" present, it
    // becomes {6, 4}, and the loop below makes "/a/b" and then "/a/b/c".
    std::vector<size_t> ends{full.size()};
    for (;;) {
        // Skipping separators first treats a run of them as one. The last length is never 0,
        // because a separator at position 0 ends the search.
        const size_t cut = full.find_last_not_of(L"/\\", ends.back() - 1);
        const size_t separator = cut == std::wstring::npos ? cut : full.find_last_of(L"/\\", cut);
        if (separator == std::wstring::npos || separator == 0)
            break;
        if (CuStat(full.substr(0, separator).c_str(), &record) == 0)
            break;
        ends.push_back(separator);
    }
    for (size_t i = ends.size(); i-- > 0;) {
        const std::wstring step = full.substr(0, ends[i]);
        // Another process may have made it meanwhile, or the path ends in a separator:
        // either way the folder is there.
        if (CuMakeDirectory(step.c_str(), mode) != 0 && !IsDirectory(step.c_str()))
            return -1;
    }
    return 0;
}

// Makes what lies before the last separator, so "a/b/" makes b as well. A null path, a bare name
// or an entry directly under the root needs nothing and gives 0.
int32_t CuMakeParentDirectories(const wchar_t* path)
{
    const wchar_t* separator = CuFindLastSeparator(path);
    if (!separator || separator == path)
        return 0;
    const std::wstring parent(path, separator);
    if (CuMakeDirectories(parent.c_str()) == 0)
        return 0;
    return CuMakeDirectories(parent.c_str());
}

// Owns dirFd from here on, so the caller must not close it. A negative handle walks nothing and
// gives 0.
int16_t CuWalkDirectoryAt(int dirFd, const std::wstring& path, const CuHandleVisitor& visit)
{
    if (dirFd < 0)
        return 0;
    try {
        return HandleWalk(path, visit).Run(dirFd);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int16_t CuWalkDirectory(const wchar_t* path, CuWalkCallback callback, void* context)
{
    if (!path || !*path || !callback)
        return 0;
    // A path whose last part is a link is not followed: the open fails and the result is 0, as for
    // a missing folder.
    const int fd = ::open(CuNativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    try {
        // The callback gets no handle, and its path pointer is good only during the call, since
        // the walk keeps changing that text.
        return CuWalkDirectoryAt(fd, path, [&](int32_t kind, const std::wstring& entry, int, const char*) {
            return callback(kind, entry.c_str(), context);
        });
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
