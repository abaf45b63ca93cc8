/*
 * Performs file operations on a place: a root handle with a path beneath it, or a plain native
 * path when the root is AT_FDCWD. Beneath a root, an open goes through openat2 or, where the
 * kernel lacks it, through a walk over the path's components. Renames and removals first open the
 * parent directory and then act on the leaf name against that handle. The last part names, makes
 * and recognises temporary files; their names carry host and process, so that leftovers of ended
 * processes can be found and removed.
 */
#include "pixmill/foundation/vfs/NativePlace.h"

#include "pixmill/foundation/path/NativePath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VirtualFileSystem {

namespace {

constexpr int kHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// 1: openat2 works; 0: not known yet; -1: the kernel lacks it.
std::atomic<int> g_openat2State{0};

int OpenAt2Beneath(int root, const char* path, int flags, mode_t mode)
{
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH fails with EXDEV when "..", an absolute path or a link would leave the root;
    // links that stay inside are followed. RESOLVE_NO_MAGICLINKS refuses jumps through entries
    // such as those in /proc/self/fd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof(how)));
}

// Without openat2: one component at a time, following no link at all.
int OpenByComponents(int root, const std::string& path, int flags, mode_t mode)
{
    // A duplicate, so that each step can close and replace it while the caller's root stays open.
    // For "a/b/c.txt", a and b are opened as handles in turn and c.txt with the caller's flags.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            break;
        const std::string component = path.substr(start, slash - start);
        // Refused even in "a/../b", which would stay inside. The errno is the one openat2 gives
        // for leaving the root, so callers need a single test.
        if (component == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!component.empty() && component != ".") {
            const int next = ::openat(current.get(), component.c_str(), kHandleFlags | O_NOFOLLOW);
            if (next < 0)
                return -1;
            current.reset(next);
        }
        start = slash + 1;
    }
    const std::string last = path.substr(start);
    if (last == "..") {
        errno = EXDEV;
        return -1;
    }
    return ::openat(current.get(), last.empty() ? "." : last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int OpenBeneath(int root, const std::string& path, int flags, mode_t mode)
{
    const char* text = path.empty() ? "." : path.c_str();
    if (g_openat2State.load(std::memory_order_relaxed) >= 0) {
        const int fd = OpenAt2Beneath(root, text, flags, mode);
        // ENOSYS alone means that the call is missing; another error is the kernel's answer for
        // this path and must not be retried through the fallback. The state guards no other data,
        // so relaxed order is enough.
        if (fd >= 0 || errno != ENOSYS) {
            g_openat2State.store(1, std::memory_order_relaxed);
            return fd;
        }
        g_openat2State.store(-1, std::memory_order_relaxed);
    }
    return OpenByComponents(root, path, flags, mode);
}

// "a/b/" splits into "a" and "b", "x" into "" and "x", "/x" into "/" and "x". The size test keeps
// "/" from being trimmed to nothing; it gives the parent "/" and an empty leaf.
void SplitLeaf(const std::string& path, std::string& parent, std::string& leaf)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        leaf = trimmed;
    } else {
        parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
        leaf = trimmed.substr(slash + 1);
    }
}

int32_t RemoveContents(int dirFd)
{
    bool failed = false;
    // A directory is removed at its CuWalkDirectoryDone step, after its contents, because
    // AT_REMOVEDIR takes only empty ones. The first failure stops the walk, and what was removed
    // before it stays removed.
    const int16_t walked = CuWalkDirectoryAt(dirFd, std::wstring(),
                                             [&](int32_t kind, const std::wstring&, int parentFd, const char* name) {
                                                 int flags = -1;
                                                 if (kind == CuWalkFile)
                                                     flags = 0;
                                                 else if (kind == CuWalkDirectoryDone)
                                                     flags = AT_REMOVEDIR;
                                                 if (flags < 0 || ::unlinkat(parentFd, name, flags) == 0)
                                                     return static_cast<int32_t>(CuWalkContinue);
                                                 failed = true;
                                                 return static_cast<int32_t>(CuWalkStop);
                                             });
    return walked == 0 && !failed ? 0 : -1;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool NativePlace::beneath() const { return root != AT_FDCWD; }

UniqueFd OpenMountFolder(const std::string& folder) { return UniqueFd(::open(folder.c_str(), kHandleFlags)); }

// An empty path beneath a root opens the root folder itself; without a root it fails with ENOENT.
int PlaceOpen(const NativePlace& place, int flags, mode_t mode)
{
    if (place.beneath())
        return OpenBeneath(place.root, place.path, flags, mode);
    if (place.path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(place.path.c_str(), flags | O_CLOEXEC, mode);
}

// Callers must test the leaf as well as the descriptor: beneath a root, a path naming the mount
// folder gives an open handle and an empty leaf. Without a root, an empty path or "/" fails with
// EINVAL, which PlaceRemoveDir tells apart from a parent that cannot be opened.
int PlaceOpenParent(const NativePlace& place, std::string& leaf)
{
    std::string parent;
    SplitLeaf(place.path, parent, leaf);
    if (place.beneath()) {
        if (leaf.empty() || leaf == ".")
            leaf.clear();
        return OpenBeneath(place.root, parent, kHandleFlags, 0);
    }
    if (leaf.empty() || leaf == "/") {
        leaf.clear();
        errno = EINVAL;
        return -1;
    }
    return ::open(parent.empty() ? "." : parent.c_str(), kHandleFlags);
}

int PlaceStat(const NativePlace& place, struct stat& record, bool follow)
{
    // O_PATH needs no read permission on the entry and does not wait on a FIFO. Going through
    // PlaceOpen keeps the lookup under the same beneath rule as an open; with O_NOFOLLOW the
    // handle is the link itself.
    UniqueFd fd(PlaceOpen(place, O_PATH | (follow ? 0 : O_NOFOLLOW)));
    if (!fd)
        return -1;
    return ::fstat(fd.get(), &record);
}

int32_t PlaceRename(const NativePlace& from, const NativePlace& to)
{
    std::string fromLeaf;
    std::string toLeaf;
    UniqueFd fromDir(PlaceOpenParent(from, fromLeaf));
    UniqueFd toDir(PlaceOpenParent(to, toLeaf));
    // A mount's own folder is no entry of the mount.
    if (!fromDir || !toDir || fromLeaf.empty() || toLeaf.empty())
        return -1;
    if (::renameat2(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without the no-replace flag get a test first; the gap is theirs.
    struct stat record;
    // Goes on only when the target is known to be absent: an entry that is found refuses the
    // rename, and so does an error other than ENOENT, which leaves the question open.
    if (::fstatat(toDir.get(), toLeaf.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return -1;
    return ::renameat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str()) == 0 ? 0 : -1;
}

int32_t PlaceRemove(const NativePlace& place)
{
    std::string leaf;
    UniqueFd dir(PlaceOpenParent(place, leaf));
    if (!dir || leaf.empty())
        return -1;
    return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : -1;
}

// Gives 0 when removed, 2 when the parent cannot be opened or the entry has no status, 3 when it
// is no directory or its contents could not be removed, and -1 for the mount folder itself or a
// failed last step, such as a non-recursive call on a directory that still has entries.
int32_t PlaceRemoveDir(const NativePlace& place, bool recursive)
{
    std::string leaf;
    UniqueFd dir(PlaceOpenParent(place, leaf));
    struct stat record;
    if (!dir || leaf.empty()) {
        // The mount's folder itself stays.
        return dir || errno == EINVAL ? -1 : 2;
    }
    if (::fstatat(dir.get(), leaf.c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0)
        return 2;
    if (!S_ISDIR(record.st_mode))
        return 3;
    if (recursive) {
        // O_NOFOLLOW is needed although the type was just tested, because a link may have taken
        // the entry's place since.
        const int fd = ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || RemoveContents(fd) != 0)
            return 3;
    }
    return ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

int32_t PlaceMakeDirs(const NativePlace& place, mode_t mode)
{
    if (!place.beneath())
        return CuMakeDirectories(CuWidePath(place.path.c_str()).c_str(), mode);
    UniqueFd current(::fcntl(place.root, F_DUPFD_CLOEXEC, 0));
    const std::string& path = place.path;
    size_t start = 0;
    while (current && start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string component = path.substr(start, slash - start);
        if (!component.empty() && component != ".") {
            // EEXIST is no failure: the component may be there already or have just been made by
            // another process. If it is a plain file, the open that follows fails.
            if (::mkdirat(current.get(), component.c_str(), mode) != 0 && errno != EEXIST)
                return -1;
            int next = ::openat(current.get(), component.c_str(), kHandleFlags | O_NOFOLLOW);
            // A link on the way is followed only while it stays beneath the mount.
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
                next = OpenBeneath(place.root, path.substr(0, slash), kHandleFlags, 0);
            // A failed open stores -1, which ends the loop and makes the result -1; folders made
            // before it remain.
            current.reset(next);
        }
        start = slash + 1;
    }
    return current ? 0 : -1;
}

int64_t PlaceSize(const NativePlace& place)
{
    struct stat record;
    if (PlaceStat(place, record, false) != 0)
        return -1;
    if (!S_ISDIR(record.st_mode))
        return static_cast<int64_t>(record.st_size);
    const int fd = PlaceOpen(place, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    int64_t total = 0;
    const int16_t walked =
        CuWalkDirectoryAt(fd, std::wstring(), [&](int32_t kind, const std::wstring&, int parentFd, const char* name) {
            if (kind != CuWalkFile)
                return static_cast<int32_t>(CuWalkContinue);
            struct stat entry;
            if (::fstatat(parentFd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return static_cast<int32_t>(CuWalkStop);
            // Counts lengths in bytes, not disk space. Directories add nothing of their own, and
            // temporaries are included although PlaceWalk hides them.
            total += static_cast<int64_t>(entry.st_size);
            return static_cast<int32_t>(CuWalkContinue);
        });
    return walked == 0 ? total : -1;
}

int16_t PlaceWalk(const NativePlace& place, const std::wstring& shownPath, CuWalkCallback callback, void* context)
{
    if (!callback)
        return 0;
    // A folder that cannot be opened gives 0, the same as a missing callback, so the result does
    // not tell the two apart.
    const int fd = PlaceOpen(place, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    return CuWalkDirectoryAt(fd, shownPath, [&](int32_t kind, const std::wstring& entry, int, const char* name) {
        if (kind == CuWalkFile && IsTempFileName(name))
            return static_cast<int32_t>(CuWalkContinue);
        return callback(kind, entry.c_str(), context);
    });
}

namespace {

constexpr char kTempSuffix[] = ".vtmp";
constexpr size_t kTempSuffixLength = sizeof(kTempSuffix) - 1;
// One byte for the dot, 150 for the name, one for '~', up to 64 for the host, up to 22 for
// "~pid~counter" and 5 for the suffix make 243, within the 255 that NAME_MAX allows.
constexpr size_t kTempNameRoom = 150; // of the original's name, so the whole stays within NAME_MAX

// This host's name as temporary names carry it: '~' and '/' cannot appear in it.
const std::string& HostTag()
{
    static const std::string tag = [] {
        char name[65] = {};
        if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0])
            return std::string("host");
        std::string text(name);
        for (char& c : text) {
            if (c == '~' || c == '/')
                c = '_';
        }
        return text;
    }();
    return tag;
}

struct TempNameParts {
    std::string host;
    long pid = 0;
};

// ".<name>~<host>~<pid>~<counter>.vtmp": the parts of a temporary's name, or false.
bool ParseTempName(const std::string& name, TempNameParts& parts)
{
    if (name.size() <= kTempSuffixLength + 1 || name[0] != '.' ||
        name.compare(name.size() - kTempSuffixLength, kTempSuffixLength, kTempSuffix) != 0)
        return false;
    const std::string body = name.substr(0, name.size() - kTempSuffixLength);
    // Read from the right because the original name may itself contain '~', while the three fields
    // after it do not: ".a~b.txt~box~417~3.vtmp" gives the host "box" and the pid 417.
    const size_t counterTilde = body.rfind('~');
    if (counterTilde == std::string::npos || counterTilde == 0)
        return false;
    const size_t pidTilde = body.rfind('~', counterTilde - 1);
    if (pidTilde == std::string::npos || pidTilde == 0)
        return false;
    const size_t hostTilde = body.rfind('~', pidTilde - 1);
    if (hostTilde == std::string::npos)
        return false;
    const std::string pid = body.substr(pidTilde + 1, counterTilde - pidTilde - 1);
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    parts.host = body.substr(hostTilde + 1, pidTilde - hostTilde - 1);
    parts.pid = std::stol(pid);
    return parts.pid > 0;
}

// Signal 0 delivers nothing and only tests for the process. EPERM means that it exists under
// another user, so ESRCH alone counts as gone.
bool ProcessIsGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

} // namespace

bool IsTempFileName(const char* name)
{
    TempNameParts parts;
    return name && ParseTempName(name, parts);
}

void RemoveStaleTempFiles(int dirFd)
{
    // Opened afresh because dirFd may be an O_PATH handle, which cannot be listed. closedir closes
    // this descriptor and leaves dirFd to the caller.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR* folder = ::fdopendir(listFd);
    if (!folder) {
        ::close(listFd);
        return;
    }
    const int savedErrno = errno;
    const long self = static_cast<long>(::getpid());
    while (const dirent* entry = ::readdir(folder)) {
        TempNameParts parts;
        if (entry->d_name[0] != '.' || !ParseTempName(entry->d_name, parts))
            continue;
        // Another host's process ids say nothing here; a live process may still write.
        if (parts.host != HostTag() || parts.pid == self || !ProcessIsGone(parts.pid))
            continue;
        struct stat record;
        // The type test leaves a link or a directory alone even when its name fits the pattern.
        if (::fstatat(dirFd, entry->d_name, &record, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(record.st_mode))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(folder);
    errno = savedErrno;
}

int CreateTempBeside(int dirFd, const std::string& name, std::string& tempName, mode_t mode)
{
    static std::atomic<unsigned> counter{0};
    RemoveStaleTempFiles(dirFd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        // The counter moves on at each attempt, so threads of this process get different names.
        // For "photo.jpg" on host "box", process 417 and counter 3, the name is
        // ".photo.jpg~box~417~3.vtmp".
        std::snprintf(suffix, sizeof(suffix), "~%d~%u", static_cast<int>(::getpid()),
                      counter.fetch_add(1, std::memory_order_relaxed));
        tempName = "." + name.substr(0, kTempNameRoom) + "~" + HostTag() + suffix + kTempSuffix;
        const int fd = ::openat(dirFd, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // A taken name is the one error worth another attempt; others are returned at once as -1,
        // with tempName already filled in.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace VirtualFileSystem
