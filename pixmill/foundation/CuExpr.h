// Numeric expressions over wide text (2*(3+4), 0x20, sind(30)*100, 1e3/7): a
// recursive-descent evaluator whose status tells a clean result from a partial one and
// from a failure. Errors are reported with the offending part in brackets:
//     expr: garbage in expression: 3[x]
#pragma once

#include <cstdint>
#include <string>

enum CuExprStatus : int32_t {
    kCuExprGood = 0,
    kCuExprPartial = -1, // an error after some text was read; the value stands
    kCuExprBad = -2,     // an error at the first character, or nothing usable
};

struct CuExprResult {
    double value = 0;
    int32_t status = kCuExprGood;
};

// Where the reports go: error reports to standard output and the exponent warning to
// standard error, unless collected here.
struct CuExprReports {
    std::wstring out;
    std::wstring err;
};

// Nesting (parentheses and calls, signs, powers, each counting one level) deeper than this
// is refused as bad rather than exhausting the stack.
inline constexpr int kCuExprMaxDepth = 256;

// Each evaluation keeps its own state, so evaluations on several threads do not meet.
CuExprResult CuExprEvaluate(const wchar_t* text, CuExprReports* collect = nullptr);
