// The Cubic class as scripts see it through the runner: values held against R's fmm
// splinefun on random knots, the chords outside them, and the constructor's refusals.
#include "linkobjects/tests/ExtensionRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using exttest::Outcome;
using exttest::Tagged;

// Each test writes script source, has the runner execute it and compares the tagged lines it
// printed with expected values. In the random test one set of knots goes out twice as text, into
// the script and into R's input, and both answers come back as lines matched to the knots by
// position. R judges the points between the knots, Chord those beyond them. The other two tests
// compare printed text with fixed strings, covering exact polynomials, argument handling and
// refusals.
struct Knots {
    std::vector<double> xs, ys, inside, outside;
};

// Seventeen significant digits bring a double back unchanged when read again, so the script and R
// compute from the same knots.
std::string Exact(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string Joined(const std::vector<double>& values, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? separator : "") + Exact(values[i]);
    return text;
}

// The word goes through strtod, so a printed NaN stays NaN and then fails the nearness checks.
std::vector<double> Numbers(const std::string& line)
{
    std::vector<double> values;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        values.push_back(std::strtod(word.c_str(), nullptr));
    return values;
}

// Strictly increasing abscissas with uneven gaps, evaluation points inside the knots
// (the knots themselves among them) and beyond either end.
Knots RandomKnots(std::mt19937& random, int n)
{
    // The smallest gap is above zero, which keeps the abscissas strictly increasing as BuildSpline
    // requires.
    std::uniform_real_distribution<double> start(-5, 5), gap(0.05, 2), value(-10, 10), unit(0, 1);
    Knots k;
    double x = start(random);
    for (int i = 0; i < n; ++i) {
        k.xs.push_back(x);
        k.ys.push_back(value(random));
        x += gap(random);
    }
    const double first = k.xs.front(), last = k.xs.back();
    for (int i = 0; i < 25; ++i)
        k.inside.push_back(first + (last - first) * unit(random));
    // The first and last knot take SplineValue's chord branches, the others its cubics; either way
    // the result must be the knot's ordinate.
    k.inside.insert(k.inside.end(), k.xs.begin(), k.xs.end());
    k.outside = {first - 3, first - 0.001, last + 0.001, last + 7};
    return k;
}

// Meant for points outside the knots: whatever lies past the first knot gets the last chord. Knots
// (0, 0) and (1, 2) at 3 give 2 / 1 * (3 - 0) + 0 = 6.
double Chord(const Knots& k, double t)
{
    const size_t n = k.xs.size();
    if (t <= k.xs[0])
        return (k.ys[1] - k.ys[0]) / (k.xs[1] - k.xs[0]) * (t - k.xs[0]) + k.ys[0];
    return (k.ys[n - 1] - k.ys[n - 2]) / (k.xs[n - 1] - k.xs[n - 2]) * (t - k.xs[n - 2]) + k.ys[n - 2];
}

using CubicScripts = exttest::ExtensionRun;

TEST_F(CubicScripts, RandomKnotsGiveRsFmmSplineInsideAndTheEndChordsOutside)
{
    std::mt19937 random(20261215);
    std::vector<Knots> cases;
    std::string script, rInput;
    // Two points take BuildLine, three the early return in SetEndConditions, and four or more the
    // full end conditions.
    for (int n = 2; n <= 50; ++n) {
        cases.push_back(RandomKnots(random, n));
        const Knots& k = cases.back();
        // Inside points come first, outside ones after; the checks below index the printed values
        // by that order.
        std::vector<double> ts = k.inside;
        ts.insert(ts.end(), k.outside.begin(), k.outside.end());
        script += "s = new Cubic(" + std::to_string(n) + ", [" + Joined(k.xs, ",") + "], [" + Joined(k.ys, ",") +
                  "]);\nprint('=> ' + [" + Joined(ts, ",") + "].map(function (t) { return s.getValue(t); })" +
                  ".join(' ') + '\\n');\n";
        // The outside points are left out, since Chord supplies their expected values.
        rInput += Joined(k.xs, ",") + ";" + Joined(k.ys, ",") + ";" + Joined(k.inside, ",") + "\n";
    }
    const Outcome run = RunScript("var s;\n" + script);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> got = Tagged(run.out, "=> ");
    ASSERT_EQ(got.size(), cases.size()) << run.out;

    // The path is absolute because Run starts the program in the work folder.
    const auto input = Write("r-input.txt", rInput);
    const Outcome r =
        Run({"Rscript", "--vanilla", VELUMI_SOURCE_DIR "/pipeDevices/Cubic/tests/spline_fmm.R", input.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream rLines(r.out);
    for (size_t c = 0; c < cases.size(); ++c) {
        const Knots& k = cases[c];
        std::string line;
        ASSERT_TRUE(std::getline(rLines, line)) << c;
        const std::vector<double> expected = Numbers(line), values = Numbers(got[c]);
        // An undefined result joins as empty text, so it would show here as a missing number.
        ASSERT_EQ(values.size(), k.inside.size() + k.outside.size()) << got[c];
        ASSERT_EQ(expected.size(), k.inside.size()) << line;
        for (size_t i = 0; i < expected.size(); ++i) {
            // The tolerance is relative for large values and absolute below 1: an expected 250
            // allows 2.5e-7, an expected 0.01 allows 1e-9.
            const double scale = std::max(1.0, std::fabs(expected[i]));
            EXPECT_NEAR(values[i], expected[i], 1e-9 * scale) << "n " << k.xs.size() << " at " << k.inside[i];
        }
        for (size_t i = 0; i < k.outside.size(); ++i)
            EXPECT_NEAR(values[k.inside.size() + i], Chord(k, k.outside[i]),
                        1e-12 * std::fabs(Chord(k, k.outside[i])) + 1e-12)
                << "n " << k.xs.size() << " at " << k.outside[i];
    }
}

TEST_F(CubicScripts, PolynomialsOfDegreeThreeOrLessAreReproducedBetweenTheKnots)
{
    // The parabola's system solves to 1/3 at all three knots, so the cubic terms vanish and 1.5
    // gives 1 + 2 * 0.5 + 0.25 = 2.25. At a knot u is 0, which leaves the stored ordinate and
    // permits ===. In the last case only the first two elements are read, so the point (50, -7)
    // has no effect.
    const Outcome run = RunScript(R"(
function show(label, v) { print('=> ' + label + ' ' + v + '\n'); }
show('line', new Cubic(2, [0, 1], [0, 2]).getValue(0.25));
show('line-beyond', new Cubic(2, [0, 1], [0, 2]).getValue(3));
show('parabola', new Cubic(3, [0, 1, 2], [0, 1, 4]).getValue(1.5));
var xs = [-2, -0.5, 0, 1.25, 3, 4], ys = xs.map(function (x) { return x * x * x - 2 * x + 1; });
var cube = new Cubic(6, xs, ys);
show('cubic', Math.abs(cube.getValue(2.2) - (2.2 * 2.2 * 2.2 - 2 * 2.2 + 1)) < 1e-12);
show('cubic-knot', cube.getValue(1.25) === ys[3]);
show('text-argument', new Cubic(2, [0, 1], [0, 2]).getValue('0.25'));
show('longer-arrays', new Cubic(2, [0, 1, 50], [0, 2, -7]).getValue(2));
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Tagged(run.out, "=> "),
              (std::vector<std::string>{"line 0.5", "line-beyond 6", "parabola 2.25", "cubic true", "cubic-knot true",
                                        "text-argument 0.5", "longer-arrays 4"}));
}

TEST_F(CubicScripts, ArgumentsThatWouldReadPastTheArraysAreScriptErrors)
{
    // A call that wrongly succeeds prints "made" under the other tag and breaks the final
    // comparison. The last call claims enough elements to pass the length check, so the point
    // limit refuses it before an element is read.
    const Outcome run = RunScript(R"(
var calls = [
  function () { return new Cubic(1, [0], [0]); },
  function () { return new Cubic(-4, [0, 1], [0, 1]); },
  function () { return new Cubic(5, [0, 1, 2], [0, 1, 2, 3, 4]); },
  function () { return new Cubic(3, [0, 1, 2], [0, 1]); },
  function () { return new Cubic(3, 'abc', 'abc'); },
  function () { return new Cubic(3, 7, null); },
  function () { return new Cubic(NaN, [0, 1], [0, 1]); },
  function () { return new Cubic(1e9, {length: 4e9}, {length: 4e9}); },
];
for (var i = 0; i < calls.length; ++i) {
  try { calls[i](); print('=> made ' + i + '\n'); } catch (e) { print('!! ' + e.message + '\n'); }
}
print('=> other this ' + Cubic.prototype.getValue.call({}, 1) + '\n');
print('=> equal abscissas ' + new Cubic(3, [0, 0, 1], [1, 2, 3]).getValue(0.5) + '\n');
)");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Texts, numbers and null count as length 0, since ArrayLength measures objects only.
    EXPECT_EQ(Tagged(run.out, "!! "),
              (std::vector<std::string>{
                  "Cubic: 1 points need two or more, and arrays holding that many (1 and 1)",
                  "Cubic: -4 points need two or more, and arrays holding that many (2 and 2)",
                  "Cubic: 5 points need two or more, and arrays holding that many (3 and 5)",
                  "Cubic: 3 points need two or more, and arrays holding that many (3 and 2)",
                  "Cubic: 3 points need two or more, and arrays holding that many (0 and 0)",
                  "Cubic: 3 points need two or more, and arrays holding that many (0 and 0)",
                  "Cubic: -2147483648 points need two or more, and arrays holding that many (2 and 2)",
                  "Cubic: 1000000000 points are more than the 16777216 a spline takes",
              }))
        << run.out;
    // Equal abscissas are accepted: the first interval is 0, Solve divides 0 by -0, and the NaN
    // spreads to the coefficients.
    EXPECT_EQ(Tagged(run.out, "=> "), (std::vector<std::string>{"other this undefined", "equal abscissas NaN"}));
}

} // namespace
