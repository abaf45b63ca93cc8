/*
 * Draws shapes as Alpha-8 coverage masks: wide lines, polygons, ellipses, elliptical rings and
 * solid rectangles. Each mask is cut to the bounds of its shape plus any margin, and its left and
 * top say where it lies, so the drawing code works in mask coordinates. The public mask functions
 * check their arguments and then build inside HandOut, which turns thrown codes into return codes
 * and gives the raster away after success. For arcs, BuildArcFilter must run first; the ellipse
 * functions then ask ArcFilterCoverage about each pixel. With smoothing off, coverage ends up as 0
 * or 255.
 */
#include "pixmill/imageops/ShapeMasks.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// A double holds both 32-bit limits exactly, so sizes can be compared with them before any cast.
constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
constexpr double kInt32Min = std::numeric_limits<int32_t>::min();

// A zeroed Alpha-8 mask. Sizes and origin arrive as doubles so that any shape may ask:
// a size no raster can have is the pixel limit's code, and the limits are asked before
// the constructor allocates.
std::unique_ptr<Raster> NewMask(double width, double height, double left, double top)
{
    // NaN must go first: comparisons with it are false, so it would pass the size test below and
    // reach the integer cast.
    if (std::isnan(width) || std::isnan(height) || std::isnan(left) || std::isnan(top))
        throw kErrParameterBad;
    // A shape of no extent (a stroke of width 0 or less) still gets a one-pixel mask.
    width = std::max(width, 1.0);
    height = std::max(height, 1.0);
    // Tested while still a double, because casting a value outside the 32-bit range is undefined.
    if (width > kInt32Max || height > kInt32Max)
        throw kErrRasterPixelLimit;
    if (!(left >= kInt32Min && left <= kInt32Max && top >= kInt32Min && top <= kInt32Max))
        throw kErrParameterBad;
    // Fractions are cut off here, so callers read the origin back from the mask instead of
    // computing it again.
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    if (ErrorCode code = RasterCheckLimits(w, h, kRasterTypeAlpha8); code != kErrNone)
        throw code;
    auto mask = std::make_unique<Raster>(w, h, kRasterTypeAlpha8);
    mask->left = static_cast<int32_t>(left);
    mask->top = static_cast<int32_t>(top);
    return mask;
}

// Has no bounds check; callers clip x and y to the mask first. One byte per pixel makes x the byte
// offset within the row.
inline uint8_t* MaskAt(Raster& mask, int64_t x, int64_t y)
{
    return mask.pixels + static_cast<size_t>(y) * static_cast<size_t>(mask.rowBytes) + static_cast<size_t>(x);
}

// Clears the caller's pointer before the work starts, so a failure leaves null there and no stale
// raster. Whatever make throws is turned into a code by the guard.
template <class Make>
ErrorCode HandOut(Raster** out, Make make)
{
    if (!out)
        return kErrParameterBad;
    *out = nullptr;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        std::unique_ptr<Raster> mask = make();
        *out = mask.release();
        return kErrNone;
    });
}

// Held in 64 bits because the extent of 32-bit points need not fit in 32: from -2147483648 to
// 2147483647 it is 4294967296.
struct Bounds {
    int64_t minX, maxX, minY, maxY;
};

Bounds BoundsOf(size_t count, const ShapePoint* points)
{
    // Reads the first point without asking, so count must be at least 1; both callers refuse 0.
    Bounds b{points[0].x, points[0].x, points[0].y, points[0].y};
    for (size_t i = 1; i < count; ++i) {
        b.minX = std::min<int64_t>(b.minX, points[i].x);
        b.maxX = std::max<int64_t>(b.maxX, points[i].x);
        b.minY = std::min<int64_t>(b.minY, points[i].y);
        b.maxY = std::max<int64_t>(b.maxY, points[i].y);
    }
    return b;
}

// Coverage of the smoothing-off masks.
inline int Hard(int v, int threshold = 128) { return v >= threshold ? 255 : 0; }

// One step of the ellipse edge band: the distance to the edge along x or y, 1 when the
// root's argument is not positive.
inline double EdgeDistance(double along, double argument, bool inside)
{
    if (argument <= 0)
        return 1;
    // The sign is turned for pixels within the edge, so the distance counts as positive on either
    // side.
    return inside ? std::sqrt(argument) - along : along - std::sqrt(argument);
}

// Combines shape coverage with arc coverage as a product: 200 with 128 gives 100. The hard
// threshold comes after the product, so with smoothing off that pixel is dropped.
int Filtered(int v, int f, bool smooth)
{
    if (v != 0 && f != 255)
        v = v * f / 255;
    return smooth ? v : (v > 127 ? 255 : 0);
}

// The filter value at (dx, dy): 255 without a filter.
inline int FilterAt(const ArcFilter* filter, int64_t dx, int64_t dy)
{
    return filter ? ArcFilterCoverage(*filter, dx, dy) : 255;
}

// Gives the limit angle as the ratio of the shorter to the longer offset, the form in which
// ArcFilterCoverage compares pixels. 30 degrees (slot 6) gives tan 30 = 0.577, and 60 degrees
// (slot 2) gives 1 / tan 60, also 0.577. Choosing the form by slot keeps the ratio between 0 and 1
// and away from the poles of the tangent.
double LimitOf(double degrees, int slot)
{
    const double radians = degrees * (2 * std::asin(1.0)) / 180;
    return slot >= 4 ? std::fabs(std::tan(radians)) : std::fabs(1 / std::tan(radians));
}

// Maps octants of 45 degrees to slots. Angle 0 points towards negative dy and grows towards
// positive dx, so octant 0 is slot 6: dx positive, dy negative, |dx| below |dy|. Slots are
// numbered as quadrant, plus 4 where |dx| is below |dy|.
constexpr int kOctantSlot[8] = {6, 2, 0, 4, 5, 1, 3, 7};

} // namespace

// Draws one segment with round ends into an existing mask, in mask coordinates. It steps along the
// longer axis and measures the pixels near the line at each step. Pixels are raised and not
// lowered, so segments drawn one after another join without seams.
void WideSegment(Raster& mask, ShapePoint a, ShapePoint b, double width, bool smooth)
{
    const double h = width / 2;
    double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    bool yMajor = std::fabs(dx) < std::fabs(dy);
    // The ends are swapped so that the walk along the longer axis runs upwards, which keeps n at 0
    // or above.
    if ((yMajor && dy < 0) || (!yMajor && dx < 0)) {
        std::swap(a, b);
        dx = -dx;
        dy = -dy;
    }
    const double length = std::hypot(dx, dy);
    // Two equal points have no direction. The unit vector is then zero and the distance to the
    // point decides, which draws a dot.
    const double ux = length > 0 ? dx / length : 0, uy = length > 0 ? dy / length : 0;
    const double majorDelta = yMajor ? dy : dx;
    const double minorDelta = yMajor ? dx : dy;
    const int64_t n = static_cast<int64_t>(majorDelta);
    const double minorStep = n > 0 ? minorDelta / static_cast<double>(n) : 0;
    const double extD = std::trunc(h + 1);
    // Stops before the casts below for a width that is NaN or too large for 64-bit steps; the mask
    // is left as it was.
    if (!(extD < 1e15) || !(h > -1e15))
        return;
    const int64_t ext = static_cast<int64_t>(extD);
    // Along the shorter axis a slanted line is thicker than its width: at 45 degrees h of 2
    // reaches 2.83, cut to 2. The extra 2 makes up for the cut fraction and the soft edge.
    const int64_t span = static_cast<int64_t>(length > 0 ? std::trunc(length * h / majorDelta) : std::trunc(h)) + 2;
    // How much the distance to the line changes for one pixel along the shorter axis. Used as the
    // length of the ramp, it makes the soft edge one pixel wide in that direction.
    const double s = yMajor ? uy : ux;
    const int64_t majorSize = yMajor ? mask.height : mask.width;
    const int64_t minorSize = yMajor ? mask.width : mask.height;
    const int64_t aMajor = yMajor ? a.y : a.x, aMinor = yMajor ? a.x : a.y;
    // Steps whose line lies outside the mask are passed over without a visit.
    const int64_t first = std::max(-ext, -aMajor), last = std::min(n + ext - 1, majorSize - 1 - aMajor);
    for (int64_t i = first; i <= last; ++i) {
        const int64_t c = aMajor + i;
        // Computed from the start at every step instead of being added up, so rounding errors do
        // not pile up on long lines.
        const double minor = static_cast<double>(aMinor) + static_cast<double>(i) * minorStep;
        const int64_t m = static_cast<int64_t>(std::trunc(minor));
        const double fx = yMajor ? minor : static_cast<double>(c);
        const double fy = yMajor ? static_cast<double>(c) : minor;
        // Clipped to the mask, as MaskAt would otherwise address bytes outside it.
        const int64_t lo = std::max<int64_t>(m - span, 0), hi = std::min<int64_t>(m + span, minorSize - 1);
        for (int64_t j = lo; j <= hi; ++j) {
            const int64_t px = yMajor ? j : c, py = yMajor ? c : j;
            uint8_t* pixel = MaskAt(mask, px, py);
            // A full pixel cannot be raised further, so the distance is not worked out.
            if (*pixel == 255)
                continue;
            const double rx = double(px) - a.x, ry = double(py) - a.y;
            // Position of the pixel along the line. Before the start the distance to a counts,
            // past the end the distance to b, which gives the round ends; in between it is the
            // distance at right angles.
            const double t = rx * ux + ry * uy;
            double d;
            if (i < 0 && t <= 0)
                d = std::hypot(rx, ry);
            else if (i >= n && t >= length)
                d = std::hypot(double(px) - b.x, double(py) - b.y);
            else
                d = std::fabs((double(px) - fx) * uy - (double(py) - fy) * ux);
            // Half a pixel inside the nominal edge e is 0, and full coverage ends there.
            const double e = (d - h) + 0.5;
            if (e <= 0) {
                *pixel = 255;
            } else if (!smooth) {
                // The hard edge lies at half of the soft ramp. A pixel exactly on it is taken at
                // odd offsets from the centre line and dropped at even ones.
                if (e < s / 2 || (e == s / 2 && ((j - m) & 1) != 0))
                    *pixel = 255;
            } else if (e < s) {
                // Falls linearly across the ramp: e of 0.25 with s of 1 gives 191. A dot has s of
                // 0, but then e < s fails for the positive e reached here, so there is no division
                // by zero.
                const int v = static_cast<int>((s - e) * 255 / s);
                if (v > *pixel)
                    *pixel = static_cast<uint8_t>(v);
            }
        }
    }
}

ErrorCode WidePolylineMask(Raster** out, size_t count, const ShapePoint* points, double width, bool smooth)
{
    if (count == 0 || !points || std::isnan(width))
        return kErrParameterBad;
    return HandOut(out, [&] {
        const Bounds b = BoundsOf(count, points);
        // The margin is the whole width on each side, not half, which leaves room for the soft
        // edge. One point at x 10 with width 3 gives 7 columns starting at 7, so the point sits in
        // the middle.
        auto mask = NewMask(std::trunc(double(b.maxX - b.minX + 1) + 2 * width),
                            std::trunc(double(b.maxY - b.minY + 1) + 2 * width), std::trunc(double(b.minX) - width),
                            std::trunc(double(b.minY) - width));
        // Taken from the mask because NewMask cuts the origin to whole numbers.
        const int64_t ox = mask->left, oy = mask->top;
        auto local = [&](const ShapePoint& p) {
            return ShapePoint{static_cast<int32_t>(p.x - ox), static_cast<int32_t>(p.y - oy)};
        };
        // A single point has no segment, so the loop below would draw nothing; a segment from the
        // point to itself gives the dot.
        if (count == 1)
            WideSegment(*mask, local(points[0]), local(points[0]), width, smooth);
        for (size_t i = 0; i + 1 < count; ++i)
            WideSegment(*mask, local(points[i]), local(points[i + 1]), width, smooth);
        return mask;
    });
}

namespace {

struct Edge {
    int64_t x0, y0, x1, y1;
};

// The even-odd coverage of one mask row, pixel by pixel as the crossing rule reads, but
// with each edge visited once: what an edge adds to the crossing count left of its span
// is a run (a difference array), and only the pixels within an edge's horizontal span
// measure their distance to it. A million edges therefore cost a pass per row, not a
// pass per pixel.
class RowCoverage {
public:
    // The count vector has one more element than the row has pixels, so that a run reaching the
    // last pixel still has a place for its closing entry.
    explicit RowCoverage(int32_t width) : m_count(static_cast<size_t>(width) + 1), m_aa(width), m_full(width) {}

    // Must run before the edges of each row are added, since add accumulates on top of what is
    // there.
    void reset()
    {
        std::fill(m_count.begin(), m_count.end(), 0);
        std::fill(m_aa.begin(), m_aa.end(), 0);
        std::fill(m_full.begin(), m_full.end(), uint8_t{0});
    }

    // Expects an edge that spans or touches row y; FilledPolygonMask keeps its active list that
    // way.
    void add(const Edge& g, int64_t y, int64_t left)
    {
        const int64_t width = static_cast<int64_t>(m_aa.size());
        const int64_t lo = std::min(g.x0, g.x1), hi = std::max(g.x0, g.x1);
        const int64_t first = std::max(lo - left, int64_t{0}), last = std::min(hi - left, width - 1);
        if (g.y0 == g.y1) {
            // On its row: its own pixels are covered, the rest pass it over.
            for (int64_t c = first; c <= last; ++c)
                m_full[static_cast<size_t>(c)] = 1;
            return;
        }
        // Left of t the edge only counts: half a crossing at a vertex on the row, else a
        // whole one.
        int64_t t = lo;
        // Crossings are counted in halves, so 2 is a whole one. At a vertex two edges meet: if
        // both run the same way they add 1 + 1 and count as one crossing, but at a peak 1 - 1
        // gives 0 and the side does not flip.
        int step = 2;
        if (y == g.y0 || y == g.y1) {
            t = y == g.y0 ? g.x0 : g.x1;
            step = g.y0 < g.y1 ? 1 : -1;
        }
        // Adds step to all columns before t by two entries: for t at column 5, columns 0 to 4 get
        // it once write sums up. The clamp covers a t outside the row.
        m_count[0] += step;
        m_count[static_cast<size_t>(std::clamp(t - left, int64_t{0}, width))] -= step;
        for (int64_t c = std::max(t - left, int64_t{0}); c <= last; ++c) {
            const int64_t x = left + c;
            // Signed distance from the pixel to the edge along the row; positive means that the
            // edge lies to the right.
            const double hx = static_cast<double>((y - g.y0) * (g.x1 - g.x0)) / static_cast<double>(g.y1 - g.y0) +
                              static_cast<double>(g.x0 - x);
            // Distance along the column. An upright edge has none, and infinity lets the distance
            // along the row win the comparison below.
            const double vy = g.x1 == g.x0
                                  ? std::numeric_limits<double>::infinity()
                                  : static_cast<double>((x - g.x0) * (g.y1 - g.y0)) / static_cast<double>(g.x1 - g.x0) +
                                        static_cast<double>(g.y0 - y);
            const auto at = static_cast<size_t>(c);
            if (hx == 0 || vy == 0) {
                m_full[at] = 1;
                continue;
            }
            // The nearer of the two distances sets the soft coverage: 0.25 and 0.5 give 0.75 * 255
            // = 191. The strongest edge wins where several pass close by.
            if (std::fabs(hx) < 1 || std::fabs(vy) < 1)
                m_aa[at] = std::max(m_aa[at], static_cast<int>((1 - std::min(std::fabs(hx), std::fabs(vy))) * 255));
            // The edge lies to the right of this pixel, so it counts as crossed here too. The run
            // is one pixel long, as the sign can change at the next column.
            if (hx > 0) {
                m_count[at] += 2;
                m_count[at + 1] -= 2;
            }
        }
    }

    // Writes the row: 255 where a pixel lies on an edge or the crossings are odd.
    void write(uint8_t* line, bool smooth) const
    {
        // Running sum of the differences, in halves: 2 or 6 means inside, 0 or 4 outside, which
        // bit 1 tells apart.
        int k = 0;
        for (size_t c = 0; c < m_aa.size(); ++c) {
            k += m_count[c];
            int v = m_full[c] || (k & 2) != 0 ? 255 : m_aa[c];
            if (!smooth)
                v = Hard(v);
            // Zero is not written, because the mask arrives cleared.
            if (v != 0)
                line[c] = static_cast<uint8_t>(v);
        }
    }

private:
    std::vector<int> m_count; // differences of the crossing count
    // Soft coverage of each pixel, the highest from any edge so far.
    std::vector<int> m_aa;
    // Set for pixels lying exactly on an edge; they are covered whatever the crossing count says.
    std::vector<uint8_t> m_full;
};

} // namespace

// Fills by the even-odd rule, row by row. Edges join consecutive points and none joins the last to
// the first, so a closed outline must repeat its first point at the end. A single point has no
// edge and gives an empty mask.
ErrorCode FilledPolygonMask(Raster** out, size_t count, const ShapePoint* points, bool smooth)
{
    if (count == 0 || !points)
        return kErrParameterBad;
    return HandOut(out, [&] {
        const Bounds b = BoundsOf(count, points);
        // The mask starts one pixel left of and above the points and ends on their last column and
        // row: x from 0 to 3 gives 5 columns, -1 to 3.
        auto mask =
            NewMask(double(b.maxX - b.minX + 2), double(b.maxY - b.minY + 2), double(b.minX - 1), double(b.minY - 1));
        // Edges sorted by their top row; the active list holds those that span the row.
        std::vector<Edge> edges;
        edges.reserve(count > 0 ? count - 1 : 0);
        for (size_t i = 0; i + 1 < count; ++i)
            edges.push_back({points[i].x, points[i].y, points[i + 1].x, points[i + 1].y});
        std::vector<size_t> order(edges.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        auto top = [&](size_t i) { return std::min(edges[i].y0, edges[i].y1); };
        auto bottom = [&](const Edge* e) { return std::max(e->y0, e->y1); };
        // Sorting by top row lets next move through the list once, instead of testing every edge
        // on every row.
        std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) { return top(l) < top(r); });
        // Holds pointers into edges, so that vector must not grow from here on.
        std::vector<const Edge*> active;
        RowCoverage coverage(mask->width);
        size_t next = 0;
        for (int32_t row = 0; row < mask->height; ++row) {
            const int64_t y = int64_t{mask->top} + row;
            // An edge that ends on this very row stays active, because its vertex still owes its
            // half crossing.
            std::erase_if(active, [&](const Edge* e) { return bottom(e) < y; });
            for (; next < order.size() && top(order[next]) <= y; ++next)
                if (bottom(&edges[order[next]]) >= y)
                    active.push_back(&edges[order[next]]);
            // No edge touches this row, so it keeps its zeros.
            if (active.empty())
                continue;
            coverage.reset();
            for (const Edge* edge : active)
                coverage.add(*edge, y, mask->left);
            coverage.write(MaskAt(*mask, 0, row), smooth);
        }
        return mask;
    });
}

ErrorCode FilledEllipseMask(Raster** out, int32_t x, int32_t y, int32_t rx, int32_t ry, bool smooth,
                            const ArcFilter* filter)
{
    if (rx <= 0 || ry <= 0)
        return kErrParameterBad;
    return HandOut(out, [&] {
        auto mask = NewMask(2.0 * rx + 2, 2.0 * ry + 2, double(x) - rx - 1, double(y) - ry - 1);
        const double rx2 = double(rx) * rx, ry2 = double(ry) * ry;
        for (int32_t row = 0; row < mask->height; ++row) {
            // The centre sits at row ry + 1, since the mask begins one pixel outside the ellipse;
            // the columns follow the same rule.
            const int64_t dy = int64_t{row} - ry - 1;
            const double ny = static_cast<double>(dy * dy) / ry2;
            uint8_t* line = MaskAt(*mask, 0, row);
            for (int32_t col = 0; col < mask->width; ++col) {
                const int64_t dx = int64_t{col} - rx - 1;
                const int f = FilterAt(filter, dx, dy);
                // Outside the arc the mask's zero stands, and the distance work is saved.
                if (f == 0)
                    continue;
                const double nx = static_cast<double>(dx * dx) / rx2;
                const double sum = nx + ny;
                int v = 0;
                if (sum < 1) {
                    v = 255;
                } else if (sum < 1.1) {
                    // Just outside the edge, coverage falls off within one pixel along the nearer
                    // axis. With both radii 10, the pixel at dx 10, dy 1 has sum 1.01 and lies
                    // 0.05 from the edge along x, which gives 242. Beyond 1.1 it is left at 0
                    // without a root being taken.
                    const double ex = EdgeDistance(std::fabs(double(dx)), (1 - ny) * rx2, false);
                    const double ey = EdgeDistance(std::fabs(double(dy)), (1 - nx) * ry2, false);
                    const double d = std::min(ex, ey);
                    v = d < 1 ? static_cast<int>((1 - d) * 255) : 0;
                }
                line[col] = static_cast<uint8_t>(Filtered(v, f, smooth));
            }
        }
        return mask;
    });
}

ErrorCode EllipseOutlineMask(Raster** out, int32_t x, int32_t y, int32_t rx, int32_t ry, double width, bool smooth,
                             const ArcFilter* filter)
{
    if (rx <= 0 || ry <= 0 || !(width > 0))
        return kErrParameterBad;
    return HandOut(out, [&] {
        const double h = width / 2;
        // The outer and inner ellipse lie half a pixel inside the stroke's edges, and the soft
        // ramps make up the rest. Radius 10 and width 4 give 11.5 and 8.5: 3 full pixels, plus two
        // ramps worth about half a pixel each.
        const double ox = rx + h - 0.5, oy = ry + h - 0.5, ix = rx - h + 0.5, iy = ry - h + 0.5;
        auto mask =
            NewMask(std::trunc(2 * ox + 4), std::trunc(2 * oy + 4), std::trunc(x - (ox + 1)), std::trunc(y - (oy + 1)));
        const double ox2 = ox * ox, oy2 = oy * oy, ix2 = ix * ix, iy2 = iy * iy;
        for (int32_t row = 0; row < mask->height; ++row) {
            // Measured from the origin stored in the mask, which was cut to whole numbers, so the
            // ring stays centred on x, y.
            const double dy = double(int64_t{mask->top} + row) - y;
            uint8_t* line = MaskAt(*mask, 0, row);
            for (int32_t col = 0; col < mask->width; ++col) {
                const double dx = double(int64_t{mask->left} + col) - x;
                const int f = FilterAt(filter, static_cast<int64_t>(dx), static_cast<int64_t>(dy));
                if (f == 0)
                    continue;
                const double adx = std::fabs(dx), ady = std::fabs(dy);
                const double so = dx * dx / ox2 + dy * dy / oy2;
                int v = 0;
                // Outside the outer ellipse coverage fades outwards. Inside it, the inner ellipse
                // decides: beyond that one the stroke is full, just within it coverage fades
                // towards the hole, and further in it stays 0.
                if (so >= 1) {
                    if (so < 1.1) {
                        const double ex = EdgeDistance(adx, (1 - dy * dy / oy2) * ox2, false);
                        const double ey = EdgeDistance(ady, (1 - dx * dx / ox2) * oy2, false);
                        const double d = std::min(ex, ey);
                        v = d < 1 ? static_cast<int>((1 - d) * 255) : 0;
                    }
                } else {
                    const double si = dx * dx / ix2 + dy * dy / iy2;
                    if (si > 1) {
                        v = 255;
                    } else if (si > 0.9) {
                        const double ex = EdgeDistance(adx, (1 - dy * dy / iy2) * ix2, true);
                        const double ey = EdgeDistance(ady, (1 - dx * dx / ix2) * iy2, true);
                        const double d = std::min(ex, ey);
                        v = d < 1 ? static_cast<int>((1 - d) * 255) : 0;
                    }
                }
                line[col] = static_cast<uint8_t>(Filtered(std::clamp(v, 0, 255), f, smooth));
            }
        }
        return mask;
    });
}

// Width and height come in as 64 bits, so a size too large for a raster reaches NewMask whole and
// gets the pixel limit's code instead of being cut down.
ErrorCode SolidMask(Raster** out, int32_t left, int32_t top, int64_t width, int64_t height)
{
    if (width < 1 || height < 1)
        return kErrParameterBad;
    return HandOut(out, [&] {
        auto mask = NewMask(double(width), double(height), left, top);
        for (int32_t row = 0; row < mask->height; ++row)
            std::fill_n(MaskAt(*mask, 0, row), mask->width, uint8_t{255});
        return mask;
    });
}

// Turns an angle on a circle into the direction of the matching point on the ellipse: with rx 20
// and ry 10, 45 degrees becomes 63.4. Results lie between -180 and 180, so 270 on a circle comes
// back as -90.
double WarpAngle(double degrees, int32_t rx, int32_t ry)
{
    const double pi = 2 * std::asin(1.0);
    const double radians = degrees * pi / 180;
    return std::atan2(rx * std::sin(radians), ry * std::cos(radians)) * 180 / pi;
}

// Splits the arc from a to b into octants. In octant, 0 means outside and 255 wholly inside; bit 1
// says that largest bounds it, bit 2 that smallest does. From 30 to 100 degrees, slot 6 gets
// smallest 0.577, slot 2 gets 255, and slot 0 gets largest 0.176.
void BuildArcFilter(ArcFilter* filter, double a, double b, int32_t rx, int32_t ry, bool warp)
{
    // The caller sets smooth beforehand, so it has to outlive the reset of the other members.
    const bool smooth = filter->smooth;
    *filter = ArcFilter{};
    filter->smooth = smooth;
    if (!std::isfinite(a) || !std::isfinite(b))
        return; // an empty arc; the commands refuse such angles before they get here
    // Comes before the angles are brought into range, because WarpAngle can return negative ones.
    if (warp) {
        a = WarpAngle(a, rx, ry);
        b = WarpAngle(b, rx, ry);
    }
    // Brought into 0 <= a <= 360 and a <= b <= a + 360 by whole turns, as adding and
    // subtracting 360 one turn at a time would, in a bounded number of steps however far
    // out the angles lie (so the walk below stays within nine octants).
    if (a < 0) {
        a = std::fmod(a, 360.0);
        if (a < 0)
            a += 360;
    } else if (a > 360) {
        a = std::fmod(a, 360.0);
        if (a == 0)
            a = 360;
    }
    double turn = b - a;
    // An end behind the start goes on through 0: from 350 to 10 the difference of -340 becomes 20,
    // and b ends up at 370.
    if (turn < 0) {
        turn = std::fmod(turn, 360.0);
        if (turn < 0)
            turn += 360;
    } else if (turn > 360) {
        // Several whole turns leave a remainder of 0, which would mean an empty arc, so it is made
        // one full turn.
        turn = std::fmod(turn, 360.0);
        if (turn == 0)
            turn = 360;
    }
    // Two huge finite angles can still differ by infinity; the filter then stays empty.
    if (!std::isfinite(turn))
        return;
    b = a + turn;
    bool first = true;
    for (double g = a; g < b;) {
        // whole goes on counting past 360 degrees so that g keeps rising towards b, while octant
        // wraps around to pick the slot.
        const int whole = static_cast<int>(std::trunc(g / 45));
        const int octant = whole % 8;
        const int slot = kOctantSlot[octant];
        const bool even = octant % 2 == 0;
        if (first) {
            // In even octants the ratio of the offsets grows with the angle, in odd ones it falls.
            // The start of the arc is therefore a lower bound in the even ones and an upper bound
            // in the odd ones; for the end of the arc it is the reverse.
            if (even) {
                filter->smallest[slot] = LimitOf(a, slot);
                filter->octant[slot] |= 2;
            } else {
                filter->largest[slot] = LimitOf(a, slot);
                filter->octant[slot] |= 1;
            }
            // Put back to the octant's beginning, so that each further step lands on a multiple of
            // 45.
            g = 45.0 * whole;
            first = false;
        }
        g += 45;
        if (b < g) {
            if (even) {
                filter->largest[slot] = LimitOf(b, slot);
                filter->octant[slot] |= 1;
            } else {
                filter->smallest[slot] = LimitOf(b, slot);
                filter->octant[slot] |= 2;
            }
        }
        // Neither end of the arc fell into this octant, so it is wholly covered.
        if (filter->octant[slot] == 0)
            filter->octant[slot] = 255;
    }
    // A quadrant holds 0 or 255 when both of its octants agree on it, which settles its pixels at
    // once. Any other value sends ArcFilterCoverage on to the octants.
    for (int q = 0; q < 4; ++q)
        filter->quadrant[q] = filter->octant[q] == filter->octant[q + 4] ? filter->octant[q] : 1;
}

// Answers how much of the pixel at offset dx, dy from the centre lies within the arc, from 0 to
// 255. The cheap answers by quadrant and octant come first, the comparison of ratios last.
int ArcFilterCoverage(const ArcFilter& filter, int64_t dx, int64_t dy)
{
    // The centre has no direction and counts as inside; letting it through would also divide 0 by
    // 0 below.
    if (dx == 0 && dy == 0)
        return 255;
    int q = (dx < 0 ? 1 : 0) | (dy < 0 ? 2 : 0);
    // A pixel on an axis borders on two quadrants. If the first is empty, the one across the axis
    // is asked, so an arc that ends on the axis keeps its edge pixels.
    if (filter.quadrant[q] == 0) {
        if (dx == 0)
            q += 1;
        else if (dy == 0)
            q += 2;
    }
    if (filter.quadrant[q] == 0)
        return 0;
    if (filter.quadrant[q] == 255)
        return 255;
    const double adx = std::fabs(double(dx)), ady = std::fabs(double(dy));
    int slot = adx < ady ? q + 4 : q;
    // The same holds on the diagonal, which both octants of the quadrant share.
    if (filter.octant[slot] == 0 && adx == ady)
        slot = q + 4;
    const uint8_t flag = filter.octant[slot];
    if (flag == 0)
        return 0;
    if (flag == 255)
        return 255;
    // Shorter over longer offset, the measure LimitOf uses. d is above 0 because the centre has
    // been dealt with.
    const double c = std::min(adx, ady), d = std::max(adx, ady);
    if (!filter.smooth) {
        // The small tolerance keeps pixels that lie exactly on a limit from being lost to
        // rounding.
        if ((flag & 1) && c / d - 0.000001 > filter.largest[slot])
            return 0;
        if ((flag & 2) && filter.smallest[slot] > c / d + 0.000001)
            return 0;
        return 255;
    }
    int r = 255;
    if (flag & 1) {
        // How many pixels the shorter offset lies beyond the limit. With c 5, d 10 and a limit of
        // 0.45 it is 0.5, which gives coverage 127; a whole pixel beyond gives 0.
        const double e = c - d * filter.largest[slot];
        if (e >= 1)
            return 0;
        if (e > 0)
            r = static_cast<int>((1 - e) * 255);
    }
    if (flag & 2) {
        const double e2 = d * filter.smallest[slot] - c;
        if (e2 >= 1)
            return 0;
        // Multiplied with the coverage from the other limit, so in a narrow arc both soft edges
        // weaken the pixel.
        if (e2 > 0)
            return static_cast<int>((1 - e2) * r);
    }
    return r;
}
