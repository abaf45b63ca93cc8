/*
 * Writes the selected frames as one GIF, storing for each frame only the rectangle that changed
 * where the disposal mode allows. Writer::run reads the parameters and gathers the frames, then
 * analyse() repeats pass() until the disposals settle, and only after that writeFile() emits
 * header, images and trailer. The two halves meet in m_records, which hold the rectangle, delay,
 * disposal, and transparent and spare indexes of each frame. Pixels are loaded from the rasters
 * again in each pass and again when writing, so only a few whole pictures are in memory at a time.
 */
#include "pipeDevices/Gif/GifWriter.h"

#include "pipeDevices/Gif/GifInterlace.h"
#include "pipeDevices/Gif/GifLzw.h"
#include "pipeDevices/Gif/GifWindow.h"
#include "sdk/glue/HostCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace gif {
namespace {

constexpr int kIterateRasters = 2;
constexpr int kIterateTracks = 4;
// Both markers are negative so that no pixel value can equal them; kUnknown marks a transparent
// index not asked for yet, kNone that there is no such index.
constexpr int kUnknown = -2;
constexpr int kNone = -1;
constexpr int kRestorePrevious = 3;
constexpr int kRestoreBackground = 2;
// The delay field of a graphic control is two bytes of hundredths of a second, so 65535 is the
// longest time one frame can carry.
constexpr int kMaxDelay = 65535;
constexpr const char kComment[] = "Created with Ostrand Velumi";

constexpr const wchar_t* kOnly8Bit =
    L"The GIF file format supports only 8-bit images. You should call reduce() before saving.";

// Auto and Compatible both let the analysis pick rectangles and disposals; Compatible then
// replaces restore-to-previous by restore-to-background while writing. Manual writes every frame
// whole with one fixed disposal.
enum class Mode { Auto, Compatible, Manual };

struct Params {
    bool interlaced = false, removeDuplicates = false, optimal = false;
    Mode mode = Mode::Auto;
    int manualDisposal = 1;
    int loopCount = 0, delay = 0;
};

struct Palette {
    uint8_t entries[256 * 3] = {};
    int count = 0;
    // Only the first count entries are compared, because a Palette reused for another frame can
    // keep older bytes behind them.
    bool operator==(const Palette& other) const
    {
        return count == other.count && std::memcmp(entries, other.entries, size_t(3 * count)) == 0;
    }
};

// Bits of a colour table that holds count entries: 1 to 8.
int TableBits(int count)
{
    // Finds the smallest power of two that holds the entries: 5 entries give 3 bits, 256 give 8,
    // and 0 or 1 still give 1, as the format has no smaller table.
    int bits = 1;
    while (bits < 8 && (1 << bits) < count)
        ++bits;
    return bits;
}

// One frame's pixels with the palette they show through and their transparent index.
struct Picture {
    std::vector<uint8_t> pixels;
    Palette palette;
    int transparent = kNone;
};

// Whether a pixel of one picture shows what the same pixel of another shows: under equal
// palettes the same index, else the same colour with neither pixel transparent (indexes
// of different palettes say nothing about colours).
class SameShown {
public:
    SameShown(const Picture& a, const Picture& b) : m_a(a), m_b(b), m_sameTable(a.palette == b.palette) {}
    bool sameTable() const { return m_sameTable; }
    bool operator()(size_t p) const
    {
        const uint8_t x = m_a.pixels[p], y = m_b.pixels[p];
        if (m_sameTable)
            return x == y;
        if (x == m_a.transparent || y == m_b.transparent)
            return false;
        return std::memcmp(m_a.palette.entries + 3 * x, m_b.palette.entries + 3 * y, 3) == 0;
    }

private:
    const Picture& m_a;
    const Picture& m_b;
    bool m_sameTable;
};

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    bool empty() const { return width < 1 || height < 1; }
    int64_t area() const { return empty() ? 0 : int64_t(width) * height; }
};

// Zeroed memory on huge pages where the system has them: the frames' bitmaps take a few
// megabytes, which 4 KiB pages would fault in one by one. calloc hands a block this big
// fresh from the kernel, zero without a pass of its own; the huge-page-aligned part of it
// holds the bytes.
class ZeroBlock {
public:
    ZeroBlock() = default;
    ZeroBlock(const ZeroBlock&) = delete;
    ZeroBlock& operator=(const ZeroBlock&) = delete;
    ~ZeroBlock() { std::free(m_block); }

    uint8_t* allocate(size_t bytes)
    {
        constexpr size_t kHugePage = size_t(2) << 20;
        std::free(m_block);
        m_block = nullptr;
        // Rounding up adds less than one huge page and the alignment slack adds one more, so this
        // bound keeps both sums from wrapping.
        if (bytes > SIZE_MAX - 2 * kHugePage)
            throw std::bad_alloc();
        // 3 MiB rounds up to a span of 4 MiB and the block takes 6 MiB, so an aligned span fits
        // wherever calloc places it.
        const size_t span = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        m_block = std::calloc(1, span + kHugePage);
        if (!m_block)
            throw std::bad_alloc();
        const uintptr_t start = reinterpret_cast<uintptr_t>(m_block);
        auto* aligned = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
        madvise(aligned, span, MADV_HUGEPAGE);
        return aligned;
    }

private:
    void* m_block = nullptr;
};

// What the analysis decides about one frame and the writer then follows. During the passes
// disposal moves only towards kRestorePrevious and skip only towards true, which is what lets the
// repetition end.
struct FrameRecord {
    uint8_t* changed = nullptr; // one bit a screen pixel, in the writer's bitmaps; none once merged or restored
    Rect rect;
    // ownDelay is the frame's own time and stays fixed; delay starts from it again in each pass
    // and grows by the frames merged into this one.
    int delay = 0, ownDelay = 0;
    int disposal = 1;
    bool skip = false;
    int transparent = kUnknown, spare = kUnknown;
};

// ---- Frames of the selection ---------------------------------------------------------------

// One selected frame's pixels (one byte each, clamped to its palette) and its palette.
class FramePixels {
public:
    // 8 (with the message) for a frame that is not 8-bit, 11 for another size.
    int load(PipeContext* context, PipeObj* object, int width, int height, uint8_t* pixels, Palette* palette)
    {
        Raster* raster = oxsdk::AsRaster(object);
        const int type = oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, raster);
        if (type != kRasterTypePal8 && type != kRasterTypeGray8)
            return oxsdk::SetContextError(context, kErrUnsupportedFeatures, kOnly8Bit);
        int w = 0, h = 0;
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, object, &w, &h);
        if (w != width || h != height)
            return kErrFramesDifferentSize;
        ReadPalette(raster, type, palette);
        RasterInfo info{};
        info.size = sizeof info;
        int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info);
        oxsdk::RasterSegHolder segment;
        uint8_t* first = nullptr;
        ptrdiff_t step = 0;
        if (code == kErrNone)
            code = OpenWindow(raster, kSegRead, RasterRect{info.left, info.top, info.right, info.bottom}, segment,
                              &first, &step);
        if (code != kErrNone)
            return code;
        // Indexes past the palette are written as its last entry, so every code stays
        // below the frame's clear code.
        const uint8_t last = uint8_t(std::max(palette->count, 1) - 1);
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = first + ptrdiff_t(y) * step;
            uint8_t* out = pixels + size_t(y) * size_t(width);
            for (int x = 0; x < width; ++x)
                out[x] = std::min(row[x], last);
        }
        return kErrNone;
    }

    // A palette held by the raster wins, even for gray; a gray raster without one gets the ramp
    // from 0,0,0 to 255,255,255. A paletted raster without one ends with count 0, and load() then
    // clamps its pixels to index 0.
    static void ReadPalette(Raster* raster, int type, Palette* palette)
    {
        const ImagePal* held = oxsdk::CallForValue(&OxSDK_RasterSuite::GetPalette, nullptr, raster);
        const uint8_t* entries = held ? oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetEntries, nullptr, held) : nullptr;
        const int count = held ? oxsdk::CallForValue(&OxSDK_ImagePalSuite::GetCount, 0, held) : 0;
        if (entries && count > 0) {
            palette->count = std::min(count, 256);
            std::memcpy(palette->entries, entries, size_t(3 * palette->count));
        } else if (type == kRasterTypeGray8) {
            palette->count = 256;
            for (int i = 0; i < 256; ++i)
                std::memset(palette->entries + 3 * i, i, 3);
        } else {
            palette->count = 0;
        }
    }
};

// ---- The writer ----------------------------------------------------------------------------

class Writer {
public:
    Writer(PipeContext* context, PiffHandle* file)
        : m_context(context), m_file(file), m_piff(oxsdk::SuiteRecord<OxSDK_PiffSuite>())
    {
    }
    int run(PipeIter** iter);

private:
    int readParams();
    int collectFrames(PipeIter*& iter);
    int loadFrame(size_t k, Picture& picture);
    int analyse();
    int pass(bool* changed);
    int frameDelay(PipeObj* frame) const;
    Rect changedBox(const Picture& current, const Picture* against) const;
    void restorePrevious(size_t j, bool* changed);
    void markOwner(FrameRecord& record, size_t k, const uint8_t* pixels);
    void tryRestoringLast(FrameRecord& record, const Picture& picture, const Picture& before, size_t last,
                          bool* changed);
    bool revealOwners(const Picture& picture, bool* changed);
    // A negative index means no such screen yet, which changedBox() takes as nothing to compare
    // against.
    Picture* screen(int index) { return index < 0 ? nullptr : &m_screens[index]; }
    int writeFile();
    int writeHeader();
    int writeFrame(size_t k, size_t written, int* previousDisposal, Rect* previousRect);
    void pack(const Picture& current, const Rect& rect, int spare, std::vector<uint8_t>& out) const;
    // Writing nothing counts as success without a call, which putTable() relies on when a table
    // needs no padding.
    bool put(const void* bytes, size_t n) { return n == 0 || m_piff->Write(bytes, 1, n, m_file) == n; }
    bool putTable(const Palette& palette, int bits);

    PipeContext* m_context;
    PiffHandle* m_file;
    const OxSDK_PiffSuite* m_piff;
    Params m_params;
    std::vector<PipeObj*> m_frames;
    std::vector<FrameRecord> m_records;
    int m_width = 0, m_height = 0;
    size_t m_pixels = 0;
    size_t m_toWrite = 0;
    ZeroBlock m_bitmaps;           // the frames' changed bitmaps
    std::vector<uint32_t> m_owner; // 1 + the frame that last painted a pixel, 0 none
    Picture m_screens[3];          // the analysis rotates them; writing uses the first
    Picture m_pair[2];             // the screen after the previous frame, and its copy before this one
    // m_painted holds one byte a screen pixel, nonzero once a frame that stays has drawn there;
    // m_packed holds the rows handed to the encoder.
    std::vector<uint8_t> m_painted, m_packed;
    bool m_interlaced = false;
    bool m_gif89 = false;
    Palette m_global;
    LzwEncoder m_encoder;
    std::vector<uint8_t> m_dataA, m_dataB; // with the spare index, and plain
};

int Writer::readParams()
{
    const int noTypes[] = {0};
    int type = 0;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetRTypeParam, m_context->params, &type, noTypes);
    if (code != kErrNone)
        return code;
    ParamSet* set = m_context->params;
    auto flag = [set](const wchar_t* name) {
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), set, name) != 0;
    };
    auto number = [set](const wchar_t* name) { return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, name); };
    m_params.interlaced = flag(L"Interlaced");
    m_params.removeDuplicates = flag(L"RemoveDuplicates");
    m_params.optimal = flag(L"Optimal");
    m_params.loopCount = number(L"LoopCount");
    m_params.delay = std::clamp(number(L"Delay"), 0, kMaxDelay);
    const int disposal = number(L"DisposalMethod");
    // 0 is Auto, 1 is Compatible and the rest are Manual, whose disposal is the value less 2: a
    // parameter of 4 gives disposal 2, restore to background.
    m_params.mode = disposal == 0 ? Mode::Auto : disposal == 1 ? Mode::Compatible : Mode::Manual;
    m_params.manualDisposal = std::clamp(disposal - 2, 0, 3);
    return kErrNone;
}

// The frames of the first selected track, or the first selected raster.
int Writer::collectFrames(PipeIter*& iter)
{
    PipeObj* object = nullptr;
    int code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &object);
    if (code != kErrNone)
        return code;
    size_t count = 1;
    if (!object) {
        // No track: the first selected raster is the picture.
        oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, 0, iter, 0);
        // Cleared at once, because the pointer belongs to GifWrite(), which disposes whatever is
        // left in it, even if New below fails.
        iter = nullptr;
        code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, m_context, 0, kIterateRasters);
    } else {
        const int frames = oxsdk::CallForValue(&OxSDK_PipeIterSuite::GetFrameCount, 0, iter);
        if (frames <= 0)
            return kErrNoMedia;
        count = size_t(frames);
        code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Restart, iter, 0, kIterateRasters);
    }
    while (code == kErrNone && m_frames.size() < count) {
        object = nullptr;
        code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &object);
        if (code != kErrNone || !object)
            break;
        m_frames.push_back(object);
    }
    return code;
}

// Fills pixels and palette but not picture.transparent, which keeps its value from an earlier
// frame until the caller sets it.
int Writer::loadFrame(size_t k, Picture& picture)
{
    FramePixels frame;
    picture.pixels.resize(m_pixels);
    return frame.load(m_context, m_frames[k], m_width, m_height, picture.pixels.data(), &picture.palette);
}

// A Delay parameter other than 0 overrides the track. A frame without a track, or with a timebase
// of 0, gets 100 hundredths, one second.
int Writer::frameDelay(PipeObj* frame) const
{
    if (m_params.delay != 0)
        return m_params.delay;
    int index = -1;
    Track* track = oxsdk::CallForValue(&OxSDK_TrackSuite::Find, static_cast<Track*>(nullptr), frame, &index);
    const int timebase = track ? oxsdk::CallForValue(&OxSDK_TrackSuite::GetTimebase, 0, track) : 0;
    if (!track || timebase == 0)
        return 100;
    const int64_t duration = std::max(0, oxsdk::CallForValue(&OxSDK_TrackSuite::GetFrameDuration, 0, track, index));
    // Duration times 100 over the timebase in 16-bit fixed point, truncated: 1001 ticks at
    // timebase 30000 give 218671, and divided by 65536 that is 3 hundredths. The 64-bit duration
    // keeps the product from overflowing.
    const int64_t hundredths = (duration * 6553600 / timebase) / 65536;
    return int(std::clamp<int64_t>(hundredths, 0, kMaxDelay));
}

// Pixels that count for a changed box: not the transparent index (when there is one) and,
// against a screen under the same palette, not the index that screen shows. Rows are
// looked at 16 bytes at a time, so unchanged stretches cost a compare each.
template <bool kAgainst, bool kTransparent>
class ChangedPixels {
public:
    // transparent is cut to a byte, so kNone becomes 255; that value is never read, as
    // changedBox() sets kTransparent only when there is a transparent index.
    ChangedPixels(const uint8_t* current, const uint8_t* against, int transparent)
        : m_current(current), m_against(against), m_transparent(uint8_t(transparent))
    {
    }

    bool at(size_t p) const
    {
        return (!kTransparent || m_current[p] != m_transparent) && (!kAgainst || m_current[p] != m_against[p]);
    }

    // The first changed pixel of [from, to), or to.
    size_t first(size_t from, size_t to) const
    {
        size_t p = from;
        // Blocks without a change are skipped whole; the loop below then finds the exact pixel in
        // the block that stopped it, or walks a tail shorter than 16.
        while (p + 16 <= to && !any16(p))
            p += 16;
        while (p < to && !at(p))
            ++p;
        return p;
    }

    // One past the last changed pixel of [from, to), or from.
    size_t last(size_t from, size_t to) const
    {
        size_t p = to;
        // Written as p >= from + 16, not p - 16 >= from, because the unsigned subtraction would
        // wrap near 0.
        while (p >= from + 16 && !any16(p - 16))
            p -= 16;
        while (p > from && !at(p - 1))
            --p;
        return p;
    }

private:
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    using Mask16 = int8_t __attribute__((vector_size(16)));

    static Bytes16 load(const uint8_t* bytes)
    {
        Bytes16 v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }

    bool any16(size_t p) const
    {
        const Bytes16 current = load(m_current + p);
        // All lanes start as changed, with every bit set; each comparison yields all ones or zero
        // for a byte, and the AND clears the lanes that fail a test.
        Mask16 changed = Mask16{} - 1;
        if (kTransparent)
            changed &= current != Bytes16{} + m_transparent;
        if (kAgainst)
            changed &= current != load(m_against + p);
        uint64_t halves[2];
        std::memcpy(halves, &changed, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }

    const uint8_t* m_current;
    const uint8_t* m_against;
    uint8_t m_transparent;
};

// The box of the changed pixels: the first and last rows that hold any, and between them
// only the stretches left and right of the box found so far.
template <typename Changed>
Rect BoxOf(const Changed& changed, int width, int height)
{
    const size_t w = size_t(width);
    int y0 = 0, y1 = height - 1;
    while (y0 < height && changed.first(size_t(y0) * w, size_t(y0 + 1) * w) == size_t(y0 + 1) * w)
        ++y0;
    if (y0 == height)
        return Rect{0, 0, 0, 0};
    // Needs no bound of its own: row y0 holds a change, so y1 stops there at the latest.
    while (changed.first(size_t(y1) * w, size_t(y1 + 1) * w) == size_t(y1 + 1) * w)
        --y1;
    size_t x0 = w, x1 = 0; // x1: one past the last
    for (int y = y0; y <= y1; ++y) {
        const size_t row = size_t(y) * w;
        // If the first row changes pixels 10 to 20, x0 is 10 and x1 is 21; the next row is
        // searched only in 0 to 9 and from 21 on, and a search that finds nothing returns the
        // bound it had.
        x0 = std::min(x0, changed.first(row, row + x0) - row);
        x1 = std::max(x1, changed.last(row + x1, row + w) - row);
    }
    return Rect{int(x0), y0, int(x1 - x0), y1 - y0 + 1};
}

// The bounding box of the pixels that differ from the transparent index and, with a screen
// to compare against, from that screen.
Rect Writer::changedBox(const Picture& current, const Picture* against) const
{
    const uint8_t* pixels = current.pixels.data();
    const bool transparent = current.transparent >= 0;
    if (!against) {
        if (!transparent)
            return Rect{0, 0, m_width, m_height};
        return BoxOf(ChangedPixels<false, true>(pixels, nullptr, current.transparent), m_width, m_height);
    }
    if (current.palette == against->palette) {
        const uint8_t* before = against->pixels.data();
        if (transparent)
            return BoxOf(ChangedPixels<true, true>(pixels, before, current.transparent), m_width, m_height);
        return BoxOf(ChangedPixels<true, false>(pixels, before, kNone), m_width, m_height);
    }
    // Under different palettes a pixel is compared by colour.
    const SameShown same(current, *against);
    int x0 = m_width, y0 = m_height, x1 = -1, y1 = -1;
    for (int y = 0; y < m_height; ++y) {
        const size_t row = size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; ++x) {
            // A pixel the older screen holds as transparent does not count as the same, so it is
            // included in the box.
            if (current.pixels[row + x] == current.transparent || same(row + x))
                continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = y;
        }
    }
    if (x1 < 0)
        return Rect{0, 0, 0, 0};
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Frame j restores the screen after it is shown; the pixels it owned go back to the latest
// earlier frame that painted them.
void Writer::restorePrevious(size_t j, bool* changed)
{
    FrameRecord& record = m_records[j];
    if (record.disposal == kRestorePrevious)
        return;
    record.disposal = kRestorePrevious;
    record.changed = nullptr;
    *changed = true;
    for (size_t p = 0; p < m_pixels; ++p) {
        if (m_owner[p] != j + 1)
            continue;
        uint32_t owner = 0;
        // Only frames whose bitmap is still present can take a pixel over, so a restored or merged
        // frame does not become an owner again; with no such frame the pixel goes back to 0,
        // unpainted.
        for (size_t i = j; i-- > 0;) {
            const uint8_t* bits = m_records[i].changed;
            if (bits && (bits[p / 8] >> (p % 8) & 1)) {
                owner = uint32_t(i + 1);
                break;
            }
        }
        m_owner[p] = owner;
    }
}

// The smallest palette index no pixel uses, or none. Eight pixels equal to the eight a row
// above hold no index not seen already, which is most of a frame.
int SpareIndex(const Picture& picture, size_t width)
{
    bool used[256] = {};
    const uint8_t* pixels = picture.pixels.data();
    const size_t count = picture.pixels.size();
    size_t p = 0;
    for (; p < std::min(width, count); ++p)
        used[pixels[p]] = true;
    // Also holds for widths below 8, where the two groups overlap: each pixel still equals one
    // already seen, or one earlier in the same group.
    for (; p + 8 <= count; p += 8) {
        uint64_t here = 0, above = 0;
        std::memcpy(&here, pixels + p, 8);
        std::memcpy(&above, pixels + p - width, 8);
        if (here == above)
            continue;
        for (size_t i = 0; i < 8; ++i)
            used[pixels[p + i]] = true;
    }
    for (; p < count; ++p)
        used[pixels[p]] = true;
    // Only indexes inside the palette qualify, so the spare needs no larger table; a frame using
    // all its entries has none.
    for (int i = 0; i < picture.palette.count; ++i)
        if (!used[i])
            return i;
    return kNone;
}

// When the frame differs from the screen before the last written frame in a smaller box
// than from the last screen, the last written frame restores what it covered and this
// frame draws only that box.
void Writer::tryRestoringLast(FrameRecord& record, const Picture& picture, const Picture& before, size_t last,
                              bool* changed)
{
    // An empty box cannot shrink, and a last frame that already restores was left out of the
    // screens this box was measured against.
    if (record.rect.empty() || m_records[last].disposal == kRestorePrevious)
        return;
    const Rect second = changedBox(picture, &before);
    // A 10 by 10 sprite moving from x 0 to x 50 differs from the last screen in a 60 by 10 box,
    // area 600, but from the screen before it in 10 by 10, area 100, so the last frame restores.
    // Equal areas restore only with Optimal set.
    if (second.area() < record.rect.area() || (second.area() == record.rect.area() && m_params.optimal)) {
        restorePrevious(last, changed);
        record.rect = second;
        *changed = true;
    }
}

// A transparent pixel over a pixel an earlier frame painted would show that frame: the
// frame restores what it covered. Answers whether the picture revealed any.
bool Writer::revealOwners(const Picture& picture, bool* changed)
{
    if (picture.transparent < 0)
        return false;
    bool revealing = false;
    for (size_t p = 0; p < m_pixels; ++p)
        if (picture.pixels[p] == picture.transparent && m_owner[p] != 0) {
            // The pixel may pass to a still earlier owner here; that one is dealt with in the next
            // pass, which changed asks for.
            restorePrevious(size_t(m_owner[p] - 1), changed);
            *changed = revealing = true;
        }
    return revealing;
}

// Sets the bits [from, to) of a bitmap, whole bytes at once.
void SetBits(uint8_t* bits, size_t from, size_t to)
{
    // For [5, 20) the first loop sets bits 5 to 7, memset fills byte 1 and the last loop sets 16
    // to 19. A range inside one byte is finished by the single-bit loops alone.
    for (; from < to && from % 8 != 0; ++from)
        bits[from / 8] |= uint8_t(1 << (from % 8));
    const size_t wholeEnd = to & ~size_t(7);
    if (from < wholeEnd) {
        std::memset(bits + from / 8, 0xFF, (wholeEnd - from) / 8);
        from = wholeEnd;
    }
    for (; from < to; ++from)
        bits[from / 8] |= uint8_t(1 << (from % 8));
}

// The frame paints every pixel of its rectangle that is not transparent.
void Writer::markOwner(FrameRecord& record, size_t k, const uint8_t* pixels)
{
    const Rect& r = record.rect;
    const int transparent = record.transparent;
    const uint32_t owner = uint32_t(k + 1);
    // The bitmap is updated along with the owners, because restorePrevious() needs it to find
    // older painters that m_owner no longer names.
    uint8_t* bits = record.changed;
    uint32_t* owners = m_owner.data();
    for (int y = r.top; y < r.top + r.height; ++y) {
        const size_t begin = size_t(y) * size_t(m_width) + size_t(r.left), end = begin + size_t(r.width);
        if (transparent < 0) {
            std::fill(owners + begin, owners + end, owner);
            SetBits(bits, begin, end);
            continue;
        }
        for (size_t p = begin; p < end; ++p) {
            if (pixels[p] == transparent)
                continue;
            owners[p] = owner;
            bits[p / 8] |= uint8_t(1 << (p % 8));
        }
    }
}

// Runs through the frames once, choosing rectangle, delay and merging for each from the screens
// left by the frames before it. A restoration decided for an earlier frame makes screens already
// used in this pass out of date, so it sets changed and analyse() runs the whole pass again.
int Writer::pass(bool* changed)
{
    std::fill(m_owner.begin(), m_owner.end(), 0);
    m_toWrite = 0;
    const bool automatic = m_params.mode != Mode::Manual;
    // Indexes into m_screens: the frame at hand, the previous screen and the one before it.
    int now = 0, previous = -1, before = -1;
    long lastWritten = -1;
    for (size_t k = 0; k < m_records.size(); ++k) {
        FrameRecord& record = m_records[k];
        if (record.skip) {
            // A merged frame's time stays with the frame it was merged into.
            if (lastWritten >= 0)
                m_records[size_t(lastWritten)].delay =
                    std::min(kMaxDelay, m_records[size_t(lastWritten)].delay + record.ownDelay);
            continue;
        }
        record.delay = record.ownDelay;
        Picture& picture = *screen(now);
        int code = loadFrame(k, picture);
        if (code != kErrNone)
            return code;
        record.rect = Rect{0, 0, m_width, m_height};
        if (record.transparent == kUnknown) {
            int transparent = 0;
            const uint8_t index = oxsdk::CallForValue(&OxSDK_RasterSuite::GetBackIndex, uint8_t(0),
                                                      oxsdk::AsRaster(m_frames[k]), &transparent);
            // A transparent index outside the palette marks no pixel.
            record.transparent = transparent && index < picture.palette.count ? int(index) : kNone;
        }
        picture.transparent = record.transparent;
        bool revealing = false;
        if (automatic) {
            record.spare = SpareIndex(picture, size_t(m_width));
            record.rect = changedBox(picture, screen(previous));
            if (previous >= 0 && before >= 0)
                tryRestoringLast(record, picture, *screen(before), size_t(lastWritten), changed);
            revealing = revealOwners(picture, changed);
        }
        if (record.rect.empty()) {
            // The merged delay has to fit the field: 40000 and 30000 hundredths make 70000, so
            // such frames stay apart. The first frame is not merged, having none to merge into.
            if (k != 0 && !revealing && m_params.removeDuplicates && lastWritten >= 0 &&
                m_records[size_t(lastWritten)].delay + record.delay <= kMaxDelay) {
                m_records[size_t(lastWritten)].delay += record.delay;
                record.skip = true;
                record.changed = nullptr;
                continue;
            }
            // A frame that shows nothing new but was not merged still needs an image to carry its
            // delay, so it gets the top left pixel.
            record.rect = Rect{0, 0, 1, 1};
        }
        // A frame that restores leaves the screens as they were: the next frame is compared with
        // what was there before it, and reuses its buffer.
        if (record.disposal != kRestorePrevious) {
            // The screens move on; the buffer neither of them holds takes the next frame.
            before = previous;
            previous = now;
            now = 0;
            // Three buffers suffice, since two are taken at most: when no frame restores, now is 1
            // after the first, 2 after the second and 0 again after the third.
            while (now == previous || now == before)
                ++now;
            // Uses previous, not now, since the rotation has just moved this frame's pixels there.
            if (automatic)
                markOwner(record, k, screen(previous)->pixels.data());
        }
        lastWritten = long(k);
        ++m_toWrite;
    }
    if (automatic && m_toWrite >= 2 && m_params.loopCount != 1 && lastWritten >= 0) {
        // Played again, the first frame is drawn over the last screen.
        Picture& first = *screen(now);
        int code = loadFrame(0, first);
        if (code != kErrNone)
            return code;
        first.transparent = m_records[size_t(lastWritten)].transparent;
        revealOwners(first, changed);
    }
    return kErrNone;
}

int Writer::analyse()
{
    const size_t bitmapBytes = (m_pixels + 7) / 8;
    m_records.resize(m_frames.size());
    uint8_t* bitmaps = nullptr;
    if (m_params.mode != Mode::Manual) {
        // Divides to test the product below without overflowing; bitmapBytes is at least 1 because
        // run() rejects empty screens.
        if (m_records.size() > SIZE_MAX / bitmapBytes)
            throw std::bad_alloc();
        bitmaps = m_bitmaps.allocate(bitmapBytes * m_records.size());
    }
    for (size_t k = 0; k < m_records.size(); ++k) {
        FrameRecord& record = m_records[k];
        record.disposal = m_params.mode == Mode::Manual ? m_params.manualDisposal : 1;
        record.ownDelay = frameDelay(m_frames[k]);
        if (m_params.mode != Mode::Manual)
            record.changed = bitmaps + k * bitmapBytes;
    }
    m_owner.assign(m_pixels, 0);
    // Each repeat is caused by at least one frame newly turned to kRestorePrevious, and none turns
    // back, so there is at most one pass more than frames.
    for (bool changed = true; changed;) {
        changed = false;
        const int code = pass(&changed);
        if (code != kErrNone)
            return code;
    }
    return kErrNone;
}

// ---- Writing -------------------------------------------------------------------------------

bool Writer::putTable(const Palette& palette, int bits)
{
    static const uint8_t kBlack[256 * 3] = {};
    // Five entries in a 3-bit table are 15 bytes of colours and 9 bytes of black, as a table's
    // size is a power of two.
    const int count = std::min(palette.count, 1 << bits);
    return put(palette.entries, size_t(3 * count)) && put(kBlack, size_t(3 * ((1 << bits) - count)));
}

int Writer::writeHeader()
{
    int code = loadFrame(0, m_screens[0]);
    if (code != kErrNone)
        return code;
    m_global = m_screens[0].palette;
    const int bits = TableBits(m_global.count);
    // A track merged into one frame keeps its graphic control, which carries the summed delay.
    bool transparency = m_toWrite >= 2 || m_records.size() >= 2;
    for (const FrameRecord& record : m_records)
        transparency = transparency || (!record.skip && record.transparent >= 0);
    float x = 0, y = 0;
    oxsdk::CallVoid(&OxSDK_RasterSuite::GetResolution, oxsdk::AsRaster(m_frames[0]), &x, &y);
    int aspect = 0;
    if (x > 0 && y > 0 && x != y) {
        const int64_t t = int64_t(65536.0 * double(x) / double(y));
        aspect = int(std::min<int64_t>(255, (512 + t) / 1024));
    }
    const int background = m_records[0].transparent >= 0 ? m_records[0].transparent : 0;
    // The 6-byte signature and the 7-byte logical screen descriptor, low byte first. The packed
    // byte 0xF0 + bits - 1 announces a global table and its size: 16 colours take 4 bits and give
    // 0xF3.
    const uint8_t screen[13] = {'G',
                                'I',
                                'F',
                                '8',
                                uint8_t(transparency ? '9' : '7'),
                                'a',
                                uint8_t(m_width),
                                uint8_t(m_width >> 8),
                                uint8_t(m_height),
                                uint8_t(m_height >> 8),
                                uint8_t(0xF0 + bits - 1),
                                uint8_t(background),
                                uint8_t(aspect)};
    m_gif89 = transparency;
    if (!put(screen, sizeof screen) || !putTable(m_global, bits))
        return kErrDiskFull;
    // The terminating null is not counted. One sub-block holds at most 255 bytes, so the text must
    // stay within that.
    const uint8_t length = sizeof kComment - 1;
    const uint8_t commentHead[3] = {0x21, 0xFE, length};
    put(commentHead, 3);
    put(kComment, length);
    m_piff->Putc(0, m_file);
    if (m_toWrite >= 2 && m_params.loopCount != 1) {
        // The parameter counts plays and the field counts repeats, so 5 is written as 4. A
        // parameter of 0 is held at 0, which players take as endless; 1 writes no extension and
        // plays once.
        const int loop = std::clamp(m_params.loopCount - 1, 0, 0xFFFF);
        const uint8_t application[19] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C',           'A',
                                         'P',  'E',  '2',  '.', '0', 3,   1,   uint8_t(loop), uint8_t(loop >> 8),
                                         0};
        if (!put(application, sizeof application))
            return kErrDiskFull;
    }
    return kErrNone;
}

// The rectangle's rows, packed, with pixels the screen already shows as the spare index
// (none when spare is negative), in interlaced order when asked.
void Writer::pack(const Picture& current, const Rect& rect, int spare, std::vector<uint8_t>& out) const
{
    out.resize(size_t(rect.width) * size_t(rect.height));
    const uint8_t* pixels = current.pixels.data();
    // m_pair[1] stays empty in Manual mode and for a single image; the picture is then paired with
    // itself only to give the reference an object, as the loop below skips the comparison.
    const bool saved = !m_pair[1].pixels.empty();
    const SameShown same(current, saved ? m_pair[1] : current);
    for (int row = 0; row < rect.height; ++row) {
        const size_t stored = m_interlaced ? StoredRowOf(size_t(row), size_t(rect.height)) : size_t(row);
        uint8_t* to = out.data() + stored * size_t(rect.width);
        const size_t at = size_t(rect.top + row) * size_t(m_width) + size_t(rect.left);
        std::memcpy(to, pixels + at, size_t(rect.width));
        if (spare < 0 || !saved)
            continue;
        if (same.sameTable()) {
            // Without branches, so that it runs many bytes at a time.
            const uint8_t* painted = m_painted.data() + at;
            const uint8_t* shown = m_pair[1].pixels.data() + at;
            const uint8_t spareIndex = uint8_t(spare);
            const int width = rect.width;
            // With all three pixels painted, the row 5 5 7 over a screen of 5 6 7 with spare 9
            // becomes 9 5 9. Unpainted pixels keep their index, since no frame has drawn what the
            // saved screen holds there.
            for (int x = 0; x < width; ++x)
                to[x] = painted[x] != 0 && to[x] == shown[x] ? spareIndex : to[x];
            continue;
        }
        for (int x = 0; x < rect.width; ++x)
            if (m_painted[at + x] && same(at + x))
                to[x] = uint8_t(spare);
    }
}

// Encodes and writes one image. In the automatic modes it may encode the rectangle twice, with
// unchanged pixels as the spare index and plain, and keep the shorter. The calls must come in
// frame order, as m_painted, m_pair and the previous disposal and rectangle carry the screen state
// from one to the next.
int Writer::writeFrame(size_t k, size_t written, int* previousDisposal, Rect* previousRect)
{
    FrameRecord& record = m_records[k];
    Picture& picture = m_screens[0];
    int code = loadFrame(k, picture);
    if (code != kErrNone)
        return code;
    picture.transparent = record.transparent;
    const uint8_t* pixels = picture.pixels.data();
    const Palette& palette = picture.palette;
    const int bits = TableBits(palette.count);
    // GIF's LZW code size starts at 2, so a two-colour frame still uses 2 although its table takes
    // 1 bit.
    const int minimum = std::max(2, bits);
    Rect rect = record.rect;
    int disposal = record.disposal, transparent = record.transparent, spare = record.spare;
    bool haveA = false;
    if (m_params.mode != Mode::Manual) {
        if (m_params.mode == Mode::Compatible) {
            if (disposal == kRestorePrevious) {
                disposal = kRestoreBackground;
                // This lasts for the remaining frames too, since m_interlaced is a member and only
                // writeFile() sets it from the parameter.
                if (m_toWrite >= 2)
                    m_interlaced = false;
            }
            if (*previousDisposal == kRestoreBackground) {
                // The background restore erased the previous rectangle, so this image must redraw
                // it along with its own: 10 by 10 at 0,0 joined with 20 by 20 at 5,5 gives 25 by
                // 25 at 0,0.
                const int right = std::max(rect.left + rect.width, previousRect->left + previousRect->width);
                const int bottom = std::max(rect.top + rect.height, previousRect->top + previousRect->height);
                rect.left = std::min(rect.left, previousRect->left);
                rect.top = std::min(rect.top, previousRect->top);
                rect.width = right - rect.left;
                rect.height = bottom - rect.top;
                bool allPainted = true;
                for (int y = rect.top; y < rect.top + rect.height && allPainted; ++y)
                    for (int x = rect.left; x < rect.left + rect.width; ++x)
                        if (!m_painted[size_t(y) * size_t(m_width) + size_t(x)]) {
                            allPainted = false;
                            break;
                        }
                if (allPainted)
                    transparent = kNone;
                // The erased area no longer shows the old pixels, so none may be left out as
                // unchanged.
                spare = kNone;
            }
        }
        // An image can declare only one transparent index, so a frame that has its own uses it for
        // unchanged pixels as well.
        if (transparent >= 0 && spare != kNone)
            spare = transparent;
        if (written == 0)
            spare = kNone;
        if (m_toWrite >= 2 && m_pair[0].pixels.empty())
            m_pair[0].pixels.assign(m_pixels, 0);
        // Copied before this picture replaces m_pair[0], because pack() compares against the
        // screen as it was before this frame.
        if (!m_pair[0].pixels.empty())
            m_pair[1] = m_pair[0];
        if (spare >= 0) {
            pack(picture, rect, spare, m_packed);
            m_encoder.encode(m_packed.data(), m_packed.size(), minimum, m_dataA);
            haveA = true;
        }
        // A frame that is disposed of leaves m_pair[0] as it was. After a background disposal the
        // next frame does not compare against it, as its spare is cleared above.
        if (!m_pair[0].pixels.empty() && disposal != kRestoreBackground && disposal != kRestorePrevious)
            m_pair[0] = picture;
        // Updated only after pack() has used it for the spare encoding, so that a pixel first
        // drawn by this frame is not taken for one already shown.
        if (disposal != kRestoreBackground && disposal != kRestorePrevious)
            for (int y = rect.top; y < rect.top + rect.height; ++y) {
                const size_t at = size_t(y) * size_t(m_width) + size_t(rect.left);
                const uint8_t* from = pixels + at;
                uint8_t* painted = m_painted.data() + at;
                const int width = rect.width;
                for (int x = 0; x < width; ++x)
                    painted[x] |= uint8_t(from[x] != transparent);
            }
    }
    pack(picture, rect, kNone, m_packed);
    // The plain encoding is kept only when smaller, so it stops once it is not.
    const bool plainWhole =
        m_encoder.encode(m_packed.data(), m_packed.size(), minimum, m_dataB, haveA ? m_dataA.size() : SIZE_MAX);
    const std::vector<uint8_t>* data = &m_dataB;
    if (haveA && (!plainWhole || m_dataA.size() < m_dataB.size())) {
        data = &m_dataA;
        // The spare index lets the old screen show only if the graphic control declares it
        // transparent; the plain data needs no such declaration.
        if (transparent < 0)
            transparent = spare;
    }
    if (m_gif89) {
        const int delay = record.delay;
        // The disposal sits two bits up from the transparency flag: disposal 1 with a transparent
        // index gives 5, disposal 3 without one gives 12.
        const uint8_t control[8] = {0x21,
                                    0xF9,
                                    0x04,
                                    uint8_t(disposal * 4 + (transparent >= 0 ? 1 : 0)),
                                    uint8_t(delay),
                                    uint8_t(delay >> 8),
                                    uint8_t(transparent >= 0 ? transparent : 0),
                                    0};
        if (!put(control, sizeof control))
            return kErrDiskFull;
    }
    const bool local = !(palette == m_global);
    // With a local table of 16 colours the packed byte is 0x83, or 0xC3 when interlaced.
    const uint8_t descriptor[10] = {0x2C,
                                    uint8_t(rect.left),
                                    uint8_t(rect.left >> 8),
                                    uint8_t(rect.top),
                                    uint8_t(rect.top >> 8),
                                    uint8_t(rect.width),
                                    uint8_t(rect.width >> 8),
                                    uint8_t(rect.height),
                                    uint8_t(rect.height >> 8),
                                    uint8_t((m_interlaced ? 0x40 : 0) | (local ? 0x80 + bits - 1 : 0))};
    const uint8_t codeSize = uint8_t(minimum);
    if (!put(descriptor, sizeof descriptor) || (local && !putTable(palette, bits)) || !put(&codeSize, 1) ||
        !put(data->data(), data->size()))
        return kErrDiskFull;
    *previousDisposal = disposal;
    *previousRect = rect;
    return kErrNone;
}

int Writer::writeFile()
{
    m_interlaced = m_params.interlaced;
    m_painted.assign(m_pixels, 0);
    int code = writeHeader();
    // -1 matches no disposal, so the first image is not joined with an empty previous rectangle.
    int previousDisposal = -1;
    Rect previousRect;
    size_t written = 0;
    for (size_t k = 0; k < m_records.size() && code == kErrNone; ++k) {
        if (m_records[k].skip)
            continue;
        code = writeFrame(k, written++, &previousDisposal, &previousRect);
    }
    const uint8_t trailer = 0x3B;
    if (code == kErrNone && !put(&trailer, 1))
        code = kErrDiskFull;
    return code;
}

// The iterator is handed out through iter and not released here, so that GifWrite() can dispose it
// after any return, early errors included.
int Writer::run(PipeIter** iter)
{
    if (!m_piff)
        return kErrInterfaceNotAvailable;
    int code = readParams();
    if (code != kErrNone)
        return code;
    code = oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, iter, m_context, 0, kIterateTracks);
    if (code == kErrNone)
        code = collectFrames(*iter);
    if (code != kErrNone || m_frames.empty())
        return code;
    // The first frame sets the logical screen; FramePixels::load() refuses later frames whose size
    // differs from it.
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, m_frames[0], &m_width, &m_height);
    const int type = oxsdk::CallForValue(&OxSDK_RasterSuite::GetType, 0, oxsdk::AsRaster(m_frames[0]));
    if (type != kRasterTypePal8 && type != kRasterTypeGray8)
        return oxsdk::SetContextError(m_context, kErrUnsupportedFeatures, kOnly8Bit);
    // The file's fields hold sides up to 65535.
    if (m_width <= 0 || m_height <= 0 || m_width > 0xFFFF || m_height > 0xFFFF)
        return kErrUnsupportedFeatures;
    m_pixels = size_t(m_width) * size_t(m_height);
    // The vectors and ZeroBlock throw when memory runs out; callers expect a code, so the
    // exception ends here.
    try {
        code = analyse();
        if (code == kErrNone)
            code = writeFile();
    } catch (const std::bad_alloc&) {
        code = kErrInsufficientMemory;
    }
    return code;
}

} // namespace

int GifWrite(PipeContext* context, PiffHandle* file)
{
    if (!oxsdk::SuiteFunction(&OxSDK_UtilSuite::Calloc))
        return kErrInsufficientMemory;
    PipeIter* iter = nullptr;
    Writer writer(context, file);
    const int code = writer.run(&iter);
    // Dispose receives the result code and its answer becomes the return value; without an
    // iterator the code is returned as it is.
    return iter ? oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, code, iter, code) : code;
}

} // namespace gif
