/*
 * Computes MD5 and HMAC-SHA256 digests through OpenSSL functions taken from the table
 * Util::CryptoLibrary returns, and encodes them as Base64. The common base class keeps the order
 * of calls: hash_data any number of times, then finish, then result_as_text. It passes bytes to
 * the subclass's update and stores what final_digest returns. Each provider owns its OpenSSL
 * context in a State defined here, while the fetched algorithms are shared by the process.
 */
#include "pixmill/script/objects/HashProvider.h"

#include "pixmill/foundation/CryptoLibrary.h"
#include "sdk/OxSDK_Errors.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The code of OpenSSL's latest failure (packed codes fit in 31 bits), else kErrOther.
[[noreturn]] void ThrowServiceFailure()
{
    // ERR_get_error takes the oldest code off this thread's queue. Clearing the rest keeps a
    // leftover entry from being reported as the cause of a later failure.
    const Util::CryptoFunctions& crypto = Util::CryptoLibrary();
    const unsigned long error = crypto.ERR_get_error();
    crypto.ERR_clear_error();
    throw error != 0 ? static_cast<ErrorCode>(error & 0x7fffffffUL) : kErrOther;
}

// OpenSSL reports success here as exactly 1; failures can be 0 or negative, so testing for 0 alone
// would miss some.
void Check(int ok)
{
    if (ok != 1)
        ThrowServiceFailure();
}

// The algorithms are fetched once per process and shared by every thread.
struct Algorithms {
    // Must stay the first member: the initialisers below use it, and members are initialised in
    // order of declaration. A failed fetch leaves a null pointer, which the provider constructors
    // test.
    const Util::CryptoFunctions& crypto = Util::CryptoLibrary();
    std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> md5{crypto.EVP_MD_fetch(nullptr, "MD5", nullptr), crypto.EVP_MD_free};
    std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> hmac{crypto.EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                      crypto.EVP_MAC_free};
};

const Algorithms& SharedAlgorithms()
{
    // A local static is built on first use, and the language makes that safe for threads that
    // arrive together. If the constructor throws, the next call tries again.
    static const Algorithms algorithms;
    return algorithms;
}

} // namespace

// Each group of three bytes becomes a 24-bit number that is cut into four 6-bit indexes. Missing
// bytes count as zero bits and their characters become '='. The single byte 0x4D gives indexes 19
// and 16, so the result is "TQ==". With length 0 the pointer is never read.
std::wstring Base64Encode(const void* bytes, size_t length)
{
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::wstring out;
    // Rounds up to whole groups: 16 bytes need (18 / 3) * 4 = 24 characters.
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        const uint32_t group = (uint32_t(in[i]) << 16) | (left > 1 ? uint32_t(in[i + 1]) << 8 : 0U) |
                               (left > 2 ? uint32_t(in[i + 2]) : 0U);
        out += wchar_t(kBase64Alphabet[(group >> 18) & 63]);
        out += wchar_t(kBase64Alphabet[(group >> 12) & 63]);
        out += left > 1 ? wchar_t(kBase64Alphabet[(group >> 6) & 63]) : L'=';
        out += left > 2 ? wchar_t(kBase64Alphabet[group & 63]) : L'=';
    }
    return out;
}

void cryptography_hash_provider_impl::hash_data(const void* bytes, size_t length)
{
    // Tested before the length, so even an empty piece is refused after finish. An empty piece
    // before that is skipped, which lets bytes be null when length is 0.
    if (m_finished)
        throw kErrParameterBad;
    if (length > 0)
        update(static_cast<const unsigned char*>(bytes), length);
}

void cryptography_hash_provider_impl::finish()
{
    if (m_finished)
        return;
    // The flag is set only after the digest is stored; if final_digest throws, the provider does
    // not count as finished.
    m_digest = final_digest();
    m_finished = true;
}

std::wstring cryptography_hash_provider_impl::result_as_text() const
{
    return m_digest.empty() ? std::wstring() : Base64Encode(m_digest.data(), m_digest.size());
}

// ---- MD5 ----------------------------------------------------------------------------

struct md5_hash_provider_impl::State {
    // Declared before context, whose initialiser and deleter come from it.
    const Util::CryptoFunctions& crypto = Util::CryptoLibrary();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{crypto.EVP_MD_CTX_new(), crypto.EVP_MD_CTX_free};
};

md5_hash_provider_impl::md5_hash_provider_impl() : m_state(std::make_unique<State>())
{
    // Borrowed from the shared algorithms, so it must not be freed here.
    const EVP_MD* md5 = SharedAlgorithms().md5.get();
    if (!md5 || !m_state->context)
        ThrowServiceFailure();
    Check(m_state->crypto.EVP_DigestInit_ex2(m_state->context.get(), md5, nullptr));
}

// Defined here because unique_ptr can delete State only where the type is complete.
md5_hash_provider_impl::~md5_hash_provider_impl() = default;

void md5_hash_provider_impl::update(const unsigned char* bytes, size_t length)
{
    Check(m_state->crypto.EVP_DigestUpdate(m_state->context.get(), bytes, length));
}

std::vector<unsigned char> md5_hash_provider_impl::final_digest()
{
    // Sized for the largest digest and then cut to the size reported: 16 bytes for MD5, which is
    // 24 characters in Base64.
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    Check(m_state->crypto.EVP_DigestFinal_ex(m_state->context.get(), digest.data(), &size));
    digest.resize(size);
    return digest;
}

// ---- HMAC-SHA256 ----------------------------------------------------------------------

struct hmac_sha256_hash_provider_impl::State {
    const Util::CryptoFunctions& crypto = Util::CryptoLibrary();
    // Starts empty because a MAC context can be made only from the fetched algorithm, which the
    // constructor supplies.
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> context{nullptr, crypto.EVP_MAC_CTX_free};
};

hmac_sha256_hash_provider_impl::hmac_sha256_hash_provider_impl(const unsigned char* key, size_t keyLength)
    : m_state(std::make_unique<State>())
{
    EVP_MAC* hmac = SharedAlgorithms().hmac.get();
    if (!hmac)
        ThrowServiceFailure();
    const Util::CryptoFunctions& crypto = m_state->crypto;
    m_state->context.reset(crypto.EVP_MAC_CTX_new(hmac));
    if (!m_state->context)
        ThrowServiceFailure();
    // A writable array, since the parameter builder takes a non-const char pointer; the size 0
    // tells it to measure the string. The array must last until EVP_MAC_init has read the
    // parameters.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {crypto.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 crypto.OSSL_PARAM_construct_end()};
    // OpenSSL takes a null key pointer to mean that no key is being given, so an empty key needs a
    // real address. With length 0 the byte behind it is not read.
    static const unsigned char kNoKey = 0;
    Check(crypto.EVP_MAC_init(m_state->context.get(), keyLength ? key : &kNoKey, keyLength, params));
}

hmac_sha256_hash_provider_impl::~hmac_sha256_hash_provider_impl() = default;

void hmac_sha256_hash_provider_impl::update(const unsigned char* bytes, size_t length)
{
    Check(m_state->crypto.EVP_MAC_update(m_state->context.get(), bytes, length));
}

std::vector<unsigned char> hmac_sha256_hash_provider_impl::final_digest()
{
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    size_t size = 0;
    // Unlike the digest call, this one is told the buffer's capacity. SHA-256 leaves 32 bytes, or
    // 44 characters in Base64.
    Check(m_state->crypto.EVP_MAC_final(m_state->context.get(), digest.data(), &size, digest.size()));
    digest.resize(size);
    return digest;
}
