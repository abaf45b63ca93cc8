/*
 * Gathers facts about the machine and the running process from /proc, /sys, cpuid and system
 * calls, and can write a listing of the process's address space to a file. The parsers for meminfo
 * and maps take the text as an argument, while thin callers read the live files and pass it in.
 * Nothing is cached, so each call reads the system again. Unreadable sources mostly turn into 0 or
 * an empty string; a failed priority query throws instead.
 */
#include "pixmill/script/objects/SystemFacts.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativePlace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace SystemFacts {

namespace {

// Streams until end of file instead of asking for a size first, since /proc files report a size of
// 0. A file that cannot be opened gives an empty string, which the parsers turn into 0 or an empty
// listing.
std::string ReadWholeFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line of a small /sys file, without its line end; empty when unreadable.
std::string ReadFirstLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Parsing stops at the first character that is not a digit of the base, so trailing text such as "
// kB" does no harm. No leading digit, or a number too large for 64 bits, leaves 0. The 0x prefix
// must go first because from_chars does not accept it: "0x10" in base 16 gives 16, not 0.
uint64_t ParseUnsigned(std::string_view text, int base)
{
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

// The largest cpuinfo_max_freq of the cores, in MHz; 0 when no core tells.
uint32_t MaximumMegahertz()
{
    uint64_t best = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", error)) {
        const std::string name = entry.path().filename().string();
        // Keeps cpu0, cpu12 and the like; siblings such as cpufreq and cpuidle fail the digit
        // test, and the size test keeps a bare "cpu" out.
        if (name.rfind("cpu", 0) != 0 || name.size() < 4 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        best = std::max(best, ParseUnsigned(ReadFirstLine(entry.path() / "cpufreq" / "cpuinfo_max_freq"), 10));
    }
    return static_cast<uint32_t>(best / 1000); // the file counts kHz
}

std::string BrandText()
{
#if defined(__x86_64__) || defined(__i386__)
    // The brand string is spread over leaves 0x80000002 to 0x80000004, so the highest extended
    // leaf must reach the last of them.
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004)
        return {};
    unsigned int words[12] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
        __get_cpuid(0x80000002 + leaf, &words[leaf * 4], &words[leaf * 4 + 1], &words[leaf * 4 + 2],
                    &words[leaf * 4 + 3]);
    // Three leaves of four 4-byte registers fill 48 bytes; the 49th stays zero and ends the string
    // even when the brand uses all 48.
    char brand[49] = {};
    std::copy_n(reinterpret_cast<const char*>(words), 48, brand);
    return brand; // up to the first zero byte
#else
    return {};
#endif
}

// The bracketed kernel names are tested first, because they carry inode 0 and would otherwise fall
// through to 'P' or 'M'. A file mapping is 'I' if executable, else 'M'; of the rest, shared ones
// are 'M' and private ones 'P'. So "rw-p" with inode 0 and path "[heap]" gives 'P'.
char RegionType(std::string_view perms, uint64_t inode, std::string_view path)
{
    if (path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]")
        return 'E';
    if (inode != 0 && !path.empty() && path[0] == '/')
        return perms.find('x') != std::string_view::npos ? 'I' : 'M';
    return perms.size() > 3 && perms[3] == 's' ? 'M' : 'P';
}

void AppendRegion(std::string& out, uint64_t base, uint64_t size, char type, char state)
{
    std::string line;
    StringFormat(line, "%016llX %-10zu%c%c\n", static_cast<unsigned long long>(base), static_cast<size_t>(size), type,
                 state);
    out += line;
}

} // namespace

uint64_t MeminfoBytes(std::string_view meminfoText, std::string_view field)
{
    size_t at = 0;
    while (at < meminfoText.size()) {
        size_t end = meminfoText.find('\n', at);
        if (end == std::string_view::npos)
            end = meminfoText.size();
        std::string_view line = meminfoText.substr(at, end - at);
        at = end + 1;
        // The size test comes first so that the colon lookup stays inside the line. Requiring the
        // colon right after the name stops a field from matching a longer one that starts the same
        // way, such as "Swap" and "SwapTotal".
        if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':')
            continue;
        line.remove_prefix(field.size() + 1);
        const size_t digits = line.find_first_of("0123456789");
        if (digits == std::string_view::npos)
            return 0;
        line.remove_prefix(digits);
        const uint64_t value = ParseUnsigned(line, 10);
        const bool kilobytes = line.find("kB") != std::string_view::npos;
        return kilobytes ? value * 1024 : value;
    }
    return 0;
}

// MemAvailable also counts cache the kernel can reclaim, so it is normally well above MemFree.
uint64_t FreeMemoryBytes() { return MeminfoBytes(ReadWholeFile("/proc/meminfo"), "MemAvailable"); }

uint64_t TotalMemoryBytes() { return MeminfoBytes(ReadWholeFile("/proc/meminfo"), "MemTotal"); }

// CLOCK_BOOTTIME keeps counting during suspend and ignores changes to the wall clock, so
// differences between two ticks stay meaningful. For example, 12 s and 345678901 ns give 12345.
uint64_t TickCountMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint32_t ActiveCpuCount()
{
    // Room for far more processors than a cpu_set_t holds.
    constexpr int kMaxCpus = 8192;
    cpu_set_t* set = CPU_ALLOC(kMaxCpus);
    if (!set)
        return 1;
    const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    // Stays 1 if the query fails. Otherwise the count is of processors this thread may run on,
    // which can be fewer than the machine has.
    uint32_t count = 1;
    if (sched_getaffinity(0, size, set) == 0)
        count = static_cast<uint32_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    return count;
}

std::wstring HostName()
{
    // One byte is held back because gethostname may leave a truncated name without a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return CuUtf8ToWideString(name);
}

std::wstring CpuName()
{
    const uint32_t megahertz = MaximumMegahertz();
    const std::string brand = BrandText();
    if (brand.empty())
        return WStringFormatted(L"X86_64 (%u)", megahertz);
    return WStringFormatted(L"%ls (%u)", CuUtf8ToWideString(brand).c_str(), megahertz);
}

// Nice values run opposite to priority: -20 to -10 is highest, -9 to -1 high, 0 normal, 1 to 18
// low and 19 lowest.
const wchar_t* PriorityLabel(int niceValue)
{
    if (niceValue <= -10)
        return L"highest";
    if (niceValue < 0)
        return L"high";
    if (niceValue == 0)
        return L"normal";
    return niceValue < 19 ? L"low" : L"lowest";
}

const wchar_t* ProcessPriorityLabel()
{
    // -1 is also a valid nice value, so errno must be cleared before the call; only -1 together
    // with a set errno means failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0)
        throw Util::BaseException(L"CuGetProcessOSPriority failed with Windows error code %d.", errno);
    return PriorityLabel(nice);
}

std::vector<VideoAdapter> VideoAdapters()
{
    std::vector<std::filesystem::path> cards;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", error)) {
        const std::string name = entry.path().filename().string();
        // Takes card0 and card1 but not connector entries such as card0-HDMI-A-1, which would list
        // one adapter several times.
        if (name.rfind("card", 0) == 0 && name.size() > 4 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos)
            cards.push_back(entry.path());
    }
    // Directory order is unspecified, and sorting by name would put card10 before card2, so the
    // numbers are compared.
    std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) {
        return ParseUnsigned(a.filename().string().substr(4), 10) < ParseUnsigned(b.filename().string().substr(4), 10);
    });
    std::vector<VideoAdapter> adapters;
    for (const auto& card : cards) {
        const std::filesystem::path device = card / "device";
        VideoAdapter adapter;
        adapter.vendorId = static_cast<uint32_t>(ParseUnsigned(ReadFirstLine(device / "vendor"), 16));
        adapter.deviceId = static_cast<uint32_t>(ParseUnsigned(ReadFirstLine(device / "device"), 16));
        adapter.totalVRam = ParseUnsigned(ReadFirstLine(device / "mem_info_vram_total"), 10);
        // Both links are read for the last part of their target: the driver's name and the
        // device's bus address. A missing link gives an empty string, and the name then starts
        // with "unknown".
        const std::string driver = std::filesystem::read_symlink(device / "driver", error).filename().string();
        const std::string slot = std::filesystem::read_symlink(device, error).filename().string();
        adapter.name =
            CuUtf8ToWideString((driver.empty() ? std::string("unknown") : driver) + " " + slot).substr(0, 127);
        if (!driver.empty())
            adapter.version = CuUtf8ToWideString(ReadFirstLine("/sys/module/" + driver + "/version")).substr(0, 127);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

// Walks the mappings in ascending order, with next holding the end of the last one listed, and
// fills each gap with an 'E' 'F' region. Mappings 1000-3000 and 5000-6000 (hex) give a gap at 0 of
// 4096 bytes, a region of 8192, a gap at 3000 of 8192 and a region of 4096. Space above the last
// mapping is not listed.
std::string AddressSpaceText(std::string_view mapsText)
{
    std::string out;
    uint64_t next = 0;
    std::istringstream lines{std::string(mapsText)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, deviceNumbers, path;
        uint64_t inode = 0;
        fields >> range >> perms >> offset >> deviceNumbers >> inode;
        // Reads the rest of the line so that a path with spaces stays whole; anonymous mappings
        // leave it empty.
        std::getline(fields >> std::ws, path);
        const size_t dash = range.find('-');
        if (dash == std::string::npos || perms.size() < 4)
            continue;
        const uint64_t start = ParseUnsigned(std::string_view(range).substr(0, dash), 16);
        const uint64_t end = ParseUnsigned(std::string_view(range).substr(dash + 1), 16);
        // Skips empty, overlapping or out-of-order ranges, which would make the unsigned
        // subtractions wrap around.
        if (end <= start || start < next)
            continue;
        if (start > next)
            AppendRegion(out, next, start - next, 'E', 'F');
        AppendRegion(out, start, end - start, RegionType(perms, inode, path), perms.substr(0, 3) == "---" ? 'R' : 'C');
        next = end;
    }
    return out;
}

namespace {

// Resolves links and dot parts to an absolute path; empty when the path does not exist or cannot
// be resolved.
std::string RealPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    std::string text = real ? real : "";
    std::free(real);
    return text;
}

// A handle of the real folder when it lies in one of the folders, resolved beneath that
// folder's own handle so a swap after the check cannot lead elsewhere.
VirtualFileSystem::UniqueFd AllowedFolder(const std::string& realFolder, const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        const std::string root = RealPath(folder);
        if (root.empty())
            continue;
        // The slash after the root is required so that /data/output does not count as inside
        // /data/out. The root "/" needs its own case, as it already ends in that slash.
        const bool inside = realFolder == root || root == "/" ||
                            (realFolder.compare(0, root.size(), root) == 0 && realFolder[root.size()] == '/');
        if (!inside)
            continue;
        const VirtualFileSystem::UniqueFd base = VirtualFileSystem::OpenMountFolder(root);
        if (!base)
            continue;
        // Leaves the path relative to the root: /data/out/logs under /data/out becomes "logs", and
        // the root itself becomes an empty string.
        std::string rest = realFolder.substr(std::min(realFolder.size(), root == "/" ? 1 : root.size()));
        rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
        return VirtualFileSystem::UniqueFd(
            VirtualFileSystem::PlaceOpen(VirtualFileSystem::NativePlace{base.get(), rest}, O_PATH | O_DIRECTORY));
    }
    return VirtualFileSystem::UniqueFd();
}

// Loops because write may take only part of the text; an interrupted call is retried, and a write
// of 0 bytes counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

// Builds the listing in a temporary file and renames it over the target, so a failure before the
// rename leaves an existing file as it was. Returns false for a path outside the writable folders
// or any failed step.
bool DumpAddressSpace(const std::string& nativePath, const std::vector<std::string>& writableFolders)
{
    const size_t slash = nativePath.rfind('/');
    // "map.txt" gives ".", "/map.txt" gives "/" and "/a/b/map.txt" gives "/a/b".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : nativePath.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
        return false;
    const std::string realParent = RealPath(parent);
    const VirtualFileSystem::UniqueFd folder =
        realParent.empty() ? VirtualFileSystem::UniqueFd() : AllowedFolder(realParent, writableFolders);
    if (!folder)
        return false;
    struct stat old {};
    // A symbolic link is examined itself, not its target, so a link or folder under this name is
    // refused below.
    const bool existed = ::fstatat(folder.get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && !S_ISREG(old.st_mode))
        return false;
    const std::string text = AddressSpaceText(ReadWholeFile("/proc/self/maps"));
    std::string temp;
    VirtualFileSystem::UniqueFd out(VirtualFileSystem::CreateTempBeside(folder.get(), leaf, temp, 0666));
    if (!out)
        return false;
    // The rename puts a new file in place of the old one, so the old permission bits are copied
    // over first.
    bool ok = WriteAll(out.get(), text) && (!existed || ::fchmod(out.get(), old.st_mode & 07777) == 0);
    // close stands before "&& ok" so that it runs even after a failed write, and its result counts
    // because some write errors appear only there. release gives up ownership, which prevents a
    // second close by the destructor.
    ok = ::close(out.release()) == 0 && ok;
    ok = ok && ::renameat(folder.get(), temp.c_str(), folder.get(), leaf.c_str()) == 0;
    if (!ok)
        ::unlinkat(folder.get(), temp.c_str(), 0);
    return ok;
}

} // namespace SystemFacts
