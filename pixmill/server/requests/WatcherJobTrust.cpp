/*
 * Recognises job messages by a random secret made once per process, on first use.
 * AddHotFolderJobKey puts the secret into an outgoing message; ApplyHotFolderTrust compares the
 * received entry with it, then edits the request's headers and parsed URL in place.
 */
#include "pixmill/server/requests/WatcherJobTrust.h"

#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/net/MessageSink.h"
#include "pixmill/foundation/net/MessageSource.h"

#include <sys/random.h>

#include <mutex>
#include <string_view>

namespace {

// An override script is honoured only as "script.dct" in a folder that holds the job's
// source file (its batch folder or one above it inside the batch).
bool OverrideFitsSource(const std::wstring& script, const wchar_t* source)
{
    const std::wstring tail = L"/script.dct";
    if (!source || script.size() <= tail.size() || script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // The prefix test below compares plain text, so a ".." in either path would let the text match
    // while the path names another folder.
    if (HasDotSegment(script) || HasDotSegment(source))
        return false;
    // With the slash kept, "in/b1/script.dct" gives "in/b1/", which fits "in/b1/x/a.jpg" but not
    // "in/b12/a.jpg".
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
        // Only whole segments count: "a/.." matches in its last segment, "a..b" does not.
        if (segment == L".." || segment == L".")
            return true;
        if (end == std::wstring::npos)
            break;
        start = end + 1;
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
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from
        // what is already filled.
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

void ApplyHotFolderTrust(Util::UrlTextMap& headers, Util::VRL* requestUrl, const Util::MessageSink& message)
{
    // Erased before anything is decided, so an entry that came with the request goes even when
    // there is no URL; the header is set again only after the key has matched.
    headers.erase(kHotFolderJobHeader);
    const Util::MessageEntry* key = message.GetEntry(kHotFolderKeyEntry);
    const bool trusted = key && key->IsText() && key->GetText() == HotFolderJobSecret();
    if (!requestUrl)
        return;
    if (trusted)
        headers[kHotFolderJobHeader] = L"1";
    const wchar_t* script = requestUrl->GetParam(L"_ductus");
    if (!script)
        return;
    if (!trusted || !OverrideFitsSource(script, requestUrl->GetParam(L"_sourceFile"))) {
        Log::Warning(L"HF: override script parameter removed from a request that is not a hot-folder job's own");
        requestUrl->RemoveParam(L"_ductus");
    }
}
