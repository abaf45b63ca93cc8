// Hash providers and the Crypto script class: HMAC-SHA256 against RFC 4231, MD5 of texts in
// each encoding against openssl, Base64 both ways, and the class's refusals.
#include "pixmill/script/objects/Crypto.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CryptoLibrary.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/script/objects/tests/support/ToolOutput.h"
#include "pixmill/script/tests/support/ScriptTestHost.h"
#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using scripttest::ScriptTestHost;

// Checks the hashing code at two levels: directly, by building a state, feeding it text and
// reading the result, and from scripts run by a test host. Helpers turn expected hex digests into
// the Base64 form that results take, put input into files for command-line tools, and turn a
// thrown exception into its message. Expected values are published vectors, fixed strings or the
// output of openssl, so the hashing code is not measured against itself. The order make, ingest,
// read matters throughout, because reading the result finishes the hash.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    // Testing i + 1 takes whole digit pairs only, and gives no bytes for an empty string, where
    // size() - 1 would wrap round. "4a656665" gives the four bytes of "Jefe".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Serves for both keys and digests, since MakeCryptoState takes its key in Base64 and CryptoResult
// answers in it.
std::wstring Base64OfHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = FromHex(hex);
    return Base64Encode(bytes.data(), bytes.size());
}

// Holds a file for the shell commands to read. The destructor removes it, so the object must live
// until the command that names its path has finished.
class TempFile {
public:
    explicit TempFile(const std::string& bytes)
    {
        // The process id keeps test programs running side by side apart, and the counter keeps two
        // files of one process apart.
        m_path = (std::filesystem::temp_directory_path() /
                  ("velumi-crypto-" + std::to_string(getpid()) + "-" + std::to_string(++s_counter)))
                     .string();
        // The stream is a temporary that is closed at the end of this statement, so the bytes are
        // written out before a command opens the file. Binary mode keeps them unchanged.
        std::ofstream(m_path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    const std::string& path() const { return m_path; }

private:
    static inline int s_counter = 0;
    std::string m_path;
};

// A null key becomes a null pointer, meaning that no key was given, while L"" becomes a pointer to
// an empty view. The view ends at the first NUL, so a key with a NUL inside has to go to
// MakeCryptoState directly.
CryptoState MakeState(int32_t kind, const wchar_t* key)
{
    const std::wstring_view view = key ? std::wstring_view(key) : std::wstring_view();
    return MakeCryptoState(kind, key ? &view : nullptr);
}

// Feeds all parts, each in its own encoding, into one state and reads the result once at the end.
std::wstring Digest(int32_t kind, const wchar_t* key, const std::vector<std::pair<std::wstring, int32_t>>& parts)
{
    CryptoState state = MakeState(kind, key);
    for (const auto& [text, encoding] : parts)
        IngestCryptoText(state, text, encoding);
    return CryptoResult(state);
}

// The marker text lets a test also assert that nothing was thrown. An exception of an unrelated
// type is not caught here and fails the test.
std::wstring Message(const std::function<void()>& body)
{
    try {
        body();
    } catch (const Util::BaseException& e) {
        return e.GetMessageText();
    }
    return L"<no exception>";
}

} // namespace

// The lengths 0 to 6 cover each remainder modulo 3: one byte left over ends in "==", two end in
// "=", none leaves no padding. Every vector is also decoded back to its plain text.
TEST(Base64, EncodesTheRfc4648Vectors)
{
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"", L""},
        {"f", L"Zg=="},
        {"fo", L"Zm8="},
        {"foo", L"Zm9v"},
        {"foob", L"Zm9vYg=="},
        {"fooba", L"Zm9vYmE="},
        {"foobar", L"Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain, std::strlen(plain)), encoded) << plain;
        std::vector<unsigned char> decoded;
        EXPECT_EQ(DecodeKeyBase64(encoded, decoded), 0) << plain;
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
    }
}

// Missing padding is accepted, so "Zm9vYmE" still gives "fooba". The characters '-' and '_' belong
// to the URL variant of Base64 and are refused.
TEST(Base64, KeyDecodingSkipsBlanksStopsAtPaddingAndRefusesOtherAlphabets)
{
    struct Case {
        std::wstring text;
        int code;
        std::string bytes;
    };
    // The long rows pin the limit of 4096 decoded bytes. 5460 characters make 1365 groups of three
    // bytes, 4095 in all; two more characters add one byte and just fit, while three more add two
    // bytes, 4097, and are too long. 'A' stands for six zero bits, hence the zero bytes.
    const Case cases[] = {
        {L"Zm9v\r\nYm Fy\t", 0, "foobar"},
        {L"Zm9vYg==trailing ignored", 0, "foob"},
        {L"Zm9vYmE", 0, "fooba"},
        {L"Zm9vYg", 0, "foob"},
        {L"Zm9-", kKeyDecodeBadCharacter, ""},
        {L"Zm9_", kKeyDecodeBadCharacter, ""},
        {L"Zm9v.", kKeyDecodeBadCharacter, ""},
        {std::wstring(5460, L'A'), 0, std::string(4095, '\0')},
        {std::wstring(5462, L'A'), 0, std::string(4096, '\0')},
        {std::wstring(5463, L'A'), kKeyDecodeTooLong, ""},
        {std::wstring(5464, L'A'), kKeyDecodeTooLong, ""},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> decoded;
        EXPECT_EQ(DecodeKeyBase64(c.text, decoded), c.code) << c.text.size();
        // What a refused text leaves in the vector is not checked, so the bytes column has no
        // effect in the failing rows.
        if (c.code == 0) {
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
        }
    }
}

TEST(Crypto, HmacSha256MatchesRfc4231Cases)
{
    struct Case {
        std::string keyHex;
        std::string data;
        std::string macHex;
    };
    // The key is longer than SHA-256's 64-byte block, so HMAC must hash it before use.
    const std::string longKey(262, 'a'); // 131 bytes of 0xaa
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const std::wstring key = Base64OfHex(c.keyHex);
        const std::wstring mac = Digest(kCryptoKindHmacSha256, key.c_str(), {{CuUtf8ToWideString(c.data), 0}});
        EXPECT_EQ(mac, Base64OfHex(c.macHex)) << c.data;
        // A 32-byte digest fills eleven Base64 groups of four characters, the last one with a
        // single '='.
        EXPECT_EQ(mac.size(), 44u);
        TempFile data(c.data);
        // openssl gets the key in hex and the data from a file, so the text needs no shell
        // quoting. Without -A the Base64 output would carry line breaks and the comparison would
        // fail.
        const std::string byOpenssl =
            objecttest::ShellOutput("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + c.keyHex + " -binary " +
                                    data.path() + " | openssl base64 -A");
        EXPECT_EQ(CuWideToUtf8String(mac), byOpenssl) << c.data;
    }
}

TEST(Crypto, Md5OfTextsInEachEncodingMatchesOpenssl)
{
    // The texts include an empty one, characters of two and three UTF-8 bytes, and one beyond
    // U+FFFF, which needs a surrogate pair in UTF-16. The fourth literal is split because the 'e'
    // after \x9F would otherwise be read as another hex digit of the escape.
    const std::string texts[] = {"abc", "", "The quick brown fox jumps over the lazy dog",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e, \xE4\xB8\x96\xE7\x95\x8C",
                                 "smile \xF0\x9F\x98\x80!"};
    struct Encoding {
        int32_t code;
        const char* iconvTarget;
    };
    // The ASCII code is expected to hash the same bytes as UTF-8, even for text outside ASCII. The
    // 16-bit code means little-endian units with no byte order mark, which is what iconv writes
    // for UTF-16LE.
    const Encoding encodings[] = {
        {kCryptoEncodingUtf8, "UTF-8"}, {kCryptoEncodingAscii, "UTF-8"}, {kCryptoEncodingUni16, "UTF-16LE"}};
    for (const std::string& text : texts) {
        TempFile file(text);
        for (const Encoding& encoding : encodings) {
            const std::string expected =
                objecttest::ShellOutput(std::string("iconv -f UTF-8 -t ") + encoding.iconvTarget + " " + file.path() +
                                        " | openssl dgst -md5 -binary | openssl base64 -A");
            const std::wstring md5 = Digest(kCryptoKindMd5, nullptr, {{CuUtf8ToWideString(text), encoding.code}});
            EXPECT_EQ(CuWideToUtf8String(md5), expected) << text << " as " << encoding.iconvTarget;
        }
    }
    // A fixed value that holds without the command-line tools.
    EXPECT_EQ(Digest(kCryptoKindMd5, nullptr, {{L"abc", kCryptoEncodingUtf8}}), L"kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Crypto, PartsHashAsTheirConcatenationAndResultsRepeat)
{
    EXPECT_EQ(Digest(kCryptoKindMd5, nullptr, {{L"ab", 0}, {L"c", 0}}), Digest(kCryptoKindMd5, nullptr, {{L"abc", 0}}));
    // The key is "Jefe" in Base64, so the two parts together are the second RFC 4231 case used
    // above.
    CryptoState state = MakeState(kCryptoKindHmacSha256, L"SmVmZQ==");
    IngestCryptoText(state, L"what do ya want ", 0);
    IngestCryptoText(state, L"for nothing?", 0);
    const std::wstring first = CryptoResult(state);
    EXPECT_EQ(first, Base64OfHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // Reading again must return the stored digest rather than finish the hash a second time.
    EXPECT_EQ(CryptoResult(state), first);
    // Once finished the hash takes no more data.
    EXPECT_THROW(IngestCryptoText(state, L"more", 0), ErrorCode);
    EXPECT_EQ(CryptoResult(state), first);
}

TEST(Crypto, RefusalsCarryTheirMessages)
{
    const std::wstring keyRequired =
        L"A base64-encoded key is required as the second parameter to the constructor for HMAC256 crypto hashing.";
    EXPECT_EQ(Message([] { MakeState(kCryptoKindHmacSha256, nullptr); }), keyRequired);
    EXPECT_EQ(Message([] { MakeState(kCryptoKindHmacSha256, L""); }), keyRequired);
    // Decoding stops at the first '=', so this key decodes without error to no bytes and counts as
    // missing.
    EXPECT_EQ(Message([] { MakeState(kCryptoKindHmacSha256, L"===="); }), keyRequired);
    EXPECT_EQ(Message([] { MakeState(kCryptoKindHmacSha256, L"a-b_"); }),
              L"Crypto object constructor failed to decode keystring from base64, utilerr code -1.");
    // MD5 needs no key, but one that is given is still decoded, and a bad one is refused.
    EXPECT_EQ(Message([] { MakeState(kCryptoKindMd5, L"a-b_"); }),
              L"Crypto object constructor failed to decode keystring from base64, utilerr code -1.");
    EXPECT_EQ(Message([] { MakeState(kCryptoKindMd5, nullptr); }), L"<no exception>");
    // A key's text is read whole: a NUL inside it is no Base64 character.
    const std::wstring_view withNul(L"SmVm\0ZQ==", 9);
    EXPECT_EQ(Message([&] { MakeCryptoState(kCryptoKindHmacSha256, &withNul); }),
              L"Crypto object constructor failed to decode keystring from base64, utilerr code -1.");
    // The 32-bit encoding has a named constant, yet it is refused just like the undefined codes 7
    // and -1.
    for (int32_t encoding : {kCryptoEncodingUni32, 7, -1}) {
        CryptoState state = MakeState(kCryptoKindMd5, nullptr);
        EXPECT_EQ(Message([&] { IngestCryptoText(state, L"x", encoding); }),
                  L"Unknown encoding type specified (" + std::to_wstring(encoding) + L")");
    }
}

// A kind that is neither HMAC nor MD5 is no error: the state gets a provider that is not real,
// accepts text and returns an empty result.
TEST(Crypto, AnUnknownKindTakesDataAndGivesNothing)
{
    CryptoState state = MakeState(5, nullptr);
    EXPECT_FALSE(state.provider->is_real());
    IngestCryptoText(state, L"ignored", kCryptoEncodingUtf8);
    EXPECT_EQ(CryptoResult(state), L"");
}

// print() puts nothing between its arguments, so the six constants 0, 1, 0, 1, 2 and 3 appear as
// "010123". In the failing rows 'not here' must stay unprinted, which shows that the error ended
// the script.
TEST(CryptoScript, ScriptsHashThroughTheCryptoClass)
{
    ScriptTestHost host;
    struct Case {
        const wchar_t* source;
        const wchar_t* printed;
        const wchar_t* report; // empty: the run succeeds
    };
    // clang-format off
    const Case cases[] = {
        {L"var c = new Crypto(Crypto.kMD5); c.ingestString('abc'); print(c.getResultAsString());",
         L"kAFQmDzST7DWlj99KOF/cg==", L""},
        {L"var c = new Crypto(Crypto.kHMACSHA256, 'SmVmZQ=='); c.ingestString('what do ya want ');"
         L"c.ingestString('for nothing?', Crypto.kASCII); print(c.getResultAsString() + '|' + c.getResultAsString());",
         L"W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=|W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=", L""},
        {L"var c = new Crypto(1); c.ingestString('abc', Crypto.kUNI16); print(c.getResultAsString());",
         L"zhRzz4DGs/2o49/ABq3DFQ==", L""},
        {L"var c = new Crypto(5); c.ingestString('x'); print('[' + c.getResultAsString() + ']');", L"[]", L""},
        {L"print(Crypto.kHMACSHA256, Crypto.kMD5, Crypto.kUTF8, Crypto.kASCII, Crypto.kUNI16, Crypto.kUNI32);",
         L"010123", L""},
        {L"var c = new Crypto(Crypto.kMD5); c.ingestString('x', Crypto.kUNI32); print('not here');",
         L"", L"Unknown encoding type specified (3)"},
        {L"var c = new Crypto(Crypto.kHMACSHA256); print('not here');", L"",
         L"A base64-encoded key is required as the second parameter to the constructor for HMAC256 crypto hashing."},
        {L"var c = new Crypto(Crypto.kMD5); c.release(); c.ingestString('late'); print('not here');", L"",
         L"Low-level crypto failed with error code 13"},
    };
    // clang-format on
    for (const Case& c : cases) {
        scripttest::RunResult run = host.Run(c.source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, c.printed) << c.source;
        if (*c.report == 0) {
            EXPECT_TRUE(run.reports.empty()) << c.source << (run.reports.empty() ? L"" : run.reports[0]);
        } else {
            ASSERT_EQ(run.reports.size(), 1u) << c.source;
            // The report holds more than the message, so it is searched rather than compared
            // whole.
            EXPECT_NE(run.reports[0].find(c.report), std::wstring::npos) << run.reports[0];
        }
    }
}

// The library is opened by the first Crypto object; when it cannot be, the script is told
// which library and why, and the run goes on.
TEST(CryptoScript, AMissingCryptoLibraryIsAScriptErrorThatNamesIt)
{
    Util::SetCryptoLibraryNameForTest("libvelumi-absent-crypto.so.0");
    ScriptTestHost host;
    const wchar_t* sources[] = {
        L"var c = new Crypto(Crypto.kMD5); print('not here');",
        L"var c = new Crypto(Crypto.kHMACSHA256, 'SmVmZQ=='); print('not here');",
    };
    for (const wchar_t* source : sources) {
        scripttest::RunResult run = host.Run(source);
        ASSERT_TRUE(run.bound) << run.bindError;
        EXPECT_EQ(run.printed, L"") << source;
        ASSERT_EQ(run.reports.size(), 1u) << source;
        // The text after the colon is the loader's own reason, which differs between systems, so
        // the match stops before it.
        EXPECT_NE(run.reports[0].find(L"Cannot load the crypto library libvelumi-absent-crypto.so.0: "),
                  std::wstring::npos)
            << run.reports[0];
    }
    // An unknown kind works without the library, and the same host still runs scripts after two
    // failed loads.
    scripttest::RunResult after = host.Run(L"var c = new Crypto(5); print('unhashed');");
    EXPECT_EQ(after.printed, L"unhashed");
}
