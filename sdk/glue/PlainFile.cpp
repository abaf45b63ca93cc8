/*
 * Opens files for reading by walking the relative path one name at a time, each opened against the
 * descriptor of the folder before it, so a link is refused at every step below the starting
 * folder. The kind and link count are then checked on the open descriptor. The other functions
 * build on this walk and pass its errno on, so callers must read it before another call changes
 * it.
 */
#include "sdk/glue/PlainFile.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

namespace {

// Closes its descriptor on every early return. Never copy one: both copies would close the same
// number.
struct Held {
    int fd = -1;
    ~Held()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int Release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// Opens one name below the folder handle; a folder when more names follow.
int OpenBelow(int folder, const std::string& name, bool last)
{
    // Refusing ".." keeps the walk below the folder. An empty name comes from a leading, doubled
    // or trailing slash, so "a//b" fails at its second name.
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so a pipe put there opens at once and is then refused.
    const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY;
    const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR && !last)
        errno = EINVAL;
    return fd;
}

} // namespace

int OpenPlainFile(const std::string& folder, const std::string& relative)
{
    Held current;
    current.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current.fd < 0)
        return -1;
    // For "out/a.txt" the first round opens "out" as a folder and sets start to 4; the second
    // finds no slash and opens "a.txt" as the file.
    for (size_t start = 0;;) {
        const size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        Held next;
        next.fd = OpenBelow(current.fd, relative.substr(start, last ? std::string::npos : slash - start), last);
        if (next.fd < 0)
            return -1;
        ::close(current.fd);
        // Release empties next, whose destructor would otherwise close the descriptor current now
        // holds.
        current.fd = next.Release();
        if (last)
            break;
        start = slash + 1;
    }
    struct stat facts {};
    if (::fstat(current.fd, &facts) != 0)
        return -1;
    // A second name is a hard link: the file is then as much another folder's.
    if (!S_ISREG(facts.st_mode) || facts.st_nlink != 1) {
        errno = EINVAL;
        return -1;
    }
    // Reads wait as on any file.
    ::fcntl(current.fd, F_SETFL, ::fcntl(current.fd, F_GETFL) & ~O_NONBLOCK);
    return current.Release();
}

int OpenPlainFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return OpenPlainFile(".", path);
    // For "/a" the part before the slash is empty, which would mean the working directory, so "/"
    // is passed instead.
    return OpenPlainFile(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

bool IsPlainFile(const std::string& path)
{
    const int fd = OpenPlainFile(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool IsPlainOutput(const std::string& path, const wchar_t* program)
{
    if (IsPlainFile(path))
        return true;
    // Saved because logging may change errno.
    const int reason = errno;
    if (reason != ENOENT)
        LogErrorf(L"%ls's output %ls is no plain file (a link, a folder or a pipe); it was not read.", program,
                  FromUtf8(path).c_str());
    errno = reason;
    return false;
}

bool ReadPlainFile(const std::string& path, size_t most, std::string* bytes)
{
    bytes->clear();
    const int fd = OpenPlainFile(path);
    if (fd < 0)
        return false;
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && facts.st_size > 0)
        bytes->reserve(std::min(static_cast<size_t>(facts.st_size), most));
    // A file that grows while it is read is still cut at the bound.
    char block[65536];
    bool failed = false;
    while (bytes->size() < most) {
        // Asks only for what is left: with most at 70000, a full first block of 65536 leaves 4464.
        // After a failed read, the bytes already appended stay in *bytes.
        const ssize_t got = ::read(fd, block, std::min(sizeof block, most - bytes->size()));
        if (got < 0 && errno == EINTR)
            continue;
        failed = got < 0;
        if (got <= 0)
            break;
        bytes->append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    return !failed;
}

} // namespace oxsdk
