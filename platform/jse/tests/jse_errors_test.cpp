// Error reports: library errors, uncaught exceptions, syntax errors, positions
// through includes, and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;
using jsetest::Lines;

namespace {

// Makes one jseLibErrorPrintf call for each argument, so error('a', 'b') raises two texts within a
// single library call. With no arguments the loop does nothing and the call succeeds without an
// error.
jseVariable RaiseEach(jseContext cx, unsigned argc, jseVariable* argv) {
  // The text is passed through a "%ls" format and not as the format itself, so a percent sign in a
  // script's text is not taken for a conversion.
  for (unsigned i = 0; i < argc; ++i) jseLibErrorPrintf(cx, L"%ls", jseGetStringDatum(cx, argv[i], nullptr, nullptr));
  return nullptr;
}

// Fails the call without giving a text. The script ends, but nothing is added to h.reports, which
// sets this apart from RaiseEach.
jseVariable FailQuietly(jseContext cx, unsigned, jseVariable*) {
  jseLibSetErrorFlag(cx);
  return nullptr;
}

// Hands back its argument's text, converted by the engine.
jseVariable Text(jseContext cx, unsigned, jseVariable* argv) {
  // Converting an object may run its toString or valueOf, which can throw or be stopped. This
  // function does not check for that and returns its result anyway, so the engine must let the
  // pending failure win over the returned value.
  jseVariable result = jseCreateVariable(cx, jseTypeString);
  jsePutString(cx, result, jseGetStringDatum(cx, argv[0], nullptr, nullptr));
  return result;
}

// Starts the continue query in the middle of a run, as a pushed time limit or a debug
// hook installed late does.
jseVariable Watch(jseContext cx, unsigned, jseVariable* argv) {
  // An argument of 0 makes the query due at once; a negative one would leave the link unwatched.
  jseSetContinueQueryDue(cx, jseGetNumber(cx, argv[0]));
  return nullptr;
}

// Each row gives a name, the function, the least and the most arguments, attributes and the kind.
// A most of -1 sets no upper limit, which is why error takes both one and two texts. The row with
// a null name ends the table.
const jseFunctionDescription kErrors[] = {
    {L"error", {RaiseEach}, 0, -1, 7, jseFuncStatic},
    {L"fail", {FailQuietly}, 0, 0, 7, jseFuncStatic},
    {L"text", {Text}, 1, 1, 7, jseFuncStatic},
    {L"watch", {Watch}, 1, 1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

// Lets a run pass its first continue queries, then stops it; with a message the stop is
// reported as that error, as a time limit reports itself.
void StopAtThirdQuery(Harness& h, const wchar_t* message = nullptr) {
  // Without a due time the link is never asked, and mayContinue would have no effect.
  jseSetContinueQueryDue(h.cx, 0);
  // The harness is captured by reference, since the callback reads its query count while the
  // script runs; the message is a copied pointer, so its text must outlive the run.
  h.mayContinue = [&h, message] {
    if (h.queries < 3) return true;
    // The error has to be raised inside the query, before false is returned. With a null message
    // the run still fails, but leaves no report.
    if (message) jseLibErrorPrintf(h.cx, L"%ls", message);
    return false;
  };
}

}  // namespace

// The two texts give two separate reports, in argument order. The function named in them is the
// library function that raised the error, while the line is that of the script's call.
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

// Inside a catch, both texts of one call arrive as a single Error whose message joins them with a
// newline: 'a' and 'b' become "a\nb", which JSON.stringify makes visible. Because nothing escapes,
// Run succeeds and no report is left.
TEST(JseErrors, LibraryErrorIsCaughtAsAnErrorAndFinallyRuns) {
  Harness h;
  h.AddLibrary(kErrors);
  EXPECT_TRUE(
      h.Run(L"try { error('boom'); } catch (e) { print('caught ' + (e instanceof Error) + ' ' + e.message); }"
            L" finally { print('finally'); }\n"
            L"try { error('a', 'b'); } catch (e) { print(JSON.stringify(e.message)); }\n"
            L"print('after');"));
  EXPECT_EQ(h.printed, L"caught true boom\nfinally\n\"a\\nb\"\nafter\n");
  EXPECT_TRUE(h.reports.empty());
}

TEST(JseErrors, UncaughtLibraryErrorIsReportedAsRaised) {
  struct Case {
    const wchar_t* script;
    std::vector<std::wstring> messages;
    unsigned line;
    const wchar_t* function;
  } cases[] = {
      {L"print('x');\ntry { error('boom'); } finally { print('finally'); }", {L"boom"}, 2, L"error"},
      {L"try {\n error('again');\n} catch (e) { throw e; }", {L"again"}, 2, L"error"},
      {L"function f() {\n  error('one', 'two');\n}\nf();", {L"one", L"two"}, 2, L"error"},
      // Texts that start like a message prefix stay whole.
      {L"error('Error: kept');", {L"Error: kept"}, 1, L"error"},
      // A script that changes the message throws its own error.
      {L"try { error('x'); } catch (e) { e.message = 'mine'; throw e; }", {L"Error: mine"}, 1, L""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.AddLibrary(kErrors);
    EXPECT_FALSE(h.Run(c.script)) << c.script;
    std::vector<std::wstring> got;
    for (const auto& r : h.reports) got.push_back(r.message);
    EXPECT_EQ(got, c.messages) << c.script;
    // The next lines index reports[0], so an empty list must end the test here.
    ASSERT_FALSE(h.reports.empty()) << c.script;
    EXPECT_EQ(h.reports[0].line, c.line) << c.script;
    // An empty name means that the function is not checked, as in the case where the script throws
    // its own changed error.
    if (*c.function) {
      EXPECT_EQ(h.reports[0].function, c.function) << c.script;
    }
  }
}

// A fatal error passes both catch and finally: neither block prints, and the statement after them
// does not run either. The text is still reported once.
TEST(JseErrors, FatalLibraryErrorCannotBeCaught) {
  const jseFunctionDescription fatal[] = {
      {L"fatal",
       {[](jseContext cx, unsigned, jseVariable*) -> jseVariable {
         jseLibFatalErrorPrintf(cx, L"%ls", L"stop here");
         return nullptr;
       }},
       0,
       -1,
       7,
       jseFuncStatic},
      {nullptr, {nullptr}, 0, 0, 0, 0},
  };
  Harness h;
  h.AddLibrary(fatal);
  EXPECT_FALSE(
      h.Run(L"try { fatal(); } catch (e) { print('caught'); } finally { print('finally'); }\nprint('after');"));
  EXPECT_EQ(h.printed, L"");
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"stop here");
}

// The flag cannot be swallowed by the empty catch, so the print after it is not reached.
TEST(JseErrors, ErrorFlagEndsTheScriptWithoutReport) {
  Harness h;
  h.AddLibrary(kErrors);
  EXPECT_FALSE(h.Run(L"try { fail(); } catch (e) {}\nprint('after');"));
  EXPECT_TRUE(h.reports.empty());
  EXPECT_EQ(h.printed, L"");
  // The same link is used again, so a flag left over from the first run would make this one fail
  // too.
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

// The print stands before the include, yet nothing is printed: the whole text with its includes
// must compile before any of it runs. The line is counted within the included file.
TEST(JseErrors, SyntaxErrorIsReportedOnceAtItsLineInTheIncludedFile) {
  Harness h;
  h.files[L"broken.dct"] = Lines({L"var ok = 1;", L"var = ;"});
  EXPECT_FALSE(h.Run(Lines({L"print('never');", L"#include \"broken.dct\""})));
  ASSERT_EQ(h.reports.size(), 1u);
  // Only the kind of error is looked for, as the rest of the text is the engine's wording.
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

// The query lets the loop run for one second, then raises the timeout text and answers false. The
// script's catch must not see this stop, so neither print runs.
TEST(JseErrors, EndlessLoopStopsWhenTheContinueQueryAnswersFalse) {
  Harness h;
  jseSetContinueQueryDue(h.cx, 0);
  auto start = std::chrono::steady_clock::now();
  h.mayContinue = [&h, start] {
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return true;
    jseLibErrorPrintf(h.cx, L"Ductus timeout after %d seconds", 1);
    return false;
  };
  EXPECT_FALSE(h.Run(L"var n = 0;\ntry { for (;;) { n++; } } catch (e) { print('caught'); }\nprint('after');"));
  // Both bounds matter: the stop may not come before the query refuses at one second, and must
  // follow within another second.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GE(took, std::chrono::seconds(1));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Ductus timeout after 1 seconds");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.printed, L"");
  // One due time is enough for repeated queries: each true answer must be followed by another
  // query, or the loop would never be stopped.
  EXPECT_GE(h.queries.load(), 5);
}

TEST(JseErrors, LoopInsideFunctionStopsAndNamesTheFunction) {
  Harness h;
  StopAtThirdQuery(h, L"stop");
  EXPECT_FALSE(h.Run(L"function spin() {\n  while (true) {}\n}\nspin();"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].function, L"spin");
  EXPECT_EQ(h.reports[0].line, 2u);
}

// The callback reads the flag by reference, so clearing it changes the answer for the second run.
// A stop request left pending from the first run would wrongly end the second one.
TEST(JseErrors, StaleStopDoesNotHitTheNextRun) {
  Harness h;
  jseSetContinueQueryDue(h.cx, 0);
  bool stop = true;
  h.mayContinue = [&stop] { return !stop; };
  EXPECT_FALSE(h.Run(L"for (;;) {}"));
  stop = false;
  EXPECT_TRUE(h.Run(L"print('runs again')"));
  EXPECT_EQ(h.printed, L"runs again\n");
}

// Backtracks for about a second in the engine's own regular-expression code.
const wchar_t kSlowRegex[] = L"/(a+)+b/.test('a'.repeat(23))";

// The text has no b, so the match fails only after the nested repeats have been tried in their
// many combinations: 23 letters can be divided into groups in 2^22, about 4 million, ways. Eval
// must still give false, since no limit falls due during that time.
TEST(JseErrors, LongRegexRunsToItsEndBeforeItsLimit) {
  struct Case {
    const char* what;
    double due;  // < 0: the link is not watched
  } cases[] = {
      {"no limit and no debug hook", -1},
      {"a limit far off", 30},
      {"a limit beyond the clock's range", 1e300},
  };
  for (const auto& c : cases) {
    Harness h;
    // A due time of 1e300 must be taken as far away. If its conversion to clock ticks overflowed,
    // the limit could seem to have passed already.
    jseSetContinueQueryDue(h.cx, c.due);
    EXPECT_EQ(h.Eval(kSlowRegex), L"false") << c.what;
    EXPECT_TRUE(h.reports.empty()) << c.what;
  }
}

// The limit of 0.2 seconds falls while the engine is inside the regular expression, where no
// script statement is executed. The stop must take effect there, so print never gets a value. The
// text's "1 seconds" is just the argument passed to the format.
TEST(JseErrors, LongRegexStopsWithTheTimeoutReportAtItsLimit) {
  Harness h;
  jseSetContinueQueryDue(h.cx, 0.2);
  h.mayContinue = [&h] {
    jseLibErrorPrintf(h.cx, L"Ductus timeout after %d seconds", 1);
    return false;
  };
  EXPECT_FALSE(h.Run(std::wstring(L"print(") + kSlowRegex + L");"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Ductus timeout after 1 seconds");
  EXPECT_EQ(h.printed, L"");
}

TEST(JseErrors, UnwatchedLinkIsNeverAskedAndWatchingCanStartMidRun) {
  Harness h;
  h.AddLibrary(kErrors);
  // This callback would stop the run at its first query, so the success of the long loop below
  // shows that no query was made.
  h.mayContinue = [] { return false; };
  EXPECT_TRUE(h.Run(L"for (var i = 0; i < 3e7; i++) {}"));
  EXPECT_EQ(h.queries.load(), 0);
  // The watch call is made by the running script itself; the endless loop after it can end only if
  // the queries start during that same run.
  EXPECT_FALSE(h.Run(L"watch(0);\nfor (;;) {}"));
  EXPECT_GE(h.queries.load(), 1);
}

// Rejections are judged once the script and its queued jobs are done, so a catch attached on a
// later line still counts as handling. Several unhandled ones are reported in their order, and a
// rejected non-Error value is reported as its plain text.
TEST(JseErrors, UnhandledRejectionIsReportedOnceAndFailsTheRun) {
  struct Case {
    const wchar_t* script;
    std::vector<std::wstring> messages;  // empty: the run succeeds
  } cases[] = {
      {L"async function f() { throw new Error('in async'); }\nf();", {L"Error: in async"}},
      {L"Promise.resolve().then(function () { throw new Error('in then'); });", {L"Error: in then"}},
      {L"Promise.reject('plain');", {L"plain"}},
      {L"Promise.reject(1); Promise.reject(2);", {L"1", L"2"}},
      {L"var p = Promise.reject(1);\np.catch(function () { print('handled'); });", {}},
      {L"(async function () { try { await Promise.reject(3); } catch (e) { print('caught', e); } })();", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    // A case without expected messages is one whose run must succeed, so a single field gives both
    // the result and the reports.
    EXPECT_EQ(h.Run(c.script), c.messages.empty()) << c.script;
    std::vector<std::wstring> got;
    for (const auto& r : h.reports) got.push_back(r.message);
    EXPECT_EQ(got, c.messages) << c.script;
  }
}

TEST(JseErrors, RejectionReportNamesWhereTheErrorWasMade) {
  Harness h;
  EXPECT_FALSE(h.Run(L"var x;\nasync function f() {\n  throw new Error('late');\n}\nf();"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].source, L"no filename");
  EXPECT_EQ(h.reports[0].line, 3u);
  EXPECT_EQ(h.reports[0].function, L"f");
}

// Failure in a queued job must reach Run's result even when there is nothing to report. Only
// error() supplies a text; the flag and the stopped loop end the run silently.
TEST(JseErrors, FailingQueuedJobFailsTheRun) {
  struct Case {
    const wchar_t* script;
    size_t reports;
  } cases[] = {
      {L"Promise.resolve().then(function () { error('in job'); });", 1},
      {L"Promise.resolve().then(function () { fail(); });", 0},
      {L"Promise.resolve().then(function () { for (;;) {} });", 0},
  };
  for (const auto& c : cases) {
    Harness h;
    h.AddLibrary(kErrors);
    // The third job loops forever and needs this stop. It is given no message, which is why that
    // case expects no report.
    StopAtThirdQuery(h);
    EXPECT_FALSE(h.Run(c.script)) << c.script;
    EXPECT_EQ(h.reports.size(), c.reports) << c.script;
  }
}

// If the library call swallowed the exception, the script would go on to its 'went on' value, so
// that text would show up as Eval's result. In the second case toString is null, so the conversion
// falls back to valueOf and its thrown 7 must come through.
TEST(JseErrors, ExceptionInAnArgumentConversionFailsTheLibraryCall) {
  struct Case {
    const wchar_t* script;
    const wchar_t* result;
  } cases[] = {
      {L"try { text({toString() { throw new Error('x'); }}); 'went on' } catch (e) { 'caught ' + e.message }",
       L"caught x"},
      {L"try { text({get length() { return 1; }, toString: null, valueOf() { throw 7; }}); 'went on' } "
       L"catch (e) { 'caught ' + e }",
       L"caught 7"},
      {L"text({toString() { return 'fine'; }})", L"fine"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.AddLibrary(kErrors);
    EXPECT_EQ(h.Eval(c.script), c.result) << c.script;
    EXPECT_TRUE(h.reports.empty()) << c.script;
  }
}

TEST(JseErrors, UncaughtExceptionInAConversionEndsTheScript) {
  Harness h;
  EXPECT_FALSE(h.Run(L"print({toString() { throw new Error('x'); }});\nprint('after');"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, L"Error: x");
  EXPECT_EQ(h.reports[0].line, 1u);
  // Only the text of the second statement is ruled out; what the failing print may have written is
  // left open.
  EXPECT_EQ(h.printed.find(L"after"), std::wstring::npos);
}

// The loop runs in a script function called from within a library function's conversion. The stop
// has to pass through both levels and also through the script's empty catch.
TEST(JseErrors, StopInsideAnArgumentConversionEndsTheScript) {
  Harness h;
  h.AddLibrary(kErrors);
  StopAtThirdQuery(h);
  EXPECT_FALSE(h.Run(L"try { text({toString() { for (;;) {} }}); } catch (e) {}\nprint('after');"));
  EXPECT_EQ(h.printed, L"");
}

// Making the report converts the thrown object to text, which runs its toString, and that fails in
// turn. The single report carries the second failure's text, and the failure must not set off
// another round of reporting.
TEST(JseErrors, FailureWhileAnErrorIsReportedGivesOneReport) {
  struct Case {
    const wchar_t* script;
    const wchar_t* message;
  } cases[] = {
      {L"throw {toString() { error('from toString'); }};", L"from toString"},
      {L"throw {toString() { for (;;) {} }};", L"Ductus timeout after 1 seconds"},
      {L"Promise.reject({toString() { error('from rejection'); }});", L"from rejection"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.AddLibrary(kErrors);
    StopAtThirdQuery(h, L"Ductus timeout after 1 seconds");
    EXPECT_FALSE(h.Run(c.script)) << c.script;
    ASSERT_EQ(h.reports.size(), 1u) << c.script;
    EXPECT_EQ(h.reports[0].message, c.message) << c.script;
  }
}

TEST(JseErrors, ErrorsInEvalTextNameTheFileAndLineOfTheCall) {
  struct Case {
    const wchar_t* call;
    const wchar_t* message;  // the start of the message
  } cases[] = {
      {L"  eval('\\n\\nnull.x');", L"TypeError"},
      {L"  eval('var = ;');", L"SyntaxError"},
      {L"  eval(\"eval('\\\\n\\\\nnull.x')\");", L"TypeError"},
      {L"  new Function('a', '\\n throw new Error(\"made\")')();", L"Error: made"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.files[L"lib.dct"] = Lines({L"function run() {", L"", c.call, L"}"});
    EXPECT_FALSE(h.Run(Lines({L"// main", L"#include \"lib.dct\"", L"run();"}))) << c.call;
    ASSERT_EQ(h.reports.size(), 1u) << c.call;
    // Finding the text at position 0 with rfind(text, 0) is a test for how the message starts, so
    // the engine's wording after it may vary.
    EXPECT_EQ(h.reports[0].message.rfind(c.message, 0), 0u) << h.reports[0].message;
    EXPECT_EQ(h.reports[0].source, L"scripts:/lib.dct") << c.call;
    EXPECT_EQ(h.reports[0].line, 3u) << c.call;
  }
}

// The line expected is where the comment opens, not the end of the file. The open comment must not
// run on into the main text after the include, and the error keeps the main print from running.
TEST(JseErrors, UnclosedCommentInAnIncludedFileIsReportedAtItsLine) {
  Harness h;
  h.files[L"open.dct"] = Lines({L"var a = 1;", L"var b = 2; /* never closed", L"var c = 3;"});
  EXPECT_FALSE(h.Run(Lines({L"#include \"open.dct\"", L"print('main');"})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].message.find(L"unterminated comment"), std::wstring::npos);
  EXPECT_EQ(h.reports[0].source, L"scripts:/open.dct");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.printed, L"");
}
