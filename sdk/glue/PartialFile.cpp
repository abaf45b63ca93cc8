#include "sdk/glue/PartialFile.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

namespace {

constexpr char kMark[] = ".partial-";
constexpr size_t kMarkLength = sizeof kMark - 1;
constexpr size_t kUniqueLength = 6;

// An open-file-description lock over the whole file: it belongs to the descriptor, so
// two threads of one process exclude each other as two processes do.
bool SetLock(int fd, short type, bool wait)
{
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool StillNamed(int fd, const std::string& path)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

} // namespace

int CreatePartialFile(const std::string& target, std::string* path)
{
    const size_t slash = target.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    // A sweep may remove the file between its making and its lock: it is then made again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = target.substr(0, nameAt) + "." + target.substr(nameAt) + kMark + "XXXXXX";
        const int fd = ::mkostemp(candidate.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Where the file system has no such locks no sweep can take one either, and the
        // file is never taken for abandoned.
        const bool locked = SetLock(fd, F_WRLCK, true);
        if (!locked || StillNamed(fd, candidate)) {
            *path = std::move(candidate);
            return fd;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool IsPartialFileName(const std::string& name)
{
    if (name.size() < 2 + kMarkLength + kUniqueLength || name[0] != '.')
        return false;
    const size_t mark = name.size() - kUniqueLength - kMarkLength;
    if (name.compare(mark, kMarkLength, kMark) != 0)
        return false;
    for (size_t at = mark + kMarkLength; at < name.size(); ++at) {
        const char c = name[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// A shared lock is refused while the writer holds its own; once it is granted no writer
// has the file open, and the name is checked to hold the same file still.
bool RemoveAbandonedPartialFile(int folder, const std::string& name)
{
    if (!IsPartialFileName(name))
        return false;
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat held, named;
    const bool removed = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && SetLock(fd, F_RDLCK, false) &&
                         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, named) &&
                         ::unlinkat(folder, name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

namespace {

void Sweep(int folder, const std::string& path, int depth, std::vector<std::string>& removed)
{
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (IsPartialFileName(name)) {
            if (RemoveAbandonedPartialFile(::dirfd(listing), name))
                removed.push_back(path + "/" + name);
            continue;
        }
        if (depth <= 0 || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
            continue;
        const int below = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0)
            Sweep(below, path + "/" + name, depth - 1, removed);
    }
    ::closedir(listing);
}

} // namespace

std::vector<std::string> RemoveAbandonedPartialFiles(const std::string& folder, int depth)
{
    std::vector<std::string> removed;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        Sweep(fd, folder, depth, removed);
    return removed;
}

} // namespace oxsdk
