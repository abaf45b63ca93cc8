// The Vazud extension: its settings split and key decoding alone, then the class as scripts
// see it through the runner under a frozen clock, every signature held against Python's
// hmac and base64 over the same string to sign.
#include "linkobjects/Vazud/ConnectionString.h"
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using exttest::Holds;
using exttest::Outcome;
using exttest::Tagged;

// "ABC" as a Base64 key, and a longer key with padding (what the dashboard hands out).
constexpr const char* kKey = "c2lnbmluZyBrZXkgb2YgdGhlIHRlc3QgYWNjb3VudCE=";
constexpr const char* kConnection = "DefaultEndpointsProtocol=https;AccountName=acct;"
                                    "AccountKey=c2lnbmluZyBrZXkgb2YgdGhlIHRlc3QgYWNjb3VudCE=;EndpointSuffix=s";
// A second copy of the extension's text, so a change of wording there has to be made here too.
constexpr const char* kMissingConfiguration =
    "Vazud storage endpoint connection string not found or incomplete in local.properties_vazud file. Go to the "
    "Vazud Dashboard and copy and paste the connection string from there into that file (create it if necessary) "
    "following the text Vazud.ConnectionString=";

TEST(VazudSettings, ConnectionStringTokensAlternateKeyAndValue)
{
    using Pairs = std::vector<vazud::Setting>;
    // In ";;A==1;;B=;=2;" the runs between delimiters are A, 1, B and 2, which make two pairs.
    // "==;;" has no run at all and gives none.
    const std::pair<const wchar_t*, Pairs> cases[] = {
        {L"A=1;B=2", {{L"A", L"1"}, {L"B", L"2"}}},
        {L";;A==1;;B=;=2;", {{L"A", L"1"}, {L"B", L"2"}}},                              // delimiters in a row are one
        {L"AccountKey=QUJD==;Suffix=s", {{L"AccountKey", L"QUJD"}, {L"Suffix", L"s"}}}, // padding drops
        {L"A=1;B", {{L"A", L"1"}}},                                                     // a key alone ends the split
        {L"A", {}},
        {L"", {}},
        {L"==;;", {}},
    };
    // The wide text is narrowed for the failure message alone; the cases are plain ASCII.
    for (const auto& [text, pairs] : cases)
        EXPECT_EQ(vazud::SplitConnectionString(text), pairs) << std::string(text, text + wcslen(text));
}

TEST(VazudSettings, AccountKeyDecodingSkipsBlanksAndRefusesOtherCharacters)
{
    struct Case {
        std::wstring key;
        int code;
        std::string bytes;
    };
    // The long keys sit on both sides of the limit: 171 characters are 42 full groups, or 126
    // bytes, and three more characters that give two, so 128. One more character completes a 43rd
    // group and makes 129. A single "Q" has the value 16, and shifted up by two bits that is 64,
    // the character "@".
    const Case cases[] = {
        {L"QUJD", 0, "ABC"},
        {L"QU JD", 0, "ABC"},
        {L"Q\tU\r\nJD", 0, "ABC"},
        {L"QUJD=*ignored", 0, "ABC"},
        {L"QUI", 0, "AB"},
        {L"QQ", 0, "A"},
        {L"Q", 0, "@"}, // a single leftover character still gives a byte
        {L"QU*D", vazud::kKeyBadCharacter, ""},
        {L"QUJD-_", vazud::kKeyBadCharacter, ""}, // the URL alphabet is not the key's
        {std::wstring(171, L'A'), 0, std::string(128, '\0')},
        {std::wstring(172, L'A'), vazud::kKeyTooLong, ""}, // 129 bytes
        {std::wstring(170, L'A') + L"AA", vazud::kKeyTooLong, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(vazud::DecodeAccountKey(c.key, out), c.code) << c.key.size();
        // Bytes are compared on success only, since a failure can leave some behind: "QUJD-_" has
        // already given ABC when the "-" is refused.
        if (c.code == 0) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.key.size();
        }
    }
}

// Adds the account's two sides to the runner fixture: Connect sets up what the extension reads,
// and Expected asks Python for the results that belong to the same account.
class VazudScripts : public exttest::ExtensionRun {
protected:
    void Connect(const std::string& connection)
    {
        // The extension reads this entry as local.Vazud.ConnectionString. Tests that loop over
        // several connections call Connect again and rely on the new text taking the place of the
        // old.
        Write("props/local.properties_vazud", "Vazud.ConnectionString=" + connection + "\n");
    }

    // What Python computes for the cases from the account's fields.
    std::vector<std::string> Expected(const std::vector<std::string>& cases, const char* key = kKey)
    {
        // Protocol, name and suffix repeat those of kConnection, so a test that uses another
        // account must change them here as well. Each case joins its fields with "|": the kind,
        // the path if there is one, the seconds and the permissions.
        std::vector<std::string> args{"https", "acct", key, "s"};
        args.insert(args.end(), cases.begin(), cases.end());
        const Outcome python = RunPython(VELUMI_SOURCE_DIR "/linkobjects/Vazud/tests/vazud_sas.py", args);
        // A failed Python run is noted but does not stop the test here, so callers assert the
        // number of lines before they index them.
        EXPECT_EQ(python.exitCode, 0) << python.err;
        std::vector<std::string> lines;
        std::istringstream in(python.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

// Each builder's result, printed behind "=> ".
constexpr const char* kBuilders = R"(#link "Vazud"
print('=> ' + Vazud.getEndPoint() + '\n');
print('=> ' + Vazud.createBlobAccountSASFullURL('container/blob.txt', 3600, 'r') + '\n');
print('=> ' + Vazud.createBlobAccountSASFullURL('/container/blob.txt', 3600, 'r') + '\n');
print('=> ' + Vazud.createBlobAccountSASQueryString(3600, 'rw') + '\n');
print('=> ' + Vazud.createBlobServiceSASURL('pics/a b/\u00fc\u{1F600}#?.jpg', 86400, 'racwdl') + '\n');
print('=> ' + Vazud.createBlobServiceSASURL('/pics/a b/\u00fc\u{1F600}#?.jpg', 86400, 'racwdl') + '\n');
print('=> ' + typeof new Vazud() + '\n');
)";

// Six script lines have a Python counterpart in the same order. The seventh shows that the class
// can also be constructed, and is checked apart.
TEST_F(VazudScripts, EveryBuilderSignsWhatPythonSignsUnderTheSameClock)
{
    Connect(kConnection);
    const Outcome run = RunScript(kBuilders);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    const std::vector<std::string> expected =
        Expected({"endpoint", "account-url|container/blob.txt|3600|r", "account-url|/container/blob.txt|3600|r",
                  "account-query|3600|rw", "service-url|pics/a b/\u00fc\U0001F600#?.jpg|86400|racwdl",
                  "service-url|/pics/a b/\u00fc\U0001F600#?.jpg|86400|racwdl"});
    ASSERT_EQ(got.size(), 7u) << run.out;
    ASSERT_EQ(expected.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(got[0], "https://acct.blob.s");
    // The slash is added when it is missing, for the signed text as for the URL, so the two
    // spellings must agree down to the signature.
    EXPECT_EQ(got[1], got[2]) << "a leading slash changes nothing";
    EXPECT_EQ(got[4], got[5]) << "a leading slash changes nothing";
    // The frozen clock stands at 2013-05-24T00:00:00Z, so 3600 seconds lead to 01:00 on that day
    // and 86400, in the service case below, to midnight of the next.
    EXPECT_TRUE(got[3].rfind("?sv=2016-05-31&ss=b&srt=o&sp=rw&se=2013-05-24T01%3A00%3A00Z&spr=https&sig=", 0) == 0)
        << got[3];
    EXPECT_TRUE(Holds(got[4], "?sv=2016-05-31&sr=b&sp=racwdl&se=2013-05-25T00%3A00%3A00Z&spr=https&sig=")) << got[4];
    EXPECT_EQ(got[6], "object");
}

TEST_F(VazudScripts, KeyDecodingFailuresAndBlanksReachTheScript)
{
    struct Case {
        std::string key;
        // Empty when the call should succeed; otherwise the error message the script should catch.
        std::string shown;
    };
    // 172 characters make 43 groups of three bytes, or 129, one more than kKeyLimit allows.
    const std::string longKey(172, 'A');
    const Case cases[] = {
        {"c2lnbmluZyBr ZXkgb2Yg dGhlIHRlc3QgYWNjb3VudCE", ""}, // blanks skipped: the same signature
        {"c2lnbmluZyBr*ZXkgb2Yg", "Failed to decode secret key string from base64, utilerr code -1."},
        {longKey, "Failed to decode secret key string from base64, utilerr code -2."},
    };
    // One expected value is enough: the case that succeeds spells kKey with blanks and without its
    // padding, which decodes to the same bytes.
    const std::vector<std::string> expected = Expected({"account-query|60|r"});
    ASSERT_EQ(expected.size(), 1u);
    for (const Case& c : cases) {
        // The split cuts at ";" and "=" alone, so the blanks and the "*" inside the key reach the
        // decoder.
        Connect("DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + c.key + ";EndpointSuffix=s");
        const Outcome run = RunScript("#link \"Vazud\"\n"
                                      "try { print('=> ' + Vazud.createBlobAccountSASQueryString(60, 'r') + '\\n'); }\n"
                                      "catch (e) { print('!! ' + e.message + '\\n'); }\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        if (c.shown.empty())
            EXPECT_EQ(Tagged(run.out, "=> "), expected) << run.out;
        else
            EXPECT_EQ(Tagged(run.out, "!! "), std::vector<std::string>{c.shown}) << run.out;
    }
}

// Every function of the class, each caught, then a marker that the script went on.
constexpr const char* kEveryFunction = R"(#link "Vazud"
var calls = [function () { return Vazud.getEndPoint(); },
             function () { return Vazud.createBlobAccountSASFullURL('c/b', 60, 'r'); },
             function () { return Vazud.createBlobAccountSASQueryString(60, 'r'); },
             function () { return Vazud.createBlobServiceSASURL('c/b', 60, 'r'); }];
for (var i = 0; i < calls.length; ++i) {
  try { print('=> ' + calls[i]() + '\n'); } catch (e) { print('!! ' + e.message + '\n'); }
}
print('done\n');
)";

TEST_F(VazudScripts, IncompleteSettingsMakeEveryFunctionRaiseTheConfigurationMessage)
{
    // The case without a file must come first, because the later ones write it. In the last case
    // "=;" counts as one delimiter, so AccountKey takes the word EndpointSuffix as its value and
    // the lone s is dropped: the suffix is what ends up missing, not the key.
    const std::string cases[] = {
        "", // no companion file at all
        "DefaultEndpointsProtocol=https;AccountName=acct;EndpointSuffix=s",
        "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=;EndpointSuffix=s",
    };
    for (const std::string& connection : cases) {
        if (!connection.empty())
            Connect(connection);
        const Outcome run = RunScript(kEveryFunction);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // Four messages, one for each function in kEveryFunction, since each of them reads the
        // account anew.
        EXPECT_EQ(Tagged(run.out, "!! "), std::vector<std::string>(4, kMissingConfiguration)) << connection;
        // The marker is printed after the loop, so it shows that the script outlived all four
        // errors.
        EXPECT_TRUE(Holds(run.out, "done")) << run.out;
    }
}

TEST_F(VazudScripts, TextsThatWouldChangeTheUrlAreRefused)
{
    Connect(kConnection);
    // In the raw literal, \0 reaches the script as an escape, so the script engine makes the NUL
    // and no C++ string is cut short by it.
    const Outcome run = RunScript(R"(#link "Vazud"
var calls = [function () { return Vazud.createBlobServiceSASURL('c/b', 60, 'r&sig=forged'); },
             function () { return Vazud.createBlobAccountSASQueryString(60, 'r w'); },
             function () { return Vazud.createBlobServiceSASURL('c/b\0.txt', 60, 'r'); }];
for (var i = 0; i < calls.length; ++i) {
  try { print('=> ' + calls[i]() + '\n'); } catch (e) { print('!! ' + e.message + '\n'); }
}
)");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Tagged(run.out, "!! "),
              (std::vector<std::string>{"Vazud: the permissions 'r&sig=forged' may hold letters only",
                                        "Vazud: the permissions 'r w' may hold letters only",
                                        "Vazud: the blob path holds a NUL character"}))
        << run.out;
    // No call may give back a URL or query as well: the arguments are refused before anything is
    // signed.
    EXPECT_TRUE(Tagged(run.out, "=> ").empty()) << run.out;
}

TEST_F(VazudScripts, ListingsShowTheConnectionStringMasked)
{
    Connect(kConnection);
    const Outcome listing = ListProperties();
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_TRUE(Holds(listing.out, "ConnectionString=********")) << listing.out;
    // Looks for the key's first 12 characters instead of the whole key, so a listing that cut it
    // short after them would fail too. The error output is searched as well.
    EXPECT_FALSE(Holds(listing.out + listing.err, "c2lnbmluZyBr")) << listing.out;
}

} // namespace
