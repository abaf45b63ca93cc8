/*
 * Keeps a script's payload under the configured key and vouches for it with a length and a keyed
 * hash in one header entry. The constructor fetches the key and hands it to the base class, whose
 * loading and writing call back into the overrides here. On writing, the entry is computed from
 * the collected plain body. On reading, it is parsed into members first and compared once the
 * payload is deciphered.
 */
#include "pixmill/foundation/stream/EncrScriptFile.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CryptoLibrary.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/stream/EncrCipher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Util {

std::string EncrScriptFile::ScriptKey()
{
    std::string key = CuWideToUtf8String(Props::GetString(nullptr, L"global.ScriptCipherKey"));
    if (key.empty()) {
        const char* fromEnvironment = std::getenv("VELUMI_SCRIPT_CIPHER_KEY");
        key = fromEnvironment ? fromEnvironment : "";
    }
    key.resize(std::min(key.size(), kMaxKeyLength));
    return key;
}

EncrScriptFile::EncrScriptFile(const std::wstring& path, OpenMode mode)
    : EncrFile(path, nullptr, 0, mode), m_key(ScriptKey())
{
    if (m_key.empty())
        throw FileException(L"No key for enciphered scripts: set global.ScriptCipherKey (%ls).", path.c_str());
    // Writing always tags the body: without the library, refuse before any byte is written.
    if (mode == ModeWrite)
        CryptoLibrary();
    // The base constructor ran before m_key existed and got no key, so the real one is handed over
    // here.
    SetKey(reinterpret_cast<const uint8_t*>(m_key.data()), m_key.size());
}

EncrScriptFile::~EncrScriptFile()
{
    // The closing write needs m_key for the tag in WriteHeaderEntries, so the key is wiped only
    // afterwards.
    CloseQuietly();
    WipeSecret(m_key.data(), m_key.size());
}

std::string EncrScriptFile::Tag(const uint8_t* data, size_t size) const
{
    const CryptoFunctions& crypto = CryptoLibrary();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const uint8_t kNothing = 0;
    // An empty payload may have a null data pointer, so HMAC then gets the address of a dummy byte
    // with size 0. A failed call gives an empty tag, which CheckPayload takes as a mismatch.
    if (!crypto.HMAC(crypto.EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()), size ? data : &kNothing, size,
                     mac, &length))
        return {};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0x3a becomes "3", then "a".
        hex += "0123456789abcdef"[mac[i] >> 4];
        hex += "0123456789abcdef"[mac[i] & 15];
    }
    return hex;
}

void EncrScriptFile::WriteHeaderEntries(File& file)
{
    std::vector<uint8_t> body = PlainBody();
    // With nothing written the body is the marker alone; it must be present because the payload is
    // taken from behind it.
    if (body.empty())
        body.assign(EncrCipher::kMarker, EncrCipher::kMarker + EncrCipher::kMarkerLength);
    const uint8_t* payload = body.data() + EncrCipher::kMarkerLength;
    const std::string entry = std::string(kBodyEntry) + std::to_string(body.size()) + " " +
                              Tag(payload, body.size() - EncrCipher::kMarkerLength) + "\n";
    file.Write(entry.data(), entry.size());
}

size_t EncrScriptFile::ReadHeaderEntries(const uint8_t* bytes, size_t count)
{
    const size_t taken = EncrFile::ReadHeaderEntries(bytes, count);
    const std::string head(reinterpret_cast<const char*>(bytes), taken);
    const size_t prefix = std::strlen(kBodyEntry);
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, prefix, kBodyEntry) != 0)
            continue;
        m_hasBodyEntry = true;
        // For "Body: 120 ab12" the number is "120" and the tag "ab12". A missing blank, an empty
        // number or one like "12x" marks the entry bad, and CheckPayload then refuses the file. A
        // later entry replaces the values of an earlier one.
        const std::string rest = line.substr(prefix);
        const size_t blank = rest.find(' ');
        const std::string number = rest.substr(0, blank);
        char* stop = nullptr;
        m_bodyLength = std::strtoull(number.c_str(), &stop, 10);
        m_bodyEntryBad = number.empty() || *stop != '\0' || blank == std::string::npos;
        m_bodyTag = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    }
    return taken;
}

void EncrScriptFile::CheckPayload(const std::vector<uint8_t>& payload, size_t storedBodyBytes, const std::wstring& path)
{
    if (!m_hasBodyEntry) {
        Log::Warning(L"Enciphered script %ls carries no length: a cut file cannot be told from a whole one",
                     path.c_str());
        return;
    }
    const std::string tag = Tag(payload.data(), payload.size());
    // Sizes are compared first because SameSecret is given one length for both tags.
    const bool same = !m_bodyEntryBad && m_bodyLength == storedBodyBytes && !tag.empty() &&
                      tag.size() == m_bodyTag.size() && SameSecret(tag.data(), m_bodyTag.data(), tag.size());
    if (!same)
        throw FileException(L"Invalid encrypted file: %ls.", path.c_str());
}

} // namespace Util
