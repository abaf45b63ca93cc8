/*
 * Builds the argument list for one dcraw run from a filled set of read options. ReadArguments
 * drives it: -c comes first, then the flags and numbers the options call for, then the screened
 * free text, then the path, and the total is counted last. Free text is held against a fixed table
 * of options, each with its count and range of numbers. A failed check throws an ArgumentError, so
 * a caller gets a whole list or none.
 */
#include "pipeDevices/Sensorgrain/DcrawArguments.h"

#include "sdk/glue/ChildProcess.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace sensorgrain {

namespace {

// Every number the vector holds fits a text of this length.
constexpr size_t kMaxNumberText = 32;

// dcraw's options a request may pass on, with the count of numbers each takes. Left out:
// those that read or change a file (-P, -K, -p, -z); -o takes a number only, since a
// word there names a profile file.
// Each number lies in the range dcraw documents (-H 0-9, -q 0-3, -o 0-6, -t 0-7 or a
// quarter turn in degrees); where it documents none, in one that covers every sensible
// value and bounds the work: -m repeats a median filter over the whole picture per pass.
struct PassOption {
    wchar_t letter;
    int numbers;
    // Both bounds are inclusive. An option that takes no numbers leaves them at 0, and they are
    // then never read.
    double least = 0;
    double most = 0;
};
constexpr PassOption kPassOptions[] = {
    {L'v', 0},           {L'c', 0},           {L'e', 0},           {L'i', 0},       {L'w', 0},
    {L'a', 0},           {L'A', 4, 0, 65535}, {L'r', 4, 0, 1000},  {L'M', 0},       {L'C', 2, 0.5, 2},
    {L'k', 1, 0, 65535}, {L'S', 1, 0, 65535}, {L'n', 1, 0, 10000}, {L'H', 1, 0, 9}, {L't', 1, 0, 270},
    {L'o', 1, 0, 6},     {L'd', 0},           {L'D', 0},           {L'j', 0},       {L'W', 0},
    {L'b', 1, 0, 64},    {L'g', 2, 0, 100},   {L'q', 1, 0, 3},     {L'h', 0},       {L'f', 0},
    {L'm', 1, 0, 10},    {L's', 1, 0, 1000},  {L'6', 0},           {L'4', 0},       {L'T', 0},
};

// Matches exactly two characters, a sign and a listed letter, case included: -h and -H are
// different entries. A joined form such as -q3 finds nothing, and the caller refuses it.
const PassOption* FindOption(const std::wstring& piece)
{
    if (piece.size() != 2 || (piece[0] != L'-' && piece[0] != L'+'))
        return nullptr;
    for (const PassOption& option : kPassOptions)
        if (option.letter == piece[1])
            return &option;
    return nullptr;
}

// A decimal number, with a sign and a fraction allowed.
bool IsNumber(const std::wstring& piece)
{
    // Steps over one leading sign. The table's lower bounds are all 0 or more, so -3 passes here
    // and fails the range check in ScreenPassThrough.
    size_t at = piece.empty() || (piece[0] != L'-' && piece[0] != L'+') ? 0 : 1;
    size_t digits = 0;
    bool point = false;
    for (; at < piece.size(); ++at) {
        // The test against 128 keeps out digits of other scripts. Letters fail too, so 1e5, 0x10,
        // inf and nan are no numbers here.
        if (std::iswdigit(piece[at]) && piece[at] < 128)
            ++digits;
        else if (piece[at] == L'.' && !point)
            point = true;
        else
            return false;
    }
    return digits > 0;
}

std::wstring FormatNumber(double value)
{
    wchar_t text[32];
    std::swprintf(text, 32, L"%g", value);
    return text;
}

[[noreturn]] void Refuse(const std::wstring& piece)
{
    throw ArgumentError{L"Sensorgrain: the dcraw argument '" + piece + L"' is not allowed"};
}

std::vector<std::wstring> SplitAtWhiteSpace(const std::wstring& text)
{
    std::vector<std::wstring> pieces;
    std::wstring piece;
    for (wchar_t c : text) {
        if (std::iswspace(c)) {
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            // The move leaves piece in an unspecified state, so it must be emptied before the next
            // one is built.
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

void AddFlag(std::vector<std::wstring>* arguments, bool on, const wchar_t* flag)
{
    if (on)
        arguments->emplace_back(flag);
}

// Without hasBrighten nothing is added. With brighten on, -b appears only if a brightness was
// given. With brighten off, -W stops dcraw's automatic brightening and -b follows in every case,
// with the default 1.72 if the request gave no number.
void AddBrightness(std::vector<std::wstring>* arguments, const RawReadOptions& options)
{
    if (!options.hasBrighten)
        return;
    if (options.brighten) {
        if (options.hasBrightness) {
            arguments->emplace_back(L"-b");
            arguments->push_back(FormatFixed(options.brightness));
        }
        return;
    }
    arguments->emplace_back(L"-W");
    arguments->emplace_back(L"-b");
    arguments->push_back(FormatFixed(options.brightness));
}

} // namespace

std::wstring FormatFixed(double value)
{
    // The largest double has 309 digits before the point; sign, point and eight decimals bring it
    // to 319 characters. The clamp below also covers a negative result from snprintf.
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%.8f", value);
    return std::wstring(text, text + std::min<int>(std::max(length, 0), int(sizeof text) - 1));
}

std::wstring FormatInt(int value) { return std::to_wstring(value); }

std::vector<std::wstring> ScreenPassThrough(const std::wstring& text)
{
    std::vector<std::wstring> pieces = SplitAtWhiteSpace(text);
    // Each pass starts at an option and leaves at just past its last number, so numbers are never
    // looked up as options. For "-C 1 0.9 -v" at goes 0, 3, 4.
    for (size_t at = 0; at < pieces.size();) {
        const PassOption* option = FindOption(pieces[at]);
        if (!option)
            Refuse(pieces[at]);
        ++at;
        for (int n = 0; n < option->numbers; ++n, ++at) {
            // at and n grow together, so at - 1 - n leads back to the option: for "-r 1 2" the
            // third number is missed at 3 with n at 2, which gives 0.
            if (at >= pieces.size())
                throw ArgumentError{L"Sensorgrain: the dcraw argument '" + pieces[at - 1 - n] + L"' lacks its numbers"};
            if (!IsNumber(pieces[at]))
                Refuse(pieces[at]);
            const double value = std::wcstod(pieces[at].c_str(), nullptr);
            if (value < option->least || value > option->most)
                throw ArgumentError{L"Sensorgrain: the dcraw argument '" + pieces[at - 1 - n] + L" " + pieces[at] +
                                    L"' is out of range (" + FormatNumber(option->least) + L" to " +
                                    FormatNumber(option->most) + L")"};
        }
    }
    return pieces;
}

std::vector<std::wstring> WhiteBalanceMultipliers(const std::wstring& text)
{
    std::vector<std::wstring> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(L',', start);
        const std::wstring field = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        wchar_t* end = nullptr;
        const double value = std::wcstod(field.c_str(), &end);
        const bool read = end && end != field.c_str();
        while (end && std::iswspace(*end))
            ++end;
        // White space may surround a number, but nothing else may. An empty field, as in "1,,1,1",
        // counts as not read, and the size test turns away a fifth field before it is stored.
        if (!read || *end || !std::isfinite(value) || value < 0 || out.size() == 4)
            throw ArgumentError{L"Sensorgrain: AdjustWhiteBalance takes four numbers separated by commas"};
        out.push_back(FormatFixed(value));
        // The point and eight decimals take nine characters, which leaves 23 for whole digits:
        // 1e22 passes with exactly 32, 1e24 is refused.
        if (out.back().size() > kMaxNumberText)
            throw ArgumentError{L"Sensorgrain: AdjustWhiteBalance takes four numbers separated by commas"};
        if (comma == std::wstring::npos)
            break;
        start = comma + 1;
    }
    if (out.size() != 4)
        throw ArgumentError{L"Sensorgrain: AdjustWhiteBalance takes four numbers separated by commas"};
    return out;
}

std::vector<std::wstring> ReadArguments(const RawReadOptions& options, const std::wstring& path)
{
    std::vector<std::wstring> arguments{L"-c"};
    AddFlag(&arguments, options.halfSize, L"-h");
    AddFlag(&arguments, options.thumbnail, L"-e");
    AddFlag(&arguments, options.fourColorInterpolate, L"-f");
    AddFlag(&arguments, options.noStretchRotateRaw, L"-j");
    AddFlag(&arguments, options.docMode, L"-d");
    AddFlag(&arguments, options.docModeNoScaling, L"-D");
    arguments.emplace_back(options.useEmbeddedMatrix ? L"+M" : L"-M");
    AddBrightness(&arguments, options);
    AddFlag(&arguments, options.whiteBalance == 1, L"-a");
    AddFlag(&arguments, options.whiteBalance == 2, L"-w");
    if (options.hasBlackPoint) {
        arguments.emplace_back(L"-k");
        arguments.push_back(FormatFixed(options.blackPoint));
    }
    if (options.hasAdjustWhiteBalance) {
        arguments.emplace_back(L"-r");
        for (std::wstring& multiplier : WhiteBalanceMultipliers(options.adjustWhiteBalance))
            arguments.push_back(std::move(multiplier));
    }
    // The flag beside each number decides, not its value, so a default such as -1 for the quality
    // is not passed on.
    const std::pair<bool, std::pair<const wchar_t*, int>> numbers[] = {
        {options.hasInterpolationQuality, {L"-q", options.interpolationQuality}},
        {options.hasHighlightMode, {L"-H", options.highlightMode}},
        {options.hasSelect, {L"-s", options.select}},
        {options.hasNoiseThreshold, {L"-n", options.noiseThreshold}},
    };
    for (const auto& [given, option] : numbers) {
        if (!given)
            continue;
        arguments.emplace_back(option.first);
        arguments.push_back(FormatInt(option.second));
    }
    // Comes after the named parameters: dcraw reads from left to right, so a -q here replaces an
    // earlier one.
    if (options.hasPassThrough)
        for (std::wstring& piece : ScreenPassThrough(options.passThrough))
            arguments.push_back(std::move(piece));
    arguments.push_back(Util::ChildProcess::PathArgument(path));
    // Checked at the end because PassThrough can add many pieces; -c and the path count towards
    // the limit too.
    if (arguments.size() > kMaxArguments)
        throw ArgumentError{L"Sensorgrain: too many dcraw arguments (" + std::to_wstring(arguments.size()) +
                            L", at most " + std::to_wstring(kMaxArguments) + L")"};
    return arguments;
}

} // namespace sensorgrain
