// Command-line declarations: one call lists format strings, value targets and
// documentation texts; the parser matches flags by unambiguous case-insensitive prefix,
// collects each flag's parameters (optional ones, and groups between -{ and -}),
// converts them (numbers through the expression evaluator) and prints a usage text.
// Errors in the argument list are reported on standard error.
//
// A declaration, ended by a null entry where a format is expected:
//     CuArgListBuild(0,
//         L"", L"usage: %ls [options]", programName,
//         L"[%S]:<Script>", &script, L"Filename of Ductus to execute",
//         L"-size %d [%d %d]:width:height:depth", &w, &h, &d, L"Size in pixels",
//         L"-verbose", kCuArgFlag, &verbose, L"More output",
//         nullptr);
// Targets by code: d, D int32_t*; f float*; F double*; s CuArgBuffer* (bounded copy);
// S std::optional<std::wstring>*; i o u x X unsigned or int as scanf reads them; c char*;
// e E g G a A float*.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using CuArgSubroutine = void (*)(int32_t argc, wchar_t** argv);

// The target of an 's' parameter: the text is copied with its terminator only when it
// fits into capacity wide characters.
struct CuArgBuffer {
    wchar_t* text;
    size_t capacity;
};

// Markers passed where a value pointer stands.
inline void* const kCuArgFlag = reinterpret_cast<void*>(17);     // next: int32_t* set to 1 by the flag
inline void* const kCuArgSubr = reinterpret_cast<void*>(33);     // next: CuArgSubroutine
inline void* const kCuArgSublist = reinterpret_cast<void*>(49);  // next: CuArgDescriptor* list
inline void* const kCuArgBareDash = reinterpret_cast<void*>(65); // as a format: next is the handler of "-"

enum CuArgKind : int16_t {
    kCuArgPositional = 1,
    kCuArgBoolean = 2,
    kCuArgWithParams = 3,
    kCuArgSubroutine = 4,
    kCuArgSublistKind = 5,
    kCuArgDocOnly = 6,
};

enum CuArgResult : int32_t {
    kCuArgOk = 0,
    kCuArgBadValue = -2,
    kCuArgBadCount = -3,    // a wrong number of parameters, or a required argument missing
    kCuArgBadArgument = -4, // unknown, ambiguous or extra
};

struct CuArgDescriptor {
    CuArgDescriptor* next = nullptr;
    std::wstring format; // up to the first ':'; a subroutine item's ends in " ..."
    std::optional<std::wstring> names;
    std::wstring flag; // empty for a positional item
    std::wstring codes;
    std::wstring doc;
    int16_t kind = 0;
    int16_t count = 0;
    int32_t countMask = 0; // bit n: n parameters are acceptable
    std::vector<void*> values;
    CuArgSubroutine subroutine = nullptr;
    CuArgDescriptor* sublist = nullptr;
    int16_t seen = 0;
};

// The list, or null after the reason was printed.
CuArgDescriptor* CuArgListBuild(int32_t ignored, ...);
CuArgDescriptor* CuArgListBuildV(va_list args);
// Parses argv[1] .. argv[argc - 1]: kCuArgOk or a negative CuArgResult. One parse at a
// time per process.
int32_t CuArgListParse(int32_t argc, wchar_t** argv, CuArgDescriptor* list);
void CuArgListPrintUsage(const CuArgDescriptor* list);
// The usage text as CuArgListPrintUsage prints it.
std::wstring CuArgListUsageText(const CuArgDescriptor* list);
// Frees the descriptors of this list, not its sublists (lists of their own).
void CuArgListFree(CuArgDescriptor* list);
