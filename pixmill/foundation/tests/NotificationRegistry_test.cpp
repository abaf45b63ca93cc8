#include "pixmill/foundation/NotificationRegistry.h"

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

std::vector<Received> g_received;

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

TEST(NotificationCode, PacksClassHighAndFirstCharacterMostSignificant)
{
    EXPECT_EQ(kLros, 0x6F73646B6C726F73ull);
}

TEST_F(NotificationRegistryTest, LocalFiltersPassOnlyTheirCodesAndKeepOrder)
{
    registry.AddListener(Listener<'a'>, 0, nullptr, false);
    registry.AddListener(Listener<'b'>, kLros, nullptr, false);
    registry.AddListener(Listener<'c'>, 0, nullptr, false);
    int data = 0;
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
    registry.Broadcast({kLros, nullptr, nullptr}, true);
    EXPECT_EQ(Order(), "b");
}

} // namespace
