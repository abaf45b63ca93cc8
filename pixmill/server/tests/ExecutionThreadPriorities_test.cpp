// The server's priority list from the settings, and the raster memory each worker then
// gets by default.
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/media/model/RasterLimits.h"
#include "pixmill/server/ExecutionThreadPriorities.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The root source is a lambda that captures nothing, so it reaches the current test's table
// through this variable.
Props::PropertyTable* g_root = nullptr;

class ExecutionThreadPrioritiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = std::make_unique<Props::PropertyTable>();
        g_root = m_root.get();
        Props::SetGlobalRootSource([] { return g_root; });
    }
    void TearDown() override
    {
        // The source is taken away before the table it returns is destroyed with the fixture. The
        // sharer count outlives a test as well and goes back to 1.
        Props::SetGlobalRootSource(nullptr);
        g_root = nullptr;
        SetRasterMemorySharers(1);
    }
    static void Set(const wchar_t* key, const wchar_t* value) { Props::SetValue(g_root, key, value, true, true); }

private:
    std::unique_ptr<Props::PropertyTable> m_root;
};

int Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST_F(ExecutionThreadPrioritiesTest, ListsComeFromThePrioritiesOrTheThreadCount)
{
    // A bracketed number is the count of processors needed for the items after it. One more than
    // the host has cuts the list there, while the exact count lets the last 2 through.
    const std::wstring more = L"[" + std::to_wstring(Processors() + 1) + L"]";
    const std::wstring enough = L"[" + std::to_wstring(Processors()) + L"]";
    struct Case {
        std::wstring priorities;
        const wchar_t* threads; // null: not set
        std::vector<int> list;
    };
    // A list without a 0 gets one appended, unless it starts with a plus. Of the five items in
    // "9,-1,x,,0x2" three remain: 9 comes down to 7, and 0x2 is read as 2. With no priorities, a
    // thread count of 2 gives one 0 and two 1s.
    const Case cases[] = {
        {L"1,1,2", nullptr, {1, 1, 2, 0}},
        {L"+3,3", nullptr, {3, 3}},
        {L"0,2," + more + L",2", nullptr, {0, 2}},
        {L"0,2," + enough + L",2", nullptr, {0, 2, 2}},
        {L"9,-1,x,,0x2", nullptr, {7, 0, 2}},
        {L"NONE", L"4", {}},
        {L"", L"2", {0, 1, 1}},
        {L"", L"0", {0}},
        {L"", nullptr, {0, 1}},
    };
    for (const Case& c : cases) {
        Set(L"local.ExecutionThreadPriorities", c.priorities.c_str());
        Set(L"local.MaxExecutionThreads", c.threads ? c.threads : L"");
        EXPECT_EQ(BuildExecutionThreadPriorities(), c.list) << std::string(c.priorities.begin(), c.priorities.end());
    }
}

TEST_F(ExecutionThreadPrioritiesTest, EachWorkerGetsItsShareOfHalfTheMemoryAtLeastOneGiB)
{
    const uint64_t half =
        static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 2;
    const uint64_t gib = uint64_t{1} << 30;
    // With 16 GiB, half is 8 GiB: three workers get about 2.7 GiB each, while ten would get 0.8
    // and are raised to 1 GiB.
    for (int workers : {1, 3, 10, 1000}) {
        SetRasterMemorySharers(workers);
        EXPECT_EQ(RasterDefaultMemoryLimit(), std::max(half / static_cast<uint64_t>(workers), gib)) << workers;
        EXPECT_EQ(RasterMemoryLimit(), RasterDefaultMemoryLimit()); // local.MaxRasterMemory unset
    }
    Set(L"local.MaxRasterMemory", L"2147483648");
    // The setting applies as given and is not divided among the 1000 sharers still in force.
    EXPECT_EQ(RasterMemoryLimit(), 2147483648u);
}

} // namespace
