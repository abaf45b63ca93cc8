// The suite "Pixmill": server commands, extension records and hooks. The server-command
// table, the extension list and the hook table live here; devices fill and empty them
// while they load and unload, on the thread that starts or stops the engine, so they take
// no lock (the server only reads the command table while requests run).
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/devicehost/DeviceLoader.h"

#include <map>
#include <string>
#include <strings.h>
#include <vector>

// Keeps three tables for the whole process, namely server commands by name, a list of extension
// records and hooks by name, and offers them to devices as C-style slots. Each table is made on
// first use and holds bare pointers, so a registered record or handler has to outlive its entry.
// Registering replaces or refuses an entry by name and version, while unregistering needs the very
// same pointer that is listed. A hook walk runs through an iterator that rests on the next
// matching record, so it must be begun, stepped and finally ended to free it. The functions after
// the slot table give the host read access to commands and extensions.
struct HookIterator {
    std::wstring kind;
    std::map<std::wstring, HookRecord*>::iterator position;
};

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

std::map<std::wstring, ServerCommandHandler>& CommandTable()
{
    static auto* table = new std::map<std::wstring, ServerCommandHandler>; // outlives static teardown
    return *table;
}

// The order of registration is the order that ExtensionRecordAt shows; a newer version takes over
// the slot of the one it replaces.
std::vector<ExtensionRecord*>& ExtensionList()
{
    static auto* list = new std::vector<ExtensionRecord*>;
    return *list;
}

// The map owns a copy of each name but not the records. Being sorted, it makes a hook walk go in
// name order, not in order of registration.
std::map<std::wstring, HookRecord*>& HookTable()
{
    static auto* table = new std::map<std::wstring, HookRecord*>;
    return *table;
}

int PixmillRegisterServerCommand(const wchar_t* command, ServerCommandHandler handler)
{
    // Noted before the arguments are checked, so a refused registration is noted as well.
    NoteDeviceEffect(L"a server command");
    return GuardErrorCode([&] {
        if (!command || !handler) // a null handler would be called by the dispatcher
            throw kErrParameterBad;
        // A second registration of the same command replaces the first. Success is 1 here, unlike
        // the hook slots, which answer 0.
        CommandTable()[command] = handler;
        return 1;
    });
}

void PixmillUnregisterServerCommand(const wchar_t* command, ServerCommandHandler handler)
{
    GuardValue(0, [&] {
        auto& table = CommandTable();
        auto found = command ? table.find(command) : table.end();
        // The handler must match too. If A registers "x" and B then replaces it, A's late
        // unregister finds B's handler and leaves it in place.
        if (found != table.end() && found->second == handler)
            table.erase(found);
        return 0;
    });
}

// Same narrow name without regard to case.
bool SameExtensionName(const ExtensionRecord* a, const ExtensionRecord* b)
{
    return a->name && b->name && strcasecmp(a->name, b->name) == 0;
}

void PixmillRegisterExtension(ExtensionRecord* record)
{
    NoteDeviceEffect(L"an extension");
    GuardValue(0, [&] {
        // Require throws on null, which ends the call inside the guard with the list unchanged.
        ExtensionRecord& added = Require(record);
        added.state = nullptr;
        for (ExtensionRecord*& listed : ExtensionList()) {
            if (!SameExtensionName(listed, &added))
                continue;
            // An equal version counts as already present: with version 3 listed, a new 3 or 2 is
            // dropped and only a 4 goes on to replace it.
            if (listed->version >= added.version)
                return 0;
            // Only a record that has state is shut down. The callback runs before the state is
            // freed, so it can still read it, and the state must come from the host heap.
            if (listed->state) {
                if (listed->shutdown)
                    listed->shutdown(listed); // a throw stops here: the old record stays
                HostHeapFreeAndNull(&listed->state);
            }
            // listed is a reference into the vector, so this swaps the record in place and the
            // other records keep their indexes.
            listed = &added;
            return 0;
        }
        ExtensionList().push_back(&added);
        return 0;
    });
}

int PixmillRegisterHook(HookRecord* record)
{
    NoteDeviceEffect(L"a hook");
    return GuardErrorCode([&] {
        HookRecord& added = Require(record);
        if (!added.name)
            throw kErrParameterBad;
        auto& table = HookTable();
        auto found = table.find(added.name);
        // A version of 0 skips the comparison and replaces whatever is listed. Otherwise a listed
        // 3 keeps out a new 2 or 3, and the caller still gets 0, so 0 does not prove that the
        // record was taken.
        if (added.version > 0 && found != table.end() && found->second->version >= added.version)
            return 0;
        table[added.name] = &added;
        return 0;
    });
}

int PixmillUnregisterHook(HookRecord* record)
{
    return GuardErrorCode([&] {
        HookRecord& removed = Require(record);
        auto& table = HookTable();
        auto found = removed.name ? table.find(removed.name) : table.end();
        // Compares addresses, not just names: a record that was refused or has since been replaced
        // gets -1 and the current holder stays.
        if (found == table.end() || found->second != &removed)
            return -1;
        table.erase(found);
        return 0;
    });
}

HookRecord* PixmillFindHook(const wchar_t* name)
{
    return GuardValue<HookRecord*>(nullptr, [&]() -> HookRecord* {
        if (!name)
            return nullptr;
        auto found = HookTable().find(name);
        return found == HookTable().end() ? nullptr : found->second;
    });
}

// From position on, the first record whose kind text equals the iterator's exactly.
void SkipToKind(HookIterator& iterator)
{
    auto& table = HookTable();
    while (iterator.position != table.end() &&
           !(iterator.position->second->kind && iterator.kind == iterator.position->second->kind))
        ++iterator.position;
}

HookIterator* PixmillHookIterateBegin(const wchar_t* kind)
{
    return GuardValue<HookIterator*>(nullptr, [&] {
        // A null kind throws in Require and the slot answers null. With no matching hook the
        // caller still gets an iterator, resting at the end, which has to be ended like any other.
        auto* iterator = new HookIterator{&Require(kind), HookTable().begin()};
        SkipToKind(*iterator);
        return iterator;
    });
}

HookRecord* PixmillHookIterateNext(HookIterator* iterator)
{
    return GuardValue<HookRecord*>(nullptr, [&]() -> HookRecord* {
        if (!iterator || iterator->position == HookTable().end())
            return nullptr;
        HookRecord* record = iterator->position->second;
        // Moves on before the record is returned, so the caller may unregister that record:
        // erasing a map entry invalidates only iterators to that entry.
        ++iterator->position;
        SkipToKind(*iterator);
        return record;
    });
}

void PixmillHookIterateEnd(HookIterator* iterator)
{
    GuardValue(0, [&] {
        delete iterator;
        return 0;
    });
}

// clang-format off
const OxSDK_PixmillSuite kPixmillSuite = {
    {3, {0, 0, 0}, L"Pixmill"},
    PixmillRegisterServerCommand, PixmillUnregisterServerCommand, PixmillRegisterExtension,
    PixmillRegisterHook, PixmillUnregisterHook, PixmillFindHook,
    PixmillHookIterateBegin, PixmillHookIterateNext, PixmillHookIterateEnd,
};
// clang-format on

} // namespace

const OxSDK_PixmillSuite& PixmillSuite() { return kPixmillSuite; }

ServerCommandHandler FindServerCommand(const wchar_t* command)
{
    if (!command)
        return nullptr;
    // The match is exact, including case, unlike the names of extensions.
    auto found = CommandTable().find(command);
    return found == CommandTable().end() ? nullptr : found->second;
}

size_t ExtensionRecordCount() { return ExtensionList().size(); }
ExtensionRecord* ExtensionRecordAt(size_t index)
{
    // An index past the end gives null, so a caller can also count up until null.
    return index < ExtensionList().size() ? ExtensionList()[index] : nullptr;
}
