/*
 * Turns selection text into child indexes and supplies the parameters that carry such text. A list
 * is cut at commas, and each item is tried as a numeric range, then as a wildcard, then as an
 * exact name, then as a plain number; the picks are collected in one vector in that order of
 * items. FirstSelectedIndex is a separate, purely numeric path that computes its answer without
 * building a list. Both paths limit their work by the child count and share the same number reader
 * and descending clamp.
 */
#include "pixmill/media/model/SelectionList.h"

#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "sdk/OxSDK_Errors.h"

#include <climits>
#include <string_view>

namespace {

// The kParamTypeEnd row marks the end of the table, so new rows go above it; a new synonym also
// needs an entry in kSelectionLookupOrder to be read.
const ParamTableEntry kSelectionParams[] = {
    {kParamTypeText, L"Select", 0, 0, 0, nullptr, nullptr, kParamFlagUndocumented},
    {kParamTypeText, L"Layers", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Layer", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Frame", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Track", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Tracks", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

// The order in which the synonyms are looked at ("Tracks" before "Track").
const wchar_t* const kSelectionLookupOrder[] = {L"Select", L"Layers", L"Layer", L"Frames",
                                                L"Frame",  L"Tracks", L"Track"};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsBlankOrTab(wchar_t c) { return c == L' ' || c == L'\t'; }

// Base detection as selection texts write numbers: a leading 0 makes the digits octal
// (reading stops at 8 or 9), others are decimal. An optional sign is read when allowed.
// The value saturates at the 32-bit limits, so no text can make a walk overflow.
int64_t ReadNumber(std::wstring_view text, bool allowSign)
{
    size_t i = 0;
    bool negative = false;
    if (allowSign && i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // "010" gives 8, "12" gives 12, and "09" gives 0 because reading stops at the 9.
    const int base = (i < text.size() && text[i] == L'0') ? 8 : 10;
    // The value is built as a magnitude, and the negative limit is one larger. Widening before the
    // minus matters, since INT32_MIN has no positive 32-bit counterpart.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c < L'0' || c >= L'0' + base)
            break;
        value = value * base + (c - L'0');
        // Stopping here keeps the value below 2^31 before each multiplication, so the 64-bit
        // arithmetic cannot overflow however many digits follow.
        if (value >= limit) {
            value = limit;
            break;
        }
    }
    return negative ? -value : value;
}

// Widening byte by byte is enough because the callers pass digit groups cut out by the range
// patterns.
int64_t ReadNumber(std::string_view ascii) { return ReadNumber(std::wstring(ascii.begin(), ascii.end()), false); }

// The largest member of start, start - step, ... that lies below count: a descending walk
// that begins far above the children gives the same members without the steps between.
int64_t ClampDescendingStart(int64_t start, int64_t step, int64_t count)
{
    const int64_t highest = count - 1;
    if (start <= highest)
        return start;
    // Rounds the number of skipped steps up, so the result lands at or below the highest index.
    // With start 10, step 3 and count 5 it skips (10 - 4 + 2) / 3 = 2 steps and returns 4, a
    // member of 10, 7, 4. The step must be positive.
    const int64_t steps = (start - highest + step - 1) / step;
    return start - steps * step;
}

std::wstring TrimBlanks(const std::wstring& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlankOrTab(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrTab(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A missing function and a null name both become the empty string, so callers can compare or
// convert the result without a check.
const wchar_t* ChildName(SelectionNameFunction names, void* context, int64_t index)
{
    const wchar_t* name = names ? names(index, context) : nullptr;
    return name ? name : L"";
}

bool CountsFromOne(const uint32_t* options) { return options && (*options & kSelectionCountFromOne); }

// Drops indexes outside the children, such as the -1 that a 0 becomes when counting from one.
void Append(std::vector<int32_t>& out, int64_t index, int64_t count)
{
    if (index >= 0 && index < count)
        out.push_back(static_cast<int32_t>(index));
}

const CuPRegex& RangeWithStepPattern()
{
    // Compiled once, on first use, and shared by later calls. The end may be left out but the step
    // may not: "4--2" matches with an empty middle group.
    static const CuPRegex pattern = [] {
        CuPRegex made;
        made.Compile("^(\\d+)-(\\d*)-(\\d+)$");
        return made;
    }();
    return pattern;
}

const CuPRegex& RangePattern()
{
    static const CuPRegex pattern = [] {
        CuPRegex made;
        made.Compile("^(\\d+)-(\\d*)$");
        return made;
    }();
    return pattern;
}

// A group that is absent or took no part gives an empty view, so the two-number pattern needs no
// special case for its step. The view points into subject, which must outlive it.
std::string_view Group(const std::string& subject, const CuPRegex::MatchVector& match, size_t index)
{
    if (index >= match.size() || match[index].start < 0)
        return {};
    return std::string_view(subject).substr(static_cast<size_t>(match[index].start),
                                            static_cast<size_t>(match[index].end - match[index].start));
}

void AppendRange(const std::string& utf8, const CuPRegex::MatchVector& match, std::vector<int32_t>& out, int64_t count,
                 bool fromOne)
{
    const std::string_view endText = Group(utf8, match, 2);
    const std::string_view stepText = Group(utf8, match, 3);
    int64_t start = ReadNumber(Group(utf8, match, 1));
    int64_t end = endText.empty() ? count - 1 : ReadNumber(endText);
    int64_t step = stepText.empty() ? 1 : ReadNumber(stepText);
    // A zero step would divide by zero in the clamp and keep the loops below from advancing.
    if (step == 0)
        step = 1;
    if (fromOne) {
        --start;
        // An open end is already the zero-based last index, so only a written end is shifted.
        if (!endText.empty())
            --end;
    }
    // "4-0-2" with five children walks 4, 2, 0. The end may be -1 after the shift, so this walk
    // goes through Append.
    if (start > end) {
        for (int64_t v = ClampDescendingStart(start, step, count); v >= end; v -= step)
            Append(out, v, count);
        return;
    }
    // Only a start of 0 counted from one gets here, as -1. One step is at least 1, so a single
    // addition suffices and keeps the rhythm: "0-4-2" gives 1, 3.
    if (start < 0)
        start += step;
    // The end is cut only after the direction is chosen; done earlier, "7-9" with five children
    // would look descending and pick index 4 instead of nothing.
    if (end >= count)
        end = count - 1;
    for (int64_t v = start; v <= end; v += step)
        out.push_back(static_cast<int32_t>(v));
}

void AppendMatchingNames(const std::string& pattern, std::vector<int32_t>& out, int64_t count,
                         SelectionNameFunction names, void* context)
{
    CuPRegex regex;
    regex.Compile(pattern.c_str());
    // Every child is tried, so one item can pick several; unnamed children are matched as empty
    // text, which "*" accepts.
    for (int64_t i = 0; i < count; ++i)
        if (!regex.Match(CuWideToUtf8String(ChildName(names, context, i)), 0).empty())
            out.push_back(static_cast<int32_t>(i));
}

void AppendNameOrNumber(const std::wstring& piece, std::vector<int32_t>& out, int64_t count,
                        SelectionNameFunction names, void* context, bool fromOne)
{
    bool wildcard = false;
    const std::string pattern = WildcardRegex(CuWideToUtf8String(piece), &wildcard);
    if (wildcard) {
        AppendMatchingNames(pattern, out, count, names, context);
        return;
    }
    // A name wins over a number: a layer named "3" is picked by the item 3.
    for (int64_t i = 0; i < count; ++i) {
        // Only the first child of that name is picked, unlike a wildcard, which takes all that
        // match.
        if (CuCompareNoCase(ChildName(names, context, i), piece.c_str()) == 0) {
            out.push_back(static_cast<int32_t>(i));
            return;
        }
    }
    // Text with any other character picks nothing, so "3a" is not read as 3.
    for (wchar_t c : piece)
        if (!IsDigit(c))
            return;
    Append(out, ReadNumber(piece, false) - (fromOne ? 1 : 0), count);
}

} // namespace

void ParseSelectionItem(const std::wstring& item, std::vector<int32_t>& out, int64_t count, SelectionNameFunction names,
                        void* context, const uint32_t* options)
{
    const std::wstring piece = TrimBlanks(item);
    const bool fromOne = CountsFromOne(options);
    const std::string utf8 = CuWideToUtf8String(piece);
    // Ranges are tested before names, so a layer called "1-2" is not found by the item 1-2.
    CuPRegex::MatchVector match = RangeWithStepPattern().Match(utf8, 0);
    if (match.empty())
        match = RangePattern().Match(utf8, 0);
    if (!match.empty())
        AppendRange(utf8, match, out, count, fromOne);
    else
        AppendNameOrNumber(piece, out, count, names, context, fromOne);
}

std::vector<int32_t> ParseSelectionList(const std::wstring& list, int64_t count, SelectionNameFunction names,
                                        void* context, const uint32_t* options)
{
    std::vector<int32_t> picked;
    size_t begin = 0;
    for (;;) {
        const size_t comma = list.find(L',', begin);
        const size_t end = comma == std::wstring::npos ? list.size() : comma;
        // Empty items, as in "1,,3" or after a trailing comma, are skipped. Commas have no escape,
        // so a name containing one is split.
        if (end > begin)
            ParseSelectionItem(list.substr(begin, end - begin), picked, count, names, context, options);
        if (comma == std::wstring::npos)
            break;
        begin = comma + 1;
    }
    return picked;
}

int64_t FirstSelectedIndex(int64_t count, const std::wstring& item)
{
    // A leading minus counts as a range dash, so "-3" is a range without a start, not a negative
    // number.
    const size_t dash = item.find(L'-');
    if (dash == std::wstring::npos) {
        const int64_t n = ReadNumber(item, true);
        return n >= 0 && n < count ? n : -1;
    }
    const std::wstring_view rest = std::wstring_view(item).substr(dash + 1);
    const size_t secondDash = rest.find(L'-');
    const std::wstring_view startText = std::wstring_view(item).substr(0, dash);
    const std::wstring_view endText = rest.substr(0, secondDash);
    const std::wstring_view stepText =
        secondDash == std::wstring_view::npos ? std::wstring_view() : rest.substr(secondDash + 1);

    // The missing start stays negative, so an ascending range without one yields -1.
    const int64_t start = startText.empty() ? INT32_MIN : ReadNumber(startText, true);
    int64_t end = endText.empty() ? INT32_MAX : ReadNumber(endText, true);
    int64_t step = stepText.empty() ? 1 : ReadNumber(stepText, true);
    // Must come before the clamp below, which divides by the step.
    if (step == 0)
        step = 1;
    // A walk with a negative step would never pass its end.
    if (step < 0)
        return -1;
    if (start <= end) {
        if (end >= count)
            end = count - 1;
        return start >= 0 && start <= end ? start : -1;
    }
    // For "9-0-2" with five children the walk 9, 7, 5, 3 first enters the children at 3. "9-6"
    // clamps to 4, below its end, and gives -1.
    const int64_t first = ClampDescendingStart(start, step, count);
    return first >= end && first >= 0 ? first : -1;
}

const ParamTableEntry* SelectionParamTable() { return kSelectionParams; }

int DeclareSelectionParams(ParamSet* set)
{
    if (!set)
        return kErrParameterBad;
    return DeclareParameters(set, kSelectionParams);
}

std::wstring SelectionTextFromParams(const ParamSet* set)
{
    for (const wchar_t* name : kSelectionLookupOrder) {
        const wchar_t* text = nullptr;
        // An empty value does not hide a later synonym: with Select empty and Layer "2", the
        // result is "2".
        if (ParamSetFindText(set, name, &text) && text && *text)
            return text;
    }
    return std::wstring();
}

// "Back*" becomes "^Back.*$", so the whole name has to match. Working on bytes is sound because
// neither special character occurs inside a multi-byte UTF-8 sequence.
std::string WildcardRegex(std::string_view utf8, bool* wildcard)
{
    std::string pattern = "^";
    bool sawStar = false;
    for (size_t i = 0; i < utf8.size(); ++i) {
        // The backslash itself is dropped and the character after it is consumed here, so an
        // escaped star does not set sawStar; a backslash at the very end adds nothing.
        if (utf8[i] == '\\') {
            if (i + 1 < utf8.size())
                pattern += utf8[++i];
        } else if (utf8[i] == '*') {
            pattern += ".*";
            sawStar = true;
        } else {
            pattern += utf8[i];
        }
    }
    if (wildcard)
        *wildcard = sawStar;
    return pattern + "$";
}
