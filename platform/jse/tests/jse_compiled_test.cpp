// Compiled scripts kept by a thread: reused only while the text, its includes and their
// versions are unchanged, with the same results and error positions as a fresh compile.
#include <gtest/gtest.h>

#include <thread>

#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;
using jsetest::Lines;

namespace {

const std::wstring kRequest = Lines({L"#include \"lib.dct\"", L"print(answer());"});

std::map<std::wstring, std::wstring> Library(const std::wstring& value) {
  return {{L"lib.dct", Lines({L"// a library", L"function answer() {", L"  return " + value + L";", L"}"})}};
}

// Runs the text in a fresh link (as every request does) and answers what it printed.
struct Outcome {
  std::wstring printed;
  int opened = 0;
  std::vector<jsetest::ErrorReport> reports;
};

Outcome RunFresh(const std::map<std::wstring, std::wstring>& files, const std::wstring& text,
                 const std::map<std::wstring, uint64_t>& versions = {}, bool stamped = true) {
  Harness h(stamped);
  h.files = files;
  h.versions = versions;
  h.Run(text);
  return {h.printed, h.opened, h.reports};
}

TEST(JseCompiled, AnUnchangedScriptIsCompiledOnceAndRunsTheSame) {
  const Outcome first = RunFresh(Library(L"41 + 1"), kRequest);
  EXPECT_EQ(first.printed, L"42\n");
  const Outcome second = RunFresh(Library(L"41 + 1"), kRequest);
  EXPECT_EQ(second.printed, L"42\n");
  EXPECT_EQ(second.opened, 0);  // nothing read again
  // A host that names no versions reuses nothing.
  EXPECT_EQ(RunFresh(Library(L"41 + 1"), kRequest, {}, false).opened, 1);
}

TEST(JseCompiled, AChangedIncludeIsCompiledAgain) {
  RunFresh(Library(L"7"), kRequest);
  // Same size, another version: read and compiled again.
  const Outcome changed = RunFresh(Library(L"8"), kRequest, {{L"lib.dct", 1}});
  EXPECT_EQ(changed.printed, L"8\n");
  EXPECT_EQ(changed.opened, 1);
  // An include that now resolves nowhere fails as it would have without anything kept.
  const Outcome missing = RunFresh({}, kRequest);
  ASSERT_EQ(missing.reports.size(), 1u);
  EXPECT_NE(missing.reports[0].message.find(L"Could not find include file \"lib.dct\""), std::wstring::npos);
}

TEST(JseCompiled, ASyntaxErrorIsReportedEachTimeAndTheRepairedScriptRunsAgain) {
  RunFresh(Library(L"1"), kRequest);
  for (int i = 0; i < 2; ++i) {
    const Outcome broken = RunFresh(Library(L"1 +* 2"), kRequest, {{L"lib.dct", 2}});
    ASSERT_EQ(broken.reports.size(), 1u);
    EXPECT_EQ(broken.reports[0].source, L"scripts:/lib.dct");
    EXPECT_EQ(broken.reports[0].line, 3u);
    EXPECT_EQ(broken.printed, L"");
  }
  EXPECT_EQ(RunFresh(Library(L"1"), kRequest, {{L"lib.dct", 3}}).printed, L"1\n");
}

TEST(JseCompiled, ErrorPositionsOfAReusedUnitNameTheirFiles) {
  const auto files = Library(L"missing.call()");
  for (int i = 0; i < 2; ++i) {
    const Outcome run = RunFresh(files, kRequest);
    EXPECT_EQ(run.opened, i == 0 ? 1 : 0);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].source, L"scripts:/lib.dct");
    EXPECT_EQ(run.reports[0].line, 3u);
  }
}

TEST(JseCompiled, AFileAlreadyIncludedInTheLinkIsNotIncludedAgain) {
  // The second text of each link meets the library already included: it must not define
  // it again, whatever was kept from a link where it was new.
  for (int i = 0; i < 2; ++i) {
    Harness h(true);
    h.files = Library(L"5");
    h.files[L"counter.dct"] = L"var loads = (typeof loads == 'undefined' ? 0 : loads) + 1;\n";
    const std::wstring text = Lines({L"#include \"counter.dct\"", L"#include \"lib.dct\"", L"print(loads, answer());"});
    EXPECT_TRUE(h.Run(text));
    EXPECT_TRUE(h.Run(text));
    EXPECT_EQ(h.printed, L"1 5\n1 5\n");
  }
}

// A thread that prepares its next link between runs (a server's worker) makes the scripts
// of the units it ran ahead in that link. Each run must still find its global untouched by
// the earlier runs, the kept functions new, and a changed include compiled again.
TEST(JseCompiled, ScriptsMadeAheadRunAsFreshAsOnesMadeByTheRun) {
  struct Case {
    const wchar_t* value;
    uint64_t version;
    const wchar_t* printed;
  };
  const Case cases[] = {
      {L"7", 0, L"1 1 7\n"}, {L"7", 0, L"1 1 7\n"},
      {L"7", 0, L"1 1 7\n"}, {L"8", 1, L"1 1 8\n"},  // the script made ahead is of the old text
      {L"8", 1, L"1 1 8\n"}, {L"9", 2, L"1 1 9\n"},
  };
  const std::wstring text =
      Lines({L"#include \"lib.dct\"", L"var runs = typeof runs == 'number' ? runs + 1 : 1;",
             L"answer.calls = (answer.calls || 0) + 1;", L"print(runs, answer.calls, answer());"});
  std::thread([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      jsePrepareNextLink(L"Global");
      Harness h(true);
      h.files = Library(cases[i].value);
      h.versions = {{L"lib.dct", cases[i].version}};
      EXPECT_TRUE(h.Run(text)) << i;
      EXPECT_EQ(h.printed, cases[i].printed) << i;
      EXPECT_TRUE(h.reports.empty()) << i;
    }
    jsePrepareNextLink(L"Global");
  }).join();
}

}  // namespace
