// The Ductus dialect: named arguments, textual #include with its source map, #link.
#include <gtest/gtest.h>

#include "platform/jse/NamedArguments.h"
#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;
using jsetest::Lines;

namespace {

// Uses the short marker N, so the expected texts show exactly where the marker call and the braces
// are put.
std::wstring Rewrite(const std::wstring& s) { return jse::RewriteNamedArguments(s, L"N"); }

// Reports whether the call used named arguments, and their members in walk order.
jseVariable Describe(jseContext cx, unsigned argc, jseVariable* argv) {
  // The named object is present only when the call itself was written with names. An object
  // literal passed by hand is an ordinary first argument and is described as positional.
  std::wstring text;
  jseVariable named = jseNamedParamObject(cx);
  if (named) {
    text = L"named";
    const wchar_t* name = nullptr;
    for (jseVariable m = jseGetNextMemberEx(cx, named, nullptr, &name); m; m = jseGetNextMemberEx(cx, named, m, &name))
      text += std::wstring(L" ") + name + L"=" + jseGetStringDatum(cx, m, nullptr, nullptr);
  } else {
    text = L"positional " + std::to_wstring(argc);
    // argv[0] may be read only when there is an argument; describe() has none.
    if (argc) text += std::wstring(L" ") + jseGetStringDatum(cx, argv[0], nullptr, nullptr);
  }
  jseVariable result = jseCreateVariable(cx, jseTypeString);
  jsePutString(cx, result, text.c_str());
  return result;
}

// Interprets a file the way a nested script loader does.
jseVariable LoadScript(jseContext cx, unsigned, jseVariable* argv) {
  // Loading through an #include makes the file take part in the link's include set and keeps its
  // own name in error reports. The result of the interpretation is dropped, so an error in the
  // loaded script does not stop the caller.
  std::wstring name = jseGetStringDatum(cx, argv[0], nullptr, nullptr);
  std::wstring text = L"#include \"" + name + L"\"";
  jseInterpret(cx, nullptr, text.c_str(), nullptr, 0, 0x21, nullptr, nullptr);
  return nullptr;
}

const jseFunctionDescription kTable[] = {
    {L"describe", {Describe}, 0, -1, 7, jseFuncStatic},
    {L"loadScript", {LoadScript}, 1, 1, 7, jseFuncStatic},
    {nullptr, {nullptr}, 0, 0, 0, 0},
};

}  // namespace

TEST(JseNamedArguments, CallsWithNamesBecomeOneMarkedObject) {
  // Each call with names is wrapped on its own, so nested calls get nested markers. Line breaks
  // stay where they were, which keeps line numbers valid. After a dot, words such as delete,
  // default and new are member names and so can be called. Code inside ${} of a template is
  // rewritten like other code.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"f(width: 100, height: 50)", L"f(N({width: 100, height: 50}))"},
      {L"image.scale(width: 1)", L"image.scale(N({width: 1}))"},
      {L"new Media(name: 'x')", L"new Media(N({name: 'x'}))"},
      {L"f(a: g(b: 1))", L"f(N({a: g(N({b: 1}))}))"},
      {L"f()(a: 1)", L"f()(N({a: 1}))"},
      {L"f(a: [1, 2],\n  b: 'x'\n)", L"f(N({a: [1, 2],\n  b: 'x'\n}))"},
      {L"x = `${f(a: 1)}`", L"x = `${f(N({a: 1}))}`"},
      {L"o.delete(a: 1)", L"o.delete(N({a: 1}))"},
      {L"o.default(a: 1)", L"o.default(N({a: 1}))"},
      {L"o.new(a: 1) / 2", L"o.new(N({a: 1})) / 2"},
      {L"f?.(a: 1)", L"f?.(N({a: 1}))"},
      {L"o?.m(a: 1)", L"o?.m(N({a: 1}))"},
      {L"if (x) f(a: 1)", L"if (x) f(N({a: 1}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.in), c.out) << c.in;
}

TEST(JseNamedArguments, OtherCodeStaysUntouched) {
  // A colon alone does not make a named argument: it also belongs to conditionals, labels, case
  // clauses and object literals. Parentheses without a callee, as in "x = (a: 1)" or after if (x),
  // are no call. After the closing parenthesis of if, while or for a slash starts a regular
  // expression, while after a call it divides. In "c ? .5" the question mark and the dot are no
  // optional call.
  const wchar_t* same[] = {
      L"f(a ? b : c)",
      L"f({a: 1})",
      L"var s = 'f(a: 1)';",
      L"var t = `f(a: 1)`;",
      L"// f(a: 1)\nvar x;",
      L"/* f(a: 1) */",
      L"var r = /f(a: 1)/g;",
      L"if (a) { b: 1 }",
      L"switch (x) { case y(1): break; }",
      L"while (x) label: for (;;) {}",
      L"var q = a / f(b) / 2; g(c ? d : e)",
      L"x = (a: 1)",
      L"function f(a, b) { return a; }",
      L"if (x) /a(b: 1)/.test(s)",
      L"while (g(x)) /a(b: 1)/.test(s)",
      L"for (;;) /a(b: 1)/.exec(s)",
      L"if (x) (a: 1)",
      L"c ? .5 : f(a ? b : c)",
  };
  for (const wchar_t* s : same) EXPECT_EQ(Rewrite(s), s) << s;
}

TEST(JseNamedArguments, LibraryFunctionFindsTheNamedObject) {
  Harness h;
  h.AddLibrary(kTable);
  // The values are full expressions, evaluated before the call: 50 + 1 arrives as 51. The members
  // keep the order in which they were written.
  EXPECT_EQ(h.Eval(L"describe(width: 100, height: 50 + 1)"), L"named width=100 height=51");
  EXPECT_EQ(h.Eval(L"describe({width: 100})"), L"positional 1 [object Object]");
  EXPECT_EQ(h.Eval(L"describe(1 ? 'yes' : 'no')"), L"positional 1 yes");
  EXPECT_EQ(h.Eval(L"describe()"), L"positional 0");
  // Script functions receive the same single object.
  EXPECT_EQ(h.Eval(L"function area(o) { return o.w * o.h; } area(w: 3, h: 4)"), L"12");
  // The marker leaves no trace in the object's JSON, and the values keep their types: a stays a
  // number and b an array.
  EXPECT_EQ(h.Eval(L"JSON.stringify((function (o) { return o; })(a: 1, b: [2]))"), L"{\"a\":1,\"b\":[2]}");
}

// The first line calls later from the library, which calls early from below the directive. That
// works only if all three parts are compiled as one text: 41 + 1 = 42.
TEST(JseInclude, IncludedTextTakesTheDirectivesPlace) {
  Harness h;
  h.files[L"lib.dct"] = Lines({L"function later() { return early() + 1; }"});
  // Functions are hoisted across the combined text, as in one file.
  EXPECT_TRUE(h.Run(Lines({L"print(later());", L"#include \"lib.dct\"", L"function early() { return 41; }"})));
  EXPECT_EQ(h.printed, L"42\n");
  EXPECT_TRUE(h.reports.empty());
}

TEST(JseInclude, EachFileIsIncludedOncePerLink) {
  Harness h;
  // Counts how often the file really runs: each run adds one to a global, starting from 0 when it
  // does not exist yet.
  h.files[L"count.dct"] = L"counter = (typeof counter == 'undefined' ? 0 : counter) + 1;\n";
  // Names the same file in both quote styles. Both count as repeats, since the main text has
  // already included it.
  h.files[L"both.dct"] = Lines({L"#include \"count.dct\"", L"#include 'count.dct'"});
  EXPECT_TRUE(h.Run(Lines({L"#include \"count.dct\"", L"#include \"both.dct\"", L"print(counter);"})));
  // Every interpretation of the link shares the set.
  EXPECT_TRUE(h.Run(Lines({L"#include \"count.dct\"", L"print(counter);"})));
  EXPECT_EQ(h.printed, L"1\n1\n");
}

// The error is thrown two includes deep. The report must give the line within inner.dct, 3, not a
// line of the combined text or of the file that called the function.
TEST(JseInclude, NestedIncludesKeepTheirOwnNamesAndLines) {
  Harness h;
  h.files[L"inner.dct"] = Lines({L"// inner", L"", L"function innerFail() { throw new Error('deep'); }"});
  h.files[L"outer.dct"] = Lines({L"#include \"inner.dct\"", L"function outerCall() {", L"  innerFail();", L"}"});
  EXPECT_FALSE(h.Run(Lines({L"#include \"outer.dct\"", L"", L"", L"outerCall();"})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].source, L"scripts:/inner.dct");
  EXPECT_EQ(h.reports[0].line, 3u);
  EXPECT_EQ(h.reports[0].function, L"innerFail");
}

TEST(JseInclude, ErrorAfterAnIncludeNamesTheMainTextLine) {
  Harness h;
  h.files[L"five.dct"] = Lines({L"var a1;", L"var a2;", L"var a3;", L"var a4;", L"var a5;"});
  EXPECT_FALSE(h.Run(Lines({L"var x;", L"#include \"five.dct\"", L"var y;", L"throw 'here';"})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].source, L"no filename");
  EXPECT_EQ(h.reports[0].line, 4u);
}

TEST(JseInclude, LoadedScriptSharesTheIncludeSet) {
  Harness h;
  h.AddLibrary(kTable);
  h.files[L"count.dct"] = L"counter = (typeof counter == 'undefined' ? 0 : counter) + 1;\n";
  h.files[L"loaded.dct"] = Lines({L"#include \"count.dct\"", L"loadedDone = true;"});
  // The first load adds nothing, as the file is already in the set. The second skips only the
  // #include inside loaded.dct and still runs the rest, so the counter stays 1 and loadedDone is
  // true.
  EXPECT_TRUE(h.Run(Lines({L"#include \"count.dct\"", L"loadScript('count.dct');", L"loadScript('loaded.dct');",
                           L"print(counter, loadedDone);"})));
  EXPECT_EQ(h.printed, L"1 true\n");
}

TEST(JseInclude, DirectivesCountOnlyInPlainCode) {
  struct Case {
    const wchar_t* script;
    const wchar_t* printed;
  } cases[] = {
      {L"/*\n#include \"count.dct\"\n*/\nprint(typeof counter);", L"undefined\n"},
      {L"/* one */ /*\n  #include \"count.dct\"\n*/ print(typeof counter);", L"undefined\n"},
      {L"var t = `\n#include \"count.dct\"\n`;\nprint(typeof counter, t.trim());",
       L"undefined #include \"count.dct\"\n"},
      {L"var t = `${1 + `\n#include \"count.dct\"\n`}`;\nprint(typeof counter);", L"undefined\n"},
      {L"var s = 'a\\\n#include \"count.dct\"';\nprint(typeof counter);", L"undefined\n"},
      {L"var r = /`/;\n#include \"count.dct\"\nprint(counter);", L"1\n"},
      {L"var q = '/*';\n#include \"count.dct\"\nprint(counter);", L"1\n"},
      {L"#include \"count.dct\" // why\nprint(counter);", L"1\n"},
      {L"  #include \"count.dct\" /* why */ // and\nprint(counter);", L"1\n"},
      {L"#include \"count.dct\" /* a comment\n  over lines */ print(counter);", L"1\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.files[L"count.dct"] = L"counter = (typeof counter == 'undefined' ? 0 : counter) + 1;\n";
    EXPECT_TRUE(h.Run(c.script)) << c.script;
    EXPECT_EQ(h.printed, c.printed) << c.script;
    EXPECT_TRUE(h.reports.empty()) << c.script;
  }
}

TEST(JseInclude, TextAfterADirectiveIsASyntaxErrorAtItsLine) {
  // After a directive only space and comments may follow, so even a single semicolon is an error.
  // A directive without a name is one too.
  const wchar_t* lines[] = {
      L"#include \"count.dct\" print('x');",
      L"#include \"count.dct\"; ",
      L"#include \"count.dct\" /* c */ x",
      L"#link \"Nowhere\" x",
      L"#include",
  };
  for (const wchar_t* line : lines) {
    Harness h;
    h.files[L"count.dct"] = L"counter = 1;\n";
    h.files[L"lib.dct"] = Lines({L"var a;", line});
    EXPECT_FALSE(h.Run(Lines({L"print('main');", L"#include \"lib.dct\""}))) << line;
    ASSERT_EQ(h.reports.size(), 1u) << line;
    EXPECT_EQ(h.reports[0].message.rfind(L"SyntaxError", 0), 0u) << h.reports[0].message;
    EXPECT_EQ(h.reports[0].source, L"scripts:/lib.dct") << line;
    EXPECT_EQ(h.reports[0].line, 2u) << line;
    // Nothing is printed although the print comes before the #include: the error is found before
    // any statement runs.
    EXPECT_EQ(h.printed, L"") << line;
  }
}

TEST(JseInclude, ErrorInsideALoadedScriptNamesItsFile) {
  Harness h;
  h.AddLibrary(kTable);
  h.files[L"bad.dct"] = Lines({L"var fine = 1;", L"undefinedFunction();"});
  EXPECT_TRUE(h.Run(Lines({L"loadScript('bad.dct');", L"print('main goes on');"})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].source, L"scripts:/bad.dct");
  EXPECT_EQ(h.reports[0].line, 2u);
  EXPECT_EQ(h.printed, L"main goes on\n");
}

TEST(JseLink, LibraryWithoutExtensionExportsIsAScriptError) {
  Harness h;
  // A real library that can be loaded but has no extension entry points such as jseLoadExtension,
  // so the failure comes from the check of its exports.
  h.libraries[L"Plain"] = L"libm.so.6";
  EXPECT_FALSE(h.Run(Lines({L"print('x');", L"#link \"Plain\""})));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].message.find(L"not a script extension"), std::wstring::npos);
  EXPECT_EQ(h.reports[0].line, 2u);
  // The print stands before the #link and still does not run: links are resolved before the first
  // statement.
  EXPECT_EQ(h.printed, L"");
}

TEST(JseLink, UnknownLibraryIsAScriptError) {
  Harness h;
  EXPECT_FALSE(h.Run(L"#link \"Nowhere\""));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].message.find(L"Nowhere"), std::wstring::npos);
}

TEST(JseLink, CommentedOutLinkLoadsNothing) {
  const wchar_t* scripts[] = {
      L"/*\n#link \"Probe\"\n*/\nprint('x');",
      L"var t = `\n#link \"Probe\"\n`; print('x');",
  };
  for (const wchar_t* script : scripts) {
    Harness h;
    // The empty wide literal makes the adjacent macro text wide as well, so the macro has to
    // expand to a string literal.
    h.libraries[L"Probe"] = L"" JSE_TEST_EXTENSION;
    EXPECT_TRUE(h.Run(script)) << script;
    EXPECT_TRUE(h.reports.empty()) << script;
    EXPECT_EQ(h.printed, L"x\n") << script;
  }
}

TEST(JseLink, ExtensionReachesTheEngineThroughTheHostTable) {
  Harness h;
  h.libraries[L"Probe"] = L"" JSE_TEST_EXTENSION;
  // The extension reads both arguments and builds its result with functions of the host table
  // alone, so 5 shows the whole way there and back.
  EXPECT_TRUE(h.Run(Lines({L"#link \"Probe\"", L"print(probeSum(2, 3));"})));
  EXPECT_TRUE(h.reports.empty());
  EXPECT_EQ(h.printed, L"5\n");

  // An error raised through the table is the library function's error.
  Harness bad;
  bad.libraries[L"Probe"] = L"" JSE_TEST_EXTENSION;
  // One argument is less than the two probeSum asks for, so it raises its error and returns null.
  // The error ends the script, and the print after it is not reached.
  EXPECT_FALSE(bad.Run(Lines({L"#link \"Probe\"", L"probeSum(1);", L"print('after');"})));
  ASSERT_EQ(bad.reports.size(), 1u);
  // The 2 comes from the %d in the extension's message, so formatting through the table is checked
  // too.
  EXPECT_EQ(bad.reports[0].message, L"probeSum needs 2 numbers");
  EXPECT_EQ(bad.reports[0].line, 2u);
  EXPECT_EQ(bad.printed, L"");
}
