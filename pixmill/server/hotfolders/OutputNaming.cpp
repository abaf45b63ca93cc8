/*
 * Builds an output file name from a source path and a set of naming options. BuildName applies the
 * options as a fixed chain on one string, so each step sees what the earlier ones left: base name,
 * extension, renumbering, appended numbers, zero-filling, case. Steps that respect an extension
 * split at the last '.', so an extension added early decides where later numbers land.
 */
#include "pixmill/server/hotfolders/OutputNaming.h"

#include <cwctype>

namespace {

constexpr wchar_t kPlaceholder[] = L"\\\\filename\\\\";

// The width counts the minus sign, so -5 at width 3 gives "-05"; a number wider than the width is
// printed whole.
std::wstring Printed(long long value, int32_t width)
{
    std::wstring digits = std::to_wstring(value < 0 ? -value : value);
    if (width > 0 && static_cast<int32_t>(digits.size()) < width - (value < 0 ? 1 : 0))
        digits.insert(0, static_cast<size_t>(width - (value < 0 ? 1 : 0)) - digits.size(), L'0');
    return value < 0 ? L"-" + digits : digits;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The trailing digits read as a number, replaced by that number plus the counter at a
// width of at least as many digits as were there.
std::wstring Renumber(const std::wstring& text, int32_t counter)
{
    // "img099" with counter 1 splits into "img" and "099" and gives "img100". Without trailing
    // digits the number is 0 at width 0, so "img" with counter 5 gives "img5".
    size_t start = text.size();
    while (start > 0 && IsDigit(text[start - 1]))
        --start;
    const std::wstring digits = text.substr(start);
    long long number = 0;
    for (wchar_t c : digits)
        number = number * 10 + (c - L'0');
    return text.substr(0, start) + Printed(number + counter, static_cast<int32_t>(digits.size()));
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }
wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

} // namespace

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail)
{
    if (tail.size() > text.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(text[text.size() - tail.size() + i])) !=
            std::towlower(static_cast<wint_t>(tail[i])))
            return false;
    }
    return true;
}

std::wstring LastPathComponent(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"/\\");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring WithoutExtension(const std::wstring& name)
{
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring ExtensionOf(const std::wstring& name)
{
    // The dot goes with the extension, so WithoutExtension plus ExtensionOf gives the name back
    // unchanged; BuildName relies on this when it inserts text between them.
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

std::wstring OutputNaming::BuildName(const std::wstring& source) const
{
    std::wstring r;
    const std::wstring last = LastPathComponent(source);
    if (!templateText.empty()) {
        r = templateText;
        const size_t placeholderLength = sizeof(kPlaceholder) / sizeof(wchar_t) - 1;
        // With buildString off or an empty source the placeholder stays in the name as literal
        // text; otherwise its first occurrence alone is replaced.
        if (buildString && !source.empty() && r.size() >= placeholderLength) {
            const size_t at = r.find(kPlaceholder);
            if (at != std::wstring::npos)
                r.replace(at, placeholderLength, WithoutExtension(last));
        }
        if (stripExtension)
            r = WithoutExtension(LastPathComponent(r));
    } else {
        std::wstring name = last;
        if (!insertText.empty())
            name = WithoutExtension(last) + insertText + ExtensionOf(last);
        r = stripExtension ? WithoutExtension(name) : name;
    }
    // The extension is added as it stands, so it must bring its own dot. With
    // doNotDuplicateExtension, "a.TIF" is left alone when the extension is ".tif".
    if (!extension.empty() && !(doNotDuplicateExtension && EndsWithNoCase(r, extension)))
        r += extension;
    // This option wins when both renumber options are set. "scan009.tif" with counter 1 becomes
    // "scan010.tif" here, while renumberAtEnd turns "scan.009" into "scan.010".
    if (renumberBeforeExtension) {
        const size_t dot = r.rfind(L'.');
        r = dot == std::wstring::npos ? Renumber(r, counter) : Renumber(r.substr(0, dot), counter) + r.substr(dot);
    } else if (renumberAtEnd) {
        r = Renumber(r, counter);
    }
    if (appendNameNumber) {
        const size_t dot = r.rfind(L'.');
        // With start 1, increment 1 and width 3, counter 2 gives "003". Widening before the
        // multiplication keeps the product from overflowing 32 bits.
        const std::wstring number =
            Printed(static_cast<long long>(nameIncrement) * counter + nameStartValue, namePadWidth);
        r = dot == std::wstring::npos ? r + number : r.substr(0, dot) + number + r.substr(dot);
    }
    if (appendExtensionNumber && r.find(L'.') != std::wstring::npos)
        r += Printed(static_cast<long long>(extensionIncrement) * counter + extensionStartValue, extensionPadWidth);
    // Comes after the numbering so that appended numbers are filled too. Digits in the extension
    // count as well: at width 3 "a1.jp2" becomes "a001.jp002".
    if (padWidth > 0)
        PadNumbers(r);
    if (upperCase) {
        for (wchar_t& c : r)
            c = AsciiUpper(c);
    } else if (lowerCase) {
        for (wchar_t& c : r)
            c = AsciiLower(c);
    }
    return r;
}

void OutputNaming::PadNumbers(std::wstring& text) const
{
    std::wstring out;
    size_t i = 0;
    bool anyDigit = false;
    while (i < text.size()) {
        if (!IsDigit(text[i])) {
            out += text[i++];
            continue;
        }
        anyDigit = true;
        size_t end = i;
        while (end < text.size() && IsDigit(text[end]))
            ++end;
        // Long runs keep their own digits (the width never cuts, and no number overflows).
        std::wstring run = text.substr(i, end - i);
        // Leading zeros go first, so the width alone sets how many remain: at width 2 "0007"
        // becomes "07" and "000" becomes "00".
        const size_t firstNonZero = run.find_first_not_of(L'0');
        run = firstNonZero == std::wstring::npos ? L"0" : run.substr(firstNonZero);
        if (static_cast<int32_t>(run.size()) < padWidth)
            run.insert(0, static_cast<size_t>(padWidth) - run.size(), L'0');
        out += run;
        i = end;
    }
    if (anyDigit)
        text = out;
}
