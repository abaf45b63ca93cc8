// Engine layer speed: one whole run (bind, interpret, terminate) and a numeric loop.
#include <benchmark/benchmark.h>

#include "platform/jse/jse.h"

namespace {

jseVariable Add(jseContext cx, unsigned, jseVariable* argv) {
  jseVariable result = jseCreateVariable(cx, jseTypeNumber);
  jsePutNumber(cx, result, jseGetNumber(cx, argv[0]) + jseGetNumber(cx, argv[1]));
  return result;
}

const jseFunctionDescription kTable[] = {
    {L"add", {Add}, 2, 2, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

const wchar_t kTenLines[] =
    L"var total = 0;\n"
    L"function step(i) {\n"
    L"  return add(i, 1);\n"
    L"}\n"
    L"for (var i = 0; i < 10; i++) {\n"
    L"  total = step(total);\n"
    L"}\n"
    L"var text = 'total ' + total;\n"
    L"var parts = text.split(' ');\n"
    L"var done = parts.length == 2;\n";

const wchar_t kLoop[] =
    L"function loop(n) { var s = 0; for (var i = 0; i < n; i++) { s = (s + i * 3) % 1000003; } return s; }\n"
    L"loop(10000000);\n";

void RunOnce(const wchar_t* source) {
  jseInitializeEngine();
  jseExternalLinkParameters params{};
  jseContext cx = jseInitializeExternalLink(nullptr, &params, L"Global");
  LoadLibrary_All(cx);
  jseAddLibrary(cx, nullptr, kTable, nullptr, nullptr, nullptr);
  jseInterpret(cx, nullptr, source, nullptr, 0x7B, 0x21, nullptr, nullptr);
  jseTerminateExternalLink(cx);
  jseTerminateEngine();
}

void BM_TenLineRun(benchmark::State& state) {
  for (auto _ : state) RunOnce(kTenLines);
}
BENCHMARK(BM_TenLineRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NumericLoop(benchmark::State& state) {
  for (auto _ : state) RunOnce(kLoop);
}
BENCHMARK(BM_NumericLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
