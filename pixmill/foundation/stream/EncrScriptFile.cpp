#include "pixmill/foundation/stream/EncrScriptFile.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/props/PropertyAccessors.h"

#include <algorithm>
#include <cstdlib>

namespace Util {

namespace {

// The default when neither the setting nor the environment names a key.
constexpr char kBuiltInKey[] = "Velumi+Ductus script key 2026";

} // namespace

std::string EncrScriptFile::ScriptKey()
{
    std::string key = CuWideToUtf8String(Props::GetString(nullptr, L"global.ScriptCipherKey"));
    if (key.empty()) {
        const char* fromEnvironment = std::getenv("VELUMI_SCRIPT_CIPHER_KEY");
        key = fromEnvironment ? fromEnvironment : "";
    }
    if (key.empty())
        key = kBuiltInKey;
    key.resize(std::min(key.size(), kMaxKeyLength));
    return key;
}

EncrScriptFile::EncrScriptFile(const std::wstring& path, OpenMode mode) : EncrFile(path, nullptr, 0, mode)
{
    std::string key = ScriptKey();
    SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::fill(key.begin(), key.end(), '\0');
}

EncrScriptFile::~EncrScriptFile() { CloseQuietly(); }

} // namespace Util
