// Script runs on several threads at once: each run has its own context, id, reports and
// time limit; one run ending on its limit leaves the others going.
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using scripttest::RunResult;
using scripttest::ScriptTestHost;

// Six threads share one host and alternate between two scripts that are written before any thread
// starts. Even-numbered runs spin until their limit, while odd-numbered ones finish by themselves
// and then report an error carrying their own name. Results are checked only after every thread is
// joined.
TEST(ScriptThreads, RunsOnSeveralThreadsKeepTheirOwnResultsAndLimits)
{
    ScriptTestHost host;
    host.WriteFile("scripts", "loop.dct", "for(;;){}\n");
    // Counting for 1500 ms outlasts the other script's 1-second limit but stays far below this
    // one's 30.
    host.WriteFile("scripts", "work.dct",
                   "var t = Date.now(), n = 0;\nwhile (Date.now() - t < 1500) n++;\n"
                   "print(getScriptFileName() + ' ' + (n > 0));\nerror('own ' + getScriptFileName());\n");
    constexpr int kThreads = 6;
    std::vector<RunResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop goes on changing it.
        threads.emplace_back([&, i] {
            bool loops = i % 2 == 0;
            // Each thread assigns only its own element of the presized vector, so no lock is
            // needed.
            results[i] =
                host.Run(loops ? L"#include \"loop.dct\"" : L"#include \"work.dct\"", L"run" + std::to_wstring(i),
                         [loops](ScriptContext& context) { context.timeoutSeconds = loops ? 1 : 30; });
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> ids;
    for (int i = 0; i < kThreads; ++i) {
        const RunResult& r = results[i];
        ids.insert(r.contextId);
        // Stops the test here on a wrong count, since reports[0] is read below.
        ASSERT_EQ(r.reports.size(), 1u) << i;
        if (i % 2 == 0) {
            EXPECT_EQ(r.printed, L"") << i;
            EXPECT_NE(r.reports[0].find(L"\nDuctus timeout after 1 seconds"), std::wstring::npos) << r.reports[0];
        } else {
            EXPECT_EQ(r.printed, L"run" + std::to_wstring(i) + L" true") << i;
            EXPECT_NE(r.reports[0].find(L"\nown run" + std::to_wstring(i)), std::wstring::npos) << r.reports[0];
        }
    }
    // The set drops duplicates, so six entries mean six distinct ids.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
}
