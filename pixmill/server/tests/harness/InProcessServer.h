// The request server inside a test's own process: the real engine start and listener on
// a free loopback port, with its own shared, media, scripts, output, temporary and log
// folders below a fresh folder, and stand-in worker slots that run requests in this
// process the way the worker pool's handler threads hand them to workers. Clients talk
// to it over real sockets with the fixture's helpers.
//
//   class MyTest : public servertest::InProcessServerTest {
//   protected:
//       static void SetUpTestSuite() { StartServer({"my-test", "MessageReadTimeout=5\n", "", {3, 3}}); }
//       static void TearDownTestSuite() { StopServerAndClean(); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Util {
class BufferedSocket;
class MessageSink;
} // namespace Util

namespace servertest {

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

struct InProcessSettings {
    std::string name;           // the fresh folder is /tmp/velumi-<name>-XXXXXX
    std::string local;          // lines added to local.properties
    std::string global;         // lines added to global.properties
    std::vector<int32_t> slots; // the priorities of the stand-in worker slots
};

class InProcessServerTest : public ::testing::Test {
protected:
    // Writes the installation, starts the engine, the server and the slots.
    static void StartServer(const InProcessSettings& settings);
    // Stops the server, joins the slots, disposes of the engine and removes the folder.
    static void StopServerAndClean();
    // The fresh folder: props, shared, media (the "write:" mount), scripts, out, logs, tmp.
    static const std::string& Root();
    // Whether, within the wait, this many stand-in slots run a request at once.
    static bool WaitForBusySlots(size_t count, std::chrono::milliseconds within);

    using Fields = std::vector<std::pair<std::wstring, std::wstring>>;
    static std::unique_ptr<Util::BufferedSocket> Connect();
    static void Send(Util::BufferedSocket& connection, const wchar_t* name, const Fields& fields = {});
    static std::unique_ptr<Util::MessageSink> Read(Util::BufferedSocket& connection);
    // One exchange on a fresh connection.
    static std::unique_ptr<Util::MessageSink> Ask(const wchar_t* name, const Fields& fields = {});
    // A text value, or "<none>"; a block's bytes, or empty.
    static std::wstring Text(const Util::MessageSink& message, const wchar_t* name);
    static std::string Data(const Util::MessageSink& message, const wchar_t* name);
};

} // namespace servertest
