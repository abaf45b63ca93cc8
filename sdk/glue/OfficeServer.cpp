#include "sdk/glue/OfficeServer.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramGrants.h"
#include "sdk/glue/ProgramLookup.h"
#include "sdk/glue/TempNames.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxsdk {

namespace {

constexpr const wchar_t* kDefaultInstallPath = L"/usr/lib/libreoffice/program";
constexpr int kLockTimedOut = 64;
constexpr int kCantOpenFile = 3;
constexpr int kFileMangled = 6;
constexpr int kUnsupported = 8;
constexpr int kExceptionCaught = 48;
constexpr int kOutputTooLarge = 71; // the raster limit's code: the output would not fit
constexpr size_t kCapturedBytes = 65536;

std::mutex g_programLock;
std::wstring g_program; // guarded by g_programLock

// One document at a time in this process: the profile is the process's own.
std::mutex g_conversion;

// Process groups of this process's running office children.
std::mutex g_runsLock;
std::set<int> g_runs; // guarded by g_runsLock

std::mutex g_profileLock;

// Host-heap text handed out by a suite, freed when the holder goes.
struct HostText {
    wchar_t* text = nullptr;
    ~HostText() { FreeHostMemory(text); }
    std::wstring str() const { return text ? text : L""; }
};

std::wstring NativePathOf(const wchar_t* virtualPath)
{
    HostText native;
    native.text = CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath);
    return native.str();
}

bool IsFile(const std::string& path)
{
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

bool EndsInProgram(const std::wstring& folder)
{
    std::wstring trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == L'/')
        trimmed.pop_back();
    if (trimmed.size() <= 7)
        return false;
    std::wstring end = trimmed.substr(trimmed.size() - 7);
    for (wchar_t& c : end)
        c = static_cast<wchar_t>(std::towlower(c));
    return end == L"program";
}

// soffice on PATH, its link followed to the program folder.
std::wstring FolderOnPath()
{
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    std::string list = path;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/soffice";
        if (!IsFile(candidate) || ::access(candidate.c_str(), X_OK) != 0)
            continue;
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr), &std::free);
        if (!real)
            continue;
        std::string resolved = real.get();
        return FromUtf8(resolved.substr(0, resolved.rfind('/')));
    }
    return {};
}

// Registers a run's process group while it lives, for KillOfficeServer.
class RunRecord {
public:
    explicit RunRecord(int group) : m_group(group)
    {
        std::lock_guard<std::mutex> hold(g_runsLock);
        g_runs.insert(group);
    }
    ~RunRecord()
    {
        std::lock_guard<std::mutex> hold(g_runsLock);
        g_runs.erase(m_group);
    }
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

private:
    int m_group;
};

// A line the launcher writes on every machine without Java; it says nothing of the run.
void DropKnownNoise(std::string* text)
{
    static const std::string kJava = "Warning: failed to launch javaldx - java may not function correctly";
    for (size_t at; (at = text->find(kJava)) != std::string::npos;)
        text->erase(at, kJava.size());
}

// What soffice gave as its reason after "Error: " (it says so, exits 0 and writes nothing
// for a document it cannot load), up to the next message; empty when it gave none.
std::wstring LoadErrorOf(const std::string& messages)
{
    const size_t at = messages.find("Error: ");
    if (at == std::string::npos)
        return {};
    std::string reason = messages.substr(at + 7, 300);
    for (const char* next : {"Error:", "Warning:"})
        if (const size_t end = reason.find(next); end != std::string::npos)
            reason.erase(end);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t'))
        reason.pop_back();
    return FromUtf8(reason);
}

std::string ReadCaptured(Util::Stream* stream)
{
    std::string text;
    if (!stream)
        return text;
    char block[32768];
    for (size_t got; text.size() < kCapturedBytes && (got = stream->Read(block, sizeof block)) > 0;)
        text.append(block, std::min(got, kCapturedBytes - text.size()));
    return StripLineBreaks(std::move(text));
}

int ConverterSeconds()
{
    const long long minutes = OfficeSettingInt(L"local.OfficeServer.ConverterTimeout", 12);
    return static_cast<int>(std::clamp<long long>(minutes * 60, 1, INT_MAX));
}

// The mkdtemp pattern of a folder temp:/lo-profile-<pid>-<pid namespace>-<letters>;
// empty when temp: has no native path.
std::string NewProfileFolderPattern()
{
    const std::string temp = ToUtf8(NativePathOf(L"temp:/"));
    if (temp.empty())
        return {};
    return temp + (temp.back() == '/' ? "" : "/") + "lo-profile-" + TempOwnerPart() + "-XXXXXX";
}

// A new folder by that pattern, made as nobody else's (mkdtemp fails rather than shares);
// its native path, empty when it cannot be had.
std::string NewProfileFolder()
{
    std::string folder = NewProfileFolderPattern();
    return !folder.empty() && ::mkdtemp(folder.data()) ? folder : std::string();
}

bool CopyProfileTree(int from, int to, int depth);

// Copies one entry of the folder from into the folder to: a folder with what it holds, a
// plain file; a link or anything else is left out, never followed.
bool CopyProfileEntry(int from, int to, const char* name, int depth)
{
    constexpr int kDeepestProfileFolder = 32;
    struct stat facts {};
    if (::fstatat(from, name, &facts, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    bool copied = true;
    if (S_ISDIR(facts.st_mode)) {
        if (depth >= kDeepestProfileFolder || ::mkdirat(to, name, 0700) != 0)
            return false;
        const int inner = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int made = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        copied = inner >= 0 && made >= 0 && CopyProfileTree(inner, made, depth + 1);
        for (const int fd : {inner, made})
            if (fd >= 0)
                ::close(fd);
    } else if (S_ISREG(facts.st_mode)) {
        const int source = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const int target = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        copied = source >= 0 && target >= 0;
        char block[65536];
        for (ssize_t got; copied && (got = ::read(source, block, sizeof block)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            copied = got > 0 && ::write(target, block, static_cast<size_t>(got)) == got;
        }
        for (const int fd : {source, target})
            if (fd >= 0)
                ::close(fd);
    }
    return copied;
}

// Copies what the open folder from holds into the open folder to. false when something
// could not be copied.
bool CopyProfileTree(int from, int to, int depth)
{
    const int own = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!listing) {
        if (own >= 0)
            ::close(own);
        return false;
    }
    bool copied = true;
    while (const dirent* entry = copied ? ::readdir(listing) : nullptr)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            copied = CopyProfileEntry(from, to, entry->d_name, depth);
    ::closedir(listing);
    return copied;
}

bool CopyProfile(const std::string& from, const std::string& to)
{
    const int source = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int target = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool copied = source >= 0 && target >= 0 && CopyProfileTree(source, target, 0);
    for (const int fd : {source, target})
        if (fd >= 0)
            ::close(fd);
    return copied;
}

// How long soffice may take to fill the pristine profile; a run past it leaves that
// profile with the settings alone (each conversion then starts slower, nothing else).
constexpr int kProfileStartSeconds = 30;

// The pristine profile soffice fills converting a document of our own, which no client's
// conversion is ever given to write; each conversion gets a fresh copy, so nothing one
// wrote reaches the next. It is the user's clean profile for this LibreOffice and these
// settings, made once and kept below the data root. Where that cannot be had, this
// process makes one of its own (guarded by g_profileLock), removed at unload.
std::string g_pristine;
int g_pristineOwner = 0; // the process that made it: a forked process makes its own

std::string ProfileSettingItems();
bool AppendProfileSettings(const std::string& nativeFolder);

// Fills the pristine profile by one conversion of a document of our own (no client's):
// soffice's slow first start, which writes much into a fresh profile, is paid once, not
// at every conversion. The settings go in again after it, so whatever it wrote, macros
// stay off; the document and its output go. true when soffice converted it.
bool FillPristineProfile(const std::string& folder, const std::wstring& program)
{
    const std::string fill = folder + "/fill";
    if (::mkdir(fill.c_str(), 0700) != 0)
        return false;
    const int document =
        ::open((fill + "/start.rtf").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = "{\\rtf1\\ansi start}";
    const bool written = document >= 0 && ::write(document, text.data(), text.size()) == ssize_t(text.size());
    if (document >= 0)
        ::close(document);
    int exit = -1;
    if (written) {
        const std::vector<std::wstring> arguments{L"-env:UserInstallation=" + FromUtf8(FileUrl(folder)),
                                                  L"--headless",
                                                  L"--norestore",
                                                  L"--nolockcheck",
                                                  L"--convert-to",
                                                  L"pdf",
                                                  L"--outdir",
                                                  FromUtf8(fill),
                                                  FromUtf8(fill + "/start.rtf")};
        try {
            Util::ChildProcessPosix child(Util::ChildProcess::kStdErr, program, arguments, {L"SAL_DISABLE_OPENCL=1"},
                                          Util::ChildAccess{{}, {FromUtf8(folder)}});
            RunRecord record(child.GetProcessId());
            exit = child.Wait(std::min(ConverterSeconds(), kProfileStartSeconds));
        } catch (const Util::BaseException& e) {
            LogDebugf(L"soffice could not prepare its profile: %ls", e.GetMessageText());
        }
    }
    if (exit != 0)
        LogDebugf(L"soffice's profile preparation ended with %d; conversions start from the settings alone", exit);
    CuRemoveDirectory(FromUtf8(fill), true);
    ::unlink((folder + "/.lock").c_str());
    return exit == 0;
}

// A folder made with the settings and filled; its path, empty when it could not be had.
// *filled says whether soffice filled it.
std::string MakePristineProfile(std::string folder, const std::wstring& program, bool* filled)
{
    if (folder.empty() || !::mkdtemp(folder.data()))
        return {};
    *filled = WriteOfficeProfile(folder) && FillPristineProfile(folder, program);
    if (!AppendProfileSettings(folder)) {
        CuRemoveDirectory(FromUtf8(folder), true);
        return {};
    }
    return folder;
}

// Whether the open folder and everything in it belong to this user, are folders and plain
// files only and none may be written by others. With seal, what we made is made so
// first: others' write bits go, and anything but a folder or a plain file is removed.
bool ProfileTreeSound(int folder, int depth, bool seal)
{
    constexpr int kDeepestProfileFolder = 32;
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    struct stat facts {};
    if (::fstat(folder, &facts) != 0 || facts.st_uid != ::geteuid())
        return false;
    if ((facts.st_mode & kOthersWrite) && !(seal && ::fchmod(folder, facts.st_mode & 07755 & ~kOthersWrite) == 0))
        return false;
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!listing) {
        if (own >= 0)
            ::close(own);
        return false;
    }
    bool sound = true;
    while (const dirent* entry = sound ? ::readdir(listing) : nullptr) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::fstatat(folder, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            sound = false;
        } else if (S_ISDIR(facts.st_mode)) {
            const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            sound = inner >= 0 && depth < kDeepestProfileFolder && ProfileTreeSound(inner, depth + 1, seal);
            if (inner >= 0)
                ::close(inner);
        } else if (!S_ISREG(facts.st_mode)) {
            sound = seal && ::unlinkat(folder, name, 0) == 0;
        } else if (facts.st_uid != ::geteuid()) {
            sound = false;
        } else if (facts.st_mode & kOthersWrite) {
            sound = seal && ::fchmodat(folder, name, facts.st_mode & 07755 & ~kOthersWrite, 0) == 0;
        }
    }
    ::closedir(listing);
    return sound;
}

bool ProfileSound(int parent, const std::string& name, bool seal)
{
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool sound = folder >= 0 && ProfileTreeSound(folder, 0, seal);
    if (folder >= 0)
        ::close(folder);
    return sound;
}

// The folder of the clean profiles, <data root>/OfficeProfiles (the data root and it made
// when missing), open; -1 when the engine names no data root, or the folder is not this
// user's own or others may write it.
int OpenProfilesFolder(std::string* path)
{
    *path = ToUtf8(OfficeProfilesFolder());
    if (path->empty())
        return -1;
    ::mkdir(path->substr(0, path->rfind('/')).c_str(), 0700);
    ::mkdir(path->c_str(), 0700);
    const int folder = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat facts {};
    if (folder >= 0 && ::fstat(folder, &facts) == 0 && facts.st_uid == ::geteuid() &&
        !(facts.st_mode & (S_IWGRP | S_IWOTH)))
        return folder;
    if (folder >= 0)
        ::close(folder);
    LogWarningf(L"The office profiles folder %ls is not a folder of this user's that only this user may write; "
                L"each process makes its own profile.",
                FromUtf8(*path).c_str());
    return -1;
}

// The clean profile's name for this LibreOffice and these settings: what tells the
// installed program (the program, soffice.bin and versionrc beside it, by place, inode and
// size, and what versionrc says) and the settings text, hashed. An update of either makes
// another; a package update writes new files, so new inodes.
std::string ProfileName(const std::wstring& program)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(ToUtf8(program).c_str(), nullptr), &std::free);
    const std::string resolved = real ? real.get() : ToUtf8(program);
    const std::string folder = resolved.substr(0, resolved.rfind('/'));
    std::string identity = "velumi office profile 1\n" + ProfileSettingItems();
    for (const std::string& path : {resolved, folder + "/soffice.bin", folder + "/versionrc"}) {
        struct stat facts {};
        char line[96] = {};
        if (::stat(path.c_str(), &facts) == 0)
            std::snprintf(line, sizeof line, " %llu %llu %lld\n", static_cast<unsigned long long>(facts.st_dev),
                          static_cast<unsigned long long>(facts.st_ino), static_cast<long long>(facts.st_size));
        identity += path + line;
    }
    std::string version;
    if (ReadPlainFile(folder + "/versionrc", 65536, &version))
        identity += version;
    unsigned long long hash = 14695981039346656037ull; // FNV-1a
    for (const unsigned char c : identity)
        hash = (hash ^ c) * 1099511628211ull;
    char name[32] = {};
    std::snprintf(name, sizeof name, "lo-%016llx", hash);
    return name;
}

// The user's clean profile for this program, made when it is missing or not sound: filled
// in a private folder beside it and moved into place, so that processes filling at once
// end with one whole profile (a later one finding another's in place discards its own),
// and an unsound one is replaced in one step. Its path, or empty when it cannot be had
// (*ownFolder then holds a filled folder this process may use alone, or nothing).
std::string SharedPristineProfile(const std::wstring& program, std::string* ownFolder)
{
    std::string profiles;
    const int parent = OpenProfilesFolder(&profiles);
    if (parent < 0)
        return {};
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeParent{parent};
    const std::string name = ProfileName(program);
    if (ProfileSound(parent, name, false))
        return profiles + "/" + name;
    bool filled = false;
    const std::string made = MakePristineProfile(profiles + "/fill-" + TempOwnerPart() + "-XXXXXX", program, &filled);
    if (made.empty())
        return {};
    const std::string madeName = made.substr(profiles.size() + 1);
    // A profile soffice did not fill stays this process's: published, every start after
    // would pay the fill.
    if (!filled || !ProfileSound(parent, madeName, true)) {
        *ownFolder = made;
        return {};
    }
    if (::renameat(parent, madeName.c_str(), parent, name.c_str()) == 0)
        return profiles + "/" + name;
    if (!ProfileSound(parent, name, false) &&
        ::renameat2(parent, madeName.c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0) {
        *ownFolder = made;
        return {};
    }
    // Another process's profile came first, or the unsound one (perhaps a link, never
    // followed) now lies at our name.
    if (::unlinkat(parent, madeName.c_str(), 0) != 0)
        CuRemoveDirectory(FromUtf8(made), true);
    return profiles + "/" + name;
}

// The pristine profile: the user's clean one, found (and sound) again at each use, so a
// long-lived process follows an update of LibreOffice; else this process's own. Empty
// when neither can be had.
std::string PristineProfile(const std::wstring& program)
{
    if (!g_pristine.empty() && g_pristineOwner == ::getpid() &&
        IsPlainFile(g_pristine + "/user/registrymodifications.xcu"))
        return g_pristine;
    if (!g_pristine.empty() && g_pristineOwner == ::getpid())
        CuRemoveDirectory(FromUtf8(g_pristine), true);
    g_pristine.clear();
    g_pristineOwner = 0;
    std::string own;
    if (std::string shared = SharedPristineProfile(program, &own); !shared.empty())
        return shared;
    bool filled = false;
    g_pristine = !own.empty() ? own : MakePristineProfile(NewProfileFolderPattern(), program, &filled);
    g_pristineOwner = g_pristine.empty() ? 0 : ::getpid();
    return g_pristine;
}

// One conversion's profile: a fresh copy of the pristine one, removed when it goes.
class RunProfile {
public:
    explicit RunProfile(const std::wstring& program)
    {
        std::lock_guard<std::mutex> hold(g_profileLock);
        const std::string pristine = PristineProfile(program);
        if (pristine.empty())
            return;
        m_folder = NewProfileFolder();
        if (!m_folder.empty() && !CopyProfile(pristine, m_folder)) {
            CuRemoveDirectory(FromUtf8(m_folder), true);
            m_folder.clear();
        }
    }
    ~RunProfile()
    {
        if (!m_folder.empty())
            CuRemoveDirectory(FromUtf8(m_folder), true);
    }
    RunProfile(const RunProfile&) = delete;
    RunProfile& operator=(const RunProfile&) = delete;

    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
};

const char* kProfileSettings[][4] = {
    // path, property, type, value
    {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "xs:int", "3"},
    {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "xs:boolean", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "xs:boolean", "true"},
    {"/org.openoffice.Office.Common/Security/Scripting", "CheckDocumentEvents", "xs:boolean", "true"},
    // Writer: 0 never updates links; Calc: 1 never.
    {"/org.openoffice.Office.Writer/Content/Update", "Link", "xs:int", "0"},
    {"/org.openoffice.Office.Writer/Content/Update", "Field", "xs:boolean", "false"},
    {"/org.openoffice.Office.Calc/Content/Update", "Link", "xs:int", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "xs:int", "1"},
    {"/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "xs:int", "1"},
};

std::string ProfileSettingItems()
{
    std::string items;
    for (const auto& setting : kProfileSettings)
        items += std::string("<item oor:path=\"") + setting[0] + "\"><prop oor:name=\"" + setting[1] +
                 "\" oor:op=\"fuse\"><value>" + setting[3] + "</value></prop></item>\n";
    return items;
}

// Writes the settings file of a profile folder (made when missing). The profile is
// soffice's to write: a link it left in place of the folder or the settings is never
// followed, and whatever stands at the settings' name goes first.
bool WriteSettingsFile(const std::string& nativeFolder, const std::string& text)
{
    ::mkdir(nativeFolder.c_str(), 0700);
    const int folder = ::open(nativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    ::mkdirat(folder, "user", 0700);
    const int user = ::openat(folder, "user", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (user < 0)
        return false;
    ::unlinkat(user, "registrymodifications.xcu", 0);
    const int fd =
        ::openat(user, "registrymodifications.xcu", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(user);
    if (fd < 0)
        return false;
    bool written = true;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        written = wrote > 0;
        done += written ? static_cast<size_t>(wrote) : 0;
    }
    return ::close(fd) == 0 && written;
}

// Our settings put again at the end of what soffice wrote: read last, they hold whatever
// came before them.
bool AppendProfileSettings(const std::string& nativeFolder)
{
    std::string text;
    if (!ReadPlainFile(nativeFolder + "/user/registrymodifications.xcu", size_t{16} << 20, &text))
        return false;
    const size_t end = text.rfind("</oor:items>");
    if (end == std::string::npos)
        return WriteOfficeProfile(nativeFolder);
    text.insert(end, ProfileSettingItems());
    return WriteSettingsFile(nativeFolder, text);
}

} // namespace

// ---- Settings ----------------------------------------------------------------------------

int OfficeSettingInt(const wchar_t* key, int fallback)
{
    const wchar_t* text = GetPropertyString(key);
    if (!text || !*text)
        return fallback;
    const long long value = std::wcstoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool OfficeSettingBool(const wchar_t* key, bool fallback)
{
    const wchar_t* text = GetPropertyString(key);
    if (!text || !*text)
        return fallback;
    std::wstring lower = text;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    return lower == L"true";
}

std::string StripLineBreaks(std::string text)
{
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
    return text;
}

// ---- Locating ------------------------------------------------------------------------------

std::wstring LocateLibreOffice()
{
    const wchar_t* configured = GetPropertyString(L"local.OfficeServer.InstallPath");
    std::wstring folder = configured && *configured ? configured : kDefaultInstallPath;
    if (!(configured && *configured) && !IsFile(ToUtf8(JoinPath(folder, L"soffice")))) {
        folder = FolderOnPath();
        if (folder.empty())
            return {};
    }
    if (!EndsInProgram(folder)) {
        LogErrorf(L"Unsupported install path of '%ls'; please report this log entry to Ostrand.", folder.c_str());
        return {};
    }
    const std::wstring soffice = JoinPath(folder, L"soffice");
    if (!IsFile(ToUtf8(soffice)))
        return {};
    LogDebugf(L"Found LibreOffice executable @ '%ls'", soffice.c_str());
    return soffice;
}

void SetOfficeProgramPath(const std::wstring& soffice)
{
    std::lock_guard<std::mutex> hold(g_programLock);
    g_program = soffice;
}

std::wstring OfficeProgramPath()
{
    std::lock_guard<std::mutex> hold(g_programLock);
    return g_program;
}

// ---- The lock ------------------------------------------------------------------------------

int OfficeServerLock::Acquire()
{
    Release();
    m_process = std::unique_lock<std::mutex>(g_conversion);
    const int timeout = OfficeSettingInt(L"local.OfficeServer.LockTimeout", -1);
    if (timeout < 0)
        return 0;
    const std::string path = ToUtf8(NativePathOf(L"temp:oolock.fil"));
    if (path.empty()) {
        m_process.unlock();
        return 1;
    }
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return 0;
        }
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        LogDebugf(L"Waiting on office server lock (errno=%d)", error);
        if (attempt >= timeout || RunStopping()) {
            m_process.unlock();
            return kLockTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void OfficeServerLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd); // the flock goes with the descriptor; the file stays
        m_fd = -1;
    }
    if (m_process.owns_lock())
        m_process.unlock();
}

// ---- Runs ----------------------------------------------------------------------------------

int ConvertWithSoffice(const std::wstring& document, const std::wstring& outputFolder, const std::wstring& target,
                       std::wstring* loadError)
{
    if (loadError)
        loadError->clear();
    const std::wstring program = OfficeProgramPath();
    if (program.empty()) {
        LogErrorf(L"LibreOffice does not appear to be installed. Aborting document load.");
        return kUnsupported;
    }
    OfficeServerLock lock;
    if (const int code = lock.Acquire(); code != 0)
        return code;
    const RunProfile profile(program);
    if (profile.Folder().empty()) {
        LogWarningf(L"soffice: could not create process or process failed for file %ls: %ls", document.c_str(),
                    L"no profile folder");
        return kExceptionCaught;
    }
    const std::vector<std::wstring> arguments{L"-env:UserInstallation=" + FromUtf8(FileUrl(profile.Folder())),
                                              L"--headless",
                                              L"--norestore",
                                              L"--nolockcheck",
                                              L"--convert-to",
                                              target,
                                              L"--outdir",
                                              Util::ChildProcess::PathArgument(outputFolder),
                                              Util::ChildProcess::PathArgument(document)};
    int exit = 0;
    std::string messages;
    try {
        // soffice reads the document and writes the output folder and this run's copy of
        // the profile alone (never the pristine profile); its temporary files and pipe go
        // to the private folder the process object removes, so a run killed at the
        // time-out leaves nothing under temp:.
        ::mkdir(ToUtf8(outputFolder).c_str(), 0700); // so it can be granted; soffice fills it
        const Util::ChildAccess access = Util::SofficeAccess(document, outputFolder, FromUtf8(profile.Folder()));
        Util::ChildProcessPosix child(Util::ChildProcess::kStdErr, program, arguments, {L"SAL_DISABLE_OPENCL=1"},
                                      access);
        RunRecord record(child.GetProcessId());
        exit = child.Wait(ConverterSeconds());
        messages = ReadCaptured(child.GetStdErr());
        DropKnownNoise(&messages);
    } catch (const Util::BaseException& e) {
        lock.Release();
        LogWarningf(L"soffice: could not create process or process failed for file %ls: %ls", document.c_str(),
                    e.GetMessageText());
        return kExceptionCaught;
    }
    lock.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (exit == Util::ChildProcess::kTimedOut) {
        LogWarningf(L"Timed out waiting for soffice executable to return - process aborted.");
        return kLockTimedOut;
    }
    if (exit == Util::ChildProcess::kOutputBudgetPassed) {
        LogErrorf(L"soffice's output passed local.ProgramOutputBudget converting %ls; it was ended.", document.c_str());
        return kOutputTooLarge;
    }
    if (exit == Util::ChildProcess::kMemoryBudgetPassed) {
        LogErrorf(L"soffice's memory passed local.ProgramMemoryBudget converting %ls; it was ended.", document.c_str());
        return exit;
    }
    if (exit != 0) {
        LogErrorf(L"soffice returned error %d: %ls", exit, FromUtf8(messages).c_str());
        return kFileMangled;
    }
    if (const std::wstring reason = LoadErrorOf(messages); !reason.empty()) {
        LogErrorf(L"soffice could not load %ls: %ls", document.c_str(), reason.c_str());
        if (loadError)
            *loadError = reason;
        return kFileMangled;
    }
    if (!messages.empty())
        LogWarningf(L"soffice - no error occurred for doc %ls, but stderr said: %ls", document.c_str(),
                    FromUtf8(messages).c_str());
    return 0;
}

std::wstring Oo2pdfPath()
{
    const wchar_t* programPath = GetPropertyString(L"local.ProgramPath");
    if (programPath && *programPath) {
        const std::wstring path = JoinPath(JoinPath(JoinPath(programPath, L"Bin"), L"Pixmill"), L"oo2pdf");
        return IsFile(ToUtf8(path)) && ::access(ToUtf8(path).c_str(), X_OK) == 0 ? path : std::wstring();
    }
    const wchar_t* devices = GetPropertyString(L"paths.ExternalDevicePath");
    const std::wstring list = devices ? devices : L"";
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        const std::wstring folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        if (std::wstring found = FindProgram(L"oo2pdf", folder); !found.empty())
            return found;
    }
    return {};
}

int ConvertWithOo2pdf(const std::wstring& document, const std::wstring& output, const std::wstring& filter,
                      std::wstring* loadError)
{
    if (loadError)
        loadError->clear();
    const std::wstring program = Oo2pdfPath();
    if (program.empty())
        return kCantOpenFile;
    // The converter may write a folder of its own beside the output, not the folder the
    // output goes to (other requests' files are there); its result is moved out after. The
    // folder carries our id, so what a killed process left is known for its own.
    const std::string outputNative = ToUtf8(output);
    const size_t slash = outputNative.rfind('/');
    std::string own = (slash == std::string::npos ? std::string(".") : outputNative.substr(0, slash)) + "/oo2pdf-" +
                      TempOwnerPart() + "-XXXXXX";
    if (!::mkdtemp(own.data())) {
        LogWarningf(L"oo2pdf: could not create process or process failed for file %ls: %ls", document.c_str(),
                    L"no folder for its output");
        return kExceptionCaught;
    }
    struct Remove {
        std::string folder;
        ~Remove() { CuRemoveDirectory(FromUtf8(folder), true); }
    } remove{own};
    const std::string converted = own + "/" + outputNative.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::vector<std::wstring> arguments{
        L"-i", Util::ChildProcess::PathArgument(document), L"-o", FromUtf8(converted), L"-x", filter};
    int exit = 0;
    std::string messages;
    try {
        const std::wstring soffice = OfficeProgramPath();
        const Util::ChildAccess access = Util::Oo2pdfAccess(document, FromUtf8(own), soffice);
        Util::ChildProcessPosix child(Util::ChildProcess::kStdOut, program, arguments, {L"VELUMI_SOFFICE=" + soffice},
                                      access);
        RunRecord record(child.GetProcessId());
        exit = child.Wait(ConverterSeconds());
        messages = ReadCaptured(child.GetStdOut());
    } catch (const Util::BaseException& e) {
        LogWarningf(L"oo2pdf: could not create process or process failed for file %ls: %ls", document.c_str(),
                    e.GetMessageText());
        return kExceptionCaught;
    }
    if (exit == Util::ChildProcess::kTimedOut) {
        LogWarningf(L"Timed out waiting for oo2pdf to return - process aborted.");
        return kLockTimedOut;
    }
    if (exit == Util::ChildProcess::kMemoryBudgetPassed) {
        LogErrorf(L"oo2pdf's memory passed local.ProgramMemoryBudget converting %ls; it was ended.", document.c_str());
        return exit;
    }
    if (exit != 0) {
        LogWarningf(L"oo2pdf returned error %d: %ls", exit, FromUtf8(messages).c_str());
        if (exit == kOo2pdfLoadError && loadError)
            *loadError = LoadErrorOf(messages);
        return kFileMangled;
    }
    // A missing result is the caller's to see, as before; a link or any other thing in
    // place of the file is refused (read through, it would be a file of the host's).
    if (!IsPlainOutput(converted, L"oo2pdf") && errno != ENOENT)
        return kFileMangled;
    std::rename(converted.c_str(), outputNative.c_str());
    if (!messages.empty())
        LogWarningf(L"oo2pdf - no error for file %ls but stdout is: %ls", document.c_str(), FromUtf8(messages).c_str());
    return 0;
}

int KillOfficeServer()
{
    std::set<int> groups;
    {
        std::lock_guard<std::mutex> hold(g_runsLock);
        groups = g_runs;
    }
    if (groups.empty())
        LogInfof(L"Didn't kill process - office server wasn't running.");
    for (int group : groups) {
        if (group > 0 && ::kill(-group, SIGKILL) == 0)
            LogInfof(L"Successfully killed %ls.", L"soffice");
        else
            LogInfof(L"Couldn't kill the %ls process directly.", L"soffice");
    }
    return 0; // each run's profile goes with its run, its lock with it
}

int CountOfficeDocument(int threshold)
{
    if (threshold < 1)
        return 0;
    const std::string path = ToUtf8(NativePathOf(L"temp:/OFFICOUNT.TXT"));
    if (path.empty())
        return 1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 16;
    int locked = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        locked = ::fcntl(fd, F_OFD_SETLK, &range);
        if (locked == 0)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (locked != 0) {
        LogWarningf(L"Couldn't lock counter file - error %d", errno);
        ::close(fd);
        return 0;
    }
    char record[17] = {};
    const ssize_t got = ::pread(fd, record, 16, 0);
    long count = got > 0 ? std::strtol(record, nullptr, 10) : 0;
    bool restart = false;
    if (count >= threshold) {
        LogInfof(L"Max doc count reached - restarting office server.");
        count = 0;
        restart = true;
    }
    char next[17] = {};
    std::snprintf(next, sizeof next, "%-15ld", std::clamp<long>(count + 1, 0, 999999999999999L));
    if (::pwrite(fd, next, 16, 0) != 16)
        LogWarningf(L"Couldn't write counter file - error %d", errno);
    range.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &range);
    ::close(fd);
    if (restart)
        KillOfficeServer();
    return 0;
}

void RemoveOfficeProfile()
{
    std::lock_guard<std::mutex> hold(g_profileLock);
    if (!g_pristine.empty() && g_pristineOwner == ::getpid())
        CuRemoveDirectory(FromUtf8(g_pristine), true); // the user's clean profile stays
    g_pristine.clear();
    g_pristineOwner = 0;
}

// ---- Shared with the converter program -----------------------------------------------------

bool WriteOfficeProfile(const std::string& nativeFolder)
{
    return WriteSettingsFile(nativeFolder, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                                           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                                           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
                                               ProfileSettingItems() + "</oor:items>\n");
}

std::string FileUrl(const std::string& nativePath)
{
    static const char* kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : nativePath) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

} // namespace oxsdk
