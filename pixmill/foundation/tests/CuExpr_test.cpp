/*
 * Runs the expression evaluator over tables of texts and compares value, status and report text
 * with what each row expects. A test that passes a CuExprReports reads the messages back from its
 * out and err strings; without one, reports go to standard output, which one test captures.
 * Well-formed texts have to leave out empty, so a stray message fails a row even when its number
 * is right. The last two tests build nested texts to probe the depth limit, once far beyond it and
 * once right at it.
 */
#include "pixmill/foundation/CuExpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Rows whose value depends on a grammar rule: unary minus binds tighter than ^, so -2^2 is 4, and
// ^ groups to the right, so 2^3^2 is 2^9 = 512. The remainder takes the sign of the divisor: -7 %
// 3 is -7 + 9 = 2. In 0b36:zz the base comes before the colon, giving 35*36 + 35 = 1295.
struct ValueCase {
    const wchar_t* text;
    double value;
};

// clang-format off
const ValueCase kValues[] = {
    {L"2+3*4", 14}, {L"(2+3)*4", 20}, {L" 1 + 2 ", 3}, {L"10-4-3", 3}, {L"2*3/4", 1.5},
    {L"7 % 3", 1}, {L"-7 % 3", 2}, {L"7 % -3", -2},
    {L"2^3^2", 512}, {L"-2^2", 4}, {L"2^-1", 0.5}, {L"--3", 3}, {L"+-+3", -3},
    {L"0x1F", 31}, {L"0t19", 19}, {L"0b2:101", 5}, {L"0b36:zz", 1295}, {L"017", 15}, {L"0", 0},
    {L"1.5e2", 150}, {L"1e3/8", 125}, {L"0x1e2", 482}, {L"2E-1", 0.2}, {L"0.25", 0.25}, {L".5", 0.5},
    {L"0x.8", 0.5}, {L"3e", 3},
    // A base past every digit reads digits up to the terminator, never beyond.
    {L"0b999999999999999999999999:z", 35},
    {L"pi", 3.141592653589793}, {L"e", std::exp(1.0)}, {L"sqrt(16)", 4}, {L"pow(2, 10)", 1024},
    {L"exp(0)", 1}, {L"log(1)", 0}, {L"floor(-1.5)", -2}, {L"ceil(1.2)", 2},
    {L"sin(0)", 0}, {L"cos(0)", 1}, {L"atan2(0, 1)", 0},
    {L"cosd(60)", 0.5}, {L"tand(45)", 1}, {L"dasin(1)", 90}, {L"dacos(0)", 90}, {L"datan(1)", 45},
    {L"datan2(1,1)", 45}, {L"sind(30)*100", 50}, {L"2*(3+4)", 14},
};
// clang-format on

TEST(CuExprTest, GivesTheValuesOfWellFormedExpressions)
{
    for (const ValueCase& c : kValues) {
        CuExprReports reports;
        const CuExprResult result = CuExprEvaluate(c.text, &reports);
        EXPECT_EQ(result.status, kCuExprGood) << c.text;
        // The functions and fractions round, so values are compared within 1e-9 rather than
        // exactly.
        EXPECT_NEAR(result.value, c.value, 1e-9) << c.text;
        EXPECT_EQ(reports.out, L"") << c.text;
    }
}

TEST(CuExprTest, SindOf30IsOneHalfWithinRounding) { EXPECT_NEAR(CuExprEvaluate(L"sind(30)").value, 0.5, 1e-12); }

// The value is what the evaluator still made of the text. In 1+abc*2 the unknown name counts as 0,
// so the result is 1 + 0*2 = 1 with status partial. Brackets in the report mark the offending
// part, and empty brackets mean the text ended there.
struct ErrorCase {
    const wchar_t* text;
    double value;
    int32_t status;
    const wchar_t* report;
};

// clang-format off
const ErrorCase kErrors[] = {
    {L"3x", 3, kCuExprPartial, L"expr: garbage in expression: 3[x]\n"},
    {L"abc", 0, kCuExprBad, L"expr: bad numerical expression: [abc]\n"},
    {L"", 0, kCuExprBad, L"expr: syntax error: []\n"},
    {L"*3", 0, kCuExprBad, L"expr: syntax error: [*]3\n"},
    {L"1+abc*2", 1, kCuExprPartial, L"expr: bad numerical expression: 1+[abc]*2\n"},
    {L"(2+3", 5, kCuExprPartial, L"expr: expected ')': (2+3[]\n"},
    // A failed expectation skips one character: here the 4.
    {L"sqrt 4", 0, kCuExprPartial,
     L"expr: expected '(': sqrt [4]\nexpr: syntax error: sqrt 4[]\nexpr: expected ')': sqrt 4[]\n"},
    {L"pow(2;3)", 8, kCuExprPartial, L"expr: expected ',': pow(2[;]3)\n"},
    {L"0b2101", 0, kCuExprPartial, L"expr: expecting ':': 0b2101[]\n"},
    {L"1 2", 1, kCuExprPartial, L"expr: garbage in expression: 1 [2]\n"},
    {L"abc x", 0, kCuExprBad, L"expr: bad numerical expression: [abc] x\nexpr: garbage in expression: abc [x]\n"},
};
// clang-format on

TEST(CuExprTest, ReportsErrorsWithTheOffendingPartInBrackets)
{
    for (const ErrorCase& c : kErrors) {
        CuExprReports reports;
        const CuExprResult result = CuExprEvaluate(c.text, &reports);
        EXPECT_EQ(result.status, c.status) << c.text;
        EXPECT_DOUBLE_EQ(result.value, c.value) << c.text;
        // Comparing the whole string also fixes the number and order of reports when one text
        // causes several.
        EXPECT_EQ(reports.out, c.report) << c.text;
    }
}

TEST(CuExprTest, ErrorReportsGoToStandardOutput)
{
    // Capturing has to start before the evaluation, and GetCapturedStdout ends it.
    testing::internal::CaptureStdout();
    const CuExprResult result = CuExprEvaluate(L"3x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "expr: garbage in expression: 3[x]\n");
    EXPECT_EQ(result.status, kCuExprPartial);
}

TEST(CuExprTest, DivisionByZeroFollowsIeeeWithoutError)
{
    // One collector serves all three evaluations, so the single check at the end covers them
    // together.
    CuExprReports reports;
    EXPECT_TRUE(std::isinf(CuExprEvaluate(L"1/0", &reports).value));
    EXPECT_TRUE(std::isnan(CuExprEvaluate(L"0/0", &reports).value));
    EXPECT_TRUE(std::isnan(CuExprEvaluate(L"sqrt(-1)", &reports).value));
    EXPECT_EQ(reports.out, L"");
}

TEST(CuExprTest, ExponentBeyondThirtyTwoBitsWarnsAndCountsAsZero)
{
    CuExprReports reports;
    // 99999999999 is above 2147483647, so the exponent is taken as 0 and the result is 5 * 10^0 =
    // 5. The warning goes to err and leaves the status good.
    const CuExprResult result = CuExprEvaluate(L"5e99999999999", &reports);
    EXPECT_EQ(result.status, kCuExprGood);
    EXPECT_DOUBLE_EQ(result.value, 5);
    EXPECT_EQ(reports.err, L"expt: can't do negative exponents\n");
}

// A hundred thousand levels would overflow the stack of a plain recursive descent.
TEST(CuExprTest, DeepNestingFailsWithTheEvaluatorsReport)
{
    // Each opener nests through a different construct: parentheses, a sign, the right operand of ^
    // and a function argument. The limit has to hold for all four.
    const struct {
        const wchar_t* open;
        const wchar_t* close;
    } kNestings[] = {{L"(", L")"}, {L"-", L""}, {L"2^", L""}, {L"sqrt(", L")"}};
    for (const auto& nesting : kNestings) {
        std::wstring text;
        for (int i = 0; i < 100000; ++i)
            text += nesting.open;
        text += L"1";
        for (int i = 0; i < 100000; ++i)
            text += nesting.close;
        CuExprReports reports;
        const CuExprResult result = CuExprEvaluate(text.c_str(), &reports);
        EXPECT_EQ(result.status, kCuExprBad) << nesting.open;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(reports.out.rfind(L"expr: expression nested too deeply: ", 0), 0u) << nesting.open;
        // One newline means one report: the failure is not repeated while the levels unwind.
        EXPECT_EQ(std::count(reports.out.begin(), reports.out.end(), L'\n'), 1) << nesting.open;
    }
}

TEST(CuExprTest, NestingUpToTheLimitEvaluatesAndOneMoreFails)
{
    for (int depth : {kCuExprMaxDepth, kCuExprMaxDepth + 1}) {
        std::wstring text(depth, L'(');
        text += L"7";
        text += std::wstring(depth, L')');
        CuExprReports reports;
        const CuExprResult result = CuExprEvaluate(text.c_str(), &reports);
        EXPECT_EQ(result.status, depth == kCuExprMaxDepth ? kCuExprGood : kCuExprBad) << depth;
        EXPECT_DOUBLE_EQ(result.value, depth == kCuExprMaxDepth ? 7 : 0) << depth;
    }
}

} // namespace
