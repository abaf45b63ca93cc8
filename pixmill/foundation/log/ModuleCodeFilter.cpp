/*
 * Parses a list of two-letter codes into numbers and tests each log line's opening letters against
 * them. The constructor fixes the mode and the codes, and Accept only reads them. An empty list
 * keeps every line, while a lone '+' drops every line.
 */
#include "pixmill/foundation/log/ModuleCodeFilter.h"

#include "pixmill/foundation/TextUtil.h"

#include <algorithm>
#include <cwctype>

namespace Log {
namespace {

// Lowercases both letters, so case does not matter: 'B' and 'm' give 0x626D.
uint16_t Code(wchar_t first, wchar_t second)
{
    return static_cast<uint16_t>(((std::towlower(static_cast<wint_t>(first)) & 0xFF) << 8) |
                                 (std::towlower(static_cast<wint_t>(second)) & 0xFF));
}

bool IsLetter(wchar_t c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }

} // namespace

ModuleCodeFilter::ModuleCodeFilter(const wchar_t* text)
{
    const wchar_t* p = text ? text : L"";
    if (*p == L'+') {
        m_include = true;
        ++p;
    } else if (*p == L'-') {
        ++p;
    }
    // Per item: up to two letters make a code; a third letter or an '@' after the first
    // letter voids the item; everything else is ignored.
    wchar_t letters[2] = {};
    int count = 0;
    bool voided = false;
    for (;; ++p) {
        const wchar_t c = *p;
        if (c == L',' || c == 0) {
            if (!voided && count == 2)
                m_codes.push_back(Code(letters[0], letters[1]));
            if (c == 0)
                break;
            count = 0;
            voided = false;
        } else if (IsLetter(c)) {
            if (count < 2)
                letters[count] = c;
            else
                voided = true;
            // Stops at 3, so an item with too many letters cannot count as two again.
            count = std::min(count + 1, 3);
        } else if (c == L'@' && count >= 1) {
            voided = true;
        }
    }
}

// The letter tests run left to right and stop at the terminator, so a text shorter than three
// characters is not read past its end. A line without a code counts as unmatched: "+bm" drops it,
// "-bm" keeps it.
bool ModuleCodeFilter::Accept(int32_t, const wchar_t*, const wchar_t* text)
{
    bool matched = m_untagged;
    if (text && IsLetter(text[0]) && IsLetter(text[1]) && text[2] == L':') {
        const uint16_t code = Code(text[0], text[1]);
        matched = std::find(m_codes.begin(), m_codes.end(), code) != m_codes.end();
    }
    return m_include ? matched : !matched;
}

} // namespace Log
