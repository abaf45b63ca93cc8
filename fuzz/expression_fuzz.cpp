// Expression evaluation: any text ends with a status of the three kinds, every report is
// one line, and nesting of any depth fails with a report instead of exhausting the stack.
#include "FuzzInput.h"

#include "pixmill/foundation/CuExpr.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t nesting = input.Byte();
    std::wstring text = input.Text();
    // A leading byte may wrap the text in deep nesting, past the evaluator's limit.
    if (nesting >= 0xF0) {
        const size_t depth = static_cast<size_t>(kCuExprMaxDepth) * (nesting - 0xEE);
        const wchar_t open = (nesting & 1) ? L'-' : L'(';
        text = std::wstring(depth, open) + text + std::wstring(open == L'(' ? depth : 0, L')');
    }
    CuExprReports reports;
    const CuExprResult result = CuExprEvaluate(text.c_str(), &reports);
    fuzz::Check(result.status == kCuExprGood || result.status == kCuExprPartial || result.status == kCuExprBad,
                "the status is good, partial or bad");
    fuzz::Check((result.status == kCuExprGood) == reports.out.empty(), "a clean result has no report");
    // Each report is one line (when the expression holds no line end of its own).
    const std::wstring expression(text.c_str());
    if (expression.find(L'\n') != std::wstring::npos)
        return 0;
    size_t lines = 0;
    for (size_t start = 0; start < reports.out.size(); ++lines) {
        const size_t end = reports.out.find(L'\n', start);
        fuzz::Check(end != std::wstring::npos, "every report ends its line");
        fuzz::Check(reports.out.compare(start, 6, L"expr: ") == 0, "every report starts with expr:");
        start = end + 1;
    }
    fuzz::Check(lines <= expression.size() * 3 + 3, "reports stay in proportion to the text");
    return 0;
}
