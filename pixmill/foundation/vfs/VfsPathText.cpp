#include "pixmill/foundation/vfs/VfsPathText.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/CuMakePath.h"

#include <vector>

namespace VirtualFileSystem {

namespace {

// Calls visit(begin, end) for every non-empty segment.
template <class Visit>
void ForEachSegment(const std::wstring& rest, Visit visit)
{
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = start;
        while (end < rest.size() && !CuIsSeparator(rest[end]))
            ++end;
        if (end > start)
            visit(start, end);
        start = end + 1;
    }
}

bool AllDots(const std::wstring& rest, size_t begin, size_t end) { return rest.find_first_not_of(L'.', begin) >= end; }

} // namespace

bool HasDotSegment(const std::wstring& rest)
{
    bool found = false;
    ForEachSegment(rest, [&](size_t begin, size_t end) { found = found || AllDots(rest, begin, end); });
    return found;
}

// Resolved here rather than by the general path normaliser so that leading and trailing
// dot segments, and segments right after the specifier, get the same treatment.
std::wstring SafeRest(const std::wstring& rest)
{
    if (!HasDotSegment(rest))
        return rest;
    std::vector<std::wstring> kept;
    ForEachSegment(rest, [&](size_t begin, size_t end) {
        size_t length = end - begin;
        if (!AllDots(rest, begin, end)) {
            kept.emplace_back(rest, begin, length);
        } else if (length == 2 && !kept.empty()) {
            kept.pop_back();
        } else if (length != 1) {
            // ".." at the root, or a run of three or more dots.
            throw Util::BaseException(L"Illegal path: %ls", rest.c_str());
        }
    });
    std::wstring out;
    for (const std::wstring& segment : kept)
        out += L'/' + segment;
    return out.empty() ? std::wstring(L"/") : out;
}

bool RestStaysInRoot(const std::wstring& rest)
{
    try {
        SafeRest(rest);
        return true;
    } catch (const Util::BaseException&) {
        return false;
    }
}

} // namespace VirtualFileSystem
