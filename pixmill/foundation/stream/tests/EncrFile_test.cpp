/*
 * Checks enciphered files from both sides: small writers derived from EncrFile, or EncrScriptFile
 * itself, put a file into a temporary folder, and the tests then look at its raw bytes or read it
 * back through a reader. The layout they rely on is a plain header line, optional entry lines, an
 * empty line, then the enciphered marker and payload. Damaged variants are made by editing the raw
 * bytes of a good file. The script tests share one key held in an environment variable, so a test
 * that changes it has to put it back.
 */
#include "pixmill/foundation/CryptoLibrary.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/props/SecretKeys.h"
#include "pixmill/foundation/stream/BufferedFile.h"
#include "pixmill/foundation/stream/EncrCipher.h"
#include "pixmill/foundation/stream/EncrScriptFile.h"
#include "pixmill/foundation/stream/tests/StreamTestSupport.h"
#include "pixmill/foundation/tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using StreamTest::Bytes;
using StreamTest::MessageOf;

namespace {

// An enciphered file with a header entry of its own, to show entries are skipped.
class TaggedFile : public Util::EncrFile {
public:
    TaggedFile(const std::wstring& path, const std::string& key, OpenMode mode)
        : EncrFile(path, reinterpret_cast<const uint8_t*>(key.data()), key.size(), mode)
    {
    }
    // Closes while the object is still a TaggedFile. Once the base destructor runs, virtual calls
    // no longer reach the overrides below, so a header written at close would lose its text and
    // entries.
    ~TaggedFile() override { CloseQuietly(); }

protected:
    const char* GetHeaderText() const override { return "Tagged v"; }
    const char* GetVersionText() const override { return "2.5"; }
    // 17 is the length of both lines, 11 and 6 bytes with their LF. One entry has a value and one
    // is a bare word, so skipping is tried on both forms.
    void WriteHeaderEntries(Util::File& file) override { file.Write("owner=test\nempty\n", 17); }
};

// A script file as written before the body entry: the header line and the empty line.
class EntrylessScript : public Util::EncrFile {
public:
    EntrylessScript(const std::wstring& path, const std::string& key)
        : EncrFile(path, reinterpret_cast<const uint8_t*>(key.data()), key.size(), ModeWrite)
    {
    }
    ~EntrylessScript() override { CloseQuietly(); }

protected:
    // Shares the header text of real script files, so that EncrScriptFile takes the result for one
    // of its own.
    const char* GetHeaderText() const override { return Util::EncrScriptFile::kHeaderText; }
};

// A script file whose body entry was written by hand, so it can be made without the tag.
class HandTaggedScript : public Util::EncrFile {
public:
    // The entry goes into the header as it stands, so the caller supplies its closing LF. m_entry
    // is initialised after the base class, so it can be used only by a header written after
    // construction.
    HandTaggedScript(const std::wstring& path, const std::string& key, std::string entry)
        : EncrFile(path, reinterpret_cast<const uint8_t*>(key.data()), key.size(), ModeWrite), m_entry(std::move(entry))
    {
    }
    ~HandTaggedScript() override { CloseQuietly(); }

protected:
    const char* GetHeaderText() const override { return Util::EncrScriptFile::kHeaderText; }
    void WriteHeaderEntries(Util::File& file) override { file.Write(m_entry.data(), m_entry.size()); }

private:
    std::string m_entry;
};

// Every test writes and reads under one key; the setting is not there in unit tests.
const bool kKeySet = setenv("VELUMI_SCRIPT_CIPHER_KEY", "unit test key", 1) == 0;

std::string ReadAllFrom(Util::EncrFile& file)
{
    std::string out;
    // A small odd size makes one payload span many calls, so the cipher's position has to carry
    // over from read to read: with full reads, 100 bytes come as 14 chunks of 7 and one of 2.
    char chunk[7];
    size_t n;
    while ((n = file.Read(chunk, sizeof chunk)) > 0)
        out.append(chunk, n);
    return out;
}

// The file object is destroyed on return, so callers find a closed, complete file.
void WriteScript(const std::wstring& path, const std::string& payload)
{
    Util::EncrScriptFile file(path, Util::EncrFile::ModeWrite);
    file.Write(payload.data(), payload.size());
}

// The bytes start 7, 38, 69 and run through all 256 values before repeating, so zeros and line
// ends occur in longer payloads. A shorter payload is the beginning of a longer one, which the
// test of cut files uses.
std::string PayloadOf(size_t size)
{
    std::string payload;
    for (size_t i = 0; i < size; ++i)
        payload += static_cast<char>(i * 31 + 7);
    return payload;
}

} // namespace

TEST(EncrFile, WrittenFileReadsBackEqual)
{
    TestSupport::TempFolder folder;
    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 40000};
    for (size_t size : sizes) {
        std::wstring path = folder.WidePath("s" + std::to_string(size) + ".dct");
        std::string payload = PayloadOf(size);
        WriteScript(path, payload);
        Bytes file = StreamTest::ReadAll(folder.Path("s" + std::to_string(size) + ".dct"));
        std::string text(file.begin(), file.end());
        // The count in the body entry covers the marker as well as the payload, so even an empty
        // payload has a count above zero.
        std::string head =
            "Ostrand Script File v1.0\nBody: " + std::to_string(Util::EncrCipher::kMarkerLength + size) + " ";
        EXPECT_EQ(text.substr(0, head.size()), head);
        const size_t bodyAt = text.find("\n\n") + 2;
        // The 2 stands for the LF that closes the entry and the LF of the empty line.
        EXPECT_EQ(bodyAt, head.size() + 64 + 2); // the tag: 64 hex digits
        EXPECT_EQ(file.size(), bodyAt + Util::EncrCipher::kMarkerLength + size);
        // The marker does not show through the cipher.
        EXPECT_EQ(std::string(file.begin(), file.end()).find("VELUMI"), std::string::npos);

        Util::EncrScriptFile reader(path);
        EXPECT_EQ(ReadAllFrom(reader), payload) << size;
        EXPECT_DOUBLE_EQ(reader.GetVersion(), 1.0);
    }
}

TEST(EncrFile, ScriptLinesReadThroughATextBuffer)
{
    TestSupport::TempFolder folder;
    WriteScript(folder.WidePath("a.dct"), "var a = 1;\nprint(a);\n");
    Util::EncrScriptFile file(folder.WidePath("a.dct"));
    // Declared after the file, so it is destroyed first: the buffer keeps a plain pointer to the
    // stream it does not own.
    Util::StreamBuffer buffer(&file);
    std::wstring line;
    ASSERT_TRUE(buffer.ReadLine(line));
    EXPECT_EQ(line, L"var a = 1;");
    ASSERT_TRUE(buffer.ReadLine(line));
    EXPECT_EQ(line, L"print(a);");
    // The script ends with an LF, so nothing is left to form a third line.
    EXPECT_FALSE(buffer.ReadLine(line));
}

TEST(EncrFile, HeaderEntriesAreSkippedAndVersionRead)
{
    TestSupport::TempFolder folder;
    std::wstring path = folder.WidePath("t.bin");
    {
        // The inner block ends the writer's life, so the file is closed before its bytes are read.
        TaggedFile writer(path, "k", Util::EncrFile::ModeWrite);
        writer.Write("payload", 7);
    }
    Bytes file = StreamTest::ReadAll(folder.Path("t.bin"));
    std::string head = "Tagged v2.5\nowner=test\nempty\n\n";
    // Stops the test here if the file is too short, since the range built below would run past its
    // end.
    ASSERT_GT(file.size(), head.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(head.size())), head);
    TaggedFile reader(path, "k", Util::EncrFile::ModeRead);
    EXPECT_EQ(ReadAllFrom(reader), "payload");
    EXPECT_DOUBLE_EQ(reader.GetVersion(), 2.5);
}

TEST(EncrFile, BadFilesAreRefused)
{
    TestSupport::TempFolder folder;
    std::wstring good = folder.WidePath("good.dct");
    WriteScript(good, PayloadOf(100));
    Bytes bytes = StreamTest::ReadAll(folder.Path("good.dct"));

    struct Case {
        const char* what;
        Bytes content;
    };
    Bytes otherHeader = bytes;
    otherHeader[0] = 'X';
    Bytes flippedMarker = bytes;
    const std::string text(bytes.begin(), bytes.end());
    // Skips the two LFs, then goes three bytes into the enciphered marker and flips one bit there.
    // The header stays intact, so the refusal has to come from the body.
    flippedMarker[text.find("\n\n") + 2 + 3] ^= 0x01;
    // Ten bytes cut the header line itself. 26 bytes keep that line, 25 with its LF, and the first
    // letter of the body entry, so the empty line never comes.
    const Case cases[] = {
        {"other header text", otherHeader},
        {"shorter than the header", Bytes(bytes.begin(), bytes.begin() + 10)},
        {"empty", Bytes()},
        {"header only", StreamTest::Bytes(bytes.begin(), bytes.begin() + 26)},
        {"damaged marker", flippedMarker},
    };
    for (const Case& c : cases) {
        StreamTest::WriteAll(folder.Path("bad.dct"), c.content);
        // Constructed outside MessageOf on purpose: a bad file is expected to raise at the first
        // Read, not when the object is made. The missing file below follows the same rule.
        Util::EncrScriptFile file(folder.WidePath("bad.dct"));
        char byte;
        EXPECT_EQ(MessageOf([&] { file.Read(&byte, 1); }),
                  L"Invalid encrypted file: " + folder.WidePath("bad.dct") + L".")
            << c.what;
    }
    Util::EncrScriptFile missing(folder.WidePath("missing.dct"));
    char byte;
    // Only the start of the message is compared, leaving the rest of its wording open.
    EXPECT_EQ(MessageOf([&] { missing.Read(&byte, 1); }).rfind(L"Could not open file", 0), 0u);
}

TEST(EncrFile, OtherKeyIsRefused)
{
    TestSupport::TempFolder folder;
    std::wstring path = folder.WidePath("t.bin");
    {
        TaggedFile writer(path, "right key", Util::EncrFile::ModeWrite);
        writer.Write("payload", 7);
    }
    // Among these are a key of the right length, one a letter short and one a letter long, so a
    // match on the common beginning is not enough. TaggedFile writes no body entry, so there is no
    // tag to give the wrong key away.
    const char* keys[] = {"wrong key", "right ke", "right keyy", ""};
    for (const char* key : keys) {
        TaggedFile reader(path, key, Util::EncrFile::ModeRead);
        char byte;
        EXPECT_EQ(MessageOf([&] { reader.Read(&byte, 1); }), L"Invalid encrypted file: " + path + L".") << key;
    }
}

// The body entry tells a whole file from a cut or altered one; files written before it
// still read, cut or not, with a warning.
TEST(EncrScriptFile, BodyEntryRefusesCutAndAlteredFiles)
{
    TestSupport::TempFolder folder;
    WriteScript(folder.WidePath("full.dct"), PayloadOf(100));
    {
        EntrylessScript old(folder.WidePath("old.dct"), Util::EncrScriptFile::ScriptKey());
        std::string payload = PayloadOf(100);
        old.Write(payload.data(), payload.size());
    }
    const Bytes full = StreamTest::ReadAll(folder.Path("full.dct"));
    const Bytes old = StreamTest::ReadAll(folder.Path("old.dct"));
    const size_t bodyAt = std::string(full.begin(), full.end()).find("\n\n") + 2;
    // Takes the bytes by value, so the good copy stays whole for the other cases. Flipping a bit
    // changes the byte whatever it was, which writing a fixed value would not ensure.
    auto changed = [](Bytes bytes, size_t at) {
        bytes[at] ^= 0x20;
        return bytes;
    };
    auto cut = [](const Bytes& bytes, size_t bytesLess) { return Bytes(bytes.begin(), bytes.end() - bytesLess); };
    Bytes longer = full;
    longer.push_back(0);
    Bytes badLength = full;
    // Overwrites the first digit of the count, so it no longer reads as a number.
    badLength[std::string("Ostrand Script File v1.0\nBody: ").size()] = 'x';
    // In the cases below, bodyAt - 5 is the third hex digit from the tag's end, because two LFs
    // lie between the tag and the body. Ten bytes before the file's end is well inside the
    // 100-byte payload.
    struct Case {
        const char* what;
        Bytes content;
        const char* payload; // null: refused
    } cases[] = {
        {"whole", full, "full"},
        {"cut by 40 bytes", cut(full, 40), nullptr},
        {"cut by one byte", cut(full, 1), nullptr},
        {"one byte longer", longer, nullptr},
        {"a payload byte altered", changed(full, full.size() - 10), nullptr},
        {"the tag altered", changed(full, bodyAt - 5), nullptr},
        {"the length unreadable", badLength, nullptr},
        {"without the entry", old, "full"},
        {"without the entry, cut", cut(old, 40), "cut"},
    };
    for (const Case& c : cases) {
        StreamTest::WriteAll(folder.Path("c.dct"), c.content);
        Util::EncrScriptFile file(folder.WidePath("c.dct"));
        if (!c.payload) {
            char byte;
            EXPECT_EQ(MessageOf([&] { file.Read(&byte, 1); }),
                      L"Invalid encrypted file: " + folder.WidePath("c.dct") + L".")
                << c.what;
            // After a refusal the same object answers as if at the end: it neither raises again
            // nor hands out payload bytes.
            EXPECT_EQ(file.Read(&byte, 1), 0u) << c.what;
            continue;
        }
        // Cutting 40 bytes from the old file leaves the first 60 of its 100 payload bytes, which
        // equal PayloadOf(60).
        EXPECT_EQ(ReadAllFrom(file), PayloadOf(std::string(c.payload) == "full" ? 100 : 60)) << c.what;
    }
}

// Files written once must stay readable: the cipher's constants never change.
TEST(EncrFile, CipherOutputIsPinned)
{
    std::string key = "Velumi";
    std::string text = std::string(Util::EncrCipher::kMarker) + "print(1);\nprint(22);\n";
    Bytes data(text.begin(), text.end());
    // Works in place and keeps the length. A change made alike to both directions would pass the
    // round-trip tests, but not the comparison with these fixed bytes.
    Util::EncrCipher::Encipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), data.data(), data.size());
    EXPECT_EQ(
        data,
        StreamTest::Hex(
            "AD 58 97 C9 06 BF 4B AB 40 2C 6B 63 70 48 42 5C B8 70 6C D7 9D 69 CE 07 00 58 C3 83 69 E3 01 60 F3"));
    Util::EncrCipher::Decipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), data.data(), data.size());
    EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(EncrScriptFile, KeyComesFromSettingThenEnvironment)
{
    // Static, so the lambda can name it without a capture and its address stays valid for as long
    // as the source is set.
    static Props::PropertyTable root;
    Props::SetGlobalRootSource([] { return &root; });
    unsetenv("VELUMI_SCRIPT_CIPHER_KEY");
    EXPECT_EQ(Util::EncrScriptFile::ScriptKey(), "");
    TestSupport::TempFolder folder;
    // Unlike a wrong key, a missing one already raises in the constructor, so the object is made
    // inside MessageOf.
    EXPECT_EQ(MessageOf([&] { Util::EncrScriptFile none(folder.WidePath("n.dct")); }),
              L"No key for enciphered scripts: set global.ScriptCipherKey (" + folder.WidePath("n.dct") + L").");
    setenv("VELUMI_SCRIPT_CIPHER_KEY", "from environment", 1);
    EXPECT_EQ(Util::EncrScriptFile::ScriptKey(), "from environment");
    // The environment variable is still set here, so this shows that the setting wins. The
    // accented letter comes out as its two UTF-8 bytes.
    Props::SetValue(&root, L"global.ScriptCipherKey", L"from setting \u00e9", false, true);
    EXPECT_EQ(Util::EncrScriptFile::ScriptKey(), "from setting \xC3\xA9");
    // A key of 300 characters is cut to its first 256.
    Props::SetValue(&root, L"global.ScriptCipherKey", std::wstring(300, L'k').c_str(), true, true);
    EXPECT_EQ(Util::EncrScriptFile::ScriptKey(), std::string(256, 'k'));

    WriteScript(folder.WidePath("k.dct"), "keyed");
    // Without the setting the key falls back to the environment's, which differs from the 256
    // letters the file was written under, so the read is refused.
    Props::DeleteKey(&root, L"global.ScriptCipherKey");
    Util::EncrScriptFile other(folder.WidePath("k.dct"));
    char byte;
    EXPECT_EQ(MessageOf([&] { other.Read(&byte, 1); }), L"Invalid encrypted file: " + folder.WidePath("k.dct") + L".");
    // Puts back the value kKeySet gave, which the other script tests write and read under, and
    // detaches the property table.
    setenv("VELUMI_SCRIPT_CIPHER_KEY", "unit test key", 1);
    Props::SetGlobalRootSource(nullptr);
}

TEST(EncrScriptFile, KeySettingIsMaskedInMessages)
{
    EXPECT_TRUE(Props::IsSecretKey(L"global.ScriptCipherKey"));
    // The mask has eight characters for a value of three, so it does not show the value's length.
    EXPECT_STREQ(Props::ShownValue(L"global.ScriptCipherKey", L"abc"), L"********");
}

// The tag needs libcrypto: without it a script is neither written nor read, and the
// message names the library.
TEST(EncrScriptFile, WithoutTheCryptoLibraryScriptsAreRefusedNamingIt)
{
    Util::SetCryptoLibraryNameForTest("libvelumi-absent-crypto.so.0");
    // The text ends at the colon because the reason behind it comes from the system and may vary;
    // both checks compare only the start.
    const std::wstring expected = L"Cannot load the crypto library libvelumi-absent-crypto.so.0: ";
    TestSupport::TempFolder folder;
    const std::wstring path = folder.WidePath("s.dct");
    {
        // EncrScriptFile cannot write without the library, so the entry is made by hand. Its count
        // is right for "abc", which leaves the tag as the part the reader needs the library for.
        HandTaggedScript writer(path, Util::EncrScriptFile::ScriptKey(),
                                "Body: " + std::to_string(Util::EncrCipher::kMarkerLength + 3) + " 00\n");
        writer.Write("abc", 3);
    }
    Util::EncrScriptFile reader(path);
    char byte;
    EXPECT_EQ(MessageOf([&] { reader.Read(&byte, 1); }).rfind(expected, 0), 0u);

    const std::wstring written = folder.WidePath("w.dct");
    EXPECT_EQ(MessageOf([&] { Util::EncrScriptFile file(written, Util::EncrFile::ModeWrite); }).rfind(expected, 0), 0u);
    // The constructor must raise before it creates the file, so a refused write leaves nothing
    // behind.
    EXPECT_FALSE(std::filesystem::exists(folder.Path("w.dct")));
}
