/*
 * Keeps a set's parameter declarations in name order and uses them for three jobs: finding a
 * declaration, turning supplied text into typed values, and writing the usage lines. The
 * declarations must be merged first, because validation and usage both walk that sorted list and
 * lookups search it by halves. During validation each declared name is matched to its supplied
 * value, and the declared type picks a function from a table that converts the text and tests
 * percentages and ranges. The first failure stops the walk, leaving a reason text for most errors.
 */
#include "pixmill/media/model/ParamTable.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/media/model/RasterType.h"
#include "sdk/OxSDK_Errors.h"

#include <algorithm>
#include <cwchar>

namespace {

// Compares without the "!" and without regard to case, so "!name" and "Name" land on the same
// spot. Every search and insertion has to use this same ordering.
bool DeclarationLess(const ParamTableEntry* entry, const wchar_t* name)
{
    return CuCompareNoCase(ParamDeclaredName(entry), name) < 0;
}

// Gives the first declaration not less than the name, which may be a different name or the end.
// Callers therefore test for both before they use the result.
ParamSet::Declarations::const_iterator LowerBound(const ParamSet::Declarations& declarations, const wchar_t* name)
{
    return std::lower_bound(declarations.begin(), declarations.end(), name, DeclarationLess);
}

// Takes off one "!" at most and passes null through, which lets findDeclaration detect a null name
// afterwards.
const wchar_t* SkipRequiredMark(const wchar_t* name) { return (name && *name == L'!') ? name + 1 : name; }

} // namespace

const wchar_t* ParamDeclaredName(const ParamTableEntry* entry)
{
    const wchar_t* name = SkipRequiredMark(entry->name);
    return name ? name : L"";
}

bool ParamIsRequired(const ParamTableEntry* entry) { return entry->name && entry->name[0] == L'!'; }

// ---------------------------------------------------------------------------------
// Declarations

int DeclareParameters(ParamSet* set, const ParamTableEntry* table)
{
    // The set keeps pointers to the rows, not copies, so a table has to outlive every set it was
    // merged into.
    if (!set || !table)
        return kErrParameterBad;
    ParamSet::Declarations& declarations = set->declarations();
    for (const ParamTableEntry* row = table; row->type != kParamTypeEnd; ++row) {
        const wchar_t* name = ParamDeclaredName(row);
        if (!row->name || row->name[0] == 0)
            return kErrParameterNameMissing;
        // Searching for each row keeps the list sorted after every insertion, so a table's rows
        // may come in any order. The replacing row also brings its own "!" mark: "Size" merged
        // over "!Size" makes the parameter optional.
        auto at = LowerBound(declarations, name);
        if (at != declarations.end() && CuCompareNoCase(ParamDeclaredName(*at), name) == 0)
            declarations[static_cast<size_t>(at - declarations.begin())] = row;
        else
            declarations.insert(at, row);
    }
    return 0;
}

const ParamTableEntry* ParamSet::findDeclaration(const wchar_t* name) const
{
    // A caller may pass the name as written in a table, so "!Size" and "size" find the same
    // declaration.
    name = SkipRequiredMark(name);
    if (!name)
        return nullptr;
    auto at = LowerBound(declarations_, name);
    if (at != declarations_.end() && CuCompareNoCase(ParamDeclaredName(*at), name) == 0)
        return *at;
    return nullptr;
}

double ParamSet::declaredDefault(const wchar_t* name) const
{
    // Zero is returned both for an undeclared name and for a declared default of zero; use
    // findDeclaration where the difference matters.
    const ParamTableEntry* entry = findDeclaration(name);
    return entry ? entry->defaultValue : 0;
}

// ---------------------------------------------------------------------------------
// Validation of one value

namespace {

void SetMessage(std::wstring* message, std::wstring text)
{
    if (message)
        *message = std::move(text);
}

// Equal bounds mean that no range was declared, so a row with 0 and 0 accepts every value. As a
// result a range cannot be used to pin a parameter to one single value.
bool HasRange(const ParamTableEntry* d) { return d->minimum != d->maximum; }

bool EndsInPercent(const std::wstring& text) { return !text.empty() && text.back() == L'%'; }

// The percentage rules shared by the float, integer and 64-bit types. Answers
// -1 when the text is no percentage (the range test follows), else 0 or 13.
int CheckPercent(ParamValue* value, const ParamTableEntry* d, bool negative, std::wstring* message)
{
    // Only the last character decides. The caller has already stored the number in front of the
    // sign, so "50%" arrives here with 50 in the value, and this function adds just the mark.
    if (!EndsInPercent(value->text))
        return -1;
    if (!(d->flags & kParamFlagPercentAllowed)) {
        SetMessage(message,
                   WStringFormatted(L"Parameter \"%ls\" cannot be specified as a percentage", ParamDeclaredName(d)));
        return kErrParameterBad;
    }
    if (negative) {
        SetMessage(message, L"Percentage values must be greater than or equal to zero");
        return kErrParameterBad;
    }
    // Answering 0 makes the caller return at once, before its range test, since the declared
    // bounds apply to absolute values. With a range of 0 to 100 and percentages allowed, "150%"
    // passes while "150" is refused.
    value->flags |= kParamValuePercent;
    return 0;
}

std::wstring RangePrefix(const ParamTableEntry* d)
{
    return WStringFormatted(L"Parameter \"%ls\" must be in the range ", ParamDeclaredName(d));
}

// A text no number reader takes whole ("high", "12px", "NaN") would read as 0 or as its
// leading digits; it is refused with its name and text instead.
bool RefusedAsNoNumber(const ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (ParamTextIsNumber(value->text.c_str()))
        return false;
    SetMessage(message, WStringFormatted(L"Parameter \"%ls\" is \"%ls\", which is not a number", ParamDeclaredName(d),
                                         value->text.c_str()));
    return true;
}

int ValidateBool(ParamValue* value, const ParamTableEntry*, std::wstring*)
{
    value->integer = static_cast<int8_t>(ParamTextToBool(value->text.c_str()));
    return 0;
}

// Serves both text types, 2 and 7. The supplied text is already the final value, so there is
// nothing to convert or refuse.
int ValidateText(ParamValue*, const ParamTableEntry*, std::wstring*) { return 0; }

int ValidateFloat(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (RefusedAsNoNumber(value, d, message))
        return kErrParameterBad;
    // The reader stops at the first character that does not fit, so a trailing "%" does no harm
    // here and is judged in the next step.
    value->real = ParamTextToDouble(value->text.c_str());
    int percent = CheckPercent(value, d, value->real < 0, message);
    if (percent >= 0)
        return percent;
    if (HasRange(d) && (value->real > d->maximum || value->real < d->minimum)) {
        SetMessage(message, RangePrefix(d) + WStringFormatted(L"[%f .. %f]", d->minimum, d->maximum));
        return kErrParameterBad;
    }
    return 0;
}

int ValidateIntList(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    IntListPtr list;
    int result = ParseIntList(value->text.c_str(), list);
    // The old list goes before the result is looked at, so a value that fails a second validation
    // does not keep the list of the first one.
    value->list.reset();
    if (result == kErrInsufficientMemory)
        SetMessage(message, CuGetErrorText(kErrInsufficientMemory));
    // The parser's code is passed on as it is, so running out of memory stays distinguishable from
    // bad syntax.
    if (result != 0)
        return result;
    // The test runs on the expanded numbers, not on the written ranges. "1-3,7" becomes 1, 2, 3,
    // 7, so bounds of 1 to 5 refuse it at the 7, and the local list is freed on return.
    if (HasRange(d)) {
        for (int32_t i = 0; i < list->count; ++i) {
            double v = list->values[i];
            if (v < d->minimum || v > d->maximum) {
                SetMessage(message, WStringFormatted(L"Parameter \"%ls\" is out of range", ParamDeclaredName(d)));
                return kErrParameterBad;
            }
        }
    }
    value->list = std::move(list);
    return 0;
}

int ValidateInt(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (RefusedAsNoNumber(value, d, message))
        return kErrParameterBad;
    // The number reader would turn "true" into 0, so the word is translated first. "false" needs
    // no such step because it reads as 0 anyway.
    int v = CuCompareNoCase(value->text.c_str(), L"true") == 0 ? 1 : ParamTextToInt(value->text.c_str());
    value->integer = v;
    int percent = CheckPercent(value, d, v < 0, message);
    if (percent >= 0)
        return percent;
    if (HasRange(d)) {
        // The bounds are cut toward zero before the comparison, so the message shows exactly the
        // limits that were applied. Bounds of -0.5 and 2.9 become 0 and 2, which refuses both -1
        // and 3.
        int low = ParamDoubleToInt(d->minimum);
        int high = ParamDoubleToInt(d->maximum);
        if (v < low || v > high) {
            SetMessage(message, RangePrefix(d) + WStringFormatted(L"[%d .. %d]", low, high));
            return kErrParameterBad;
        }
    }
    return 0;
}

// The list must not be null; ValidateEnum has checked that before it gets here. The names are
// quoted for an error message, as in "Fit","Fill", while EnumNames writes them bare for the usage
// text.
std::wstring EnumChoices(const ParamEnumItem* items)
{
    std::wstring text;
    for (const ParamEnumItem* item = items; item->name; ++item) {
        if (item != items)
            text += L',';
        text += L'"';
        text += item->name;
        text += L'"';
    }
    return text;
}

int ValidateEnum(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (!d->enumList) {
        SetMessage(message,
                   WStringFormatted(L"Parameter \"%ls\" is missing a selection list. Please contact technical support.",
                                    ParamDeclaredName(d)));
        return kErrParameterBad;
    }
    // Minus one stands for "no match", so a selection list can only offer values that are zero or
    // more as 32-bit integers. The first name that matches without regard to case wins.
    int v = -1;
    for (const ParamEnumItem* item = d->enumList; item->name; ++item) {
        if (CuCompareNoCase(item->name, value->text.c_str()) == 0) {
            v = static_cast<int32_t>(static_cast<uint32_t>(item->value));
            break;
        }
    }
    if (v < 0) {
        SetMessage(message, WStringFormatted(L"Parameter \"%ls\" contains \"%ls\". It must contain one of: ",
                                             ParamDeclaredName(d), value->text.c_str()) +
                                EnumChoices(d->enumList));
        return kErrParameterBad;
    }
    value->integer = v;
    return 0;
}

int ValidateColor(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (RefusedAsNoNumber(value, d, message))
        return kErrParameterBad;
    // Base 0 accepts "0x" hexadecimal, leading-zero octal and decimal, so "0xFF0000" gives
    // 16711680. All 64 bits are kept, and a value with the top bit set shows up as a negative
    // integer. Declared bounds and percentages play no part for colours.
    value->integer = static_cast<int64_t>(std::wcstoull(value->text.c_str(), nullptr, 0));
    return 0;
}

// Raster types a parameter may name: the ones commands can create directly.
constexpr RasterType kParamRasterTypes[] = {
    kRasterTypeRGB24, kRasterTypeRGBA32, kRasterTypeCMYK32, kRasterTypeCMYKA40,
    kRasterTypeGray8, kRasterTypeRGB15,  kRasterTypeRGB16,  kRasterTypeRGBA16,
};

int ValidateRasterType(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    // Finding the name is not enough: the resulting type must also be in the short list above,
    // which is what decides whether a command may be given it.
    RasterType type = RasterTypeByName(value->text.c_str()).type;
    if (std::find(std::begin(kParamRasterTypes), std::end(kParamRasterTypes), type) == std::end(kParamRasterTypes)) {
        SetMessage(message,
                   WStringFormatted(L"Parameter \"%ls\" contains an invalid raster type.", ParamDeclaredName(d)));
        return kErrParameterBad;
    }
    value->integer = type;
    return 0;
}

int ValidateInt64(ParamValue* value, const ParamTableEntry* d, std::wstring* message)
{
    if (RefusedAsNoNumber(value, d, message))
        return kErrParameterBad;
    int64_t v = ParamTextToInt64(value->text.c_str());
    value->integer = v;
    int percent = CheckPercent(value, d, v < 0, message);
    if (percent >= 0)
        return percent;
    if (HasRange(d)) {
        // The bounds are stored as doubles, so beyond 2^53 not every integer can be expressed as a
        // limit. A bound written as 9007199254740993 acts as 9007199254740992.
        int64_t low = ParamDoubleToInt64(d->minimum);
        int64_t high = ParamDoubleToInt64(d->maximum);
        if (v < low || v > high) {
            SetMessage(message, RangePrefix(d) + WStringFormatted(L"[%lld .. %lld]", static_cast<long long>(low),
                                                                  static_cast<long long>(high)));
            return kErrParameterBad;
        }
    }
    return 0;
}

using Validator = int (*)(ParamValue*, const ParamTableEntry*, std::wstring*);

// Indexed by ParamType.
constexpr Validator kValidators[] = {
    nullptr,      ValidateBool, ValidateText,  ValidateFloat,      ValidateIntList, ValidateInt,
    ValidateEnum, ValidateText, ValidateColor, ValidateRasterType, ValidateInt64,
};

} // namespace

int ValidateParamValue(ParamValue* value, const ParamTableEntry* declaration, std::wstring* message)
{
    if (!value || !declaration)
        return kErrParameterBad;
    // The type is held in 64 bits and tested against the table size before it serves as an index;
    // the table covers 1 to 10.
    uint64_t type = declaration->type;
    if (type == 0 || type >= std::size(kValidators)) {
        SetMessage(message, WStringFormatted(L"Parameter \"%ls\" has unknown type. Please contact technical support.",
                                             ParamDeclaredName(declaration)));
        return kErrParameterBad;
    }
    // Clears a percent mark left by an earlier validation; otherwise "50%" later replaced by "50"
    // in the same value would still count as a percentage.
    value->flags = 0;
    int result = kValidators[type](value, declaration, message);
    if (result != 0)
        return result;
    // The type is written only after success. A refused value keeps its former type, so one that
    // was still 0 gets checked again next time, even though its number may have been overwritten
    // already.
    value->type = static_cast<uint32_t>(type);
    return 0;
}

// ---------------------------------------------------------------------------------
// Validation of a set

int ParamSet::validate(bool* infoRequested, std::wstring* message)
{
    if (infoRequested)
        *infoRequested = false;
    // A request for parameter information ends validation here with success, before required
    // values are demanded. The caller has to look at infoRequested, since the values are still
    // unconverted.
    if (has(L"paraminfo")) {
        if (infoRequested)
            *infoRequested = true;
        return 0;
    }
    bool colorPassed = false;
    // The walk follows the declarations, so a supplied value that nobody declared is neither
    // refused nor converted. Values that passed before a failure stay converted.
    for (const ParamTableEntry* d : declarations_) {
        const wchar_t* name = ParamDeclaredName(d);
        // This relies on the sorted order: "Color" comes before "Name", so the flag is settled by
        // the time "Name" is examined. Unlike the lookups, both comparisons here are
        // case-sensitive.
        colorPassed = colorPassed || std::wcscmp(name, L"Color") == 0;
        ParamValue* value = find(name);
        if (!value) {
            // A colour stands in for a named source: a command may take either.
            bool excused = colorPassed && std::wcscmp(name, L"Name") == 0;
            if (ParamIsRequired(d) && !excused) {
                SetMessage(message, WStringFormatted(L"Required parameter \"%ls\" is missing", name));
                return kErrParameterMissing;
            }
            continue;
        }
        // Values stored by typed setters such as setInt already carry a type and are skipped, so
        // their ranges are not tested. It also makes a second call leave converted values alone.
        if (value->type != 0)
            continue;
        int result = ValidateParamValue(value, d, message);
        if (result != 0)
            return result;
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Usage text

namespace {

// Unlike EnumChoices this accepts a null list and then returns an empty text, because usage can be
// printed for a declaration that has no list.
std::wstring EnumNames(const ParamEnumItem* items)
{
    std::wstring text;
    for (const ParamEnumItem* item = items; item && item->name; ++item) {
        if (item != items)
            text += L',';
        text += item->name;
    }
    return text;
}

std::wstring RasterTypeNames()
{
    std::wstring text;
    for (const RasterTypeInfo& info : RasterTypeTable()) {
        if (!info.names[0])
            continue;
        // The comma depends on the text so far, not on the position, because entries without a
        // name are skipped and the first table entry may be one of them.
        if (!text.empty())
            text += L',';
        text += info.names[0];
    }
    return text;
}

// The blank in front belongs to the result, so a declaration without a range leaves no gap:
// "<integer 0..255>" against "<integer>".
std::wstring IntRangeText(const ParamTableEntry* d)
{
    if (!HasRange(d))
        return std::wstring();
    return WStringFormatted(L" %d..%d", ParamDoubleToInt(d->minimum), ParamDoubleToInt(d->maximum));
}

std::wstring PercentMark(const ParamTableEntry* d) { return (d->flags & kParamFlagPercentAllowed) ? L"(%)" : L""; }

// An integer from 0 to 100 that allows percentages gives "=<integer(%) 0..100>". Types without a
// case, such as booleans and 64-bit integers, add nothing and show only their name.
std::wstring UsageValue(const ParamTableEntry* d)
{
    switch (d->type) {
    case kParamTypeHintText:
        return d->hint ? WStringFormatted(L"=<%ls>", d->hint) : std::wstring();
    case kParamTypeFloat:
        return L"=<float" + PercentMark(d) +
               (HasRange(d) ? WStringFormatted(L" %.2f..%.2f", d->minimum, d->maximum) : std::wstring()) + L">";
    case kParamTypeIntList:
        return L"=<integer list" + IntRangeText(d) + L">";
    case kParamTypeInt:
        return L"=<integer" + PercentMark(d) + IntRangeText(d) + L">";
    case kParamTypeEnum:
        return L"=(" + EnumNames(d->enumList) + L")";
    case kParamTypeText:
        return L"=<text>";
    case kParamTypeColor:
        return L"=<color>";
    case kParamTypeRasterType:
        return L"=(" + RasterTypeNames() + L")";
    default:
        return std::wstring();
    }
}

std::wstring DefaultText(const ParamTableEntry* d)
{
    switch (d->type) {
    case kParamTypeFloat:
        return d->defaultValue != 0 ? WStringFormatted(L"%.2f", d->defaultValue) : std::wstring();
    case kParamTypeInt: {
        int v = ParamDoubleToInt(d->defaultValue);
        // Both 0 and -1 are treated as "nothing worth showing" for an integer, so neither appears
        // as a default.
        return (v != 0 && v != -1) ? WStringFormatted(L"%d", v) : std::wstring();
    }
    case kParamTypeEnum: {
        const wchar_t* last = nullptr;
        // The value is narrowed to 32 bits just as in ValidateEnum, so both see the same number.
        // The loop does not stop at a match: with A=0, B=1, C=1 and a default of 1 it shows C. A
        // default of 0 is shown here if an item has that value.
        for (const ParamEnumItem* item = d->enumList; item && item->name; ++item)
            if (static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(item->value))) == d->defaultValue)
                last = item->name;
        return last ? std::wstring(last) : std::wstring();
    }
    default:
        return std::wstring();
    }
}

} // namespace

void ParamSet::printUsage(std::wstring& text) const
{
    for (const ParamTableEntry* d : declarations_) {
        // Brackets close before the default is added. An optional integer Size from 1 to 10 with
        // default 5 gives "[Size=<integer 1..10>] default=5".
        bool optional = !ParamIsRequired(d);
        if (optional)
            text += L'[';
        text += ParamDeclaredName(d);
        text += UsageValue(d);
        if (optional)
            text += L']';
        std::wstring defaultText = DefaultText(d);
        if (!defaultText.empty())
            text += L" default=" + defaultText;
        text += L'\n';
    }
}
