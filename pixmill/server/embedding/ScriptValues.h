// How the embedding interface describes script values and finds variables of a paused
// script; shared by the C exports and the Java ones.
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <string>
#include <vector>

struct MediaHandle;

enum ScriptValueKind : int32_t {
    kValueUndefined = 0,
    kValueNull = 1,
    kValueBoolean = 2,
    kValueNumber = 3,
    kValueString = 5,
    kValueObject = 10,
    kValueMedia = 11,
};

// A described value. It owns its media handle (made for a Media only) until it is taken.
struct ScriptValueDescription {
    ScriptValueDescription() = default;
    ~ScriptValueDescription();
    ScriptValueDescription(const ScriptValueDescription&) = delete;
    ScriptValueDescription& operator=(const ScriptValueDescription&) = delete;

    jseVariable variable = nullptr;
    std::wstring valueText;
    int32_t kind = kValueUndefined;
    MediaHandle* mediaHandle = nullptr;
    bool hasValue = false; // booleans, numbers and strings can be set from a text
};

ScriptValueDescription& DescribeScriptValue(ScriptValueDescription& out, jseContext cx, jseVariable variable,
                                            bool hexadecimal);
const wchar_t* ScriptValueKindName(int32_t kind);
// The value text as the host shows it: a string in double quotes.
std::wstring ShownValue(const ScriptValueDescription& description);

// Sets a boolean ("true" in any case is true), string or number (an integer read with
// base 0) from a text; false for a variable of another type.
bool SetScriptValueFromText(jseContext cx, jseVariable target, const wchar_t* text);

jseVariable GetScriptMember(jseContext cx, jseVariable object, const wchar_t* name);
// Follows a dotted path of members from start (null: the global object).
jseVariable WalkMemberPath(jseContext cx, jseVariable start, const wchar_t* path);
// A dotted path in frame depth: its first name in the frame's scope, then the globals.
jseVariable FindScriptVariable(jseContext cx, uint32_t depth, const wchar_t* path);

// The stack information of one frame, released when it goes out of scope.
class StackInfoHolder {
public:
    StackInfoHolder(jseContext cx, uint32_t depth);
    ~StackInfoHolder();
    StackInfoHolder(const StackInfoHolder&) = delete;
    StackInfoHolder& operator=(const StackInfoHolder&) = delete;
    bool filled() const { return filled_; }
    const jseStackInfo& info() const { return info_; }

private:
    jseContext cx_;
    jseStackInfo info_{};
    bool filled_ = false;
};

// The parameter names of the frame's function, from its source text.
std::vector<std::wstring> GetParameterNames(jseContext cx, const jseStackInfo& info);
