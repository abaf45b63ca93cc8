#include "sdk/crypto/Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace oxsdk {

namespace {

// libcrypto's queued reason, squeezed into a positive int (its codes are unsigned long).
template <size_t N>
int Failure(std::array<uint8_t, N>& out)
{
    out.fill(0);
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const int value = static_cast<int>(code & INT_MAX);
    return value ? value : 1;
}

} // namespace

int Sha256(std::string_view data, Sha256Digest& out)
{
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) || length != out.size())
        return Failure(out);
    return 0;
}

int Md5(std::string_view data, Md5Digest& out)
{
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr) || length != out.size())
        return Failure(out);
    return 0;
}

int HmacSha256(const void* key, size_t keyLength, std::string_view data, Sha256Digest& out)
{
    // A key longer than an int can say would be cut silently; none of ours come near it.
    if (keyLength > INT_MAX)
        return Failure(out);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), keyLength ? key : "", static_cast<int>(keyLength),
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
