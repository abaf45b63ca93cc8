#include "pixmill/script/objects/ObjectData.h"
#include "pixmill/foundation/PlainMutex.h"

#include <unordered_map>

namespace ObjectData {

namespace {

// Shared by the runs of every thread; entries live from Attach to the finaliser.
Util::PlainMutex gLock;
std::unordered_map<const void*, const std::type_info*> gKinds GUARDED_BY(gLock);

} // namespace

const std::type_info* KindOf(const void* data)
{
    Util::PlainLock lock(gLock);
    auto entry = gKinds.find(data);
    return entry == gKinds.end() ? nullptr : entry->second;
}

void Remember(const void* data, const std::type_info& kind)
{
    Util::PlainLock lock(gLock);
    gKinds[data] = &kind;
}

void Forget(const void* data)
{
    Util::PlainLock lock(gLock);
    gKinds.erase(data);
}

} // namespace ObjectData
