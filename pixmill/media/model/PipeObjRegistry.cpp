/*
 * Keeps a process-wide map from the address of each registered pipe object to its pointer, guarded
 * by one mutex. Keys are plain integers, so find can be asked about any number without treating it
 * as a pointer.
 */
#include "pixmill/media/model/PipeObjRegistry.h"

#include "pixmill/foundation/Mutex.h"

#include <unordered_map>

namespace {

struct Registry {
    Util::Mutex mutex;
    std::unordered_map<uint64_t, PipeObj*> objects GUARDED_BY(mutex);
};

// Built on first use and never destroyed: objects may die during static destruction.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

uint64_t KeyOf(PipeObj* object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

} // namespace

namespace PipeObjRegistry {

void add(PipeObj* object)
{
    Registry& registry = TheRegistry();
    Util::MutexLock lock(registry.mutex);
    // Assignment replaces an entry already stored under the same address.
    registry.objects[KeyOf(object)] = object;
}

void remove(PipeObj* object)
{
    Registry& registry = TheRegistry();
    Util::MutexLock lock(registry.mutex);
    registry.objects.erase(KeyOf(object));
}

PipeObj* find(uint64_t address)
{
    Registry& registry = TheRegistry();
    Util::MutexLock lock(registry.mutex);
    auto found = registry.objects.find(address);
    // The pointer is borrowed: the lock covers the lookup, and ownership stays where it was.
    return found == registry.objects.end() ? nullptr : found->second;
}

} // namespace PipeObjRegistry
