// The AWS extension: its profile reader alone, then presigned URLs as scripts get them from
// the runner under a frozen clock, held against botocore, against the query-signing
// algorithm written out in Python, and against the published example of the signing
// documentation.
#include "linkobjects/AWS/AwsProfile.h"
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using exttest::Holds;
using exttest::Outcome;
using exttest::Tagged;

constexpr const char* kPresign = VELUMI_SOURCE_DIR "/linkobjects/AWS/tests/s3_presign.py";

// The example keys of the signing documentation, and its published URL for examplebucket's
// test.txt, 86400 seconds, 2013-05-24 00:00:00.
constexpr const char* kExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kExampleUrl =
    "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
    "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
    "X-Amz-SignedHeaders=host&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

constexpr const char* kSessionToken = "FQoGZXIvYXdzEXAMPLE//token+with/slashes=";
constexpr const char* kTokenSecret = "tokenedSecretKeyEXAMPLE0123456789abcdefgh";

TEST(AwsProfile, SettingsOfOneProfileAreRead)
{
    const std::string credentials = "# comment\n"
                                    "[default]\n"
                                    "aws_access_key_id = DEFAULTID\n"
                                    "AWS_Secret_Access_Key=defaultsecret\r\n"
                                    "[other]\n"
                                    "aws_access_key_id: OTHERID\n"
                                    "  aws_secret_access_key = nested, never a setting\n"
                                    "; aws_secret_access_key = commented\n"
                                    "aws_secret_access_key = other = secret # kept whole\n"
                                    "[profile other]\n"
                                    "aws_access_key_id = NOT-IN-CREDENTIALS\n";
    const std::string config = "[default]\n"
                               "region = us-east-1\n"
                               "[profile other]\n"
                               "aws_access_key_id = CONFIGID\n"
                               "s3 =\n"
                               "  aws_session_token = nested\n"
                               "[other]\n"
                               "aws_access_key_id = NOT-A-CONFIG-PROFILE\n"
                               "[profile  spaced ]\n"
                               "aws_access_key_id = SPACEDID\n";
    using Settings = std::map<std::string, std::string>;
    struct Case {
        const std::string& text;
        const char* profile;
        aws::ProfileFile kind;
        Settings settings;
    };
    const Case cases[] = {
        {credentials,
         "default",
         aws::ProfileFile::SharedCredentials,
         {{"aws_access_key_id", "DEFAULTID"}, {"aws_secret_access_key", "defaultsecret"}}},
        {credentials,
         "other",
         aws::ProfileFile::SharedCredentials,
         {{"aws_access_key_id", "OTHERID"}, {"aws_secret_access_key", "other = secret # kept whole"}}},
        {credentials, "missing", aws::ProfileFile::SharedCredentials, {}},
        {config, "default", aws::ProfileFile::Config, {{"region", "us-east-1"}}},
        {config, "other", aws::ProfileFile::Config, {{"aws_access_key_id", "CONFIGID"}, {"s3", ""}}},
        {config, "spaced", aws::ProfileFile::Config, {{"aws_access_key_id", "SPACEDID"}}},
        {"[default\naws_access_key_id = X\n", "default", aws::ProfileFile::SharedCredentials, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aws::ProfileSettings(c.text, c.profile, c.kind), c.settings) << c.profile;
}

// A URL taken apart, so two URLs compare by their parts and every query parameter.
struct UrlParts {
    std::string scheme, host, path;
    std::map<std::string, std::string> query;
    bool operator==(const UrlParts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const UrlParts& url)
{
    out << url.scheme << "://" << url.host << url.path;
    for (const auto& [name, value] : url.query)
        out << "\n  " << name << "=" << value;
    return out;
}

UrlParts Split(const std::string& url)
{
    UrlParts parts;
    const size_t scheme = url.find("://");
    const size_t path = url.find('/', scheme + 3);
    const size_t query = url.find('?');
    parts.scheme = url.substr(0, scheme);
    parts.host = url.substr(scheme + 3, path - scheme - 3);
    parts.path = url.substr(path, query == std::string::npos ? std::string::npos : query - path);
    std::istringstream pairs(query == std::string::npos ? "" : url.substr(query + 1));
    for (std::string pair; std::getline(pairs, pair, '&');) {
        const size_t equals = pair.find('=');
        parts.query[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    return parts;
}

class AwsScripts : public exttest::ExtensionRun {
protected:
    void SetUp() override
    {
        ExtensionRun::SetUp();
        const fs::path credentials =
            Write("aws/credentials", std::string("[default]\naws_access_key_id = ") + kExampleKeyId +
                                         "\naws_secret_access_key = " + kExampleSecret +
                                         "\n[second]\n"
                                         "aws_access_key_id=SECONDKEYID\n"
                                         "aws_secret_access_key=second/secret+\n");
        const fs::path config = Write("aws/config", std::string("[default]\nregion = us-east-1\n"
                                                                "[profile tokened]\n"
                                                                "aws_access_key_id = TOKENEDKEYID\n"
                                                                "aws_secret_access_key = ") +
                                                        kTokenSecret + "\naws_session_token = " + kSessionToken + "\n");
        SetEnvironment("AWS_SHARED_CREDENTIALS_FILE", credentials.string());
        SetEnvironment("AWS_CONFIG_FILE", config.string());
        // Neither the runner nor botocore may find other files.
        SetEnvironment("HOME", (m_root / "home").string());
    }

    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

// Quoted for a script's single-quoted literal.
std::string JsText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

TEST_F(AwsScripts, PresignedUrlsEqualBotocoresPartForPart)
{
    struct Case {
        const char* bucket;
        const char* key;
        const char* region;
        const char* profile;
        int seconds;
    };
    // clang-format off
    const Case cases[] = {
        {"velumi-test",      "photos/a b+c~d.jpg",             "us-east-1",    "default",  3600},
        {"velumi-test",      "/leading/slash.txt",             "eu-central-1", "default",  60},
        {"velumi-test",      "\xc3\xbcn\xc3\xaf/\xf0\x9f\x98\x80 !'()*&=;.png", "eu-central-1", "second", 604800},
        {"my.dotted.bucket", "dotted/key.bin",                 "eu-central-1", "default",  900},
        {"UpperBucket",      "upper/key.bin",                  "us-east-1",    "second",   1},
        {"velumi-test",      "tokened/key.bin",                "eu-central-1", "tokened",  7200},
    };
    // clang-format on
    std::string script = "#link \"AWS\"\n";
    std::vector<std::string> botocoreCases;
    for (const Case& c : cases) {
        for (const char* method : {"Get", "Put"}) {
            script += std::string("print('=> ' + AWS.createS3") + method + "URL('" + JsText(c.key) + "', " +
                      std::to_string(c.seconds) + ", '" + c.bucket + "', '" + c.region + "', '" + c.profile +
                      "') + '\\n');\n";
            botocoreCases.push_back(std::string(method[0] == 'G' ? "GET" : "PUT") + "|" + c.bucket + "|" + c.key + "|" +
                                    c.region + "|" + std::to_string(c.seconds) + "|" + c.profile);
        }
    }
    const Outcome run = RunScript(script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> args{"botocore"};
    args.insert(args.end(), botocoreCases.begin(), botocoreCases.end());
    const Outcome reference = RunPython(kPresign, args);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<std::string> ours = Tagged(run.out, "=> ");
    const std::vector<std::string> theirs = Lines(reference.out);
    ASSERT_EQ(ours.size(), botocoreCases.size()) << run.out;
    ASSERT_EQ(theirs.size(), botocoreCases.size()) << reference.out;
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(Split(ours[i]), Split(theirs[i])) << botocoreCases[i];
    // The token travels in the URL; GET and PUT of the same object sign differently.
    EXPECT_TRUE(Holds(ours[10], "X-Amz-Security-Token=FQoGZXIvYXdzEXAMPLE%2F%2Ftoken%2Bwith%2Fslashes%3D")) << ours[10];
    EXPECT_NE(Split(ours[0]).query["X-Amz-Signature"], Split(ours[1]).query["X-Amz-Signature"]);
}

TEST_F(AwsScripts, PublishedExampleGivesThePublishedSignature)
{
    const Outcome run = RunScript("#link \"AWS\"\n"
                                  "print('=> ' + AWS.createS3GetURL('test.txt', 86400, 'examplebucket', 'us-east-1') + "
                                  "'\\n');\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Tagged(run.out, "=> "), std::vector<std::string>{kExampleUrl}) << run.out;
    // The algorithm written out in Python agrees.
    const Outcome python = RunPython(
        kPresign, {"sigv4", kExampleKeyId, kExampleSecret, "GET", "examplebucket", "test.txt", "us-east-1", "86400"});
    EXPECT_EQ(Lines(python.out), std::vector<std::string>{kExampleUrl}) << python.err;
}

TEST_F(AwsScripts, SettingsStandInForMissingArgumentsAndRefusalsAreScriptErrors)
{
    const std::string both = "AWS.S3.Bucket=examplebucket\nAWS.Region=us-east-1\n";
    struct Case {
        std::string properties;
        const char* call;
        const char* result; // "=> " and the URL's start, or "!! " and the message
    };
    // clang-format off
    const Case cases[] = {
        {both, "AWS.createS3GetURL('test.txt', 86400)",         "=> https://examplebucket.s3.amazonaws.com/test.txt?"},
        {both, "AWS.createS3GetURL('test.txt', 86400, '', '')", "=> https://examplebucket.s3.amazonaws.com/test.txt?"},
        {both, "AWS.createS3GetURL('k', 60, 'other', 'eu-west-3')", "=> https://other.s3.eu-west-3.amazonaws.com/k?"},
        {"AWS.Region=us-east-1\n", "AWS.createS3GetURL('k', 60)",
         "!! AWS S3 bucket param not specified and no value is present in local.properties (AWS.S3.Bucket)."},
        {"AWS.S3.Bucket=b-b-b\n", "AWS.createS3PutURL('k', 60, '')",
         "!! AWS region param not specified and no value is present in local.properties (AWS.Region)."},
        {both, "AWS.createS3GetURL('k', 60, '', '', 'nobody')", "!! AWS: no credentials in profile 'nobody'"},
        {both, "AWS.createS3GetURL('k', 0)",      "!! AWS: a presigned URL lives 1 to 604800 seconds, not 0"},
        {both, "AWS.createS3GetURL('k', 604801)", "!! AWS: a presigned URL lives 1 to 604800 seconds, not 604801"},
        {both, "AWS.createS3GetURL('k', 'soon')",
         "!! AWS: a presigned URL lives 1 to 604800 seconds, not -2147483648"},
        {both, "AWS.createS3GetURL('k', 60, 'evil.com/x?')",
         "!! AWS: 'evil.com/x?' is not a bucket name (letters, digits, '.', '-' and '_')"},
        {both, "AWS.createS3GetURL('k', 60, '', 'us-east-1.evil.com#')",
         "!! AWS: 'us-east-1.evil.com#' is not a region name (lower-case letters, digits and '-')"},
        {both, "AWS.createS3GetURL('k', 60, '', 'EU-WEST-1')",
         "!! AWS: 'EU-WEST-1' is not a region name (lower-case letters, digits and '-')"},
        {both, "AWS.createS3GetURL('a\\0b', 60)", "!! AWS: the object key holds a NUL character"},
        {both, "AWS.createS3GetURL('', 60)",      "!! AWS: the object key is empty"},
        {both, "new AWS().className",             "=> AWS"},
    };
    // clang-format on
    for (const Case& c : cases) {
        WriteProperties(c.properties);
        const Outcome run = RunScript(std::string("#link \"AWS\"\n"
                                                  "try { print('=> ' + ") +
                                      c.call +
                                      " + '\\n'); } catch (e) { print('!! ' + e.message + '\\n'); }\n"
                                      "print('done\\n');\n");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Holds(run.out, c.result)) << c.call << "\n" << run.out;
        EXPECT_TRUE(Holds(run.out, "done")) << run.out;
    }
}

TEST_F(AwsScripts, LoggedSigningStepsHoldNoSecret)
{
    WriteProperties("LogLevel=debug\n");
    const Outcome run = RunScript("#link \"AWS\"\n"
                                  "print('=> ' + AWS.createS3GetURL('k', 60, 'b-b', 'eu-central-1', 'tokened', 1) + "
                                  "'\\n');\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Holds(run.out, "AWS: canonical request:")) << run.out;
    EXPECT_TRUE(Holds(run.out, "X-Amz-Security-Token=********")) << run.out;
    EXPECT_TRUE(Holds(run.out, "AWS: string to sign:\nAWS4-HMAC-SHA256\n20130524T000000Z\n")) << run.out;
    EXPECT_FALSE(Holds(run.out, kTokenSecret)) << run.out;
    // The token itself appears once: in the URL handed to the script.
    const std::string encodedToken = "FQoGZXIvYXdzEXAMPLE%2F%2Ftoken%2Bwith%2Fslashes%3D";
    EXPECT_EQ(run.out.find(encodedToken), run.out.rfind(encodedToken)) << run.out;
    EXPECT_FALSE(Holds(run.out, "FQoGZXIvYXdzEXAMPLE//token")) << run.out;
    // Without the level nothing of the signing is logged.
    const Outcome quiet = RunScript("#link \"AWS\"\nprint('=> ' + AWS.createS3GetURL('k', 60, 'b-b', 'eu-central-1', "
                                    "'tokened') + '\\n');\n");
    EXPECT_FALSE(Holds(quiet.out, "canonical request")) << quiet.out;
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        EXPECT_EQ(entry.path().filename().string().rfind("aws_sdk_", 0), std::string::npos) << entry.path();
}

} // namespace
