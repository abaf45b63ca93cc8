#include "pixmill/media/devicehost/SuiteRegistry.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/TextUtil.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

namespace {

// Devices load and unload on the engine's start and stop thread, but lookups from
// request threads may overlap a late device suite; a mutex keeps the map whole.
struct Registry {
    Util::PlainMutex lock;
    std::map<const wchar_t*, const SuiteHeader*, CuNoCaseLess> suites GUARDED_BY(lock);
    std::vector<const SuiteHeader*> builtins GUARDED_BY(lock);
};

Registry& registry()
{
    static Registry* instance = new Registry; // lives until the process ends
    return *instance;
}

const SuiteHeader* getSuiteSlot(const wchar_t* suiteName) { return OxSDK_MainGetSuite(suiteName); }

// The order in which InitSuites registers the built-in suites, whichever layer hands
// them over and whenever; a suite not named here comes after these.
// clang-format off
constexpr const wchar_t* kBuiltinOrder[] = {
    L"Piff", L"ImagePal", L"FXF", L"Util", L"Log", L"Properties", L"PipeCmd", L"Pipe",
    L"PipeObj", L"PipeContext", L"Raster", L"PixelFill", L"Media", L"Packbits", L"Track", L"PipeIter",
    L"FileSys", L"Modules", L"Cache", L"Ductus", L"MetadataLoader", L"XMLMetadataDoc", L"Pixmill",
};
// clang-format on

size_t builtinRank(const SuiteHeader* suite)
{
    auto named = [suite](const wchar_t* name) { return suite->name && CuCompareNoCase(name, suite->name) == 0; };
    return static_cast<size_t>(std::find_if(std::begin(kBuiltinOrder), std::end(kBuiltinOrder), named) -
                               std::begin(kBuiltinOrder));
}

const OxSDK_MainSuite mainSuite = {{2, {0, 0, 0}, L"Main"}, getSuiteSlot};

} // namespace

const SuiteHeader* AddSuite(const SuiteHeader* suite)
{
    if (!suite || !suite->name)
        return nullptr;
    auto& r = registry();
    Util::PlainLock guard(r.lock);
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
    Util::PlainLock guard(r.lock);
    r.suites.erase(suite->name);
    return 0;
}

const SuiteHeader* OxSDK_MainGetSuite(const wchar_t* suiteName)
{
    if (!suiteName)
        return nullptr;
    auto& r = registry();
    Util::PlainLock guard(r.lock);
    auto found = r.suites.find(suiteName);
    return found == r.suites.end() ? nullptr : found->second;
}

void AddBuiltinSuite(const SuiteHeader* suite)
{
    if (!suite || !suite->name)
        return;
    auto& r = registry();
    Util::PlainLock guard(r.lock);
    // A layer's init may run again (tests, a second start); each suite is named once.
    if (std::find(r.builtins.begin(), r.builtins.end(), suite) != r.builtins.end())
        return;
    r.builtins.push_back(suite);
    std::stable_sort(r.builtins.begin(), r.builtins.end(),
                     [](const SuiteHeader* a, const SuiteHeader* b) { return builtinRank(a) < builtinRank(b); });
}

std::vector<const SuiteHeader*> BuiltinSuites()
{
    auto& r = registry();
    Util::PlainLock guard(r.lock);
    return r.builtins;
}

const SuiteHeader* InitSuites()
{
    auto& r = registry();
    std::vector<const SuiteHeader*> builtins;
    {
        Util::PlainLock guard(r.lock);
        if (!r.suites.empty())
            return &mainSuite.header;
        builtins = r.builtins;
    }
    for (auto* suite : builtins)
        AddSuite(suite);
    Util::PlainLock guard(r.lock);
    return r.suites.empty() ? nullptr : &mainSuite.header;
}
