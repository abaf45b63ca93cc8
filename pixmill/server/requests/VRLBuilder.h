// Builds request URLs (hot folders): /rhost/script?f=main&name=value...
//
// Values and the script are percent-encoded where the parser would read them otherwise
// ('%', '&', '=', '?', '+', '#' and control characters), so a file name such as
// "a+b&_destPath=x.jpg" reaches the script as that exact text and cannot add a
// parameter. Text that a caller has already encoded goes in through SetRawParam, so
// nothing is encoded twice.
#pragma once

#include "pixmill/foundation/StringDict.h"

#include <map>
#include <string>
#include <string_view>

class VRLBuilder {
public:
    VRLBuilder();

    // Sets parameter "f"; null removes it.
    void SetFunction(const wchar_t* value);
    // Sets a parameter to be encoded; a null value removes it. A name holding '=', '&',
    // '?', '#' or a control character, or an empty one, is refused (Util::BaseException):
    // names are not decoded by the parser.
    void SetParam(std::wstring_view name, const wchar_t* value);
    void SetParam(std::wstring_view name, std::wstring_view value);
    // Sets a parameter whose value is written as it is (already encoded).
    void SetRawParam(std::wstring_view name, std::wstring_view value);

    // The assembled URL. Throws Util::BaseException for a script or value holding NUL.
    std::wstring GetUrl() const;

    std::wstring root = L"rhost";
    std::wstring script; // set directly by the caller; '/' separates its folders

private:
    struct Value {
        std::wstring text;
        bool raw;
    };
    void Store(std::wstring_view name, std::wstring_view value, bool raw);

    std::map<std::wstring, Value, StringDictLess> m_parameters{StringDictLess{false}};
};

// Percent-encodes the characters the request-URL parser would read as syntax; '/' stays.
// Throws Util::BaseException for a NUL.
std::wstring EncodeUrlValue(std::wstring_view text);
