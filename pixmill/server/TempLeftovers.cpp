#include "pixmill/server/TempLeftovers.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "sdk/glue/ProgramCgroups.h"
#include "sdk/glue/TempNames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// The process namespace's own names (see TempNameOwner) that remove answers for, in the
// folder and its "mem" folder; names of another namespace are never judged. With
// unnamedToo, every other entry of this user's in the folder goes as well (the "mem" folder
// and the owners file stay; "mem"'s entries are judged by their names).
void RemoveOwned(const std::string& tempFolder, const std::function<bool(int owners, uint32_t owner)>& remove,
                 bool unnamedToo = false)
{
    // Read at each sweep: a process forked into a namespace of its own has another.
    const unsigned long long ownNamespace = oxsdk::OwnPidNamespaceId();
    const int top = OpenFolder(tempFolder);
    if (top < 0)
        return;
    const int owners = OpenOwners(top, false);
    int mem = ::openat(top, "mem", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Another user's "mem" holds nothing of this user's (loans then go to a folder of
    // their process's own): its entries are not judged.
    struct stat memInfo {};
    if (mem >= 0 && (::fstat(mem, &memInfo) != 0 || memInfo.st_uid != ::geteuid())) {
        ::close(mem);
        mem = -1;
    }
    for (const int folder : {top, mem}) {
        if (folder < 0)
            continue;
        for (const std::string& name : Entries(folder)) {
            const TempOwner owner = TempNameOwner(name);
            if (owner.pid != 0) {
                if (ownNamespace != 0 && owner.pidNamespace == ownNamespace && remove(owners, owner.pid))
                    RemoveEntry(folder, name);
                continue;
            }
            struct stat info {};
            if (!unnamedToo || folder != top || name == kOwnersFile ||
                ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != ::geteuid())
                continue;
            if (name != "mem" || !S_ISDIR(info.st_mode)) // a link in its place goes
                RemoveEntry(folder, name);
        }
    }
    for (const int fd : {mem, owners, top})
        if (fd >= 0)
            ::close(fd);
}

// Whether the process of the id is a zombie (it writes nothing more), read where /proc
// numbers processes as this process does.
bool Zombie(uint32_t pid)
{
    if (oxsdk::ProcText("/proc/self/stat").rfind(std::to_string(::getpid()) + " ", 0) != 0)
        return false;
    const std::string stat = oxsdk::ProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Whether the process of an id of this namespace has ended: no mark held for it and no
// process of that id, or only its zombie (a killed server's workers not reaped yet).
bool Ended(int owners, uint32_t pid)
{
    if (LockHeld(owners, pid, 1))
        return false;
    return (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) || Zombie(pid);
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

TempOwner TempNameOwner(const std::string& name)
{
    // Numbers of the given kinds joined by sep from at; the position past them, npos when
    // the name does not go on so.
    std::vector<std::string> numbers;
    const auto readNumbers = [&](size_t at, size_t count, char sep) {
        for (size_t i = 0; i < count; ++i) {
            if (i > 0 && (at >= name.size() || name[at++] != sep))
                return std::string::npos;
            const size_t end = std::min(name.find_first_not_of("0123456789", at), name.size());
            if (end == at || end - at > 20)
                return std::string::npos;
            numbers.push_back(name.substr(at, end - at));
            at = end;
        }
        return at;
    };
    const auto owner = [&](const std::string& pid, const std::string& pidNamespace) {
        const uint32_t id = DecimalPid(pid);
        const unsigned long long space = std::strtoull(pidNamespace.c_str(), nullptr, 10);
        return id != 0 && space != 0 ? TempOwner{id, space} : TempOwner{};
    };
    // The letters chosen at random that end a T or an L name.
    const auto lettersAt = [&](size_t at) {
        if (at == std::string::npos || at >= name.size() || name[at] != '_' ||
            name.size() - at - 1 < oxsdk::kTempNameRandomLetters)
            return std::string::npos;
        const std::string letters = name.substr(at + 1, oxsdk::kTempNameRandomLetters);
        if (letters.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
            return std::string::npos;
        return at + 1 + oxsdk::kTempNameRandomLetters;
    };
    for (const char* prefix : {"child-", "oo2pdf-", "lo-profile-", "mem-"}) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        // <prefix><pid>-<pid namespace>-<letters>
        const size_t at = readNumbers(std::char_traits<char>::length(prefix), 2, '-');
        if (at == std::string::npos || at + 1 >= name.size() || name[at] != '-')
            return {};
        return owner(numbers[0], numbers[1]);
    }
    if (name.empty() || (name[0] != 'T' && name[0] != 'L'))
        return {};
    // T<n>_<thread>_<pid>_<pid namespace>_<letters> followed by the device's suffix
    // (".pdf", "_meta.txt"), or L<n>_<pid>_<pid namespace>_<letters>.
    const size_t count = name[0] == 'T' ? 4 : 3;
    const size_t end = lettersAt(readNumbers(1, count, '_'));
    if (end == std::string::npos || (name[0] == 'L' && end != name.size()))
        return {};
    return owner(numbers[count - 2], numbers[count - 1]);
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
    // An owners file that is no plain file of this user's is another's: its holders are
    // not seen, so the folder is never taken for this user's alone.
    struct stat info {};
    const bool foreign = owners < 0 && ::fstatat(top, kOwnersFile, &info, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(top);
    if (owners < 0)
        return !foreign;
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

void ClearTempFolder(const std::string& tempFolder, bool alone)
{
    const auto self = static_cast<uint32_t>(::getpid());
    RemoveOwned(
        tempFolder, [self](int owners, uint32_t owner) { return owner == self || Ended(owners, owner); }, alone);
}

void RemoveTempOf(const std::string& tempFolder, uint32_t pid)
{
    RemoveOwned(tempFolder, [pid](int, uint32_t owner) { return owner == pid; });
}

void RemoveTempOfEndedProcesses(const std::string& tempFolder)
{
    const auto self = static_cast<uint32_t>(::getpid());
    RemoveOwned(tempFolder, [self](int owners, uint32_t owner) { return owner != self && Ended(owners, owner); });
}

void EndProgramsOfEndedProcesses() { oxsdk::RemoveProgramCgroupsOfEndedProcesses(); }
