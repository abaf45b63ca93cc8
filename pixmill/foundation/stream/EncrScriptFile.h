// The enciphered file of a compiled script: header "Ostrand Script File v1.0", no
// header entries, and the script key. The key is the setting "global.ScriptCipherKey",
// else the environment variable VELUMI_SCRIPT_CIPHER_KEY, else the built-in value; its
// UTF-8 bytes are used, at most kMaxKeyLength of them. The key is never logged.
#pragma once

#include "pixmill/foundation/stream/EncrFile.h"

#include <string>

namespace Util {

class EncrScriptFile : public EncrFile {
public:
    static constexpr size_t kMaxKeyLength = 256;
    static constexpr const char* kHeaderText = "Ostrand Script File v";

    explicit EncrScriptFile(const std::wstring& path, OpenMode mode = ModeRead);
    // Writes a write-mode file that was not closed (failures are dropped).
    ~EncrScriptFile() override;

    // The key bytes the setting, the environment or the built-in value give.
    static std::string ScriptKey();

protected:
    const char* GetHeaderText() const override { return kHeaderText; }
};

} // namespace Util
