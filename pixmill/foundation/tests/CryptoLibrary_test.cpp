// libcrypto opened on first use: not before, named in every failure to load it, and the
// two helpers that never need it.
#include "pixmill/foundation/CryptoLibrary.h"

#include "pixmill/foundation/stream/tests/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool CryptoLoaded()
{
    // RTLD_NOLOAD returns a handle just when the library is already in the process, so asking does
    // not load it. That handle counts as a reference and is closed again, or the check itself
    // would help keep the library loaded.
    void* handle = dlopen(Util::kCryptoLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// RFC 4231, test case 2, through the resolved functions.
std::string HmacOfCase2(const Util::CryptoFunctions& crypto)
{
    const std::string key = "Jefe";
    const std::string data = "what do ya want for nothing?";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!crypto.HMAC(crypto.EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length))
        return "<failed>";
    std::string hex;
    // High half of the byte first: 0x5b becomes 5 and then b.
    for (unsigned int i = 0; i < length; ++i)
        hex += std::string(1, "0123456789abcdef"[mac[i] >> 4]) + "0123456789abcdef"[mac[i] & 15];
    return hex;
}

const char* const kRfc4231Case2 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

} // namespace

// Each test is its own process (ctest runs them one by one), so this one sees the start.
TEST(CryptoLibrary, OpensOnlyWhenFirstNeeded)
{
    // Were the library loaded already, the later check could not tell whether the two helpers had
    // opened it.
    ASSERT_FALSE(CryptoLoaded()) << "the test program must not link libcrypto";
    unsigned char secret[4] = {1, 2, 3, 4};
    EXPECT_FALSE(Util::SameSecret(secret, "abcd", 4));
    Util::WipeSecret(secret, sizeof secret);
    EXPECT_FALSE(CryptoLoaded()) << "wiping and comparing opened the library";

    const Util::CryptoFunctions& crypto = Util::CryptoLibrary();
    EXPECT_TRUE(CryptoLoaded());
    EXPECT_EQ(&Util::CryptoLibrary(), &crypto);
    EXPECT_EQ(HmacOfCase2(crypto), kRfc4231Case2);
}

TEST(CryptoLibrary, ThreadsMeetingAtFirstUseShareOneTable)
{
    constexpr int kThreads = 8;
    std::vector<const Util::CryptoFunctions*> seen(kThreads);
    std::vector<std::string> macs(kThreads);
    {
        // The jthreads join when this scope ends, so the results are read after the last write.
        // Both vectors have their full size beforehand and thread i writes just element i, so no
        // lock is needed.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                seen[i] = &Util::CryptoLibrary();
                macs[i] = HmacOfCase2(*seen[i]);
            });
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(macs[i], kRfc4231Case2);
    }
}

TEST(CryptoLibrary, FailureNamesTheLibraryAndTheMissingFunction)
{
    struct Case {
        const char* soname;
        const char* named; // beside the soname, in the loader's reason
    };
    const Case cases[] = {
        {"libvelumi-absent-crypto.so.0", "cannot open shared object file"},
        // A library that is there but is not libcrypto: the first function is missing.
        {"libz.so.1", "ERR_clear_error"},
    };
    for (const Case& c : cases) {
        const std::wstring message = StreamTest::MessageOf([&] { Util::LoadCryptoFunctions(c.soname); });
        const std::wstring soname(c.soname, c.soname + std::strlen(c.soname));
        const std::wstring named(c.named, c.named + std::strlen(c.named));
        // With position 0, rfind can match only at the very start, so this tests the prefix; the
        // loader's reason follows it.
        EXPECT_EQ(message.rfind(L"Cannot load the crypto library " + soname + L": ", 0), 0u) << message;
        EXPECT_NE(message.find(named), std::wstring::npos) << message;
    }
}

TEST(CryptoLibrary, AFailedFirstUseIsReportedAndLaterRetried)
{
    // The name has to be replaced before the first use in this process, as a table once loaded is
    // kept.
    Util::SetCryptoLibraryNameForTest("libvelumi-absent-crypto.so.0");
    const std::wstring message = StreamTest::MessageOf([] { Util::CryptoLibrary(); });
    EXPECT_NE(message.find(L"libvelumi-absent-crypto.so.0"), std::wstring::npos) << message;
    EXPECT_FALSE(CryptoLoaded());

    Util::SetCryptoLibraryNameForTest(Util::kCryptoLibraryName);
    // The failed attempt must not be remembered as the outcome: with the right name back, the same
    // call loads the library.
    EXPECT_EQ(HmacOfCase2(Util::CryptoLibrary()), kRfc4231Case2);
}

TEST(CryptoLibrary, SecretsCompareWhollyAndWipeToZero)
{
    struct Case {
        const char* a;
        const char* b;
        size_t size;
        bool same;
    };
    // The differing byte stands first, last, or just past the compared size: abcdex and abcdef are
    // the same over 5 bytes but not over 6. The last row differs in the top bit alone, and zero
    // bytes count as equal.
    const Case cases[] = {
        {"", "", 0, true},
        {"abcdef", "abcdef", 6, true},
        {"xbcdef", "abcdef", 6, false},
        {"abcdex", "abcdef", 6, false},
        {"abcdex", "abcdef", 5, true},
        {"\x80", "\x00", 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::SameSecret(c.a, c.b, c.size), c.same) << c.a << " / " << c.b << " / " << c.size;

    std::string key = "a secret key";
    Util::WipeSecret(key.data(), key.size());
    EXPECT_EQ(key, std::string(12, '\0'));
    // A null pointer with size 0 must be accepted.
    Util::WipeSecret(nullptr, 0);
}
