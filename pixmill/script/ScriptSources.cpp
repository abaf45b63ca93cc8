#include "pixmill/script/ScriptSources.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/stream/EncrScriptFile.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/PathMessage.h"
#include "pixmill/foundation/vfs/PiffFile.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

std::wstring ExtensionOf(const std::wstring& path) { return CuPath(path, L'/').GetFileExtension(); }

bool HasExtension(const std::wstring& path, const wchar_t* extension)
{
    return CuCompareNoCase(ExtensionOf(path).c_str(), extension) == 0;
}

std::wstring WithExtension(const std::wstring& path, const wchar_t* extension)
{
    return path.substr(0, path.size() - ExtensionOf(path).size()) + extension;
}

// Copies the path with its null when it fits the engine's buffer.
jsebool CopyFound(const std::wstring& path, wchar_t* buffer, unsigned bufferLength)
{
    if (path.empty() || path.size() > bufferLength)
        return 0;
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

// ---- Link libraries -------------------------------------------------------------------

Util::PlainMutex gWorkingFolderLock;
std::wstring gWorkingFolder GUARDED_BY(gWorkingFolderLock);

std::wstring WorkingFolder()
{
    Util::PlainLock guard(gWorkingFolderLock);
    return gWorkingFolder;
}

std::wstring SpecifierOf(const std::wstring& qualified)
{
    size_t colon = qualified.find(L':');
    return colon == std::wstring::npos ? std::wstring() : qualified.substr(0, colon);
}

// Executable mounts that hold scripts or files the engine writes: never code to load.
bool IsScriptOnlyMount(const std::wstring& specifier)
{
    for (const wchar_t* name : {L"scripts", L"sys", L"temp"}) {
        if (CuCompareNoCase(specifier.c_str(), name) == 0)
            return true;
    }
    return false;
}

bool IsLocalNativeKind(const FileSystemKind* kind)
{
    return kind == VirtualFileSystem::builtInNativeKind() || kind == VirtualFileSystem::virtualNativeKind();
}

// The candidates of a link name: as written, with its extension replaced by ".xdv"
// when it has a '.', then with ".xdv" appended.
std::array<std::wstring, 3> LinkCandidates(const std::wstring& path)
{
    std::array<std::wstring, 3> list{path, std::wstring(), path + L".xdv"};
    size_t dot = path.rfind(L'.');
    if (dot != std::wstring::npos)
        list[1] = path.substr(0, dot) + L".xdv";
    return list;
}

std::wstring FirstExisting(const std::array<std::wstring, 3>& candidates, bool (*exists)(const std::wstring&))
{
    for (const std::wstring& c : candidates) {
        if (!c.empty() && exists(c))
            return c;
    }
    return std::wstring();
}

bool VirtualExists(const std::wstring& path) { return VirtualFileSystem::exists(path.c_str()); }

bool NativeExists(const std::wstring& path)
{
    struct stat info {};
    return ::stat(CuWideToUtf8String(path).c_str(), &info) == 0;
}

// The native path of a library on a mount, or empty (with a warning when the mount is
// not one to load code from).
std::wstring NativeLibraryOnMount(const std::wstring& found)
{
    FileSystemKind* kind = nullptr;
    bool writable = false;
    bool executable = false;
    if (VirtualFileSystem::resolve(found.c_str(), L"r", &kind, nullptr, &writable, &executable) != kErrNone) {
        Log::Warning(L"No file system for native path %ls", found.c_str());
        return std::wstring();
    }
    if (!IsLocalNativeKind(kind)) {
        Log::Warning(L"Link library %ls refused: code is loaded only from local folders", found.c_str());
        return std::wstring();
    }
    if (!executable || writable || IsScriptOnlyMount(SpecifierOf(found))) {
        Log::Warning(L"Link library %ls refused: its mount is not a folder of script extensions", found.c_str());
        return std::wstring();
    }
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(found.c_str(), native, L"devices") || native.empty())
        return std::wstring();
    return native;
}

// A plain file name in the runner's working folder, when the runner set one.
std::wstring NativeLibraryInWorkingFolder(const wchar_t* name)
{
    std::wstring folder = WorkingFolder();
    std::wstring plain = name;
    if (folder.empty() || plain.empty() || plain.find_first_of(L"/\\:") != std::wstring::npos || plain == L"." ||
        plain == L"..")
        return std::wstring();
    return FirstExisting(LinkCandidates(folder + L"/" + plain), NativeExists);
}

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool OwnedByUsOrRoot(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// ---- Libraries a script could have written ---------------------------------------------

Util::PlainMutex gInstallationTreeLock;
std::string gInstallationTree GUARDED_BY(gInstallationTreeLock);
bool gInstallationTreeSet GUARDED_BY(gInstallationTreeLock) = false;

std::string RealPathOf(const std::string& path)
{
    MallocHolder<char> real(::realpath(path.c_str(), nullptr));
    return real ? std::string(real.get()) : std::string();
}

// The tree the program was installed in: three levels above the program (the folder that
// holds bin/, Properties/ and Devices/ of an installation or a build).
std::string DefaultInstallationTree()
{
    std::string program = RealPathOf("/proc/self/exe");
    for (int level = 0; level < 3 && !program.empty(); ++level) {
        const size_t slash = program.rfind('/');
        program = slash == std::string::npos || slash == 0 ? std::string() : program.substr(0, slash);
    }
    return program;
}

std::string InstallationTree()
{
    Util::PlainLock guard(gInstallationTreeLock);
    if (!gInstallationTreeSet) {
        gInstallationTree = DefaultInstallationTree();
        gInstallationTreeSet = true;
    }
    return gInstallationTree;
}

bool RealPathUnder(const std::string& path, const std::string& folder)
{
    if (folder.empty())
        return false;
    if (folder == "/")
        return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// True when the file lies below a folder that a writable mount reaches: a script may
// have written it there under any other mount's name. Folders are told apart by device
// and inode, walking up from the file, so no second name of a writable folder (a bind
// mount, which real paths do not see through) passes.
bool InWritableMountReach(const std::string& file)
{
    std::vector<std::pair<dev_t, ino_t>> writable;
    for (const std::wstring& folder : VirtualFileSystem::writableNativeFolders()) {
        struct stat info {};
        if (::stat(CuWideToUtf8String(folder).c_str(), &info) == 0)
            writable.emplace_back(info.st_dev, info.st_ino);
    }
    std::string at = file;
    for (size_t slash = at.rfind('/'); slash != std::string::npos && !at.empty(); slash = at.rfind('/')) {
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 &&
            std::find(writable.begin(), writable.end(), std::make_pair(info.st_dev, info.st_ino)) != writable.end())
            return true;
        if (at == "/")
            break;
    }
    return false;
}

bool WeMayWrite(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Code that this process could have written (or replaced) is loaded only from the
// installation tree, and never from where a writable mount reaches.
bool MayHaveBeenWrittenByScripts(const std::string& file, const std::string& folder, std::wstring& why)
{
    if (InWritableMountReach(file)) {
        why = L"it lies in a folder that scripts can write";
        return true;
    }
    if ((WeMayWrite(file) || WeMayWrite(folder)) && !RealPathUnder(file, InstallationTree())) {
        why = L"it or its folder can be written by this process outside the installation";
        return true;
    }
    return false;
}

} // namespace

// ---- Reading script files -----------------------------------------------------------

void ScriptFileReader::StreamRelease::operator()(Util::Stream* stream) const
{
    if (stream)
        stream->Release();
}

ScriptFileReader::ScriptFileReader(const wchar_t* path) : m_path(path), m_native(path, L"read")
{
    try {
        if (IsEncipheredScriptPath(path))
            m_stream.reset(new Util::EncrScriptFile(m_native.nativePath()));
        else
            m_stream.reset(new PiffFile(path, L"rb"));
    } catch (const Util::BaseException& e) {
        Rethrow(e);
    }
    m_reader = std::make_unique<Util::StreamBuffer>(m_stream.get(), kBufferBytes);
}

bool ScriptFileReader::ReadLine(std::wstring& line)
{
    try {
        return m_reader->ReadLine(line);
    } catch (const Util::BaseException& e) {
        Rethrow(e);
    }
}

// The enciphered reader names the native file; a script's author knows it by its virtual
// path and mount, as a load names a file.
void ScriptFileReader::Rethrow(const Util::BaseException& e) const
{
    std::wstring text = e.GetMessageText();
    const std::wstring native = m_native.nativePath() ? m_native.nativePath() : L"";
    const size_t at = native.empty() ? std::wstring::npos : text.find(native);
    if (at == std::wstring::npos)
        throw;
    const std::wstring shown = VirtualFileSystem::messagePath(m_path.c_str(), L"read");
    text.replace(at, native.size(),
                 shown + L" (mount " + VirtualFileSystem::messageMount(m_path.c_str(), L"read") + L")");
    throw Util::BaseException(L"%ls", text.c_str());
}

ScriptFileReader::~ScriptFileReader() = default;

bool IsEncipheredScriptPath(const std::wstring& path)
{
    return HasExtension(path, L".dcb") || HasExtension(path, L".dce");
}

namespace {

jsebool OpenSource(jseContext cx, jseSourceRecord* source)
{
    if (!source->name || !VirtualFileSystem::exists(source->name))
        return 0;
    try {
        source->loaderData = new ScriptFileReader(source->name);
    } catch (const Util::BaseException& e) {
        ReportScriptError(cx, L"Could not open script %ls - %ls", source->name, e.GetMessageText());
        return 0;
    }
    source->text = nullptr;
    return 1;
}

jsebool NextLine(jseContext cx, jseSourceRecord* source)
{
    auto* reader = static_cast<ScriptFileReader*>(source->loaderData);
    if (!reader)
        return 0;
    std::wstring line;
    try {
        if (!reader->ReadLine(line))
            return 0;
    } catch (const Util::BaseException& e) {
        ReportScriptError(cx, L"Could not read line %d of %ls - %ls", static_cast<int>(source->lineNumber),
                          source->name ? source->name : L"", e.GetMessageText());
        return 0;
    }
    wchar_t* copy = HostHeapWcsDup(line.c_str());
    if (!copy)
        return 0;
    HostHeapFree(source->text);
    source->text = copy;
    return 1;
}

jsebool CloseSource(jseSourceRecord* source)
{
    delete static_cast<ScriptFileReader*>(source->loaderData);
    source->loaderData = nullptr;
    HostHeapFree(source->text);
    source->text = nullptr;
    return 1;
}

} // namespace

jsebool ScriptSourceLoader(jseContext cx, jseSourceRecord* source, int operation)
{
    return Util::GuardValue<jsebool>(0, [&]() -> jsebool {
        if (!source)
            return 0;
        switch (operation) {
        case jseSourceOpen:
            return OpenSource(cx, source);
        case jseSourceNextLine:
            return NextLine(cx, source);
        case jseSourceClose:
            return CloseSource(source);
        default:
            return 1;
        }
    });
}

namespace {

using Stamp = std::array<uint64_t, 4>;

// The version of the file the finder found last on this thread. The engine asks for a
// found file's version right after finding it, both when it compiles and when it checks
// what it compiled, so one look at the file answers both; the version is taken once.
struct FoundVersion {
    std::wstring path;
    Stamp stamp{};
};
thread_local std::optional<FoundVersion> tFoundVersion;

Stamp StampFrom(const struct stat& record)
{
    const auto nanoseconds = [](const timespec& t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec); };
    return {nanoseconds(record.st_mtim), nanoseconds(record.st_ctim), uint64_t(record.st_size),
            uint64_t(record.st_ino) ^ (uint64_t(record.st_dev) << 48)};
}

// The script files of native mounts this thread found, with where they were and their
// version. A server's worker looks for the same few files in every request; the full look
// (the mount's folder opened, the path walked beneath it) is made again only when the
// mount, the native place or the file's version changed.
struct KnownFile {
    std::wstring native;
    Stamp stamp{};
};
thread_local std::unordered_map<std::wstring, KnownFile> tKnownFiles;
constexpr size_t kMaxKnownFiles = 256;

// The path qualified as a read qualifies it, when it lies on a native mount.
bool OnNativeMount(const wchar_t* path, std::wstring& qualified)
{
    VirtualFileSystem::qualifyPath(path, VirtualFileSystem::defaultSpecifierForMode(L"r"), false, qualified);
    FileSystemKind* kind = nullptr;
    return VirtualFileSystem::resolve(qualified.c_str(), L"r", &kind, nullptr, nullptr, nullptr) == kErrNone &&
           kind == VirtualFileSystem::virtualNativeKind();
}

// The version of a known file when the path still leads to the same native file, as the
// full look would find it (the same mount kind and folder choice), and that file is still
// the one known: same device, inode, size and times. Tells dependency tracking nothing.
bool StillKnown(const wchar_t* path, Stamp& stamp)
{
    auto known = tKnownFiles.find(path);
    if (known == tKnownFiles.end())
        return false;
    bool same = false;
    try {
        std::wstring qualified;
        VirtualFileSystem::NativeTarget target;
        struct stat record;
        same = OnNativeMount(path, qualified) && VirtualFileSystem::resolveNativeTarget(qualified.c_str(), target) &&
               target.native() == known->second.native && CuStat(known->second.native.c_str(), &record) == 0 &&
               S_ISREG(record.st_mode) && StampFrom(record) == known->second.stamp;
    } catch (...) {
        same = false; // the full look answers as it always did
    }
    if (!same) {
        tKnownFiles.erase(known);
        return false;
    }
    stamp = known->second.stamp;
    return true;
}

bool KnownStamp(const wchar_t* path, Stamp& stamp)
{
    if (!StillKnown(path, stamp))
        return false;
    VirtualFileSystem::reportAccess(path, L"r");
    return true;
}

bool StampOf(const wchar_t* path, Stamp& stamp)
{
    if (KnownStamp(path, stamp))
        return true;
    wchar_t* native = nullptr;
    if (VirtualFileSystem::acquireNativeFile(&native, path, L"r") != kErrNone || !native)
        return false;
    const std::wstring nativePath = native;
    struct stat record;
    const bool found = CuStat(native, &record) == 0 && S_ISREG(record.st_mode);
    // Given back as a read, so dependency tracking counts the file as when it is opened.
    VirtualFileSystem::releaseNativeFile(native, path, L"r");
    if (!found)
        return false;
    stamp = StampFrom(record);
    std::wstring qualified;
    if (OnNativeMount(path, qualified)) {
        if (tKnownFiles.size() >= kMaxKnownFiles)
            tKnownFiles.clear();
        tKnownFiles[path] = KnownFile{nativePath, stamp};
    }
    return true;
}

// Whether an include's candidate file is there; a regular file's version is kept for the
// engine's question that follows.
bool CandidateExists(const std::wstring& path)
{
    Stamp stamp;
    if (StampOf(path.c_str(), stamp)) {
        tFoundVersion = FoundVersion{path, stamp};
        return true;
    }
    return VirtualFileSystem::exists(path.c_str());
}

} // namespace

bool KnownScriptFileExists(const wchar_t* path)
{
    if (!path)
        return false;
    std::wstring qualified;
    VirtualFileSystem::qualifyPath(path, VirtualFileSystem::defaultSpecifierForMode(L"r"), false, qualified);
    Stamp stamp;
    return StillKnown(qualified.c_str(), stamp);
}

jsebool ScriptSourceStamp(jseContext, const wchar_t* path, uint64_t stamp[4])
{
    return Util::GuardValue<jsebool>(0, [&]() -> jsebool {
        std::optional<FoundVersion> found;
        found.swap(tFoundVersion);
        if (!path || !stamp)
            return 0;
        Stamp version;
        if (found && found->path == path)
            version = found->stamp;
        else if (!StampOf(path, version))
            return 0;
        std::copy(version.begin(), version.end(), stamp);
        return 1;
    });
}

// ---- Finding script files and libraries ---------------------------------------------

std::wstring FindIncludePath(const wchar_t* name)
{
    tFoundVersion.reset();
    std::wstring path;
    VirtualFileSystem::qualifyPath(name, L"scripts", false, path);
    if (HasExtension(path, L".dct")) {
        if (CandidateExists(path))
            return path;
        std::wstring enciphered = WithExtension(path, L".dcb");
        return CandidateExists(enciphered) ? enciphered : std::wstring();
    }
    if (IsEncipheredScriptPath(path)) {
        std::wstring plain = WithExtension(path, L".dct");
        if (CandidateExists(plain))
            return plain;
    }
    return CandidateExists(path) ? path : std::wstring();
}

std::wstring FindLinkLibrary(const wchar_t* name)
{
    std::wstring path;
    VirtualFileSystem::qualifyPath(name, L"devices", false, path);
    std::wstring found = FirstExisting(LinkCandidates(path), VirtualExists);
    std::wstring native = found.empty() ? NativeLibraryInWorkingFolder(name) : NativeLibraryOnMount(found);
    if (native.empty())
        return native;
    std::wstring why;
    std::wstring real;
    if (!NativeLibraryIsSafe(native, why, &real)) {
        Log::Warning(L"Link library %ls refused: %ls", native.c_str(), why.c_str());
        return std::wstring();
    }
    return real;
}

namespace {

// The name qualified on the mount of specifier, or (false) why it cannot be used there.
bool SearchPath(const wchar_t* name, const wchar_t* specifier, std::wstring& path)
{
    if (VirtualFileSystem::checkPathForUse(VirtualFileSystem::messagePath(name, specifier).c_str(), false, path) !=
        kErrNone)
        return false;
    VirtualFileSystem::qualifyPath(name, specifier, false, path);
    return true;
}

// Where an include of the name is looked for, as virtual paths; or why it cannot be.
std::wstring IncludeSearchText(const wchar_t* name)
{
    std::wstring path;
    if (!SearchPath(name, L"scripts", path))
        return path;
    std::wstring other;
    if (HasExtension(path, L".dct"))
        other = WithExtension(path, L".dcb");
    else if (IsEncipheredScriptPath(path))
        other = WithExtension(path, L".dct");
    return L"looked for " + (other.empty() ? path : path + L" and " + other);
}

// Whether an installed device adds a script class library of this name: its classes are
// in every run already, so a #link of it has nothing to load.
bool IsDeviceScriptLibrary(const wchar_t* name)
{
    for (const ScriptLibraryDescriptor* library : RegisteredScriptLibraries())
        if (library->name && CuCompareNoCase(library->name, name) == 0)
            return true;
    for (const PendingScriptLibrary& library : PendingScriptLibraries())
        if (CuCompareNoCase(library.name.c_str(), name) == 0)
            return true;
    return false;
}

// Where a link library of the name is looked for: its virtual paths with the native folder
// they lie in, and the runner's working folder; or why the name cannot be used.
std::wstring LinkSearchText(const wchar_t* name)
{
    std::wstring path;
    if (!SearchPath(name, L"devices", path))
        return path;
    std::vector<std::wstring> shown;
    for (const std::wstring& candidate : LinkCandidates(path))
        if (!candidate.empty() && std::find(shown.begin(), shown.end(), candidate) == shown.end())
            shown.push_back(candidate);
    std::wstring text = L"looked for " + shown.front();
    for (size_t i = 1; i < shown.size(); ++i)
        text += (i + 1 == shown.size() ? L" and " : L", ") + shown[i];
    std::wstring native;
    if (VirtualFileSystem::getNativePath(path.c_str(), native, L"devices") && !native.empty()) {
        const size_t slash = native.rfind(L'/');
        text += L" in the folder " + (slash == std::wstring::npos || slash == 0 ? native : native.substr(0, slash));
    }
    const std::wstring plain = name;
    const std::wstring folder = WorkingFolder();
    if (!folder.empty() && !plain.empty() && plain.find_first_of(L"/\\:") == std::wstring::npos)
        text += L" and in the working folder " + folder;
    return text;
}

} // namespace

jsebool ScriptFileFinder(jseContext cx, const wchar_t* name, wchar_t* buffer, unsigned bufferLength, jsebool linkFlag)
{
    return Util::GuardValue<jsebool>(0, [&]() -> jsebool {
        if (!name || !buffer)
            return 0;
        try {
            if (linkFlag) {
                if (CopyFound(FindLinkLibrary(name), buffer, bufferLength))
                    return 1;
                if (IsDeviceScriptLibrary(name)) {
                    // Found with nothing to load: the script goes on, its class is there.
                    Log::Warning(L"#link \"%ls\": the class comes with an installed device and needs no link "
                                 L"library",
                                 name);
                    buffer[0] = L'\0';
                    return 1;
                }
                const std::wstring where = LinkSearchText(name).substr(0, bufferLength);
                std::wmemcpy(buffer, where.c_str(), where.size() + 1);
                return 0;
            }
            std::wstring refusal;
            const bool usable =
                VirtualFileSystem::checkPathForUse(VirtualFileSystem::messagePath(name, L"scripts").c_str(), false,
                                                   refusal) == kErrNone;
            if (usable && CopyFound(FindIncludePath(name), buffer, bufferLength))
                return 1;
            // Where it was looked for, as virtual paths, for the engine's message.
            const std::wstring where = IncludeSearchText(name).substr(0, bufferLength);
            std::wmemcpy(buffer, where.c_str(), where.size() + 1);
            return 0;
        } catch (const Util::BaseException& e) {
            ReportScriptError(cx, L"Exception searching for '%ls': %ls", name, e.GetMessageText());
            return 0;
        }
    });
}

void SetScriptLinkInstallationTree(const std::wstring& folder)
{
    std::string real = folder.empty() ? DefaultInstallationTree() : RealPathOf(CuWideToUtf8String(folder));
    Util::PlainLock guard(gInstallationTreeLock);
    gInstallationTree = real;
    gInstallationTreeSet = true;
}

std::wstring ScriptLinkInstallationTree() { return CuUtf8ToWideString(InstallationTree()); }

void SetScriptLinkWorkingFolder(const std::wstring& folder)
{
    Util::PlainLock guard(gWorkingFolderLock);
    gWorkingFolder = folder;
}

bool NativeLibraryIsSafe(const std::wstring& nativePath, std::wstring& why, std::wstring* realPath)
{
    // Links are followed first: what is judged is the file the loader will map.
    MallocHolder<char> real(::realpath(CuWideToUtf8String(nativePath).c_str(), nullptr));
    std::string file = real ? real.get() : std::string();
    struct stat info {};
    if (file.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = L"not a regular file";
        return false;
    }
    if (WritableByOthers(info) || !OwnedByUsOrRoot(info)) {
        why = L"the file may be changed by other users";
        return false;
    }
    std::string folder = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || WritableByOthers(folderInfo) || !OwnedByUsOrRoot(folderInfo)) {
        why = L"its folder may be changed by other users";
        return false;
    }
    if (MayHaveBeenWrittenByScripts(file, folder, why))
        return false;
    if (realPath)
        *realPath = CuUtf8ToWideString(file);
    return true;
}
