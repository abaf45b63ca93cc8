// Engine layer speed: one whole run (bind, interpret, terminate) and a numeric loop,
// the loop also against node running the same function cold in a fresh process
// (counter "vs_node": our time over node's; at most 1 means no slower).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/jse/jse.h"

namespace {

// The argument count is ignored, so a script must pass two values, as step does with add(i, 1).
jseVariable Add(jseContext cx, unsigned, jseVariable* argv)
{
    jseVariable result = jseCreateVariable(cx, jseTypeNumber);
    jsePutNumber(cx, result, jseGetNumber(cx, argv[0]) + jseGetNumber(cx, argv[1]));
    return result;
}

// The row with the null name ends the table.
const jseFunctionDescription kTable[] = {
    {L"add", {Add}, 2, 2, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

// Each of the ten rounds adds 1 through the native add, so total ends at 10, text is 'total 10',
// and the split gives two parts, which makes done true.
const wchar_t kTenLines[] = L"var total = 0;\n"
                            L"function step(i) {\n"
                            L"  return add(i, 1);\n"
                            L"}\n"
                            L"for (var i = 0; i < 10; i++) {\n"
                            L"  total = step(total);\n"
                            L"}\n"
                            L"var text = 'total ' + total;\n"
                            L"var parts = text.split(' ');\n"
                            L"var done = parts.length == 2;\n";

// Both engines get this one text, so they run the same function. It must hold no single quote,
// because the node command wraps it in them. The sum stays below 31,000,000 before each remainder,
// so it is exact in a double.
#define JSE_BENCH_LOOP                                                                                                 \
    "function loop(n) { var s = 0; for (var i = 0; i < n; i++) { s = (s + i * 3) % 1000003; } return s; }\n"

// The empty wide literal in front makes the joined narrow macro text wide too.
const wchar_t kLoop[] = L"" JSE_BENCH_LOOP L"loop(10000000);\n";

// The clock starts inside node, so process start-up is left out; nanoseconds over 1e6 give
// milliseconds.
const char kNodeLoop[] = "node -e '" JSE_BENCH_LOOP "const start = process.hrtime.bigint(); loop(10000000);"
                         " console.log(Number(process.hrtime.bigint() - start) / 1e6);' 2>/dev/null";

// Median of five fresh node processes, each timing one call of the loop; 0 without node.
double NodeLoopMillis()
{
    // Measured once per process; later repetitions reuse the value.
    static const double millis = [] {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            FILE* node = popen(kNodeLoop, "r");
            if (!node)
                break;
            double ms = 0;
            // popen starts a shell and so succeeds even without node; a missing number is what
            // reveals that.
            if (fscanf(node, "%lf", &ms) == 1)
                times.push_back(ms);
            pclose(node);
        }
        if (times.empty())
            return 0.0;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }();
    return millis;
}

// Libraries and the add table must be linked before the script is interpreted, and the context
// ends before its engine.
void RunOnce(const wchar_t* source)
{
    jseInitializeEngine();
    jseExternalLinkParameters params{};
    jseContext cx = jseInitializeExternalLink(nullptr, &params, L"Global");
    LoadLibrary_All(cx);
    jseAddLibrary(cx, nullptr, kTable, nullptr, nullptr, nullptr);
    jseInterpret(cx, nullptr, source, nullptr, 0x7B, 0x21, nullptr, nullptr);
    jseTerminateExternalLink(cx);
    jseTerminateEngine();
}

void BM_TenLineRun(benchmark::State& state)
{
    for (auto _ : state)
        RunOnce(kTenLines);
}
BENCHMARK(BM_TenLineRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NumericLoop(benchmark::State& state)
{
    double node = NodeLoopMillis();
    // After this the loop below runs no rounds, hence the check on iterations before dividing.
    if (node <= 0)
        state.SkipWithError("node is not installed");
    std::chrono::duration<double, std::milli> ours{0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        RunOnce(kLoop);
        ours += std::chrono::steady_clock::now() - start;
    }
    // Ours includes engine start and teardown, node's only the loop call. For example, 600 ms over
    // 3 rounds against node's 100 ms gives 2, twice as slow.
    if (node > 0 && state.iterations() > 0)
        state.counters["vs_node"] = ours.count() / state.iterations() / node;
}
BENCHMARK(BM_NumericLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
