/*
 * Looks up one word of a font style in a fixed table, ignoring case, and gives its weight or flag
 * value. A style text has to be split into words first, since "bold italic" as a whole matches no
 * entry.
 */
#include "pipeDevices/Glyphcast/StyleWords.h"

#include <cwctype>
#include <map>

namespace glyphcast {

namespace {

// The map uses this order for lookups as well as for building, so "BOLD" finds "bold". Keys that
// differ only in case would count as one, and the later one would be dropped.
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
        });
    }
};

using StyleWordTable = std::map<std::wstring, int, NoCaseLess>;

const StyleWordTable& Table()
{
    // A function-local static: C++ fills it once even when two threads come together.
    static const StyleWordTable table{
        {L"italic", kStyleItalic},
        {L"italics", kStyleItalic},
        {L"underline", kStyleUnderline},
        {L"strikeout", kStyleStrikeout},
        {L"strikethru", kStyleStrikeout},
        {L"plain", kStylePlain},
        {L"thin", 100},
        {L"extralight", 200},
        {L"ultralight", 200},
        {L"light", 300},
        {L"normal", 400},
        {L"regular", 400},
        {L"medium", 500},
        {L"semi", 600},
        {L"semibold", 600},
        {L"demi", 600},
        {L"demibold", 600},
        {L"bold", 700},
        {L"extra", 800},
        {L"extrabold", 800},
        {L"ultra", 800},
        {L"ultrabold", 800},
        {L"heavy", 900},
        {L"black", 900},
    };
    return table;
}

} // namespace

std::optional<int> StyleWordValue(const std::wstring& word)
{
    auto found = Table().find(word);
    if (found == Table().end())
        return std::nullopt;
    return found->second;
}

} // namespace glyphcast
