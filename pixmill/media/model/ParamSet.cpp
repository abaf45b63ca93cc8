/*
 * Holds named parameter values and converts them between text and typed numbers. The parser stores
 * plain text of type 0, while the typed setters keep a number beside its text form. Number getters
 * use the stored number where its type suits them and otherwise read the text; a missing name
 * yields a declared default, the caller's base or an empty result, depending on the getter. The
 * free functions at the end create, parse, copy and attach whole sets, reporting failures as
 * codes, and the caller owns the sets they hand out.
 */
#include "pixmill/media/model/ParamSet.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/RasterType.h"
#include "sdk/OxSDK_Errors.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <locale.h>
#include <new>
#include <string>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

const wchar_t* OrEmpty(const wchar_t* text) { return text ? text : L""; }

// Doubles outside the target range would make the cast undefined; defaults and
// stored floats are clamped instead.
template <class Int>
Int TruncateDouble(double value)
{
    // NaN fails every ordered comparison, so it has to be caught first. Otherwise 3.9 gives 3,
    // -3.9 gives -3, and 1e12 as an int gives 2147483647.
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // The int64_t maximum rounds up to 2^63 as a double, which the cast could not hold, hence the
    // test for equality as well.
    if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// Results computed in a wider integer are clamped into the narrower one.
template <class Int, class Wide>
Int ClampTo(Wide value)
{
    if (value < std::numeric_limits<Int>::min())
        return std::numeric_limits<Int>::min();
    if (value > std::numeric_limits<Int>::max())
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

} // namespace

int ParamDoubleToInt(double value) { return TruncateDouble<int>(value); }

int64_t ParamDoubleToInt64(double value) { return TruncateDouble<int64_t>(value); }

// ---------------------------------------------------------------------------------
// Integer lists

void IntListFree::operator()(IntListValue* list) const { HostHeapFree(list); }

IntListPtr IntListNew(int32_t count)
{
    if (count < 0)
        return nullptr;
    // An empty list still gets one slot; three values take the header plus 12 bytes. The block
    // comes from the host heap, so it must be released through IntListFree.
    size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
    auto* list = static_cast<IntListValue*>(HostHeapCalloc(offsetof(IntListValue, values) + slots * sizeof(int32_t)));
    if (list)
        list->count = count;
    return IntListPtr(list);
}

namespace {

// Runs inside the copy constructor of ParamValue, which cannot return a code, so a failure is
// thrown as the ErrorCode itself. A value without a list copies as one without.
IntListPtr CopyIntList(const IntListValue* source)
{
    if (!source)
        return nullptr;
    IntListPtr copy = IntListNew(source->count);
    if (!copy)
        throw static_cast<ErrorCode>(kErrInsufficientMemory);
    std::memcpy(copy->values, source->values, sizeof(int32_t) * static_cast<size_t>(source->count));
    return copy;
}

// An expansion past this many values fails as an allocation would: request text must
// not make the engine allocate without bound.
constexpr int64_t kIntListLimit = 16000000;
constexpr size_t kIntListDigitLimit = 31;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// One number of the list: a run of decimal digits read with automatic base.
bool ReadListNumber(const wchar_t*& p, int32_t& number)
{
    const wchar_t* start = p;
    while (IsDigit(*p))
        ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 0 || length >= kIntListDigitLimit + 1)
        return false;
    // The run is cut out before conversion, because base detection would otherwise read "0x10" as
    // hexadecimal; here the x is left over and the caller refuses it. A leading zero still means
    // octal, so "010" is 8.
    std::wstring digits(start, length);
    number = ParamTextToInt(digits.c_str());
    return true;
}

bool AppendRange(std::vector<int32_t>& values, int32_t first, int32_t last)
{
    // Counted in 64 bits, since 0-2147483647 has one value more than an int can hold. The limit
    // covers the whole list so far and is tested before anything is appended.
    int64_t count = (last >= first ? int64_t(last) - first : int64_t(first) - last) + 1;
    if (count > kIntListLimit - static_cast<int64_t>(values.size()))
        return false;
    // A descending range keeps its order: 5-3 yields 5, 4, 3.
    int step = last >= first ? 1 : -1;
    for (int64_t v = first;; v += step) {
        values.push_back(static_cast<int32_t>(v));
        if (v == last)
            break;
    }
    return true;
}

} // namespace

int ParseIntList(const wchar_t* text, IntListPtr& out)
{
    // "1-3,7" becomes 1, 2, 3, 7, and null or empty text becomes a list of count 0. The output is
    // cleared first, so it stays null on every error. Blanks are not accepted anywhere.
    out.reset();
    std::vector<int32_t> values;
    const wchar_t* p = OrEmpty(text);
    try {
        while (*p) {
            int32_t first = 0;
            if (!ReadListNumber(p, first))
                return kErrParameterBad;
            int32_t last = first;
            if (*p == L'-') {
                ++p;
                if (*p == 0)
                    break; // a trailing "-" drops its item
                // One dash per item, so "1-2-3" is refused.
                if (!ReadListNumber(p, last) || *p == L'-')
                    return kErrParameterBad;
            }
            if (!AppendRange(values, first, last))
                return kErrInsufficientMemory;
            // A comma at the very end is accepted, but "1,,2" fails on the empty number.
            if (*p == L',')
                ++p;
            else if (*p != 0)
                return kErrParameterBad;
        }
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
    IntListPtr list = IntListNew(static_cast<int32_t>(values.size()));
    if (!list)
        return kErrInsufficientMemory;
    if (!values.empty())
        std::memcpy(list->values, values.data(), values.size() * sizeof(int32_t));
    out = std::move(list);
    return 0;
}

// ---------------------------------------------------------------------------------
// Reading numbers from text

int64_t ParamTextToInt64(const wchar_t* text)
{
    // No end pointer is taken, so trailing characters are ignored: "12px" gives 12, "0x1F" gives
    // 31 and text without a number gives 0.
    if (!text)
        return 0;
    errno = 0;
    return std::wcstoll(text, nullptr, 0); // saturates, as a 64-bit reader should
}

// Read in 64 bits and then clamped, so "3000000000" gives 2147483647 instead of wrapping.
int ParamTextToInt(const wchar_t* text) { return ClampTo<int>(ParamTextToInt64(text)); }

namespace {

// Numbers in parameter text use "." whatever locale the process runs in.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

namespace {

// The end of the decimal number at p (sign, digits with at most one ".", an optional
// exponent), or null when p holds none: no hexadecimal floats, "inf" or "nan".
const wchar_t* DecimalEnd(const wchar_t* p)
{
    if (*p == L'+' || *p == L'-')
        ++p;
    const wchar_t* mantissa = p;
    while (IsDigit(*p))
        ++p;
    if (*p == L'.') {
        ++p;
        while (IsDigit(*p))
            ++p;
    }
    // At least one digit is needed: "5." and ".5" pass, a lone "." does not.
    if (p == mantissa || (p == mantissa + 1 && *mantissa == L'.'))
        return nullptr;
    if (*p == L'e' || *p == L'E') {
        const wchar_t* exponent = p + 1;
        if (*exponent == L'+' || *exponent == L'-')
            ++exponent;
        // An e without digits after it is not part of the number, so "2em" ends after the 2.
        if (IsDigit(*exponent)) {
            p = exponent;
            while (IsDigit(*p))
                ++p;
        }
    }
    return p;
}

const wchar_t* SkipBlanks(const wchar_t* p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

} // namespace

double ParamTextToDouble(const wchar_t* text)
{
    // The span is measured first, then converted.
    const wchar_t* start = SkipBlanks(OrEmpty(text));
    const wchar_t* end = DecimalEnd(start);
    if (!end)
        return 0;
    // Converting only the measured span keeps wcstod_l from reading further by its own rules:
    // "0x1F" gives 0, not 31, and "50%" gives 50.
    std::wstring number(start, end);
    return wcstod_l(number.c_str(), nullptr, CLocale());
}

bool ParamTextIsNumber(const wchar_t* text)
{
    const wchar_t* start = SkipBlanks(OrEmpty(text));
    std::wstring number(start);
    while (!number.empty() && IsBlank(number.back()))
        number.pop_back();
    if (!number.empty() && number.back() == L'%')
        number.pop_back();
    // Empty text passes, and so does a lone "%" whose sign was just dropped.
    if (number.empty() || CuCompareNoCase(number.c_str(), L"true") == 0 ||
        CuCompareNoCase(number.c_str(), L"false") == 0)
        return true;
    // A script's infinite number: the commands that take one bound it themselves.
    const wchar_t* magnitude = number.c_str() + (number[0] == L'+' || number[0] == L'-' ? 1 : 0);
    if (std::wcscmp(magnitude, L"Infinity") == 0)
        return true;
    // The number has to reach the end of the text, which separates "1e5" from "12px".
    const wchar_t* decimal = DecimalEnd(number.c_str());
    if (decimal && *decimal == 0)
        return true;
    // Integers may also be written in hexadecimal ("0x1F").
    wchar_t* end = nullptr;
    errno = 0;
    std::wcstoll(number.c_str(), &end, 0);
    return end != number.c_str() && *end == 0;
}

namespace {

// Colours are unsigned 64-bit patterns: hexadecimal texts above the signed range
// read back as the same bits.
int64_t ParamTextToColor(const wchar_t* text)
{
    if (!text)
        return 0;
    // The signed reader would saturate here: "0xffffffffffffffff" has to give -1, the same bits,
    // not the largest signed value.
    return static_cast<int64_t>(std::wcstoull(text, nullptr, 0));
}

} // namespace

// Callers must compare with 0, since true is 255 for empty text or "true" and 1 for a nonzero
// number. Other words give 0, and so does "0.5", as only its integer part is read.
uint8_t ParamTextToBool(const wchar_t* text)
{
    text = OrEmpty(text);
    if (*text == 0 || CuCompareNoCase(text, L"true") == 0)
        return 255;
    if (CuCompareNoCase(text, L"false") == 0)
        return 0;
    return ParamTextToInt64(text) != 0 ? 1 : 0;
}

int ParamValueToInt(const ParamValue& value)
{
    switch (value.type) {
    case kParamTypeFloat:
        return TruncateDouble<int>(value.real);
    case kParamTypeInt:
    case kParamTypeEnum:
    case kParamTypeColor:
    case kParamTypeInt64:
        // Keeps the low 32 bits, so a colour of 0xffffffff becomes -1, whereas number text is
        // clamped.
        return static_cast<int32_t>(static_cast<uint32_t>(value.integer));
    default:
        // Bool values arrive here too, and their text "true" holds no digits to read.
        if (CuCompareNoCase(value.text.c_str(), L"true") == 0)
            return 1;
        return ParamTextToInt(value.text.c_str());
    }
}

// ---------------------------------------------------------------------------------
// ParamValue

ParamValue::ParamValue(const ParamValue& other)
    : type(other.type), text(other.text), flags(other.flags), integer(other.integer), real(other.real),
      list(CopyIntList(other.list.get()))
{
}

ParamValue& ParamValue::operator=(const ParamValue& other)
{
    if (this != &other) {
        // Copying first means a failed list allocation leaves this value as it was.
        ParamValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// ---------------------------------------------------------------------------------
// ParamSet: values

ParamSet::ParamSet() { name_[0] = 0; }

bool ParamSet::setName(const wchar_t* name)
{
    name = OrEmpty(name);
    size_t length = std::wcslen(name);
    // One place is kept for the terminator, so a name of kNameChars characters loses its last one
    // and false is returned.
    size_t kept = length < kNameChars ? length : kNameChars - 1;
    std::wmemcpy(name_, name, kept);
    name_[kept] = 0;
    return kept == length;
}

// The pointer leads into the set itself and must not be used after the entry is removed.
ParamValue* ParamSet::find(const wchar_t* name)
{
    if (!name)
        return nullptr;
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

const ParamValue* ParamSet::find(const wchar_t* name) const { return const_cast<ParamSet*>(this)->find(name); }

// Setters and parser both write through here: an existing name has its value replaced, so the last
// write wins. A null name is stored as the empty name, although find returns null when given a
// null name.
ParamValue& ParamSet::store(const wchar_t* name, ParamValue value)
{
    name = OrEmpty(name);
    auto it = values_.find(name);
    if (it != values_.end()) {
        it->second = std::move(value);
        return it->second;
    }
    return values_.emplace(std::wstring(name), std::move(value)).first->second;
}

int ParamSet::remove(const wchar_t* name)
{
    if (name) {
        auto it = values_.find(name);
        if (it != values_.end())
            values_.erase(it);
    }
    return 0;
}

namespace {

// Values of type 0 keep both numbers at 0, so a getter has to go by the text for them.
ParamValue TypedValue(uint32_t type, std::wstring text, int64_t integer = 0, double real = 0)
{
    ParamValue value;
    value.type = type;
    value.text = std::move(text);
    value.integer = integer;
    value.real = real;
    return value;
}

} // namespace

int ParamSet::setText(const wchar_t* name, const wchar_t* text)
{
    store(name, TypedValue(0, OrEmpty(text)));
    return 0;
}

int ParamSet::setString(const wchar_t* name, const wchar_t* text)
{
    store(name, TypedValue(kParamTypeText, OrEmpty(text)));
    return 0;
}

int ParamSet::setBool(const wchar_t* name, bool value)
{
    store(name, TypedValue(kParamTypeBool, value ? L"true" : L"false", value ? 1 : 0));
    return 0;
}

int ParamSet::setInt(const wchar_t* name, int value)
{
    store(name, TypedValue(kParamTypeInt, WStringFormatted(L"%d", value), value));
    return 0;
}

// The text has six decimals, while real keeps full precision: 0.1234567 is written as 0.123457 but
// getFloat returns it unchanged.
int ParamSet::setFloat(const wchar_t* name, double value)
{
    // "%f" of a huge double is long; std::to_wstring formats it as "%f" in full.
    store(name, TypedValue(kParamTypeFloat, std::to_wstring(value), 0, value));
    return 0;
}

int ParamSet::setInt64(const wchar_t* name, int64_t value)
{
    store(name, TypedValue(kParamTypeInt64, WStringFormatted(L"%lld", static_cast<long long>(value)), value));
    return 0;
}

int ParamSet::setColor(const wchar_t* name, uint64_t value)
{
    store(name, TypedValue(kParamTypeColor, WStringFormatted(L"0x%llx", static_cast<unsigned long long>(value)),
                           static_cast<int64_t>(value)));
    return 0;
}

// ---------------------------------------------------------------------------------
// ParamSet: getters

namespace {

// present tells a stored value from a default, and may be null when the caller does not care.
const ParamValue* Lookup(const ParamSet& set, const wchar_t* name, bool* present)
{
    const ParamValue* value = set.find(name);
    if (present)
        *present = value != nullptr;
    return value;
}

} // namespace

const wchar_t* ParamSet::getText(const wchar_t* name) const
{
    const ParamValue* value = find(name);
    return value ? value->text.c_str() : L"";
}

bool ParamSet::getBool(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    if (!value)
        return declaredDefault(name) != 0;
    switch (value->type) {
    case kParamTypeBool:
    case kParamTypeInt:
    case kParamTypeColor:
    case kParamTypeInt64:
        return value->integer != 0;
    case kParamTypeFloat:
        return value->real != 0;
    // Text values end up here, so a bare name parsed with no value reads as true.
    default:
        return ParamTextToBool(value->text.c_str()) != 0;
    }
}

int ParamSet::getInt(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    return value ? ParamValueToInt(*value) : TruncateDouble<int>(declaredDefault(name));
}

int ParamSet::getIntRelative(const wchar_t* name, int base, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    if (!value)
        return base;
    // For "50%" the reader stops at the sign and gives 50; with base 200 the result is 100.
    // Fractions are dropped first, so "12.5%" counts as 12, where getFloatRelative uses 12.5.
    int v = ParamValueToInt(*value);
    if (!value->isPercent())
        return v;
    // Computed wide so that a large base and percentage cannot overflow.
    return ClampTo<int>(int64_t(base) * v / 100);
}

namespace {

int64_t StoredOrTextInt64(const ParamValue& value)
{
    if (value.type == kParamTypeColor || value.type == kParamTypeInt64)
        return value.integer;
    return ParamTextToInt64(value.text.c_str());
}

} // namespace

int64_t ParamSet::getInt64(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    return value ? StoredOrTextInt64(*value) : TruncateDouble<int64_t>(declaredDefault(name));
}

int64_t ParamSet::getInt64Relative(const wchar_t* name, int64_t base) const
{
    const ParamValue* value = find(name);
    if (!value)
        return base;
    int64_t v = StoredOrTextInt64(*value);
    if (!value->isPercent())
        return v;
    // The product of two 64-bit numbers can need 128 bits before the division.
    return ClampTo<int64_t>(static_cast<__int128>(base) * v / 100);
}

double ParamSet::getFloat(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    if (!value)
        return declaredDefault(name);
    return value->type == kParamTypeFloat ? value->real : ParamTextToDouble(value->text.c_str());
}

double ParamSet::getFloatRelative(const wchar_t* name, double base, bool* present) const
{
    const ParamValue* value = find(name);
    if (present)
        *present = value != nullptr;
    if (!value)
        return base;
    double v = getFloat(name);
    return value->isPercent() ? v * base / 100 : v;
}

int64_t ParamSet::getColor(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    if (!value)
        return TruncateDouble<int64_t>(declaredDefault(name));
    return value->type == kParamTypeColor ? value->integer : ParamTextToColor(value->text.c_str());
}

int ParamSet::getRasterType(const wchar_t* name, bool* present) const
{
    const ParamValue* value = Lookup(*this, name, present);
    if (!value)
        return TruncateDouble<int>(declaredDefault(name));
    if (value->type == kParamTypeRasterType)
        return static_cast<int>(value->integer);
    return RasterTypeByName(value->text.c_str()).type;
}

bool ParamSet::isPercent(const wchar_t* name) const
{
    const ParamValue* value = find(name);
    return value && value->isPercent();
}

const IntListValue* ParamSet::getIntList(const wchar_t* name) const
{
    const ParamValue* value = find(name);
    // The list stays owned by the value, so the pointer ends with its replacement or removal.
    return value && value->type == kParamTypeIntList ? value->list.get() : nullptr;
}

wchar_t* ParamSet::toText() const
{
    std::wstring text;
    for (const auto& [name, value] : values_) {
        // Null means either a name of kNameChars or more characters or a failed allocation; an
        // empty set gives an empty string. The caller owns the host heap block.
        if (name.size() >= kNameChars)
            return nullptr;
        if (!text.empty())
            text += L' ';
        text += name;
        text += L'=';
        text += value.text;
    }
    auto* out = static_cast<wchar_t*>(HostHeapMalloc((text.size() + 1) * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// ---------------------------------------------------------------------------------
// Text syntax

namespace {

bool EndsName(wchar_t c)
{
    return c == 0 || c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L',' || c == L'=';
}

// Reads one value after "=": quotes group, backslash escapes quotes and itself.
// False for a quote left open at the end of the text. Characters between quotes and
// escapes are appended as whole runs: values may be many megabytes long.
bool ParseValue(const wchar_t*& p, std::wstring& value)
{
    // Blanks after the equals sign are skipped, so "a= b=2" gives a the value "b=2".
    while (IsBlank(*p))
        ++p;
    bool inDouble = false;
    bool inSingle = false;
    const wchar_t* run = p; // the characters not yet appended
    for (; *p; ++p) {
        wchar_t c = *p;
        // Only outside quotes does a blank, comma or closing parenthesis end the value, and it is
        // consumed with it.
        if (!inDouble && !inSingle && (IsBlank(c) || c == L',' || c == L')')) {
            value.append(run, p);
            ++p;
            return true;
        }
        if (c == L'"' && !inSingle) {
            value.append(run, p);
            inDouble = !inDouble;
            run = p + 1;
        } else if (c == L'\'' && !inDouble) {
            value.append(run, p);
            inSingle = !inSingle;
            run = p + 1;
        } else if (c == L'\\' && (p[1] == L'"' || p[1] == L'\'' || p[1] == L'\\')) {
            // The backslash is dropped and the loop steps over the next character, so an escaped
            // quote never toggles the state. Before other characters a backslash stays: C:\dir is
            // unchanged.
            value.append(run, p);
            ++p;
            run = p; // the escaped character opens the next run
        }
    }
    value.append(run, p);
    return !inDouble && !inSingle;
}

} // namespace

namespace {

// "Width=10, Flag" stores "10" under Width and empty text under Flag. The equals sign must follow
// the name directly. Entries read before an error stay in the set.
int ParseInto(const wchar_t* text, ParamSet* set)
{
    const wchar_t* p = OrEmpty(text);
    while (*p) {
        // Separators where a name should start are skipped, so no text stalls the parse.
        if (*p == L',' || IsBlank(*p)) {
            ++p;
            continue;
        }
        const wchar_t* start = p;
        while (!EndsName(*p))
            ++p;
        std::wstring name(start, p);
        std::wstring value;
        if (*p == L'=') {
            ++p;
            if (!ParseValue(p, value))
                return kErrParameterBad;
        }
        while (IsBlank(*p))
            ++p;
        // Moved in: a copy of a value of megabytes would double the parse's memory.
        set->store(name.c_str(), TypedValue(0, std::move(value)));
    }
    return 0;
}

} // namespace

int ParamSetParseText(const wchar_t* text, ParamSet* set)
{
    if (!set)
        return kErrParameterBad;
    // The set is not emptied first; parsed entries join or replace those it has.
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] { return ParseInto(text, set); });
}

// ---------------------------------------------------------------------------------
// Creation and copying

void ParamSetFree(ParamSet* set) { delete set; }

int ParamSetNew(ParamSet** out)
{
    if (!out)
        return kErrParameterBad;
    // *out must be null or a set the caller owns, because it is freed before the new one is made.
    ParamSetFree(*out);
    *out = nullptr;
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        *out = new ParamSet;
        return 0;
    });
}

int ParamSetFromText(ParamSet** out, const wchar_t* text)
{
    // After a syntax error the result is still 0 and *out holds the entries read up to it. When
    // memory runs out during parsing, *out still holds a set that the caller must free.
    int result = ParamSetNew(out);
    if (result != 0)
        return result;
    // Syntax errors are not reported here; only a lack of memory is.
    return ParamSetParseText(text, *out) == kErrInsufficientMemory ? kErrInsufficientMemory : 0;
}

int ParamSetCopy(ParamSet** dst, const ParamSet* src)
{
    if (!dst)
        return kErrParameterBad;
    // The old set goes before src is looked at, so src must not be the one *dst holds. A null src
    // leaves *dst null and returns an error.
    ParamSetFree(*dst);
    *dst = nullptr;
    if (!src)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kMemoryEdge, [&] {
        *dst = new ParamSet(*src);
        return 0;
    });
}

bool ParamSetFindText(const ParamSet* set, const wchar_t* name, const wchar_t** text)
{
    const ParamValue* value = set && name ? set->find(name) : nullptr;
    // The text is never null, so callers may read it even after a false result; when found, it
    // belongs to the set.
    if (text)
        *text = value ? value->text.c_str() : L"";
    return value != nullptr;
}

bool HasSelectionParam(const ParamSet* set)
{
    if (!set)
        return false;
    // Presence is enough; an empty value counts as well.
    for (const wchar_t* name : {L"Select", L"Layers", L"Layer", L"Frames", L"Frame", L"Tracks", L"Track"})
        if (set->has(name))
            return true;
    return false;
}

// ---------------------------------------------------------------------------------
// Parameter sets as attachments

namespace {

void* CopyParamSetAttachment(void* item)
{
    // Starts as null because ParamSetCopy frees whatever its target holds. A failed copy is
    // reported as null, the only signal this signature has.
    ParamSet* copy = nullptr;
    return ParamSetCopy(&copy, static_cast<const ParamSet*>(item)) == 0 ? copy : nullptr;
}

void FreeParamSetAttachment(void* item) { ParamSetFree(static_cast<ParamSet*>(item)); }

} // namespace

int ParamSetAttachToObject(const ParamSet* set, PipeObj* object, const wchar_t* name)
{
    if (!object || !name)
        return kErrParameterBad;
    if (!set || set->values().empty())
        return static_cast<int>(PipeObjSetAttachment(&object->attachments, name, nullptr, nullptr, nullptr));
    // The object gets its own copy, so later changes to set do not reach it. The two callbacks let
    // the attachment code copy and free an item it knows only as void*.
    ParamSet* copy = nullptr;
    int result = ParamSetCopy(&copy, set);
    if (result != 0)
        return result;
    return static_cast<int>(
        PipeObjSetAttachment(&object->attachments, name, copy, CopyParamSetAttachment, FreeParamSetAttachment));
}
