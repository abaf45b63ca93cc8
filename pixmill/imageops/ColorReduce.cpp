/*
 * ExecuteReduce reads the parameters, settles on one palette for the whole selection and then maps
 * each raster to it through RunRasterCommand. A median-cut palette needs a first pass over the
 * selected rasters, which gathers them all in one histogram before the mapping pass begins; fixed
 * and file palettes skip that pass. The distance flag and the lookup kind are set on the shared
 * palette first, and each target raster then gets its own copy. Inner helpers report failure by
 * throwing an ErrorCode, which GuardErrorCode turns back into a return code at the outer
 * functions.
 */
#include "pixmill/imageops/ColorReduce.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/imageops/CommandSupport.h"
#include "pixmill/imageops/Convert.h"
#include "pixmill/imageops/DitherState.h"
#include "pixmill/imageops/PaletteFile.h"
#include "pixmill/imageops/RasterColors.h"
#include "pixmill/media/commands/PipeCommandFrame.h"
#include "pixmill/media/model/ColorHistogram.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterSeg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The figures agree with the initial values in ReduceOptions (cut-off 127, 256 colours, dither 0,
// top 10), so a change to one belongs in both.
const ParamTableEntry kReduceParams[] = {
    {kParamTypeBool, L"Netscape", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"BW", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Pad", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"AlphaCutoff", 127, 0, 255, nullptr, nullptr, 0},
    {kParamTypeBool, L"PreserveBackground", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"NoWarp", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Name", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Colors", 256, 1, 256, nullptr, nullptr, 0},
    {kParamTypeInt, L"Dither", 0, 0, 10, nullptr, nullptr, 0},
    {kParamTypeInt, L"DitherTop", 10, 0, 10, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};

using OwnedPalette = std::unique_ptr<ImagePal, ImagePalDelete>;

// The ops table's free wants the address of the pointer; it gets the deleter's own parameter, so
// anything written there does not reach the unique_ptr.
struct HistogramDelete {
    void operator()(ColourHistogram* histogram) const { histogram->ops->free(&histogram); }
};
using OwnedHistogram = std::unique_ptr<ColourHistogram, HistogramDelete>;

// Throwing lets the helpers return objects instead of codes, while unwinding releases whatever
// they hold.
void Check(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}

// Packs B, G, R bytes into the 0xRRGGBB form that back colours are compared in: bytes 10, 20, 30
// give 0x1E140A.
uint32_t Rgb(const uint8_t* bgr) { return uint32_t{bgr[2]} << 16 | uint32_t{bgr[1]} << 8 | bgr[0]; }

// ---- the histogram ----

// Adds the pixels of a row that pass in runs, so the histogram sees few calls.
template <class Passes>
int AddRuns(ColourHistogram** histogram, const uint8_t* row, int32_t width, Passes passes)
{
    // start is -1 outside a run, else the run's first x. The loop goes one step past the row so
    // that a run touching the right edge is closed by the same branch: in a row of 5 where pixels
    // 1, 2 and 4 pass, the calls are start 1 length 2, then start 4 length 1.
    int32_t start = -1;
    for (int32_t x = 0; x <= width; ++x) {
        // The width test comes first, so passes never sees the position past the end.
        bool in = x < width && passes(row + 4 * static_cast<size_t>(x));
        if (in && start < 0)
            start = x;
        if (!in && start >= 0) {
            if (int result = (*histogram)->ops->addRun(histogram, row + 4 * static_cast<size_t>(start), 4, x - start))
                return result;
            start = -1;
        }
    }
    return kErrNone;
}

// ---- median cut ----

struct MedianBox {
    ColourBox box;
    double priority;
};

// The priority rests on the bounds and count that boxStatistics leaves in the box, so this has to
// run again whenever a bound moves. A box spanning 10 in red and 20 in green with 100 pixels gets
// (800 + 2560) * 100 = 336000; a box of one colour gets 0, however many pixels it holds.
void Shrink(ColourHistogram* histogram, MedianBox& box)
{
    histogram->ops->boxStatistics(histogram, &box.box);
    const ColourBox& b = box.box;
    // The weighted sum is at most 256 * 255 = 65280, and it becomes a double before the count is
    // multiplied in, so a large count cannot overflow an int.
    box.priority =
        static_cast<double>(80 * (b.rMax - b.rMin) + 128 * (b.gMax - b.gMin) + 48 * (b.bMax - b.bMin)) * b.count;
}

// The box of greatest priority, the first among equals.
size_t Fullest(const std::vector<MedianBox>& boxes)
{
    // Needs at least one box, which CutBoxes ensures by pushing the full cube first.
    size_t best = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
        if (boxes[i].priority > boxes[best].priority)
            best = i;
    return best;
}

// The channel of greatest weighted extent: green before red before blue among equals.
int SplitAxis(const ColourBox& b)
{
    // Same weights as the priority. A box 100 wide in red and 70 in green compares 8000 with 8960
    // and is cut in green, although red is the longer side.
    const int r = 80 * (b.rMax - b.rMin), g = 128 * (b.gMax - b.gMin), bl = 48 * (b.bMax - b.bMin);
    if (g >= r && g >= bl)
        return kHistogramAxisGreen;
    return r >= bl ? kHistogramAxisRed : kHistogramAxisBlue;
}

// Returns a pointer so that CutBoxes can read and move a limit with the same code for all three
// channels.
int32_t* Bound(ColourBox& b, int axis, bool max)
{
    if (axis == kHistogramAxisRed)
        return max ? &b.rMax : &b.rMin;
    if (axis == kHistogramAxisGreen)
        return max ? &b.gMax : &b.gMin;
    return max ? &b.bMax : &b.bMin;
}

// Each pass turns one box into two that share no colour, so the list grows by one per cut until it
// reaches count or nothing is left to divide. count must be at least 1, because the first box is
// pushed unconditionally; MedianCutPalette skips the call otherwise.
std::vector<MedianBox> CutBoxes(ColourHistogram* histogram, int count)
{
    std::vector<MedianBox> boxes;
    boxes.reserve(static_cast<size_t>(count));
    boxes.push_back({{0, 0, 0, 255, 255, 255, 0}, 0});
    Shrink(histogram, boxes[0]);
    while (static_cast<int>(boxes.size()) < count) {
        // A reference, because the lower half is written back in place. It is not used after the
        // push_back below, which could move the elements.
        MedianBox& chosen = boxes[Fullest(boxes)];
        // An empty box (nothing counted at all) has nothing to divide.
        if (chosen.box.count == 0)
            break;
        const int axis = SplitAxis(chosen.box);
        const int32_t lo = *Bound(chosen.box, axis, false), hi = *Bound(chosen.box, axis, true);
        // The chosen box has the greatest priority, so when even its widest axis has no extent
        // every priority is 0 and further cuts would gain no colour. The result then holds fewer
        // boxes than count.
        if (lo == hi)
            break;
        MedianBox added = chosen;
        // The cut falls at the middle of the range, not at the median pixel. Limits are inclusive,
        // so 10 to 21 becomes 10 to 15 and 16 to 21; as lo < hi, neither half is empty as a range.
        const int32_t mid = (lo + hi) / 2;
        *Bound(chosen.box, axis, true) = mid;
        *Bound(added.box, axis, false) = mid + 1;
        // Both halves still carry the statistics of the undivided box here and must be measured
        // before the next choice by priority.
        Shrink(histogram, chosen);
        Shrink(histogram, added);
        boxes.push_back(added);
    }
    return boxes;
}

// Takes R, G, B as palette entries store them, not the B, G, R of pixel rows. The sum is left
// undivided, since only its order matters.
int WeightedLuminance(const uint8_t* rgb) { return 80 * rgb[0] + 128 * rgb[1] + 48 * rgb[2]; }

// Sort order of palette entries (stored R, G, B).
void SortByWeightedLuminance(uint8_t* entries, int count)
{
    // Three bytes and no padding, so the packed palette bytes can be copied in and out as an array
    // of these.
    struct Entry {
        uint8_t rgb[3];
    };
    if (count <= 1)
        return;
    std::vector<Entry> list(static_cast<size_t>(count));
    std::memcpy(list.data(), entries, 3 * static_cast<size_t>(count));
    // Stable, so entries of equal weight keep the order in which their boxes were made and the
    // same input gives the same palette.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return WeightedLuminance(a.rgb) < WeightedLuminance(b.rgb);
    });
    std::memcpy(entries, list.data(), 3 * static_cast<size_t>(count));
}

// ---- mapping ----

// The nearest entry of a search palette without a cache, remembered per exact colour on
// big rasters so that each distinct colour is searched once; answers equal the search's.
class ExactNearest {
public:
    ExactNearest(const ImagePal& palette, uint64_t pixels) : m_palette(palette)
    {
        // From 2^20 pixels up, the cache takes 16 MiB for the answers and 2 MiB for the known
        // bits; smaller rasters search for every pixel instead.
        if (pixels >= (uint64_t{1} << 20)) {
            m_index.resize(size_t{1} << 24);
            m_known.resize((size_t{1} << 24) / 64);
        }
    }
    int operator()(const uint8_t* bgr)
    {
        if (m_index.empty())
            return m_palette.nearestColor(bgr[2], bgr[1], bgr[0], -1);
        const uint32_t key = Rgb(bgr);
        // One bit per colour: the upper bits of the key pick the 64-bit word, the low six the bit
        // in it, so key 65 is bit 1 of word 1. The bitmap is needed because 0 in m_index is also a
        // valid answer.
        uint64_t& word = m_known[key >> 6];
        const uint64_t bit = uint64_t{1} << (key & 63);
        if (!(word & bit)) {
            m_index[key] = static_cast<uint8_t>(m_palette.nearestColor(bgr[2], bgr[1], bgr[0], -1));
            word |= bit;
        }
        return m_index[key];
    }

private:
    const ImagePal& m_palette;
    std::vector<uint8_t> m_index;
    std::vector<uint64_t> m_known;
};

// What MapRasterToPalette and DitherRasterToPalette share: which pixels are background,
// the back index and the search for every other pixel.
class PaletteMapping {
public:
    // Besides preparing the search, construction writes the target's back and fore colours and,
    // with alpha, its transparency flag. The target must already hold its palette, which is only
    // referred to here and has to outlive the mapping.
    PaletteMapping(Raster& target, Raster& source, const ReduceOptions& options)
        : m_full(*target.palette), m_alpha(options.useAlpha && source.rasterType == kRasterTypeRGBA32),
          m_preserve(options.preserveBackground), m_cutoff(options.alphaCutoff)
    {
        if (m_alpha)
            target.flags |= kPipeObjTransparentBack;
        // A reserved back entry belongs to the background: other pixels search a palette without
        // it, even where it would be their nearest colour.
        m_reserved = m_preserve || m_alpha;
        m_sourceBack = RasterValueToRgb(source, source.backColor);
        const uint32_t fore = RasterValueToRgb(source, source.foreColor);
        m_backIndex = NearestExact(m_sourceBack);
        target.backColor = static_cast<uint64_t>(m_backIndex);
        target.foreColor = static_cast<uint64_t>(NearestExact(fore));
        // Comes after m_backIndex is known, since that is the entry to leave out.
        m_search = PaletteWithoutEntry(&m_searchHeld, m_full, m_backIndex, m_reserved);
        // Unreserved mappings use the palette's own lookup and need no ExactNearest. Widening the
        // width first keeps the pixel count from overflowing 32 bits.
        if (m_reserved)
            m_exact = std::make_unique<ExactNearest>(*m_search, static_cast<uint64_t>(source.width) * source.height);
    }
    // The mapping owns m_searchHeld, and a copy would free it a second time.
    PaletteMapping(const PaletteMapping&) = delete;
    PaletteMapping& operator=(const PaletteMapping&) = delete;
    ~PaletteMapping() { ImagePalFree(&m_searchHeld); }

    // Both forms are walked at 4 bytes per pixel; RGBA is asked for only when the fourth byte
    // decides.
    RasterType readType() const { return m_alpha ? kRasterTypeRGBA32 : kRasterTypeRGB24; }
    // Neither alpha nor back colour decides: whole rows map through the palette's cache.
    bool plain() const { return !m_alpha && !m_preserve; }
    const ImagePal& full() const { return m_full; }

    bool background(const uint8_t* pixel) const
    {
        // Alpha takes precedence over the back colour. With cut-off 127, alpha 127 is background
        // and 128 is not, even if the pixel has the back colour. AddRasterToHistogram counts by
        // the exact opposite of these tests, and the two must stay in step.
        if (m_alpha)
            return pixel[3] <= m_cutoff;
        return m_preserve && Rgb(pixel) == m_sourceBack;
    }
    int backIndex() const { return m_backIndex; }

    // The entry for a pixel that is not background (bytes B, G, R).
    int nearest(const uint8_t* bgr)
    {
        if (!m_reserved)
            return m_full.nearest(bgr);
        // Colors 1 with a reserved entry leaves the background entry alone.
        if (m_search->count == 0)
            return m_backIndex;
        // The search palette lacks the back entry, so entries after it sit one place lower there.
        // With back index 3, a find at 2 stays 2, while a find at 3 becomes 4.
        const int found = (*m_exact)(bgr);
        return found >= m_backIndex ? found + 1 : found;
    }

private:
    int NearestExact(uint32_t rgb) const
    {
        return m_full.nearestColor(static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF),
                                   static_cast<int>(rgb & 0xFF), -1);
    }

    const ImagePal& m_full;
    bool m_alpha, m_preserve, m_reserved = false;
    uint8_t m_cutoff;
    uint32_t m_sourceBack = 0;
    int m_backIndex = 0;
    // Owns the reduced palette, or stays null when m_search points at m_full; m_search itself
    // never owns anything.
    ImagePal* m_searchHeld = nullptr;
    const ImagePal* m_search = nullptr;
    std::unique_ptr<ExactNearest> m_exact;
};

// Each pixel is decided on its own, with nothing carried from one to the next as in DitherRows.
// The source is read through a segment in the mapping's read type, and indices are written
// straight into the target's rows.
void MapRows(Raster& target, Raster& source, PaletteMapping& mapping)
{
    ScopedRasterSeg in;
    Check(RasterSegInit(&source, kSegRead, mapping.readType(), &in.segment));
    const int32_t width = source.width;
    for (int32_t y = 0; y < source.height; ++y) {
        uint8_t* row = nullptr;
        Check(in->load(0, y, width - 1, y, &row));
        uint8_t* out = target.pixelAddress(0, y);
        if (mapping.plain()) {
            ImagePalMapRow(out, 1, row, 4, width, &mapping.full());
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = row + 4 * static_cast<size_t>(x);
            out[x] = static_cast<uint8_t>(mapping.background(pixel) ? mapping.backIndex() : mapping.nearest(pixel));
        }
    }
}

// The weights add up to 256 and the 128 rounds before the shift: white gives 65408 >> 8 = 255,
// pure green 38378 >> 8 = 149.
uint8_t Grey(const uint8_t* bgr) { return static_cast<uint8_t>((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2] + 128) >> 8); }

// Each pixel's error goes into the state for later pixels to pick up, so pixels must be visited in
// the order of step, and the state moved on once after each row.
void DitherRows(Raster& target, Raster& source, PaletteMapping& mapping, const ReduceOptions& options)
{
    const int32_t width = source.width;
    std::unique_ptr<DitherState> state;
    Check(DitherStateCreate(state, !options.grey, width, options.dither, options.ditherTop));
    ScopedRasterSeg in;
    Check(RasterSegInit(&source, kSegRead, mapping.readType(), &in.segment));
    const ImagePal& full = mapping.full();
    for (int32_t y = 0; y < source.height; ++y) {
        uint8_t* row = nullptr;
        Check(in->load(0, y, width - 1, y, &row));
        uint8_t* out = target.pixelAddress(0, y);
        // Colour rows alternate in direction, which keeps the error from drifting to one side;
        // grey rows all run left to right. On row 1 of a colour raster 4 wide, x goes 3, 2, 1, 0.
        const bool forward = options.grey || y % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int32_t i = 0; i < width; ++i) {
            const int32_t x = forward ? i : width - 1 - i;
            const uint8_t* pixel = row + 4 * static_cast<size_t>(x);
            uint8_t bgr[3] = {pixel[0], pixel[1], pixel[2]};
            if (options.grey)
                bgr[0] = bgr[1] = bgr[2] = Grey(pixel);
            // Tests the source pixel, not the copy in bgr: greying or carried error would change a
            // back-coloured pixel so that it no longer matched.
            const bool background = mapping.background(pixel);
            DitherStateApply(*state, x, bgr);
            // A grey state carries one channel: the dithered grey is the pixel's grey.
            if (options.grey)
                bgr[1] = bgr[2] = bgr[0];
            // A background pixel keeps its fixed index whatever the error has done to bgr, yet it
            // still takes in error and passes its own on.
            const int index = background ? mapping.backIndex() : mapping.nearest(bgr);
            out[x] = static_cast<uint8_t>(index);
            const uint8_t* entry = full.entries + 3 * static_cast<size_t>(std::min(index, full.count - 1));
            // Entries are stored R, G, B and the pixel B, G, R, hence the crossed subscripts. A
            // dithered blue of 100 mapped to an entry with blue 90 hands on +10.
            const int error[3] = {bgr[0] - entry[2], bgr[1] - entry[1], bgr[2] - entry[0]};
            DitherStateSpread(*state, x, step, error);
        }
        DitherStateNextRow(*state);
    }
}

// ---- the palette ----

OwnedPalette BlackAndWhite()
{
    // Only entry 1 is written; entry 0 stays black as ImagePalCreate leaves it, which the padding
    // in MedianCutPalette relies on too.
    ImagePal* made = nullptr;
    Check(ImagePalCreate(&made, 2));
    OwnedPalette palette(made);
    std::memset(palette->entries + 3, 255, 3);
    return palette;
}

// All rasters feed one histogram and so share one palette. With a reserved background, the cut
// gets one colour fewer and the back colour takes entry 0: Colors 16 gives at most 15 cut entries
// plus the back.
OwnedPalette BuildMedianCutPalette(PipeContext& context, const ReduceOptions& options)
{
    const bool reserved = options.preserveBackground || options.useAlpha;
    ColourHistogram* raw = nullptr;
    // The code is checked only once raw has an owner, so a histogram left behind by a failed
    // create is still freed.
    const int created = kHistogramExactListOps.create(&raw);
    OwnedHistogram histogram(raw);
    Check(created);
    PipeIter* rawIter = nullptr;
    Check(PipeIterCreate(&rawIter, context.target, context.params, 0, kPipeObjRaster));
    PipeIterPtr iter(rawIter);
    uint32_t back = 0;
    for (bool first = true;; first = false) {
        PipeObj* object = nullptr;
        iter->next(&object, nullptr, nullptr);
        if (!object)
            break;
        auto* raster = object->type == kPipeObjRaster ? dynamic_cast<Raster*>(object) : nullptr;
        if (!raster)
            throw kErrBadCast;
        // Only the first raster's back colour gets an entry of its own; in the other rasters the
        // back colour goes to its nearest entry when they are mapped.
        if (first && reserved)
            back = RasterValueToRgb(*raster, raster->backColor);
        // The call takes the address of the pointer, so the owner lets go and then takes back
        // whatever is there. The result is checked only after the reset, since a throw in between
        // would leak the histogram.
        raw = histogram.release();
        const ErrorCode added = AddRasterToHistogram(&raw, *raster, options);
        histogram.reset(raw);
        Check(added);
    }
    iter.reset();
    ImagePal* cut = nullptr;
    raw = histogram.release();
    // Colors 1 with a reserved background asks for 0 colours; the cut palette is then empty and
    // the back entry stands alone. As above, both pointers get their owners before the code is
    // checked.
    const ErrorCode made = MedianCutPalette(&raw, reserved ? options.colors - 1 : options.colors, &cut, options.pad);
    histogram.reset(raw);
    OwnedPalette palette(cut);
    Check(made);
    if (!reserved)
        return palette;
    ImagePal* withBack = nullptr;
    Check(ImagePalCreate(&withBack, palette->count + 1));
    OwnedPalette result(withBack);
    result->entries[0] = static_cast<uint8_t>(back >> 16);
    result->entries[1] = static_cast<uint8_t>(back >> 8);
    result->entries[2] = static_cast<uint8_t>(back);
    if (palette->count > 0)
        std::memcpy(result->entries + 3, palette->entries, 3 * static_cast<size_t>(palette->count));
    result->transparentIndex = -1;
    return result;
}

// The first choice that applies wins: web palette, black and white, file, median cut. With both
// Netscape and BW set, the web palette is used and grey stays false. options is changed here, so
// this must run before any raster is mapped.
OwnedPalette ChoosePalette(PipeContext& context, ReduceOptions& options)
{
    ImagePal* made = nullptr;
    if (options.netscape) {
        Check(ImagePalCreateWebSafe(&made));
        return OwnedPalette(made);
    }
    if (options.bw) {
        options.grey = true;
        return BlackAndWhite();
    }
    if (options.fileGiven) {
        const ErrorCode loaded = LoadPaletteFile(&made, options.paletteFile.c_str());
        OwnedPalette palette(made);
        Check(loaded);
        return palette;
    }
    return BuildMedianCutPalette(context, options);
}

// The new raster is owned before its palette is copied or its pixels are filled, so a failure at
// either step frees it.
std::unique_ptr<Raster> ReduceOne(Raster& source, const ImagePal& palette, const ReduceOptions& options)
{
    Raster* made = nullptr;
    Check(RasterNewFrom(&made, &source, source.width, source.height, kRasterTypePal8));
    std::unique_ptr<Raster> target(made);
    Check(ImagePalCopy(&target->palette, &palette));
    // The copy keeps only the cache kind; the distance measure goes with it too.
    target->palette->flags |= palette.flags & kImagePalPlainDistance;
    Check(options.dither <= 0 ? MapRasterToPalette(*target, source, options)
                              : DitherRasterToPalette(*target, source, options));
    return target;
}

ErrorCode Reduce(PipeContext& context)
{
    ReduceOptions options = ReadReduceOptions(*context.params);
    PipeObj* first = context.target ? PipeObjFindByType(context.target, kPipeObjRaster) : nullptr;
    if (!first)
        return kErrNoMedia;
    // The conversion refuses to leave the CMYK model: the command ends with its code.
    if (static_cast<Raster*>(first)->colorModel() == kColorModelCMYK)
        Check(ConvertRasters(&context.target, kRasterTypeRGBA32, 0, 0));
    OwnedPalette palette = ChoosePalette(context, options);
    if (options.noWarp)
        palette->flags |= kImagePalPlainDistance;
    // Runs once the entries and the distance flag are final; the copies made in ReduceOne take
    // over the kind of lookup chosen here.
    Check(palette->chooseLookup());
    RasterCommandOptions walk;
    walk.notRasterFirst = kErrBadCast;
    // The whole raster changes type, so a mask has no part in it and the callback ignores its
    // second argument.
    walk.useMask = false;
    return RunRasterCommand(
        &context, [&](Raster& source, PipeObj*) { return ReduceOne(source, *palette, options); }, walk);
}

} // namespace

ReduceOptions ReadReduceOptions(const ParamSet& params)
{
    ReduceOptions options;
    options.colors = params.getInt(L"Colors");
    options.dither = params.getInt(L"Dither");
    options.ditherTop = params.getInt(L"DitherTop");
    // A missing name and an empty one both end as an empty string, so neither counts as a given
    // file.
    const wchar_t* name = params.getText(L"Name");
    options.paletteFile = name ? name : L"";
    options.fileGiven = !options.paletteFile.empty();
    options.pad = params.getBool(L"Pad");
    options.netscape = params.getBool(L"Netscape");
    options.bw = params.getBool(L"BW");
    options.noWarp = params.getBool(L"NoWarp");
    options.useAlpha = params.getBool(L"UseAlpha");
    // The older name counts only where the newer one is not given at all.
    options.preserveBackground =
        params.has(L"PreserveBackground") ? params.getBool(L"PreserveBackground") : params.getBool(L"NotBackColor");
    // Clamped before narrowing, because 300 would otherwise wrap to 44.
    options.alphaCutoff = static_cast<uint8_t>(std::clamp(params.getInt(L"AlphaCutoff"), 0, 255));
    return options;
}

// Leaves out the pixels that PaletteMapping will treat as background, so that they take no share
// of the cut colours.
ErrorCode AddRasterToHistogram(ColourHistogram** histogram, Raster& raster, const ReduceOptions& options)
{
    if (!histogram || !*histogram)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        const bool alpha = options.useAlpha && raster.rasterType == kRasterTypeRGBA32;
        const uint32_t back = RasterValueToRgb(raster, raster.backColor);
        const uint8_t cutoff = options.alphaCutoff;
        ScopedRasterSeg in;
        Check(RasterSegInit(&raster, kSegRead, alpha ? kRasterTypeRGBA32 : kRasterTypeRGB24, &in.segment));
        const int32_t width = raster.width;
        // The width test keeps an empty raster from asking for a row that ends at x = -1.
        for (int32_t y = 0; y < raster.height && width > 0; ++y) {
            uint8_t* row = nullptr;
            Check(in->load(0, y, width - 1, y, &row));
            if (alpha)
                Check(AddRuns(histogram, row, width, [&](const uint8_t* p) { return p[3] > cutoff; }));
            else if (options.preserveBackground)
                Check(AddRuns(histogram, row, width, [&](const uint8_t* p) { return Rgb(p) != back; }));
            else
                Check((*histogram)->ops->addRun(histogram, row, 4, width));
        }
        return kErrNone;
    });
}

ErrorCode MedianCutPalette(ColourHistogram** histogram, int count, ImagePal** out, bool pad)
{
    if (!histogram || !*histogram || !out)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        std::vector<MedianBox> boxes;
        // CutBoxes returns at least one box, so a count of 0 has to bypass it.
        if (count > 0)
            boxes = CutBoxes(*histogram, count);
        const int made = static_cast<int>(boxes.size());
        // With pad, count 16 and 5 boxes, the palette has 16 entries of which the last 11 stay
        // black.
        Check(ImagePalCreate(out, pad ? std::max(count, 0) : made));
        for (int k = 0; k < made; ++k) {
            const uint32_t colour = (*histogram)->ops->boxRepresentative(*histogram, &boxes[k].box);
            uint8_t* entry = (*out)->entries + 3 * k;
            entry[0] = static_cast<uint8_t>(colour >> 16);
            entry[1] = static_cast<uint8_t>(colour >> 8);
            entry[2] = static_cast<uint8_t>(colour);
        }
        // Sorts only the entries made from boxes; with the padding included, its black entries
        // would move to the front.
        SortByWeightedLuminance((*out)->entries, made);
        return kErrNone;
    });
}

// Frees what *owned held, so that variable must be null or hold a palette before the call. The
// returned pointer is borrowed, either from palette or from *owned, and must not be freed by
// itself.
const ImagePal* PaletteWithoutEntry(ImagePal** owned, const ImagePal& palette, int index, bool drop)
{
    ImagePalFree(owned);
    if (!drop)
        return &palette;
    // An index outside the palette drops nothing and gives a full copy. A palette of one entry can
    // shrink to none, which PaletteMapping::nearest checks for before it searches.
    const int kept = index >= 0 && index < palette.count ? palette.count - 1 : palette.count;
    if (ImagePalCreate(owned, kept) != kErrNone)
        throw kErrInsufficientMemory;
    uint8_t* to = (*owned)->entries;
    for (int i = 0; i < palette.count; ++i) {
        if (i == index)
            continue;
        std::memcpy(to, palette.entries + 3 * i, 3);
        to += 3;
    }
    (*owned)->transparentIndex = palette.transparentIndex;
    return *owned;
}

ErrorCode MapRasterToPalette(Raster& target, Raster& source, const ReduceOptions& options)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        if (!target.palette || target.palette->count <= 0)
            return kErrParameterBad;
        // Construction also sets the target's back and fore colours, so it is needed even when no
        // pixel is background.
        PaletteMapping mapping(target, source, options);
        MapRows(target, source, mapping);
        return kErrNone;
    });
}

ErrorCode DitherRasterToPalette(Raster& target, Raster& source, const ReduceOptions& options)
{
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // With no entries there is nothing to map to, and DitherRows would read at index count - 1
        // = -1.
        if (!target.palette || target.palette->count <= 0)
            return kErrParameterBad;
        PaletteMapping mapping(target, source, options);
        DitherRows(target, source, mapping, options);
        return kErrNone;
    });
}

int DeclareReduceParams(uint16_t, PipeContext* context)
{
    if (!context || !context->params)
        return kErrParameterMissing;
    return DeclareWithSelection(context, kReduceParams);
}

int ExecuteReduce(uint16_t, PipeContext* context)
{
    // Reduce dereferences both pointers without a test. A missing target is left to it and gives
    // kErrNoMedia.
    if (!context || !context->params)
        return kErrParameterMissing;
    return Util::GuardErrorCode(Util::kPipeEdge, [&] { return Reduce(*context); });
}
