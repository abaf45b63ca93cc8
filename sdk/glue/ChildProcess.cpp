#include "sdk/glue/ChildProcess.h"

#include "sdk/glue/ChildProcessAdoptions.h"
#include "sdk/glue/ChildProcessConfinement.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/ProgramCgroups.h"
#include "sdk/glue/ProgramGrants.h"
#include "sdk/glue/TempNames.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>

#include <climits>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kPipeFailed = L"ChildProcessWin::ChildProcessWin: Couldn't create pipe.";
constexpr const wchar_t* kStartFailed = L"ChildProcessWin::init - CreateProcess failed";
constexpr const wchar_t* kWriteFailed = L"WindowsUnnamedPipe::BlockWrite failed";

void CloseEnd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// global.MaximumExecutionTime in seconds, 0 when unset or not above 0 (or without a host).
int ExecutionBound()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"global.MaximumExecutionTime");
    if (!text || !*text)
        return 0;
    const long seconds = std::wcstol(text, nullptr, 10);
    return seconds > 0 ? static_cast<int>(std::min(seconds, 0x7FFFFFFFL)) : 0;
}

// The native folder of the temp: mount, empty without a host or mount.
std::string TempFolder()
{
    wchar_t* folder = nullptr;
    auto getMountPath = oxsdk::SuiteFunction(&OxSDK_FileSysSuite::GetMountPath);
    if (!getMountPath || getMountPath(&folder, L"temp", 0) != 1 || !folder)
        return {};
    std::string native = oxsdk::ToUtf8(folder);
    oxsdk::FreeHostMemory(folder);
    return native;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// A fixed, small environment, never the parent's own (it may hold the worker's secrets):
// the search path, the private folder as home and temporary folder, one locale, the
// marker of who started the program, and the caller's entries in place of their namesakes.
std::vector<std::string> ChildEnvironment(const std::string& privateFolder, const std::vector<std::wstring>& added)
{
    const char* path = ::getenv("PATH");
    std::vector<std::string> entries{
        std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
        "HOME=" + privateFolder,
        "TMPDIR=" + privateFolder,
        "LANG=C.UTF-8",
        "LC_ALL=C.UTF-8",
        // Who started the program: a server that takes it in after its worker died knows
        // it as a stranger's and ends it.
        "VELUMI_CHILD_OF=" + std::to_string(::getpid()),
    };
    for (const std::wstring& entry : added) {
        const std::string text = oxsdk::ToUtf8(entry);
        const std::string name = NameOf(text);
        if (name.empty() || name.size() == text.size())
            continue;
        std::erase_if(entries, [&name](const std::string& old) { return NameOf(old) == name; });
        entries.push_back(text);
    }
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// A run that is being stopped starts no program: its programs were just ended.
void RefuseWhileStopping(const std::wstring& program)
{
    if (oxsdk::RunStopping())
        throw BaseException(L"%ls was not started: the run is stopping.", program.c_str());
}

// The program's path: one without "/" looked for on PATH as the shell does; empty when
// no executable file is found.
std::string ResolveProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = ::getenv("PATH");
    const std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = end > start ? list.substr(start, end - start) : ".";
        start = end + 1;
        const std::string candidate = folder + "/" + program;
        struct stat facts {};
        if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The folder holding the program's real file: its installation, which it may read and run.
std::string InstallationFolder(const std::string& program)
{
    char real[PATH_MAX];
    if (!::realpath(program.c_str(), real))
        return {};
    std::string folder(real);
    folder.erase(folder.rfind('/'));
    return folder.empty() ? std::string() : folder;
}

bool AllowsUnconfined()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"local.AllowUnconfinedPrograms");
    if (!text)
        return false;
    const std::wstring value(text);
    return value == L"1" || value == L"true" || value == L"True" || value == L"TRUE" || value == L"yes";
}

// A descriptor closed when its holder goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() { CloseEnd(fd); }
};

// The ';'-separated folders of a setting.
std::vector<std::string> SettingFolders(const wchar_t* key)
{
    const wchar_t* text = oxsdk::GetPropertyString(key);
    std::vector<std::string> folders;
    const std::string list = text ? oxsdk::ToUtf8(text) : std::string();
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// The folder of a loaded library's file, found by an address inside it; empty when none
// (the main program may be named as it was started, relative: /proc/self/exe names it).
std::string ModuleFolder(const void* address)
{
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || info.dli_fname[0] != '/')
        return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

// The real places behind the links among a devices folder's entries: a folder made of
// links loads the files they lead to. A fixed bound of entries is looked at.
void AppendLinkedEntries(const std::string& folder, std::vector<std::string>* places)
{
    std::error_code error;
    int entries = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end && ++entries <= 4096;
         it.increment(error)) {
        std::error_code one;
        if (!it->is_symlink(one))
            continue;
        char real[PATH_MAX];
        if (::realpath(it->path().c_str(), real))
            places->push_back(real);
    }
}

// The folders whose contents this product loads or runs unconfined: what a program wrote
// there would run with the product's rights at the next request or start. Whole trees: the
// devices folders and what their links lead to (and the program's own installation).
// Scripts: the system scripts (sys:/executeScript.dct runs in every request) and the
// scripts folders. Folders whose own files only are read: the properties folders (a
// planted local.properties names other programs) and the product's own programs and
// libraries (this process's program, the library serving the host calls and the one
// holding this code). Each is resolved through links.
struct UnconfinedCode {
    std::vector<std::string> trees;
    std::vector<std::string> scripts;
    std::vector<std::string> flat;
    // Whole trees of others' files (OthersFolders), for the folders every program may write.
    std::vector<std::string> others;

    // The folder a write grant of path reaches; empty when none. A folder the caller made
    // for the run (a document's copy in temp:, which a test or a host may keep below its
    // scripts) may lie below a scripts folder, where a script loads only what it names, and
    // in temp:; a folder every program may write (local.ConfinedProgramsWrite) may not.
    std::string Reached(const std::string& path, bool everyProgram) const
    {
        std::string reached = confinement::ReachedFolder(path, trees);
        if (reached.empty())
            reached = everyProgram ? confinement::ReachedFolder(path, scripts)
                                   : confinement::ReachedFlatFolder(path, scripts);
        if (reached.empty())
            reached = confinement::ReachedFlatFolder(path, flat);
        return reached.empty() && everyProgram ? confinement::ReachedFolder(path, others) : reached;
    }
};

// The canonical places of folders, without empty ones, "/" and repeats.
std::vector<std::string> CanonicalFolders(const std::vector<std::string>& folders)
{
    std::vector<std::string> canonical;
    for (const std::string& folder : folders) {
        if (folder.empty())
            continue;
        std::string place = confinement::Canonical(folder);
        if (place.empty() || place == "/" || std::find(canonical.begin(), canonical.end(), place) != canonical.end())
            continue;
        canonical.push_back(std::move(place));
    }
    return canonical;
}

UnconfinedCode UnconfinedCodeFolders()
{
    std::vector<std::string> trees, scripts, flat;
    if (const wchar_t* root = oxsdk::GetPropertyString(L"local.ProgramPath"); root && *root)
        trees.push_back(oxsdk::ToUtf8(root) + "/Bin/Pixmill");
    for (const wchar_t* key : {L"paths.ExternalDevicePath", L"local.ExternalDevicePath"})
        for (const std::string& folder : SettingFolders(key)) {
            trees.push_back(folder);
            AppendLinkedEntries(folder, &trees);
        }
    for (const wchar_t* key : {L"paths.ScriptsPath", L"local.ScriptsPath", L"paths.SysPath", L"local.SysPath"})
        for (const std::string& folder : SettingFolders(key))
            scripts.push_back(folder);
    for (const std::string& folder : SettingFolders(L"local.PropertiesFolders"))
        flat.push_back(folder);
    if (char program[PATH_MAX]; ::realpath("/proc/self/exe", program))
        flat.push_back(std::filesystem::path(program).parent_path().string());
    flat.push_back(
        ModuleFolder(reinterpret_cast<const void*>(oxsdk::SuiteFunction(&OxSDK_PropertiesSuite::GetString))));
    flat.push_back(ModuleFolder(reinterpret_cast<const void*>(&ModuleFolder)));
    return UnconfinedCode{CanonicalFolders(trees), CanonicalFolders(scripts), CanonicalFolders(flat),
                          CanonicalFolders(OthersFolders())};
}

// The bytes a file a program writes may hold; RLIM_INFINITY for no bound.
rlim_t OutputBudget()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"local.ProgramOutputBudget");
    if (!text || !*text)
        return static_cast<rlim_t>(ChildProcess::kDefaultOutputBudget);
    const long long bytes = std::wcstoll(text, nullptr, 10);
    return bytes > 0 ? static_cast<rlim_t>(bytes) : RLIM_INFINITY;
}

// The bytes of writable private memory each process of a program may map (the kernel's
// data limit, which counts what a program allocates but not the address space Java or
// LibreOffice reserve unused); RLIM_INFINITY for no bound. Unset, the larger of 2 GiB and
// the raster memory a read may hold, so what renders into a raster also renders here. A
// server's worker cannot count its fellows here: it sets the budget to its share of the
// raster memory in its own properties at its start, so this default is the runner's.
rlim_t MemoryBudget()
{
    const wchar_t* text = oxsdk::GetPropertyString(L"local.ProgramMemoryBudget");
    if (text && *text) {
        const long long bytes = std::wcstoll(text, nullptr, 10);
        return bytes > 0 ? static_cast<rlim_t>(bytes) : RLIM_INFINITY;
    }
    long long raster = 0;
    if (const wchar_t* limit = oxsdk::GetPropertyString(L"local.MaxRasterMemory"); limit && *limit)
        raster = std::max(0LL, std::wcstoll(limit, nullptr, 0));
    else if (const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE); pages > 0 && size > 0)
        raster = static_cast<long long>(pages) * size / 2;
    return static_cast<rlim_t>(std::max(raster, ChildProcess::kMinimumMemoryBudget));
}

// The stack a program's processes may grow to: this process's bound, at most 256 MiB and
// the memory budget (the usual 8 MiB where none is set, since threads take that as the
// size of their own stacks).
struct rlimit StackBound(rlim_t memoryBudget)
{
    constexpr rlim_t kMost = rlim_t(256) << 20, kUsual = rlim_t(8) << 20;
    struct rlimit bound {
        RLIM_INFINITY, RLIM_INFINITY
    };
    ::getrlimit(RLIMIT_STACK, &bound);
    const rlim_t most = std::min(kMost, memoryBudget);
    bound.rlim_max = std::min(bound.rlim_max, most);
    bound.rlim_cur = std::min(bound.rlim_cur == RLIM_INFINITY ? kUsual : bound.rlim_cur, bound.rlim_max);
    return bound;
}

// Whether the program is this project's own built with a sanitizer (a test build): its
// shadow memory takes terabytes of address space no data limit allows. Only a sanitized
// build looks; its programs name the sanitizer near their start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELUMI_SANITIZED_GLUE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELUMI_SANITIZED_GLUE 1
#endif
#endif

bool SanitizedProgram([[maybe_unused]] const std::string& program)
{
#if defined(VELUMI_SANITIZED_GLUE)
    // gcc links the address sanitizer's runtime as a library, clang links the thread
    // sanitizer's into the program, whose dynamic symbols then name it.
    std::string head(256 << 10, '\0');
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got <= 0)
        return false;
    head.resize(static_cast<size_t>(got));
    return head.find("libasan.so") != std::string::npos || head.find("__asan_init") != std::string::npos ||
           head.find("__tsan_init") != std::string::npos;
#else
    return false;
#endif
}

// The process ids listed in text, separated by blanks or lines.
void AppendIds(const std::string& text, std::vector<int>* ids)
{
    const char* p = text.c_str();
    for (char* end = nullptr;; p = end) {
        const long id = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (id > 0)
            ids->push_back(static_cast<int>(id));
    }
}

// A running process's start time (clock ticks after boot); 0 for one gone or a zombie,
// which may no longer be signalled or counted.
unsigned long long StartTime(int pid)
{
    const std::string stat = oxsdk::ProcText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X')
        return 0;
    // Fields after the name: state is the 3rd of the line, the start time the 22nd.
    const char* p = stat.c_str() + close + 2;
    for (int field = 3; field < 22 && *p; ++field) {
        p = std::strchr(p, ' ');
        if (!p)
            return 0;
        ++p;
    }
    return std::strtoull(p, nullptr, 10);
}

// The children of pid, from every thread's list.
void AppendChildren(int pid, std::vector<int>* ids)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
        AppendIds(oxsdk::ProcText(it->path().string() + "/children"), ids);
}

// The kB a /proc text gives after "\nname:", in bytes; -1 when it gives none.
long long KilobytesField(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\n" + name + ":");
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + name.size() + 2, nullptr, 10) * 1024;
}

// The bytes of memory a process takes now (0 when it is gone): its private memory (what
// it maps writable, or what it holds resident or swapped where that is more: its stacks
// and what it copied of a parent's) and the shared memory it maps (shared anonymous
// mappings, memfds, System V and /dev/shm segments). Pages shared by several processes are
// split among them, so a tree sums to what it takes. Files it maps from a disk take no
// memory of their own and do not count. Without the split counts (a process that made
// itself unreadable) its resident counts, whole.
long long MemoryBytes(int pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string status = oxsdk::ProcText(base + "/status");
    const long long data = std::max(0LL, KilobytesField(status, "VmData"));
    const std::string rollup = oxsdk::ProcText(base + "/smaps_rollup");
    const long long anon = KilobytesField(rollup, "Pss_Anon"), shared = KilobytesField(rollup, "Pss_Shmem");
    if (anon >= 0 && shared >= 0)
        return std::max(data, anon + std::max(0LL, KilobytesField(rollup, "SwapPss"))) + shared;
    return std::max(data, std::max(0LL, KilobytesField(status, "RssAnon")) +
                              std::max(0LL, KilobytesField(status, "VmSwap"))) +
           std::max(0LL, KilobytesField(status, "RssShmem"));
}

// Whether a link's target names a shared memory file: a memfd or one in /dev/shm.
bool SharedMemoryName(std::string_view name) { return name.starts_with("/memfd:") || name.starts_with("/dev/shm/"); }

// Each regular file the processes hold open whose link text wanted accepts, once however
// many descriptors name it.
template <typename Wanted, typename Take>
void ForEachHeldFile(const std::vector<int>& pids, Wanted wanted, Take take)
{
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const int pid : pids) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code error;
        for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target - 1);
            struct stat facts {};
            if (length <= 0 || !wanted(std::string_view(target, static_cast<size_t>(length))) ||
                ::stat(it->path().c_str(), &facts) != 0 || !S_ISREG(facts.st_mode))
                continue;
            const std::pair<dev_t, ino_t> id{facts.st_dev, facts.st_ino};
            if (std::find(seen.begin(), seen.end(), id) != seen.end())
                continue;
            seen.push_back(id);
            take(facts);
        }
    }
}

// The inodes of the shared memory files the processes map.
std::vector<ino_t> MappedSharedMemory(const std::vector<int>& pids)
{
    std::vector<ino_t> mapped;
    for (const int pid : pids) {
        const std::string maps = oxsdk::ProcText("/proc/" + std::to_string(pid) + "/maps");
        for (size_t start = 0, end; start < maps.size(); start = end + 1) {
            end = maps.find('\n', start);
            if (end == std::string::npos)
                end = maps.size();
            // address perms offset device inode path
            const std::string_view line(maps.data() + start, end - start);
            const size_t path = line.find('/');
            if (path == std::string_view::npos || !SharedMemoryName(line.substr(path)))
                continue;
            size_t field = 0;
            for (int i = 0; i < 4 && field != std::string_view::npos; ++i)
                field = line.find(' ', field + (i ? 1 : 0));
            if (field != std::string_view::npos)
                mapped.push_back(std::strtoull(maps.c_str() + start + field + 1, nullptr, 10));
        }
    }
    return mapped;
}

// The bytes of the shared memory files the processes hold open but map nowhere (each once,
// by the room it takes): memory no mapping shows. What a process maps counts with its
// mappings already.
long long HeldSharedMemoryBytes(const std::vector<int>& pids)
{
    std::vector<ino_t> mapped;
    bool mapsRead = false;
    long long bytes = 0;
    ForEachHeldFile(
        pids, [](std::string_view name) { return SharedMemoryName(name); },
        [&](const struct stat& facts) {
            if (!mapsRead) {
                mapsRead = true;
                mapped = MappedSharedMemory(pids);
            }
            if (std::find(mapped.begin(), mapped.end(), facts.st_ino) == mapped.end())
                bytes += static_cast<long long>(facts.st_blocks) * 512;
        });
    return bytes;
}

// The bytes a file takes: its size, or the blocks it holds where that is more (room taken
// beyond its end, as fallocate's KEEP_SIZE does).
long long FileBytes(const struct stat& facts)
{
    return std::max(static_cast<long long>(facts.st_size), static_cast<long long>(facts.st_blocks) * 512);
}

// The bytes of the files the processes hold open that were removed from below one of the
// places (each file once): they take room until closed, listed nowhere.
long long RemovedOpenBytes(const std::vector<int>& pids, const std::vector<std::string>& places)
{
    constexpr std::string_view kRemoved = " (deleted)";
    long long bytes = 0;
    ForEachHeldFile(
        pids,
        [&places, kRemoved](std::string_view name) {
            return name.size() > kRemoved.size() && name.ends_with(kRemoved) &&
                   std::any_of(places.begin(), places.end(), [&name](const std::string& place) {
                       return name.starts_with(place) && (name.size() == place.size() || name[place.size()] == '/');
                   });
        },
        [&bytes](const struct stat& facts) { bytes += FileBytes(facts); });
    return bytes;
}

// The entries a look at what a program wrote walks at most: a folder holding more (a flood
// of empty files before the bytes that count) ends the program.
constexpr long long kMaxWatchedEntries = 50000;

// A folder below another, opened without following a link; one its owner made unreadable
// (a program may take the right away from its own folders) is given back to the owner.
int OpenFolderAt(int folder, const char* name)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, name, kFlags);
    if (fd < 0 && errno == EACCES && ::fchmodat(folder, name, 0700, 0) == 0)
        fd = ::openat(folder, name, kFlags);
    return fd;
}

// Walks everything below the folder, links not followed, at any depth (one folder open at
// a time; the way back up is checked against each folder's identity, and a walk that finds
// a folder moved stops): file(folder, name, facts) for each entry that is no folder, then
// left(folder, name, facts) for each folder once its contents were walked; either stops
// the walk by answering false. Answers whether it reached every entry (no callback
// stopped it, and no folder was left unread or found moved).
template <typename File, typename Left>
bool WalkBelow(const std::string& top, File file, Left left)
{
    struct Level {
        std::string name;
        struct stat facts {};
        std::vector<std::string> folders;
    };
    int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (current < 0)
        return false;
    bool whole = true;
    // The entries of the open folder: folders kept for later, the others handed on.
    auto list = [&current, &file, &whole](Level* level) {
        const int copy = ::dup(current);
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!listing) {
            if (copy >= 0)
                ::close(copy);
            whole = false;
            return true;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(listing);
        for (const std::string& name : names) {
            struct stat facts {};
            if (::fstatat(current, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
                whole = false;
                continue;
            }
            if (S_ISDIR(facts.st_mode))
                level->folders.push_back(name);
            else if (!file(current, name.c_str(), facts))
                return false;
        }
        return true;
    };
    std::vector<Level> levels(1);
    ::fstat(current, &levels[0].facts);
    bool going = list(&levels[0]);
    while (going && !levels.empty()) {
        if (!levels.back().folders.empty()) {
            const std::string name = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            const int below = OpenFolderAt(current, name.c_str());
            Level level{name, {}, {}};
            if (below < 0 || ::fstat(below, &level.facts) != 0) {
                if (below >= 0)
                    ::close(below);
                whole = false;
                continue;
            }
            ::close(current);
            current = below;
            levels.push_back(std::move(level));
            going = list(&levels.back());
            continue;
        }
        const Level done = std::move(levels.back());
        levels.pop_back();
        if (levels.empty())
            break;
        const int above = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat facts {};
        ::close(current);
        current = above;
        if (above < 0 || ::fstat(above, &facts) != 0 || facts.st_dev != levels.back().facts.st_dev ||
            facts.st_ino != levels.back().facts.st_ino) {
            whole = false;
            break;
        }
        going = left(current, done.name.c_str(), done.facts);
    }
    if (current >= 0)
        ::close(current);
    return whole && going;
}

// Removes an entry of a folder; one the folder's owner made unwritable is given back first.
void RemoveAt(int folder, const char* name, int flags)
{
    if (::unlinkat(folder, name, flags) != 0 && errno == EACCES && ::fchmod(folder, 0700) == 0)
        ::unlinkat(folder, name, flags);
}

// Removes the folder and everything in it, however deep or unreadable the program made it.
void RemoveTree(const std::string& path)
{
    WalkBelow(
        path, [](int folder, const char* name, const struct stat&) { return RemoveAt(folder, name, 0), true; },
        [](int folder, const char* name, const struct stat&) { return RemoveAt(folder, name, AT_REMOVEDIR), true; });
    ::rmdir(path.c_str());
}

// The bytes held in the files at and below path (links not followed, at any depth, folders
// the program made unreadable included) added to *bytes, and the entries walked to
// *entries, each handed to seen (a file at path too); the walk stops once they pass
// kMaxWatchedEntries. Answers whether it reached every entry.
template <typename Seen>
bool BytesBelow(const std::string& path, long long* entries, long long* bytes, Seen seen)
{
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0)
        return true;
    if (!S_ISDIR(facts.st_mode)) {
        if (S_ISREG(facts.st_mode))
            *bytes += FileBytes(facts);
        seen(facts);
        return true;
    }
    return WalkBelow(
        path,
        [&](int, const char*, const struct stat& file) {
            if (S_ISREG(file.st_mode))
                *bytes += FileBytes(file);
            seen(file);
            return ++*entries <= kMaxWatchedEntries;
        },
        [&](int, const char*, const struct stat& folder) {
            seen(folder);
            return ++*entries <= kMaxWatchedEntries;
        });
}

long long BytesBelow(const std::string& path, long long* entries)
{
    long long bytes = 0;
    BytesBelow(path, entries, &bytes, [](const struct stat&) {});
    return bytes;
}

int g_forcedAbi = -1; // tests only: the Landlock ABI to assume

// The first number the files a caller opened take in the program.
constexpr int kFirstOpened = 3;

// Copies of the caller's opened files at kFirstOpened + their count or above, and the
// report's end there too, so placing them in the child overwrites nothing still in use.
// Close-on-exec, closed with the holder.
struct OpenedCopies {
    std::vector<int> fds;
    ~OpenedCopies()
    {
        for (int& fd : fds)
            CloseEnd(fd);
    }
};

void CopyOpened(const std::vector<int>& opened, OpenedCopies* copies)
{
    const int floor = kFirstOpened + static_cast<int>(opened.size());
    for (const int fd : opened) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
        if (copy < 0)
            throw BaseException(kStartFailed);
        copies->fds.push_back(copy);
    }
}

// Everything the child does between fork and exec, prepared by the parent: the child
// makes only system calls, as a child of a threaded process must.
struct ChildPlan {
    int sources[3] = {-1, -1, -1}; // what becomes its standard streams
    int ruleset = -1;
    int report = -1;                                     // the parent learns of a failure before exec through this
    bool ownNamespaces = false;                          // network and IPC
    const confinement::SharedTemp* sharedTemp = nullptr; // how /tmp and /var/tmp look to it
    pid_t parent = 0;
    rlim_t fileBytes = RLIM_INFINITY;
    rlim_t dataBytes = RLIM_INFINITY;
    struct rlimit stack {
        RLIM_INFINITY, RLIM_INFINITY
    };
    int cgroupProcs = -1; // the program's own cgroup's process list, -1 without one
    // Its version 1 memory and pids cgroups' process lists, -1 without them.
    int boundJoins[2] = {-1, -1};
    // The files the caller opened, as copies above the numbers they take in the program
    // (kFirstOpened on): placed last, when nothing else is opened or used but the report.
    const int* opened = nullptr;
    size_t openedCount = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
};

// Decimal digits of value into buffer (no allocation); the length.
size_t Digits(unsigned value, char* buffer)
{
    char reversed[16];
    size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (size_t i = 0; i < count; ++i)
        buffer[i] = reversed[count - 1 - i];
    return count;
}

bool WriteProcFile(const char* path, const char* text, size_t length)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool wrote = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return wrote;
}

// Network and IPC namespaces of the child's own. The network one holds only loopback,
// down: no socket of any kind reaches another host or this host's services. The IPC one
// holds no System V shared memory, semaphore or message queue made outside, and what the
// program makes there goes with its last process. Made directly where this process may,
// else inside a user namespace of its own that maps its user to itself. False when the
// kernel allows neither; Landlock's TCP rules then still hold.
bool OwnNamespaces(const ChildPlan& plan)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWIPC) == 0)
        return true;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) != 0)
        return false;
    char line[48];
    size_t n = 0;
    n += Digits(plan.uid, line + n);
    line[n++] = ' ';
    n += Digits(plan.uid, line + n);
    line[n++] = ' ';
    line[n++] = '1';
    WriteProcFile("/proc/self/uid_map", line, n);
    WriteProcFile("/proc/self/setgroups", "deny", 4);
    n = 0;
    n += Digits(plan.gid, line + n);
    line[n++] = ' ';
    n += Digits(plan.gid, line + n);
    line[n++] = ' ';
    line[n++] = '1';
    WriteProcFile("/proc/self/gid_map", line, n);
    return true;
}

[[noreturn]] void FailInChild(const ChildPlan& plan, int stage)
{
    const int failure[2] = {stage, errno};
    [[maybe_unused]] const ssize_t wrote = ::write(plan.report, failure, sizeof failure);
    ::_exit(127);
}

// The child's side: its own group, default signals, the three streams, every other
// descriptor closed at exec, its namespaces, the system-call filter and the ruleset, then
// the program.
[[noreturn]] void RunChild(const ChildPlan& plan)
{
    ::setpgid(0, 0);
    // The program goes with the thread that started it, should the process die without
    // ending it (a worker killed); one that died already is gone before the program runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != plan.parent)
        ::_exit(127);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &standard, nullptr);
    int moved[3];
    for (int stream = 0; stream < 3; ++stream)
        if ((moved[stream] = ::fcntl(plan.sources[stream], F_DUPFD_CLOEXEC, 3)) < 0)
            FailInChild(plan, 1);
    for (int stream = 0; stream < 3; ++stream)
        if (::dup2(moved[stream], stream) < 0)
            FailInChild(plan, 1);
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // What the program makes is its user's alone: it writes in temp:, which other local
    // users may share, as the files handed to it are made 0600.
    ::umask(077);
    // What the program starts stays findable: in its cgroup (joined before a user namespace
    // could take the right to), and its orphans are adopted
    // by it rather than by a process above (the setting survives exec).
    if (plan.cgroupProcs >= 0) {
        [[maybe_unused]] const ssize_t moved = ::write(plan.cgroupProcs, "0", 1);
    }
    // The kernel's bounds of its memory and processes, where version 1 cgroups hold them.
    for (const int join : plan.boundJoins)
        if (join >= 0 && ::write(join, "0", 1) != 1)
            FailInChild(plan, 6);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (plan.ownNamespaces)
        OwnNamespaces(plan);
    if (plan.sharedTemp)
        plan.sharedTemp->Apply();
    // A file past the budget ends the program (SIGXFSZ), whatever it was told to render.
    const struct rlimit budget {
        plan.fileBytes, plan.fileBytes
    };
    if (plan.fileBytes != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &budget) != 0)
        FailInChild(plan, 4);
    // Memory past the bound is refused to it (an allocation fails).
    const struct rlimit memory {
        plan.dataBytes, plan.dataBytes
    };
    if (plan.dataBytes != RLIM_INFINITY && ::setrlimit(RLIMIT_DATA, &memory) != 0)
        FailInChild(plan, 4);
    // Nor may its stack grow without bound (the data limit does not hold for it).
    if (::setrlimit(RLIMIT_STACK, &plan.stack) != 0)
        FailInChild(plan, 4);
    if (!confinement::DropCapabilities())
        FailInChild(plan, 5);
    if (plan.ruleset >= 0) {
        if (!confinement::GrantOwnProcFolder(plan.ruleset))
            FailInChild(plan, 2);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            FailInChild(plan, 2);
        if (!confinement::RestrictSystemCalls())
            FailInChild(plan, 2);
        if (::syscall(SYS_landlock_restrict_self, plan.ruleset, 0) != 0)
            FailInChild(plan, 2);
    } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        // Unconfined, the filter still marks what the program starts as its own, so this
        // process knows it for an orphan of a program when it is handed over.
        confinement::RestrictSystemCalls();
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (size_t index = 0; index < plan.openedCount; ++index)
        if (::dup2(plan.opened[index], kFirstOpened + static_cast<int>(index)) < 0)
            FailInChild(plan, 1);
    ::execve(plan.program, plan.argv, plan.envp);
    FailInChild(plan, 3);
}

} // namespace

// ---- PipePairStream ------------------------------------------------------------------

PipePairStream::PipePairStream(int readEnd, int writeEnd) : Stream(3), m_read(readEnd), m_write(writeEnd) {}

PipePairStream::~PipePairStream()
{
    CloseEnd(m_write);
    CloseEnd(m_read);
}

void PipePairStream::Close(int readEnd)
{
    if (readEnd)
        CloseEnd(m_read);
    else
        CloseEnd(m_write);
}

void PipePairStream::Write(const void* bytes, size_t count)
{
    if (count == 0)
        return;
    if (m_write < 0)
        throw BaseException(kWriteFailed);
    // SIGPIPE is held back for this thread while writing, and one it raised is taken
    // off again, so an ended child is a failed write and nothing else.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const int bound = ExecutionBound();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bound);
    const auto* p = static_cast<const char*>(bytes);
    bool failed = false;
    bool broken = false;
    while (count > 0) {
        const ssize_t wrote = ::write(m_write, p, count);
        if (wrote > 0) {
            p += wrote;
            count -= static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd one{m_write, POLLOUT, 0};
            const int waited = ::poll(&one, 1, bound > 0 ? MillisecondsLeft(deadline) : -1);
            if (waited > 0 || (waited < 0 && errno == EINTR))
                continue;
        }
        broken = wrote < 0 && errno == EPIPE;
        failed = true;
        break;
    }
    if (broken && !wasPending) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed)
        throw BaseException(kWriteFailed);
}

bool PipePairStream::Drain()
{
    if (m_read < 0 || m_ended)
        return false;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(m_read, block, sizeof block);
        if (got > 0) {
            const size_t room = kKeptBytes - std::min(kKeptBytes, m_kept.size() - m_keptAt);
            m_kept.append(block, std::min(room, static_cast<size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        m_ended = true;
        return false;
    }
}

size_t PipePairStream::Read(void* buffer, size_t count)
{
    if (count == 0)
        return 0;
    if (m_keptAt < m_kept.size()) {
        const size_t take = std::min(count, m_kept.size() - m_keptAt);
        std::memcpy(buffer, m_kept.data() + m_keptAt, take);
        m_keptAt += take;
        if (m_keptAt == m_kept.size()) {
            m_kept.clear();
            m_keptAt = 0;
        }
        return take;
    }
    if (m_read < 0 || m_ended)
        return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_readBound);
    for (;;) {
        const ssize_t got = ::read(m_read, buffer, count);
        if (got > 0)
            return static_cast<size_t>(got);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd one{m_read, POLLIN, 0};
            const int waited = ::poll(&one, 1, m_readBound > 0 ? MillisecondsLeft(deadline) : -1);
            if (waited > 0 || (waited < 0 && errno == EINTR))
                continue;
        }
        m_ended = true;
        return 0;
    }
}

// ---- ChildProcess ----------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::Create(const std::wstring& program,
                                                   const std::vector<std::wstring>& arguments)
{
    return std::make_unique<ChildProcessPosix>(program, arguments);
}

std::wstring ChildProcess::OpenedFileArgument(size_t index)
{
    return L"/proc/self/fd/" + std::to_wstring(kFirstOpened + index);
}

std::wstring ChildProcess::PathArgument(const std::wstring& path)
{
    return !path.empty() && path[0] != L'/' && path.compare(0, 2, L"./") != 0 ? L"./" + path : path;
}

// ---- ChildProcessPosix -----------------------------------------------------------------

ChildProcessPosix::ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    Start(kStdOut, program, arguments, {}, {});
}

ChildProcessPosix::ChildProcessPosix(const std::wstring& program, const std::vector<std::wstring>& arguments,
                                     const std::vector<std::wstring>& environment)
{
    Start(kStdErr, program, arguments, environment, {});
}

ChildProcessPosix::ChildProcessPosix(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                                     const std::vector<std::wstring>& environment)
{
    Start(flags, program, arguments, environment, {});
}

ChildProcessPosix::ChildProcessPosix(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                                     const std::vector<std::wstring>& environment, const ChildAccess& access)
{
    Start(flags, program, arguments, environment, access);
}

ChildProcessPosix::PrivateFolder::~PrivateFolder()
{
    if (!path.empty())
        RemoveTree(path);
}

ChildProcessPosix::OwnCgroup::~OwnCgroup()
{
    // A killed process leaves its cgroup a moment after the signal.
    for (int tries = 0; !path.empty() && ::rmdir(path.c_str()) != 0 && errno == EBUSY && tries < 200; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ChildProcess::AssumeLandlockAbiForTests(int abi) { g_forcedAbi = abi; }

std::string ChildProcess::ProgramCgroupName(int pid, unsigned long long start, unsigned long long pidNamespace,
                                            unsigned number)
{
    return oxsdk::ProgramCgroupName(pid, start, pidNamespace, number);
}

void ChildProcess::RemoveCgroupsOfEndedProcesses(const std::string& folder)
{
    oxsdk::RemoveProgramCgroupsOfEndedProcesses(folder);
}

std::string ChildProcess::ProgramCgroupFolder()
{
    // The first program of a runner, a worker or an embedding: on a host with only the
    // unified hierarchy the process passes its cgroup on to a leaf first, so the kernel
    // hands the memory and pids controllers down to the programs' cgroups.
    static const std::string folder = [] {
        oxsdk::PrepareProgramCgroups();
        oxsdk::RemoveProgramCgroupsOfEndedProcesses();
        return oxsdk::OwnCgroupFolder();
    }();
    return folder;
}

ChildProcessPosix::~ChildProcessPosix()
{
    if (m_running)
        KillGroupAndReap();
    else
        EndTree();
    if (m_processFd >= 0)
        ::close(m_processFd);
}

void ChildProcessPosix::Start(int flags, const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const std::vector<std::wstring>& environment, const ChildAccess& access)
{
    RefuseWhileStopping(program);
    for (const int fd : access.opened) {
        struct stat facts {};
        if (fd < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
            oxsdk::LogErrorf(L"%ls was not started: a file handed to it is no plain file.", program.c_str());
            throw BaseException(kStartFailed);
        }
    }
    const std::string resolved = ResolveProgram(oxsdk::ToUtf8(program));
    if (resolved.empty())
        throw BaseException(kStartFailed);

    // The kernel's confinement, or a refusal unless a setting allows running without it.
    const int abi = g_forcedAbi >= 0 ? g_forcedAbi : confinement::LandlockAbi();
    Descriptor ruleset;
    if (abi < 1) {
        if (!AllowsUnconfined()) {
            oxsdk::LogErrorf(L"%ls was not started: this kernel offers no Landlock to confine outside programs "
                             L"(local.AllowUnconfinedPrograms allows running them unconfined).",
                             program.c_str());
            throw BaseException(L"%ls was not started: this kernel cannot confine outside programs.", program.c_str());
        }
        oxsdk::LogWarningf(L"%ls runs unconfined: this kernel offers no Landlock (local.AllowUnconfinedPrograms).",
                           program.c_str());
    }

    // The private folder: the program's home and temporary folder, gone with this object.
    std::string temp = TempFolder();
    if (temp.empty()) {
        const char* tmp = ::getenv("TMPDIR");
        temp = tmp && *tmp ? tmp : "/tmp";
    }
    // The starter's id and pid namespace in the name: a server whose worker died removes
    // what it left, and an instance of another namespace sharing the folder never does.
    std::string folder = temp + "/child-" + oxsdk::TempOwnerPart() + "-XXXXXX";
    if (!::mkdtemp(folder.data()))
        throw BaseException(kStartFailed);
    m_privateFolder.path = folder;

    confinement::SharedTemp sharedTemp;
    if (abi >= 1) {
        confinement::Grants grants = confinement::SystemGrants();
        // A program's installation and every folder this product loads or runs from are
        // read and run only: code written there would run unconfined at the next start.
        UnconfinedCode protectedFolders = UnconfinedCodeFolders();
        if (const std::string installation = InstallationFolder(resolved); !installation.empty()) {
            grants.execute.push_back(installation);
            protectedFolders.trees.push_back(installation);
        }
        for (const std::wstring& path : access.read)
            grants.read.push_back(oxsdk::ToUtf8(path));
        grants.readOpened = access.opened;
        for (const std::wstring& path : access.write) {
            const std::string native = oxsdk::ToUtf8(path);
            if (const std::string reached = protectedFolders.Reached(native, false); !reached.empty()) {
                oxsdk::LogErrorf(L"%ls was not started: it was to write %ls, which reaches %ls (a program's "
                                 L"installation, or a properties, system scripts, scripts, devices or program "
                                 L"folder of this product).",
                                 program.c_str(), path.c_str(), oxsdk::FromUtf8(reached).c_str());
                throw BaseException(kStartFailed);
            }
            // A file to be written that is not there yet is made empty, so a rule can name it.
            const int made = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made >= 0)
                ::close(made);
            grants.write.push_back(native);
        }
        grants.write.push_back(m_privateFolder.path);
        for (const std::string& folder : SettingFolders(L"local.ConfinedProgramsWrite")) {
            if (const std::string reached = protectedFolders.Reached(folder, true); !reached.empty()) {
                oxsdk::LogErrorf(L"local.ConfinedProgramsWrite: %ls is not granted to %ls: it reaches %ls (a "
                                 L"program's installation, or a properties, system scripts, scripts, devices, "
                                 L"program, hot, temporary, results, cache or logs folder of this product).",
                                 oxsdk::FromUtf8(folder).c_str(), program.c_str(), oxsdk::FromUtf8(reached).c_str());
                continue;
            }
            grants.write.push_back(folder);
        }
        std::string error;
        ruleset.fd = confinement::MakeRuleset(grants, &error);
        if (ruleset.fd < 0) {
            oxsdk::LogErrorf(L"%ls was not started: its confinement failed: %ls", program.c_str(),
                             oxsdk::FromUtf8(error).c_str());
            throw BaseException(kStartFailed);
        }
        sharedTemp = confinement::SharedTemp(grants, m_privateFolder.path);
    }

    // What the program may write is held to the budget as a whole: the bytes its private
    // folder and its output places gain, however many files it spreads them over.
    const rlim_t budget = OutputBudget();
    m_keepOutput = access.keepOutputPastBudget;
    if (budget != RLIM_INFINITY) {
        m_budget = static_cast<long long>(budget);
        m_watched.push_back(m_privateFolder.path);
        for (const std::wstring& path : access.write)
            m_watched.push_back(oxsdk::ToUtf8(path));
        HoldWatched();
    }
    const rlim_t memory = SanitizedProgram(resolved) ? RLIM_INFINITY : MemoryBudget();
    m_memoryBudget = memory == RLIM_INFINITY ? 0 : static_cast<long long>(memory);

    // A cgroup of the program's own where this process may make one: everything the
    // program starts is in it, however it detaches itself.
    const std::string cgroups = ProgramCgroupFolder();
    const std::string cgroupName = oxsdk::NextProgramCgroupName();
    Descriptor cgroupProcs;
    if (!cgroups.empty()) {
        const std::string own = cgroups + "/" + cgroupName;
        if (::mkdir(own.c_str(), 0700) == 0) {
            m_cgroup.path = own;
            cgroupProcs.fd = ::open((own + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        }
    }
    // The kernel counts its memory and processes where a cgroup may hold the bounds, what
    // a look at /proc cannot see included.
    m_bounds.Make(m_cgroup.path, cgroupName, m_memoryBudget, kMostProcesses);

    // Every descriptor is made close-on-exec; the child's three are put in place by it.
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&ends] {
        for (auto& pair : ends) {
            CloseEnd(pair[0]);
            CloseEnd(pair[1]);
        }
    };
    for (int stream = 0; stream < 3; ++stream) {
        if (!(flags & (1 << stream)))
            continue;
        if (::pipe2(ends[stream], O_CLOEXEC) != 0) {
            closeAll();
            throw BaseException(kPipeFailed);
        }
        // The parent's end never blocks: waits and reads poll with their bounds.
        const int parentEnd = stream == 0 ? ends[stream][1] : ends[stream][0];
        ::fcntl(parentEnd, F_SETFL, ::fcntl(parentEnd, F_GETFL) | O_NONBLOCK);
    }
    Descriptor nullDevice;
    nullDevice.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2] = {-1, -1};
    if (nullDevice.fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        closeAll();
        throw BaseException(kPipeFailed);
    }
    Descriptor reportRead, reportWrite;
    reportRead.fd = report[0];
    reportWrite.fd = report[1];
    OpenedCopies opened;
    if (!access.opened.empty()) {
        const int floor = kFirstOpened + static_cast<int>(access.opened.size());
        if (reportWrite.fd < floor) {
            const int high = ::fcntl(reportWrite.fd, F_DUPFD_CLOEXEC, floor);
            CloseEnd(reportWrite.fd);
            reportWrite.fd = high;
        }
        try {
            if (reportWrite.fd < 0)
                throw BaseException(kPipeFailed);
            CopyOpened(access.opened, &opened);
        } catch (...) {
            closeAll();
            throw;
        }
    }

    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(oxsdk::ToUtf8(program));
    for (const std::wstring& argument : arguments)
        argumentTexts.push_back(oxsdk::ToUtf8(argument));
    std::vector<std::string> environmentTexts = ChildEnvironment(m_privateFolder.path, environment);
    std::vector<char*> argv = Pointers(argumentTexts);
    std::vector<char*> envp = Pointers(environmentTexts);

    ChildPlan plan;
    for (int stream = 0; stream < 3; ++stream) {
        const int childEnd = stream == 0 ? ends[0][0] : ends[stream][1];
        plan.sources[stream] = childEnd >= 0 ? childEnd : nullDevice.fd;
    }
    plan.ruleset = ruleset.fd;
    plan.report = reportWrite.fd;
    plan.ownNamespaces = abi >= 1;
    plan.sharedTemp = &sharedTemp;
    plan.fileBytes = budget;
    plan.dataBytes = memory;
    plan.stack = StackBound(memory);
    plan.cgroupProcs = cgroupProcs.fd;
    plan.boundJoins[0] = m_bounds.JoinFile(0);
    plan.boundJoins[1] = m_bounds.JoinFile(1);
    plan.opened = opened.fds.data();
    plan.openedCount = opened.fds.size();
    plan.parent = ::getpid();
    plan.uid = ::getuid();
    plan.gid = ::getgid();
    plan.program = resolved.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();

    // What the program leaves when it ends is handed to this process, which ends it; the
    // program is noted as it is forked, so no sweep takes it for an orphan.
    adoptions::BecomeReaper();
    std::unique_lock<std::mutex> starting = adoptions::HoldStarts();
    // No handler of this process may run in the child before it resets them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(plan);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid > 0) {
        adoptions::AddProgram(pid);
        m_noted = true;
    }
    starting.unlock();
    // The child's ends are the child's alone now.
    CloseEnd(ends[0][0]);
    CloseEnd(ends[1][1]);
    CloseEnd(ends[2][1]);
    CloseEnd(reportWrite.fd);
    m_bounds.CloseJoinFiles();
    if (pid < 0) {
        closeAll();
        errno = forkError;
        throw BaseException(kStartFailed);
    }
    ::setpgid(pid, pid); // as the child does, so the group exists whichever runs first
    m_processId = pid;
    m_running = true;
    m_processFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // Nothing arrives when exec succeeded (the pipe closes with it); else what failed.
    int failure[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(reportRead.fd, failure, sizeof failure)) < 0 && errno == EINTR) {}
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        m_running = false;
        EndOrphans();
        closeAll();
        if (failure[0] == 2 || failure[0] == 5 || failure[0] == 6)
            oxsdk::LogErrorf(L"%ls was not started: the kernel refused its confinement (errno %d).", program.c_str(),
                             failure[1]);
        throw BaseException(kStartFailed);
    }

    const int bound = ExecutionBound();
    if (ends[0][1] >= 0)
        m_stdIn = StreamRef<PipePairStream>(new PipePairStream(-1, ends[0][1]));
    if (ends[1][0] >= 0)
        m_stdOut = StreamRef<PipePairStream>(new PipePairStream(ends[1][0], -1));
    if (ends[2][0] >= 0)
        m_stdErr = StreamRef<PipePairStream>(new PipePairStream(ends[2][0], -1));
    for (PipePairStream* stream : {m_stdOut.get(), m_stdErr.get()})
        if (stream)
            stream->SetReadBound(bound);
}

void ChildProcessPosix::CloseStdIn()
{
    if (m_stdIn)
        m_stdIn->Close(0);
}

int ChildProcessPosix::Reaped(int status)
{
    m_running = false;
    if (WIFEXITED(status))
        m_exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_exitCode = 128 + WTERMSIG(status);
    else
        m_exitCode = 0;
    return m_exitCode;
}

void ChildProcessPosix::KillGroupAndReap()
{
    ::kill(-m_processId, SIGKILL);
    EndTree();
    int status = 0;
    while (::waitpid(m_processId, &status, 0) < 0 && errno == EINTR) {}
    m_running = false;
    m_exitCode = kTimedOut;
    EndTree(); // what left the tree as the program ended
    EndOrphans();
}

void ChildProcessPosix::EndOrphans()
{
    if (m_noted) {
        adoptions::RemoveProgram(m_processId);
        m_noted = false;
    }
    adoptions::EndAdopted();
}

std::vector<int> ChildProcessPosix::TreeMembers()
{
    std::vector<int> found;
    if (!m_cgroup.path.empty())
        AppendIds(oxsdk::ProcText(m_cgroup.path + "/cgroup.procs"), &found);
    m_bounds.AppendMembers(&found);
    if (m_running)
        found.push_back(m_processId);
    // Ids seen before count while the same process holds them.
    for (const auto& [pid, started] : m_seen)
        if (StartTime(pid) == started)
            found.push_back(pid);
    std::vector<int> members;
    for (size_t next = 0; next < found.size(); ++next) {
        const int pid = found[next];
        if (std::find(members.begin(), members.end(), pid) != members.end())
            continue;
        const unsigned long long started = StartTime(pid);
        if (started == 0)
            continue;
        members.push_back(pid);
        if (pid != m_processId && std::find_if(m_seen.begin(), m_seen.end(),
                                               [pid](const auto& seen) { return seen.first == pid; }) == m_seen.end())
            m_seen.emplace_back(pid, started);
        AppendChildren(pid, &found);
    }
    std::erase_if(m_seen, [](const auto& seen) { return StartTime(seen.first) != seen.second; });
    return members;
}

std::vector<int> ChildProcessPosix::CgroupMembers() const
{
    std::vector<int> members;
    if (!m_cgroup.path.empty())
        AppendIds(oxsdk::ProcText(m_cgroup.path + "/cgroup.procs"), &members);
    else
        m_bounds.AppendMembers(&members);
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    return members;
}

ChildProcessPosix::HeldEntry ChildProcessPosix::Held(const struct stat& facts)
{
    return {static_cast<unsigned long long>(facts.st_dev),   static_cast<unsigned long long>(facts.st_ino),
            static_cast<long long>(facts.st_ctim.tv_sec),    static_cast<long long>(facts.st_ctim.tv_nsec),
            static_cast<long long>(facts.st_size),           static_cast<long long>(facts.st_blocks),
            static_cast<unsigned long long>(facts.st_nlink), static_cast<unsigned int>(facts.st_mode)};
}

void ChildProcessPosix::HoldWatched()
{
    // Each entry once, however many names it has, sorted by identity.
    long long entries = 0;
    bool whole = true;
    m_watchedAtStart = 0;
    m_held.clear();
    for (const std::string& path : m_watched)
        whole = BytesBelow(path, &entries, &m_watchedAtStart,
                           [this](const struct stat& facts) { m_held.push_back(Held(facts)); }) &&
                whole;
    std::sort(m_held.begin(), m_held.end(),
              [](const HeldEntry& one, const HeldEntry& other) { return one.Before(other); });
    m_held.erase(std::unique(m_held.begin(), m_held.end(),
                             [](const HeldEntry& one, const HeldEntry& other) {
                                 return !one.Before(other) && !other.Before(one);
                             }),
                 m_held.end());
    m_heldWhole = whole && entries <= kMaxWatchedEntries;
}

const ChildProcessPosix::HeldEntry* ChildProcessPosix::HeldAtStart(const HeldEntry& now) const
{
    const auto held = std::lower_bound(m_held.begin(), m_held.end(), now,
                                       [](const HeldEntry& one, const HeldEntry& other) { return one.Before(other); });
    return held == m_held.end() || now.Before(*held) ? nullptr : &*held;
}

// One not held is new where the walk at the start saw every entry, and else stays.
bool ChildProcessPosix::Written(const struct stat& facts) const
{
    const HeldEntry now = Held(facts);
    const HeldEntry* held = HeldAtStart(now);
    return held ? !(*held == now) : m_heldWhole;
}

bool ChildProcessPosix::MadeFolder(const struct stat& facts) const
{
    const HeldEntry* held = HeldAtStart(Held(facts));
    return held ? !S_ISDIR(held->mode) : m_heldWhole;
}

void ChildProcessPosix::RemoveRunOutput() const
{
    if (m_keepOutput)
        return; // the caller reads on and clears its places itself; the private folder goes with the object
    // The places themselves stay, and the folders held at the start with what was in them
    // then; a folder the program made goes once empty.
    for (const std::string& place : m_watched) {
        struct stat facts {};
        if (::lstat(place.c_str(), &facts) != 0)
            continue;
        if (!S_ISDIR(facts.st_mode)) {
            if (S_ISREG(facts.st_mode) && Written(facts))
                ::unlink(place.c_str());
            continue;
        }
        WalkBelow(
            place,
            [this](int folder, const char* name, const struct stat& file) {
                if (Written(file))
                    RemoveAt(folder, name, 0);
                return true;
            },
            [this](int folder, const char* name, const struct stat& made) {
                if (MadeFolder(made))
                    RemoveAt(folder, name, AT_REMOVEDIR);
                return true;
            });
    }
}

void ChildProcessPosix::EndTree()
{
    if (!m_cgroup.path.empty()) {
        const int fd = ::open((m_cgroup.path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t wrote = ::write(fd, "1", 1);
            ::close(fd);
        }
    }
    // Until a round finds none running: one that forks meanwhile is found the next round.
    for (int round = 0; round < 100; ++round) {
        std::vector<int> members = TreeMembers();
        if (members.empty())
            return;
        for (const int pid : members)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

long long ChildProcessPosix::WrittenBytes(const std::vector<int>& members, bool* tooMany) const
{
    long long bytes = RemovedOpenBytes(members, m_watched);
    long long entries = 0;
    for (const std::string& path : m_watched)
        bytes += BytesBelow(path, &entries);
    if (tooMany)
        *tooMany = entries > kMaxWatchedEntries;
    return bytes;
}

int ChildProcessPosix::OverBudget()
{
    const Clock::time_point now = Clock::now();
    if (now < m_nextBudgetLook)
        return 0;
    m_nextBudgetLook = now + std::chrono::milliseconds(kBudgetLookMs);
    // Where the kernel counts the memory, what it cannot see needs no walk of every
    // process: the cgroup lists them, and its events tell whether the kernel ended one.
    const bool kernelCounts = m_bounds.HoldsMemory();
    if (kernelCounts && m_memoryBudget > 0 && m_bounds.MemoryPassed())
        return kMemoryBudgetPassed;
    const std::vector<int> members = !kernelCounts  ? TreeMembers()
                                     : m_budget > 0 ? CgroupMembers()
                                                    : std::vector<int>();
    if (m_budget > 0) {
        bool tooMany = false;
        long long written = 0;
        if (!kernelCounts) {
            written = WrittenBytes(members, &tooMany);
        } else {
            // The files removed but held open are looked for in every process's
            // descriptors: a walk that takes long (thousands of processes) is made again
            // only after ten times its length, the bytes it found counting meanwhile.
            if (now >= m_nextHeldFilesWalk) {
                m_heldRemovedBytes = RemovedOpenBytes(members, m_watched);
                m_nextHeldFilesWalk = Clock::now() + (Clock::now() - now) * 10;
            }
            written = WrittenBytes({}, &tooMany) + m_heldRemovedBytes;
        }
        if (written - m_watchedAtStart > m_budget)
            return kOutputBudgetPassed;
        if (tooMany) {
            oxsdk::LogWarningf(L"A program's output and private folders held more than %lld entries.",
                               kMaxWatchedEntries);
            return kOutputBudgetPassed;
        }
    }
    if (m_memoryBudget > 0 && !kernelCounts) {
        long long total = HeldSharedMemoryBytes(members);
        for (const int pid : members) {
            const long long bytes = MemoryBytes(pid);
            total += bytes;
            m_nearMemoryBudget = m_nearMemoryBudget || bytes >= m_memoryBudget - m_memoryBudget / 8;
        }
        if (total > m_memoryBudget)
            return kMemoryBudgetPassed;
    }
    return 0;
}

int ChildProcessPosix::Wait(int seconds)
{
    const int bound = seconds > 0 ? seconds : ExecutionBound();
    const int code = WaitUntil(bound > 0, Clock::now() + std::chrono::seconds(bound));
    if (code != kRunning)
        return code;
    KillGroupAndReap();
    return kTimedOut;
}

int ChildProcessPosix::Poll(int milliseconds)
{
    return WaitUntil(true, Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0)));
}

int ChildProcessPosix::WaitUntil(bool bounded, Clock::time_point deadline)
{
    if (!m_running)
        return m_exitCode;
    PipePairStream* captured[2] = {m_stdOut.get(), m_stdErr.get()};
    for (;;) {
        int status = 0;
        struct rusage usage {};
        const pid_t done = ::wait4(m_processId, &status, WNOHANG, &usage);
        if (done == m_processId) {
            Reaped(status);
            // What it started ends with it, and a failure near its memory bound was the
            // bound's: seen at a look, or in the most it ever held in memory.
            EndTree();
            EndOrphans();
            const long long peak = static_cast<long long>(usage.ru_maxrss) * 1024;
            m_nearMemoryBudget = m_nearMemoryBudget ||
                                 (m_memoryBudget > 0 && peak >= m_memoryBudget - m_memoryBudget / 8) ||
                                 m_bounds.MemoryPassed();
            if (m_exitCode != 0 && m_bounds.ProcessesRefused())
                oxsdk::LogWarningf(L"A program failed after it was refused more than %lld processes and threads.",
                                   kMostProcesses);
            if (m_exitCode != 0 && m_nearMemoryBudget) {
                oxsdk::LogWarningf(L"A program failed at local.ProgramMemoryBudget (%lld bytes).", m_memoryBudget);
                m_exitCode = kMemoryBudgetPassed;
            }
            if (m_exitCode == kOutputBudgetPassed || m_exitCode == kMemoryBudgetPassed)
                RemoveRunOutput();
            return m_exitCode;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored): the code is lost.
            m_running = false;
            m_exitCode = 0;
            EndOrphans();
            return m_exitCode;
        }
        if (const int passed = OverBudget()) {
            if (passed == kOutputBudgetPassed)
                oxsdk::LogWarningf(L"A program wrote more than local.ProgramOutputBudget (%lld bytes) and was ended.",
                                   m_budget);
            else
                oxsdk::LogWarningf(L"A program took more than local.ProgramMemoryBudget (%lld bytes) and was ended.",
                                   m_memoryBudget);
            KillGroupAndReap();
            m_exitCode = passed;
            RemoveRunOutput();
            return m_exitCode;
        }
        if (oxsdk::RunStopping()) {
            KillGroupAndReap(); // one that started as the stop signal ended the others
            m_exitCode = 128 + SIGKILL;
            return m_exitCode;
        }
        if (bounded && MillisecondsLeft(deadline) == 0)
            return kRunning;
        // Sleeps until the child ends (its pidfd), output arrives or the bound passes;
        // without a pidfd in slices, so an end is seen soon. The program's processes are
        // looked at every tenth of a second.
        pollfd watched[3];
        nfds_t count = 0;
        if (m_processFd >= 0)
            watched[count++] = pollfd{m_processFd, POLLIN, 0};
        for (PipePairStream* stream : captured)
            if (stream && stream->ReadEnd() >= 0)
                watched[count++] = pollfd{stream->ReadEnd(), POLLIN, 0};
        int slice = bounded ? MillisecondsLeft(deadline) : -1;
        if (m_processFd < 0)
            slice = slice < 0 ? 20 : std::min(slice, 20);
        slice = slice < 0 ? kBudgetLookMs : std::min(slice, kBudgetLookMs);
        ::poll(watched, count, slice);
        for (PipePairStream*& stream : captured)
            if (stream && !stream->Drain())
                stream = nullptr;
    }
}

} // namespace Util
