// Reading the deployment document and deciding whether the components restart.
#include "Installers/Bootwarden/DeploymentInfo.h"

#include <gtest/gtest.h>

#include <string>

using bootwarden::DeploymentInfo;

namespace {

// The tests depend on the disorder here: "zeta" stands before "alpha" and "d2" before "d1", so
// sorting is visible. Other tests replace pieces of this exact text, spacing included, so a change
// here must be matched in their tables.
const char kDocument[] = R"({
  "clientVer": 7, "vwsVer": 3, "baseUrl": "/pkgs", "hostName": "127.0.0.1:8080",
  "lattixVer": "1.4+beta", "minMinerVer": "2.9.0.0", "checkUpdateInterval": 4, "osType": "Linux",
  "apps": [
    {"name": "zeta", "configUrl": null, "enabled": true, "runnables": ["r1", "r2"], "downloadables": ["d2", "d1"]},
    {"name": "alpha", "configUrl": "http://x/c", "enabled": false, "runnables": [], "downloadables": []}
  ]
})";

// The text is taken by value because the parser is handed a writable pointer into it; each call
// works on its own copy and kDocument stays as it is. The network string is dropped, as the
// callers look at the record alone.
DeploymentInfo Parse(std::string text, bool* parsed = nullptr)
{
    DeploymentInfo info;
    std::wstring network;
    const bool ok = bootwarden::ParseDeploymentDocument(text.data(), info, network);
    if (parsed)
        *parsed = ok;
    return info;
}

// Changes the first occurrence only. A pattern that is not found fails the test and names itself,
// so a table row cannot pass merely because its edit was never applied.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

TEST(DeploymentInfo, CompleteDocumentFillsEveryFieldAndSortsAppsAndDownloadables)
{
    std::string text = kDocument;
    DeploymentInfo info;
    std::wstring network;
    ASSERT_TRUE(bootwarden::ParseDeploymentDocument(text.data(), info, network));
    EXPECT_TRUE(info.complete);
    EXPECT_EQ(info.clientVer, 7);
    EXPECT_EQ(info.vwsVer, 3);
    EXPECT_EQ(info.hostName, "127.0.0.1:8080");
    EXPECT_EQ(info.baseUrl, "/pkgs");
    EXPECT_EQ(info.osType, "Linux");
    EXPECT_EQ(info.minMinerVer, L"2.9.0.0");
    EXPECT_EQ(info.checkUpdateInterval, 4);
    EXPECT_EQ(network, L"1.4+beta");
    ASSERT_EQ(info.apps.size(), 2u);
    EXPECT_EQ(info.apps[0].name, L"alpha");
    // A null configUrl counts as present and empty, so the record is still complete; leaving the
    // member out altogether makes it incomplete, as the next test shows.
    EXPECT_EQ(info.apps[1].configUrl, L"");
    ASSERT_EQ(info.apps[1].downloadables.size(), 2u);
    EXPECT_EQ(info.apps[1].downloadables[0].text, L"d1");
    ASSERT_EQ(info.apps[1].runnables.size(), 2u);
    EXPECT_NE(info.apps[1].runnables[0].guid, info.apps[1].runnables[1].guid);
}

TEST(DeploymentInfo, FaultyMembersLeaveTheirFieldEmptyAndTheRecordIncomplete)
{
    // Each row breaks one member of a good document: a wrong type, a missing member, a text that
    // is too long (34 characters for osType, 17 for minMinerVer), and 4294967296, which is 2^32
    // and does not fit in 32 bits.
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"\"clientVer\": 7", "\"clientVer\": \"7\""},
        {"\"configUrl\": null, ", ""},
        {"\"enabled\": true", "\"enabled\": 1"},
        {"\"runnables\": [\"r1\", \"r2\"]", "\"runnables\": \"r1\""},
        {"\"osType\": \"Linux\"", "\"osType\": \"0123456789012345678901234567890123\""},
        {"\"minMinerVer\": \"2.9.0.0\"", "\"minMinerVer\": \"2.9.0.0.0.0.0.0.0\""},
        {"\"clientVer\": 7", "\"clientVer\": 4294967296"},
    };
    for (const auto& c : cases) {
        const DeploymentInfo info = Parse(Replace(kDocument, c.from, c.to));
        EXPECT_FALSE(info.complete) << c.to;
    }
    // A number given as a string is not converted: the field holds 0, not 7.
    EXPECT_EQ(Parse(Replace(kDocument, "\"clientVer\": 7", "\"clientVer\": \"7\"")).clientVer, 0);
}

TEST(DeploymentInfo, TextThatDoesNotParseLeavesTheRecordAsItWas)
{
    // The text breaks off after a member that could be read. The values 9 and "kept" are set
    // beforehand, so storing the 5 before the whole text had parsed would show.
    std::string text = "{\"clientVer\": 5, ";
    DeploymentInfo info;
    info.clientVer = 9;
    std::wstring network = L"kept";
    EXPECT_FALSE(bootwarden::ParseDeploymentDocument(text.data(), info, network));
    EXPECT_EQ(info.clientVer, 9);
    EXPECT_EQ(network, L"kept");
}

TEST(DeploymentInfo, RestartFollowsAppsAndVersionsButNotTheInterval)
{
    const DeploymentInfo base = Parse(kDocument);
    // Downloadables are sorted while parsing, so their order in the document makes no difference,
    // whereas swapped runnables count as a change. The lattixVer value comes back through the
    // separate network string, and RestartNeeded is given only the two records.
    const struct {
        const char* from;
        const char* to;
        bool restart;
    } cases[] = {
        {"\"checkUpdateInterval\": 4", "\"checkUpdateInterval\": 9", false},
        {"\"lattixVer\": \"1.4+beta\"", "\"lattixVer\": \"2\"", false},
        {"\"downloadables\": [\"d2\", \"d1\"]", "\"downloadables\": [\"d1\", \"d2\"]", false},
        {"\"runnables\": [\"r1\", \"r2\"]", "\"runnables\": [\"r2\", \"r1\"]", true},
        {"\"enabled\": false", "\"enabled\": true", true},
        {"\"clientVer\": 7", "\"clientVer\": 8", true},
        {"\"hostName\": \"127.0.0.1:8080\"", "\"hostName\": \"127.0.0.1:8081\"", true},
        {"\"minMinerVer\": \"2.9.0.0\"", "\"minMinerVer\": \"2.9.0.1\"", true},
        {"\"configUrl\": \"http://x/c\"", "\"configUrl\": \"http://x/d\"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootwarden::RestartNeeded(base, Parse(Replace(kDocument, c.from, c.to))), c.restart) << c.to;
    // The same apps in another order compare equal.
    std::string swapped = R"({"clientVer": 7, "vwsVer": 3, "baseUrl": "/pkgs", "hostName": "127.0.0.1:8080",
      "lattixVer": "1.4+beta", "minMinerVer": "2.9.0.0", "checkUpdateInterval": 4, "osType": "Linux", "apps": [
      {"name": "alpha", "configUrl": "http://x/c", "enabled": false, "runnables": [], "downloadables": []},
      {"name": "zeta", "configUrl": null, "enabled": true, "runnables": ["r1", "r2"], "downloadables": ["d1", "d2"]}]})";
    EXPECT_FALSE(bootwarden::RestartNeeded(base, Parse(swapped)));
}

TEST(DeploymentInfo, VersionsCompareNumberByNumber)
{
    const struct {
        const wchar_t* own;
        const wchar_t* minimum;
        bool below;
    } cases[] = {
        {L"2.10.0.0", L"2.9.0.0", false}, {L"2.9.0.1", L"2.10.0.0", true}, {L"2.10.0.0", L"2.10.0.0", false},
        {L"2.10", L"2.10.0.1", true},     {L"2.10.0.0", L"", false},       {L"3", L"2.99.99.99", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootwarden::VersionBelow(c.own, c.minimum), c.below) << c.own << L" " << c.minimum;
}
