// The resource limits every raster answers to, checked before its pixels are allocated:
// at most global.MaxRasterPixels pixels a raster and at most
// local.MaxRasterMemory bytes of raster pixels alive in the process. Every raster the
// engine, a format or a device makes passes here (the Raster constructors), so a small
// hostile file or a script's scale factor cannot make the process allocate gigabytes.
// A decoder that allocates a whole-picture buffer of its own asks RasterCheckLimits with
// the declared size first.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <cstdint>

// global.MaxRasterPixels: missing or empty is 268,435,456 (16384 x 16384); 0 or negative is
// no limit (0).
uint64_t RasterPixelLimit();
// local.MaxRasterMemory in bytes (a plain byte count in any base-0 form): missing or
// empty gives the default guard, half of the physical memory shared among the processes
// that make rasters on this machine, at least 1 GiB; 0 or negative is no limit (0).
uint64_t RasterMemoryLimit();
uint64_t RasterDefaultMemoryLimit();
// How many processes of this installation make rasters side by side (the server's worker
// processes; 1 for a runner). The process start lists set it; the default is 1.
void SetRasterMemorySharers(int processes);
// Bytes of raster pixels alive in the process.
uint64_t RasterMemoryInUse();

// Memory the process keeps for reuse (freed big raster buffers waiting for the next raster)
// counts against local.MaxRasterMemory beside the live rasters: each share taken tells the
// keeper the room the limit leaves, and the keeper lets go of what it holds above that.
using RasterMemoryKeeper = void (*)(uint64_t room);
void SetRasterMemoryKeeper(RasterMemoryKeeper keeper);
// The bytes the limit leaves beside the live shares; UINT64_MAX when there is no limit.
uint64_t RasterMemoryRoom();

// Whether a raster of this size and type may be made now: kErrNone, kErrRasterPixelLimit
// or kErrRasterMemoryLimit. Sizes are checked in 64 bits, so any declared size may be asked.
ErrorCode RasterCheckLimits(int64_t width, int64_t height, RasterType rasterType);
ErrorCode RasterCheckPixels(int64_t width, int64_t height);
// Whether bytes more of raster pixels fit under the memory limit now: kErrNone or
// kErrRasterMemoryLimit. A reader that can tell from its headers what a file will take
// asks before it makes the first raster, so a file it cannot hold is refused at once.
ErrorCode RasterCheckMemory(uint64_t bytes);

// A share of the process's raster memory, taken before the pixels are allocated and
// given back when the holder ends; a share the limit cannot give throws a
// Util::PipeException of kErrRasterMemoryLimit.
class RasterMemoryShare {
public:
    RasterMemoryShare() = default;
    explicit RasterMemoryShare(uint64_t bytes);
    ~RasterMemoryShare() { release(); }
    RasterMemoryShare(const RasterMemoryShare&) = delete;
    RasterMemoryShare& operator=(const RasterMemoryShare&) = delete;
    RasterMemoryShare(RasterMemoryShare&& other) noexcept : m_bytes(other.m_bytes) { other.m_bytes = 0; }
    RasterMemoryShare& operator=(RasterMemoryShare&& other) noexcept;
    void release();
    uint64_t bytes() const { return m_bytes; }

private:
    uint64_t m_bytes = 0;
};

// The share of a whole-picture working buffer that is no raster (a command's working
// form of an image): its sides meet the pixel limit and its bytes come out of the same
// raster memory. Throws a Util::PipeException of the limit's code.
RasterMemoryShare RasterWorkBufferShare(int64_t width, int64_t height, uint64_t bytes);
