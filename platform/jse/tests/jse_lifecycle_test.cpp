// Links, interpretation results and running on many threads at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/jse/StartCache.h"
#include "platform/jse/tests/support/JseHarness.h"

using jsetest::Harness;

TEST(JseLifecycle, RunsScriptAndHandsBackItsValue) {
  Harness h;
  ASSERT_NE(h.cx, nullptr);
  EXPECT_STREQ(jseGetLastApiError(), L"");
  EXPECT_EQ(jseGetLinkData(h.cx), &h);
  EXPECT_EQ(h.Eval(L"var a = [1, 2, 3]; a.map(function (x) { return x * 2; }).join(',')"), L"2,4,6");
  EXPECT_TRUE(h.Run(L"print('hello', 42)"));
  EXPECT_EQ(h.printed, L"hello 42\n");
  EXPECT_TRUE(h.reports.empty());
}

TEST(JseLifecycle, SharedDataIsReplacedAndCleanedUpWithTheLink) {
  // The lambda captures nothing, so it can reach this list only because the list is static.
  // Clearing it keeps a repeated run of the test from seeing old entries.
  static std::vector<int> cleaned;
  cleaned.clear();
  auto cleanup = [](void* data) { cleaned.push_back(*static_cast<int*>(data)); };
  int one = 1, two = 2, three = 3;
  {
    Harness h;
    EXPECT_EQ(jseGetSharedData(h.cx, L"k"), nullptr);
    jseSetSharedData(h.cx, L"k", &one, cleanup);
    jseSetSharedData(h.cx, L"k", &one, cleanup);  // the same data again is not cleaned up
    EXPECT_TRUE(cleaned.empty());
    // A different pointer under the same name cleans up the old one at once, so 1 is recorded here
    // while the link still runs; 2 and 3 wait for the link's end.
    jseSetSharedData(h.cx, L"k", &two, cleanup);
    EXPECT_EQ(cleaned, std::vector<int>({1}));
    EXPECT_EQ(jseGetSharedData(h.cx, L"k"), &two);
    jseSetSharedData(h.cx, L"other", &three, cleanup);
    Harness other;
    EXPECT_EQ(jseGetSharedData(other.cx, L"k"), nullptr);
    ASSERT_NE(jseGetExternalLinkParameters(h.cx), nullptr);
    EXPECT_NE(jseGetExternalLinkParameters(h.cx)->printError, nullptr);
    EXPECT_EQ(jseGetExternalLinkParameters(h.cx)->getResourceText, nullptr);
  }
  // Sorted since the order in which the link's end cleans up its entries is not part of what is
  // checked.
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(jseGetSharedData(nullptr, L"k"), nullptr);
  EXPECT_EQ(jseGetExternalLinkParameters(nullptr), nullptr);
}

TEST(JseLifecycle, GlobalObjectIsKnownByItsName) {
  Harness h;
  // 5 from the variable read as a property, plus 1 only if Global and this are the same object.
  EXPECT_EQ(h.Eval(L"var x = 5; Global.x + (Global === this ? 1 : 0)"), L"6");
}

TEST(JseLifecycle, GlobalsOfOneLinkStayAcrossInterpretations) {
  Harness h;
  EXPECT_TRUE(h.Run(L"function twice(x) { return 2 * x; }"));
  EXPECT_EQ(h.Eval(L"twice(21)"), L"42");
}

TEST(JseLifecycle, LinksDoNotShareGlobals) {
  Harness a;
  EXPECT_TRUE(a.Run(L"var secret = 1;"));
  Harness b;
  EXPECT_EQ(b.Eval(L"typeof secret"), L"undefined");
}

// A thread that makes its next link between runs (a server's worker): each run still
// gets a global that no earlier run touched, with its own link data; a link of another
// global name makes its own, and a link left prepared goes with the thread.
TEST(JseLifecycle, PreparedLinksAreAsFreshAsNewOnes) {
  std::thread([] {
    for (int run = 0; run < 4; ++run) {
      jsePrepareNextLink(L"Global");
      Harness h;
      EXPECT_EQ(jseGetLinkData(h.cx), &h);
      // Undefined joins as empty text, hence the two commas in a row. From the second pass on,
      // damage done below by the pass before would show: the variable, the added property or the
      // frozen prototype in its own item, and a null stringify by making the whole result
      // <failed>.
      EXPECT_EQ(h.Eval(L"[typeof secret, Object.prototype.spoiled, Object.isFrozen(Array.prototype), "
                       L"JSON.stringify([1]), typeof Global].join()"),
                L"undefined,,false,[1],object")
          << run;
      EXPECT_TRUE(
          h.Run(L"var secret = 1; Object.prototype.spoiled = 1; JSON.stringify = null; "
                L"Object.freeze(Array.prototype);"));
    }
    jsePrepareNextLink(L"Global");
    jseExternalLinkParameters params{};
    // Prepared as Global but asked for as Other, so neither the name Global nor the variable set
    // by the runs above may show up in it. The zeroed parameters leave every callback null.
    jseContext other = jseInitializeExternalLink(nullptr, &params, L"Other");
    ASSERT_NE(other, nullptr);
    jseVariable result = nullptr;
    EXPECT_TRUE(jseInterpret(other, nullptr, L"typeof Global + ',' + typeof Other + ',' + typeof secret", nullptr, 0,
                             jseInterpretPlain, nullptr, &result));
    EXPECT_STREQ(jseGetStringDatum(other, result, nullptr, nullptr), L"undefined,object,undefined");
    jseTerminateExternalLink(other);
    jsePrepareNextLink(L"Global");
  }).join();
}

TEST(JseLifecycle, ManyRunsOneAfterTheOtherOnOneThread) {
  for (int i = 0; i < 20; ++i) {
    Harness h;
    EXPECT_EQ(h.Eval(L"String(" + std::to_wstring(i) + L" * 3)"), std::to_wstring(i * 3));
  }
}

TEST(JseLifecycle, EightThreadsRunScriptsAtOnce) {
  constexpr int kThreads = 8;
  // Sized before the threads start so that no slot moves. Each thread writes only its own slot,
  // which is why no lock is needed, and the slots are read after the joins.
  std::vector<std::wstring> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int run = 0; run < 5; ++run) {
        Harness h;
        // The divisor t + 2 gives each thread its own sum, so a value from another thread's script
        // would be noticed: thread 0 adds up 100000, thread 1 199999. The script both prints the
        // sum and ends with it, so that the two ways out can be compared.
        std::wstring script =
            L"var s = 0; for (var i = 0; i < 200000; i++) { s += i % " + std::to_wstring(t + 2) + L"; } print(s); s";
        results[t] = h.Eval(script);
        if (h.printed != results[t] + L"\n") results[t] = L"print mismatch";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    long long expected = 0;
    for (int i = 0; i < 200000; ++i) expected += i % (t + 2);
    EXPECT_EQ(results[t], std::to_wstring(expected)) << "thread " << t;
  }
}

// The engine's background work (sweeping, freeing, compiling hot code) runs on at most two
// helper threads of ours, however many processors there are and however many scripts run.
TEST(JseLifecycle, BackgroundWorkUsesTwoHelperThreadsAtMost) {
  const std::wstring script =
      L"function f(n) { var s = 0; for (var i = 0; i < n; i++) s += (i * 7) % 13; return s; }"
      L"var t = 0; for (var k = 0; k < 20; k++) t += f(100000);"
      L"var a = []; for (var j = 0; j < 100000; j++) a.push({x: j, y: 's' + j}); a = null; String(t)";
  std::vector<std::wstring> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      for (int run = 0; run < 3; ++run) {
        Harness h;
        results[t] = h.Eval(script);
      }
    });
  for (auto& th : threads) th.join();
  // (i * 7) % 13 repeats every 13 steps with the sum 78. 100000 steps are 7692 rounds, 599976,
  // plus 0, 7, 1 and 8 from the last four, so f returns 599992 and twenty calls give 11999840.
  for (const std::wstring& result : results) EXPECT_EQ(result, L"11999840");
  int helpers = 0;
  std::string names;
  // Linux lists one folder here per live thread of the process, with the thread's name in comm.
  // The script threads have been joined by now, but helpers are expected to remain.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + "; ";
    if (name == "JS Helper") ++helpers;
  }
  // The lower bound keeps the upper one meaningful: if no thread had this name, a count of zero
  // would pass the limit of two without proving anything.
  EXPECT_GE(helpers, 1) << names;
  EXPECT_LE(helpers, 2) << names;
}

TEST(JseLifecycle, PromiseReactionsRunAtTheEndOfTheirRunOnly) {
  {
    Harness h;
    EXPECT_TRUE(h.Run(L"Promise.resolve(2).then(function (v) { print('then', v); }); print('sync');"));
    EXPECT_EQ(h.printed, L"sync\nthen 2\n");
  }
  {
    // A failed run's pending reactions die with it, not in the next link's run.
    Harness failing;
    EXPECT_FALSE(failing.Run(L"Promise.resolve().then(function () { print('late'); }); throw 'stop';"));
    // Ended by hand so that the object, and its printed text, outlives the link and can still be
    // read after the next run.
    failing.Terminate();
    Harness next;
    EXPECT_TRUE(next.Run(L"print('next');"));
    EXPECT_EQ(next.printed, L"next\n");
    EXPECT_EQ(failing.printed, L"");
  }
}

TEST(JseLifecycle, WatchedLinksOnManyThreadsStopOnlyThemselves) {
  constexpr int kThreads = 8;
  // -1 means the thread never stored a result, 0 that the script was stopped or failed, 1 that it
  // finished, 2 that an unwatched link was queried all the same.
  std::vector<int> outcome(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outcome] {
      Harness h;
      bool watched = t % 2 == 0;
      if (watched) jseSetContinueQueryDue(h.cx, t * 0.05);
      // The harness counts a query before asking this, so the first two see 1 and 2 and let the
      // script go on, and the third sees 3 and stops it.
      h.mayContinue = [&h] { return h.queries < 3; };
      // Watched links spin until their own query stops them; the others finish their loop.
      outcome[t] = h.Run(watched ? L"for (;;) {}" : L"for (var i = 0; i < 2e7; i++) {}") ? 1 : 0;
      if (!watched && h.queries != 0) outcome[t] = 2;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outcome[t], t % 2 == 0 ? 0 : 1) << "thread " << t;
}

// The start cache is written whole by a thread that has run no script, and refused
// (nothing left behind) where it cannot be written or the thread's code is prepared.
TEST(JseLifecycle, StartCacheIsWrittenByAThreadWithoutScriptsOnly) {
  char folder[] = "/tmp/jse-start-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/jse-start.cache";
  const std::string missing = std::string(folder) + "/no-such-folder/jse-start.cache";
  int written = -1, refused = -1, afterScripts = -1;
  // Each attempt gets a new thread because having run a script counts against the thread, and the
  // test's own thread may have run some in earlier tests.
  std::thread([&] { written = jseWriteStartCache(path.c_str()); }).join();
  std::thread([&] { refused = jseWriteStartCache(missing.c_str()); }).join();
  std::thread([&] {
    Harness h;
    h.Eval(L"1 + 1");
    afterScripts = jseWriteStartCache((path + ".again").c_str());
  }).join();
  EXPECT_EQ(written, 1);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(afterScripts, 0);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 8), "VJSESC02");
  EXPECT_GT(bytes.size(), 10000u);
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
  EXPECT_NE(access((path + ".again").c_str(), F_OK), 0);
  unlink(path.c_str());
  rmdir(folder);
}

// The engine decodes the cache as its own code: a damaged, cut or foreign-writable file
// must give it nothing, while a sound one gives it every byte after the header.
TEST(JseLifecycle, StartCacheIsRefusedWhenDamagedCutOrWritableByOthers) {
  char made[] = "/tmp/jse-start-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string folder = std::string(made) + "/";
  const std::string path = folder + jse::kStartCacheName;
  int written = -1;
  std::thread([&] { written = jseWriteStartCache(path.c_str()); }).join();
  ASSERT_EQ(written, 1);
  std::string sound;
  {
    std::ifstream in(path, std::ios::binary);
    sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Guards the arithmetic below: with fewer than 16 bytes the unsigned subtraction would wrap
  // round to a huge size.
  ASSERT_GT(sound.size(), 16u);
  EXPECT_EQ(jse::MappedStartCache::Open(folder).Bytes().size(), sound.size() - 16);

  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
  };
  std::string flipped = sound;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string badMark = sound;
  // Byte 7 is the last of the eight-byte mark, so VJSESC02 becomes VJSESC01 while the rest stays
  // as it was.
  badMark[7] = '1';
  // The first four vary the bytes under mode 0644; the last two keep the sound bytes and vary only
  // the mode, so a refusal there can come from the permissions alone.
  const std::vector<Case> cases = {
      {"one bit changed", flipped, 0644},         {"cut in half", sound.substr(0, sound.size() / 2), 0644},
      {"header only", sound.substr(0, 16), 0644}, {"mark of another format", badMark, 0644},
      {"writable by the group", sound, 0664},     {"writable by anyone", sound, 0646},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    {
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    }
    // Set explicitly because the umask may strip group and other write permission from a file as
    // it is created.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(jse::MappedStartCache::Open(folder).Bytes().size(), 0u) << c.name;
  }
  unlink(path.c_str());
  EXPECT_EQ(jse::MappedStartCache::Open(folder).Bytes().size(), 0u) << "missing";
  rmdir(made);
}
