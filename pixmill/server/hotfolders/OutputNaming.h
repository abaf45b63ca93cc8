// The name of a hot-folder job's output, made from its source file's name by the naming
// options of the folder's destination parameters: a template (with the source's base
// name put in place of the placeholder), renumbering, appended numbers, extension
// handling, zero-filling and case.
#pragma once

#include <cstdint>
#include <string>

struct OutputNaming {
    std::wstring templateText;
    std::wstring extension;
    std::wstring insertText;
    int32_t counter = 0;
    int32_t padWidth = 0;
    int32_t nameStartValue = 1;
    int32_t nameIncrement = 1;
    int32_t namePadWidth = 3;
    int32_t extensionStartValue = 1;
    int32_t extensionIncrement = 1;
    int32_t extensionPadWidth = 3;
    bool buildString = false;
    bool renumberBeforeExtension = false;
    bool renumberAtEnd = false;
    bool appendNameNumber = false;
    bool appendExtensionNumber = false;
    bool stripExtension = false;
    bool doNotDuplicateExtension = false;
    bool upperCase = false;
    bool lowerCase = false;

    std::wstring BuildName(const std::wstring& source) const;
    // Zero-fills every run of digits to the pad width (a minimum: longer runs stay).
    void PadNumbers(std::wstring& text) const;
};

// The last path component ('/' or '\\' separated).
std::wstring LastPathComponent(const std::wstring& path);
// The text before the last '.', and from the last '.' on (empty when there is none).
std::wstring WithoutExtension(const std::wstring& name);
std::wstring ExtensionOf(const std::wstring& name);
// Whether the text ends with the tail, case aside.
bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail);
