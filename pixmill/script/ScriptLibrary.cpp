#include "pixmill/script/ScriptLibrary.h"

#include "pixmill/foundation/PlainMutex.h"
#include "sdk/OxSDK_Errors.h"

#include <atomic>
#include <map>
#include <string>

namespace {

struct LibraryRegistry {
    Util::PlainMutex lock; // devices may register while a script on another thread lists them
    std::map<std::wstring, const ScriptLibraryDescriptor*> libraries GUARDED_BY(lock);
};

LibraryRegistry& registry()
{
    static auto* instance = new LibraryRegistry; // lives until the process ends
    return *instance;
}

std::atomic<uint64_t> gGeneration{0};

} // namespace

int AddScriptLibrary(const ScriptLibraryDescriptor* descriptor)
{
    if (!descriptor || !descriptor->name || !descriptor->add)
        return kErrParameterBad;
    auto& r = registry();
    Util::PlainLock guard(r.lock);
    auto [entry, inserted] = r.libraries.try_emplace(descriptor->name, descriptor);
    if (!inserted) {
        if (descriptor->version <= entry->second->version)
            return kErrObjectTaken;
        entry->second = descriptor;
    }
    gGeneration.fetch_add(1);
    return 0;
}

uint64_t ScriptLibraryGeneration() { return gGeneration.load(); }

std::vector<const ScriptLibraryDescriptor*> RegisteredScriptLibraries()
{
    auto& r = registry();
    Util::PlainLock guard(r.lock);
    std::vector<const ScriptLibraryDescriptor*> list;
    list.reserve(r.libraries.size());
    for (auto& [name, descriptor] : r.libraries)
        list.push_back(descriptor);
    return list;
}

int AddScriptTable(jseContext link, const wchar_t* objectName, const jseFunctionDescription* table, void* libraryData)
{
    if (!link || !table)
        return kErrParameterBad;
    return jseAddLibrary(link, objectName, table, libraryData, nullptr, nullptr) ? 0 : kErrParameterBad;
}

int RegisterBuiltinScriptLibraries()
{
    for (const ScriptLibraryDescriptor* d = BuiltinScriptLibraries(); d->size != 0; ++d) {
        if (int code = AddScriptLibrary(d))
            return code;
    }
    return 0;
}
