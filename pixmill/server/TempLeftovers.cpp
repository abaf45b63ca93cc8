#include "pixmill/server/TempLeftovers.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "sdk/glue/ProgramCgroups.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kOwnersFile[] = ".owners";
// Deeper folders than this stay: each level holds a descriptor while it is emptied.
constexpr int kDeepestFolder = 256;

uint32_t DecimalPid(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long long value = std::stoull(text);
    return value > 0 && value <= 0x7fffffff ? static_cast<uint32_t>(value) : 0;
}

int OpenFolder(const std::string& path)
{
    return path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The entries of an open folder, "." and ".." left out.
std::vector<std::string> Entries(int folder)
{
    std::vector<std::string> names;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// Removes the entry of the folder, a folder with everything in it; a link goes as itself.
void RemoveEntry(int folder, const std::string& name, int depth = 0)
{
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    if (depth < kDeepestFolder) {
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            return;
        for (const std::string& entry : Entries(inner))
            RemoveEntry(inner, entry, depth + 1);
        ::close(inner);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// The owners file of the folder, opened as a plain file of this user's, never through a link.
int OpenOwners(int folder, bool create)
{
    const int fd = ::openat(folder, kOwnersFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether another open of the owners file holds a lock over [start, start + length);
// length 0 is the whole file.
bool LockHeld(int owners, off_t start, off_t length)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    return owners >= 0 && ::fcntl(owners, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void RemoveOwned(const std::string& tempFolder, const std::function<bool(int owners, uint32_t owner)>& remove)
{
    const int top = OpenFolder(tempFolder);
    if (top < 0)
        return;
    const int owners = OpenOwners(top, false);
    const int mem = ::openat(top, "mem", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const int folder : {top, mem}) {
        if (folder < 0)
            continue;
        for (const std::string& name : Entries(folder)) {
            const uint32_t owner = TempNameOwner(name);
            if (owner != 0 && remove(owners, owner))
                RemoveEntry(folder, name);
        }
    }
    for (const int fd : {mem, owners, top})
        if (fd >= 0)
            ::close(fd);
}

struct HeldOwnership {
    std::mutex lock;
    int fd = -1;
};

HeldOwnership& Held()
{
    static HeldOwnership* held = new HeldOwnership; // held until the process ends
    return *held;
}

} // namespace

std::string NativeTempFolder()
{
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(L"temp:/", native, nullptr) || native.empty())
        return {};
    return CuWideToUtf8String(native);
}

uint32_t TempNameOwner(const std::string& name)
{
    for (const char* prefix : {"child-", "oo2pdf-", "lo-profile-"}) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(std::char_traits<char>::length(prefix));
        // child-<id>-<letters> and oo2pdf-<id>-<letters>; lo-profile-<id>.
        const bool child = prefix[0] != 'l';
        const size_t dash = rest.find('-');
        if (child && (dash == std::string::npos || dash + 1 == rest.size()))
            return 0;
        return DecimalPid(child ? rest.substr(0, dash) : rest);
    }
    if (name.empty() || (name[0] != 'T' && name[0] != 'L'))
        return 0;
    // T<n>_<thread>_<pid> followed by the device's suffix (".pdf", "_meta.txt"), or
    // L<n>_<pid>: numbers joined by "_", the id the last of them.
    const size_t numbers = name[0] == 'T' ? 3 : 2;
    size_t at = 1;
    std::string last;
    for (size_t i = 0; i < numbers; ++i) {
        if (i > 0 && (at >= name.size() || name[at++] != '_'))
            return 0;
        const size_t end = std::min(name.find_first_not_of("0123456789", at), name.size());
        if (end == at)
            return 0;
        last = name.substr(at, end - at);
        at = end;
    }
    if (name[0] == 'L' && at != name.size())
        return 0;
    return DecimalPid(last);
}

void HoldTempOwnership(const std::string& tempFolder)
{
    HeldOwnership& held = Held();
    std::lock_guard hold(held.lock);
    const int top = OpenFolder(tempFolder);
    const int owners = top >= 0 ? OpenOwners(top, true) : -1;
    if (top >= 0)
        ::close(top);
    if (owners < 0)
        return;
    struct flock mark {};
    mark.l_type = F_RDLCK; // shared: a process of another namespace may have the same id
    mark.l_whence = SEEK_SET;
    mark.l_start = ::getpid();
    mark.l_len = 1;
    if (::fcntl(owners, F_OFD_SETLK, &mark) != 0) {
        ::close(owners);
        return;
    }
    if (held.fd >= 0)
        ::close(held.fd);
    held.fd = owners;
}

bool WaitForOtherTempOwners(const std::string& tempFolder, int withinMs)
{
    const int top = OpenFolder(tempFolder);
    if (top < 0)
        return true;
    const int owners = OpenOwners(top, false);
    ::close(top);
    if (owners < 0)
        return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    bool held = true;
    for (;;) {
        {
            // This process's own mark is left out: probed through its own open of the file,
            // its lock is no conflict.
            HeldOwnership& own = Held();
            std::lock_guard hold(own.lock);
            struct stat mine {
            }, file{};
            const bool same = own.fd >= 0 && ::fstat(own.fd, &mine) == 0 && ::fstat(owners, &file) == 0 &&
                              mine.st_ino == file.st_ino && mine.st_dev == file.st_dev;
            held = LockHeld(same ? own.fd : owners, 0, 0);
        }
        if (!held || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(owners);
    return !held;
}

void EmptyTempFolder(const std::string& tempFolder)
{
    const int top = OpenFolder(tempFolder);
    if (top < 0)
        return;
    for (const std::string& name : Entries(top))
        RemoveEntry(top, name);
    ::close(top);
}

void RemoveTempOf(const std::string& tempFolder, uint32_t pid)
{
    RemoveOwned(tempFolder, [pid](int, uint32_t owner) { return owner == pid; });
}

void RemoveTempOfEndedProcesses(const std::string& tempFolder)
{
    const auto self = static_cast<uint32_t>(::getpid());
    RemoveOwned(tempFolder, [self](int owners, uint32_t owner) {
        return owner != self && !LockHeld(owners, owner, 1) && ::kill(static_cast<pid_t>(owner), 0) != 0 &&
               errno == ESRCH;
    });
}

void EndProgramsOfEndedProcesses() { oxsdk::RemoveProgramCgroupsOfEndedProcesses(); }
