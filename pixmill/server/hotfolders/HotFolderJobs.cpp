#include "pixmill/server/hotfolders/HotFolderJobs.h"

#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"
#include "pixmill/server/hotfolders/OutputNaming.h"
#include "pixmill/server/requests/Request.h"

#include <sys/random.h>

#include <cwctype>
#include <mutex>

namespace {

bool Encoded(char16_t unit)
{
    return unit <= 0x20 || unit == 0x22 || unit == 0x23 || unit == 0x25 || unit == 0x26 || unit == 0x2B ||
           unit == 0x2F || unit == 0x39 || (unit >= 0x3A && unit <= 0x40) || (unit >= 0x5B && unit <= 0x5E) ||
           unit == 0x60 || (unit >= 0x7B && unit <= 0x7F);
}

void AppendByte(std::wstring& out, unsigned byte)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    out += L'%';
    out += kHex[(byte >> 4) & 0xF];
    out += kHex[byte & 0xF];
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// An override script is honoured only as "script.dct" in a folder that holds the job's
// source file (its batch folder or one above it inside the batch).
bool OverrideFitsSource(const std::wstring& script, const wchar_t* source)
{
    const std::wstring tail = L"/script.dct";
    if (!source || script.size() <= tail.size() || script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    if (HasDotSegment(script) || HasDotSegment(source))
        return false;
    const std::wstring folder = script.substr(0, script.size() - tail.size() + 1); // keeps the '/'
    return std::wstring_view(source).starts_with(folder);
}

} // namespace

bool HasDotSegment(const std::wstring& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find_first_of(L"/\\", start);
        const std::wstring segment = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (segment == L".." || segment == L".")
            return true;
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::wstring PercentEncode(std::wstring_view text)
{
    std::wstring out;
    for (char16_t unit : CuWideToUtf16(text)) {
        if (unit < 0x80) {
            if (Encoded(unit))
                AppendByte(out, unit);
            else
                out += static_cast<wchar_t>(unit);
            continue;
        }
        char bytes[3];
        const int count = CuUnitUtf8EncodeUnit(unit, bytes);
        for (int i = 0; i < count; ++i)
            AppendByte(out, static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

bool IsIgnoredExtension(const std::wstring& file, const std::vector<std::wstring>& extensions)
{
    const std::wstring extension = ExtensionOf(LastPathComponent(file));
    for (const std::wstring& item : extensions) {
        if (EqualNoCase(extension, item))
            return true;
    }
    return false;
}

const std::wstring& HotFolderJobSecret()
{
    static std::once_flag made;
    static std::wstring secret;
    std::call_once(made, [] {
        unsigned char bytes[24] = {};
        size_t filled = 0;
        while (filled < sizeof(bytes)) {
            const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
            if (got > 0)
                filled += static_cast<size_t>(got);
        }
        static const wchar_t kHex[] = L"0123456789abcdef";
        for (unsigned char b : bytes) {
            secret += kHex[b >> 4];
            secret += kHex[b & 0xF];
        }
    });
    return secret;
}

void AddHotFolderJobKey(Util::MessageSource& message)
{
    message.AddTextParam(kHotFolderKeyEntry, HotFolderJobSecret().c_str());
}

void ApplyHotFolderTrust(Request& request, const Util::MessageSink& message)
{
    request.headers.erase(kHotFolderJobHeader);
    const Util::MessageEntry* key = message.GetEntry(kHotFolderKeyEntry);
    const bool trusted = key && key->IsText() && key->GetText() == HotFolderJobSecret();
    if (!request.requestUrl)
        return;
    if (trusted)
        request.headers[kHotFolderJobHeader] = L"1";
    const wchar_t* script = request.requestUrl->GetParam(L"_ductus");
    if (!script)
        return;
    if (!trusted || !OverrideFitsSource(script, request.requestUrl->GetParam(L"_sourceFile"))) {
        Log::Warning(L"HF: override script parameter removed from a request that is not a hot-folder job's own");
        request.requestUrl->RemoveParam(L"_ductus");
    }
}
