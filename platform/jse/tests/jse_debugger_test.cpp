// Runs with a debug hook: the continue query before every statement, the paused stack,
// its variables and evaluation in the paused frame.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;

namespace {

// The text passed here has no file name of its own. Tests that check source names put their code
// in a harness file and pass only an #include of it.
bool RunDebugged(Harness& h, const std::wstring& source) {
  return jseInterpret(h.cx, nullptr, source.c_str(), nullptr, 0x7B, jseInterpretDebug, nullptr, nullptr) != 0;
}

std::wstring Located(jseContext cx) {
  unsigned line = 0;
  const wchar_t* source = jseLocateSource(cx, &line);
  return std::wstring(source ? source : L"<none>") + L":" + std::to_wstring(line);
}

std::wstring Text(jseContext cx, jseVariable var) {
  const wchar_t* text = jseGetStringDatum(cx, var, nullptr, nullptr);
  return text ? text : L"<null>";
}

// runScript(name): interprets the named file, as a host's wrapper runs the user's script.
jseVariable RunScript(jseContext cx, unsigned, jseVariable* argv) {
  // Wrapping the name in an #include keeps the file's own name and line numbers in stops and
  // frames, as in "scripts:/user.dct:5".
  const std::wstring source = L"#include \"" + std::wstring(jseGetStringDatum(cx, argv[0], nullptr, nullptr)) + L"\"\n";
  // Neither the debug nor the host code flag is passed. The tests below expect the user's script
  // to be stopped in and shown all the same, so debugging carries over from the outer run and the
  // host code mark does not.
  jseInterpret(cx, nullptr, source.c_str(), nullptr, 0, 0, nullptr, nullptr);
  return nullptr;
}

// The row of nulls ends the table, since no count goes with it.
const jseFunctionDescription kRunScript[] = {
    {L"runScript", {RunScript}, 1, 1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

// Runs wrapper.dct as the host's code: it runs the user's script with runScript. The
// watchdog asks the query too, as it does for a host's debug hook.
bool RunWrapped(Harness& h) {
  // The function must be in the link before the wrapper runs, because the wrapper calls runScript
  // by name.
  h.AddLibrary(kRunScript);
  jseSetContinueQueryDue(h.cx, 0);
  return jseInterpret(h.cx, nullptr, L"#include \"wrapper.dct\"\n", nullptr, 0x7B,
                      jseInterpretDebug | jseInterpretHostCode, nullptr, nullptr) != 0;
}

// "function;source;line" of each frame the paused stack shows, innermost first.
std::vector<std::wstring> PausedFrames(jseContext cx) {
  // Walks from depth 0, the innermost frame, until the engine has no frame at that depth. The
  // stack depth follows the line as a fourth field, as in "twice;scripts:/lib.dct;2;3".
  std::vector<std::wstring> frames;
  for (unsigned depth = 0;; ++depth) {
    jseStackInfo info{};
    if (!jseCallStackInfo(cx, &info, depth)) break;
    frames.push_back(std::wstring(info.functionName) + L";" + info.sourceName + L";" +
                     std::to_wstring(info.lineNumber) + L";" + std::to_wstring(info.stackDepth));
    // Freed only after the names have been copied into the frame's text. The call that ends the
    // loop filled nothing, so it has nothing to free.
    jseFreeStackInfo(cx, &info);
  }
  return frames;
}

}  // namespace

TEST(JseDebugger, QueryIsAskedBeforeEveryStatementInOrder) {
  Harness h;
  h.files[L"steps.dct"] = L"var a = 1;\nfunction f(x) {\n  return x + 1;\n}\na = f(a);\nprint(a);\n";
  std::vector<std::wstring> stops;
  h.mayContinue = [&] {
    stops.push_back(Located(h.cx));
    return true;
  };
  ASSERT_TRUE(RunDebugged(h, L"#include \"steps.dct\"\n"));
  EXPECT_EQ(h.printed, L"2\n");
  const std::vector<std::wstring> expected = {L"scripts:/steps.dct:1", L"scripts:/steps.dct:5", L"scripts:/steps.dct:3",
                                              L"scripts:/steps.dct:6"};
  std::vector<std::wstring> own;
  for (const std::wstring& stop : stops) {
    // The watchdog's first query may come while the debugger arms a script: it names none.
    if (stop.rfind(L"scripts:/", 0) == 0) {
      own.push_back(stop);
    } else {
      EXPECT_EQ(stop, L"<none>:0");
    }
  }
  EXPECT_EQ(own, expected);
}

// Three files take part: the wrapper as host code, the user's script it runs, and a library that
// script includes. Stops and frames may name the last two, but not the wrapper.
TEST(JseDebugger, HostCodeIsNeitherStoppedInNorShown) {
  Harness h;
  h.files[L"wrapper.dct"] = L"function wrap() {\n  var before = 1;\n  runScript('user.dct');\n}\nwrap();\n";
  h.files[L"user.dct"] = L"#include \"lib.dct\"\nfunction f(a) {\n  return twice(a);\n}\nprint(f(1));\n";
  h.files[L"lib.dct"] = L"function twice(x) {\n  return 2 * x;\n}\n";
  std::vector<std::wstring> stops;
  std::vector<std::wstring> atTwice;
  h.mayContinue = [&] {
    stops.push_back(Located(h.cx));
    // The frames have to be collected inside the query, while the run is paused in twice. After
    // the query returns, the stack moves on.
    if (stops.back() == L"scripts:/lib.dct:2") atTwice = PausedFrames(h.cx);
    return true;
  };
  ASSERT_TRUE(RunWrapped(h));
  EXPECT_EQ(h.printed, L"2\n");
  std::vector<std::wstring> own;
  for (const std::wstring& stop : stops)
    if (stop != L"<none>:0") own.push_back(stop);
  EXPECT_EQ(own, (std::vector<std::wstring>{L"scripts:/user.dct:5", L"scripts:/user.dct:3", L"scripts:/lib.dct:2"}));
  // Neither wrap nor the wrapper's global code appears. The last field is 3 in each frame: it is
  // the depth of the whole shown stack, not the position of the frame.
  EXPECT_EQ(atTwice, (std::vector<std::wstring>{L"twice;scripts:/lib.dct;2;3", L"f;scripts:/user.dct;3;3",
                                                L":Global Initialization:;scripts:/user.dct;5;3"}));
}

// The watchdog asks the query in code without statements; only the script's own is named.
TEST(JseDebugger, LoopWithoutStatementsIsNamedOnlyInTheScriptsOwnCode) {
  struct Case {
    const wchar_t* wrapper;
    const wchar_t* user;
    const wchar_t* named;
  };
  // In the first case the wrapper itself loops, so runScript is never reached and no query may
  // name a place. In the second the loop is the user's, and its line is named.
  const Case cases[] = {
      {L"for (;;) {}\nrunScript('user.dct');\n", L"print(1);\n", L"<none>:0"},
      {L"runScript('user.dct');\n", L"for (;;) {}\n", L"scripts:/user.dct:1"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.files[L"wrapper.dct"] = c.wrapper;
    h.files[L"user.dct"] = c.user;
    std::vector<std::wstring> stops;
    h.mayContinue = [&] {
      stops.push_back(Located(h.cx));
      // Both loops are endless, so the query has to end the run. The first five answers are true
      // and the sixth is false, which gives exactly six stops and a failed run.
      return stops.size() < 6;
    };
    EXPECT_FALSE(RunWrapped(h));
    ASSERT_EQ(stops.size(), 6u) << c.wrapper;
    // The first queries may come before the loop: while the debugger arms a script.
    EXPECT_EQ(stops.back(), c.named) << c.wrapper;
    for (const std::wstring& stop : stops) EXPECT_TRUE(stop == L"<none>:0" || stop == c.named) << stop;
  }
}

TEST(JseDebugger, AnsweringFalseStopsTheRun) {
  Harness h;
  int asked = 0;
  // The first two queries answer true and the third false. A run ended this way fails, but it
  // leaves no error report.
  h.mayContinue = [&] { return ++asked < 3; };
  EXPECT_FALSE(RunDebugged(h, L"var i = 0;\nwhile (true) { i++; }\n"));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(h.reports.empty());
}

TEST(JseDebugger, PausedStackShowsFramesAndTheirBindings) {
  Harness h;
  h.files[L"f.dct"] = L"var g = 7;\nfunction f(a, b) {\n  var local = a + 1;\n  return local;\n}\nprint(f(1, 'x'));\n";
  bool checked = false;
  h.mayContinue = [&] {
    unsigned line = 0;
    const wchar_t* source = jseLocateSource(h.cx, &line);
    if (checked || !source || std::wstring(source) != L"scripts:/f.dct" || line != 4) return true;
    checked = true;
    jseStackInfo inner{};
    EXPECT_TRUE(jseCallStackInfo(h.cx, &inner, 0));
    EXPECT_STREQ(inner.functionName, L"f");
    EXPECT_EQ(inner.lineNumber, 4u);
    EXPECT_GE(inner.stackDepth, 2u);
    EXPECT_NE(inner.function, nullptr);
    std::vector<std::wstring> names;
    const wchar_t* name = nullptr;
    // A null member starts the walk, and passing the last member back moves it on until null is
    // returned. Parameters come first, then locals: a, b, local.
    for (jseVariable m = jseGetNextMemberEx(h.cx, inner.variableObject, nullptr, &name); m;
         m = jseGetNextMemberEx(h.cx, inner.variableObject, m, &name))
      names.push_back(std::wstring(name) + L"=" + Text(h.cx, m));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a=1", L"b=x", L"local=2"}));
    // The arguments object is found by name although the walk above does not list it.
    jseVariable arguments = jseMemberInternal(h.cx, inner.variableObject, L"arguments", jseTypeUndefined, 0x29);
    EXPECT_EQ(jseGetArrayLength(h.cx, arguments), 2u);
    // Changing a binding changes the paused frame.
    jseVariable local = jseMemberInternal(h.cx, inner.variableObject, L"local", jseTypeUndefined, 0x29);
    // The paused statement is "return local", so the run returns 41 instead of the computed 2, and
    // 41 is what the script prints.
    jsePutNumber(h.cx, local, 41);
    jseFreeStackInfo(h.cx, &inner);
    jseStackInfo outer{};
    EXPECT_TRUE(jseCallStackInfo(h.cx, &outer, 1));
    EXPECT_STREQ(outer.functionName, L":Global Initialization:");
    EXPECT_EQ(outer.lineNumber, 6u);
    jseFreeStackInfo(h.cx, &outer);
    jseStackInfo none{};
    // Asking for a depth beyond the stack is answered with false, which is what ends the loop in
    // PausedFrames.
    EXPECT_FALSE(jseCallStackInfo(h.cx, &none, 40));
    return true;
  };
  ASSERT_TRUE(RunDebugged(h, L"#include \"f.dct\"\n"));
  EXPECT_TRUE(checked);
  EXPECT_EQ(h.printed, L"41\n");
}

TEST(JseDebugger, EvaluationSeesTheFrameAndFindsItsVariables) {
  Harness h;
  bool checked = false;
  h.mayContinue = [&] {
    unsigned line = 0;
    jseLocateSource(h.cx, &line);
    if (checked || line != 3) return true;
    // Set before the evaluations, so a query asked during one of them would return at once instead
    // of starting the checks again.
    checked = true;
    struct Case {
      const wchar_t* text;
      jsebool answer;
      const wchar_t* value;
    };
    // With n = 9 and g = 7 the first text gives 9 * 2 + 7 = 25. The other two raise errors: the
    // evaluation answers 0, and the paused run must still be able to go on.
    const Case cases[] = {
        {L"n * 2 + g", 1, L"25"},
        {L"missing.member", 0, nullptr},
        {L"throw new Error('no')", 0, nullptr},
    };
    for (const Case& c : cases) {
      jseVariable result = nullptr;
      EXPECT_EQ(jseInterpret(h.cx, nullptr, c.text, nullptr, 0, jseInterpretInPausedFrame, nullptr, &result), c.answer)
          << c.text;
      if (c.value) {
        EXPECT_EQ(Text(h.cx, result), c.value);
      }
    }
    jseVariable n = jseFindVariable(h.cx, L"n", 1);
    EXPECT_EQ(Text(h.cx, n), L"9");
    // f is paused before "return n", so the new value is what it returns and the script prints 100
    // instead of 9.
    jsePutNumber(h.cx, n, 100);
    jseVariable g = jseFindVariable(h.cx, L"g", 1);
    EXPECT_EQ(Text(h.cx, g), L"7");
    // A loop in the evaluation ends at its limit; the run goes on.
    jseSetEvaluationTimeLimit(h.cx, 0.3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jseInterpret(h.cx, nullptr, L"while (true) {}", nullptr, 0, jseInterpretInPausedFrame, nullptr, nullptr),
              0);
    // A loose bound, there only to tell an evaluation that was ended from one that runs on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    return true;
  };
  ASSERT_TRUE(RunDebugged(h, L"var g = 7;\nfunction f(n) {\n  return n;\n}\nprint(f(9));\n"));
  EXPECT_TRUE(checked);
  EXPECT_EQ(h.printed, L"100\n");
}

// Even with a continue function set, a plain run asks no query and keeps no stack to show. The sum
// of 0 to 999 is 999 * 1000 / 2 = 499500.
TEST(JseDebugger, LinksWithoutDebugHookRunAsBefore) {
  Harness h;
  h.mayContinue = [] { return true; };
  ASSERT_TRUE(h.Run(L"var s = 0;\nfor (var i = 0; i < 1000; i++) s += i;\nprint(s);\n"));
  EXPECT_EQ(h.printed, L"499500\n");
  EXPECT_EQ(h.queries.load(), 0);
  EXPECT_EQ(h.Eval(L"6 * 7"), L"42");
  jseStackInfo info{};
  EXPECT_FALSE(jseCallStackInfo(h.cx, &info, 0));
}

TEST(JseDebugger, LoopWithoutStatementsIsStillAsked) {
  Harness h;
  jseSetContinueQueryDue(h.cx, 0);
  int asked = 0;
  h.mayContinue = [&] { return ++asked < 3; };
  EXPECT_FALSE(RunDebugged(h, L"for (;;) {}\n"));
  // At least three, not exactly three: this loop has no statement to stop at, so the queries come
  // from the watchdog, and their number is not tied to the script's steps.
  EXPECT_GE(asked, 3);
}
