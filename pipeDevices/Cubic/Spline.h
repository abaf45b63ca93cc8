// An interpolating cubic spline through n points whose end cubics take the third derivative
// of the cubic through the four points at that end, evaluated between the knots and along
// the end chords outside them. Knows nothing of scripts.
#pragma once

#include <cstddef>
#include <vector>

namespace cubic {

struct Spline {
    int n = 0;
    // Indexed from 1 to n; S(t) = y[i] + b[i]u + c[i]u^2 + d[i]u^3 with u = t - x[i] on
    // [x[i], x[i+1]].
    std::vector<double> x, y, b, c, d;
};

// The abscissas must increase strictly; equal ones give infinite or NaN coefficients. n is
// at least 2 and xs and ys hold n values each (the caller checks).
void BuildSpline(Spline& spline, int n, const double* xs, const double* ys);

double SplineValue(const Spline& spline, double t);

} // namespace cubic
