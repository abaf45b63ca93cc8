/*
 * Checks how a cache tag, a small file whose first line holds a number, one separator and a result
 * path, is read, written, refused and cleared. The fixture puts a real folder behind "results:",
 * so a test can prepare files by native name and then read them by virtual path through
 * ReadTagFile, which throws, and ReadCacheTag, which answers null. Later tests go from a request
 * url to its key, and from the key to the names of tag and result. The last one needs its steps in
 * order: it first runs without the server layer, then starts it, and stops it at the end.
 */
#include "pixmill/server/requests/TagFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "pixmill/server/ServerLayer.h"
#include "pixmill/server/requests/VRL.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A "results" mount on a folder of the test host, as the engine mounts it.
class SharedResultTest : public ::testing::Test {
protected:
    // The root property is set before a test parses a url, because the VRL constructor needs it to
    // split off "/rhost". The folder is created before it is mounted.
    SharedResultTest()
    {
        host.SetProperty(L"global.ImageServerRoot", L"/rhost");
        results = host.Root() + "/results";
        std::filesystem::create_directories(results);
        VirtualFileSystem::mountNative(L"results", scripttest::Wide(results).c_str(), true, false);
    }
    // The mount is registered through a static call, outside this object. The destructor body runs
    // before the members go, so host is still alive here.
    ~SharedResultTest() override { VirtualFileSystem::mountNative(L"results", nullptr, true, false); }

    void Write(const std::string& name, const std::string& bytes)
    {
        // An ofstream creates no folders, and the tag of a request key lies several folders deep.
        std::filesystem::create_directories(std::filesystem::path(results + "/" + name).parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the test reads it.
        std::ofstream(results + "/" + name, std::ios::binary) << bytes;
    }

    // The native name below the mount of a virtual "results:" path.
    static std::string NativeName(const std::wstring& virtualPath)
    {
        // Cuts nine characters without looking at them: "results:/000/a.tag" gives "000/a.tag". A
        // shorter path makes substr throw.
        return CuWideToUtf8String(virtualPath.substr(std::wstring(L"results:/").size()));
    }

    // Turns the outcome into one comparable text: the exception's message, or "(read)" when
    // ReadTagFile returned. Exceptions of other types pass through and fail the test.
    std::wstring ReadFailure(const wchar_t* path)
    {
        try {
            ReadTagFile(path);
        } catch (const Util::BaseException& e) {
            return e.GetMessageText();
        }
        return L"(read)";
    }

    scripttest::ScriptTestHost host;
    std::string results;
};

// Owns a text from the host heap and frees it at the end of the expression that made it. It must
// not be copied, as both copies would free the same pointer.
struct HostText {
    wchar_t* text;
    ~HostText() { HostHeapFree(text); }
    // Copies the text, so the result outlives the freed memory; the fallback keeps a null out of
    // the wstring constructor.
    std::wstring Or(const wchar_t* fallback) const { return text ? text : fallback; }
};

} // namespace

// The value starts one character after the number and ends before the first CR or LF. In "1 path
// with  blanks \r\n" the number stops at 1, one blank is skipped, and the other blanks, even the
// last, belong to the value.
TEST_F(SharedResultTest, FirstLineFormsReadAsTheNumberAReaderOfBaseZeroStopsAt)
{
    struct Case {
        const char* bytes;
        const wchar_t* value;
    };
    // clang-format off
    const Case cases[] = {
        {"1 results:/a-0000.jpg\n", L"results:/a-0000.jpg"},
        {"1 path with  blanks \r\nsecond line", L"path with  blanks "},
        {"  -12\tx", L"x"},
        {"+7:y", L"y"},
        {"0x1F z", L"z"},
        {"0XaB|w", L"w"},
        {"017 octal", L"octal"},
        {"09 p", L" p"},     // the octal number is "0"; '9' is its separator
        {"0x", L""},         // "0", then 'x' as the separator
        {"abc", L"bc"},      // no number: one character is skipped
        {"1 ", L""},
        {"1 \xE2\x82\xAC\xF0\x9F\x98\x80", L"\u20AC\U0001F600"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Write("t.tag", c.bytes);
        EXPECT_EQ(ReadTagFile(L"results:/t.tag"), c.value) << c.bytes;
        // The same stop as the C library's reader.
        const std::wstring line =
            CuUtf8ToWideString(std::string(c.bytes).substr(0, std::string(c.bytes).find_first_of("\r\n")));
        wchar_t* end = nullptr;
        std::wcstol(line.c_str(), &end, 0);
        const size_t stop = static_cast<size_t>(end - line.c_str());
        // The separator may be the last character: "1 " stops at 1, 2 <= 2 holds, and substr(2) is
        // the empty value. For "09 p" the stop is also 1, so '9' is skipped and " p" remains.
        EXPECT_EQ(stop + 1 <= line.size() ? line.substr(stop + 1) : L"(none)", c.value) << c.bytes;
    }
}

// No separator on the first line means no value, unlike "1 ", whose value is empty. In "\n1 x" the
// first line is empty and the second is not consulted.
TEST_F(SharedResultTest, TagWithoutValueFailsAndReadsAsNull)
{
    for (const char* bytes : {"", "\n1 x", "1", "12\n"}) {
        Write("t.tag", bytes);
        EXPECT_EQ(ReadFailure(L"results:/t.tag"), L"Could not read tag file: results:/t.tag") << bytes;
        EXPECT_EQ(HostText{ReadCacheTag(L"results:/t.tag")}.text, nullptr) << bytes;
    }
    EXPECT_EQ(HostText{ReadCacheTag(L"results:/missing.tag")}.text, nullptr);
}

TEST_F(SharedResultTest, TagWrittenBySystemReadsBackAsThePath)
{
    Util::VRL url(L"/rhost/thumb.dct?src=a.jpg");
    const std::wstring tag = CachedTagPathOf(url);
    // The blank inside the path must survive the way back: just the one after the number
    // separates.
    const std::wstring result = std::wstring(L"results:") + url.GetRelUrl() + L"-0000 \u20AC.jpg";
    std::filesystem::create_directories(std::filesystem::path(results + "/" + NativeName(tag)).parent_path());
    auto run = host.Run(L"System.writeCacheTag('" + tag + L"', '" + result + L"');");
    // The message operand is evaluated only on failure, so front() is not called on an empty list.
    ASSERT_TRUE(run.reports.empty()) << CuWideToUtf8String(run.reports.front());
    EXPECT_EQ(ReadTagFile(tag.c_str()), result);
    EXPECT_EQ(HostText{ReadCacheTag(tag.c_str())}.Or(L"(null)"), result);
}

TEST_F(SharedResultTest, TagsThatAreNoPlainFileInsideTheMountAreRefusedWithoutBlocking)
{
    const std::string outside = host.Root() + "/outside.tag";
    std::ofstream(outside) << "1 results:/stolen.jpg\n";
    Write("inside.tag", "1 results:/kept.jpg\n");
    ASSERT_EQ(::symlink(outside.c_str(), (results + "/absolute.tag").c_str()), 0);
    ASSERT_EQ(::symlink("../outside.tag", (results + "/climbing.tag").c_str()), 0);
    ASSERT_EQ(::symlink("inside.tag", (results + "/relative.tag").c_str()), 0);
    // Opening a fifo for reading normally waits for a writer. There is none here, so a reader that
    // waited would hang the test.
    ASSERT_EQ(::mkfifo((results + "/fifo.tag").c_str(), 0600), 0);
    std::filesystem::create_directories(results + "/folder.tag");

    for (const wchar_t* refused :
         {L"results:/absolute.tag", L"results:/climbing.tag", L"results:/fifo.tag", L"results:/folder.tag"}) {
        EXPECT_EQ(HostText{ReadCacheTag(refused)}.text, nullptr) << CuWideToUtf8String(refused);
        EXPECT_NE(ReadFailure(refused), L"(read)");
    }
    // A link alone is no reason to refuse: this one ends at a file inside the mount.
    EXPECT_EQ(HostText{ReadCacheTag(L"results:/relative.tag")}.Or(L"(null)"), L"results:/kept.jpg");
}

TEST_F(SharedResultTest, CachedResultIsFoundOnlyWhileItsTagExists)
{
    Util::VRL url(L"/rhost/thumb.dct?w=100&src=a.jpg");
    const std::wstring key = url.GetRelUrl();
    const std::wstring tag = L"results:" + key + L".tag";
    std::wstring found;
    EXPECT_FALSE(url.FindCachedResult(found));

    // The tag's value "x" names no result. The path found below comes from the file names that
    // start with the key.
    Write(NativeName(tag), "1 x\n");
    EXPECT_FALSE(url.FindCachedResult(found)); // a tag, no result yet
    Write(NativeName(L"results:" + key + L"-00001.jpg"), "jpeg");
    Write(NativeName(L"results:" + key + L"_other.jpg"), "not ours");
    ASSERT_TRUE(url.FindCachedResult(found));
    EXPECT_EQ(found, L"results:" + key + L"-00001.jpg");

    std::filesystem::remove(results + "/" + NativeName(tag));
    EXPECT_FALSE(url.FindCachedResult(found));
}

TEST_F(SharedResultTest, ScriptFunctionsAndCacheSuiteUseTheServerOnceItsLayerStarted)
{
    const std::wstring requestUrl = L"/rhost/thumb.dct?w=100";
    Util::VRL url(requestUrl.c_str());
    const std::wstring key = url.GetRelUrl();
    // The order of the calls matters: the media path is asked for before clearCached removes the
    // file, and the last field shows whether something was cleared.
    const std::wstring script = L"print(getCachedTagPath('" + requestUrl + L"') + '|' + getCachedMediaPath('" +
                                requestUrl + L"') + '|' + clearCached('" + requestUrl + L"'));";

    auto before = host.Run(script);
    ASSERT_EQ(before.reports.size(), 1u);
    EXPECT_NE(before.reports[0].find(L"Cannot connect to service"), std::wstring::npos);
    EXPECT_EQ(HostText{CacheSuite().GetTagPath(requestUrl.c_str())}.text, nullptr);

    InitServerLayer();
    Write(NativeName(L"results:" + key + L".tag"), "1 x\n");
    Write(NativeName(L"results:" + key + L"-0000.jpg"), "jpeg");
    auto run = host.Run(script);
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(run.printed, L"results:" + key + L".tag|results:" + key + L"-0000.jpg|1");
    EXPECT_FALSE(std::filesystem::exists(results + "/" + NativeName(L"results:" + key + L".tag")));
    EXPECT_FALSE(std::filesystem::exists(results + "/" + NativeName(L"results:" + key + L"-0000.jpg")));

    // The tag path is still given after clearing, as it follows from the url alone; the media path
    // needs an existing file and is now empty.
    auto again = host.Run(script);
    EXPECT_EQ(again.printed, L"results:" + key + L".tag||0");

    const OxSDK_CacheSuite& cache = CacheSuite();
    EXPECT_EQ(HostText{cache.GetTagPath(requestUrl.c_str())}.Or(L"(null)"), L"results:" + key + L".tag");
    EXPECT_EQ(HostText{cache.GetMediaPath(requestUrl.c_str())}.text, nullptr);
    EXPECT_EQ(HostText{cache.GetTagPath(L"/rhost/a.dct?x")}.text, nullptr); // a parse failure stays at the edge
    Write("t.tag", "1 results:/r.jpg\n");
    EXPECT_EQ(HostText{cache.ReadTag(L"results:/t.tag")}.Or(L"(null)"), L"results:/r.jpg");

    // A request run names its result from the key; a run without request gets no value.
    auto named = host.Run(L"print(System.getCacheFileName());", L"test.dct",
                          [&](ScriptContext& context) { context.requestUrl = &url; });
    EXPECT_EQ(named.printed, key + L"-0000");
    EXPECT_EQ(host.Run(L"print(System.getCacheFileName());").printed, L"undefined");

    // In a script the parse failure arrives as a report with its text, where the suite above
    // answers null.
    auto failed = host.Run(L"getCachedTagPath('/rhost/a.dct?a=%00');");
    ASSERT_EQ(failed.reports.size(), 1u);
    EXPECT_NE(failed.reports[0].find(L"Illegal url encoding at %00"), std::wstring::npos);
    StopServerLayer();
}
