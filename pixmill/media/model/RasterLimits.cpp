#include "pixmill/media/model/RasterLimits.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/WorkDeadline.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/media/model/RasterType.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// 16384 x 16384: more than any camera makes, far less than a hostile header declares.
constexpr uint64_t kDefaultPixelLimit = uint64_t{16384} * 16384;

std::atomic<uint64_t> g_inUse{0};
std::atomic<int> g_sharers{1};
std::atomic<RasterMemoryKeeper> g_keeper{nullptr};

// A setting as a byte or pixel count: empty reads as the fallback, 0 or less as no limit.
uint64_t ReadCount(const wchar_t* key, uint64_t fallback)
{
    // Copied at once: the store may replace the value while this thread reads it.
    const std::wstring text = Props::GetString(nullptr, key);
    if (text.empty())
        return fallback;
    long long value = std::wcstoll(text.c_str(), nullptr, 0);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

uint64_t PhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
}

} // namespace

uint64_t RasterPixelLimit() { return ReadCount(L"global.MaxRasterPixels", kDefaultPixelLimit); }

uint64_t RasterDefaultMemoryLimit()
{
    const uint64_t share = PhysicalMemory() / 2 / static_cast<uint64_t>(std::max(1, g_sharers.load()));
    return std::max(share, kGiB);
}

uint64_t RasterMemoryLimit() { return ReadCount(L"local.MaxRasterMemory", RasterDefaultMemoryLimit()); }

void SetRasterMemorySharers(int processes) { g_sharers = std::max(1, processes); }

uint64_t RasterMemoryInUse() { return g_inUse.load(); }

void SetRasterMemoryKeeper(RasterMemoryKeeper keeper) { g_keeper = keeper; }

uint64_t RasterMemoryRoom()
{
    const uint64_t limit = RasterMemoryLimit(), inUse = g_inUse.load();
    return limit == 0 ? UINT64_MAX : limit > inUse ? limit - inUse : 0;
}

ErrorCode RasterCheckPixels(int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0)
        return kErrNone;
    const uint64_t limit = RasterPixelLimit();
    // Compared by division, so no product of two declared sides can wrap.
    if (limit != 0 && static_cast<uint64_t>(width) > limit / static_cast<uint64_t>(height))
        return kErrRasterPixelLimit;
    return kErrNone;
}

ErrorCode RasterCheckLimits(int64_t width, int64_t height, RasterType rasterType)
{
    if (ErrorCode code = RasterCheckPixels(width, height))
        return code;
    if (width <= 0 || height <= 0)
        return kErrNone;
    const uint64_t limit = RasterMemoryLimit();
    if (limit == 0)
        return kErrNone;
    const uint64_t pixelBytes = static_cast<uint64_t>(std::max(1, RasterTypeInfoByIndex(rasterType).bytesPerPixel));
    const uint64_t rowBytes = (pixelBytes * static_cast<uint64_t>(width) + 3) & ~uint64_t{3};
    const uint64_t inUse = g_inUse.load();
    if (inUse > limit || rowBytes > (limit - inUse) / static_cast<uint64_t>(height))
        return kErrRasterMemoryLimit;
    return kErrNone;
}

ErrorCode RasterCheckMemory(uint64_t bytes)
{
    const uint64_t limit = RasterMemoryLimit();
    const uint64_t inUse = g_inUse.load();
    if (limit != 0 && (inUse > limit || bytes > limit - inUse))
        return kErrRasterMemoryLimit;
    return kErrNone;
}

RasterMemoryShare::RasterMemoryShare(uint64_t bytes)
{
    // A raster asked for after the run's time limit is refused: readers that make one raster
    // a page or a frame (the format devices among them) stop between pages with 72.
    Util::CheckWorkDeadline();
    const uint64_t limit = RasterMemoryLimit();
    const uint64_t before = g_inUse.fetch_add(bytes);
    // Taken first and given back when over, so two threads cannot both pass the check
    // with the last free share.
    if (limit != 0 && (bytes > limit || before > limit - bytes)) {
        g_inUse.fetch_sub(bytes);
        throw Util::PipeException(kErrRasterMemoryLimit);
    }
    m_bytes = bytes;
    if (RasterMemoryKeeper keeper = g_keeper.load(); keeper && limit != 0)
        keeper(limit - std::min(limit, before + bytes));
}

RasterMemoryShare RasterWorkBufferShare(int64_t width, int64_t height, uint64_t bytes)
{
    if (ErrorCode code = RasterCheckPixels(width, height))
        throw Util::PipeException(code);
    return RasterMemoryShare(bytes);
}

RasterMemoryShare& RasterMemoryShare::operator=(RasterMemoryShare&& other) noexcept
{
    if (this != &other) {
        release();
        m_bytes = other.m_bytes;
        other.m_bytes = 0;
    }
    return *this;
}

void RasterMemoryShare::release()
{
    if (m_bytes)
        g_inUse.fetch_sub(m_bytes);
    m_bytes = 0;
}
