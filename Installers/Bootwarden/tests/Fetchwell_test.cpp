// Fetchwell, the built program, against nginx and a Python server on 127.0.0.1: plain
// and TLS downloads, the indirect reply, and the error codes its users see.
#include "Installers/Fetchwell/IndirectReply.h"

#include "support/LauncherServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using launchertest::LauncherFolder;
using launchertest::LauncherServer;
using launchertest::RunCaptured;

namespace {

// Puts a zero byte after each character, which is correct UTF-16LE for ASCII only: "T|h" becomes
// 54 00 7C 00 68 00. The braces build a two-character string, so the zero is kept and does not end
// the text.
std::string Utf16Le(const std::string& ascii)
{
    std::string bytes;
    for (const char c : ascii)
        bytes += std::string{c, '\0'};
    return bytes;
}

// Any failure of stat counts as absent, and a link is judged by what it points to.
bool Exists(const std::string& path)
{
    struct stat facts {};
    return stat(path.c_str(), &facts) == 0;
}

// The server is static and serves the whole suite, while the launcher folder and the target folder
// are made anew for each test, so a configuration or download of one test is not seen by the next.
// Each test checks server->up first, before it uses the server.
class FetchwellTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new LauncherServer();
        server->Serve("file.bin", nettest::PatternBytes(300000));
        server->Serve("file.bin.sig", "signature bytes");
        // A reply reads title|host|path. The first one is well formed, the second lacks the title,
        // and the third has a slash inside its host.
        server->Serve("indirect/good", Utf16Le("Client Update 7|" + server->Host() + "|/file.bin"));
        server->Serve("indirect/onebar", Utf16Le(server->Host() + "|/file.bin"));
        server->Serve("indirect/slashhost", Utf16Le("T|127.0.0.1/x|/file.bin"));
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // Runs the built program with the given arguments and returns its exit code. An exit status
    // holds eight bits, so the tests compare with the error modulo 256: 12029 arrives as 253,
    // because 12029 - 46 × 256 = 253.
    int Fetch(const std::vector<std::string>& arguments, std::string* errors = nullptr)
    {
        std::vector<std::string> argv = {launcher / "Fetchwell"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunCaptured(argv, errors);
    }

    static LauncherServer* server;
    LauncherFolder launcher;
    nettest::TempFolder target;
};

LauncherServer* FetchwellTest::server = nullptr;

} // namespace

TEST_F(FetchwellTest, TooFewArgumentsEndWith254)
{
    ASSERT_TRUE(server->up);
    // The fourth argument, the file to write, is missing.
    EXPECT_EQ(Fetch({"Title", server->Host(), "/file.bin"}), 254);
}

TEST_F(FetchwellTest, PlainDownloadMakesFoldersAndFetchesTheSignatureBeside)
{
    ASSERT_TRUE(server->up);
    // None of the folders a, b and c exists yet in the fresh target folder.
    const std::string path = target / "a/b/c/file.bin";
    std::string errors;
    EXPECT_EQ(Fetch({"My Title", server->Host(), "/file.bin", path}, &errors), 0) << errors;
    EXPECT_EQ(nettest::ReadFile(path), nettest::PatternBytes(300000));
    EXPECT_EQ(nettest::ReadFile(path + ".sig"), "signature bytes");
    // The 300,000 bytes are less than one megabyte, so both figures of the progress line are 0.
    EXPECT_NE(errors.find("Downloaded 0 MB of 0 MB of My Title"), std::string::npos) << errors;
    EXPECT_FALSE(Exists(path + ".part"));
    // A redirect is followed.
    EXPECT_EQ(Fetch({"T", server->Host(), "/moved", target / "moved.bin"}), 0);
    EXPECT_EQ(nettest::ReadFile(target / "moved.bin"), nettest::PatternBytes(300000));
}

TEST_F(FetchwellTest, FifthArgumentStartingWithSSelectsHttps)
{
    ASSERT_TRUE(server->up);
    // Names the CA that the server's certificate is checked against; it must be in place before
    // the first TLS download.
    launcher.WriteConfig("CaFile=" + server->CaFile() + "\n");
    std::string errors;
    // The first letter decides: "Secure" here and a bare "S" below both select https.
    EXPECT_EQ(Fetch({"T", server->TlsHost(), "/file.bin", target / "tls.bin", "Secure"}, &errors), 0) << errors;
    EXPECT_EQ(nettest::ReadFile(target / "tls.bin"), nettest::PatternBytes(300000));
    // The plain download of this same path brings its signature along; the TLS download leaves
    // none beside the target.
    EXPECT_FALSE(Exists(target / "tls.bin.sig"));
    // Any other fifth argument keeps http, which the TLS port answers with 400.
    EXPECT_EQ(Fetch({"T", server->TlsHost(), "/file.bin", target / "plain.bin", "x"}), 12029 % 256);
    // A certificate made for another name is refused; nothing is left behind.
    EXPECT_EQ(Fetch({"T", server->WrongNameHost(), "/file.bin", target / "wrong.bin", "S"}), 12029 % 256);
    EXPECT_FALSE(Exists(target / "wrong.bin"));
    EXPECT_FALSE(Exists(target / "wrong.bin.part"));
}

TEST_F(FetchwellTest, MissingFileEndsWith12029AndLeavesNoTarget)
{
    ASSERT_TRUE(server->up);
    std::string errors;
    // The code is cut to 253 in the exit status, so the full number is looked for in the message
    // as well.
    EXPECT_EQ(Fetch({"T", server->Host(), "/missing.7z", target / "missing.7z"}, &errors), 12029 % 256);
    EXPECT_NE(errors.find("Download failed; error code was 12029."), std::string::npos) << errors;
    EXPECT_FALSE(Exists(target / "missing.7z"));
    EXPECT_FALSE(Exists(target / "missing.7z.part"));
}

TEST_F(FetchwellTest, IndirectReplyNamesTitleHostAndPath)
{
    ASSERT_TRUE(server->up);
    std::string errors;
    EXPECT_EQ(Fetch({"INDIRECT", server->Host(), "/indirect/good", target / "via.bin"}, &errors), 0) << errors;
    EXPECT_EQ(nettest::ReadFile(target / "via.bin"), nettest::PatternBytes(300000));
    // The title in the progress text comes from the reply, not from the word INDIRECT on the
    // command line.
    EXPECT_NE(errors.find("of Client Update 7"), std::string::npos) << errors;
    EXPECT_EQ(Fetch({"INDIRECT", server->Host(), "/indirect/onebar", target / "x"}), 84);
    EXPECT_EQ(Fetch({"INDIRECT", server->Host(), "/indirect/slashhost", target / "x"}), 84);
    // A reply that cannot be fetched ends with 58 and one that cannot be used with 84, so the two
    // causes stay distinguishable, and both differ from the 253 of a missing file.
    EXPECT_EQ(Fetch({"INDIRECT", server->Host(), "/indirect/missing", target / "x"}), 58);
}

TEST_F(FetchwellTest, ChunkedOrShortAnswersFailWithoutTarget)
{
    ASSERT_TRUE(server->up);
    const int port = nettest::FreePort();
    // One small server whose answer depends on the path. The endless answer sends chunks of 0x4000
    // bytes, the size written in hex before each, until the client hangs up. The server handles
    // one request at a time, so the next download is answered only once Fetchwell has closed that
    // connection. It ends after ten requests, idle waits of 20 seconds included in the count.
    const std::string script = "import http.server, sys\n"
                               "class H(http.server.BaseHTTPRequestHandler):\n"
                               "    protocol_version = 'HTTP/1.1'\n"
                               "    def do_GET(self):\n"
                               "        self.send_response(200)\n"
                               "        if self.path.startswith('/endless') or self.path.endswith('.sig'):\n"
                               "            self.send_header('Content-Length', '1000')\n"
                               "            self.send_header('Transfer-Encoding', 'chunked')\n"
                               "            self.end_headers()\n"
                               "            try:\n"
                               "                while True:\n"
                               "                    self.wfile.write(b'4000\\r\\n' + b'e' * 0x4000 + b'\\r\\n')\n"
                               "            except OSError:\n"
                               "                pass\n"
                               "            self.close_connection = True\n"
                               "            return\n"
                               "        if self.path == '/good':\n"
                               "            self.send_header('Content-Length', '5')\n"
                               "            self.end_headers()\n"
                               "            self.wfile.write(b'hello')\n"
                               "            return\n"
                               "        if self.path == '/huge':\n"
                               "            self.send_header('Content-Length', '99999999999999')\n"
                               "            self.end_headers()\n"
                               "            self.close_connection = True\n"
                               "            return\n"
                               "        if self.path == '/short':\n"
                               "            self.send_header('Content-Length', '100')\n"
                               "            self.end_headers()\n"
                               "            self.wfile.write(b'hello')\n"
                               "            self.close_connection = True\n"
                               "            return\n"
                               "        self.send_header('Transfer-Encoding', 'chunked')\n"
                               "        self.end_headers()\n"
                               "        self.wfile.write(b'5\\r\\nhello\\r\\n0\\r\\n\\r\\n')\n"
                               "    def log_message(self, *a): pass\n"
                               "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
                               "s.timeout = 20\n"
                               "for _ in range(10):\n"
                               "    s.handle_request()\n";
    nettest::ServerProcess python({nettest::SystemPython(), "-c", script, std::to_string(port)}, target / "py.log", 30);
    ASSERT_TRUE(nettest::WaitForPort(port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The chunked body is complete and well formed, but no length was announced; that is refused
    // with 12153, which arrives as 121.
    EXPECT_EQ(Fetch({"T", host, "/chunked", target / "chunked.bin"}), 12153 % 256);
    EXPECT_FALSE(Exists(target / "chunked.bin"));
    // Five bytes arrive where 100 were announced, so the length does not hold: 12152, which
    // arrives as 120.
    EXPECT_EQ(Fetch({"T", host, "/short", target / "short.bin"}), 12152 % 256);
    EXPECT_FALSE(Exists(target / "short.bin"));
    EXPECT_FALSE(Exists(target / "short.bin.part"));
    // Every download is bounded: a chunked body past its announced 1,000 bytes and a
    // length above the limit fail with nothing left; an endless signature is no signature.
    EXPECT_EQ(Fetch({"T", host, "/endless", target / "endless.bin"}), 12152 % 256);
    EXPECT_FALSE(Exists(target / "endless.bin"));
    EXPECT_FALSE(Exists(target / "endless.bin.part"));
    EXPECT_EQ(Fetch({"T", host, "/huge", target / "huge.bin"}), 12152 % 256);
    EXPECT_FALSE(Exists(target / "huge.bin.part"));
    std::string errors;
    // The server answers /good.sig with the endless body. Giving up on the signature does not fail
    // the download itself: the exit code is 0 and the file stays.
    EXPECT_EQ(Fetch({"T", host, "/good", target / "good.bin"}, &errors), 0);
    EXPECT_NE(errors.find("no signature"), std::string::npos) << errors;
    EXPECT_TRUE(Exists(target / "good.bin"));
    EXPECT_FALSE(Exists(target / "good.bin.sig"));
    EXPECT_FALSE(Exists(target / "good.bin.sig.part"));
}

TEST(IndirectReply, SegmentsAreCheckedBeforeUse)
{
    // Host and path are the last two segments, so a title may contain a bar itself: "A|B|h|/p"
    // still gives host "h". A port stays part of the host. A space in the host, an empty host and
    // a path without its leading slash are refused, as is an empty reply.
    const struct {
        const char* reply;
        int code;
        const char* host;
        const char* path;
    } cases[] = {
        {"T|h:81|/p", 0, "h:81", "/p"},
        {"A|B|h|/p", 0, "h", "/p"},
        {"h|/p", fetchwell::kErrBadIndirectReply, "", ""},
        {"T|h h|/p", fetchwell::kErrBadIndirectReply, "", ""},
        {"T||/p", fetchwell::kErrBadIndirectReply, "", ""},
        {"T|h|p", fetchwell::kErrBadIndirectReply, "", ""},
        {"", fetchwell::kErrBadIndirectReply, "", ""},
    };
    for (const auto& c : cases) {
        const std::string bytes = Utf16Le(c.reply);
        fetchwell::IndirectTarget target;
        // The size is in bytes, two for each character: the six characters of "T|h|p" plus a slash
        // make 12.
        EXPECT_EQ(fetchwell::ParseIndirectReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), target),
                  c.code)
            << c.reply;
        // Host and path are compared for accepted replies only; what a refused reply leaves in the
        // target is not tested.
        if (c.code == 0) {
            EXPECT_EQ(target.host, c.host);
            EXPECT_EQ(target.path, c.path);
        }
    }
}
