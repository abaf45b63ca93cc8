// Digests for plug-ins against published test vectors (FIPS 180-2 for SHA-256, RFC 4231 for
// HMAC-SHA256, RFC 1321 for MD5), including keys longer than the hash's block.
#include "sdk/crypto/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns pairs of hexadecimal digits into raw bytes, so "0102" becomes the two bytes 1 and 2. It is
// meant for well-formed literals: a last unpaired digit is dropped, and std::stoi throws when a
// pair does not start with a digit.
std::string Bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Digest, Sha256MatchesThePublishedVectors)
{
    // The lengths exercise the padding. The 56-character text leaves no room in its 64-byte block
    // for the 9 bytes of end marker and length, so a second block is needed; the million
    // characters fill exactly 15625 blocks before padding.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [data, hex] : cases) {
        oxsdk::Sha256Digest digest;
        // ASSERT ends the test when nothing could be computed, so the zeroed digest of a failure
        // is not compared as well.
        ASSERT_EQ(oxsdk::Sha256(data, digest), 0);
        // A mismatch prints the length rather than the data, which may be a million characters
        // long.
        EXPECT_EQ(oxsdk::HexLower(digest), hex) << data.size();
    }
}

// RFC 1321's test suite.
TEST(Digest, Md5MatchesRfc1321)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [data, hex] : cases) {
        oxsdk::Md5Digest digest;
        ASSERT_EQ(oxsdk::Md5(data, digest), 0);
        // The one-argument HexLower takes a SHA-256 digest only, so the 16 bytes are passed by
        // pointer and count.
        EXPECT_EQ(oxsdk::HexLower(digest.data(), digest.size()), hex) << data;
    }
}

TEST(Digest, HmacSha256MatchesRfc4231)
{
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key of 131 bytes is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    };
    for (const Case& c : cases) {
        oxsdk::Sha256Digest mac;
        ASSERT_EQ(oxsdk::HmacSha256(c.key.data(), c.key.size(), c.data, mac), 0);
        EXPECT_EQ(oxsdk::HexLower(mac), c.mac) << c.data;
    }
}

// With a length of 0 the key pointer may be null: HmacSha256 then hands libcrypto an empty text in
// its place. The empty message is covered by the same call.
TEST(Digest, AnEmptyKeyIsAKeyOfNoBytes)
{
    oxsdk::Sha256Digest mac;
    ASSERT_EQ(oxsdk::HmacSha256(nullptr, 0, "", mac), 0);
    EXPECT_EQ(oxsdk::HexLower(mac), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

} // namespace
