// Error reports: library errors, uncaught exceptions, syntax errors, positions
// through includes, and the time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;
using jsetest::Lines;

namespace {

jseVariable RaiseEach(jseContext cx, unsigned argc, jseVariable* argv) {
  for (unsigned i = 0; i < argc; ++i) jseLibErrorPrintf(cx, L"%ls", jseGetStringDatum(cx, argv[i], nullptr, nullptr));
  return nullptr;
}

jseVariable FailQuietly(jseContext cx, unsigned, jseVariable*) {
  jseLibSetErrorFlag(cx);
  return nullptr;
}

const jseFunctionDescription kErrors[] = {
    {L"error", {RaiseEach}, 0, -1, 7, jseFuncStatic},
    {L"fail", {FailQuietly}, 0, 0, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

TEST(JseErrors, LibraryErrorIsReportedPerCallAndEndsTheScript) {
  Harness h;
  h.AddLibrary(kErrors);
  EXPECT_FALSE(h.Run(Lines({L"print('before');", L"error('a', 'b');", L"print('after');"})));
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[0].message, L"a");
  EXPECT_EQ(h.reports[1].message, L"b");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.reports[0].source, L"no filename");
  EXPECT_EQ(h.reports[0].function, L"error");
  EXPECT_EQ(h.printed, L"before\n");
}

TEST(JseErrors, LibraryErrorCannotBeCaught) {
  Harness h;
  h.AddLibrary(kErrors);
  EXPECT_FALSE(h.Run(L"try { error('boom'); } catch (e) { print('caught'); } finally { print('finally'); }\n"
                     L"print('after');"));
  EXPECT_EQ(h.printed, L"");
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"boom");
}

TEST(JseErrors, ErrorFlagEndsTheScriptWithoutReport) {
  Harness h;
  h.AddLibrary(kErrors);
  EXPECT_FALSE(h.Run(L"try { fail(); } catch (e) {}\nprint('after');"));
  EXPECT_TRUE(h.reports.empty());
  EXPECT_EQ(h.printed, L"");
  EXPECT_TRUE(h.Run(L"print('next run');"));  // the next interpretation starts clean
  EXPECT_EQ(h.printed, L"next run\n");
}

TEST(JseErrors, UncaughtExceptionIsReportedOnceWithItsPosition) {
  Harness h;
  h.files[L"lib.dct"] = Lines({L"// library", L"function thrower() {", L"  throw new Error('bad thing');", L"}"});
  EXPECT_FALSE(h.Run(Lines({L"#include \"lib.dct\"", L"var x = 1;", L"thrower();", L"print('not reached');"})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Error: bad thing");
  EXPECT_EQ(h.reports[0].source, L"scripts:/lib.dct");
  EXPECT_EQ(h.reports[0].line, 3u);
  EXPECT_EQ(h.reports[0].function, L"thrower");
  EXPECT_EQ(h.printed, L"");
}

TEST(JseErrors, ThrownValueInGlobalCodeNamesGlobalInitialization) {
  Harness h;
  EXPECT_FALSE(h.Run(L"\n\nthrow 'plain text';"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"plain text");
  EXPECT_EQ(h.reports[0].line, 3u);
  EXPECT_EQ(h.reports[0].function, L":Global Initialization:");
}

TEST(JseErrors, CaughtExceptionIsNotReported) {
  Harness h;
  EXPECT_TRUE(h.Run(L"try { null.x; } catch (e) { print('caught'); }"));
  EXPECT_TRUE(h.reports.empty());
  EXPECT_EQ(h.printed, L"caught\n");
}

TEST(JseErrors, SyntaxErrorIsReportedOnceAtItsLineInTheIncludedFile) {
  Harness h;
  h.files[L"broken.dct"] = Lines({L"var ok = 1;", L"var = ;"});
  EXPECT_FALSE(h.Run(Lines({L"print('never');", L"#include \"broken.dct\""})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].message.find(L"SyntaxError"), std::wstring::npos);
  EXPECT_EQ(h.reports[0].source, L"scripts:/broken.dct");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.printed, L"");
}

TEST(JseErrors, MissingIncludeIsReportedAtTheDirective) {
  Harness h;
  h.files[L"a.dct"] = Lines({L"var a = 1;", L"#include \"missing.dct\""});
  EXPECT_FALSE(h.Run(Lines({L"#include \"a.dct\""})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].message.find(L"missing.dct"), std::wstring::npos);
  EXPECT_EQ(h.reports[0].source, L"scripts:/a.dct");
  EXPECT_EQ(h.reports[0].line, 2u);
}

TEST(JseErrors, EndlessLoopStopsWhenTheContinueQueryAnswersFalse) {
  Harness h;
  auto start = std::chrono::steady_clock::now();
  h.mayContinue = [&h, start] {
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return true;
    jseLibErrorPrintf(h.cx, L"Ductus timeout after %d seconds", 1);
    return false;
  };
  EXPECT_FALSE(h.Run(L"var n = 0;\ntry { for (;;) { n++; } } catch (e) { print('caught'); }\nprint('after');"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GE(took, std::chrono::seconds(1));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Ductus timeout after 1 seconds");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.printed, L"");
  EXPECT_GE(h.queries.load(), 5);
}

TEST(JseErrors, LoopInsideFunctionStopsAndNamesTheFunction) {
  Harness h;
  h.mayContinue = [&h] {
    if (h.queries < 3) return true;
    jseLibErrorPrintf(h.cx, L"stop");
    return false;
  };
  EXPECT_FALSE(h.Run(L"function spin() {\n  while (true) {}\n}\nspin();"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].function, L"spin");
  EXPECT_EQ(h.reports[0].line, 2u);
}

TEST(JseErrors, StaleStopDoesNotHitTheNextRun) {
  Harness h;
  bool stop = true;
  h.mayContinue = [&stop] { return !stop; };
  EXPECT_FALSE(h.Run(L"for (;;) {}"));
  stop = false;
  EXPECT_TRUE(h.Run(L"print('runs again')"));
  EXPECT_EQ(h.printed, L"runs again\n");
}
