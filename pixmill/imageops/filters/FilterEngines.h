// The engines the built-in filters share: whole rasters held in a working form, dense
// kernels over a mirrored window, sparse tap lists in floating point, the separable
// Gaussian, and the selection merge applied after an engine that takes no mask.
//
// Every engine reads a source raster and fills a destination of the same size. Work
// that is split into bands (local.ImageThreads) gives each output pixel to one thread,
// computed from inputs no band writes, so results never depend on the thread count.
// Failures are thrown as error codes.
#pragma once

#include "pixmill/media/model/RasterLimits.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class PipeObj;
class Raster;

// Bytes a resize leaves as they come: the engines write every byte of what they make, and
// zeroing a whole picture first costs as much as a simple pass over it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using WorkBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A whole raster in one working type, rows packed: Gray-8 and Alpha-8 one byte a pixel,
// RGBA-32 (B, G, R, A) and HLS-24 (L, S, H, alpha) four.
struct WorkImage {
    int32_t width = 0, height = 0;
    int channels = 0;
    RasterType type = 0;
    RasterMemoryShare share; // the bytes' part of the process's raster memory
    WorkBytes bytes;         // empty for a view of a raster's own pixels
    uint8_t* data = nullptr; // the first row
    size_t stride = 0;       // bytes from one row to the next

    WorkImage() = default;
    WorkImage(WorkImage&&) noexcept = default;
    WorkImage& operator=(WorkImage&&) noexcept = default;
    WorkImage(const WorkImage&) = delete;
    WorkImage& operator=(const WorkImage&) = delete;

    bool empty() const { return !data || width <= 0 || height <= 0; }
    size_t rowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
    uint8_t* row(int32_t y) { return data + static_cast<size_t>(y) * stride; }
    const uint8_t* row(int32_t y) const { return data + static_cast<size_t>(y) * stride; }
};

// Gray-8 for a Gray-8 raster, RGBA-32 for every other type.
RasterType FilterWorkType(const Raster& raster);

// zeroed false: the caller writes every byte.
WorkImage NewWorkImage(int32_t width, int32_t height, RasterType type, bool zeroed = true);
WorkImage LoadWork(Raster& raster, RasterType type);
// The raster's own pixels as a working image of type (no copy), when they already are that
// form: Gray-8 as Gray-8, RGBA-32 as RGBA-32, and RGB-24 as RGBA-32 for work that never
// reads the fourth byte into a colour and leaves it 0. Empty otherwise.
WorkImage ViewWork(Raster& raster, RasterType type);
void StoreWork(Raster& raster, const WorkImage& image);

// The selection mask as Gray-8 (empty when there is none or it is no raster; a view of
// its own pixels when it is Gray-8 already); 27 when its size differs from the raster's.
WorkImage LoadMask(PipeObj* mask, const Raster& raster);
inline bool HasMask(const WorkImage& mask) { return !mask.empty(); }

// Mirror at the borders without repeating the first row (-1 reads 1) and repeating the
// last (n reads n - 1); an index still outside (windows wider than the raster) is clamped.
inline int32_t MirrorIndex(int64_t i, int32_t n)
{
    if (i < 0)
        i = -i;
    if (i >= n)
        i = 2 * int64_t{n} - i - 1;
    return static_cast<int32_t>(i < 0 ? 0 : i >= n ? n - 1 : i);
}

// A dense kernel of (2 rx + 1) × (2 ry + 1) integer weights, row by row from the top.
// Each channel is sum / divisor (truncated toward zero), its absolute value when
// absolute is set, plus bias, limited to 0 .. 255. convolveAlpha runs the fourth byte
// of RGBA-32 through the kernel as well; otherwise it is copied from the source.
struct DenseKernel {
    int rx = 1, ry = 1;
    int divisor = 1;
    int bias = 0;
    bool absolute = false;
    bool convolveAlpha = false;
    std::vector<int> weights;
};

// The mirrored dense convolution, the one engine behind both ConvolveWindow (a sliding
// window over a dense kernel) and ConvolveDirect (a small kernel with bias and absolute
// value read straight from the rows): they differ only in the kernel they are given, so
// they share this code. The maximum and minimum window functions are RankRaster below.
// The mask (Gray-8, may be empty) mixes each pixel:
// 0 keeps the source, 255 takes the result, m gives (result × m + source × (255 - m)) / 255.
void ConvolveDense(WorkImage& destination, const WorkImage& source, const WorkImage& mask, const DenseKernel& kernel);
// The same bytes written over the picture's own pixels (a view of a raster's rows), with
// no second picture: each band keeps the unfiltered rows its windows still need.
void ConvolveDenseInPlace(WorkImage& picture, const WorkImage& mask, const DenseKernel& kernel);

// The maximum or minimum of the window: the largest (smallest) first byte wins, the first
// in window order on a tie; its first three bytes are taken and the fourth byte stays the
// centre's. For one-byte pixels it is the plain maximum (minimum).
// type: Gray-8, or HLS-24 for colours (ranked by lightness). Reads and writes the rasters
// in bands of rows through their own segments.
void RankRaster(Raster& destination, Raster& source, RasterType type, int radius, bool largest);
// The bytes RankRaster stores for RGB-24 or RGBA-32 pixels ranked in HLS-24, written over
// the picture's own pixels (a view of the raster's rows as RGBA-32) with no second
// picture: the lightness is computed from the pixels, and only the winners go through the
// HLS-24 formulas and back. The mask (Gray-8, may be empty) mixes each pixel with its
// source as ConvolveDense does. keepAlpha: the fourth byte stays (RGBA-32); otherwise it
// is written 0 (RGB-24).
void RankColourInPlace(WorkImage& picture, const WorkImage& mask, bool keepAlpha, int radius, bool largest);

struct KernelTap {
    int32_t dx = 0, dy = 0;
    double weight = 0;
};

// Sparse taps in double precision. skipOutside: taps outside the image are left out and
// the sum is divided by the weights used (a pixel whose taps all fall outside, or whose
// weights used sum to 0, keeps its source value); otherwise taps are clamped to the image
// and the sum divided by divisor. The stored byte is floor(value + 0.5).
struct TapKernel {
    bool skipOutside = false;
    double divisor = 1;
    double bias = 0;
    std::vector<KernelTap> taps;

    // A weight of 0 adds nothing; a tap already at (dx, dy) takes the weight added.
    void splatAdd(int32_t dx, int32_t dy, double weight);
    // The weight spread over the four whole offsets around a fractional one.
    void splatBilinear(double x, double y, double weight);
};

void ConvolveTaps(WorkImage& destination, const WorkImage& source, const WorkImage& mask, const TapKernel& kernel);

// The Gaussian kernel of radius rho: n = trunc(3 rho + 0.9), weights trunc(exp(-i² / (2 rho²)) × 256).
std::vector<int> GaussianWeights(double rho);

// One-dimensional passes of a symmetric or any weight list of 2r + 1, rows then columns,
// the window clipped at the ends (no mirroring). Grey divides by the whole weight sum
// also where the window is clipped; colour divides B, G, R by the weights used and keeps
// the sample's alpha. between, when given, round-trips the intermediate through the
// raster's own type (types whose working form loses nothing need none). finish, when
// given, is called with each output row's index once that row is complete (on the band's
// thread), so work on the result can follow while the row is in the cache.
using RowFinish = std::function<void(int32_t y)>;
void GaussianPasses(WorkImage& destination, const WorkImage& source, const std::vector<int>& weights, Raster* between,
                    const RowFinish& finish = {});

// The selection merge after an engine that took no mask: m = 0 keeps the unfiltered
// pixel, 255 the filtered one, otherwise every byte (alpha included) becomes
// (unfiltered × (255 - m) + filtered × m) / 255.
void MaskedBlend(WorkImage& destination, const WorkImage& unfiltered, const WorkImage& mask);

// Bands of rows for the engines: at least this many output bytes per band.
void RunRowBands(int32_t height, size_t bytesPerRow, const std::function<void(int32_t, int32_t)>& work);

[[noreturn]] inline void ThrowCode(ErrorCode code) { throw code; }
inline void CheckCode(int code)
{
    if (code != kErrNone)
        throw static_cast<ErrorCode>(code);
}
