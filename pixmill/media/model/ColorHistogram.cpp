/*
 * Counts colours and answers three questions about a box of colour space: its population and tight
 * extent, one colour to stand for it, and where along an axis to halve it. Behind the HistogramOps
 * table sit grids of 6-6-6 or 5-5-5 cells and a list of exact colours. Adding a run takes the
 * address of the holder because a full list replaces itself by a grid midway, after which the old
 * pointer is dead. The median reads the box's count and bounds, so the statistics call that fills
 * them has to come before it.
 */
#include "pixmill/media/model/ColorHistogram.h"

#include "pixmill/media/model/PixelConverter.h"
#include "sdk/OxSDK_Errors.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A full counter sticks at the limit; wrapping round would make the most frequent colour look
// rare.
uint16_t Saturated(uint32_t count) { return static_cast<uint16_t>(std::min(count, kHistogramCountLimit)); }

// A box count is an i32; a large image could pass it.
int32_t ClampCount(int64_t count) { return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)); }

// Minimums above maximums make the box inverted, so a later scan over it visits nothing.
void EmptyBox(ColourBox* box)
{
    box->rMin = box->gMin = box->bMin = 255;
    box->rMax = box->gMax = box->bMax = 0;
    box->count = 0;
}

// Running extent, population and weighted sums of the cells visited inside a box.
struct Tally {
    int32_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    int64_t count = 0;
    int64_t sum[3] = {0, 0, 0};

    void add(const int32_t rgb[3], uint32_t n)
    {
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], rgb[c]);
            hi[c] = std::max(hi[c], rgb[c]);
            // The sum needs 64 bits: one cell with a full 16-bit count can add 255 * 65535, and
            // 129 of those pass INT32_MAX.
            sum[c] += static_cast<int64_t>(rgb[c]) * n;
        }
        count += n;
    }
    void store(ColourBox* box) const
    {
        if (count == 0) {
            EmptyBox(box);
            return;
        }
        box->rMin = lo[0];
        box->gMin = lo[1];
        box->bMin = lo[2];
        box->rMax = hi[0];
        box->gMax = hi[1];
        box->bMax = hi[2];
        box->count = ClampCount(count);
    }
    // Divides by the count, so callers leave before this when the tally is empty. Adding 0.5
    // rounds to nearest: a sum of 7 over 2 gives 4.
    void mean(int32_t out[3]) const
    {
        for (int c = 0; c < 3; ++c)
            out[c] = static_cast<int32_t>(static_cast<double>(sum[c]) / static_cast<double>(count) + 0.5);
    }
};

// A squared distance in which green weighs most and blue least. A gap of 8 counts 320 * 320 =
// 102,400 in red but 192 * 192 = 36,864 in blue. No root is taken, since only the order matters.
int64_t Distance(const int32_t mean[3], const int32_t rgb[3])
{
    int64_t dr = 40 * (mean[0] - rgb[0]), dg = 64 * (mean[1] - rgb[1]), db = 24 * (mean[2] - rgb[2]);
    return dr * dr + dg * dg + db * db;
}

// The first cell of smallest distance to the mean, in visiting order.
struct Nearest {
    int64_t best = INT64_MAX;
    int32_t rgb[3] = {0, 0, 0};

    void offer(const int32_t mean[3], const int32_t candidate[3])
    {
        int64_t d = Distance(mean, candidate);
        if (d < best) {
            best = d;
            std::copy(candidate, candidate + 3, rgb);
        }
    }
};

uint32_t PackColour(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// ---- grids ----

template <int Bits>
struct Grid : ColourHistogram {
    // Six bits give 64 levels of 4 values each and 262,144 cells; five bits give 32 levels of 8
    // values and 32,768 cells.
    static constexpr int kLevels = 1 << Bits;
    static constexpr int kShift = 8 - Bits;
    static constexpr int kCell = 1 << kShift;
    static constexpr int kCells = kLevels * kLevels * kLevels;
    static constexpr uint32_t kKind = Bits == 6 ? kHistogramGrid666 : kHistogramGrid555;
    uint16_t counters[kCells];

    static uint32_t cellOf(int r, int g, int b)
    {
        return Bits == 6 ? PackRGB18(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b))
                         : PackRGB15(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b));
    }
    // Takes 8-bit channel values, not level numbers, so any colour inside a cell reaches the same
    // counter.
    uint16_t& at(int r, int g, int b) { return counters[cellOf(r, g, b)]; }
    // A cell's base value widened to 8 bits by repeating its top bits (252 gives 255).
    static uint32_t expand(int v) { return static_cast<uint32_t>(v | v >> Bits); }
};

using Grid666 = Grid<6>;
using Grid555 = Grid<5>;

template <class G>
int GridCreate(ColourHistogram** out)
{
    if (!out)
        return kErrParameterBad;
    // calloc zeroes the counters but runs no constructor, so kind and ops must be filled in by
    // hand. The memory has to go back through std::free, as HistogramFree does.
    auto* grid = static_cast<G*>(std::calloc(1, sizeof(G)));
    *out = grid;
    if (!grid)
        return kErrInsufficientMemory;
    grid->kind = G::kKind;
    grid->ops = HistogramOpsForKind(G::kKind);
    return kErrNone;
}

void HistogramFree(ColourHistogram** holder)
{
    if (!holder)
        return;
    std::free(*holder);
    *holder = nullptr;
}

template <class G>
int GridAddOne(ColourHistogram* histogram, const uint8_t* pixel, uint16_t weight)
{
    // Pixels lie in memory as B, G, R, hence the reversed indexes. The weight lets ListOverflow
    // move a whole count in one call.
    uint16_t& counter = static_cast<G*>(histogram)->at(pixel[2], pixel[1], pixel[0]);
    counter = Saturated(uint32_t{counter} + weight);
    return kErrNone;
}

template <class G>
int GridAddRun(ColourHistogram** holder, const uint8_t* pixel, int stepBytes, int count)
{
    for (int i = 0; i < count; ++i, pixel += stepBytes)
        GridAddOne<G>(*holder, pixel, 1);
    return kErrNone;
}

// Minimums round up to a cell boundary, except in the last cell; maximums round down.
template <class G>
void SnapBox(const ColourBox& box, int32_t lo[3], int32_t hi[3])
{
    const int32_t mins[3] = {box.rMin, box.gMin, box.bMin}, maxs[3] = {box.rMax, box.gMax, box.bMax};
    constexpr int32_t last = 256 - G::kCell;
    for (int c = 0; c < 3; ++c) {
        int32_t m = std::clamp(mins[c], 0, 255);
        // With cells of 4 the last one starts at 252: a minimum of 5 goes up to 8, but 254 goes
        // down to 252, because rounding up would give 256, past the grid.
        lo[c] = m > last ? m / G::kCell * G::kCell : (m + G::kCell - 1) / G::kCell * G::kCell;
        hi[c] = std::clamp(maxs[c], -1, 255);
        // A negative maximum is kept at -1 so that the loops stay empty. Dividing would truncate
        // -1 to 0 and let cell 0 in.
        hi[c] = hi[c] < 0 ? -1 : hi[c] / G::kCell * G::kCell;
    }
}

// Visits the occupied cells of the box, red, then green, then blue ascending.
template <class G, class Visit>
void ForEachCell(G* grid, const ColourBox& box, Visit visit)
{
    int32_t lo[3], hi[3];
    // A box that holds no cell start becomes empty: 5 to 7 with cells of 4 turns into 8 to 4.
    SnapBox<G>(box, lo, hi);
    for (int32_t r = lo[0]; r <= hi[0]; r += G::kCell)
        for (int32_t g = lo[1]; g <= hi[1]; g += G::kCell)
            for (int32_t b = lo[2]; b <= hi[2]; b += G::kCell) {
                uint16_t n = grid->at(r, g, b);
                if (n) {
                    const int32_t rgb[3] = {r, g, b};
                    visit(rgb, n);
                }
            }
}

// Shrinks the box in place to the occupied cells and sets its count. The new bounds are cell
// starts, so a grid of cells of 4 reports 252 at most, not 255.
template <class G>
int GridBoxStatistics(ColourHistogram* histogram, ColourBox* box)
{
    Tally tally;
    ForEachCell(static_cast<G*>(histogram), *box, [&](const int32_t rgb[3], uint16_t n) { tally.add(rgb, n); });
    tally.store(box);
    return box->count;
}

// The first pass finds the weighted mean, the second the occupied cell nearest to it, so the
// answer is a colour that was counted and not a mixture that may not occur. An empty box gives 0,
// the same value as black.
template <class G>
uint32_t GridBoxRepresentative(ColourHistogram* histogram, const ColourBox* box)
{
    G* grid = static_cast<G*>(histogram);
    Tally tally;
    ForEachCell(grid, *box, [&](const int32_t rgb[3], uint16_t n) { tally.add(rgb, n); });
    if (tally.count == 0)
        return 0;
    int32_t mean[3];
    tally.mean(mean);
    Nearest nearest;
    ForEachCell(grid, *box, [&](const int32_t rgb[3], uint16_t) { nearest.offer(mean, rgb); });
    return PackColour(G::expand(nearest.rgb[0]), G::expand(nearest.rgb[1]), G::expand(nearest.rgb[2]));
}

// Adds up whole slices across the axis until half the box's count is reached. The bounds are not
// snapped here, so the steps meet cell starts only for a box that GridBoxStatistics has aligned.
template <class G>
int GridMedianPosition(ColourHistogram* histogram, const ColourBox* box, int axis)
{
    G* grid = static_cast<G*>(histogram);
    const int32_t lo[3] = {box->rMin, box->gMin, box->bMin}, hi[3] = {box->rMax, box->gMax, box->bMax};
    axis = std::clamp(axis, 0, 2);
    int second = (axis + 1) % 3, third = (axis + 2) % 3;
    int64_t half = box->count / 2, total = 0;
    int32_t v = lo[axis];
    for (; v <= hi[axis]; v += G::kCell) {
        for (int32_t u = lo[second]; u <= hi[second]; u += G::kCell)
            for (int32_t w = lo[third]; w <= hi[third]; w += G::kCell) {
                int32_t rgb[3];
                rgb[axis] = v;
                rgb[second] = u;
                rgb[third] = w;
                total += grid->at(std::clamp(rgb[0], 0, 255), std::clamp(rgb[1], 0, 255), std::clamp(rgb[2], 0, 255));
            }
        // A cut at the upper bound would leave nothing above it, so it moves one down. For slices
        // 8 and 12 holding 10 and 90, half is 50 and is reached at 12, which gives 11.
        if (total >= half)
            return v == hi[axis] ? v - 1 : v;
    }
    // Reached when the slices never add up to half, and for an inverted box, which has no slice.
    return hi[axis];
}

template <class G>
constexpr HistogramOps MakeGridOps(uint32_t kind)
{
    return {kind,
            GridCreate<G>,
            HistogramFree,
            GridAddRun<G>,
            GridAddOne<G>,
            GridBoxStatistics<G>,
            GridBoxRepresentative<G>,
            GridMedianPosition<G>};
}

// ---- exact list ----

struct ListEntry {
    uint32_t key; // b | g << 8 | r << 16
    uint16_t count;
    int32_t next; // the next entry of the same chain, -1 ends
};

constexpr int kChains = 256;

// Entries stay in order of first appearance and are not removed one by one. Chains link them by
// index through next, starting from heads.
struct ExactList : ColourHistogram {
    int32_t capacity;
    int32_t count;
    ListEntry entries[kHistogramListCapacity];
    int32_t heads[kChains];

    // Adding the channels is cheap but ignores their order: 1, 2, 3 and 3, 2, 1 share chain 6, and
    // find tells them apart by key.
    static int chainOf(const uint8_t* p) { return (p[0] + p[1] + p[2]) % kChains; }
    static uint32_t keyOf(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

    int32_t find(const uint8_t* pixel) const
    {
        uint32_t key = keyOf(pixel);
        for (int32_t i = heads[chainOf(pixel)]; i >= 0; i = entries[i].next)
            if (entries[i].key == key)
                return i;
        return -1;
    }
    // Puts the entry at the front of its chain with a count of 0, which the caller then raises.
    // There is no check for room here; ListAddRun makes it beforehand.
    int32_t append(const uint8_t* pixel)
    {
        int32_t i = count++;
        int chain = chainOf(pixel);
        entries[i] = {keyOf(pixel), 0, heads[chain]};
        heads[chain] = i;
        return i;
    }
};

void EntryRgb(const ListEntry& e, int32_t rgb[3])
{
    rgb[0] = static_cast<int32_t>(e.key >> 16 & 0xFF);
    rgb[1] = static_cast<int32_t>(e.key >> 8 & 0xFF);
    rgb[2] = static_cast<int32_t>(e.key & 0xFF);
}

bool Inside(const ColourBox& box, const int32_t rgb[3])
{
    return rgb[0] >= box.rMin && rgb[0] <= box.rMax && rgb[1] >= box.gMin && rgb[1] <= box.gMax && rgb[2] >= box.bMin &&
           rgb[2] <= box.bMax;
}

// Visits in order of first appearance, not by colour as the grids do, so of two equally near
// colours the one seen first wins.
template <class Visit>
void ForEachEntry(const ExactList* list, const ColourBox& box, Visit visit)
{
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t rgb[3];
        EntryRgb(list->entries[i], rgb);
        if (list->entries[i].count && Inside(box, rgb))
            visit(rgb, list->entries[i].count);
    }
}

int ListCreate(ColourHistogram** out)
{
    if (!out)
        return kErrParameterBad;
    auto* list = static_cast<ExactList*>(std::calloc(1, sizeof(ExactList)));
    *out = list;
    if (!list)
        return kErrInsufficientMemory;
    list->kind = kHistogramExactList;
    list->ops = &kHistogramExactListOps;
    list->capacity = kHistogramListCapacity;
    // The zeros from calloc would mean entry 0, so empty chains need an explicit -1.
    std::fill(list->heads, list->heads + kChains, -1);
    return kErrNone;
}

// The list is full: its colours move into a 6-6-6 grid, which takes its place.
int ListOverflow(ColourHistogram** holder)
{
    const auto* list = static_cast<const ExactList*>(*holder);
    ColourHistogram* grid = nullptr;
    // The grid is filled completely before the list is freed, so a failed allocation leaves the
    // histogram as it was.
    int result = GridCreate<Grid666>(&grid);
    if (result != kErrNone)
        return result;
    for (int32_t i = 0; i < list->count; ++i) {
        const ListEntry& e = list->entries[i];
        // Unpacks the key into B, G, R, the order GridAddOne reads.
        const uint8_t pixel[3] = {static_cast<uint8_t>(e.key), static_cast<uint8_t>(e.key >> 8),
                                  static_cast<uint8_t>(e.key >> 16)};
        GridAddOne<Grid666>(grid, pixel, e.count);
    }
    HistogramFree(holder);
    *holder = grid;
    return kErrNone;
}

int ListAddRun(ColourHistogram** holder, const uint8_t* pixel, int stepBytes, int count)
{
    for (int i = 0; i < count; ++i, pixel += stepBytes) {
        auto* list = static_cast<ExactList*>(*holder);
        int32_t at = list->find(pixel);
        // Only a new colour needs room: a full list goes on counting the colours it already has.
        if (at < 0 && list->count >= list->capacity) {
            int result = ListOverflow(holder);
            if (result != kErrNone)
                return result;
            // The current pixel is not counted yet, so count - i includes it. The list is freed by
            // now, and the rest of the run must go through the new object's own table.
            return (*holder)->ops->addRun(holder, pixel, stepBytes, count - i);
        }
        if (at < 0)
            at = list->append(pixel);
        list->entries[at].count = Saturated(uint32_t{list->entries[at].count} + 1);
    }
    return kErrNone;
}

int ListBoxStatistics(ColourHistogram* histogram, ColourBox* box)
{
    Tally tally;
    ForEachEntry(static_cast<ExactList*>(histogram), *box,
                 [&](const int32_t rgb[3], uint16_t n) { tally.add(rgb, n); });
    tally.store(box);
    return box->count;
}

uint32_t ListBoxRepresentative(ColourHistogram* histogram, const ColourBox* box)
{
    const auto* list = static_cast<ExactList*>(histogram);
    Tally tally;
    ForEachEntry(list, *box, [&](const int32_t rgb[3], uint16_t n) { tally.add(rgb, n); });
    if (tally.count == 0)
        return 0;
    int32_t mean[3];
    tally.mean(mean);
    Nearest nearest;
    ForEachEntry(list, *box, [&](const int32_t rgb[3], uint16_t) { nearest.offer(mean, rgb); });
    return PackColour(static_cast<uint32_t>(nearest.rgb[0]), static_cast<uint32_t>(nearest.rgb[1]),
                      static_cast<uint32_t>(nearest.rgb[2]));
}

// One pass sorts the counts by their value on the axis, then a running total finds the half.
// Unlike the grid version it steps through single values, not cells.
int ListMedianPosition(ColourHistogram* histogram, const ColourBox* box, int axis)
{
    axis = std::clamp(axis, 0, 2);
    int64_t perValue[256] = {};
    ForEachEntry(static_cast<ExactList*>(histogram), *box,
                 [&](const int32_t rgb[3], uint16_t n) { perValue[rgb[axis]] += n; });
    const int32_t lo[3] = {box->rMin, box->gMin, box->bMin}, hi[3] = {box->rMax, box->gMax, box->bMax};
    int64_t half = box->count / 2, total = 0;
    // The bounds are limited to 0 to 255 because they index perValue.
    for (int32_t v = std::max(lo[axis], 0); v <= std::min(hi[axis], 255); ++v) {
        total += perValue[v];
        if (total >= half)
            return v == hi[axis] ? v - 1 : v;
    }
    return hi[axis];
}

} // namespace

const HistogramOps kHistogramGrid666Ops = MakeGridOps<Grid666>(kHistogramGrid666);
const HistogramOps kHistogramGrid555Ops = MakeGridOps<Grid555>(kHistogramGrid555);
// The empty slot is the weighted single add, which exists for the grids alone; a caller has to use
// addRun on a list.
const HistogramOps kHistogramExactListOps = {
    kHistogramExactList,   ListCreate,        HistogramFree, ListAddRun, nullptr, ListBoxStatistics,
    ListBoxRepresentative, ListMedianPosition};

// An unknown kind gives null, so the result needs a check where the kind is not a fixed constant.
const HistogramOps* HistogramOpsForKind(uint32_t kind)
{
    switch (kind) {
    case kHistogramGrid666:
        return &kHistogramGrid666Ops;
    case kHistogramGrid555:
        return &kHistogramGrid555Ops;
    case kHistogramExactList:
        return &kHistogramExactListOps;
    default:
        return nullptr;
    }
}
