#include "pipeDevices/Cubic/Spline.h"

namespace cubic {

namespace {

// Two points: the straight line through them.
void BuildLine(Spline& s)
{
    s.b[1] = s.b[2] = (s.y[2] - s.y[1]) / (s.x[2] - s.x[1]);
    s.c[1] = s.c[2] = s.d[1] = s.d[2] = 0;
}

// The tridiagonal system: d holds the interval lengths, b the diagonal, c the right side.
void SetUpSystem(Spline& s)
{
    const int n = s.n;
    auto &x = s.x, &y = s.y, &b = s.b, &c = s.c, &d = s.d;
    d[1] = x[2] - x[1];
    c[2] = (y[2] - y[1]) / d[1];
    for (int i = 2; i <= n - 1; ++i) {
        d[i] = x[i + 1] - x[i];
        b[i] = 2 * (d[i - 1] + d[i]);
        c[i + 1] = (y[i + 1] - y[i]) / d[i];
        c[i] = c[i + 1] - c[i];
    }
}

// Each end's third derivative is that of the cubic through the four end points; with three
// points the end intervals keep a constant second derivative.
void SetEndConditions(Spline& s)
{
    const int n = s.n;
    auto &x = s.x, &b = s.b, &c = s.c, &d = s.d;
    b[1] = -d[1];
    b[n] = -d[n - 1];
    c[1] = c[n] = 0;
    if (n == 3)
        return;
    c[1] = c[3] / (x[4] - x[2]) - c[2] / (x[3] - x[1]);
    c[n] = c[n - 1] / (x[n] - x[n - 2]) - c[n - 2] / (x[n - 1] - x[n - 3]);
    c[1] = c[1] * d[1] * d[1] / (x[4] - x[1]);
    c[n] = -c[n] * d[n - 1] * d[n - 1] / (x[n] - x[n - 3]);
}

void Solve(Spline& s)
{
    const int n = s.n;
    auto &b = s.b, &c = s.c, &d = s.d;
    for (int i = 2; i <= n; ++i) {
        const double t = d[i - 1] / b[i - 1];
        b[i] = b[i] - t * d[i - 1];
        c[i] = c[i] - t * c[i - 1];
    }
    c[n] = c[n] / b[n];
    for (int i = n - 1; i >= 1; --i)
        c[i] = (c[i] - d[i] * c[i + 1]) / b[i];
}

void SetCoefficients(Spline& s)
{
    const int n = s.n;
    auto &y = s.y, &b = s.b, &c = s.c, &d = s.d;
    b[n] = (y[n] - y[n - 1]) / d[n - 1] + d[n - 1] * (c[n - 1] + 2 * c[n]);
    for (int i = 1; i <= n - 1; ++i) {
        b[i] = (y[i + 1] - y[i]) / d[i] - d[i] * (c[i + 1] + 2 * c[i]);
        d[i] = (c[i + 1] - c[i]) / d[i];
        c[i] = 3 * c[i];
    }
    c[n] = 3 * c[n];
    d[n] = d[n - 1];
}

} // namespace

void BuildSpline(Spline& s, int n, const double* xs, const double* ys)
{
    s.n = n;
    for (std::vector<double>* v : {&s.x, &s.y, &s.b, &s.c, &s.d})
        v->assign(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i) {
        s.x[i] = xs[i - 1];
        s.y[i] = ys[i - 1];
    }
    if (n < 3) {
        BuildLine(s);
        return;
    }
    SetUpSystem(s);
    SetEndConditions(s);
    Solve(s);
    SetCoefficients(s);
}

double SplineValue(const Spline& s, double t)
{
    const int n = s.n;
    const auto &x = s.x, &y = s.y;
    // Outside the knots the end chords continue, not the end cubics.
    if (t <= x[1])
        return (y[2] - y[1]) / (x[2] - x[1]) * (t - x[1]) + y[1];
    if (t >= x[n])
        return (y[n] - y[n - 1]) / (x[n] - x[n - 1]) * (t - x[n - 1]) + y[n - 1];
    int i = 1;
    if (!(t <= x[2])) {
        int low = 1, high = n + 1;
        while (high > low + 1) {
            const int mid = (low + high) / 2;
            if (t < x[mid])
                high = mid;
            else
                low = mid;
        }
        i = low;
    }
    const double u = t - x[i];
    return ((s.d[i] * u + s.c[i]) * u + s.b[i]) * u + y[i];
}

} // namespace cubic
