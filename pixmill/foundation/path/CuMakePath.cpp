#include "pixmill/foundation/path/CuMakePath.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/path/NativePath.h"

#include <cwctype>
#include <unistd.h>
#include <vector>

namespace {

bool IsSpecifierStart(wchar_t ch) { return ch == L'_' || std::iswalpha(static_cast<wint_t>(ch)); }
bool IsSpecifierChar(wchar_t ch) { return ch == L'_' || std::iswalnum(static_cast<wint_t>(ch)); }

std::wstring CurrentDirectory()
{
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return L".";
        buffer.resize(buffer.size() * 2);
    }
    return CuWidePath(buffer.data());
}

// Builds the result in one pass over the text.
class PathBuilder {
public:
    PathBuilder(const wchar_t* text, bool makeAbsolute, wchar_t separator) : m_text(text), m_separator(separator)
    {
        AddPrefix(makeAbsolute);
    }

    std::wstring Build()
    {
        for (; *m_text; ++m_text)
            Scan(*m_text);
        Finish();
        return std::move(m_result);
    }

private:
    void AddPrefix(bool makeAbsolute)
    {
        if (CuIsSeparator(m_text[0]) || CuSkipSpecifier(m_text))
            return;
        if (makeAbsolute) {
            m_result = CurrentDirectory();
            if (m_result.empty() || !CuIsSeparator(m_result.back()))
                m_result += m_separator;
        } else {
            m_result += m_separator;
        }
        // The added separator starts the first segment, so a leading "." or ".." is a dot segment.
        m_atSegmentStart = true;
    }

    // A leading "//" is no network path on Linux: it collapses like any other run.
    void Scan(wchar_t ch)
    {
        if (CuIsSeparator(ch)) {
            if (m_afterSeparator)
                return;
            ResolveSegment();
            m_result += m_separator;
            m_afterSeparator = true;
            m_dots = 0;
            m_atSegmentStart = true;
        } else if (ch == L':') {
            m_result += ch;
            m_afterSeparator = false;
            m_dots = 0;
            // "write:.." climbs as "write:/.." does.
            m_atSegmentStart = true;
        } else if (ch == L'.' && (m_atSegmentStart || m_dots > 0)) {
            m_result += ch;
            ++m_dots;
            m_afterSeparator = false;
            m_atSegmentStart = false;
        } else {
            m_result += ch;
            m_dots = 0;
            m_afterSeparator = false;
            m_atSegmentStart = false;
        }
    }

    // Called at a separator that ends a segment of m_dots dots (0: an ordinary name).
    void ResolveSegment()
    {
        if (m_dots == 1) {
            // Drop the dot and the separator before it; a specifier's colon stays.
            m_result.pop_back();
            if (!m_result.empty() && CuIsSeparator(m_result.back()))
                m_result.pop_back();
        } else if (m_dots == 2) {
            RemovePreviousSegment();
        } else if (m_dots > 2) {
            Refuse();
        }
    }

    // The result ends with <separator>.. ; cut back to the separator (or specifier colon)
    // before the previous segment. With no previous segment the path would climb above
    // its root.
    void RemovePreviousSegment()
    {
        if (m_result.size() <= 3)
            Refuse();
        const size_t dotsSeparator = m_result.size() - 3;
        size_t start = dotsSeparator;
        while (start > 0 && !CuIsSeparator(m_result[start - 1]) && m_result[start - 1] != L':')
            --start;
        if (start == dotsSeparator || start == 0)
            Refuse();
        // A separator before the segment goes (the caller appends one again); a colon stays.
        m_result.resize(CuIsSeparator(m_result[start - 1]) ? start - 1 : start);
    }

    // The argument is the rest of the input after the segment that climbs out.
    [[noreturn]] void Refuse() { throw Util::BaseException(L"Illegal path: %ls", *m_text ? m_text + 1 : m_text); }

    void Finish()
    {
        // A trailing "." or ".." is a segment like any other.
        ResolveSegment();
        if (m_result.empty() || m_result.back() == L':')
            m_result += m_separator;
        else if (m_result.size() > 1 && m_result.back() == m_separator)
            m_result.pop_back();
    }

    const wchar_t* m_text;
    wchar_t m_separator;
    std::wstring m_result;
    bool m_afterSeparator = false;
    bool m_atSegmentStart = false;
    int m_dots = 0;
};

} // namespace

const wchar_t* CuSkipSpecifier(const wchar_t* text)
{
    if (!text || !IsSpecifierStart(text[0]))
        return nullptr;
    const wchar_t* p = text + 1;
    while (IsSpecifierChar(*p))
        ++p;
    return *p == L':' ? p + 1 : nullptr;
}

std::wstring CuMakePath(const wchar_t* text, bool makeAbsolute, wchar_t separator)
{
    if (!text)
        return std::wstring();
    return PathBuilder(text, makeAbsolute, separator).Build();
}
