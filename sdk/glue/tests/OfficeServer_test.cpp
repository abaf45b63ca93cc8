// The office routines against a host object made here (properties, native paths of temp:
// in a folder of the test): the office-server lock across open files and its time-out,
// the document counter and its restart, locating LibreOffice, the profile, and removing a
// folder tree without following its links.
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/TextCoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The suite slots are plain function pointers with no room for a context, so what they answer from
// has to be global. SetUp refills all three globals for each test.
std::map<std::wstring, const SuiteHeader*> g_offered;
std::map<std::wstring, std::wstring> g_settings;
std::string g_temp;

const SuiteHeader* HostGetSuite(const wchar_t* name)
{
    auto found = g_offered.find(name);
    return found == g_offered.end() ? nullptr : found->second;
}
const OxSDK_MainSuite kHost = {{2, {0, 0, 0}, L"Main"}, HostGetSuite};

// The result points into the map's own string and holds only until that setting is changed or
// cleared. An unknown key gives an empty string, not null.
const wchar_t* GetString(OxSDK_PropertyTable*, const wchar_t* key)
{
    auto found = g_settings.find(key);
    return found == g_settings.end() ? L"" : found->second.c_str();
}

// temp:<name> and temp:/<name> live in the test's folder.
wchar_t* GetNativePath(const wchar_t* path)
{
    std::wstring text = path;
    if (text.rfind(L"temp:", 0) != 0)
        return nullptr;
    text = text.substr(5);
    // One leading slash is dropped, so temp:oolock.fil and temp:/oolock.fil both become oolock.fil
    // directly under g_temp.
    if (!text.empty() && text[0] == L'/')
        text = text.substr(1);
    // The caller owns this copy. wcsdup allocates with malloc, which matches the std::free behind
    // the Util suite's Free slot.
    return wcsdup((oxsdk::FromUtf8(g_temp) + L"/" + text).c_str());
}

void Free(void* block) { std::free(block); }

class OfficeServerTest : public ::testing::Test {
protected:
    // The order matters: the suites are filled and offered first, then the module state is reset,
    // and only then does the load call hand over the host through which they are found.
    void SetUp() override
    {
        // mkdtemp writes the folder's final name over the X's, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/office-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_temp = pattern;
        g_settings.clear();
        // Value initialisation leaves each slot that is not set below null, so these routines can
        // rely only on the slots filled here.
        m_properties = OxSDK_PropertiesSuite{};
        m_properties.header = SuiteHeader{3, {0, 0, 0}, L"Properties"};
        m_properties.GetString = GetString;
        m_piff = OxSDK_PiffSuite{};
        m_piff.header = SuiteHeader{3, {0, 0, 0}, L"Piff"};
        m_piff.GetNativePath = GetNativePath;
        m_util = OxSDK_UtilSuite{};
        m_util.header = SuiteHeader{3, {0, 0, 0}, L"Util"};
        m_util.Free = Free;
        g_offered = {{L"Properties", &m_properties.header}, {L"Piff", &m_piff.header}, {L"Util", &m_util.header}};
        oxsdk::ResetModuleState();
        ApplicationInfo app{L"Scriv", kApplicationScriptRunner};
        oxsdk::DeviceDefinition device{L"1", L"office", L"none"};
        oxsdk::DeviceEntry(device, kDeviceLoad, const_cast<OxSDK_MainSuite*>(&kHost), &app);
    }
    void TearDown() override
    {
        oxsdk::ResetModuleState();
        fs::remove_all(g_temp);
    }

    // The file is read in binary so that the record's closing NUL is kept. A missing file gives an
    // empty string.
    std::string Counter() const
    {
        std::ifstream in(g_temp + "/OFFICOUNT.TXT", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // g_offered points at the headers inside these members, so they must outlive each call a test
    // makes into the module.
    OxSDK_PropertiesSuite m_properties;
    OxSDK_PiffSuite m_piff;
    OxSDK_UtilSuite m_util;
};

TEST_F(OfficeServerTest, LockWaitsItsSecondsForAnotherHolderThenTimesOut)
{
    g_settings[L"local.OfficeServer.LockTimeout"] = L"2";
    // Another process's hold: an open file description of its own.
    const int other = ::open((g_temp + "/oolock.fil").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    oxsdk::OfficeServerLock lock;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.Acquire(), 64);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900)); // two attempts, one pause
    // The upper bound lies below two pauses of a second: a version that also slept after its last
    // failed attempt would take about 2000 ms and fail here.
    EXPECT_LT(waited, std::chrono::milliseconds(1900));
    EXPECT_FALSE(lock.Held());
    // The lock file stays: removing it would let a second holder in.
    EXPECT_TRUE(fs::exists(g_temp + "/oolock.fil"));
    ::close(other);
    // The same object can be used again after a time-out, so the failed attempt must not have kept
    // the in-process mutex or the file.
    EXPECT_EQ(lock.Acquire(), 0);
    EXPECT_TRUE(lock.Held());
    // Held by us: another open file description is refused until the release.
    const int probe = ::open((g_temp + "/oolock.fil").c_str(), O_RDWR);
    // LOCK_NB is essential: this thread itself holds the lock, so a blocking request would never
    // return.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    lock.Release();
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
}

TEST_F(OfficeServerTest, NegativeLockTimeoutTakesNoFileLock)
{
    g_settings[L"local.OfficeServer.LockTimeout"] = L"-1";
    oxsdk::OfficeServerLock lock;
    EXPECT_EQ(lock.Acquire(), 0);
    EXPECT_TRUE(lock.Held()); // the in-process mutex still is
    EXPECT_FALSE(fs::exists(g_temp + "/oolock.fil"));
}

TEST_F(OfficeServerTest, CounterStartsOverAtTheThreshold)
{
    // With a threshold of 3 the count still reaches 3, and it is the fourth call that starts over
    // at 1.
    const char* expected[] = {"1", "2", "3", "1"};
    for (const char* count : expected) {
        EXPECT_EQ(oxsdk::CountOfficeDocument(3), 0);
        const std::string record = Counter();
        ASSERT_EQ(record.size(), 16u);
        // The record is 16 bytes: the digits padded with spaces to 15, then a NUL. c_str() stops
        // at that NUL, so "1" must come back followed by 14 spaces.
        EXPECT_EQ(std::string(record.c_str()), std::string(count) + std::string(15 - std::strlen(count), ' '));
    }
    // The record is removed first so that a write would show: a threshold of 0 succeeds without
    // creating the file.
    fs::remove(g_temp + "/OFFICOUNT.TXT");
    EXPECT_EQ(oxsdk::CountOfficeDocument(0), 0);
    EXPECT_FALSE(fs::exists(g_temp + "/OFFICOUNT.TXT"));
}

TEST_F(OfficeServerTest, LibreOfficeIsFoundInItsProgramFolderOnly)
{
    // With no setting the standard location is used, so this test needs LibreOffice installed
    // there.
    EXPECT_EQ(oxsdk::LocateLibreOffice(), L"/usr/lib/libreoffice/program/soffice");
    // Three settings follow that name no usable program folder: the install's parent, a bare
    // relative name and a path that does not exist. Each gives an empty result and does not fall
    // back to the location found above.
    g_settings[L"local.OfficeServer.InstallPath"] = L"/usr/lib/libreoffice";
    EXPECT_EQ(oxsdk::LocateLibreOffice(), L"");
    g_settings[L"local.OfficeServer.InstallPath"] = L"program";
    EXPECT_EQ(oxsdk::LocateLibreOffice(), L"");
    g_settings[L"local.OfficeServer.InstallPath"] = L"/nonexistent/PROGRAM";
    EXPECT_EQ(oxsdk::LocateLibreOffice(), L"");
}

TEST_F(OfficeServerTest, ConverterAndSuiteAbsenceGiveTheirCodes)
{
    // The program path is set to the test's folder, which holds no converter, so the call ends
    // with 3. The empty office path below gives 8 instead, so a caller can tell which of the two
    // is absent.
    g_settings[L"local.ProgramPath"] = oxsdk::FromUtf8(g_temp);
    EXPECT_EQ(oxsdk::ConvertWithOo2pdf(L"/in.odt", L"/out.pdf", L"writer_pdf_Export"), 3);
    oxsdk::SetOfficeProgramPath(L"");
    EXPECT_EQ(oxsdk::ConvertWithSoffice(L"/in.odt", oxsdk::FromUtf8(g_temp)), 8);
}

TEST_F(OfficeServerTest, ProfileTurnsMacrosLinksAndRecalculationOff)
{
    ASSERT_TRUE(oxsdk::WriteOfficeProfile(g_temp + "/profile"));
    std::ifstream in(g_temp + "/profile/user/registrymodifications.xcu");
    std::stringstream text;
    text << in.rdbuf();
    for (const char* setting :
         {"\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true", "\"MacroSecurityLevel\" oor:op=\"fuse\"><value>3",
          "Writer/Content/Update", "\"ODFRecalcMode\" oor:op=\"fuse\"><value>1"})
        EXPECT_NE(text.str().find(setting), std::string::npos) << setting;
    // The searches above would also match in broken XML, so xmllint checks that the file is well
    // formed. It must be on the PATH; its exit status is 0 only if the file parses.
    EXPECT_EQ(std::system(("xmllint --noout " + g_temp + "/profile/user/registrymodifications.xcu").c_str()), 0);
    // The percent sign itself has to be escaped as well as the space, or "%/c" would read as a
    // broken escape. The slashes stay as separators.
    EXPECT_EQ(oxsdk::FileUrl("/tmp/a b%/c"), "file:///tmp/a%20b%25/c");
}

TEST_F(OfficeServerTest, FolderRemovalNeverFollowsALink)
{
    const std::string tree = g_temp + "/tree";
    const std::string outside = g_temp + "/outside";
    fs::create_directories(tree + "/a/b/c");
    fs::create_directories(outside);
    std::ofstream(outside + "/keep.txt") << "keep";
    std::ofstream(tree + "/a/b/c/file.txt") << "x";
    // The link sits inside the tree and leads to a folder outside it: removal must delete the link
    // itself and leave keep.txt behind it alone.
    fs::create_directory_symlink(outside, tree + "/a/link");
    EXPECT_EQ(oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(tree), true), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

    // The codes tell the refusals apart: 13 for an empty path, 2 for a path that is gone (the tree
    // was removed just above), 3 for something that is not a real folder.
    EXPECT_EQ(oxsdk::CuRemoveDirectory(L"", true), 13);
    EXPECT_EQ(oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(tree), true), 2);
    EXPECT_EQ(oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(outside + "/keep.txt"), true), 3);
    fs::create_directory_symlink(outside, g_temp + "/link");
    // A link given as the starting point is refused like a plain file, even though it leads to a
    // folder.
    EXPECT_EQ(oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(g_temp + "/link"), true), 3);
    EXPECT_EQ(oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(outside), false), -1); // not empty
}

} // namespace
