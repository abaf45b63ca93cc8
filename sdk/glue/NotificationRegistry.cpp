/*
 * Keeps callbacks and calls them for broadcast events. Each registration has a record, owned by
 * m_records under its callback, and an entry in one of two lists that points to that record.
 * Broadcast hands each list to Deliver, which reaches the callback through ListenerTrampoline.
 * Records must therefore outlive the entries that point to them.
 */
#include "sdk/glue/NotificationRegistry.h"

#include <algorithm>
#include <vector>

void ListenerTrampoline(const NotificationEvent* event, ListenerRecord* record)
{
    // The callback may remove itself and so free the record; its fields are read before the call
    // and not after it.
    record->callback(event->code, record->userData, event->data1, event->data2);
}

namespace {

auto IsEntryOf(const ListenerRecord* record)
{
    return
        [record](const ListenerEntry& entry) { return entry.function == ListenerTrampoline && entry.data == record; };
}

} // namespace

void NotificationRegistry::AddListener(NotificationCallback callback, uint64_t eventCode, void* userData,
                                       bool crossModule)
{
    auto found = m_records.find(callback);
    if (found != m_records.end()) {
        found->second->userData = userData;
        return;
    }
    auto record = std::make_unique<ListenerRecord>(ListenerRecord{callback, userData, crossModule});
    ListenerRecord* raw = record.get();
    EntryList& list = ListFor(crossModule);
    if (std::any_of(list.begin(), list.end(), IsEntryOf(raw)))
        return;
    ListenerEntry entry{ListenerTrampoline, raw, {}, m_nextSerial++};
    // Cross-module entries keep an empty filter, which Deliver treats as matching every code.
    if (!crossModule && eventCode != 0)
        entry.filter.insert(eventCode);
    list.push_back(std::move(entry));
    m_records.emplace(callback, std::move(record));
}

void NotificationRegistry::RemoveListener(NotificationCallback callback)
{
    auto found = m_records.find(callback);
    if (found == m_records.end())
        return;
    // The record's own flag picks the list, so the caller need not know where the callback was
    // registered.
    EntryList& list = ListFor(found->second->crossModule);
    auto entry = std::find_if(list.begin(), list.end(), IsEntryOf(found->second.get()));
    if (entry != list.end())
        list.erase(entry);
    // Frees the record, so its entry has to be gone from the list by now.
    m_records.erase(found);
}

// A listener may change the list under us, so the walk goes by the serials taken at the
// start and looks each entry up again before calling it; nothing of a removed entry is
// touched after the call that removed it.
void NotificationRegistry::Deliver(const EntryList& entries, const NotificationEvent& event)
{
    std::vector<uint64_t> serials;
    serials.reserve(entries.size());
    for (const ListenerEntry& entry : entries)
        serials.push_back(entry.serial);
    for (uint64_t serial : serials) {
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [serial](const ListenerEntry& e) { return e.serial == serial; });
        if (entry == entries.end() || !(entry->filter.empty() || entry->filter.count(event.code)))
            continue;
        // Copied out first, because the call may erase this entry.
        ListenerEntryFunction function = entry->function;
        ListenerRecord* data = entry->data;
        function(&event, data);
    }
}

void NotificationRegistry::Broadcast(const NotificationEvent& event, bool crossModule) const
{
    Deliver(m_local, event);
    if (crossModule)
        Deliver(m_crossModule, event);
}

void NotificationRegistry::Clear()
{
    // The lists go before the records their entries point to.
    m_local.clear();
    m_crossModule.clear();
    m_records.clear();
}

NotificationRegistry& NotificationRegistry::Engine()
{
    static NotificationRegistry registry;
    return registry;
}
