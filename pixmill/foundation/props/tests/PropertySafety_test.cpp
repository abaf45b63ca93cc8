// Property files as a hostile user would write them, and the user-settings file under
// a full disk and a link swap.
#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/NativePath.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyFile.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/UserFile.h"
#include "pixmill/foundation/stream/MemStream.h"
#include "pixmill/foundation/stream/StreamBuffer.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Props;

namespace {

// Rounds of the swapping thread. The rewriting loop runs for as long as that thread does, so this
// sets the length of the race.
constexpr int kSwapIterations = 2000;

// Sends the process-wide log into a memory buffer for the lifetime of the object. The destructor
// installs an empty logger instead of restoring the previous one, so two captures must not
// overlap.
class LogCapture {
public:
    LogCapture() : m_sink(new Log::LogBuffer)
    {
        CountedPtr<Log::Logger> logger(new Log::Logger(CountedPtr<Log::LogSink>(m_sink)));
        // Without the header the buffer holds the message texts alone, and searches cannot hit on
        // header fields.
        logger->SetHeader(false);
        Log::SetGlobalLogger(logger);
    }
    ~LogCapture() { Log::SetGlobalLogger(CountedPtr<Log::Logger>()); }
    std::wstring Text() const { return m_sink->GetText(); }

private:
    CountedPtr<Log::LogBuffer> m_sink;
};

size_t Count(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    // Moves on by one character after a hit, so overlapping occurrences are counted as well.
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Feeds the bytes from memory, so the path is just the name that messages show. There is no root
// tree; keys go straight into the given table.
void Parse(PropertyTable& table, const std::string& bytes, const wchar_t* path = L"/cfg/t.properties")
{
    Util::MemStream stream(bytes.data(), bytes.size());
    stream.SetStreamType(Util::TypeText);
    Util::StreamBuffer buffer(&stream);
    ParseStream(&table, &buffer, nullptr, path, false);
}

std::wstring Value(PropertyTable& table, const wchar_t* key)
{
    const wchar_t* value = GetString(&table, key);
    // Makes an absent key visible in a failed comparison, where building a wstring from null would
    // be undefined.
    return value ? value : L"<none>";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PropertySafety, BadByteReadsAsReplacementAndIsReportedOnceWithFileAndLine)
{
    // Each entry breaks UTF-8 in its own way: a byte that never occurs, sequences cut short, an
    // overlong form and a surrogate. The zero byte is valid UTF-8 but must count as bad here; it
    // is built by length because a plain literal would end at it.
    const std::string bad[] = {std::string("\xFF"), std::string(1, '\0'), "\xC3(", "\xE2\x82", "\xC0\xAF",
                               "\xED\xA0\x80"};
    for (const std::string& bytes : bad) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        LogCapture log;
        PropertyTable table;
        Parse(table, "a=1\nb=x" + bytes + "y\nc=3" + bytes + "\nd=4\n");
        EXPECT_EQ(Value(table, L"a"), L"1");
        EXPECT_EQ(Value(table, L"d"), L"4") << "reading goes on after the bad byte";
        EXPECT_EQ(Value(table, L"b").front(), L'x');
        // Searched for, not compared, because the number of replacement characters is left open
        // for the longer sequences.
        EXPECT_NE(Value(table, L"b").find(L'\xFFFD'), std::wstring::npos);
        EXPECT_EQ(Count(log.Text(), L"Bad byte"), 1u) << "reported once per file";
        EXPECT_NE(log.Text().find(L"/cfg/t.properties"), std::wstring::npos);
        EXPECT_NE(log.Text().find(L"line 2"), std::wstring::npos);
    }
}

TEST(PropertySafety, ValidUtf8AndLineEndsStayAsTheyWere)
{
    LogCapture log;
    PropertyTable table;
    // The three lines end in CR LF, a lone CR and a lone LF. Each must end its line without
    // leaving a CR in the value.
    Parse(table, "a=\xC3\xA9\r\nb=\xF0\x9F\x98\x80\rc=\xE2\x82\xAC\n");
    EXPECT_EQ(Value(table, L"a"), L"\u00E9");
    EXPECT_EQ(Value(table, L"b"), L"\U0001F600");
    EXPECT_EQ(Value(table, L"c"), L"\u20AC");
    EXPECT_EQ(Count(log.Text(), L"Bad byte"), 0u);
}

TEST(PropertySafety, MalformedLineHoldingASecretIsMasked)
{
    // Three lines lack the equals sign and one lacks the key, so each is reported as malformed.
    // The report must leave out the secret even though no key and value could be split.
    const char* lines[] = {"db.password hunter2\n", "ApiToken hunter2\n", "=hunter2 secret\n",
                           "x.Credential.y hunter2\n"};
    for (const char* line : lines) {
        LogCapture log;
        PropertyTable table;
        Parse(table, line);
        EXPECT_NE(log.Text().find(L"Key and value expected"), std::wstring::npos) << line;
        EXPECT_EQ(log.Text().find(L"hunter2"), std::wstring::npos) << line;
    }
    // The counter-check: masking every malformed line would pass the loop above but make the
    // message useless for ordinary mistakes.
    LogCapture log;
    PropertyTable table;
    Parse(table, "plain words\n");
    EXPECT_NE(log.Text().find(L"plain words"), std::wstring::npos) << "an ordinary line is still shown";
}

TEST(PropertySafety, KeyDeeperThanSixtyFourLevelsIsRefusedWithFileAndLine)
{
    // One level plus 200000 more, far beyond the limit, while the key built next has exactly
    // kMaxKeyDepth levels and must be accepted.
    std::string deep = "a";
    for (int i = 0; i < 200000; ++i)
        deep += ".a";
    std::string limit = "k";
    for (size_t i = 1; i < kMaxKeyDepth; ++i)
        limit += ".k";
    LogCapture log;
    PropertyTable table;
    Parse(table, "first=1\n" + deep + "=x\n" + limit + "=y\n");
    EXPECT_NE(log.Text().find(L"deeper than 64 levels"), std::wstring::npos);
    EXPECT_NE(log.Text().find(L"line 2"), std::wstring::npos);
    // Not even the first level of the refused key may be left behind in the table.
    EXPECT_EQ(table.entries.count(L"a"), 0u);
    EXPECT_EQ(Value(table, CuWidePath(limit.c_str()).c_str()), L"y") << "64 levels are still fine";
}

TEST(PropertySafety, FreeingADeepTableCostsNoStack)
{
    auto top = std::make_shared<PropertyTable>();
    PropertyTable* level = top.get();
    for (int i = 0; i < 200000; ++i) {
        auto next = std::make_shared<PropertyTable>();
        // Taken before the move, which empties next. The table itself stays where it is, now owned
        // by the entry, so the pointer remains good for the next round.
        PropertyTable* raw = next.get();
        InsertEntry(level, L"a", 1, PropertyEntry::MakeTable(std::move(next)));
        level = raw;
    }
    // Drops the last owner of the whole chain. Freeing it by plain nested destructors would go
    // 200000 levels deep and could exhaust the stack, so arriving at the next line is the actual
    // check.
    top.reset();
    SUCCEED();
}

class UserFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_table.name = CuWidePath(m_folder.Path("t.properties").c_str());
        fs::create_directories(m_folder.Path("outside"));
        std::ofstream(m_folder.Path("outside/victim")) << "victim";
    }
    // n user-modified settings named prefix0, prefix1 ...
    void Fill(int n, const std::wstring& prefix, const std::wstring& value)
    {
        for (int i = 0; i < n; ++i) {
            const std::wstring key = prefix + std::to_wstring(i);
            InsertPath(&m_table, key.c_str(),
                       PropertyEntry::MakeValue(std::make_shared<PropertyValue>(PropertyValue{value, {}, {}, {}}), 1));
        }
    }
    std::string UserPath() const { return m_folder.Path("t.properties_user"); }

    TestSupport::TempFolder m_folder;
    PropertyTable m_table;
};

// The rewrite runs in a child under a file-size limit smaller than the new file;
// SIGXFSZ is ignored there so the write fails instead of killing the child.
TEST_F(UserFileTest, RewriteThatCannotFinishKeepsTheOldSettingsWhole)
{
    Fill(2400, L"k", L"old");
    ASSERT_EQ(WriteUserFile(&m_table), 0);
    const std::string old = ReadAll(UserPath());
    Fill(2400, L"a", std::wstring(100, L'n'));   // sorts first: the new text differs at once
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it runs neither the fixture's teardown nor exit handlers
    // that belong to the parent. Its code is 255 for an answer of -1 (-1 & 0xFF) and 100 if the
    // limit could not be set, which keeps the two failures apart.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The old text would just fit. The new one is more than 240000 bytes longer (2400 values
        // of 100 characters), so its write has to fail part way.
        struct rlimit limit = {static_cast<rlim_t>(old.size()), static_cast<rlim_t>(old.size())};
        LogCapture log;
        ::_exit(::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? WriteUserFile(&m_table) & 0xFF : 100);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0xFF) << "the rewrite answers -1";
    EXPECT_EQ(ReadAll(UserPath()), old);
    // Looks at the top folder without descending, so outside/victim is not counted and the
    // settings file is the one expected.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_folder.Path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file is left";
}

// A thread keeps swapping the settings file between a plain file and a link to a file
// outside while the settings are rewritten: the link is replaced, never written through.
TEST_F(UserFileTest, LinkSwappedInDuringTheRewriteIsNeverWrittenThrough)
{
    Fill(3, L"k", L"v");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string link = m_folder.Path("link");
        const std::string plain = m_folder.Path("plain");
        // Each rename replaces the settings file in a single step, so the rewriter meets either
        // the plain file or the link at that name, with no gap between them.
        for (int i = 0; i < kSwapIterations; ++i) {
            std::error_code ignored;
            std::ofstream(plain) << "plain";
            ::rename(plain.c_str(), UserPath().c_str());
            fs::remove(link, ignored);
            fs::create_symlink(m_folder.Path("outside/victim"), link, ignored);
            ::rename(link.c_str(), UserPath().c_str());
        }
        done = true;
    });
    LogCapture log;
    // The answers are not looked at, because the swapper may interfere at any moment; what counts
    // is the file outside. The loop ends once the swapper has finished its rounds.
    while (!done)
        WriteUserFile(&m_table);
    // Needed before the thread object goes out of scope: destroying a thread that can still be
    // joined ends the program.
    swapper.join();
    EXPECT_EQ(ReadAll(m_folder.Path("outside/victim")), "victim");
}

} // namespace
