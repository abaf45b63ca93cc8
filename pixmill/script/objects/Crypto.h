// The Crypto script class: an HMAC-SHA256 under a Base64 key, or an MD5 digest, of the
// texts a script ingests, given back in Base64.
#pragma once

#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/HashProvider.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Kinds and text encodings, as scripts see them (Crypto.kMD5 ...).
constexpr int32_t kCryptoKindHmacSha256 = 0;
constexpr int32_t kCryptoKindMd5 = 1;
constexpr int32_t kCryptoEncodingUtf8 = 0;
constexpr int32_t kCryptoEncodingAscii = 1; // read as UTF-8
constexpr int32_t kCryptoEncodingUni16 = 2; // UTF-16 little-endian
constexpr int32_t kCryptoEncodingUni32 = 3; // declared, refused

// Key decoding results.
constexpr int kKeyDecodeBadCharacter = -1;
constexpr int kKeyDecodeTooLong = -2;
constexpr size_t kKeyDecodeLimit = 4096;

// Decodes a Base64 key: tab, line feed, carriage return and blank are skipped, the first
// '=' ends it, any other character outside the alphabet is kKeyDecodeBadCharacter and
// more than kKeyDecodeLimit bytes kKeyDecodeTooLong. 0 on success.
int DecodeKeyBase64(std::wstring_view text, std::vector<unsigned char>& out);

// What a Crypto object holds.
struct CryptoState {
    std::shared_ptr<hash_provider_impl> provider;
    int32_t kind = 0;
};

// A new state for the kind; keyBase64 null when no key is given. Throws
// Util::BaseException with the constructor's messages, and the provider's integer failures.
CryptoState MakeCryptoState(int32_t kind, const std::wstring_view* keyBase64);
// Hashes the text in the encoding; throws Util::BaseException for an unknown encoding.
void IngestCryptoText(CryptoState& state, std::wstring_view text, int32_t encoding);
// Finishes the digest (the digest kinds) and answers it in Base64.
std::wstring CryptoResult(CryptoState& state);

extern const ScriptLibraryDescriptor kCryptoLibrary;
