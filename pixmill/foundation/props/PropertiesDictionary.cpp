#include "pixmill/foundation/props/PropertiesDictionary.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/props/DefaultFolders.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/PropsInitCallback.h"

#include <vector>

namespace Props {
namespace {

constexpr wchar_t kSep = L'/';

// The global store and the lock that guards its replacement. The holder clears the root
// source before it lets the store go, so code that runs while the library unloads finds
// no store rather than a destroyed one.
struct GlobalStore {
    Util::PlainMutex lock;
    std::shared_ptr<PropertiesDictionary> store GUARDED_BY(lock);
    ~GlobalStore() { SetGlobalRootSource(nullptr); }
};

GlobalStore& Global()
{
    static GlobalStore global;
    return global;
}

// The store reference exists from the moment the library is loaded, so it is released at
// unload after everything made later.
[[maybe_unused]] GlobalStore& g_storeAtLoad = Global();

PropertyTable* GlobalStoreRoot()
{
    GlobalStore& global = Global();
    Util::PlainLock hold(global.lock);
    return global.store ? global.store->Root() : nullptr;
}

std::wstring CleanHostName(std::wstring name)
{
    for (wchar_t& c : name)
        if (c == L' ' || c == L':' || c == L'/' || c == L'\\')
            c = L'_';
    return name;
}

// The folder "Properties" under local.SharedPath. Without the key the shared folder is
// the data root's, where a drive root would be on the original platform; an empty
// value means the current folder.
std::wstring SharedFolderPath(PropertyTable* root)
{
    PropertyEntry* entry = Lookup(root, L"local.SharedPath", nullptr);
    std::wstring base = entry ? GetString(root, L"local.SharedPath") : DataRoot();
    return CuMakePath((base.empty() ? L"." : base) + L"/Properties", true, kSep);
}

} // namespace

void InitDefaults(PropertyTable* defaults)
{
    const std::wstring host = HostName();
    const std::wstring temp = PrivateTempFolder();
    // clang-format off
    const struct { const wchar_t* key; const wchar_t* value; } rows[] = {
        {L"local.LocalFontsPath", kSystemFontsFolder},
        {L"local.LocalColorProfilesPath", kSystemColorProfilesFolder},
        {L"local.RenderhostHostName", host.c_str()},
        {L"local.CleanRenderhostHostName", nullptr},
        {L"local.RenderhostHostIP", L"127.0.0.1"},
        {L"local.MediaSocketPort", L"9877"},
        {L"local.SystemMonitorPort", L"9878"},
        {L"local.MaxExecutionThreads", L"10"},
        {L"local.JobTempPath", L"temp:/JobTemp"},
        {L"local.BatchTempPath", L"temp:/BatchTemp"},
        {L"local.VelumiVersion", L"3.7.0.308.0"},
        {L"local.TempPath", temp.c_str()},
        {L"local.FileFormatConfig", L"enableall"},
        {L"global.ImageServerRoot", L"/rhost"},
        {L"global.Logging", L"false"},
        {L"global.EnableSpecialModes", L"false"},
        {L"global.PipeLogging", L"false"},
        {L"global.RenderhostDebugLogging", L"false"},
        {L"global.PipeExecutorLogging", L"false"},
        {L"global.TestServer", L"false"},
        {L"global.ReturnHtmlErrors", L"true"},
        // The built-in passwords are shipped in the default global.properties, not here.
        {L"global.AdminServerPort", L"9879"},
        {L"global.AdminServerHostName", L"localhost"},
        {L"global.ScriptErrorLifetime", L"0"},
        {L"global.MaximumExecutionTime", L"180"},
        {L"global.LockTimeoutPeriod", L"180"},
        {L"global.MaximumBatchInactiveTime", L"900"},
        {L"global.MaximumIs", L"1000"},
        {L"global.DefaultTimeToLive", L"0"},
        {L"global.TimeToLiveTracking", L"true"},
    };
    // clang-format on
    const std::wstring clean = CleanHostName(host);
    for (const auto& row : rows)
        SetValue(defaults, row.key, row.value ? row.value : clean.c_str(), false, false);
}

PropertiesDictionary::PropertiesDictionary(const wchar_t* propertiesPath, const wchar_t* initialLogPath,
                                           PropsInitCallback* callback)
    : m_propertiesPath(propertiesPath ? propertiesPath : L""), m_callback(callback)
{
    (void)initialLogPath; // the start-up log is open already; loading only logs to it
    InitDefaults(&m_defaults);
    Load();
}

std::shared_ptr<PropertyTable> PropertiesDictionary::RootRef() const
{
    Util::MutexLock hold(m_mutex);
    return m_root;
}

void PropertiesDictionary::InstallRoot(std::shared_ptr<PropertyTable> root)
{
    Util::MutexLock hold(m_mutex);
    m_rootView.store(root.get());
    m_root.swap(root);
    // The previous root, now in the parameter, goes after the lock is dropped.
}

void PropertiesDictionary::Phase(PropertyTable* table, const wchar_t* name)
{
    if (m_callback)
        m_callback->OnPhase(table, name);
}

void PropertiesDictionary::Load()
{
    try {
        if (m_propertiesPath.empty()) {
            InstallRoot(CloneTable(&m_defaults));
            return;
        }
        m_localFolder.Refresh(CuMakePath(m_propertiesPath, true, kSep).c_str());
        InstallRoot(BuildRoot());
    } catch (const Util::BaseException& e) {
        Log::Error(L"%ls", e.GetMessageText());
    }
}

std::vector<std::wstring> PropertiesDictionary::Folders() const
{
    std::vector<std::wstring> folders;
    const std::shared_ptr<PropertyTable> root = RootRef();
    if (m_propertiesPath.empty() || !root)
        return folders;
    folders.push_back(CuMakePath(m_propertiesPath, true, kSep));
    folders.push_back(SharedFolderPath(root.get()));
    CollectModuleFolders(GetString(root.get(), L"local.ModulesPath"), folders);
    return folders;
}

std::shared_ptr<PropertyTable> PropertiesDictionary::BuildRoot()
{
    auto root = std::make_shared<PropertyTable>();
    Phase(root.get(), L"preLocal");
    m_localFolder.LoadAll(root.get());

    std::wstring shared = SharedFolderPath(root.get());
    Phase(root.get(), L"preShared");
    m_sharedFolder.Refresh(shared.c_str());
    m_sharedFolder.LoadAll(root.get());

    Phase(root.get(), L"preModules");
    std::vector<std::wstring> modules;
    CollectModuleFolders(GetString(root.get(), L"local.ModulesPath"), modules);
    for (const std::wstring& folder : modules) {
        PropertyFolder& module = m_moduleFolders[folder];
        module.Refresh(folder.c_str());
        module.LoadAll(root.get());
    }

    Phase(root.get(), L"preDefaults");
    MergeMissing(root.get(), &m_defaults);
    return root;
}

std::shared_ptr<PropertiesDictionary> GetGlobalDictionary()
{
    GlobalStore& global = Global();
    Util::PlainLock hold(global.lock);
    return global.store;
}

bool SetGlobalDictionary(std::shared_ptr<PropertiesDictionary> store)
{
    GlobalStore& global = Global();
    Util::PlainLock hold(global.lock);
    if (global.store)
        return false;
    global.store = std::move(store);
    SetGlobalRootSource(GlobalStoreRoot);
    return true;
}

void CreateGlobalDictionary(const wchar_t* propertiesPath, const wchar_t* initialLogPath, PropsInitCallback* callback)
{
    if (GetGlobalDictionary())
        return;
    // Built outside the lock: loading logs, and a log filter may read properties.
    SetGlobalDictionary(std::make_shared<PropertiesDictionary>(propertiesPath, initialLogPath, callback));
}

void ReleaseGlobalDictionary()
{
    std::shared_ptr<PropertiesDictionary> released;
    GlobalStore& global = Global();
    Util::PlainLock hold(global.lock);
    released.swap(global.store);
    // The store itself goes after the lock is dropped (released is destroyed last).
}

} // namespace Props
