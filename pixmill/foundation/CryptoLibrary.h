// libcrypto, opened the first time a digest or a MAC is needed. Most runs hash nothing,
// and linking it made every process pay for relocating it at start (over a hundred page
// faults). Only OpenSSL's headers are used here: the functions come from dlsym, typed by
// their declarations, so a changed signature fails the build.
//
// Wiping a secret and comparing tags need no library and never open it.
#pragma once

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>

#include <cstddef>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the crypto library is opened as libcrypto.so.3: build with OpenSSL 3");

namespace Util {

constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

// Every libcrypto function the engine calls, each once.
#define VELUMI_CRYPTO_FUNCTIONS(X)                                                                                     \
    X(ERR_clear_error)                                                                                                 \
    X(ERR_get_error)                                                                                                   \
    X(EVP_DigestFinal_ex)                                                                                              \
    X(EVP_DigestInit_ex2)                                                                                              \
    X(EVP_DigestUpdate)                                                                                                \
    X(EVP_MAC_CTX_free)                                                                                                \
    X(EVP_MAC_CTX_new)                                                                                                 \
    X(EVP_MAC_fetch)                                                                                                   \
    X(EVP_MAC_final)                                                                                                   \
    X(EVP_MAC_free)                                                                                                    \
    X(EVP_MAC_init)                                                                                                    \
    X(EVP_MAC_update)                                                                                                  \
    X(EVP_MD_CTX_free)                                                                                                 \
    X(EVP_MD_CTX_new)                                                                                                  \
    X(EVP_MD_fetch)                                                                                                    \
    X(EVP_MD_free)                                                                                                     \
    X(EVP_sha256)                                                                                                      \
    X(HMAC)                                                                                                            \
    X(OSSL_PARAM_construct_end)                                                                                        \
    X(OSSL_PARAM_construct_utf8_string)

struct CryptoFunctions {
#define VELUMI_CRYPTO_SLOT(name) decltype(&::name) name = nullptr;
    VELUMI_CRYPTO_FUNCTIONS(VELUMI_CRYPTO_SLOT)
#undef VELUMI_CRYPTO_SLOT
};

// The functions of kCryptoLibraryName, opened once per process on the first call (any
// thread). Throws BaseException naming the library and the loader's reason when it or a
// function is missing; the next call tries again.
const CryptoFunctions& CryptoLibrary();

// Opens the named library (left open for the life of the process) and resolves every
// function, remembering nothing: what CryptoLibrary() does once. Throws as it does.
CryptoFunctions LoadCryptoFunctions(const char* soname);

// Tests only, before the first CryptoLibrary() call: the library to open in its place.
void SetCryptoLibraryNameForTest(const char* soname);

// Clears a secret so the compiler cannot drop the stores.
void WipeSecret(void* bytes, size_t size);

// Equality of two secrets in a time that does not depend on where they differ.
bool SameSecret(const void* a, const void* b, size_t size);

} // namespace Util
