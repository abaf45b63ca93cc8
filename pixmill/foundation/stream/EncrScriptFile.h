// The enciphered file of a compiled script: header "Ostrand Script File v1.0", one header
// entry "Body: <length> <tag>" (the enciphered body's byte count and the HMAC-SHA256 of
// the payload under the script key, in hex), and the script key. A file whose entry does
// not match its body (cut or altered) is refused; a file without the entry still reads,
// with a warning that it carries no length. The key is the setting
// "global.ScriptCipherKey" (the shipped configuration holds the built-in value), else
// the environment variable VELUMI_SCRIPT_CIPHER_KEY; its UTF-8 bytes are used, at most
// kMaxKeyLength of them. Without either there is no key and no script is opened. The key
// is never logged.
#pragma once

#include "pixmill/foundation/stream/EncrFile.h"

#include <string>

namespace Util {

class EncrScriptFile : public EncrFile {
public:
    static constexpr size_t kMaxKeyLength = 256;
    static constexpr const char* kHeaderText = "Ostrand Script File v";
    static constexpr const char* kBodyEntry = "Body: ";

    // Raises FileException when no key is configured, and for writing, BaseException when
    // the crypto library cannot be loaded (the tag needs it).
    explicit EncrScriptFile(const std::wstring& path, OpenMode mode = ModeRead);
    // Writes a write-mode file that was not closed (failures are dropped).
    ~EncrScriptFile() override;

    // The key bytes the setting or the environment give; empty when neither does.
    static std::string ScriptKey();

protected:
    const char* GetHeaderText() const override { return kHeaderText; }
    void WriteHeaderEntries(File& file) override;
    size_t ReadHeaderEntries(const uint8_t* bytes, size_t count) override;
    void CheckPayload(const std::vector<uint8_t>& payload, size_t storedBodyBytes, const std::wstring& path) override;

private:
    std::string Tag(const uint8_t* data, size_t size) const;

    std::string m_key;
    bool m_hasBodyEntry = false;
    bool m_bodyEntryBad = false;
    unsigned long long m_bodyLength = 0;
    std::string m_bodyTag;
};

} // namespace Util
