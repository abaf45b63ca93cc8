/*
 * Evaluates an arithmetic expression in one pass over the text, computing values while parsing
 * instead of building a tree. CuExprEvaluate makes an Evaluator whose methods call one another in
 * order of precedence: Sum, Term, Power, Unary, then Primary, which hands on to numbers, names or
 * a parenthesised Sum. They share one read position and leave it just past what they consumed.
 * Errors do not throw: they are reported, lower the status and let parsing go on, so one text can
 * give several reports. Too deep nesting instead moves the position to the terminator, which makes
 * the open calls return.
 */
#include "pixmill/foundation/CuExpr.h"

#include "pixmill/foundation/TextConvert.h"

#include <climits>
#include <cmath>
#include <cwctype>
#include <numbers>

namespace {

// Multiplying turns degrees into radians and dividing turns them back: sind(30) is sin(0.5236),
// about 0.5, and datan(1) is about 45.
constexpr double kDegree = std::numbers::pi / 180.0;

// The argument count decides which member Name uses: constant for 0, one for 1, two otherwise. The
// function pointer it selects must be set; the other stays null.
struct NamedValue {
    const wchar_t* name;
    int arguments; // 0, 1 or 2
    double (*one)(double);
    double (*two)(double, double);
    double constant;
};

double Sind(double x) { return std::sin(x * kDegree); }
double Cosd(double x) { return std::cos(x * kDegree); }
double Tand(double x) { return std::tan(x * kDegree); }
double Dasin(double x) { return std::asin(x) / kDegree; }
double Dacos(double x) { return std::acos(x) / kDegree; }
double Datan(double x) { return std::atan(x) / kDegree; }
double Datan2(double y, double x) { return std::atan2(y, x) / kDegree; }
double Sqrt(double x) { return std::sqrt(x); }
double Exp(double x) { return std::exp(x); }
// The natural logarithm, reached as log: log(e) is 1.
double Ln(double x) { return std::log(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }
double Atan(double x) { return std::atan(x); }
double Floor(double x) { return std::floor(x); }
double Ceil(double x) { return std::ceil(x); }
double Pow(double x, double y) { return std::pow(x, y); }
double Atan2(double y, double x) { return std::atan2(y, x); }

// clang-format off
const NamedValue kNames[] = {
    {L"pi", 0, nullptr, nullptr, std::numbers::pi},
    {L"e", 0, nullptr, nullptr, std::numbers::e},
    {L"sqrt", 1, Sqrt, nullptr, 0},
    {L"exp", 1, Exp, nullptr, 0},
    {L"log", 1, Ln, nullptr, 0},
    {L"pow", 2, nullptr, Pow, 0},
    {L"sin", 1, Sin, nullptr, 0},
    {L"cos", 1, Cos, nullptr, 0},
    {L"tan", 1, Tan, nullptr, 0},
    {L"asin", 1, Asin, nullptr, 0},
    {L"acos", 1, Acos, nullptr, 0},
    {L"atan", 1, Atan, nullptr, 0},
    {L"atan2", 2, nullptr, Atan2, 0},
    {L"sind", 1, Sind, nullptr, 0},
    {L"cosd", 1, Cosd, nullptr, 0},
    {L"tand", 1, Tand, nullptr, 0},
    {L"dasin", 1, Dasin, nullptr, 0},
    {L"dacos", 1, Dacos, nullptr, 0},
    {L"datan", 1, Datan, nullptr, 0},
    {L"datan2", 2, nullptr, Datan2, 0},
    {L"floor", 1, Floor, nullptr, 0},
    {L"ceil", 1, Ceil, nullptr, 0},
};
// clang-format on

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDecimal(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The value of c as a digit (0-9, then a-z or A-Z for 10 to 35); -1 for anything else.
int DigitValue(wchar_t c)
{
    if (IsDecimal(c))
        return c - L'0';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'Z')
        return c - L'A' + 10;
    return -1;
}

// The -1 of a character that is no digit is rejected first. In base 16 an f (15) passes and a g
// (16) does not; base 0 accepts nothing.
bool IsDigitOfBase(wchar_t c, double base)
{
    const int digit = DigitValue(c);
    return digit >= 0 && digit < base;
}

// Keeps pointers into the caller's text, which must stay alive during Run. Position and status are
// not reset, so an object serves one Run.
class Evaluator {
public:
    Evaluator(const wchar_t* text, CuExprReports* collect) : m_start(text), m_pos(text), m_collect(collect) {}

    CuExprResult Run()
    {
        const double value = Sum();
        // Trailing spaces are already gone, because the operator checks skip them. A lone ")" is
        // reported twice: Primary calls it a syntax error without moving past it, then it is
        // garbage here.
        if (!m_abandoned && *m_pos != 0) {
            Error(m_pos, 1, L"garbage in expression");
        }
        return {value, m_status};
    }

private:
    // Counts one level of nesting for the life of a grammar call.
    class Level {
    public:
        // The count rises even when the level is then refused, so the destructor can lower it
        // unconditionally.
        explicit Level(Evaluator& owner) : m_owner(owner) { ++m_owner.m_depth; }
        ~Level() { --m_owner.m_depth; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        // False (and the rest of the text abandoned) once nesting is too deep.
        bool Allowed()
        {
            // Tested first, so that Abandon runs and reports only once while the open calls
            // unwind.
            if (m_owner.m_abandoned)
                return false;
            if (m_owner.m_depth <= kCuExprMaxDepth)
                return true;
            m_owner.Abandon();
            return false;
        }

    private:
        Evaluator& m_owner;
    };

    void SkipSpace()
    {
        while (*m_pos != 0 && std::iswspace(static_cast<wint_t>(*m_pos)))
            ++m_pos;
    }

    // Skips one character, never the terminator.
    void SkipOne()
    {
        if (*m_pos != 0)
            ++m_pos;
    }

    bool Take(wchar_t c)
    {
        SkipSpace();
        if (*m_pos != c)
            return false;
        ++m_pos;
        return true;
    }

    // Looping, rather than recursing, groups from the left: 10-4-3 is (10-4)-3 = 3.
    double Sum()
    {
        double value = Term();
        for (;;) {
            SkipSpace();
            if (m_abandoned)
                return 0;
            if (*m_pos == L'+') {
                ++m_pos;
                value += Term();
            } else if (*m_pos == L'-') {
                ++m_pos;
                value -= Term();
            } else {
                return value;
            }
        }
    }

    // Groups from the left like Sum. The remainder is floored: -7 % 3 is -7 - (-3) * 3 = 2, and 7
    // % -3 is -2. A zero divisor is not reported, since the status speaks only of how the text
    // parsed.
    double Term()
    {
        double value = Power();
        for (;;) {
            SkipSpace();
            if (m_abandoned)
                return 0;
            const wchar_t op = *m_pos;
            if (op != L'*' && op != L'/' && op != L'%')
                return value;
            ++m_pos;
            const double right = Power();
            if (op == L'*')
                value *= right;
            else if (op == L'/')
                value /= right;
            else
                value = value - std::floor(value / right) * right; // takes the sign of right
        }
    }

    // The exponent recurses into Power, so powers group from the right: 2^3^2 is 2^9 = 512. The
    // base comes from Unary, so a sign binds tighter than the power: -2^2 is (-2)^2 = 4.
    double Power()
    {
        const double base = Unary();
        if (!Take(L'^'))
            return base;
        Level level(*this);
        if (!level.Allowed())
            return 0;
        const double exponent = Power();
        return std::pow(base, exponent);
    }

    double Unary()
    {
        // Plus signs are dropped in a loop and cost no nesting; each minus recurses and takes a
        // level, which bounds a long row of them.
        for (;;) {
            SkipSpace();
            if (*m_pos != L'+')
                break;
            ++m_pos;
        }
        if (*m_pos == L'-') {
            ++m_pos;
            Level level(*this);
            if (!level.Allowed())
                return 0;
            return -Unary();
        }
        return Primary();
    }

    double Primary()
    {
        SkipSpace();
        if (m_abandoned)
            return 0;
        const wchar_t c = *m_pos;
        if (IsDecimal(c) || c == L'.')
            return Number();
        if (c == L'(')
            return Parenthesised();
        if (IsAsciiLetter(c))
            return Name();
        // The position stays on the offending character, and 0 stands in for the operand: "2+"
        // gives 2 with a partial status.
        Error(m_pos, 1, L"syntax error");
        return 0;
    }

    double Name()
    {
        const wchar_t* begin = m_pos;
        // Digits are accepted after the first letter so that atan2 is read whole.
        while (IsAsciiLetter(*m_pos) || IsDecimal(*m_pos))
            ++m_pos;
        const std::wstring_view name(begin, static_cast<size_t>(m_pos - begin));
        // Whole names are compared, case-sensitively, so the order of the table does not matter
        // and sin cannot match the start of sind.
        for (const NamedValue& entry : kNames) {
            if (name != entry.name)
                continue;
            if (entry.arguments == 0)
                return entry.constant;
            if (entry.arguments == 1)
                return entry.one(Parenthesised());
            // These zeros are what the function gets when TwoArguments refuses the nesting level
            // and stores nothing.
            double first = 0;
            double second = 0;
            TwoArguments(first, second);
            return entry.two(first, second);
        }
        Error(begin, name.size(), L"bad numerical expression");
        return 0;
    }

    // A failed expectation is reported and one character skipped, then the evaluation
    // goes on.
    void Expect(wchar_t c, const wchar_t* message)
    {
        // Skipping the wrong character treats it as the expected one: "(3]" gives one report and
        // the value 3 with a partial status.
        if (Take(c) || m_abandoned)
            return;
        Error(m_pos, 1, message);
        SkipOne();
    }

    double Parenthesised()
    {
        Level level(*this);
        if (!level.Allowed())
            return 0;
        Expect(L'(', L"expected '('");
        const double value = Sum();
        Expect(L')', L"expected ')'");
        return value;
    }

    void TwoArguments(double& first, double& second)
    {
        Level level(*this);
        if (!level.Allowed())
            return;
        Expect(L'(', L"expected '('");
        first = Sum();
        Expect(L',', L"expected ','");
        second = Sum();
        Expect(L')', L"expected ')'");
    }

    // The prefix picks the base: 0x1F is 31, 017 is 15, 0t19 is 19, 0b2:101 is 5, and 0.5 stays
    // decimal. A character that is no digit of the base ends the number, so 08 reads as 0 and
    // leaves the 8 over.
    double Number()
    {
        double base = 10;
        if (m_pos[0] == L'0') {
            const wchar_t marker = m_pos[1];
            if (marker == L'x') {
                base = 16;
                m_pos += 2;
            } else if (marker == L't') {
                m_pos += 2;
            } else if (marker == L'b') {
                m_pos += 2;
                // The base itself is written in decimal and ends at the colon. Thus 0b101 is not
                // binary: it names base 101, and the missing colon is reported.
                base = 0;
                while (IsDecimal(*m_pos))
                    base = base * 10 + (*m_pos++ - L'0');
                if (*m_pos == L':') {
                    ++m_pos;
                } else {
                    Error(m_pos, 1, L"expecting ':'");
                    SkipOne();
                }
            } else if (marker != L'.') {
                base = 8;
            }
        }
        double value = 0;
        while (IsDigitOfBase(*m_pos, base))
            value = value * base + DigitValue(*m_pos++);
        if (*m_pos == L'.') {
            ++m_pos;
            // Each place is worth one base-th of the one before: 0b16:1.8 is 1 + 8/16 = 1.5.
            double scale = 1;
            while (IsDigitOfBase(*m_pos, base)) {
                scale /= base;
                value += DigitValue(*m_pos++) * scale;
            }
        }
        // An e marks an exponent only where it is not a digit: 1e3 is 1000, but 0x1e3 is 483.
        if ((*m_pos == L'e' || *m_pos == L'E') && !IsDigitOfBase(*m_pos, base)) {
            ++m_pos;
            value = ScaleByExponent(value, base);
        }
        return value;
    }

    // The exponent's digits are decimal, but it scales by the number's own base: 0b2:1e3 is 1 *
    // 2^3 = 8.
    double ScaleByExponent(double value, double base)
    {
        bool negative = false;
        if (*m_pos == L'+' || *m_pos == L'-')
            negative = *m_pos++ == L'-';
        int64_t power = 0;
        bool overflow = false;
        while (IsDecimal(*m_pos)) {
            power = power * 10 + (*m_pos++ - L'0');
            // Starting over from 0 keeps power inside int64_t however many digits follow; the flag
            // remembers to leave the value unscaled.
            if (power > INT32_MAX) {
                overflow = true;
                power = 0;
            }
        }
        if (overflow) {
            Report(m_collect ? &m_collect->err : nullptr, stderr, L"expt: can't do negative exponents\n");
            power = 0;
        }
        const double scale = std::pow(base, static_cast<double>(power));
        return negative ? value / scale : value * scale;
    }

    // The position given must lie in the text that begins at m_start, because all before it is
    // printed as the prefix: "1+foo" shows as 1+[foo].
    void Error(const wchar_t* at, size_t length, const wchar_t* message)
    {
        const std::wstring_view rest(at);
        // At the end of the text nothing is left to bracket, so the report ends in [].
        length = std::min(length, rest.size());
        std::wstring line = L"expr: ";
        line += message;
        line += L": ";
        line.append(m_start, static_cast<size_t>(at - m_start));
        line += L'[';
        line.append(rest.substr(0, length));
        line += L']';
        line.append(rest.substr(length));
        line += L'\n';
        Report(m_collect ? &m_collect->out : nullptr, stdout, line);
        // Bad is final: a later error further on cannot raise it to partial.
        if (m_status != kCuExprBad)
            m_status = at == m_start ? kCuExprBad : kCuExprPartial;
    }

    // Too deep: reported once, the rest of the text is dropped and nothing of the value
    // is usable.
    void Abandon()
    {
        Error(m_pos, 1, L"expression nested too deeply");
        // Overrides the partial status that Error may just have set.
        m_status = kCuExprBad;
        m_abandoned = true;
        m_pos += std::wstring_view(m_pos).size();
    }

    static void Report(std::wstring* collect, std::FILE* stream, std::wstring_view text)
    {
        if (collect)
            collect->append(text);
        else
            CuWriteConsole(stream, text);
    }

    const wchar_t* m_start;
    const wchar_t* m_pos;
    CuExprReports* m_collect;
    int32_t m_status = kCuExprGood;
    int m_depth = 0;
    bool m_abandoned = false;
};

} // namespace

CuExprResult CuExprEvaluate(const wchar_t* text, CuExprReports* collect)
{
    // Null counts as empty text, which is reported as a syntax error and answers bad.
    Evaluator evaluator(text ? text : L"", collect);
    return evaluator.Run();
}
