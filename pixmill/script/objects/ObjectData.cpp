#include "pixmill/script/objects/ObjectData.h"

#include <mutex>
#include <unordered_map>

namespace ObjectData {

namespace {

// Shared by the runs of every thread; entries live from Attach to the finaliser.
std::mutex gLock;
std::unordered_map<const void*, const std::type_info*> gKinds;

} // namespace

const std::type_info* KindOf(const void* data)
{
    std::lock_guard lock(gLock);
    auto entry = gKinds.find(data);
    return entry == gKinds.end() ? nullptr : entry->second;
}

void Remember(const void* data, const std::type_info& kind)
{
    std::lock_guard lock(gLock);
    gKinds[data] = &kind;
}

void Forget(const void* data)
{
    std::lock_guard lock(gLock);
    gKinds.erase(data);
}

} // namespace ObjectData
