// Path texts from scripts, messages and files, as the normaliser and the virtual file
// system's qualification take them: each is refused with "Illegal path" or comes out
// clean: no "." or ".." segment left, made paths with one kind of separator and no runs,
// qualified ones behind a specifier. A ".." that survived would reach past a mount's root.
#include "FuzzInput.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/CuMakePath.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"

#include <string>

namespace {

// No segment between slashes is "." or ".."; with runsCollapsed none is empty either.
bool SegmentsClean(const std::wstring& path, size_t from, bool runsCollapsed)
{
    size_t start = from;
    for (size_t at = from; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != L'/')
            continue;
        const std::wstring segment = path.substr(start, at - start);
        if (segment == L"." || segment == L"..")
            return false;
        if (runsCollapsed && segment.empty() && at != from && at != path.size())
            return false;
        start = at + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool strip = input.Flag();
    const std::wstring text = input.Text();

    try {
        const std::wstring made = CuMakePath(text.c_str(), false, L'/');
        fuzz::Check(made.find(L'\\') == std::wstring::npos, "one kind of separator");
        fuzz::Check(made.find(L"//") == std::wstring::npos, "separator runs collapse");
        const wchar_t* rest = CuSkipSpecifier(made.c_str());
        fuzz::Check(SegmentsClean(made, rest ? static_cast<size_t>(rest - made.c_str()) : 0, true),
                    "no dot segment stays in a made path");
    } catch (const Util::BaseException&) {
        // "Illegal path"
    }

    try {
        std::wstring qualified;
        VirtualFileSystem::qualifyPath(text.c_str(), L"read", strip, qualified);
        const wchar_t* rest = CuSkipSpecifier(qualified.c_str());
        fuzz::Check(rest != nullptr, "a qualified path has a specifier");
        // Qualification keeps separator runs (resolution collapses them); dots go.
        fuzz::Check(SegmentsClean(qualified, static_cast<size_t>(rest - qualified.c_str()), false),
                    "no dot segment stays in a qualified path");
    } catch (const Util::BaseException&) {
        // "Illegal path"
    }
    return 0;
}
