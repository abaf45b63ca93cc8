// The process-wide property store: the built-in defaults, the tree loaded from the
// local, shared and module property folders with the defaults laid under it, and the
// one global store every null table argument leads to.
#pragma once

#include "pixmill/foundation/Mutex.h"
#include "pixmill/foundation/props/PropertyFolder.h"
#include "pixmill/foundation/props/PropertyTable.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Props {

class PropsInitCallback;

class PropertiesDictionary {
public:
    // Fills the defaults and loads (a failed load is logged, never raised). A null or
    // empty path gives a root that is a copy of the defaults.
    PropertiesDictionary(const wchar_t* propertiesPath, const wchar_t* initialLogPath, PropsInitCallback* callback);
    PropertiesDictionary(const PropertiesDictionary&) = delete;
    PropertiesDictionary& operator=(const PropertiesDictionary&) = delete;

    // Builds a new root from the folders and installs it; on failure (logged) the
    // previous root stays.
    void Load();

    // Null until a load succeeded.
    PropertyTable* Root() const { return m_rootView.load(); }
    std::shared_ptr<PropertyTable> RootRef() const;
    void InstallRoot(std::shared_ptr<PropertyTable> root);
    PropertyTable* Defaults() { return &m_defaults; }
    // The folders the store reads: the local one, the shared one and the module folders
    // (absolute, '/'); none without a properties path.
    std::vector<std::wstring> Folders() const;

private:
    std::shared_ptr<PropertyTable> BuildRoot();
    void Phase(PropertyTable* table, const wchar_t* name);

    PropertyTable m_defaults;
    mutable Util::Mutex m_mutex;
    std::shared_ptr<PropertyTable> m_root GUARDED_BY(m_mutex);
    std::atomic<PropertyTable*> m_rootView{nullptr}; // m_root's table, for readers without the lock
    PropertyFolder m_localFolder;
    PropertyFolder m_sharedFolder;
    std::map<std::wstring, PropertyFolder> m_moduleFolders;
    std::wstring m_propertiesPath;
    PropsInitCallback* m_callback; // borrowed
};

// The built-in defaults, each inserted (an existing key raises).
void InitDefaults(PropertyTable* defaults);

// The global store, or null.
std::shared_ptr<PropertiesDictionary> GetGlobalDictionary();
// Constructs the global store when there is none; otherwise nothing.
void CreateGlobalDictionary(const wchar_t* propertiesPath, const wchar_t* initialLogPath, PropsInitCallback* callback);
// Makes store the global store when there is none; false (store unused) otherwise.
bool SetGlobalDictionary(std::shared_ptr<PropertiesDictionary> store);
// Drops the global reference; the store goes when its last holder lets go.
void ReleaseGlobalDictionary();

} // namespace Props
