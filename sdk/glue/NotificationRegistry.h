// Process-wide events between the engine and its plug-ins: listeners keyed by their
// callback, a local list whose entries may filter on event codes, and a cross-module
// list that sees every event broadcast across libraries. The engine keeps one
// registry; every plug-in keeps its own and bridges it to the engine's.
//
// No lock: listeners are added and removed while the engine or a library starts and
// stops, before and after requests. A listener may add and remove listeners (itself
// too) while a broadcast calls it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

struct NotificationEvent {
    uint64_t code;
    void* data1;
    void* data2;
};

using NotificationCallback = void (*)(uint64_t code, void* userData, void* data1, void* data2);

// Event class in the high 32 bits, event in the low; each four-character code packed
// with its first character in the most significant byte: NotificationCode("osdk", "lros").
constexpr uint64_t NotificationCode(const char (&eventClass)[5], const char (&event)[5])
{
    auto pack = [](const char(&code)[5]) {
        return (uint64_t(uint8_t(code[0])) << 24) | (uint64_t(uint8_t(code[1])) << 16) |
               (uint64_t(uint8_t(code[2])) << 8) | uint64_t(uint8_t(code[3]));
    };
    return (pack(eventClass) << 32) | pack(event);
}

struct ListenerRecord {
    NotificationCallback callback;
    void* userData;
    bool crossModule;
};

using ListenerEntryFunction = void (*)(const NotificationEvent* event, ListenerRecord* record);

struct ListenerEntry {
    ListenerEntryFunction function;
    ListenerRecord* data;
    std::set<uint64_t> filter; // empty: every event
    uint64_t serial = 0;       // unique per registration, so a broadcast finds it again
};

// Calls record->callback(code, userData, data1, data2).
void ListenerTrampoline(const NotificationEvent* event, ListenerRecord* record);

class NotificationRegistry {
public:
    NotificationRegistry() = default;
    NotificationRegistry(const NotificationRegistry&) = delete;
    NotificationRegistry& operator=(const NotificationRegistry&) = delete;

    // A new callback goes to the cross-module list (code ignored) or the local list
    // (filtered on eventCode unless it is 0). A callback already registered only gets
    // the new userData; its list and filter stay.
    void AddListener(NotificationCallback callback, uint64_t eventCode, void* userData, bool crossModule);
    // Does nothing for a callback that is not registered.
    void RemoveListener(NotificationCallback callback);
    // Local listeners first, then (with crossModule) the cross-module ones, each in the
    // order added, on the calling thread. The listeners registered when a list's turn
    // comes are the ones called; one removed before its call is skipped, one added
    // meanwhile waits for the next broadcast.
    void Broadcast(const NotificationEvent& event, bool crossModule) const;
    // Removes every listener (engine teardown).
    void Clear();

    // The registry of the module this source is built into: the engine's own in the
    // engine, a plug-in's own in each plug-in (through the glue).
    static NotificationRegistry& Engine();

private:
    using EntryList = std::list<ListenerEntry>;

    EntryList& ListFor(bool crossModule) { return crossModule ? m_crossModule : m_local; }
    static void Deliver(const EntryList& entries, const NotificationEvent& event);

    std::map<NotificationCallback, std::unique_ptr<ListenerRecord>> m_records;
    EntryList m_local;
    EntryList m_crossModule;
    uint64_t m_nextSerial = 1;
};
