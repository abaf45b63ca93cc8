// Runs every script of fixtures/conformance through the engine layer and through
// node, and compares what they print.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/jse/tests/support/JseHarness.h"

extern char** environ;

namespace {

const std::filesystem::path kDir = std::filesystem::path(VELUMI_TEST_FIXTURES) / "conformance";

// Runs the script under run_node.js in a child process and returns what it wrote to its standard
// output. A failure comes back as a text in angle brackets, so the caller's comparison fails and
// shows the reason.
std::string RunNode(const std::filesystem::path& script) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string runner = (kDir / "run_node.js").string();
  std::string path = script.string();
  char* argv[] = {const_cast<char*>("node"), runner.data(), path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before the read loop: while it is open, read never
  // reports the end of the output.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads to the end before waiting. A child with more output than the pipe holds would block in
  // its write, and waiting first would then never end.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<node failed>";
  return out;
}

// Widens byte by byte without decoding, so the fixtures must be plain ASCII.
std::wstring ReadAscii(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string s = bytes.str();
  return std::wstring(s.begin(), s.end());
}

std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

TEST(JseConformance, ScriptsPrintWhatNodePrints) {
  int scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDir)) {
    if (entry.path().extension() != ".js" || entry.path().filename() == "run_node.js") continue;
    ++scripts;
    jsetest::Harness h;
    bool ok = h.Run(ReadAscii(entry.path()));
    EXPECT_TRUE(ok) << entry.path() << (h.reports.empty() ? "" : Narrow(h.reports[0].message));
    std::string expected = RunNode(entry.path());
    // Two empty outputs would compare equal, so a script that prints nothing is a failure here.
    EXPECT_FALSE(expected.empty()) << entry.path();
    EXPECT_EQ(Narrow(h.printed), expected) << entry.path();
  }
  // Keeps the test from passing when the loop finds few scripts or none.
  EXPECT_GE(scripts, 8);
}
