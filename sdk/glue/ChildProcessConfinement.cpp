#include "sdk/glue/ChildProcessConfinement.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Util::confinement {

namespace {

// The kernel's interface, written out here because the installed headers stop at ABI 2.
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;    // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14; // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15; // ABI 5

constexpr uint64_t kBindTcp = 1ULL << 0;    // ABI 4
constexpr uint64_t kConnectTcp = 1ULL << 1; // ABI 4

constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0; // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;             // ABI 6

// Rights that apply to a file rather than to what a folder holds.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
    uint64_t handledFs;
    uint64_t handledNet;
    uint64_t scoped;
};

struct PathBeneathAttr {
    uint64_t allowed;
    int32_t parentFd;
} __attribute__((packed));

uint64_t FsRights(int abi)
{
    uint64_t rights = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                      kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
    if (abi >= 2)
        rights |= kRefer;
    if (abi >= 3)
        rights |= kTruncate;
    if (abi >= 5)
        rights |= kIoctlDev;
    return rights;
}

// Adds one rule; a missing path is no failure (the system may lack an optional folder).
bool AddRule(int ruleset, const std::string& path, uint64_t rights, std::string* error)
{
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && !S_ISDIR(facts.st_mode))
        rights &= kFileRights;
    PathBeneathAttr rule{rights, fd};
    const long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    const int failure = errno;
    ::close(fd);
    if (added != 0 && error)
        *error = "landlock_add_rule " + path + ": " + std::strerror(failure);
    return added == 0;
}

} // namespace

bool GrantOwnProcFolder(int ruleset)
{
    const int fd = ::open("/proc/self", O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return false;
    PathBeneathAttr rule{kReadFile | kReadDir, fd};
    const long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    ::close(fd);
    return added == 0;
}

int LandlockAbi()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

Grants SystemGrants()
{
    Grants grants;
    // Merged /usr makes the others links into it; they are named for systems without it.
    grants.execute = {"/usr", "/bin", "/sbin", "/lib", "/lib64"};
    grants.read = {
        "/etc/ld.so.cache",
        "/etc/ld.so.conf",
        "/etc/ld.so.conf.d",
        "/etc/fonts",
        "/etc/locale.alias",
        "/etc/localtime",
        "/etc/papersize",
        "/etc/ghostscript",
        "/etc/libreoffice",
        "/etc/perl",
        "/etc/passwd",
        "/etc/group",
        "/etc/nsswitch.conf",
        "/var/cache/fontconfig",
        "/var/lib/ghostscript",
        "/var/lib/libreoffice",
        "/var/spool/libreoffice",
        // Not the whole of /proc: another process's environment there (the worker's
        // secrets) is readable under Landlock. The child adds its own folder there itself.
        "/proc/cpuinfo",
        "/proc/meminfo",
        "/proc/stat",
        "/proc/filesystems",
        "/proc/sys",
        "/sys/devices/system/cpu",
        "/dev/urandom",
        "/dev/random",
        "/dev/zero",
    };
    grants.write = {"/dev/null"};
    return grants;
}

int MakeRuleset(const Grants& grants, std::string* error)
{
    const int abi = LandlockAbi();
    if (abi < 1) {
        if (error)
            *error = "this kernel offers no Landlock";
        return -1;
    }
    const uint64_t all = FsRights(abi);
    RulesetAttr attr{all, abi >= 4 ? kBindTcp | kConnectTcp : 0,
                     abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
    const size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        if (error)
            *error = std::string("landlock_create_ruleset: ") + std::strerror(errno);
        return -1;
    }
    ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
    const uint64_t read = kReadFile | kReadDir;
    bool ok = true;
    for (const std::string& path : grants.execute)
        ok = ok && AddRule(ruleset, path, read | kExecute, error);
    for (const std::string& path : grants.read)
        ok = ok && AddRule(ruleset, path, read, error);
    for (const std::string& path : grants.write)
        ok = ok && AddRule(ruleset, path, all & ~kExecute & ~kMakeChar & ~kMakeBlock, error);
    if (!ok) {
        ::close(ruleset);
        return -1;
    }
    return ruleset;
}

} // namespace Util::confinement
