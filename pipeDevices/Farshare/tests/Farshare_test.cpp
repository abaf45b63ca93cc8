// The remote file device loaded by the device host beside the PNG reader, against nginx
// (files, WebDAV PUT, redirects, an access log) and pyftpdlib on 127.0.0.1: loads equal
// the local file's pixels, the cache asks the server once per interval, saves arrive
// byte-identical, redirects and hosts are checked hop by hop, locks wait and break, and
// lying servers leave the cached copy as it was.
#include "pipeDevices/Farshare/CacheNames.h"
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/StructuredIO.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "sdk/glue/TextCoding.h"
#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nettest::ReadFile;
using nettest::WriteFile;

const std::string kFixtures = VELUMI_SOURCE_DIR "/pipeDevices/Farshare/tests/fixtures/";

// The device's codes carry its table's class in the high 16 bits.
int DeviceCode(int code) { return code & 0xffff; }

std::string CountLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return std::to_string(count);
}

class FarshareTest : public FormatDeviceFixture {
protected:
    void SetUp() override
    {
        StartDevices({"Rasterloom.pdv", "Farshare.pdv"});
        ASSERT_TRUE(VirtualFileSystem::findKind(L"Farshare"));
        EXPECT_TRUE(VirtualFileSystem::findMount(L"_FarshareCache_"));
        for (const char* name : {"temp", "cache", "www/dav", "www/loop", "logs", "ftp/d", "body"})
            fs::create_directories(m_folder + "/" + name);
        VirtualFileSystem::mountNative(L"temp", DeviceTestWide(m_folder + "/temp").c_str(), true, false);
        VirtualFileSystem::mountNative(L"cache", DeviceTestWide(m_folder + "/cache").c_str(), true, false);
        // A 3 x 2 PNG with distinct pixels.
        FormatTestShell("convert -size 3x2 xc:red -fill blue -draw 'point 1,0' -fill lime -draw 'point 2,1' " +
                        m_folder + "/www/a.png");
        m_png = ReadFile(m_folder + "/www/a.png");
        ASSERT_FALSE(m_png.empty()) << "ImageMagick's convert is needed";
        fs::copy_file(m_folder + "/www/a.png", m_folder + "/ftp/d/a b.png");
        m_port = nettest::FreePort();
        WriteFile(m_folder + "/nginx.conf", NginxConfig());
        m_nginx = std::make_unique<nettest::ServerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", m_folder,
                                                                                    "-c", m_folder + "/nginx.conf",
                                                                                    "-e", m_folder + "/logs/error.log"},
                                                           m_folder + "/logs/stderr.log");
        ASSERT_TRUE(nettest::WaitForPort(m_port)) << ReadFile(m_folder + "/logs/error.log");
    }

    void TearDown() override
    {
        m_nginx.reset();
        m_ftp.reset();
        for (const wchar_t* specifier : {L"http", L"ftp", L"temp", L"cache"})
            VirtualFileSystem::mountNative(specifier, nullptr, false, false);
        FormatDeviceFixture::TearDown();
    }

    std::string NginxConfig() const
    {
        const std::string dir = m_folder;
        const std::string port = std::to_string(m_port);
        return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
               "/nginx.pid;\n"
               "events { worker_connections 64; }\nhttp {\n"
               "  log_format plain '$request $status $http_if_modified_since|$http_x_ms_blob_type';\n"
               "  access_log " +
               dir +
               "/logs/access.log plain;\n"
               "  client_body_temp_path " +
               dir +
               "/body;\n"
               "  proxy_temp_path " +
               dir + "/body;\n  fastcgi_temp_path " + dir +
               "/body;\n"
               "  uwsgi_temp_path " +
               dir + "/body;\n  scgi_temp_path " + dir +
               "/body;\n"
               "  server {\n    listen 127.0.0.1:" +
               port + ";\n    root " + dir +
               "/www;\n"
               "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
               "    location = /nocontent.png { return 204; }\n"
               "    location = /abs.png { return 302 http://127.0.0.1:" +
               port +
               "/a.png; }\n"
               "    location = /rel.png { absolute_redirect off; return 302 a.png; }\n"
               "    location /loop/ { return 302 /loop/x.png; }\n"
               "    location = /away.png { return 302 http://127.0.0.2:" +
               port +
               "/a.png; }\n"
               "    location = /tohttp.png { return 302 http://127.0.0.1:" +
               port +
               "/a.png; }\n"
               "  }\n}\n";
    }

    // The "http" (or "ftp") mount with these keys, writable.
    void Mount(const wchar_t* specifier, std::initializer_list<std::pair<const wchar_t*, std::wstring>> keys)
    {
        StringDict* props = StringDictNew(1);
        StringDictSet(props, L"writable", L"1");
        for (const auto& [key, value] : keys)
            StringDictSet(props, key, value.c_str());
        ASSERT_TRUE(VirtualFileSystem::mount(VirtualFileSystem::findKind(L"Farshare"), specifier, props, nullptr));
        StringDictFree(props);
    }

    std::wstring Url(const std::string& path) const
    {
        return DeviceTestWide("http://127.0.0.1:" + std::to_string(m_port) + path);
    }

    // Loads the path with the engine's load command; its pixels, or the code.
    std::string Pixels(const std::wstring& path, int* code)
    {
        PipeObj* object = nullptr;
        *code = Line(&object, L"load(Name=\"" + path + L"\")");
        std::unique_ptr<PipeObj> held(object);
        auto* raster = FormatTestRaster(held);
        return raster ? FormatTestCanonical(*raster) : std::string();
    }

    std::string LocalPixels()
    {
        int code = 0;
        std::unique_ptr<PipeObj> held = LoadBytes(m_png, "a.png", &code);
        auto* raster = FormatTestRaster(held);
        EXPECT_EQ(code, 0);
        return raster ? FormatTestCanonical(*raster) : std::string();
    }

    // nginx writes a request's line after its answer: wait a little for it.
    std::string Access() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return ReadFile(m_folder + "/logs/access.log");
    }
    std::string DataFile(const std::wstring& key, const std::string& extension) const
    {
        return m_folder + "/cache/Farshare" + oxsdk::ToUtf8(farshare::HashedName(key, L'/')) + "-0000" + extension;
    }
    std::string Logged() const { return oxsdk::ToUtf8(m_buffer->GetText()); }

    void StartFtp()
    {
        m_ftp = std::make_unique<nettest::ServerProcess>(
            std::vector<std::string>{nettest::SystemPython(), kFixtures + "ftp_user.py", m_folder + "/ftp", "u", "p@w"},
            m_folder + "/logs/ftp.log");
        m_ftpPort = std::stoi(m_ftp->ReadLine());
    }

    std::string m_png;
    int m_port = 0;
    int m_ftpPort = 0;
    std::unique_ptr<nettest::ServerProcess> m_nginx, m_ftp;
};

TEST_F(FarshareTest, HttpLoadIsCachedAndRevalidatedOncePerInterval)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"RefreshInterval", L"2"}});
    const std::string local = LocalPixels();
    int code = -1;
    EXPECT_EQ(Pixels(Url("/a.png"), &code), local);
    EXPECT_EQ(code, 0) << Message() << Logged();
    EXPECT_EQ(Pixels(Url("/a.png"), &code), local);
    EXPECT_EQ(CountLines(Access(), "GET /a.png"), "1") << Access();
    const std::string data = DataFile(L"sys:http:/127.0.0.1:" + std::to_wstring(m_port) + L"/a.png", ".png");
    EXPECT_EQ(ReadFile(data), m_png);

    // The tag as Python reads it: the check time and nginx's Last-Modified.
    const std::string tag = data.substr(0, data.size() - 9) + ".tag";
    const std::string read = FormatTestShell(
        "/usr/bin/python3 -c \"import sys,struct,time; b=open(sys.argv[1],'rb').read(); i=b.index(b'\\n')+1; "
        "t=struct.unpack('<Q',b[i:i+8])[0]; print(abs(time.time()-t)<60, b[i+8:].decode())\" " +
        tag);
    EXPECT_NE(read.find("True "), std::string::npos) << read;
    EXPECT_NE(read.find("GMT"), std::string::npos) << read;

    // After the interval: one conditional request, 304, the data file untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_EQ(Pixels(Url("/a.png"), &code), local);
    EXPECT_EQ(CountLines(Access(), "GET /a.png"), "2") << Access();
    EXPECT_NE(Access().find("304 "), std::string::npos) << Access();
    EXPECT_EQ(ReadFile(data), m_png);

    // A changed file: 200 and the new bytes.
    FormatTestShell("convert -size 4x4 xc:white " + m_folder + "/www/a.png && touch -d '+1 minute' " + m_folder +
                    "/www/a.png");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(VirtualFileSystem::exists(Url("/a.png").c_str()));
    EXPECT_EQ(CountLines(Access(), "GET /a.png"), "3") << Access();
    EXPECT_EQ(ReadFile(data), ReadFile(m_folder + "/www/a.png"));
}

TEST_F(FarshareTest, FtpLoadWithEscapedCredentialsAndPath)
{
    StartFtp();
    Mount(L"ftp", {{L"FTP", L"1"}, {L"Passive", L"yes"}, {L"AllowedHosts", L"127.0.0.1"}});
    int code = -1;
    const std::wstring url = L"ftp://u:p%40w@127.0.0.1:" + std::to_wstring(m_ftpPort) + L"/d/a%20b.png";
    EXPECT_EQ(Pixels(url, &code), LocalPixels());
    EXPECT_EQ(code, 0) << Message() << Logged();
    // The password never reaches the log or the tag.
    EXPECT_EQ(Logged().find("p@w"), std::string::npos);
    EXPECT_EQ(Logged().find("p%40w"), std::string::npos);
    // A line break in the decoded path is refused before any request.
    EXPECT_FALSE(VirtualFileSystem::exists(
        (L"ftp://u:p%40w@127.0.0.1:" + std::to_wstring(m_ftpPort) + L"/d/x%0d%0aDELE%20a.png").c_str()));
    EXPECT_TRUE(fs::exists(m_folder + "/ftp/d/a b.png"));
    EXPECT_NE(Logged().find("Malformed URL"), std::string::npos);
}

TEST_F(FarshareTest, SavesReachWebDavAndFtpByteIdentical)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    PiffHandle* file = nullptr;
    const std::string bytes = nettest::PatternBytes(70000);
    ASSERT_EQ(VirtualFileSystem::open(&file, Url("/dav/new.bin").c_str(), L"w"), 0) << Logged();
    ASSERT_EQ(VirtualFileSystem::write(bytes.data(), 1, bytes.size(), file), bytes.size());
    EXPECT_EQ(VirtualFileSystem::close(file), 0) << Logged();
    EXPECT_TRUE(ReadFile(m_folder + "/www/dav/new.bin") == bytes);
    EXPECT_NE(Access().find("PUT /dav/new.bin HTTP/1.1 201 -|BlockBlob"), std::string::npos) << Access();

    // A native file loaned for writing is sent when it is given back.
    wchar_t* native = nullptr;
    ASSERT_EQ(VirtualFileSystem::acquireNativeFile(&native, Url("/dav/loaned.bin").c_str(), L"w"), 0) << Logged();
    WriteFile(oxsdk::ToUtf8(native), "loaned bytes");
    EXPECT_EQ(VirtualFileSystem::releaseNativeFile(native, Url("/dav/loaned.bin").c_str(), L"w"), 0) << Logged();
    EXPECT_EQ(ReadFile(m_folder + "/www/dav/loaned.bin"), "loaned bytes");

    // Saved again, the file is replaced: WebDAV answers 204, which is success too. Any
    // other answer (405 outside the WebDAV folder) fails with 69, and the local copy stays.
    const struct {
        const char* path;
        int32_t closed;
        const char* answer;
    } saves[] = {
        {"/dav/new.bin", 0, "PUT /dav/new.bin HTTP/1.1 204"},
        {"/nocontent.png", 0, "PUT /nocontent.png HTTP/1.1 204"},
        {"/refused.png", 69, "PUT /refused.png HTTP/1.1 405"},
    };
    for (const auto& save : saves) {
        ASSERT_EQ(VirtualFileSystem::open(&file, Url(save.path).c_str(), L"w"), 0) << save.path;
        ASSERT_EQ(VirtualFileSystem::write("abc", 1, 3, file), 3u);
        EXPECT_EQ(VirtualFileSystem::close(file), save.closed) << save.path << "\n" << Logged();
        EXPECT_NE(Access().find(save.answer), std::string::npos) << Access();
        const std::string path = save.path;
        EXPECT_EQ(ReadFile(DataFile(L"sys:http:/127.0.0.1:" + std::to_wstring(m_port) + oxsdk::FromUtf8(path),
                                    path.substr(path.rfind('.')))),
                  "abc");
    }
    EXPECT_EQ(ReadFile(m_folder + "/www/dav/new.bin"), "abc");

    StartFtp();
    Mount(L"ftp", {{L"FTP", L"1"}, {L"Passive", L"1"}, {L"AllowedHosts", L"127.0.0.1"}});
    const std::wstring ftpUrl = L"ftp://u:p%40w@127.0.0.1:" + std::to_wstring(m_ftpPort) + L"/d/up.bin";
    ASSERT_EQ(VirtualFileSystem::open(&file, ftpUrl.c_str(), L"w"), 0) << Logged();
    ASSERT_EQ(VirtualFileSystem::write(bytes.data(), 1, bytes.size(), file), bytes.size());
    EXPECT_EQ(VirtualFileSystem::close(file), 0) << Logged();
    EXPECT_TRUE(ReadFile(m_folder + "/ftp/d/up.bin") == bytes);
}

TEST_F(FarshareTest, RedirectsAreFollowedAndCheckedHopByHop)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    const std::string local = LocalPixels();
    int code = -1;
    EXPECT_EQ(Pixels(Url("/abs.png"), &code), local) << Logged();
    EXPECT_EQ(Pixels(Url("/rel.png"), &code), local) << Logged();
    EXPECT_NE(Access().find("GET /rel.png HTTP/1.1 302"), std::string::npos);

    // A loop ends after 10 hops.
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/loop/x.png").c_str()));
    EXPECT_EQ(CountLines(Access(), "GET /loop/x.png"), "11") << Access();
    EXPECT_NE(Logged().find("More than 10 redirects"), std::string::npos);

    // A hop to a host the list does not name is refused before it is asked.
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/away.png").c_str()));
    EXPECT_NE(Logged().find("which is not allowed"), std::string::npos);

    // Unlisted first hosts get nothing at all.
    Mount(L"http", {{L"AllowedHosts", L"example.com"}});
    const size_t before = Access().size();
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/a.png").c_str()));
    EXPECT_EQ(Access().size(), before);
    Mount(L"http", {});
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/a.png").c_str()));
    EXPECT_EQ(Access().size(), before);
}

TEST_F(FarshareTest, StaleLocksTimeOutOrBreak)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"},
                    {L"MaxLockTries", L"2"},
                    {L"LockTryDelay", L"10"},
                    {L"BreakLockOnFailure", L"0"}});
    const std::wstring key = L"sys:http:/127.0.0.1:" + std::to_wstring(m_port) + L"/a.png";
    const std::string lock =
        m_folder + "/temp/FarshareLocks" + oxsdk::ToUtf8(farshare::HashedName(key, L'_')) + ".lock";
    fs::create_directories(m_folder + "/temp/FarshareLocks");
    // A lock file left by a holder that died holds nothing: it is taken at once, and the
    // dead download's partial files beside the data file (data and tag) go.
    WriteFile(lock, "");
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"LockTryDelay", L"10000"}});
    const std::string data = DataFile(key, ".png");
    const std::string partial = data + ".a1B2c3";
    const std::string partialTag = data.substr(0, data.size() - 9) + ".tag.d4E5f6";
    fs::create_directories(fs::path(partial).parent_path());
    WriteFile(partial, "half a download");
    WriteFile(partialTag, "1 sys:http:/half a tag");
    PiffHandle* file = nullptr;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r"), 0) << Logged();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(VirtualFileSystem::close(file), 0);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(partialTag));
    EXPECT_EQ(Logged().find("Had to break lock"), std::string::npos);
    ASSERT_TRUE(VirtualFileSystem::clearCached(Url("/a.png").c_str()) == 0);

    // A live holder (a descriptor of its own with the kernel lock, as another process
    // has it) makes the open wait, then fail or break the lock.
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"},
                    {L"MaxLockTries", L"2"},
                    {L"LockTryDelay", L"10"},
                    {L"BreakLockOnFailure", L"0"}});
    WriteFile(lock, "");
    const int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &region), 0);
    start = std::chrono::steady_clock::now();
    const int code = VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(DeviceCode(code), 6) << code;
    EXPECT_TRUE(fs::exists(lock));

    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"},
                    {L"MaxLockTries", L"2"},
                    {L"LockTryDelay", L"10"},
                    {L"BreakLockOnFailure", L"1"}});
    ASSERT_EQ(VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r"), 0) << Logged();
    EXPECT_NE(Logged().find("Had to break lock"), std::string::npos);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(VirtualFileSystem::close(file), 0);
    EXPECT_FALSE(fs::exists(lock));
    ::close(holder);

    // A query on a URL this thread holds open answers at once instead of waiting for itself;
    // the file goes with the last hold.
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"LockTryDelay", L"10000"}});
    ASSERT_EQ(VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r"), 0);
    const auto held = std::chrono::steady_clock::now();
    EXPECT_TRUE(VirtualFileSystem::exists(Url("/a.png").c_str()));
    std::wstring native;
    EXPECT_NE(VirtualFileSystem::getNativePath(Url("/a.png").c_str(), native, nullptr), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - held, std::chrono::seconds(5));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(VirtualFileSystem::close(file), 0);
    EXPECT_FALSE(fs::exists(lock));

    // Locking off: open and close leave no lock file behind and make none meanwhile.
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"LockingEnabled", L"0"}});
    ASSERT_EQ(VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r"), 0);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(VirtualFileSystem::close(file), 0);
    EXPECT_FALSE(fs::exists(lock));
}

// Threads of one process exclude each other like processes: readers of a fresh entry
// share it, and a refresh that downloads waits for them and they for it.
TEST_F(FarshareTest, ThreadsShareAFreshEntryAndWaitForARefresh)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"LockTryDelay", L"20"}});
    ASSERT_TRUE(VirtualFileSystem::exists(Url("/a.png").c_str())) << Logged();
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                PiffHandle* file = nullptr;
                if (VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r") != 0) {
                    ++failures;
                    continue;
                }
                char byte = 0;
                if (file->kind->read(&byte, 1, 1, file) != 1)
                    ++failures;
                if (VirtualFileSystem::close(file) != 0)
                    ++failures;
            }
        });
    for (int i = 0; i < 5; ++i)
        if (VirtualFileSystem::clearCached(Url("/a.png").c_str()) != 0 ||
            !VirtualFileSystem::exists(Url("/a.png").c_str()))
            ++failures;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(failures.load(), 0) << Logged();
}

// A hash key steers only the entries of the URL's own scheme and host.
TEST_F(FarshareTest, HashKeysStayWithTheirHost)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    const std::string port = std::to_string(m_port);
    const std::wstring own = L"sys:http:/127.0.0.1:" + std::to_wstring(m_port) + L"/a.png";
    const struct {
        std::string key;
        std::wstring entry; // the key the entry is named by
    } cases[] = {
        {"http://127.0.0.2:" + port + "/b.png", own},
        {"https://127.0.0.1:" + port + "/b.png", own},
        {"http://127.0.0.1/b.png", L"http://127.0.0.1/b.png"},
        {"K9", L"sys:http:/127.0.0.1?K9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(VirtualFileSystem::exists(Url("/a.png?_vl_hashkey=" + c.key).c_str())) << Logged();
        EXPECT_EQ(ReadFile(DataFile(c.entry, ".png")), m_png);
        fs::remove_all(m_folder + "/cache/Farshare");
    }
}

// A file changed within the minute of its download is fetched again after the refresh
// interval: the server's MDTM tells seconds, and SIZE tells a change of length.
TEST_F(FarshareTest, FtpChangesWithinTheMinuteAreFetchedAgain)
{
    StartFtp();
    Mount(L"ftp", {{L"FTP", L"1"}, {L"Passive", L"1"}, {L"AllowedHosts", L"127.0.0.1"}, {L"RefreshInterval", L"1"}});
    const std::string remote = m_folder + "/ftp/d/c.txt";
    const auto stamp = fs::file_time_type::clock::now();
    WriteFile(remote, "first");
    fs::last_write_time(remote, stamp);
    const std::wstring url = L"ftp://u:p%40w@127.0.0.1:" + std::to_wstring(m_ftpPort) + L"/d/c.txt";
    const auto cached = [&] { ASSERT_TRUE(VirtualFileSystem::exists(url.c_str())) << Logged(); };
    const auto copy = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(m_folder + "/cache/Farshare"))
            if (entry.path().extension() == ".txt")
                return ReadFile(entry.path().string());
        return std::string();
    };
    cached();
    EXPECT_EQ(copy(), "first");
    const struct {
        const char* text;
        int seconds; // after the first version
    } changes[] = {{"second", 10}, {"third", 10}};
    for (const auto& change : changes) {
        WriteFile(remote, change.text);
        fs::last_write_time(remote, stamp + std::chrono::seconds(change.seconds));
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        cached();
        EXPECT_EQ(copy(), change.text);
    }
}

TEST_F(FarshareTest, QueriesPathPartsAndDisabledMounts)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    std::wstring native;
    EXPECT_EQ(VirtualFileSystem::getNativePath(Url("/a.png").c_str(), native, nullptr), std::wstring())
        << "never downloads";
    EXPECT_EQ(CountLines(Access(), "GET"), "0");
    EXPECT_FALSE(VirtualFileSystem::isDirectory(Url("/a.png").c_str()));
    EXPECT_TRUE(VirtualFileSystem::isFile(Url("/a.png").c_str()));
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/missing.png").c_str()));
    EXPECT_NE(VirtualFileSystem::getNativePath(Url("/a.png").c_str(), native, nullptr), nullptr);
    EXPECT_EQ(ReadFile(oxsdk::ToUtf8(native)), m_png);
    EXPECT_EQ(VirtualFileSystem::clearCached(Url("/a.png").c_str()), 0);
    EXPECT_NE(Logged().find("Farshare: File cleared from cache"), std::string::npos);
    EXPECT_EQ(VirtualFileSystem::clearCached(Url("/a.png").c_str()), 0);
    EXPECT_NE(Logged().find("Farshare: File not in cache"), std::string::npos);

    const struct {
        int part;
        const char* path;
        const wchar_t* extra;
        const char* out;
    } parts[] = {
        {2, "/dir.old/file", nullptr, ""},        {5, "/a/b.jpg", nullptr, "/a"},
        {6, "/a.jpg?w=1", L"_s", "/a.jpg_s?w=1"}, {0, "/a.jpg?w=1", nullptr, "/a.jpg"},
        {8, "/a/b.jpg?w=1", nullptr, "/a?w=1"},
    };
    for (const auto& c : parts) {
        wchar_t* out = nullptr;
        ASSERT_EQ(VirtualFileSystem::getPathPart(c.part, &out, Url(c.path).c_str(), c.extra), 0) << c.path;
        EXPECT_EQ(std::wstring(out), *c.out ? Url(c.out) : std::wstring()) << c.part << c.path;
        HostHeapFree(out);
    }
    wchar_t* out = nullptr;
    EXPECT_EQ(VirtualFileSystem::getPathPart(8, &out, Url("/a/b.jpg").c_str(), nullptr), 20);

    Mount(L"http", {{L"Disabled", L"1"}, {L"AllowedHosts", L"127.0.0.1"}});
    PiffHandle* file = nullptr;
    EXPECT_EQ(VirtualFileSystem::open(&file, Url("/a.png").c_str(), L"r"), 51);
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/a.png").c_str()));
}

// Download functions another module registers: one that declines every URL and one that
// fills /hooked/ files itself, with its own validator.
int DeclineAll(const wchar_t*, const wchar_t*, const wchar_t*, wchar_t**) { return -1; }

int FillHooked(const wchar_t* url, const wchar_t* tempPath, const wchar_t*, wchar_t** result)
{
    if (!std::wcsstr(url, L"/hooked/"))
        return -1;
    WriteFile(oxsdk::ToUtf8(tempPath), "bytes from the hook");
    *result = HostHeapWcsDup(L"hook-validator-1");
    return 200;
}

TEST_F(FarshareTest, DownloadHooksFillTheEntryWithoutARequest)
{
    UrlDownloaderHook decline{{L"FarshareTestDecline", L"FarshareUrlDownloader", 0, 0}, DeclineAll};
    UrlDownloaderHook fill{{L"FarshareTestFill", L"FarshareUrlDownloader", 0, 0}, FillHooked};
    ASSERT_EQ(PixmillSuite().RegisterHook(&decline.hook), 0);
    ASSERT_EQ(PixmillSuite().RegisterHook(&fill.hook), 0);
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    const std::wstring url = Url("/hooked/x.bin");
    EXPECT_TRUE(VirtualFileSystem::exists(url.c_str())) << Logged();
    const std::wstring key = L"sys:http:/127.0.0.1:" + std::to_wstring(m_port) + L"/hooked/x.bin";
    const std::string data = DataFile(key, ".bin");
    EXPECT_EQ(ReadFile(data), "bytes from the hook");
    const std::string tag = ReadFile(data.substr(0, data.size() - 9) + ".tag");
    EXPECT_EQ(tag.substr(tag.size() - 16), "hook-validator-1");
    EXPECT_EQ(CountLines(Access(), "/hooked/"), "0");
    // Other URLs fall through both hooks to the built-in download.
    EXPECT_TRUE(VirtualFileSystem::exists(Url("/a.png").c_str()));
    EXPECT_EQ(CountLines(Access(), "GET /a.png"), "1");
    // Only the files of the two entries are in the cache: no temporary file stayed.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder + "/cache"))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 4u);
    PixmillSuite().UnregisterHook(&fill.hook);
    PixmillSuite().UnregisterHook(&decline.hook);
}

TEST_F(FarshareTest, HttpAndHttpsShareEntriesAndLineBreaksAreRefused)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}});
    Mount(L"https", {{L"Specifier", L"https"}, {L"AllowedHosts", L"127.0.0.1"}});
    ASSERT_TRUE(VirtualFileSystem::exists(Url("/a.png").c_str())) << Logged();
    // The https URL names the same entry, fresh: served without a request (nginx has no
    // TLS here, so any request would fail).
    const std::wstring secure = DeviceTestWide("https://127.0.0.1:" + std::to_string(m_port) + "/a.png");
    EXPECT_TRUE(VirtualFileSystem::exists(secure.c_str())) << Logged();
    EXPECT_EQ(CountLines(Access(), "GET /a.png"), "1");

    // A user agent with a line break never reaches the wire.
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"}, {L"UserAgent", L"x\r\nX-Evil: 1"}});
    EXPECT_FALSE(VirtualFileSystem::exists(Url("/b.png").c_str()));
    EXPECT_EQ(CountLines(Access(), "/b.png"), "0");
    EXPECT_NE(Logged().find("Line break in the UserAgent"), std::string::npos);
}

TEST_F(FarshareTest, LyingServersLeaveTheCachedCopy)
{
    Mount(L"http", {{L"AllowedHosts", L"127.0.0.1"},
                    {L"RefreshInterval", L"-1"},
                    {L"ResponseTimeout", L"1500"},
                    {L"MaxDownloadSize", L"1000000"},
                    {L"TransferTimeout", L"3000"}});
    // One hash key: the entry the lying servers would replace is nginx's copy.
    ASSERT_TRUE(VirtualFileSystem::exists(Url("/a.png?_vl_hashkey=K").c_str())) << Logged();
    const std::string data = m_folder + "/cache/Farshare" +
                             oxsdk::ToUtf8(farshare::HashedName(L"sys:http:/127.0.0.1?K", L'/')) + "-0000.png";
    ASSERT_EQ(ReadFile(data), m_png);
    // A failed check of the cached copy serves that copy with a warning; without one the
    // load fails. An endless body stops at the mount's size limit, a trickle at its time
    // limit; nothing partial stays.
    for (const char* mode : {"short", "stall", "garbage", "endless", "trickle"}) {
        SCOPED_TRACE(mode);
        nettest::ServerProcess liar({nettest::SystemPython(), kFixtures + "hostile_http.py", mode},
                                    m_folder + "/logs/liar.log");
        const std::string port = liar.ReadLine();
        PiffHandle* file = nullptr;
        auto start = std::chrono::steady_clock::now();
        const std::wstring cached = DeviceTestWide("http://127.0.0.1:" + port + "/a.png?_vl_hashkey=K");
        ASSERT_EQ(VirtualFileSystem::open(&file, cached.c_str(), L"r"), 0) << Logged();
        EXPECT_EQ(VirtualFileSystem::close(file), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(ReadFile(data), m_png);
        start = std::chrono::steady_clock::now();
        const std::wstring uncached = DeviceTestWide("http://127.0.0.1:" + port + "/" + mode + ".png");
        EXPECT_NE(VirtualFileSystem::open(&file, uncached.c_str(), L"r"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_NE(Logged().find("Farshare: Couldn't check http://127.0.0.1:"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("Farshare: Couldn't get http://127.0.0.1:"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("is larger than the limit of 1000000 bytes"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("timed out (28)"), std::string::npos) << Logged();
    // Nothing but the one entry's own files is left in the cache.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder + "/cache/Farshare"))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
}

} // namespace
