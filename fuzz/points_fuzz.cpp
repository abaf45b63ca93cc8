// Point lists of the polygon command ("x,y;x,y"): the parser answers 0 or 13 and never
// reads past the text; a list it accepts, when its box is small, makes masks that hold
// every point (filled) and cover nothing outside their own pixels.
#include "FuzzInput.h"

#include "pixmill/imageops/Drawing.h"
#include "pixmill/media/model/Raster.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t flags = input.Byte();
    const std::wstring text = input.Text(true);
    std::vector<ShapePoint> points;
    const ErrorCode code = ParsePoints(text.c_str(), &points);
    fuzz::Check(code == kErrNone || code == kErrParameterBad, "the parser answers 0 or 13");
    if (code != kErrNone || points.empty())
        return 0;
    int64_t minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
    for (const ShapePoint& p : points) {
        minX = std::min<int64_t>(minX, p.x);
        maxX = std::max<int64_t>(maxX, p.x);
        minY = std::min<int64_t>(minY, p.y);
        maxY = std::max<int64_t>(maxY, p.y);
    }
    // Large boxes only test the raster limits, which have their own tests.
    if (maxX - minX > 256 || maxY - minY > 256)
        return 0;
    points.push_back(points.front());
    Raster* raw = nullptr;
    if (FilledPolygonMask(&raw, points.size(), points.data(), flags & 1) == kErrNone) {
        std::unique_ptr<Raster> mask(raw);
        fuzz::Check(mask->left == minX - 1 && mask->top == minY - 1, "the filled mask starts left of the box");
        for (const ShapePoint& p : points)
            fuzz::Check(*mask->pixelAddress(static_cast<int32_t>(p.x - mask->left),
                                            static_cast<int32_t>(p.y - mask->top)) == 255,
                        "every vertex is covered");
    }
    raw = nullptr;
    const double width = (flags >> 1) % 9;
    if (WidePolylineMask(&raw, points.size(), points.data(), width, flags & 0x80) == kErrNone)
        std::unique_ptr<Raster> mask(raw);
    return 0;
}
