/*
 * Builds the path and mount texts that messages show, and tests a path before it is read or
 * written. Both texts start from the same qualification step, so a path without a specifier is
 * shown under the mount that the test looks up. The test goes from the path's own shape to the
 * mount's existence and then to its write permission, and the first failure decides both the code
 * and the message.
 */
#include "pixmill/foundation/vfs/PathMessage.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/vfs/VfsPathText.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

namespace VirtualFileSystem {
namespace {

const wchar_t* DefaultFor(bool writing) { return writing ? L"write" : L"read"; }

std::wstring WithReason(ErrorCode code, const std::wstring& path, const std::wstring& reason)
{
    return std::wstring(CuGetErrorText(code)) + L": " + path + L" (" + reason + L")";
}

} // namespace

namespace {

// Paths of any length reach messages; the start names the file well enough.
constexpr size_t kShownPathChars = 1024;

std::wstring Qualified(const wchar_t* path, const wchar_t* defaultSpecifier)
{
    const wchar_t* text = path ? path : L"";
    if (CuSkipSpecifier(text))
        return text;
    // A relative rest gets a slash: x.bmp with "read" becomes read:/x.bmp, while a null or empty
    // path becomes just read: with nothing after it.
    std::wstring out = std::wstring(defaultSpecifier ? defaultSpecifier : L"") + L":";
    if (*text && *text != L'/' && *text != L'\\')
        out += L'/';
    return out + text;
}

} // namespace

std::wstring messagePath(const wchar_t* path, const wchar_t* defaultSpecifier)
{
    std::wstring shown = Qualified(path, defaultSpecifier);
    if (shown.size() > kShownPathChars)
        shown = shown.substr(0, kShownPathChars) + L"...";
    return shown;
}

std::wstring messageMount(const wchar_t* path, const wchar_t* defaultSpecifier)
{
    const std::wstring qualified = Qualified(path, defaultSpecifier);
    const wchar_t* rest = CuSkipSpecifier(qualified.c_str());
    // The rest points into qualified, so the difference is the length of the specifier with its
    // colon, 5 for read:/x.bmp.
    return rest ? qualified.substr(0, rest - qualified.c_str()) : qualified;
}

ErrorCode checkPathForUse(const wchar_t* path, bool writing, std::wstring& message)
{
    const wchar_t* defaultSpecifier = DefaultFor(writing);
    const std::wstring qualified = Qualified(path, defaultSpecifier);
    const std::wstring shown = messagePath(path, defaultSpecifier);
    const std::wstring mount = messageMount(path, defaultSpecifier);
    const wchar_t* rest = CuSkipSpecifier(qualified.c_str());
    // This comes before the mount lookup, so a path that climbs too far answers kErrDotDotInPath
    // even when its mount does not exist.
    if (!RestStaysInRoot(rest ? rest : L"")) {
        message = L"Illegal path: " + shown + L" (it leads above the root of mount " + mount + L")";
        return kErrDotDotInPath;
    }
    // The lookup takes the bare name, so the colon is cut off: "write:" is searched as "write".
    CountedPtr<FileSystemMount> found = findMount(mount.substr(0, mount.size() - 1).c_str());
    if (!found) {
        message = WithReason(kErrUndefinedFileSystem, shown, L"there is no mount " + mount);
        return kErrUndefinedFileSystem;
    }
    if (writing && !found->writable) {
        message = WithReason(kErrReadOnlyFileSystem, shown, L"mount " + mount + L" is read-only");
        return kErrReadOnlyFileSystem;
    }
    message.clear();
    return kErrNone;
}

} // namespace VirtualFileSystem
