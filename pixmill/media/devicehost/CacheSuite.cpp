// The suite "Cache": the cache-handler list and the request server's result cache. Every
// slot meets the plug-in through the edge helpers: a thrown integer is the result,
// anything else 48, and slots without a code answer their neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include <atomic>

#include <vector>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

// The lock covers the list, not what the records contain. Since only pointers are kept, an owner
// must keep its record alive for as long as it is listed.
struct CacheHandlers {
    Util::PlainMutex lock;
    std::vector<CacheHandlerRecord*> listed GUARDED_BY(lock); // registration order; records belong to their owners
};

// Created on first use and never deleted, so the list can still be reached from code that runs
// while the process exits.
CacheHandlers& Handlers()
{
    static auto* handlers = new CacheHandlers;
    return *handlers;
}

// Both names must be non-null; registering and unregistering check that before they come here.
bool SameName(const CacheHandlerRecord* a, const CacheHandlerRecord* b)
{
    return CuCompareNoCase(a->name, b->name) == 0;
}

int CacheRegisterHandler(CacheHandlerRecord* handler)
{
    // Noted ahead of the checks, so while a manifest is being recorded even a refused registration
    // marks the device to load at start.
    NoteDeviceEffect(L"a cache handler");
    return GuardErrorCode([&]() -> int {
        // The size is checked before name is read, as a shorter record might not reach that field.
        if (!handler || handler->size < CACHE_HANDLER_RECORD_MIN_SIZE)
            return kErrStructureTooSmall;
        if (!handler->name)
            return kErrParameterBad;
        CacheHandlers& handlers = Handlers();
        Util::PlainLock guard(handlers.lock);
        // Taken by reference to the pointer, so a replacement keeps the old entry's place in the
        // order.
        for (CacheHandlerRecord*& listed : handlers.listed) {
            if (!SameName(listed, handler))
                continue;
            // With version 2 listed, a 2 or 3 takes the place and a 1 is ignored; the caller gets
            // kErrNone either way.
            if (listed->version <= handler->version)
                listed = handler;
            return kErrNone;
        }
        handlers.listed.push_back(handler);
        return kErrNone;
    });
}

// Matches by name, not by address, so a different record with the same name also removes the
// entry. One match is enough, since registration keeps names unique.
int CacheUnregisterHandler(CacheHandlerRecord* handler)
{
    return GuardErrorCode([&] {
        if (!handler || !handler->name)
            return 0;
        CacheHandlers& handlers = Handlers();
        Util::PlainLock guard(handlers.lock);
        for (auto it = handlers.listed.begin(); it != handlers.listed.end(); ++it) {
            if (SameName(*it, handler)) {
                handlers.listed.erase(it);
                break;
            }
        }
        return 0;
    });
}

// The request server's result-cache functions, handed over at its init.
std::atomic<const ResultCacheFunctions*> resultCache{nullptr};

// The table pointer is loaded once, so a table set meanwhile can't come between the null check and
// the call.
template <class Pick>
wchar_t* AskResultCache(const wchar_t* text, Pick pick)
{
    return GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        const ResultCacheFunctions* functions = resultCache.load();
        auto function = functions ? pick(*functions) : nullptr;
        return function && text ? function(text) : nullptr;
    });
}

wchar_t* CacheGetTagPath(const wchar_t* requestUrl)
{
    return AskResultCache(requestUrl, [](const ResultCacheFunctions& f) { return f.getTagPath; });
}

wchar_t* CacheGetMediaPath(const wchar_t* requestUrl)
{
    return AskResultCache(requestUrl, [](const ResultCacheFunctions& f) { return f.getMediaPath; });
}

wchar_t* CacheReadTag(const wchar_t* tagPath)
{
    return AskResultCache(tagPath, [](const ResultCacheFunctions& f) { return f.readTag; });
}

// clang-format off
const OxSDK_CacheSuite kCacheSuite = {
    {2, {0, 0, 0}, L"Cache"},
    CacheRegisterHandler,
    CacheUnregisterHandler,
    CacheGetTagPath,
    CacheGetMediaPath,
    CacheReadTag,
};
// clang-format on

} // namespace

const OxSDK_CacheSuite& CacheSuite() { return kCacheSuite; }

// Keeps the pointer, not a copy: the table must outlive its use by the slots.
void SetResultCacheFunctions(const ResultCacheFunctions* functions) { resultCache.store(functions); }

// Copies the pointers under the lock, so callers walk their own list while others register.
std::vector<const CacheHandlerRecord*> CacheHandlerList()
{
    CacheHandlers& handlers = Handlers();
    Util::PlainLock guard(handlers.lock);
    return {handlers.listed.begin(), handlers.listed.end()};
}
