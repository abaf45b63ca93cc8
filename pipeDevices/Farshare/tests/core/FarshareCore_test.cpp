// The remote file device's text forms alone: URL clean-up, bare URL, authority and
// percent-decoding; cache names checked against Python's zlib; tag bytes; host lists.
#include "pipeDevices/Farshare/CacheNames.h"
#include "pipeDevices/Farshare/FarshareErrors.h"
#include "pipeDevices/Farshare/HostList.h"
#include "pipeDevices/Farshare/UrlForms.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace farshare;

namespace {

int CodeOf(void (*body)(const std::wstring&), const std::wstring& text)
{
    try {
        body(text);
    } catch (const PipeException& failure) {
        return failure.code();
    }
    return 0;
}

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (size_t got; pipe && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    if (pipe)
        pclose(pipe);
    return out;
}

} // namespace

TEST(FarshareUrl, CleanUpCutsTheSystemKeysAndFindsTheExtension)
{
    const struct {
        const wchar_t* in;
        const wchar_t* url;
        const wchar_t* hashKey;
        int locking; // -1 none
        const wchar_t* extension;
    } cases[] = {
        {L"http://host/img/a.jpg?_vl_hashkey=K1&w=100", L"http://host/img/a.jpg?w=100", L"K1", -1, L".jpg"},
        {L"http://host/img/a.jpg?w=100&_vl_hashkey=K1", L"http://host/img/a.jpg?w=100", L"K1", -1, L".jpg"},
        {L"http://host/a.jpg?_vl_hashkey=A&_vl_hashkey=B", L"http://host/a.jpg?_vl_hashkey=A", L"B", -1, L".jpg"},
        {L"http://host/a.jpg?_vl_hashkey=", L"http://host/a.jpg?_vl_hashkey=", L"", -1, L".jpg"},
        {L"http://host/a.jpg?_vl_locking=yes", L"http://host/a.jpg", L"", 1, L".jpg"},
        {L"http://host/a.jpg?x=1&_vl_locking=OFF", L"http://host/a.jpg?x=1", L"", 0, L".jpg"},
        {L"http://host/a.jpg?_vl_locking=maybe", L"http://host/a.jpg", L"", -1, L".jpg"},
        {L"http://host/a/b.JPG", L"http://host/a/b.JPG", L"", -1, L".JPG"},
        {L"http://host/a.b/c", L"http://host/a.b/c", L"", -1, L""},
        {L"http://host/a.jpg?x=1", L"http://host/a.jpg?x=1", L"", -1, L".jpg"},
        {L"pftp://host/a.jpg", L"pftp://host/a.jpg", L"", -1, L""},
        {L"http://host:81/a.p%20g", L"http://host:81/a.p%20g", L"", -1, L""},
    };
    for (const auto& c : cases) {
        const CleanedUrl out = CleanUrl(c.in);
        EXPECT_EQ(out.url, c.url) << oxsdk::ToUtf8(c.in);
        EXPECT_EQ(out.hashKey, c.hashKey) << oxsdk::ToUtf8(c.in);
        EXPECT_EQ(out.locking.has_value() ? int(*out.locking) : -1, c.locking) << oxsdk::ToUtf8(c.in);
        EXPECT_EQ(out.extension, c.extension) << oxsdk::ToUtf8(c.in);
    }
}

TEST(FarshareUrl, BareUrlDropsTheSchemeAndADotFileComponent)
{
    const struct {
        const wchar_t* in;
        const wchar_t* bare;
    } cases[] = {
        {L"http://host/a.jpg", L"host/a.jpg"},
        {L"http:/host/a.jpg", L"host/a.jpg"},
        {L"https://h/d/.hidden", L"h/d"},
        {L"ftp://h/d/.a.b", L"h/d/.a.b"},
        {L"file://h/x", L""},
        {L"http:host", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BareUrl(c.in), c.bare) << oxsdk::ToUtf8(c.in);
}

TEST(FarshareUrl, AuthorityDecodesFtpPathsAndKeepsHttpPaths)
{
    Authority ftp = ParseAuthority(L"u:p%40w@host:2121/dir/a%20b.txt", true);
    EXPECT_EQ(ftp.user, L"u");
    EXPECT_EQ(ftp.password, L"p@w");
    EXPECT_EQ(ftp.host, L"host");
    EXPECT_EQ(ftp.port, 2121);
    EXPECT_EQ(ftp.path, L"dir/a b.txt");
    Authority http = ParseAuthority(L"u:p%40w@host:2121/dir/a%20b.txt", false);
    EXPECT_EQ(http.path, L"dir/a%20b.txt");
    Authority plain = ParseAuthority(L"host", false);
    EXPECT_EQ(plain.port, -1);
    EXPECT_EQ(plain.path, L"");
    for (const wchar_t* bad : {L"", L"host:x/a", L"host:99999/a", L":80/a", L"/a", L"h/a\nb"})
        EXPECT_EQ(CodeOf([](const std::wstring& t) { ParseAuthority(t, false); }, bad), kMalformedUrl)
            << oxsdk::ToUtf8(bad);
}

TEST(FarshareUrl, UnescapeRefusesBrokenOctets)
{
    EXPECT_EQ(UrlUnescape(L"%41%42"), L"AB");
    EXPECT_EQ(UrlUnescape(L"a%0d%0Ab"), L"a\r\nb");
    for (const wchar_t* bad : {L"%4g", L"%G1", L"x%", L"%4"})
        EXPECT_EQ(CodeOf([](const std::wstring& t) { UrlUnescape(t); }, bad), kMalformedUrl) << oxsdk::ToUtf8(bad);
}

TEST(FarshareUrl, LocationsResolveAgainstTheCurrentUrl)
{
    const std::wstring base = L"http://h:8/a/b/c.jpg?q=1";
    EXPECT_EQ(ResolveLocation(base, L"https://o/x"), L"https://o/x");
    EXPECT_EQ(ResolveLocation(base, L"//o/x"), L"http://o/x");
    EXPECT_EQ(ResolveLocation(base, L"/x.jpg"), L"http://h:8/x.jpg");
    EXPECT_EQ(ResolveLocation(base, L"d.jpg"), L"http://h:8/a/b/d.jpg");
    EXPECT_EQ(ResolveLocation(base, L"?z"), L"http://h:8/a/b/c.jpg?z");
    EXPECT_EQ(RedirectTarget(L"https://h/a", L"/b"), L"https://h/b");
    EXPECT_EQ(RedirectTarget(L"http://h/a", L"https://o/b"), L"https://o/b");
    const struct {
        const wchar_t* current;
        const wchar_t* location;
        int code;
    } refused[] = {{L"https://h/a", L"http://h/b", kHttpLoadFailed},
                   {L"http://h/a", L"ftp://h/b", kHttpLoadFailed},
                   {L"http://h/a", L"file:///etc/passwd", kHttpLoadFailed},
                   {L"http://h/a", L"", kMalformedUrl},
                   {L"http://h/a", L"/b\r\nX: y", kMalformedUrl}};
    for (const auto& c : refused) {
        int code = 0;
        try {
            RedirectTarget(c.current, c.location);
        } catch (const PipeException& failure) {
            code = failure.code();
        }
        EXPECT_EQ(code, c.code) << oxsdk::ToUtf8(c.location);
    }
    EXPECT_EQ(MaskCredentials(L"ftp://u:secret@h/a"), L"ftp://u:********@h/a");
    EXPECT_EQ(MaskCredentials(L"http://h/a@b"), L"http://h/a@b");
}

// The names Python's zlib gives the keys' UTF-16LE bytes.
TEST(FarshareCache, HashedNamesEqualZlibOverUtf16)
{
    const std::wstring keys[] = {L"sys:http:/host/a.jpg", L"", L"sys:ftp:/u:p@127.0.0.1:2121/d/a b.jpg", L"K1",
                                 L"sys:http:/h\u00e9/\U0001F600.png"};
    std::string script = "import zlib\nfor k in [";
    for (const std::wstring& key : keys) {
        script += "bytes.fromhex('";
        char hex[3];
        for (unsigned char byte : oxsdk::ToUtf8(key)) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            script += hex;
        }
        script += "').decode('utf-8'),";
    }
    script += "]:\n  b=k.encode('utf-16-le'); c='%010d'%zlib.crc32(b); a='%010d'%zlib.adler32(b)\n"
              "  print('/'+c[:3]+'/'+c[3:6]+'/'+c+'_'+a+'_0')\n";
    const std::string expected = Shell("/usr/bin/python3 -c \"" + script + "\"");
    std::string got;
    for (const std::wstring& key : keys)
        got += oxsdk::ToUtf8(HashedName(key, L'/')) + "\n";
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(HashedName(L"sys:http:/host/a.jpg", L'/'), L"/336/917/3369175027_2718304128_0");
    EXPECT_EQ(HashedName(L"", L'_'), L"/000_000_0000000000_0000000001_0");
}

TEST(FarshareCache, TagBytesReadBack)
{
    const std::string bytes = TagBytes(L"sys:http:/h/a.jpg", 0x0102030405060708ull, L"Tue, 15 Dec 2026 10:00:00 GMT");
    ASSERT_EQ(bytes.substr(0, 20), std::string("1 sys:http:/h/a.jpg\n"));
    const auto tag = ReadTag(bytes, 512);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->checkTime, 0x0102030405060708ull);
    EXPECT_EQ(tag->checkTimeOffset, 20u);
    EXPECT_EQ(tag->validator, L"Tue, 15 Dec 2026 10:00:00 GMT");
    EXPECT_FALSE(ReadTag("1 k\n1234567", 512));                          // short check time
    EXPECT_FALSE(ReadTag("1 k\n12345678" + std::string(512, 'v'), 512)); // validator too long
    EXPECT_EQ(ReadTag("1 k\n12345678ab\r\ncd", 512)->validator, L"ab");
    // An overlong line feed (a fuzzing find) ends the validator like a plain one.
    EXPECT_EQ(ReadTag(std::string("1\n12345678ab\xc0\x8a"
                                  "cd",
                                  16),
                      512)
                  ->validator,
              L"ab");
    // A hook's non-ASCII validator comes back as written.
    EXPECT_EQ(ReadTag(TagBytes(L"k", 1, L"v\u00e9\u20ac"), 512)->validator, L"v\u00e9\u20ac");
}

TEST(FarshareHosts, ListsMatchAtDotBoundariesAndKeepLoopbackLiteral)
{
    const HostList list(L"example.com; .Other.org ;127.0.0.1");
    const struct {
        const wchar_t* host;
        bool allowed;
    } cases[] = {
        {L"example.com", true}, {L"img.EXAMPLE.com", true}, {L"badexample.com", false},
        {L"x.other.org", true}, {L"127.0.0.1", true},       {L"127.0.0.2", false},
        {L"localhost", false},  {L"169.254.1.1", false},    {L"[::1]", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.allowsName(c.host, false), c.allowed) << oxsdk::ToUtf8(c.host);
    const HostList any(L"*");
    EXPECT_TRUE(any.allowsName(L"anything.net", false));
    EXPECT_FALSE(any.allowsName(L"localhost", false));
    EXPECT_FALSE(any.allowsName(L"fe80::1", false));
    EXPECT_TRUE(HostList().allowsName(L"ftp.example", true));
    EXPECT_FALSE(HostList().allowsName(L"ftp.example", false));
    EXPECT_FALSE(HostList(L"").allowsName(L"ftp.example", false));
    // Addresses: a public name that resolves to loopback is refused unless it is listed.
    EXPECT_TRUE(list.allowsAddress("127.0.0.1", L"127.0.0.1"));
    EXPECT_FALSE(any.allowsAddress("127.0.0.1", L"evil.example"));
    EXPECT_FALSE(any.allowsAddress("0.0.0.0", L"evil.example"));
    EXPECT_FALSE(any.allowsAddress("::ffff:127.0.0.1", L"evil.example"));
    EXPECT_TRUE(any.allowsAddress("93.184.216.34", L"evil.example"));
}
