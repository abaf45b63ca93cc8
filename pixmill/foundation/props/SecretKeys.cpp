/*
 * Judges by a key's name alone whether its value may be shown, and replaces a value that may not
 * with a fixed mask.
 */
#include "pixmill/foundation/props/SecretKeys.h"

#include "pixmill/foundation/TextUtil.h"

#include <string>

namespace Props {
namespace {
constexpr const wchar_t* kSecretWords[] = {L"password",   L"secret", L"token",
                                           L"credential", L"key",    L"connectionstring"};
constexpr const wchar_t* kMask = L"********";
} // namespace

bool IsSecretKey(const wchar_t* key)
{
    if (!key)
        return false;
    std::wstring last(key);
    size_t dot = last.rfind(L'.');
    if (dot != std::wstring::npos)
        last.erase(0, dot + 1);
    for (wchar_t& c : last)
        c = CuFoldAscii(c);
    // A match anywhere in the segment counts: "db.apiKey" and "db.monkey" are both masked, while
    // "token.name" is not.
    for (const wchar_t* word : kSecretWords)
        if (last.find(word) != std::wstring::npos)
            return true;
    return false;
}

const wchar_t* ShownValue(const wchar_t* key, const wchar_t* value) { return IsSecretKey(key) ? kMask : value; }

} // namespace Props
