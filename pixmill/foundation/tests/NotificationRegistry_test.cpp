/*
 * Checks which listeners a broadcast reaches and in what order. The listeners are plain functions
 * that append to g_received, and Order joins their letters, so "ac" means a was called, then c,
 * and b was not. Local listeners are called first and may filter by code; cross-module ones
 * follow, and only when the broadcast asks for them. In the later tests the listeners change the
 * registry from inside a broadcast, following the script in g_changes. Both vectors are global, so
 * they have to be emptied between broadcasts and tests.
 */
#include "sdk/glue/NotificationRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kIcmp = NotificationCode("osdk", "icmp");
constexpr uint64_t kLros = NotificationCode("osdk", "lros");
constexpr uint64_t kSdst = NotificationCode("osdk", "sdst");

struct Received {
    std::string listener;
    uint64_t code;
    void* userData;
    void* data1;
};

// Global because a listener is a bare function pointer and can carry no state except its user
// data.
std::vector<Received> g_received;

// Each letter makes a separate function. The registry tells listeners apart by function alone, so
// a shared one would count as a single listener.
template <char Name>
void Listener(uint64_t code, void* userData, void* data1, void*)
{
    g_received.push_back({std::string(1, Name), code, userData, data1});
}

std::string Order()
{
    std::string order;
    for (const Received& r : g_received)
        order += r.listener;
    return order;
}

class NotificationRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { g_received.clear(); }
    NotificationRegistry registry;
};

// The bytes 6F 73 64 6B spell osdk and 6C 72 6F 73 spell lros, so codes compare in the order of
// their characters.
TEST(NotificationCode, PacksClassHighAndFirstCharacterMostSignificant) { EXPECT_EQ(kLros, 0x6F73646B6C726F73ull); }

TEST_F(NotificationRegistryTest, LocalFiltersPassOnlyTheirCodesAndKeepOrder)
{
    registry.AddListener(Listener<'a'>, 0, nullptr, false);
    registry.AddListener(Listener<'b'>, kLros, nullptr, false);
    registry.AddListener(Listener<'c'>, 0, nullptr, false);
    int data = 0;
    // Filter 0 lets every code through, while b waits for kLros and is passed over.
    registry.Broadcast({kIcmp, &data, nullptr}, false);
    EXPECT_EQ(Order(), "ac");
    g_received.clear();
    registry.Broadcast({kLros, &data, nullptr}, false);
    EXPECT_EQ(Order(), "abc");
    EXPECT_EQ(g_received[1].data1, &data);
    EXPECT_EQ(g_received[1].code, kLros);
}

TEST_F(NotificationRegistryTest, CrossModuleListenersIgnoreCodesAndOnlyHearCrossModuleBroadcasts)
{
    // Registered first and with a filter for another code, x is still called, and after l.
    registry.AddListener(Listener<'x'>, kLros, nullptr, true);
    registry.AddListener(Listener<'l'>, 0, nullptr, false);
    registry.Broadcast({kIcmp, nullptr, nullptr}, false);
    EXPECT_EQ(Order(), "l");
    g_received.clear();
    registry.Broadcast({kIcmp, nullptr, nullptr}, true);
    EXPECT_EQ(Order(), "lx") << "local listeners first";
}

TEST_F(NotificationRegistryTest, SecondAddOnlyReplacesTheUserData)
{
    int first = 1, second = 2;
    registry.AddListener(Listener<'a'>, kLros, &first, false);
    registry.AddListener(Listener<'a'>, kIcmp, &second, true);
    // This broadcast would reach the listener if the second call had changed either its filter or
    // its list.
    registry.Broadcast({kIcmp, nullptr, nullptr}, true);
    EXPECT_TRUE(g_received.empty()) << "filter and list stay as first registered";
    registry.Broadcast({kLros, nullptr, nullptr}, false);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].userData, &second);
}

TEST_F(NotificationRegistryTest, RemovedListenersAreNotCalledAndUnknownRemovalIsHarmless)
{
    registry.AddListener(Listener<'a'>, 0, nullptr, false);
    registry.AddListener(Listener<'b'>, 0, nullptr, true);
    registry.RemoveListener(Listener<'c'>);
    registry.RemoveListener(Listener<'a'>);
    registry.RemoveListener(Listener<'a'>);
    registry.Broadcast({kSdst, nullptr, nullptr}, true);
    EXPECT_EQ(Order(), "b");

    // Re-adding after removal registers afresh, with the new filter.
    g_received.clear();
    registry.AddListener(Listener<'a'>, kLros, nullptr, false);
    registry.Broadcast({kSdst, nullptr, nullptr}, true);
    EXPECT_EQ(Order(), "b");

    registry.Clear();
    // The listeners would both hear this one if they were still registered. The b in the next
    // check is left over from the broadcast before.
    registry.Broadcast({kLros, nullptr, nullptr}, true);
    EXPECT_EQ(Order(), "b");
}

// Listeners that change the registry while a broadcast calls them. Each step names the
// listener called and what it does to the registry it is handed as user data.
struct Change {
    char listener;
    char action; // 'r' remove, 'a' add
    char subject;
};
std::vector<Change> g_changes;

// Declared ahead because Changer calls it, while its body needs ChangerFor and so the Changer
// functions.
void Apply(char listener, NotificationRegistry* registry);

template <char Name>
void Changer(uint64_t code, void* userData, void*, void*)
{
    // Recorded before the changes are made, so a listener that removes itself still shows up in
    // the order.
    g_received.push_back({std::string(1, Name), code, userData, nullptr});
    Apply(Name, static_cast<NotificationRegistry*>(userData));
}

NotificationCallback ChangerFor(char name)
{
    switch (name) {
    case 'a':
        return Changer<'a'>;
    case 'b':
        return Changer<'b'>;
    case 'c':
        return Changer<'c'>;
    case 'd':
        return Changer<'d'>;
    default:
        return Changer<'x'>;
    }
}

// Carries out the steps of this listener in script order. Added listeners get the registry as user
// data, so they can follow the script too.
void Apply(char listener, NotificationRegistry* registry)
{
    for (const Change& change : g_changes) {
        if (change.listener != listener)
            continue;
        if (change.action == 'r')
            registry->RemoveListener(ChangerFor(change.subject));
        else
            registry->AddListener(ChangerFor(change.subject), 0, registry, false);
    }
}

TEST_F(NotificationRegistryTest, ListenersMayChangeTheRegistryDuringABroadcast)
{
    struct Case {
        const char* name;
        std::vector<Change> changes;
        std::string firstOrder;  // who hears the broadcast that makes the changes
        std::string secondOrder; // who hears the next one
    };
    // A listener removed before its turn is not called, as in "ac", and one added during the
    // broadcast waits for the next. Removing and adding back moves a listener to the end: the
    // first round stays "abc" and the second is "bca". Neighbours of a removed listener must be
    // neither skipped nor called twice.
    const Case cases[] = {
        {"removes itself", {{'a', 'r', 'a'}}, "abc", "bc"},
        {"removes the one after it", {{'a', 'r', 'b'}}, "ac", "ac"},
        {"removes the one before it", {{'b', 'r', 'a'}}, "abc", "bc"},
        {"removes itself and the next", {{'b', 'r', 'b'}, {'b', 'r', 'c'}}, "ab", "a"},
        {"last removes itself", {{'c', 'r', 'c'}}, "abc", "ab"},
        {"adds one", {{'a', 'a', 'd'}}, "abc", "abcd"},
        {"removes itself, then adds it back", {{'a', 'r', 'a'}, {'a', 'a', 'a'}}, "abc", "bca"},
        {"clears all", {{'a', 'r', 'a'}, {'a', 'r', 'b'}, {'a', 'r', 'c'}}, "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationRegistry local;
        g_changes.clear();
        for (char name : {'a', 'b', 'c'})
            local.AddListener(ChangerFor(name), 0, &local, false);
        // The script is set only after a, b and c are registered, and it is emptied before the
        // second broadcast, which then just shows who is left.
        g_changes = c.changes;
        g_received.clear();
        local.Broadcast({kLros, nullptr, nullptr}, false);
        EXPECT_EQ(Order(), c.firstOrder);
        g_changes.clear();
        g_received.clear();
        local.Broadcast({kLros, nullptr, nullptr}, false);
        EXPECT_EQ(Order(), c.secondOrder);
    }
    // A script left behind would act in the next test that uses Changer.
    g_changes.clear();
}

TEST_F(NotificationRegistryTest, CrossModuleListenerMayRemoveItselfDuringABroadcast)
{
    g_changes = {{'a', 'r', 'a'}};
    registry.AddListener(Changer<'a'>, 0, &registry, true);
    registry.AddListener(Changer<'b'>, 0, &registry, true);
    // The first broadcast gives "ab" and the second only "b", so b is not skipped when a leaves
    // the cross-module list.
    registry.Broadcast({kSdst, nullptr, nullptr}, true);
    registry.Broadcast({kSdst, nullptr, nullptr}, true);
    g_changes.clear();
    EXPECT_EQ(Order(), "abb");
}

} // namespace
