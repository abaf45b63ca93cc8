// Coverage masks of the drawing commands' shapes: Alpha-8 rasters just large enough for
// the shape, placed at the shape's position in layer coordinates, 0 outside and 255 fully
// inside. Coordinates name pixel centres. Every mask is made through the raster
// constructors, so the operator's raster limits refuse a hostile size before anything is
// allocated; the loops never leave the mask.
#pragma once

#include "sdk/OxSDK_Errors.h"

#include <cstddef>
#include <cstdint>

class Raster;

struct ShapePoint {
    int32_t x = 0, y = 0;
};

// The angle filter that cuts the ellipse masks down to an arc. Slot q (quadrant q: bit 0
// dx < 0, bit 1 dy < 0) is the half of the quadrant nearer the horizontal axis, slot
// q + 4 the half nearer the vertical one. Flags: 0 none of it, 255 all of it, bit 0 the
// largest-ratio limit applies, bit 1 the smallest-ratio limit.
struct ArcFilter {
    uint8_t quadrant[4] = {};
    uint8_t octant[8] = {};
    double largest[8] = {};
    double smallest[8] = {};
    bool smooth = false;
};

// Angles in degrees, clockwise from straight up.
void BuildArcFilter(ArcFilter* filter, double startAngle, double endAngle, int32_t rx, int32_t ry, bool warp);
int ArcFilterCoverage(const ArcFilter& filter, int64_t dx, int64_t dy);
double WarpAngle(double degrees, int32_t rx, int32_t ry);

// Each hands a new mask to *out (the caller owns it) or answers the creation's code.
// A width that is not a number is 13.
ErrorCode WidePolylineMask(Raster** out, size_t count, const ShapePoint* points, double width, bool smooth);
// points is closed: the caller repeats the first point at the end.
ErrorCode FilledPolygonMask(Raster** out, size_t count, const ShapePoint* points, bool smooth);
ErrorCode FilledEllipseMask(Raster** out, int32_t x, int32_t y, int32_t rx, int32_t ry, bool smooth,
                            const ArcFilter* filter);
ErrorCode EllipseOutlineMask(Raster** out, int32_t x, int32_t y, int32_t rx, int32_t ry, double width, bool smooth,
                             const ArcFilter* filter);
// A mask of width × height at (left, top), every sample 255 (the filled upright rectangle).
ErrorCode SolidMask(Raster** out, int32_t left, int32_t top, int64_t width, int64_t height);

// Draws one wide segment into an existing mask, the end points in mask coordinates.
void WideSegment(Raster& mask, ShapePoint a, ShapePoint b, double width, bool smooth);
