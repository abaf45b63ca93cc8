#include "pixmill/media/devicehost/DeviceLoader.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Under AddressSanitizer a device stays mapped after it is unloaded: the leak check at exit
// walks the dynamic thread-local blocks of every module it saw and faults on those of a
// closed one (gcc 12's runtime on glibc 2.36), and a leak report needs the device's symbols.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeepMapped = RTLD_NODELETE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kKeepMapped = RTLD_NODELETE;
#else
constexpr int kKeepMapped = 0;
#endif
#else
constexpr int kKeepMapped = 0;
#endif

struct DeviceRecord {
    void* module = nullptr;
    void* loaderModule = nullptr; // the loader library that handed the module over, or null
    OxSDKDeviceEntrypointProc entry = nullptr;
    std::wstring path;
    std::wstring name;
    int rank = 0; // place in the load order a load of every device at start gives
};

// A device left for its first use, and what its manifest row says it registers.
struct PendingDevice {
    std::wstring folder;
    std::string fileName;
    std::wstring name;
    int rank = 0;
    std::set<std::wstring> keys;                 // without case
    std::vector<std::wstring> commands;          // the command names as registered
    std::vector<PendingScriptLibrary> libraries; // its script libraries, as registered
    std::vector<ErrorCode> errorClasses;         // kept at start for its error tables
    bool done = false;                           // loaded, declined or failed: asked for once
};

struct DeviceHost {
    Util::PlainMutex lock; // the table is read by information listings on other threads
    std::vector<DeviceRecord> devices GUARDED_BY(lock);
    // Set once by the program before devices load, then only read.
    std::wstring applicationName;
    ApplicationInfo application{nullptr, 0};
    // The runner's pending devices, in rank order; written on the thread that looks
    // things up while any is pending (the runner's one script thread), see the header.
    std::vector<PendingDevice> pending;
    const SuiteHeader* host = nullptr;
    bool lazy = false;
    bool recording = false;
    int loadingRank = 0;
    bool loadingLate = false;     // the device loading was pending
    std::thread::id lookupThread; // the thread that loaded the devices: the only one to load late
};

// What one device's load registered, while the recording host loads it.
struct Recording {
    std::set<std::wstring> keys;
    std::set<std::wstring> effects;
    int errorTables = 0;
};
Recording* g_recording = nullptr; // the recording host's start thread only

DeviceHost& Host()
{
    static DeviceHost host;
    return host;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The latest dlerror text, never null.
std::wstring DlErrorText()
{
    const char* text = dlerror();
    return CuWidePath(text ? text : "unknown error");
}

bool ModeWritableByOthers(const std::string& path)
{
    struct stat record {};
    return stat(path.c_str(), &record) == 0 && (record.st_mode & S_IWOTH);
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(1, '.') : path.substr(0, slash + 1);
}

// The real path of a file or folder, empty when it cannot be resolved.
std::string RealPath(const std::string& nativePath)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(nativePath.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// Native code that others could swap: the file, the folder it is named in or, through a
// link, the folder it really lies in is writable by users other than its owner and group.
// A file that is no link lies in its named folder's real folder, which one loading of the
// devices resolves once per folder (each resolution reads every component's link).
struct RealFolderCache {
    std::string named;
    std::string real;
};
RealFolderCache g_realFolder; // used by LoadDevices alone, on the thread that starts the engine

bool WritableByOthers(const std::string& nativePath)
{
    const std::string folder = FolderOf(nativePath);
    if (ModeWritableByOthers(nativePath) || ModeWritableByOthers(folder))
        return true;
    struct stat record {};
    if (lstat(nativePath.c_str(), &record) == 0 && !S_ISLNK(record.st_mode)) {
        if (folder != g_realFolder.named)
            g_realFolder = {folder, RealPath(folder)};
        return !g_realFolder.real.empty() && ModeWritableByOthers(g_realFolder.real);
    }
    const std::string real = RealPath(nativePath);
    return !real.empty() && ModeWritableByOthers(FolderOf(real));
}

bool Exists(const std::string& nativePath)
{
    struct stat record {};
    return stat(nativePath.c_str(), &record) == 0;
}

bool RefusedAsUnsafe(const std::wstring& path)
{
    if (!WritableByOthers(CuNativePath(path)))
        return false;
    Log::Warning(L"Device %ls refused: it or its folder can be written by others", path.c_str());
    return true;
}

bool HasDeviceExtension(const std::string& name)
{
    size_t dot = name.find_last_of('.');
    return dot != std::string::npos && CuCompareNoCase(CuWidePath(name.c_str() + dot).c_str(), L".pdv") == 0;
}

// The device file names of a folder, sorted so the load order does not depend on the
// file system's listing order.
std::vector<std::string> DeviceFileNames(const std::string& folder)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir.get())) {
        if (HasDeviceExtension(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The module of a device: through its loader library when one exists, else its own.
// Null when skipped; what went wrong is logged (a loader's skip is silent).
void* OpenDevice(const SuiteHeader* host, const std::wstring& path, void** loaderModule)
{
    std::wstring loaderPath = path;
    loaderPath += L'l';
    std::string nativeLoader = CuNativePath(loaderPath);
    if (Exists(nativeLoader)) {
        if (RefusedAsUnsafe(loaderPath))
            return nullptr;
        if (void* loader = dlopen(nativeLoader.c_str(), RTLD_NOW | RTLD_LOCAL | kKeepMapped)) {
            dlerror();
            auto entry =
                reinterpret_cast<OxSDKDeviceLoaderEntrypointProc>(dlsym(loader, "OxSDKDeviceLoaderEntrypoint"));
            if (!entry) {
                Log::Severe(L"Failed to load %ls because %ls", loaderPath.c_str(), DlErrorText().c_str());
                return nullptr; // the library stays loaded, as declined ones do
            }
            void* module = Util::GuardValue<void*>(nullptr, [&] { return entry(host, path.c_str()); });
            if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)) == 2)
                return nullptr;
            if (module)
                *loaderModule = loader;
            else
                Log::Severe(L"Failed to load %ls because %ls", path.c_str(), L"its loader library gave no module");
            return module;
        }
    }
    void* module = dlopen(CuNativePath(path).c_str(), RTLD_NOW | RTLD_LOCAL | kKeepMapped);
    if (!module)
        Log::Severe(L"Failed to load %ls because %ls", path.c_str(), DlErrorText().c_str());
    return module;
}

// Loads one device file; whether the device was kept.
bool LoadOne(const SuiteHeader* host, const std::wstring& folder, const std::string& fileName, int rank)
{
    DeviceHost& state = Host();
    std::wstring entryName = CuWidePath(fileName.c_str());
    std::wstring path = folder;
    path += entryName;
    Log::Info(L"Loading device %ls for %ls", entryName.c_str(),
              state.application.applicationName ? state.application.applicationName : L"");
    if (RefusedAsUnsafe(path))
        return false;
    {
        Util::PlainLock guard(state.lock);
        if (state.devices.size() >= kMaxDevices) {
            Log::Severe(L"%ls not loaded: %d devices are loaded already", path.c_str(), static_cast<int>(kMaxDevices));
            return false;
        }
    }
    void* loaderModule = nullptr;
    // The format table places a late device's formats where a load at start puts them.
    struct RankScope {
        int& slot;
        int saved;
        RankScope(int& target, int value) : slot(target), saved(target) { slot = value; }
        ~RankScope() { slot = saved; }
    } rankScope(state.loadingRank, rank);
    void* module = OpenDevice(host, path, &loaderModule);
    if (!module)
        return false;
    dlerror();
    auto entry = reinterpret_cast<OxSDKDeviceEntrypointProc>(dlsym(module, "OxSDKDeviceEntrypoint"));
    if (!entry) {
        Log::Severe(L"%ls is corrupted.", path.c_str());
        return false;
    }
    // A declined or failed device keeps its library: it may have left listeners behind.
    int result =
        Util::GuardErrorCode([&] { return entry(kDeviceLoad, const_cast<SuiteHeader*>(host), &state.application); });
    if (result == kDeviceDecline)
        return false;
    if (result != kDeviceKeep) {
        Log::Severe(L"%ls failed initialization: %ls", path.c_str(), CuGetErrorText(result));
        return false;
    }
    std::wstring name = entryName.substr(0, entryName.find_last_of(L'.'));
    {
        Util::PlainLock guard(state.lock);
        state.devices.push_back(DeviceRecord{module, loaderModule, entry, path, name, rank});
    }
    return true;
}

// `local.LoadedDevices`: the kept devices and the pending ones (which the recording host
// saw kept) in load order, so the value is the one a load of every device at start gives.
void PublishLoadedNames()
{
    DeviceHost& state = Host();
    std::vector<std::pair<int, std::wstring>> ranked;
    {
        Util::PlainLock guard(state.lock);
        for (const DeviceRecord& row : state.devices)
            ranked.emplace_back(row.rank, row.name);
    }
    for (const PendingDevice& row : state.pending) {
        if (!row.done)
            ranked.emplace_back(row.rank, row.name);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::wstring names;
    for (const auto& [rank, name] : ranked) {
        if (!names.empty())
            names += L';';
        names += name;
    }
    Props::PropertyTable* root = Props::GlobalRoot();
    if (!root)
        throw Util::BaseException(L"No properties dictionary for ForcePropertyValue");
    Props::SetValue(root, L"local.LoadedDevices", names.c_str(), true, true);
}

// ---- The manifest ----------------------------------------------------------------------
// A text file: the line kManifestHeader, then one line per device file in load order:
// name, size, modification time (seconds.nanoseconds), "lazy" or "eager", then the keys
// the device registers, fields separated by tabs.

constexpr const char* kManifestHeader = "velumi-device-manifest 1";
constexpr off_t kMaxManifestBytes = 1 << 20; // a hundred devices take a few kilobytes

struct ManifestRow {
    std::string size;
    std::string time;
    bool lazy = false;
    std::set<std::wstring> keys;
    std::vector<std::wstring> commands;
    std::vector<PendingScriptLibrary> libraries;
    int errorTables = 0;
};

// The kinds of key a manifest row may give (LateDevices.h).
bool KnownKeyKind(wchar_t kind)
{
    return kind == L'f' || kind == L'c' || kind == L'k' || kind == L'm' || kind == L'g' || kind == L'e';
}

// A script library's key "g:" name "/" global: adds the global to the row's library of
// that name (in the order the rows name them); false when the key has no global.
bool AddLibraryGlobal(std::vector<PendingScriptLibrary>& libraries, const std::wstring& key)
{
    const size_t slash = key.find(L'/', 2);
    if (slash == std::wstring::npos || slash == 2 || slash + 1 == key.size())
        return false;
    const std::wstring library = key.substr(2, slash - 2);
    auto found = std::find_if(libraries.begin(), libraries.end(),
                              [&](const PendingScriptLibrary& row) { return row.name == library; });
    if (found == libraries.end())
        found = libraries.insert(libraries.end(), PendingScriptLibrary{library, {}});
    found->globals.push_back(key.substr(slash + 1));
    return true;
}

std::wstring LowerKey(const std::wstring& key)
{
    std::wstring lower = key;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

// The staleness key of a file: its size and modification time; false when it cannot be read.
bool FileStamp(const std::string& path, std::string& size, std::string& time)
{
    struct stat record {};
    if (stat(path.c_str(), &record) != 0)
        return false;
    size = std::to_string(static_cast<long long>(record.st_size));
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(record.st_mtim.tv_sec),
                  static_cast<long>(record.st_mtim.tv_nsec));
    time = text;
    return true;
}

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// The rows of a folder's manifest by file name; empty without a manifest, and empty with
// a warning when it is damaged (every device then loads at start).
std::map<std::string, ManifestRow> ReadManifest(const std::string& folder)
{
    std::map<std::string, ManifestRow> rows;
    const std::string path = folder + kDeviceManifestName;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return rows;
    // Whoever may swap it could choose when devices load: the devices then load at start.
    if (WritableByOthers(path)) {
        Log::Warning(L"Device manifest %ls ignored: it or its folder can be written by others",
                     CuWidePath(path.c_str()).c_str());
        return rows;
    }
    struct stat record {};
    std::string line;
    bool damaged = stat(path.c_str(), &record) != 0 || record.st_size > kMaxManifestBytes || !std::getline(in, line) ||
                   line != kManifestHeader;
    while (!damaged && std::getline(in, line)) {
        std::vector<std::string> fields = SplitTabs(line);
        if (fields.size() < 4 || fields[0].empty() || !HasDeviceExtension(fields[0]) ||
            (fields[3] != "lazy" && fields[3] != "eager") || rows.count(fields[0])) {
            damaged = true;
            break;
        }
        ManifestRow& row = rows[fields[0]];
        row.size = fields[1];
        row.time = fields[2];
        row.lazy = fields[3] == "lazy";
        for (size_t i = 4; i < fields.size(); ++i) {
            std::wstring key = CuWidePath(fields[i].c_str());
            if (key.size() < 3 || key[1] != L':' || !KnownKeyKind(key[0]) ||
                (key[0] == L'g' && !AddLibraryGlobal(row.libraries, key))) {
                damaged = true;
                break;
            }
            row.keys.insert(LowerKey(key));
            if (key[0] == L'c')
                row.commands.push_back(key.substr(2));
            if (key[0] == L'g') // claimed by the global's name alone
                row.keys.insert(LowerKey(L"j:" + key.substr(key.find(L'/') + 1)));
            if (key[0] == L'e')
                ++row.errorTables;
        }
    }
    if (damaged) {
        Log::Warning(L"Device manifest %ls is damaged: every device loads at start", CuWidePath(path.c_str()).c_str());
        rows.clear();
    }
    return rows;
}

// Whether the device may wait: its row says lazy, its file is the one the row describes
// and it has no loader library (whose own checks must run at start).
bool MayWait(const std::map<std::string, ManifestRow>& rows, const std::string& folder, const std::string& fileName)
{
    auto row = rows.find(fileName);
    if (row == rows.end() || !row->second.lazy || Exists(folder + fileName + "l"))
        return false;
    std::string size, time;
    return FileStamp(folder + fileName, size, time) && size == row->second.size && time == row->second.time;
}

void LoadPending(PendingDevice& row)
{
    if (row.done)
        return;
    row.done = true; // first: a lookup made while the device loads does not load it again
    DeviceHost& state = Host();
    // As quiet as the loads at the runner's start, which show only warnings.
    auto logger = Log::GetGlobalLogger();
    const int32_t mask = logger ? logger->GetMask() : 0;
    if (logger)
        logger->SetMask(Log::LevelWarning);
    state.loadingLate = true;
    FillReservedErrorClasses(row.errorClasses); // its tables take the classes kept at start
    LoadOne(state.host, row.folder, row.fileName, row.rank);
    FillReservedErrorClasses({});
    state.loadingLate = false;
    if (logger)
        logger->SetMask(mask);
    SetDevicesPending(std::any_of(state.pending.begin(), state.pending.end(),
                                  [](const PendingDevice& other) { return !other.done; }));
    PublishLoadedNames();
}

// ---- What the tables below ask (LateDevices.h) ---------------------------------------

void LoadAllPending()
{
    for (PendingDevice& row : Host().pending)
        LoadPending(row);
}

void LoadClaiming(const std::wstring& key)
{
    const std::wstring lower = LowerKey(key);
    for (PendingDevice& row : Host().pending) {
        if (!row.done && row.keys.count(lower))
            LoadPending(row);
    }
}

std::vector<std::wstring> PendingCommands()
{
    std::vector<std::wstring> names;
    for (const PendingDevice& row : Host().pending) {
        if (!row.done)
            names.insert(names.end(), row.commands.begin(), row.commands.end());
    }
    return names;
}

std::vector<PendingScriptLibrary> PendingLibraries()
{
    std::vector<PendingScriptLibrary> libraries;
    for (const PendingDevice& row : Host().pending) {
        if (!row.done)
            libraries.insert(libraries.end(), row.libraries.begin(), row.libraries.end());
    }
    return libraries;
}

int RankLoading() { return Host().loadingRank; }

bool PendingLoading() { return Host().loadingLate; }

void NoteName(const std::wstring& key, bool taken)
{
    if (!g_recording)
        return;
    // An error table's key is its place among the device's tables.
    g_recording->keys.insert(key == L"e:" ? key + std::to_wstring(++g_recording->errorTables) : key);
    if (taken) // which registration wins would depend on the order of the loads
        g_recording->effects.insert(L"name taken: " + key);
}

const LateDeviceHost kLateDeviceHost = {LoadAllPending, LoadClaiming, PendingCommands, RankLoading,
                                        PendingLoading, NoteName,     PendingLibraries};

// The "Devices" section of the engine's "info" text.
void AppendDeviceListing(std::wstring& text, const ParamSet&)
{
    LoadPendingDevices();
    std::vector<LoadedDeviceInfo> devices = LoadedDeviceInfos();
    text += devices.empty() ? L"\nNo Active OxSDK Devices\n" : L"\nActive OxSDK Devices:\n";
    for (const LoadedDeviceInfo& device : devices)
        WStringAppendFormat(text, L"  Device: %ls\n    Version: %ls\n    Description: %ls\n\n", device.name.c_str(),
                            device.version.c_str(), device.description.c_str());
}

// A file-system kind or mount not found: loaded from the thread that loaded the devices
// (the runner's script thread), as the other lookups are; other threads (logging, the
// runner's helpers) find what is there.
void LoadForFileSystemLookup(char what, const wchar_t* name)
{
    if (!DevicesPending() || std::this_thread::get_id() != Host().lookupThread)
        return;
    if (what == 'k')
        LoadDevicesForKind(name);
    else
        LoadDevicesForMount(name);
}

} // namespace

void InitDeviceHost()
{
    Host();
    VirtualFileSystem::setLookupMissHook(LoadForFileSystemLookup);
    SetLateDeviceHost(&kLateDeviceHost);
    AddEngineInfoSection(L"Devices", AppendDeviceListing);
}

std::wstring ProgramFolder()
{
    std::string buffer(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return {};
    buffer.resize(static_cast<size_t>(length));
    return CuWidePath(buffer.substr(0, buffer.find_last_of('/') + 1).c_str());
}

void LoadDevices(const wchar_t* folder)
{
    const SuiteHeader* host = InitSuites();
    if (!host)
        return;
    DeviceHost& state = Host();
    state.host = host;
    SetLateDeviceHost(&kLateDeviceHost);
    if (state.recording)
        return;
    g_realFolder = {}; // a folder's link may have changed since the last loading
    state.lookupThread = std::this_thread::get_id();
    state.pending.clear();
    SetDevicesPending(false);
    // The setting may list several folders (";"): each is loaded in turn.
    const std::wstring list = folder ? std::wstring(folder) : ProgramFolder();
    int rank = 0;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        std::wstring base = list.substr(start, end - start);
        start = end + 1;
        if (base.empty())
            continue;
        base = CuMakePath(base, true, L'/');
        if (base.back() != L'/')
            base += L'/';
        const std::string nativeBase = CuNativePath(base);
        const std::map<std::string, ManifestRow> rows =
            state.lazy ? ReadManifest(nativeBase) : std::map<std::string, ManifestRow>();
        for (const std::string& fileName : DeviceFileNames(nativeBase)) {
            ++rank;
            if (MayWait(rows, nativeBase, fileName)) {
                std::wstring entryName = CuWidePath(fileName.c_str());
                const ManifestRow& row = rows.at(fileName);
                PendingDevice device{base,          fileName, entryName.substr(0, entryName.find_last_of(L'.')),
                                     rank,          row.keys, row.commands,
                                     row.libraries, {}};
                for (int table = 0; table < row.errorTables; ++table)
                    device.errorClasses.push_back(ReserveErrorClass());
                state.pending.push_back(std::move(device));
                continue;
            }
            LoadOne(host, base, fileName, rank);
        }
    }
    SetDevicesPending(!state.pending.empty());
    PublishLoadedNames();
}

void SetLazyDeviceLoading(bool lazy) { Host().lazy = lazy; }

void SetRecordingDeviceHost(bool recording) { Host().recording = recording; }

bool DeviceHostRecording() { return g_recording != nullptr; }

void NoteDeviceEffect(const wchar_t* what)
{
    if (g_recording)
        g_recording->effects.insert(what);
}

int WriteDeviceManifestFor(const std::wstring& folder)
{
    DeviceHost& state = Host();
    std::wstring base = CuMakePath(folder, true, L'/');
    if (base.back() != L'/')
        base += L'/';
    const std::string nativeBase = CuNativePath(base);
    std::ostringstream out;
    out << kManifestHeader << '\n';
    int rank = 0;
    for (const std::string& fileName : DeviceFileNames(nativeBase)) {
        std::string size, time;
        if (!FileStamp(nativeBase + fileName, size, time))
            continue;
        Recording recording;
        g_recording = &recording;
        const bool kept = state.host && LoadOne(state.host, base, fileName, ++rank);
        g_recording = nullptr;
        // A device that registers nothing here may find what it needs elsewhere (an
        // outside program), and one that declines here does its work at start.
        const bool lazy = kept && recording.effects.empty() && !recording.keys.empty();
        out << fileName << '\t' << size << '\t' << time << '\t' << (lazy ? "lazy" : "eager");
        for (const std::wstring& key : recording.keys)
            out << '\t' << CuNativePath(key);
        out << '\n';
        for (const std::wstring& effect : recording.effects)
            Log::Info(L"Device %ls loads at start: %ls", CuWidePath(fileName.c_str()).c_str(), effect.c_str());
    }
    const std::string path = nativeBase + kDeviceManifestName;
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush())
            return 1;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : 1;
}

void UnloadDevices()
{
    DeviceHost& state = Host();
    state.pending.clear();
    SetDevicesPending(false);
    std::vector<DeviceRecord> devices;
    {
        Util::PlainLock guard(state.lock);
        devices.swap(state.devices);
    }
    for (auto row = devices.rbegin(); row != devices.rend(); ++row) {
        Util::GuardErrorCode([&] { return row->entry(kDeviceUnload, nullptr, nullptr); });
        dlclose(row->module);
        if (row->loaderModule)
            dlclose(row->loaderModule);
    }
}

namespace {

// The kept devices in load order (a late device by its rank).
std::vector<DeviceRecord> DevicesByRank()
{
    LoadPendingDevices();
    DeviceHost& state = Host();
    std::vector<DeviceRecord> devices;
    {
        Util::PlainLock guard(state.lock);
        devices = state.devices;
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const DeviceRecord& a, const DeviceRecord& b) { return a.rank < b.rank; });
    return devices;
}

} // namespace

std::vector<std::wstring> LoadedDeviceNames()
{
    std::vector<std::wstring> names;
    for (const DeviceRecord& row : DevicesByRank())
        names.push_back(row.name);
    return names;
}

std::vector<LoadedDeviceInfo> LoadedDeviceInfos()
{
    const std::vector<DeviceRecord> devices = DevicesByRank();
    std::vector<LoadedDeviceInfo> infos;
    for (const DeviceRecord& row : devices) {
        DeviceInfo info{nullptr, nullptr, nullptr};
        Util::GuardErrorCode([&] { return row.entry(kDeviceInfo, &info, nullptr); });
        infos.push_back({row.name, info.version ? info.version : L"", info.description ? info.description : L""});
    }
    return infos;
}

bool DeviceHostApplicationNamed() { return !Host().applicationName.empty(); }

void OxSDK_SetApplicationName(const wchar_t* name, int flags)
{
    Util::GuardValue(0, [&] {
        if (!name)
            return 0;
        DeviceHost& state = Host();
        state.applicationName = name;
        state.application.applicationName = state.applicationName.c_str();
        state.application.flags = flags;
        return 0;
    });
}
