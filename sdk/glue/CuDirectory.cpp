#include "sdk/glue/CuDirectory.h"

#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

namespace {

constexpr int kFileNotFound = 2;
constexpr int kNotAFolder = 3;
constexpr int kParameterBad = 13;
constexpr int kDeleteFailed = 254;
constexpr int kNoMemory = 255;

// One open listing of the walk: the folder's handle and the name it has in its parent.
struct Level {
    DIR* listing;
    std::string name;
};

void CloseAll(std::vector<Level>& stack)
{
    for (Level& level : stack)
        ::closedir(level.listing);
    stack.clear();
}

// Opens a folder below parent without following a link.
DIR* OpenBelow(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR* listing = ::fdopendir(fd);
    if (!listing)
        ::close(fd);
    return listing;
}

// The top listing stays the caller's; the folders below it are entered with a stack of
// their listings, so depth costs heap, never the call stack.
int EmptyFrom(DIR* top)
{
    std::vector<Level> inner;
    auto current = [&] { return inner.empty() ? top : inner.back().listing; };
    auto fail = [&inner](int code) {
        CloseAll(inner);
        return code;
    };
    try {
        for (;;) {
            DIR* listing = current();
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                if (inner.empty())
                    return 0;
                // The folder is empty now: it leaves its parent's listing.
                Level done = std::move(inner.back());
                inner.pop_back();
                ::closedir(done.listing);
                if (::unlinkat(::dirfd(current()), done.name.c_str(), AT_REMOVEDIR) != 0)
                    return fail(kDeleteFailed);
                continue;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            const int at = ::dirfd(listing);
            struct stat facts {};
            if (::fstatat(at, name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(facts.st_mode)) {
                inner.reserve(inner.size() + 1);
                std::string copy = name;
                if (DIR* below = OpenBelow(at, name)) {
                    inner.push_back(Level{below, std::move(copy)});
                    continue;
                }
            }
            if (::unlinkat(at, name, 0) != 0)
                return fail(kDeleteFailed);
        }
    } catch (const std::bad_alloc&) {
        return fail(kNoMemory);
    }
}

} // namespace

int CuEmptyDirectory(const std::wstring& nativePath)
{
    DIR* top = OpenBelow(AT_FDCWD, ToUtf8(nativePath).c_str());
    if (!top)
        return kDeleteFailed;
    const int code = EmptyFrom(top);
    ::closedir(top);
    return code;
}

int CuRemoveDirectory(const std::wstring& nativePath, bool emptyFirst)
{
    if (nativePath.empty())
        return kParameterBad;
    const std::string native = ToUtf8(nativePath);
    struct stat facts {};
    if (::lstat(native.c_str(), &facts) != 0)
        return kFileNotFound;
    if (!S_ISDIR(facts.st_mode))
        return kNotAFolder;
    if (emptyFirst && CuEmptyDirectory(nativePath) != 0)
        return kNotAFolder;
    return ::rmdir(native.c_str()) == 0 ? 0 : -1;
}

} // namespace oxsdk
