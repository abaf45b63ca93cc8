/*
 * Confines an outside program in two stages. The parent, which may allocate, turns a Grants list
 * into a Landlock ruleset descriptor with MakeRuleset and works out a SharedTemp; the child makes
 * only system calls on what was prepared. Order counts there: SharedTemp::Apply comes before
 * DropCapabilities, because a new mount namespace needs a capability, GrantOwnProcFolder adds its
 * rule before the ruleset is applied, and RestrictSystemCalls needs no-new-privileges set first.
 * Canonical and Within carry the path comparisons, both for SharedTemp and for the two functions
 * that tell which folder a grant would reach.
 */
#include "sdk/glue/ChildProcessConfinement.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Util::confinement {

namespace {

// The kernel's interface, written out here because the installed headers stop at ABI 2.
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// One bit per right, with the kernel's own values, so none may be renumbered. A right the ruleset
// handles is refused wherever no rule grants it; a right it does not handle stays unrestricted by
// Landlock.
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

// These bits belong to handledNet and are numbered on their own: bit 0 here has nothing to do with
// kExecute.
constexpr uint64_t kBindTcp = 1ULL << 0;    // ABI 4
constexpr uint64_t kConnectTcp = 1ULL << 1; // ABI 4

// Bits for the scoped field. No rule grants exceptions to them: once set, they cut the program off
// from abstract sockets and processes outside its own Landlock domain.
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0; // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;             // ABI 6

// Rights that apply to a file rather than to what a folder holds.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Field order and widths are the kernel's. The struct grew with the ABI, so MakeRuleset passes
// only the leading part the running kernel knows.
struct RulesetAttr {
    uint64_t handledFs;
    uint64_t handledNet;
    uint64_t scoped;
};

// Packed to 12 bytes as the kernel lays it out; natural alignment would pad it to 16. The allowed
// rights must be a subset of the handled ones, or the kernel refuses the rule.
struct PathBeneathAttr {
    uint64_t allowed;
    int32_t parentFd;
} __attribute__((packed));

// The kernel refuses a ruleset naming rights it does not know, so the set grows with the ABI. ABI
// 1 gives bits 0 to 12 (0x1FFF), ABI 2 adds bit 13, ABI 3 and 4 give 0x7FFF, and ABI 5 gives
// 0xFFFF.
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
    // O_PATH gives a descriptor that only names the place, so no read permission on the file
    // itself is needed and opening a device has no effect on it.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    // A path this process may not reach counts like a missing one: no rule is added and the
    // program gains nothing from it.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    // The kernel refuses folder rights on anything but a folder. For a file such as /etc/passwd
    // the read grant kReadFile | kReadDir shrinks to kReadFile here.
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && !S_ISDIR(facts.st_mode))
        rights &= kFileRights;
    PathBeneathAttr rule{rights, fd};
    const long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    // Kept before close, which may overwrite errno.
    const int failure = errno;
    ::close(fd);
    if (added != 0 && error)
        *error = "landlock_add_rule " + path + ": " + std::strerror(failure);
    return added == 0;
}

} // namespace

// /proc/self resolves to whichever process opens it, so this has to run in the child after the
// fork; called in the parent it would grant the parent's folder. The rule must be added before the
// child applies the ruleset, since later additions do not change a domain already in force.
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

// With the version flag, a null attribute and size 0, the call creates nothing and returns the ABI
// number. A negative result, as from a kernel without Landlock, becomes 0.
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
    // AddRule trims the folder rights from this entry because a device is no folder.
    grants.write = {"/dev/null"};
    return grants;
}

// Starts from every right refused and adds rules for the grants. The caller owns the returned
// descriptor; on failure the half-filled ruleset is closed here, so a partly granted one never
// leaves this function.
int MakeRuleset(const Grants& grants, std::string* error)
{
    const int abi = LandlockAbi();
    if (abi < 1) {
        if (error)
            *error = "this kernel offers no Landlock";
        return -1;
    }
    const uint64_t all = FsRights(abi);
    // No port rule is ever added, so from ABI 4 on handling the two TCP rights refuses every bind
    // and connect. Below ABI 4 and ABI 6 the fields stay 0.
    RulesetAttr attr{all, abi >= 4 ? kBindTcp | kConnectTcp : 0,
                     abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
    // The size tells the kernel which fields are present: 24 bytes from ABI 6, 16 for ABI 4 and 5,
    // and 8 for ABI 1 to 3.
    const size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        if (error)
            *error = std::string("landlock_create_ruleset: ") + std::strerror(errno);
        return -1;
    }
    ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
    const uint64_t read = kReadFile | kReadDir;
    // Once one rule fails, ok stops all later ones, so *error keeps the message of the first
    // failure.
    bool ok = true;
    for (const std::string& path : grants.execute)
        ok = ok && AddRule(ruleset, path, read | kExecute, error);
    for (const std::string& path : grants.read)
        ok = ok && AddRule(ruleset, path, read, error);
    // A write grant carries no right to execute, so a program cannot run what it wrote there
    // unless an execute grant covers the same place. Device nodes cannot be made there either.
    for (const std::string& path : grants.write)
        ok = ok && AddRule(ruleset, path, all & ~kExecute & ~kMakeChar & ~kMakeBlock, error);
    // The rule is tied to the file behind the descriptor, so renaming or replacing the path later
    // does not shift the grant. The descriptors stay the caller's and are not closed here.
    for (const int fd : grants.readOpened) {
        PathBeneathAttr rule{kReadFile, fd};
        if (ok && ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
            if (error)
                *error = std::string("landlock_add_rule of an opened file: ") + std::strerror(errno);
            ok = false;
        }
    }
    if (!ok) {
        ::close(ruleset);
        return -1;
    }
    return ruleset;
}

// Links are resolved in the part that exists and the rest is appended normalized, so an output
// file not yet made still gets a comparable name. When resolving fails, the path comes back
// unchanged.
std::string Canonical(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error || canonical.empty() ? path : canonical.string();
}

// A plain prefix is not enough: the match must end at a separator. "/tmp/a" lies within "/tmp",
// "/tmpfile" does not, and an outer of "/" holds every absolute path because it ends in the
// separator itself. An empty outer holds nothing. Both arguments must be canonical already, since
// only text is compared.
bool Within(const std::string& inner, const std::string& outer)
{
    return !outer.empty() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/');
}

// Tests both directions, since a grant reaches a folder from above as well as from inside. With
// "/srv/data" listed, both "/srv" and "/srv/data/x/y" return it. Only path is made canonical here,
// the folders must be so beforehand.
std::string ReachedFolder(const std::string& path, const std::vector<std::string>& folders)
{
    const std::string canonical = Canonical(path);
    for (const std::string& folder : folders)
        if (Within(canonical, folder) || Within(folder, canonical))
            return folder;
    return {};
}

// Differs from ReachedFolder in looking only one level down. With "/opt/app" listed, "/opt" and
// "/opt/app/lib.so" reach it, while "/opt/app/out/log" does not, its parent being "/opt/app/out".
std::string ReachedFlatFolder(const std::string& path, const std::vector<std::string>& folders)
{
    const std::string canonical = Canonical(path);
    const std::string parent = std::filesystem::path(canonical).parent_path().string();
    for (const std::string& folder : folders)
        if (Within(folder, canonical) || parent == folder)
            return folder;
    return {};
}

// The order is forced: the securebits and the bounding set can only be changed while CAP_SETPCAP
// is held, so the process's own sets are emptied last.
bool DropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two 32-bit records, so both
    // must be read and both cleared.
    __user_cap_data_struct held[2] = {};
    if (::syscall(SYS_capget, &header, held) != 0)
        return false;
    const bool holds = (held[0].permitted | held[1].permitted) != 0;
    // The locked bits matter as much as the settings: they keep a later program from switching the
    // root rule or ambient raising back on.
    constexpr unsigned long kNoRoot =
        SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (holds && ::prctl(PR_SET_SECUREBITS, kNoRoot, 0, 0, 0) != 0)
        return false;
    // Without CAP_SETPCAP (a user's own start) the bounding set cannot shrink, and then
    // there is nothing it could give back either: no-new-privileges follows.
    for (unsigned long cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && holds)
            return false;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Zeroed effective, permitted and inheritable sets. Lowering is allowed to any process, so
    // this also succeeds where nothing was held.
    const __user_cap_data_struct none[2] = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, none) == 0;
}

namespace {

// The architecture the filter expects, and the one a process of it may also call the kernel
// as (32-bit calls from a 64-bit process, with their own numbers for the same calls).
#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
// Clearing the bit lets one comparison catch both forms: 0x40000000 + n is tested as n.
constexpr uint32_t kNativeMask = ~0x40000000U; // x32 calls carry this bit
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
// Compared at positions 11 to 13 of kFilter; the 32-bit table numbers the keyring calls
// differently from the native one.
constexpr uint32_t kCompatKeyCalls[3] = {286, 287, 288};
constexpr uint32_t kCompatClone3 = 435;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kNativeMask = ~0U;
constexpr uint32_t kCompatArch = AUDIT_ARCH_ARM;
constexpr uint32_t kCompatKeyCalls[3] = {309, 310, 311};
constexpr uint32_t kCompatClone3 = 435;
#else
#error "the system-call filter needs this architecture's numbers"
#endif

// The offset counts into seccomp_data, the record the kernel hands the filter for each call.
constexpr sock_filter Load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter Return(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Both distances count from the instruction after the jump, so 0 means go on with the next one.
constexpr sock_filter JumpIfEqual(uint32_t value, uint8_t ifSo, uint8_t ifNot)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, ifSo, ifNot);
}

// The low 16 bits of an errno action carry the error the caller sees; the call itself is not run.
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

} // namespace

// Every later fork and exec inherits the filter. Without no-new-privileges or CAP_SYS_ADMIN the
// kernel refuses to install it, and DropCapabilities takes the latter away.
bool RestrictSystemCalls()
{
    constexpr uint32_t kArch = offsetof(seccomp_data, arch), kCall = offsetof(seccomp_data, nr);
    // The architecture is tested first because a call number means nothing without it. Jump
    // targets are relative: position 4 with distance 12 lands on 4 + 1 + 12 = 17, the refusal, and
    // position 7 with 8 lands on 16. Inserting or removing an entry means recounting every jump
    // across it.
    static const sock_filter kFilter[] = {
        /* 0 */ Load(kArch),
        /* 1 */ JumpIfEqual(kNativeArch, 0, 7),
        /* 2 */ Load(kCall),
        /* 3 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kNativeMask),
        /* 4 */ JumpIfEqual(__NR_add_key, 12, 0),
        /* 5 */ JumpIfEqual(__NR_request_key, 11, 0),
        /* 6 */ JumpIfEqual(__NR_keyctl, 10, 0),
        /* 7 */ JumpIfEqual(__NR_clone3, 8, 0),
        /* 8 */ Return(SECCOMP_RET_ALLOW),
        /* 9 */ JumpIfEqual(kCompatArch, 0, 6),
        /* 10 */ Load(kCall),
        /* 11 */ JumpIfEqual(kCompatKeyCalls[0], 5, 0),
        /* 12 */ JumpIfEqual(kCompatKeyCalls[1], 4, 0),
        /* 13 */ JumpIfEqual(kCompatKeyCalls[2], 3, 0),
        /* 14 */ JumpIfEqual(kCompatClone3, 1, 0),
        /* 15 */ Return(SECCOMP_RET_ALLOW),
        // clone3, and any call of no architecture of this machine: "no such call", so the
        // C library falls back to clone, which cannot place the child in another cgroup.
        /* 16 */ Return(kNoSuchCall),
        /* 17 */ Return(kRefuse),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]),
                             const_cast<sock_filter*>(kFilter)};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Runs in the parent, since it allocates and touches the file system. For example, with the
// private folder "/var/tmp/job" and no grant below /tmp, /tmp becomes the scratch folder, while
// /var/tmp becomes read-only with "/var/tmp/job" still writable.
SharedTemp::SharedTemp(const Grants& grants, const std::string& privateFolder)
{
    std::vector<std::string> written, granted;
    for (const std::string& place : grants.write)
        if (place != privateFolder)
            written.push_back(Canonical(place));
    for (const std::vector<std::string>* list : {&grants.read, &grants.execute})
        for (const std::string& place : *list)
            granted.push_back(Canonical(place));
    granted.insert(granted.end(), written.begin(), written.end());
    // Left out of granted on purpose: it is writable, but must not count as a grant when the
    // scratch folder is chosen.
    m_private = Canonical(privateFolder);
    written.push_back(m_private);
    for (const char* shared : {"/tmp", "/var/tmp"}) {
        const std::string folder = Canonical(shared);
        // A folder a grant holds whole stays as it is.
        const auto holds = [&folder](const std::string& place) { return Within(folder, place); };
        // The first test also covers /var/tmp being a link to /tmp, which would otherwise be
        // listed and mounted twice.
        struct statvfs facts {};
        if (std::find(m_folders.begin(), m_folders.end(), folder) != m_folders.end() ||
            std::any_of(granted.begin(), granted.end(), holds) || ::statvfs(folder.c_str(), &facts) != 0)
            continue;
        // The first folder nothing granted lies in (nor the private folder) shows the
        // private folder: what a program puts in "/tmp" it finds again, alone.
        const auto inside = [&folder](const std::string& place) { return Within(place, folder); };
        if (m_scratch < 0 && !Within(m_private, folder) && std::none_of(granted.begin(), granted.end(), inside))
            m_scratch = static_cast<int>(m_folders.size());
        // m_folders and m_flags grow together, and Apply uses one index for both.
        m_folders.push_back(folder);
        // A remount must keep the flags the mount has (a user namespace may not drop them).
        unsigned long flags = 0;
        for (const auto& [kept, mountFlag] :
             {std::pair{ST_NOSUID, MS_NOSUID}, std::pair{ST_NODEV, MS_NODEV}, std::pair{ST_NOEXEC, MS_NOEXEC},
              std::pair{ST_NOATIME, MS_NOATIME}, std::pair{ST_NODIRATIME, MS_NODIRATIME},
              std::pair{ST_RELATIME, MS_RELATIME}})
            if (facts.f_flag & kept)
                flags |= mountFlag;
        m_flags.push_back(flags);
    }
    // Only places that exist can be bind-mounted, and only those below a listed folder need it.
    for (std::string& place : written) {
        struct stat facts {};
        if (::lstat(place.c_str(), &facts) == 0 &&
            std::any_of(m_folders.begin(), m_folders.end(),
                        [&place](const std::string& folder) { return Within(place, folder); }))
            m_writable.push_back(std::move(place));
    }
    Point();
}

// The text arrays are rebuilt rather than moved, so they point at this object's own strings.
SharedTemp& SharedTemp::operator=(SharedTemp&& other) noexcept
{
    m_folders = std::move(other.m_folders);
    m_flags = std::move(other.m_flags);
    m_writable = std::move(other.m_writable);
    m_scratch = other.m_scratch;
    m_private = std::move(other.m_private);
    Point();
    return *this;
}

// Must run after every change to m_folders or m_writable, whose characters the arrays point at. It
// runs before the fork so that Apply need not allocate. The closing null is there even for empty
// lists; only a default-made object has no entry at all.
void SharedTemp::Point()
{
    m_folderTexts.clear();
    m_writableTexts.clear();
    for (const std::string& folder : m_folders)
        m_folderTexts.push_back(folder.c_str());
    for (const std::string& place : m_writable)
        m_writableTexts.push_back(place.c_str());
    m_folderTexts.push_back(nullptr);
    m_writableTexts.push_back(nullptr);
}

void SharedTemp::Apply() const
{
    // The empty test serves a default-made object, the null test one whose folders were all left
    // out.
    if (m_folderTexts.empty() || !m_folderTexts[0] || ::unshare(CLONE_NEWNS) != 0)
        return;
    // Without this, mounts made below could spread through shared propagation into the namespace
    // the child came from. If it fails, nothing is mounted.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    // Each writable place on itself first, so the folders' new mounts below carry them.
    for (const char* const* place = m_writableTexts.data(); *place; ++place)
        ::mount(*place, *place, nullptr, MS_BIND | MS_REC, nullptr);
    if (m_scratch >= 0)
        ::mount(m_private.c_str(), m_folderTexts[m_scratch], nullptr, MS_BIND, nullptr);
    // The read-only remount touches only the folder's own new mount, not those below it. With
    // "/tmp/out" writable, /tmp turns read-only while "/tmp/out", already a mount of its own,
    // stays writable. The scratch folder is passed over because it must stay writable.
    for (int i = 0; m_folderTexts[i]; ++i) {
        const char* folder = m_folderTexts[i];
        if (i != m_scratch && ::mount(folder, folder, nullptr, MS_BIND | MS_REC, nullptr) == 0)
            ::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | m_flags[i], nullptr);
    }
}

} // namespace Util::confinement
