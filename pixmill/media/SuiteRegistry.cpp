#include "pixmill/media/SuiteRegistry.h"

#include "pixmill/foundation/TextUtil.h"

#include <map>
#include <mutex>
#include <vector>

namespace {

struct NoCaseLess {
    bool operator()(const wchar_t* a, const wchar_t* b) const { return CuCompareNoCase(a, b) < 0; }
};

// Devices load and unload on the engine's start and stop thread, but lookups from
// request threads may overlap a late device suite; a mutex keeps the map whole.
struct Registry {
    std::mutex lock;
    std::map<const wchar_t*, const SuiteHeader*, NoCaseLess> suites;
    std::vector<const SuiteHeader*> builtins;
};

Registry& registry()
{
    static Registry* instance = new Registry; // lives until the process ends
    return *instance;
}

const SuiteHeader* getSuiteSlot(const wchar_t* suiteName) { return OxSDK_MainGetSuite(suiteName); }

const OxSDK_MainSuite mainSuite = {{2, {0, 0, 0}, L"Main"}, getSuiteSlot};

} // namespace

const SuiteHeader* AddSuite(const SuiteHeader* suite)
{
    if (!suite || !suite->name)
        return nullptr;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.suites.find(suite->name);
    if (found == r.suites.end()) {
        r.suites.emplace(suite->name, suite);
    } else if (found->second->version <= suite->version) {
        // The key points into the record it names, so both change together.
        r.suites.erase(found);
        r.suites.emplace(suite->name, suite);
    }
    return nullptr;
}

int OxSDK_PipeRemoveSuite(const SuiteHeader* suite)
{
    if (!suite || !suite->name)
        return 0;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.suites.erase(suite->name);
    return 0;
}

const SuiteHeader* OxSDK_MainGetSuite(const wchar_t* suiteName)
{
    if (!suiteName)
        return nullptr;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto found = r.suites.find(suiteName);
    return found == r.suites.end() ? nullptr : found->second;
}

void AddBuiltinSuite(const SuiteHeader* suite)
{
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.builtins.push_back(suite);
}

const SuiteHeader* InitSuites()
{
    auto& r = registry();
    std::vector<const SuiteHeader*> builtins;
    {
        std::lock_guard guard(r.lock);
        if (!r.suites.empty())
            return &mainSuite.header;
        builtins = r.builtins;
    }
    for (auto* suite : builtins)
        AddSuite(suite);
    std::lock_guard guard(r.lock);
    return r.suites.empty() ? nullptr : &mainSuite.header;
}

const SuiteHeader* HostObject() { return &mainSuite.header; }
