#include "sdk/crypto/Digest.h"
#include "sdk/glue/OpenedLibrary.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace oxsdk {

namespace {

// libcrypto is opened by the first digest of a process, not by loading a device that links
// this (the image formats name extended XMP with MD5): it is among the largest libraries a
// device would bring, and most runs compute no digest. Opened once, kept until the process
// ends.
struct CryptoCalls {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
    decltype(&HMAC) hmac = nullptr;
    decltype(&ERR_get_error) getError = nullptr;
    decltype(&ERR_clear_error) clearError = nullptr;
    bool opened = false;
};

CryptoCalls OpenCrypto()
{
    static OpenedLibrary library("libcrypto.so.3");
    CryptoCalls calls;
    library.Resolve(calls.digest, "EVP_Digest");
    library.Resolve(calls.sha256, "EVP_sha256");
    library.Resolve(calls.md5, "EVP_md5");
    library.Resolve(calls.hmac, "HMAC");
    library.Resolve(calls.getError, "ERR_get_error");
    library.Resolve(calls.clearError, "ERR_clear_error");
    calls.opened = library.failure().empty();
    return calls;
}

// Null when libcrypto or one of its calls is missing.
const CryptoCalls* Crypto()
{
    static const CryptoCalls calls = OpenCrypto();
    return calls.opened ? &calls : nullptr;
}

// libcrypto's queued reason, squeezed into a positive int (its codes are unsigned long); 1
// when there is none or the library is missing.
template <size_t N>
int Failure(std::array<uint8_t, N>& out)
{
    out.fill(0);
    const CryptoCalls* crypto = Crypto();
    if (!crypto)
        return 1;
    const unsigned long code = crypto->getError();
    crypto->clearError();
    const int value = static_cast<int>(code & INT_MAX);
    return value ? value : 1;
}

} // namespace

int Sha256(std::string_view data, Sha256Digest& out)
{
    const CryptoCalls* crypto = Crypto();
    unsigned int length = 0;
    if (!crypto || !crypto->digest(data.data(), data.size(), out.data(), &length, crypto->sha256(), nullptr) ||
        length != out.size())
        return Failure(out);
    return 0;
}

int Md5(std::string_view data, Md5Digest& out)
{
    const CryptoCalls* crypto = Crypto();
    unsigned int length = 0;
    if (!crypto || !crypto->digest(data.data(), data.size(), out.data(), &length, crypto->md5(), nullptr) ||
        length != out.size())
        return Failure(out);
    return 0;
}

int HmacSha256(const void* key, size_t keyLength, std::string_view data, Sha256Digest& out)
{
    // A key longer than an int can say would be cut silently; none of ours come near it.
    if (keyLength > INT_MAX)
        return Failure(out);
    const CryptoCalls* crypto = Crypto();
    unsigned int length = 0;
    if (!crypto ||
        !crypto->hmac(crypto->sha256(), keyLength ? key : "", static_cast<int>(keyLength),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length) ||
        length != out.size())
        return Failure(out);
    return 0;
}

std::string HexLower(const uint8_t* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

} // namespace oxsdk
