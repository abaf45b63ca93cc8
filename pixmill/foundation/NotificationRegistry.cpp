/*
 * Keeps callbacks in two delivery lists, local and cross-module, and calls them when an event is
 * broadcast. A list entry pairs a plain function with a pointer to a record, from which the
 * trampoline gets the registered callback and its user data. The map owns the records and finds
 * them by callback, so an entry is usable only while its record stays in the map.
 */
#include "pixmill/foundation/NotificationRegistry.h"

#include <algorithm>

void ListenerTrampoline(const NotificationEvent* event, ListenerRecord* record)
{
    record->callback(event->code, record->userData, event->data1, event->data2);
}

namespace {

auto IsEntryOf(const ListenerRecord* record)
{
    return [record](const ListenerEntry& entry) {
        return entry.function == ListenerTrampoline && entry.data == record;
    };
}

} // namespace

void NotificationRegistry::AddListener(NotificationCallback callback, uint64_t eventCode, void* userData,
                                       bool crossModule)
{
    // A callback has one registration: adding it again only replaces its user data, and the first
    // event code and list stay in force whatever the new arguments say.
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
    ListenerEntry entry{ListenerTrampoline, raw, {}};
    // An empty filter lets every event through, so code 0 and cross-module listeners receive all
    // codes.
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
    // The list entry goes first, because it points to the record that the erase from the map gives
    // up.
    EntryList& list = ListFor(found->second->crossModule);
    auto entry = std::find_if(list.begin(), list.end(), IsEntryOf(found->second.get()));
    if (entry != list.end())
        list.erase(entry);
    m_records.erase(found);
}

void NotificationRegistry::Deliver(const EntryList& entries, const NotificationEvent& event)
{
    for (const ListenerEntry& entry : entries) {
        if (entry.filter.empty() || entry.filter.count(event.code))
            entry.function(&event, entry.data);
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
    m_local.clear();
    m_crossModule.clear();
    m_records.clear();
}

NotificationRegistry& NotificationRegistry::Engine()
{
    static NotificationRegistry registry;
    return registry;
}
