#include "pixmill/foundation/TextUtil.h"

#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/TextConvert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>

wchar_t* CuWcsDupN(const wchar_t* text, size_t n)
{
    const size_t length = text ? (n ? wcsnlen(text, n) : std::wcslen(text)) : 0;
    wchar_t* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (copy) {
        if (length)
            std::memcpy(copy, text, length * sizeof(wchar_t));
        copy[length] = 0;
    }
    return copy;
}

std::wstring CuTrim(const wchar_t* text, bool trimRight)
{
    if (!text)
        return std::wstring();
    std::wstring_view view(text);
    size_t first = 0;
    while (first < view.size() && std::iswspace(static_cast<wint_t>(view[first])))
        ++first;
    size_t last = view.size();
    while (trimRight && last > first && std::iswspace(static_cast<wint_t>(view[last - 1])))
        --last;
    return std::wstring(view.substr(first, last - first));
}

namespace {

// The subject in UTF-8 with, for every character, the byte where it starts, so byte
// offsets of matches turn back into character positions. A pair of surrogate characters
// is one UTF-8 sequence; both halves start where it starts, so no cut falls between them.
struct Utf8Subject {
    std::string bytes;
    std::vector<size_t> starts; // one per character, then the total byte length

    explicit Utf8Subject(const std::wstring& text)
    {
        starts.reserve(text.size() + 1);
        for (size_t i = 0; i < text.size();) {
            const size_t begin = bytes.size();
            const size_t next = NextCharacterEnd(text, i);
            bytes += CuWideToUtf8String(std::wstring_view(text).substr(i, next - i));
            starts.insert(starts.end(), next - i, begin);
            i = next;
        }
        starts.push_back(bytes.size());
    }

    static size_t NextCharacterEnd(const std::wstring& text, size_t i)
    {
        const uint32_t v = static_cast<uint32_t>(text[i]);
        const bool pair = v >= 0xD800 && v <= 0xDBFF && i + 1 < text.size() &&
                          static_cast<uint32_t>(text[i + 1]) >= 0xDC00 && static_cast<uint32_t>(text[i + 1]) <= 0xDFFF;
        return i + (pair ? 2 : 1);
    }

    // The first character that starts at or after byte offset: an offset inside a
    // character's bytes counts that character to the piece before the cut.
    size_t CharacterAt(int32_t offset) const
    {
        const size_t at = static_cast<size_t>(std::max<int32_t>(offset, 0));
        return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), at) - starts.begin());
    }
};

} // namespace

int64_t CuRegexSplit(const std::wstring& text, const std::wstring& pattern, std::vector<std::wstring>& list)
{
    return Util::GuardValue<int64_t>(-1, [&] {
        CuPRegex regex;
        regex.Compile(CuWideToUtf8String(pattern).c_str());
        const Utf8Subject subject(text);
        int32_t byteAt = 0;
        size_t charAt = 0;
        for (;;) {
            const CuPRegex::MatchVector match = regex.Match(subject.bytes, byteAt);
            if (match.empty() || match[0].end == byteAt)
                break;
            const size_t cutAt = std::max(charAt, subject.CharacterAt(match[0].start));
            list.push_back(text.substr(charAt, cutAt - charAt));
            byteAt = match[0].end;
            charAt = std::max(cutAt, subject.CharacterAt(byteAt));
        }
        list.push_back(text.substr(std::min(charAt, text.size())));
        return static_cast<int64_t>(list.size());
    });
}

std::wstring CuReplaceChars(std::wstring_view text, std::initializer_list<CuCharReplacement> table)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const CuCharReplacement* found = nullptr;
        for (const CuCharReplacement& row : table)
            if (row.from == c)
                found = &row;
        if (found)
            out += found->to;
        else
            out += c;
    }
    return out;
}

int CuCompareNoCase(const wchar_t* a, const wchar_t* b)
{
    a = a ? a : L"";
    b = b ? b : L"";
    for (;; ++a, ++b) {
        const wchar_t ca = CuFoldAscii(*a);
        const wchar_t cb = CuFoldAscii(*b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
}

int32_t CuTextToLong32(const wchar_t* text)
{
    if (!text)
        return 0;
    // A 64-bit long holds every 32-bit overflow; wcstol itself saturates far beyond that.
    const long value = std::wcstol(text, nullptr, 0);
    return static_cast<int32_t>(
        std::clamp<long>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
