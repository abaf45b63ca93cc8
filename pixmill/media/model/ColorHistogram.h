// Colour histograms for palette reduction: an exact list of up to 4096 distinct colours
// that turns itself into a 6-6-6 grid when it overflows, and grids of 6 and 5 bits per
// channel, all behind one table of operations so that a palette builder can ask any of
// them for the extent, population, representative and median of a colour box.
#pragma once

#include <cstdint>

struct ColourHistogram;

// The part of a colour box that the operations read and write; bounds inclusive, 0..255.
// A palette builder may keep more fields behind these.
struct ColourBox {
    int32_t rMin, gMin, bMin, rMax, gMax, bMax, count;
};

enum : uint32_t {
    kHistogramGrid666 = 1,
    kHistogramGrid555 = 2,
    kHistogramExactList = 3,
};

enum : int {
    kHistogramAxisRed = 0,
    kHistogramAxisGreen = 1,
    kHistogramAxisBlue = 2,
};

// Pixels are memory whose first three bytes are blue, green and red, stepBytes apart.
struct HistogramOps {
    uint32_t kind;
    int (*create)(ColourHistogram** out);
    void (*free)(ColourHistogram** holder);
    // May replace the histogram in the holder (the exact list by a grid when it overflows).
    int (*addRun)(ColourHistogram** holder, const uint8_t* pixel, int stepBytes, int count);
    // Null for the exact list.
    int (*addOne)(ColourHistogram* histogram, const uint8_t* pixel, uint16_t weight);
    // Tightens the box to what it holds and counts it; an empty box becomes
    // {255, 255, 255, 0, 0, 0} with count 0. Answers the count.
    int (*boxStatistics)(ColourHistogram* histogram, ColourBox* box);
    // 0x00RRGGBB of the occupied colour nearest the box's weighted mean.
    uint32_t (*boxRepresentative)(ColourHistogram* histogram, const ColourBox* box);
    // Where the box's population divides in two along the axis.
    int (*medianPosition)(ColourHistogram* histogram, const ColourBox* box, int axis);
};

struct ColourHistogram {
    uint32_t kind;
    const HistogramOps* ops;
};

extern const HistogramOps kHistogramGrid666Ops;
extern const HistogramOps kHistogramGrid555Ops;
extern const HistogramOps kHistogramExactListOps;

// The table of a kind (1 to 3), or null.
const HistogramOps* HistogramOpsForKind(uint32_t kind);

// Counts and weights saturate here.
inline constexpr uint32_t kHistogramCountLimit = 65535;
inline constexpr int kHistogramListCapacity = 4096;
