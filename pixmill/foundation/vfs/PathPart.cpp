// The default answer to path-part questions, shared by kinds without their own.
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/path/CuPath.h"

namespace VirtualFileSystem {

namespace {

std::wstring WithoutExtension(const std::wstring& text)
{
    size_t dot = text.rfind(L'.');
    return dot == std::wstring::npos ? text : text.substr(0, dot);
}

} // namespace

// The path is normalised once and every part is then taken from that form. On success the caller
// receives its own copy, made by HostHeapWcsDup; a null out or a part outside 0 to 8 is refused
// before anything is written to out.
ErrorCode getPathPartDefault(int32_t part, wchar_t** out, const wchar_t* path, const wchar_t* extra)
{
    if (!out)
        return kErrParameterBad;
    if (part < 0 || part > 8)
        return kErrFileFunctionNotSupported;
    CuPath normalised(CuMakePath(path, true, L'/'), L'/', true);
    std::wstring result;
    switch (part) {
    case 0:
        result = normalised.GetText();
        break;
    case 1:
        result = WithoutExtension(normalised.GetText());
        break;
    case 2:
        result = normalised.GetFileExtension();
        break;
    case 3:
        result = normalised.GetFileName();
        break;
    case 4:
        result = normalised.GetFileNameNoExt();
        break;
    // Parts 5 and 8 give the same answer, the parent path.
    case 5:
    case 8:
        result = normalised.GetParentPath();
        break;
    // Part 6 glues extra on as plain text, so .bak after a/b gives a/b.bak, whereas part 7 adds
    // extra as a path component of its own.
    case 6:
        result = normalised.GetText() + (extra ? extra : L"");
        break;
    case 7:
        result = normalised.AppendPathComponent(extra).GetText();
        break;
    }
    *out = HostHeapWcsDup(result.c_str());
    return *out ? kErrNone : kErrInsufficientMemory;
}

} // namespace VirtualFileSystem
