// The FTP client against pyftpdlib on 127.0.0.1 (get and put in both data modes, remote
// times from real listings, a current validator skipping the download) and against
// scripted servers for the answers pyftpdlib never gives (a multi-line greeting, DOS
// listings, USER answered 230, a PASV reply naming another host, a data connection
// from another address).
#include "sdk/net/FtpClient.h"

#include "sdk/glue/BaseException.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/FtpListing.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

using nettest::FixturePath;
using nettest::ReadFile;
using nettest::ServerProcess;
using nettest::TempFolder;
using nettest::WriteFile;
using Util::FtpClient;

namespace {

std::string MessageOf(const Util::BaseException& e) { return oxsdk::ToUtf8(e.GetMessageText()); }
std::wstring W(const std::string& text) { return oxsdk::FromUtf8(text); }

// pyftpdlib lists GMT times; the client reads listing dates as local time.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

class PyFtpd {
public:
    PyFtpd()
    {
        mkdir((m_folder / "root").c_str(), 0700);
        server = std::make_unique<ServerProcess>(std::vector<std::string>{nettest::SystemPython(),
                                                                          FixturePath("ftp_server.py"),
                                                                          m_folder / "root", m_folder / "log"},
                                                 m_folder / "stderr");
        const std::string line = server->ReadLine();
        port = line.empty() ? 0 : std::stoi(line);
    }
    std::string Root(const std::string& name) const { return m_folder / ("root/" + name); }
    std::string Log() const { return ReadFile(m_folder / "log"); }
    std::string Local(const std::string& name) const { return m_folder / name; }

    int port = 0;
    std::unique_ptr<ServerProcess> server;

private:
    TempFolder m_folder;
};

class FtpClientTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_NE(ftpd.port, 0) << ReadFile(ftpd.Local("stderr"));
        client.timeout = 5000;
    }
    PyFtpd ftpd;
    FtpClient client{GetParam()};
};

TEST_P(FtpClientTest, GetAndPutAreByteForByte)
{
    const std::string bytes = nettest::PatternBytes(2500000);
    WriteFile(ftpd.Local("up.bin"), bytes);
    client.put(L"127.0.0.1", ftpd.port, L"user", L"secret", W(ftpd.Local("up.bin")), L"/up.bin");
    EXPECT_TRUE(ReadFile(ftpd.Root("up.bin")) == bytes);
    client.get(L"127.0.0.1", ftpd.port, nullptr, nullptr, W(ftpd.Local("down.bin")), L"/up.bin", nullptr);
    EXPECT_TRUE(ReadFile(ftpd.Local("down.bin")) == bytes);
}

// pyftpdlib offers MDTM and SIZE: the validator is the time to the second and the size
// (the listing's minutes are the scripted servers' cases below).
TEST_P(FtpClientTest, RemoteTimeAndSizeComeFromMdtmAndSize)
{
    WriteFile(ftpd.Root("old.txt"), "old");
    nettest::RunProgram({"touch", "-d", "2019-03-14 17:45:07 UTC", ftpd.Root("old.txt")});
    const std::wstring answer =
        client.get(L"127.0.0.1", ftpd.port, nullptr, nullptr, W(ftpd.Local("old.txt")), L"/old.txt", nullptr);
    EXPECT_EQ(answer, L"1552585507 3");
}

// A validator as new as the remote time and of the same size skips the download; one of
// another size, or older by seconds within the same minute, does not.
TEST_P(FtpClientTest, CurrentValidatorSkipsTheDownloadButStillQuits)
{
    WriteFile(ftpd.Root("kept.txt"), "remote");
    nettest::RunProgram({"touch", "-d", "2019-03-14 17:45:30 UTC", ftpd.Root("kept.txt")});
    const struct {
        const wchar_t* validator;
        bool downloads;
    } cases[] = {
        {L"1552585530 6", false},
        {L"1552585530", false},
        {L"1552585530 7", true},
        {L"1552585520 6", true},
    };
    for (const auto& c : cases) {
        WriteFile(ftpd.Local("kept.txt"), "local");
        const std::wstring answer =
            client.get(L"127.0.0.1", ftpd.port, nullptr, nullptr, W(ftpd.Local("kept.txt")), L"/kept.txt", c.validator);
        EXPECT_EQ(answer, L"1552585530 6");
        EXPECT_EQ(ReadFile(ftpd.Local("kept.txt")), c.downloads ? "remote" : "local") << oxsdk::ToUtf8(c.validator);
    }
    const std::string log = ftpd.Log();
    EXPECT_NE(log.find("QUIT"), std::string::npos) << log;
}

TEST_P(FtpClientTest, FailedGetLeavesTheLocalFileAlone)
{
    WriteFile(ftpd.Local("keep.txt"), "cached copy");
    try {
        client.get(L"127.0.0.1", ftpd.port, nullptr, nullptr, W(ftpd.Local("keep.txt")), L"/absent.txt", nullptr);
        ADD_FAILURE() << "a missing remote file was fetched";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(MessageOf(e).rfind("Error:550 RETR remote file /absent.txt failed", 0), 0u) << MessageOf(e);
    }
    EXPECT_EQ(ReadFile(ftpd.Local("keep.txt")), "cached copy");
    size_t entries = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(ftpd.Local("keep.txt")).parent_path()))
        entries += entry.path().filename().string().rfind("keep.txt.", 0) == 0;
    EXPECT_EQ(entries, 0u);
}

TEST_P(FtpClientTest, LoginFailureHidesThePassword)
{
    const struct {
        const wchar_t* user;
        const wchar_t* password;
        const char* message;
    } cases[] = {
        {L"user", L"wrong", "Error:530 Login failed, user, ********"},
        {L"user", L"", "A password is required when a user name is supplied"},
        {L"user", L"se\r\ncret", "Error: Invalid character in FTP command argument"},
    };
    for (const auto& c : cases) {
        try {
            client.put(L"127.0.0.1", ftpd.port, c.user, c.password, L"/nonexistent", L"/x");
            ADD_FAILURE() << c.message;
        } catch (const Util::BaseException& e) {
            EXPECT_EQ(MessageOf(e), c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DataModes, FtpClientTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

struct Scripted {
    explicit Scripted(const char* mode)
        : server({nettest::SystemPython(), FixturePath("ftp_scripted.py"), mode}, folder / "stderr")
    {
        const std::string line = server.ReadLine();
        port = line.empty() ? 0 : std::stoi(line);
    }
    TempFolder folder;
    ServerProcess server;
    int port = 0;
};

TEST(FtpScriptedServer, AnswersAreReadAsTheyCome)
{
    const struct {
        const char* mode;
        bool passive;
        const wchar_t* time;
    } cases[] = {
        {"multiline-greeting", true, L"1552521601"},
        {"dos-listing", true, L"1552521900"}, // 03-14-19 12:05AM
        {"pasv-elsewhere", true, L"1552521601"},
    };
    for (const auto& c : cases) {
        Scripted server(c.mode);
        ASSERT_NE(server.port, 0);
        FtpClient client(c.passive);
        client.timeout = 5000;
        std::vector<std::string> addresses;
        client.addressCheck = [&](const std::string& address) {
            addresses.push_back(address);
            return true;
        };
        const std::string local = server.folder / "file.txt";
        EXPECT_EQ(client.get(L"127.0.0.1", server.port, nullptr, nullptr, W(local), L"file.txt", nullptr), c.time)
            << c.mode;
        EXPECT_EQ(ReadFile(local).size(), 2300u) << c.mode;
        for (const std::string& address : addresses)
            EXPECT_EQ(address, "127.0.0.1") << c.mode;
    }
}

TEST(FtpScriptedServer, UserAnswered230FailsTheLogin)
{
    Scripted server("user-230");
    FtpClient client(true);
    client.timeout = 5000;
    try {
        client.get(L"127.0.0.1", server.port, nullptr, nullptr, W(server.folder / "x"), L"x", nullptr);
        ADD_FAILURE() << "logged in";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(MessageOf(e), "Error:230 command USER anonymous failed");
    }
}

TEST(FtpScriptedServer, DataConnectionFromAnotherAddressIsRefused)
{
    Scripted server("port-from-elsewhere");
    FtpClient client(false);
    client.timeout = 1500;
    const auto start = std::chrono::steady_clock::now();
    try {
        client.get(L"127.0.0.1", server.port, nullptr, nullptr, W(server.folder / "x"), L"x", nullptr);
        ADD_FAILURE() << "a foreign data connection was taken";
    } catch (const Util::BaseException& e) {
        EXPECT_EQ(MessageOf(e), "Error:110 accept returned NULL or invalid socket");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
