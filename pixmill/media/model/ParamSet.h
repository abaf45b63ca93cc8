// The parameter list of one pipe command call: the command name, the values the caller
// supplied (as text, typed by validation) and the command's declarations.
#pragma once

#include "pixmill/foundation/TextUtil.h"
#include "sdk/OxSDK_Params.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PipeObj;

// Frees an IntListValue with the host heap.
struct IntListFree {
    void operator()(IntListValue* list) const;
};
using IntListPtr = std::unique_ptr<IntListValue, IntListFree>;

// A new list of count zero values from the host heap; null when memory is short.
IntListPtr IntListNew(int32_t count);

enum : uint32_t {
    kParamValuePercent = 0x1, // written with a trailing "%" (set by validation only)
};

// One supplied value. type 0 means supplied but not yet validated; otherwise the
// ParamType the value was validated or stored as.
struct ParamValue {
    uint32_t type = 0;
    std::wstring text;
    uint32_t flags = 0;
    int64_t integer = 0; // types 1, 5, 6, 9 (an int) and 8, 10 (64 bits)
    double real = 0;     // type 3
    IntListPtr list;     // type 4

    ParamValue() = default;
    ParamValue(const ParamValue& other);
    ParamValue& operator=(const ParamValue& other);
    ParamValue(ParamValue&&) noexcept = default;
    ParamValue& operator=(ParamValue&&) noexcept = default;

    bool isPercent() const { return (flags & kParamValuePercent) != 0; }
};

class ParamSet {
public:
    static constexpr size_t kNameChars = 128; // the command name, terminator included
    using ValueMap = std::map<std::wstring, ParamValue, CuNoCaseLess>;
    using Declarations = std::vector<const ParamTableEntry*>;

    ParamSet();

    // The command name; a longer one is cut to 127 characters. Returns false when cut.
    const wchar_t* name() const { return name_; }
    bool setName(const wchar_t* name);

    // --- values ---
    const ValueMap& values() const { return values_; }
    ParamValue* find(const wchar_t* name);
    const ParamValue* find(const wchar_t* name) const;
    bool has(const wchar_t* name) const { return find(name) != nullptr; }
    // Stores a value, replacing one of that name (the first stored name's case stays).
    ParamValue& store(const wchar_t* name, ParamValue value);
    int remove(const wchar_t* name);

    // Setters: each replaces or creates the named value and returns 0.
    int setText(const wchar_t* name, const wchar_t* text);   // type 0, to be validated
    int setString(const wchar_t* name, const wchar_t* text); // type 7
    int setBool(const wchar_t* name, bool value);            // type 1, "true"/"false"
    int setInt(const wchar_t* name, int value);              // type 5, "%d"
    int setFloat(const wchar_t* name, double value);         // type 3, "%f"
    int setInt64(const wchar_t* name, int64_t value);        // type 10, decimal
    int setColor(const wchar_t* name, uint64_t value);       // type 8, "0x" lower-case hex

    // Getters: absent values give the declared default (or the base for relative reads).
    const wchar_t* getText(const wchar_t* name) const;
    bool getBool(const wchar_t* name, bool* present = nullptr) const;
    int getInt(const wchar_t* name, bool* present = nullptr) const;
    int getIntRelative(const wchar_t* name, int base, bool* present = nullptr) const;
    int64_t getInt64(const wchar_t* name, bool* present = nullptr) const;
    int64_t getInt64Relative(const wchar_t* name, int64_t base) const;
    double getFloat(const wchar_t* name, bool* present = nullptr) const;
    double getFloatRelative(const wchar_t* name, double base, bool* present = nullptr) const;
    int64_t getColor(const wchar_t* name, bool* present = nullptr) const;
    int getRasterType(const wchar_t* name, bool* present = nullptr) const;
    bool isPercent(const wchar_t* name) const;
    // The list of a value validated as type 4; null otherwise. Owned by the set.
    const IntListValue* getIntList(const wchar_t* name) const;

    // --- declarations (ParamTable.cpp) ---
    const Declarations& declarations() const { return declarations_; }
    Declarations& declarations() { return declarations_; }
    const ParamTableEntry* findDeclaration(const wchar_t* name) const;
    double declaredDefault(const wchar_t* name) const;
    // 0, 13 (a bad value) or 14 (a required value missing); message gets the reason.
    int validate(bool* infoRequested, std::wstring* message);
    // Appends one usage line per declaration.
    void printUsage(std::wstring& text) const;

    // Every value as name=text in name order, blank separated, from the host heap
    // (free with HostHeapFree); null when a name has 128 or more characters.
    wchar_t* toText() const;

private:
    wchar_t name_[kNameChars];
    ValueMap values_;
    Declarations declarations_;
};

// Creation and copying: each frees what *out holds first and returns 0
// (1 when memory is short).
int ParamSetNew(ParamSet** out);
int ParamSetFromText(ParamSet** out, const wchar_t* text);
int ParamSetCopy(ParamSet** dst, const ParamSet* src);
void ParamSetFree(ParamSet* set);

struct ParamSetDelete {
    void operator()(ParamSet* set) const { ParamSetFree(set); }
};
using ParamSetPtr = std::unique_ptr<ParamSet, ParamSetDelete>;

// Adds the values of a key=value text to the set: 0, or 13 for an unterminated quote
// (values parsed before it stay). Names of any length are taken; only toText refuses
// names of 128 characters or more.
int ParamSetParseText(const wchar_t* text, ParamSet* set);

// Parses the integer-list syntax ("1-3,7"): 0 with the list, 13 without one for bad
// syntax, 1 (allocation error) when the ranges expand past 16,000,000 values.
int ParseIntList(const wchar_t* text, IntListPtr& out);

bool ParamSetFindText(const ParamSet* set, const wchar_t* name, const wchar_t** text);
int ParamValueToInt(const ParamValue& value);
uint8_t ParamTextToBool(const wchar_t* text);
bool HasSelectionParam(const ParamSet* set);

// Reading numbers as the parameters write them: optional sign, "0x" hexadecimal,
// leading "0" octal, else decimal; stops at the first character that does not fit.
int64_t ParamTextToInt64(const wchar_t* text);
int ParamTextToInt(const wchar_t* text);
double ParamTextToDouble(const wchar_t* text);
// Whether the whole text reads as a number the readers above take: decimal (with
// fraction and exponent) or hexadecimal, blanks around it, an optional "%", a script's
// "Infinity", or "true", "false" or nothing. Anything else read as a number would
// silently become 0.
bool ParamTextIsNumber(const wchar_t* text);
// Truncation toward zero, limited to the target's range (NaN gives 0).
int ParamDoubleToInt(double value);
int64_t ParamDoubleToInt64(double value);

// A deep copy of the set becomes the object's named attachment; an empty or null set
// removes the attachment.
int ParamSetAttachToObject(const ParamSet* set, PipeObj* object, const wchar_t* name);
