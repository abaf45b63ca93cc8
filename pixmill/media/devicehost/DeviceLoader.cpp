#include "pixmill/media/devicehost/DeviceLoader.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <memory>
#include <sys/stat.h>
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
};

struct DeviceHost {
    Util::PlainMutex lock; // the table is read by information listings on other threads
    std::vector<DeviceRecord> devices GUARDED_BY(lock);
    // Set once by the program before devices load, then only read.
    std::wstring applicationName;
    ApplicationInfo application{nullptr, 0};
};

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

void LoadOne(const SuiteHeader* host, const std::wstring& folder, const std::string& fileName,
             std::wstring& loadedNames)
{
    DeviceHost& state = Host();
    std::wstring entryName = CuWidePath(fileName.c_str());
    std::wstring path = folder;
    path += entryName;
    Log::Info(L"Loading device %ls for %ls", entryName.c_str(),
              state.application.applicationName ? state.application.applicationName : L"");
    if (RefusedAsUnsafe(path))
        return;
    {
        Util::PlainLock guard(state.lock);
        if (state.devices.size() >= kMaxDevices) {
            Log::Severe(L"%ls not loaded: %d devices are loaded already", path.c_str(), static_cast<int>(kMaxDevices));
            return;
        }
    }
    void* loaderModule = nullptr;
    void* module = OpenDevice(host, path, &loaderModule);
    if (!module)
        return;
    dlerror();
    auto entry = reinterpret_cast<OxSDKDeviceEntrypointProc>(dlsym(module, "OxSDKDeviceEntrypoint"));
    if (!entry) {
        Log::Severe(L"%ls is corrupted.", path.c_str());
        return;
    }
    // A declined or failed device keeps its library: it may have left listeners behind.
    int result =
        Util::GuardErrorCode([&] { return entry(kDeviceLoad, const_cast<SuiteHeader*>(host), &state.application); });
    if (result == kDeviceDecline)
        return;
    if (result != kDeviceKeep) {
        Log::Severe(L"%ls failed initialization: %ls", path.c_str(), CuGetErrorText(result));
        return;
    }
    std::wstring name = entryName.substr(0, entryName.find_last_of(L'.'));
    {
        Util::PlainLock guard(state.lock);
        state.devices.push_back(DeviceRecord{module, loaderModule, entry, path, name});
    }
    if (!loadedNames.empty())
        loadedNames += L';';
    loadedNames += name;
}

// The "Devices" section of the engine's "info" text.
void AppendDeviceListing(std::wstring& text, const ParamSet&)
{
    std::vector<LoadedDeviceInfo> devices = LoadedDeviceInfos();
    text += devices.empty() ? L"\nNo Active OxSDK Devices\n" : L"\nActive OxSDK Devices:\n";
    for (const LoadedDeviceInfo& device : devices)
        WStringAppendFormat(text, L"  Device: %ls\n    Version: %ls\n    Description: %ls\n\n", device.name.c_str(),
                            device.version.c_str(), device.description.c_str());
}

} // namespace

void InitDeviceHost()
{
    Host();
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
    g_realFolder = {}; // a folder's link may have changed since the last loading
    // The setting may list several folders (";"): each is loaded in turn.
    const std::wstring list = folder ? std::wstring(folder) : ProgramFolder();
    std::wstring loadedNames;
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
        for (const std::string& fileName : DeviceFileNames(CuNativePath(base)))
            LoadOne(host, base, fileName, loadedNames);
    }
    Props::PropertyTable* root = Props::GlobalRoot();
    if (!root)
        throw Util::BaseException(L"No properties dictionary for ForcePropertyValue");
    Props::SetValue(root, L"local.LoadedDevices", loadedNames.c_str(), true, true);
}

void UnloadDevices()
{
    DeviceHost& state = Host();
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

std::vector<std::wstring> LoadedDeviceNames()
{
    DeviceHost& state = Host();
    Util::PlainLock guard(state.lock);
    std::vector<std::wstring> names;
    for (const DeviceRecord& row : state.devices)
        names.push_back(row.name);
    return names;
}

std::vector<LoadedDeviceInfo> LoadedDeviceInfos()
{
    DeviceHost& state = Host();
    std::vector<DeviceRecord> devices;
    {
        Util::PlainLock guard(state.lock);
        devices = state.devices;
    }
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
