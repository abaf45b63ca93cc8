#include "pixmill/media/model/Raster.h"

#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ImagePal.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PixelConverter.h"
#include "pixmill/media/model/PixelFillWatch.h"
#include "pixmill/media/model/RasterSeg.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/media/model/SharedPixels.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr size_t kNameChars = PipeObj::kNameRoom - 1;
// The flag bits that describe the pixels (kPipeObjFlattenAlpha, kPipeObjTransparentBack ...)
// go with them to a raster made from another; the high byte (hidden, iteration mark)
// belongs to the object itself.
constexpr uint16_t kPixelFlagBits = 0x00FF;
constexpr int kPaletteEntries = 256;

ColorConvertFunction NoColorEngine() { return nullptr; }
std::atomic<ColorEngineLookup> g_colorEngineLookup{NoColorEngine};

bool HasPalette(RasterType type)
{
    return type == kRasterTypePal8 || type == kRasterTypeGray8 || type == kRasterTypeAlpha8;
}

bool IsWorkingType(RasterType type) { return type == kRasterTypeRGBA32 || type == kRasterTypeCMYKA40; }

// Names longer than the room are refused, not cut.
ErrorCode StoreName(wchar_t* target, const wchar_t* source, const wchar_t* fallback)
{
    if (!source)
        source = fallback;
    size_t length = std::wcslen(source);
    if (length > kNameChars)
        return kErrNameTooLong;
    std::wmemcpy(target, source, length + 1);
    return kErrNone;
}

void ThrowIf(ErrorCode code)
{
    if (code != kErrNone)
        throw Util::PipeException(code);
}

int WorkingBytes(ColorModel model) { return model == kColorModelCMYK ? 5 : 4; }

constexpr uint64_t kHugePage = 2u << 20;
constexpr uint64_t kPooledFrom = 8 * kHugePage;
constexpr uint64_t kMediumFrom = uint64_t{128} << 10;
constexpr uint64_t kShareFrom = uint64_t{256} << 10;

// Big buffers are mapped on their own, aligned to huge pages, so that a fresh one is known
// to be zero (the kernel clears it as it faults in) and never needs a pass of its own.
// AddressSanitizer builds keep them in the checked heap instead, with its guard zones.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreshBuffersZero = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreshBuffersZero = false;
#else
constexpr bool kFreshBuffersZero = true;
#endif
#else
constexpr bool kFreshBuffersZero = true;
#endif

// A buffer of bytes (whole huge pages) of which the first used are written. Only the huge
// pages the used bytes fill ask for huge pages: a tail that ends inside one stays in small
// pages, or every buffer would hold up to 2 MiB it never uses (a 1275 x 1650 page of
// 8.4 MB would take 10 MiB).
void* NewBigBuffer(uint64_t bytes, uint64_t used)
{
    if (!kFreshBuffersZero) {
        void* block = nullptr;
        if (posix_memalign(&block, kHugePage, bytes) != 0)
            return nullptr;
        const uint64_t whole = std::min(used, bytes) / kHugePage * kHugePage;
        if (whole > 0)
            madvise(block, static_cast<size_t>(whole), MADV_HUGEPAGE);
        return block;
    }
    const size_t span = static_cast<size_t>(bytes + kHugePage);
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Trimmed to a huge-page boundary at both ends.
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (aligned > start)
        munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + bytes, end = start + span;
    if (end > tail)
        munmap(reinterpret_cast<void*>(tail), end - tail);
    const uint64_t whole = std::min(used, bytes) / kHugePage * kHugePage;
    if (whole > 0)
        madvise(reinterpret_cast<void*>(aligned), static_cast<size_t>(whole), MADV_HUGEPAGE);
    if (bytes > whole)
        madvise(reinterpret_cast<void*>(aligned + whole), static_cast<size_t>(bytes - whole), MADV_NOHUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void FreeBigBuffer(void* block, uint64_t bytes)
{
    if (kFreshBuffersZero)
        munmap(block, static_cast<size_t>(bytes));
    else
        std::free(block);
}

// Big pixel buffers freed by one raster wait here for the next raster of the same size: a
// pipeline that crops or turns image after image then reuses mapped, faulted-in memory
// instead of paying the kernel's page faults and zeroing again. A few buffers and a
// bounded total at most; the oldest leaves first. A buffer given back unwritten since it
// was zeroed is known to be zero, which spares the next raster that wants zero a clearing.
// What waits here counts against the raster memory limit with the live rasters: a buffer is
// kept only in the room the limit leaves, and every raster memory taken since trims the pool
// to the room left then.
class BigBufferPool;
BigBufferPool& Pool();

class BigBufferPool {
public:
    BigBufferPool()
    {
        SetRasterMemoryKeeper([](uint64_t room) { Pool().trimTo(room); });
    }

    struct Taken {
        void* block;
        bool zero;
    };

    // A buffer of bytes, one that is zero or not as wanted where there is a choice, or a
    // null block.
    Taken take(uint64_t bytes, bool wantZero)
    {
        Util::PlainLock hold(m_lock);
        size_t found = m_blocks.size();
        for (size_t i = m_blocks.size(); i-- > 0;) {
            if (m_blocks[i].bytes != bytes)
                continue;
            found = i;
            if (m_blocks[i].zero == wantZero)
                break;
        }
        if (found == m_blocks.size())
            return {nullptr, false};
        const Taken taken{m_blocks[found].block, m_blocks[found].zero};
        m_total -= bytes;
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(found));
        return taken;
    }

    void give(void* block, uint64_t bytes, bool zero)
    {
        const uint64_t most = std::min(kMaxTotal, RasterMemoryRoom());
        std::vector<Entry> evicted;
        {
            Util::PlainLock hold(m_lock);
            if (bytes > most) {
                evicted.push_back({block, bytes, zero});
            } else {
                while (!m_blocks.empty() && (m_blocks.size() >= kMaxBlocks || m_total + bytes > most)) {
                    evicted.push_back(m_blocks.front());
                    m_total -= m_blocks.front().bytes;
                    m_blocks.erase(m_blocks.begin());
                }
                m_blocks.push_back({block, bytes, zero});
                m_total += bytes;
            }
        }
        for (const Entry& old : evicted)
            FreeBigBuffer(old.block, old.bytes);
    }

    // Lets the oldest buffers go until at most room bytes wait.
    void trimTo(uint64_t room)
    {
        std::vector<Entry> evicted;
        {
            Util::PlainLock hold(m_lock);
            while (!m_blocks.empty() && m_total > room) {
                evicted.push_back(m_blocks.front());
                m_total -= m_blocks.front().bytes;
                m_blocks.erase(m_blocks.begin());
            }
        }
        for (const Entry& old : evicted)
            FreeBigBuffer(old.block, old.bytes);
    }

    uint64_t total()
    {
        Util::PlainLock hold(m_lock);
        return m_total;
    }

private:
    static constexpr size_t kMaxBlocks = 4;
    static constexpr uint64_t kMaxTotal = uint64_t{256} << 20;
    struct Entry {
        void* block;
        uint64_t bytes;
        bool zero;
    };
    Util::PlainMutex m_lock;
    std::vector<Entry> m_blocks GUARDED_BY(m_lock);
    uint64_t m_total GUARDED_BY(m_lock) = 0;
};

// Never destroyed: rasters freed during exit still find it.
template <typename Store>
Store& Lasting()
{
    static auto* store = new Store;
    return *store;
}

BigBufferPool& Pool() { return Lasting<BigBufferPool>(); }

// Medium buffers (an animation's frames, a document's pages) share huge pages with buffers
// of their own size: filling many fresh ones 4 KiB page by page otherwise costs more in
// page faults than the pixel work. The slabs hold at most kMaxTotal and keep a few empty
// ones; past that, and in AddressSanitizer builds, buffers come from malloc.
class MediumBufferSlabs {
public:
    // A buffer of bytes, zero when asked, or null.
    void* take(uint64_t bytes, bool zero)
    {
        if (!kFreshBuffersZero)
            return nullptr;
        const uint64_t slotBytes = (bytes + 63) & ~uint64_t{63};
        const uint64_t slabBytes = (slotBytes + kHugePage - 1) / kHugePage * kHugePage;
        void* block = nullptr;
        bool fresh = false;
        {
            Util::PlainLock hold(m_lock);
            Slab* slab = findRoom(slotBytes);
            if (!slab)
                slab = addSlab(slotBytes, slabBytes);
            if (!slab)
                return nullptr;
            for (uint32_t i = 0; i < slab->state.size(); ++i) {
                if (slab->state[i] == kInUse)
                    continue;
                fresh = slab->state[i] == kFresh;
                slab->state[i] = kInUse;
                ++slab->used;
                block = slab->base + i * slotBytes;
                break;
            }
        }
        // A fresh slot is zero already (the kernel clears pages as they fault in).
        if (zero && !fresh)
            std::memset(block, 0, static_cast<size_t>(bytes));
        return block;
    }

    void give(void* block)
    {
        void* unmap = nullptr;
        uint64_t unmapBytes = 0;
        {
            Util::PlainLock hold(m_lock);
            auto* at = static_cast<uint8_t*>(block);
            size_t k = 0;
            while (k < m_slabs.size() && !(at >= m_slabs[k].base && at < m_slabs[k].base + m_slabs[k].bytes))
                ++k;
            if (k == m_slabs.size())
                return;
            Slab& slab = m_slabs[k];
            slab.state[static_cast<size_t>(at - slab.base) / slab.slotBytes] = kDirty;
            if (--slab.used > 0)
                return;
            slab.slotBytes = 0; // empty: any size may carve it again
            size_t empty = 0;
            for (const Slab& other : m_slabs)
                empty += other.used == 0 ? 1 : 0;
            if (empty <= kMaxEmpty)
                return;
            unmap = slab.base;
            unmapBytes = slab.bytes;
            m_total -= slab.bytes;
            m_slabs.erase(m_slabs.begin() + static_cast<std::ptrdiff_t>(k));
        }
        FreeBigBuffer(unmap, unmapBytes);
    }

private:
    static constexpr uint64_t kMaxTotal = uint64_t{256} << 20;
    static constexpr size_t kMaxEmpty = 2;
    enum SlotState : uint8_t { kFresh, kDirty, kInUse };
    struct Slab {
        uint8_t* base;
        uint64_t bytes;
        uint64_t slotBytes; // 0 while empty
        uint32_t used;
        std::vector<uint8_t> state; // one a slot
    };

    Slab* findRoom(uint64_t slotBytes) REQUIRES(m_lock)
    {
        for (Slab& slab : m_slabs)
            if (slab.slotBytes == slotBytes && slab.used < slab.state.size())
                return &slab;
        return nullptr;
    }

    // An empty slab of the size carved again, or a new one.
    Slab* addSlab(uint64_t slotBytes, uint64_t slabBytes) REQUIRES(m_lock)
    {
        const uint32_t slots = static_cast<uint32_t>(slabBytes / slotBytes);
        for (Slab& slab : m_slabs) {
            if (slab.used != 0 || slab.bytes != slabBytes)
                continue;
            std::vector<uint8_t> dirty(slots, kDirty);
            slab.state.swap(dirty);
            slab.slotBytes = slotBytes;
            return &slab;
        }
        if (m_total + slabBytes > kMaxTotal)
            return nullptr;
        auto* base = static_cast<uint8_t*>(NewBigBuffer(slabBytes, slots * slotBytes));
        if (!base)
            return nullptr;
        try {
            m_slabs.push_back(Slab{base, slabBytes, slotBytes, 0, std::vector<uint8_t>(slots, kFresh)});
        } catch (const std::bad_alloc&) {
            FreeBigBuffer(base, slabBytes);
            return nullptr;
        }
        m_total += slabBytes;
        return &m_slabs.back();
    }

    Util::PlainMutex m_lock;
    std::vector<Slab> m_slabs GUARDED_BY(m_lock);
    uint64_t m_total GUARDED_BY(m_lock) = 0;
};

MediumBufferSlabs& MediumBuffers() { return Lasting<MediumBufferSlabs>(); }

// A colour value of the source's type in the target's type, through the working form.
uint64_t ConvertColor(uint64_t value, const Raster& source, const Raster& target, ColorModel targetVariant)
{
    uint64_t working = 0;
    const PixelConverterPair* from = FindPixelConverter(source.rasterType, target.colorModel());
    if (IsWorkingType(source.rasterType) || !from || IsIdentityConverter(from->toWorking))
        working = value;
    else
        from->toWorking(&working, &value, nullptr, source.palette);
    int alphaByte = target.typeInfo().alphaByte;
    if (alphaByte >= 0)
        reinterpret_cast<uint8_t*>(&working)[alphaByte] = 0;
    uint64_t result = 0;
    const PixelConverterPair* to = FindPixelConverter(target.rasterType, targetVariant);
    if (!to || IsIdentityConverter(to->fromWorking))
        std::memcpy(&result, &working, static_cast<size_t>(WorkingBytes(target.colorModel())));
    else
        to->fromWorking(&result, &working, nullptr, target.palette);
    return result;
}

} // namespace

// --- construction ---

Raster::Raster(int32_t w, int32_t h, RasterType type, int allocFlags) : Raster(Bare{}, w, h)
{
    setType(type);
    StoreName(handleX, nullptr, L"Center");
    StoreName(handleY, nullptr, L"Middle");
    StoreName(blend, nullptr, L"Normal");
    allocatePixels(allocFlags);
    setDefaultPalette();
    setDefaultColors();
}

// A fill not yet run, with what it needs of its raster; or, once it has failed, the failure
// every later read reports (the fill is then released and its pixels are zero).
struct PendingPixels {
    RasterPixelFill fill;
    ptrdiff_t rowStep;
    uint64_t bytes;
    int failure = 0;
};

Raster::Raster(const RasterInfo& info) : Raster(Bare{}, info.right - info.left, info.bottom - info.top)
{
    setType(info.rasterType);
    left = info.left;
    top = info.top;
    xDpi = info.xDpi;
    yDpi = info.yDpi;
    ThrowIf(StoreName(handleX, info.handleX, L"Center"));
    ThrowIf(StoreName(handleY, info.handleY, L"Middle"));
    ThrowIf(StoreName(blend, info.blend, L"Normal"));
    opacity = info.opacity;
    allocatePixels();
    if (info.palette)
        ThrowIf(ImagePalCopy(&palette, info.palette));
    else
        setDefaultPalette();
    setDefaultColors();
}

Raster::Raster(const Raster& source, int copyFlags, RasterType type) : Raster(Bare{}, source)
{
    setType(type == 0 ? source.rasterType : type);
    copyPlacement(source);
    backColor = source.backColor;
    foreColor = source.foreColor;
    bool copied = rasterType == source.rasterType && !(copyFlags & kRasterCopyNoPixels);
    if (!copied || !sharePagesOf(source)) {
        allocatePixels(copied ? kRasterAllocOverwritten : 0);
        if (copied && pixels)
            std::memcpy(pixels, source.pixels, bufferBytes());
    }
    if (source.palette)
        ThrowIf(ImagePalCopy(&palette, source.palette));
    else
        setDefaultPalette(); // an indexed copy of a palette-less source needs one to index
    if (rasterType == kRasterTypePal8 && source.rasterType != kRasterTypePal8) {
        foreColor = palette && palette->count > 0 ? static_cast<uint64_t>(palette->count - 1) : 0;
        backColor = 0;
    }
    // A copy of pixels whose fill failed is no picture either.
    const PendingPixels* mark = source.pixels.m_pending.load(std::memory_order_acquire);
    if (mark && mark->failure && !(copyFlags & kRasterCopyNoPixels) && pixels.m_address && !m_shared)
        pixels.m_pending.store(new PendingPixels{RasterPixelFill{}, rowBytes, bufferBytes(), mark->failure},
                               std::memory_order_release);
}

Raster::~Raster() { release(); }

namespace {

void ReleaseFill(PendingPixels* pending)
{
    if (pending->fill.release)
        pending->fill.release(pending->fill.user);
    delete pending;
}

// Fills run one at a time for any one raster; rasters spread over a few locks.
std::mutex& FillLock(const void* address)
{
    static auto* locks = new std::mutex[16];
    return locks[(reinterpret_cast<uintptr_t>(address) >> 6) & 15];
}

// The first failed fill read on this thread since the innermost PixelFillWatch began.
thread_local int fillFailureSeen = 0;

} // namespace

PixelFillWatch::PixelFillWatch() : m_outer(fillFailureSeen) { fillFailureSeen = 0; }

PixelFillWatch::~PixelFillWatch()
{
    if (m_outer)
        fillFailureSeen = m_outer;
}

int PixelFillWatch::failure() const { return fillFailureSeen; }

uint8_t* PixelAddress::fillPending() const
{
    std::lock_guard<std::mutex> hold(FillLock(this));
    PendingPixels* pending = m_pending.load(std::memory_order_acquire);
    if (!pending)
        return m_address;
    if (!pending->failure) {
        const int code = pending->fill.fill(pending->fill.user, m_address, pending->rowStep);
        if (code == 0) {
            m_pending.store(nullptr, std::memory_order_release);
            ReleaseFill(pending);
            return m_address;
        }
        // A picture that cannot be had after all leaves no half-made pixels behind, and the
        // raster stays marked: whatever reads it later learns of the failure too.
        std::memset(m_address, 0, static_cast<size_t>(pending->bytes));
        if (pending->fill.release)
            pending->fill.release(pending->fill.user);
        pending->fill = RasterPixelFill{};
        pending->failure = code;
    }
    if (!fillFailureSeen)
        fillFailureSeen = pending->failure;
    return m_address;
}

ErrorCode Raster::deferPixels(const RasterPixelFill& fill)
{
    auto* pending = new PendingPixels{fill, rowBytes, bufferBytes()};
    if (!pixels.m_address || !fill.fill || pixels.m_pending.load(std::memory_order_acquire) || m_shared) {
        ReleaseFill(pending);
        return kErrParameterBad;
    }
    pixels.m_pending.store(pending, std::memory_order_release);
    return kErrNone;
}

void* Raster::pendingFillUser() const
{
    std::lock_guard<std::mutex> hold(FillLock(&pixels));
    const PendingPixels* pending = pixels.m_pending.load(std::memory_order_acquire);
    return pending ? pending->fill.user : nullptr;
}

void Raster::release()
{
    if (PendingPixels* pending = pixels.m_pending.exchange(nullptr, std::memory_order_acq_rel))
        ReleaseFill(pending);
    ImagePalFree(&palette);
    // Given back first: the pool keeps a buffer only in the room the live rasters leave.
    m_memoryShare.release();
    if (m_shared)
        delete m_shared;
    else if (m_pooledBytes)
        Pool().give(pixels.m_address, m_pooledBytes, m_allocatedZero && m_unwritten);
    else if (m_mediumBuffer)
        MediumBuffers().give(pixels.m_address);
    else
        std::free(pixels.m_address);
    pixels.m_address = nullptr;
    m_shared = nullptr;
    m_pooledBytes = 0;
    m_mediumBuffer = false;
    m_allocatedZero = m_unwritten = false;
}

void Raster::markPixelsUnwritten() { m_unwritten = true; }

ErrorCode Raster::retype(RasterType type)
{
    const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
    if (info.type != type || info.type < kRasterTypeRGB24 || info.type > kRasterTypeHSV24 || HasPalette(type) ||
        HasPalette(rasterType) || palette || info.bytesPerPixel != bytesPerPixel)
        return kErrWrongRasterType;
    // A pending fill writes the pixels of the type it was given, so it runs before the
    // relabelling: the caller then rewrites pixels that are there.
    static_cast<void>(static_cast<uint8_t*>(pixels));
    try {
        setType(type);
    } catch (const Util::PipeException& failure) {
        return static_cast<ErrorCode>(failure.GetCode());
    }
    return kErrNone;
}

void Raster::swapPixelBuffer(Raster& other) noexcept
{
    // Pending pixels are filled first: each fill is for its own buffer.
    static_cast<void>(static_cast<uint8_t*>(pixels));
    static_cast<void>(static_cast<uint8_t*>(other.pixels));
    std::swap(pixels.m_address, other.pixels.m_address);
    // A failed fill's mark goes with its pixels.
    PendingPixels* mark = pixels.m_pending.load(std::memory_order_acquire);
    pixels.m_pending.store(other.pixels.m_pending.load(std::memory_order_acquire), std::memory_order_release);
    other.pixels.m_pending.store(mark, std::memory_order_release);
    std::swap(m_pooledBytes, other.m_pooledBytes);
    std::swap(m_mediumBuffer, other.m_mediumBuffer);
    std::swap(m_allocatedZero, other.m_allocatedZero);
    std::swap(m_unwritten, other.m_unwritten);
    std::swap(m_memoryShare, other.m_memoryShare);
    std::swap(m_shared, other.m_shared);
}

void Raster::setType(RasterType type)
{
    const RasterTypeInfo& info = RasterTypeInfoByIndex(type);
    if (info.type < kRasterTypeRGB24 || info.type > kRasterTypeHSV24)
        throw Util::PipeException(kErrParameterBad);
    if (width < 0 || height < 0)
        throw Util::PipeException(kErrSegmentOutOfBounds);
    // The operator's pixel limit comes before any size arithmetic, so a refused size
    // always reads as the limit it broke.
    ThrowIf(RasterCheckPixels(width, height));
    rasterType = type;
    bytesPerPixel = info.bytesPerPixel;
    bits = info.bits;
    samplesPerPixel = info.samplesPerPixel;
    // Row bytes are worked out in 64 bits; a row the field cannot hold cannot be had.
    int64_t row = (static_cast<int64_t>(bytesPerPixel) * width + 3) & ~int64_t(3);
    if (row > INT32_MAX)
        throw Util::PipeException(kErrInsufficientMemory);
    rowBytes = static_cast<int32_t>(row);
}

void Raster::allocatePixels(int allocFlags)
{
    uint64_t bytes = bufferBytes();
    if (bytes == 0)
        return;
    // Zeroed unless the caller overwrites every byte, so row padding and unused bytes never
    // carry old memory into files.
    const bool zero = !(allocFlags & kRasterAllocOverwritten);
    // Large buffers ask for huge pages: filling a fresh buffer of many megabytes page by
    // page otherwise costs more in page faults than the pixel work itself.
    if (bytes >= kPooledFrom) {
        uint64_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        // Out of the pool before the share is taken, which trims the pool to the room left:
        // the buffer this raster reuses is not let go to make room for itself.
        const BigBufferPool::Taken taken = Pool().take(rounded, zero);
        try {
            m_memoryShare = RasterMemoryShare(bytes);
        } catch (...) {
            if (taken.block)
                Pool().give(taken.block, rounded, taken.zero);
            throw;
        }
        void* block = taken.block;
        // A reused buffer holds old pixels unless it came back unwritten; a fresh mapping
        // is zero already.
        const bool clear = zero && (block ? !taken.zero : !kFreshBuffersZero);
        if (!block)
            block = NewBigBuffer(rounded, bytes);
        if (block) {
            if (clear)
                std::memset(block, 0, bytes);
            pixels.m_address = static_cast<uint8_t*>(block);
            m_pooledBytes = rounded;
            m_allocatedZero = zero;
            return;
        }
    } else {
        // Taken before the allocation: a raster the process's raster memory cannot hold is
        // refused without touching memory.
        m_memoryShare = RasterMemoryShare(bytes);
    }
    if (bytes >= kMediumFrom && bytes < kPooledFrom) {
        if (void* block = MediumBuffers().take(bytes, zero)) {
            pixels.m_address = static_cast<uint8_t*>(block);
            m_mediumBuffer = true;
            return;
        }
    }
    pixels.m_address = static_cast<uint8_t*>(zero ? std::calloc(1, bytes) : std::malloc(bytes));
    if (!pixels.m_address)
        throw Util::PipeException(kErrInsufficientMemory);
}

// A copy of a track's frame, or of a copy that shares, shares the pages the source has not
// written: the next frame of an animation differs from the last by a small rectangle.
bool Raster::sharePagesOf(const Raster& source)
{
    const uint64_t bytes = bufferBytes();
    const bool frame = source.parent && source.parent->type == kPipeObjTrack;
    if (bytes < kShareFrom || !source.pixels || !(source.m_shared || frame))
        return false;
    // Every copy counts whole: written through, it holds pages of its own.
    RasterMemoryShare share(bytes);
    SharedPixels* copy = SharedPixels::CopyOf(source.pixels, bytes, source.m_shared);
    if (!copy)
        return false;
    m_memoryShare = std::move(share);
    m_shared = copy;
    pixels.m_address = copy->address();
    return true;
}

void Raster::setDefaultPalette()
{
    if (rasterType == kRasterTypePal8)
        ThrowIf(ImagePalCreate(&palette, kPaletteEntries));
    else if (rasterType == kRasterTypeGray8 || rasterType == kRasterTypeAlpha8)
        ThrowIf(ImagePalCreateGray(&palette, kPaletteEntries));
}

void Raster::setDefaultColors()
{
    const RasterTypeInfo& info = typeInfo();
    if (info.colorModel == kColorModelCMYK) {
        backColor = 255;
        foreColor = 0;
    } else if (HasPalette(rasterType)) {
        backColor = 0;
        foreColor = palette && palette->count > 0 ? static_cast<uint64_t>(palette->count - 1) : 0;
    } else {
        backColor = 0;
        foreColor = info.colorMask;
    }
}

PipeObj* Raster::clone(int copyFlags) const { return new Raster(*this, copyFlags, 0); }

const RasterTypeInfo& Raster::typeInfo() const { return RasterTypeInfoByIndex(rasterType); }
ColorModel Raster::colorModel() const { return typeInfo().colorModel; }

uint8_t* Raster::pixelAddress(int32_t x, int32_t y) const
{
    return pixels + static_cast<int64_t>(y) * rowBytes + static_cast<int64_t>(x) * bytesPerPixel;
}

// --- dump ---

void Raster::dump(std::wstring& text, unsigned dumpFlags, int indent) const
{
    if (!(dumpFlags & kDumpNoHeader))
        DumpLine(text, indent, L"Raster PipeObj:\n");
    PipeObj::dump(text, dumpFlags | kDumpNoHeader, indent);
    if (dumpFlags & kDumpBrief)
        return;
    DumpLine(text, indent, L"  raster type: %d\n", rasterType);
    DumpLine(text, indent, L"  bounds:      %d %d %d %d\n", left, top, left + width, top + height);
    DumpLine(text, indent, L"  dpi:         %.2f %.2f\n", static_cast<double>(xDpi), static_cast<double>(yDpi));
    DumpLine(text, indent, L"  pixelinfo:\n");
    DumpLine(text, indent, L"    bytesPerPixel:   %d\n", bytesPerPixel);
    DumpLine(text, indent, L"    bitsPerSample:   %d\n", bits);
    DumpLine(text, indent, L"    samplesPerPixel: %d\n", samplesPerPixel);
    DumpLine(text, indent, L"    rowBytes:        %d\n", rowBytes);
    DumpLine(text, indent, L"  backcolor:   %x%ls\n", static_cast<unsigned>(backColor), L"");
    DumpLine(text, indent, L"  forecolor:   %x\n", static_cast<unsigned>(foreColor));
    DumpLine(text, indent, L"  pixels (%08x):\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(static_cast<uint8_t*>(pixels))));
    DumpLine(text, indent, L"  handlex %ls\n", handleX);
    DumpLine(text, indent, L"  handley %ls\n", handleY);
    DumpLine(text, indent, L"  blend %ls\n", blend);
    DumpLine(text, indent, L"  opacity %d\n", opacity);
    // The leading bytes, as far as the buffer reaches.
    uint8_t head[16] = {};
    std::memcpy(head, pixels, static_cast<size_t>(std::min<uint64_t>(sizeof head, pixels ? bufferBytes() : 0)));
    DumpLine(text, indent, L"    ");
    for (int i = 0; i < (samplesPerPixel == 1 ? 16 : 4); ++i) {
        wchar_t item[16];
        if (samplesPerPixel == 1) {
            std::swprintf(item, 16, L"%02x ", head[i]);
        } else {
            uint32_t word;
            std::memcpy(&word, head + 4 * i, 4);
            std::swprintf(item, 16, L"%08x ", word);
        }
        text += item;
    }
    text += L"\n";
    if ((dumpFlags & kDumpPalette) && palette) {
        DumpLine(text, indent, L"Palette (%d):\n  ", palette->count);
        for (int i = 0; i < palette->count; ++i) {
            const uint8_t* e = palette->entries + 3 * i;
            wchar_t item[16];
            std::swprintf(item, 16, L"%02x%02x%02x", e[0], e[1], e[2]);
            text += item;
            if (i % 8 == 7)
                text += L"\n  ";
        }
        text += L"\n";
    }
    DumpLine(text, indent, L"  pixels:\n");
    static constexpr int kAt[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto& at : kAt) {
        std::string bytes;
        if (at[0] < width && at[1] < height && pixels) {
            const uint8_t* p = pixelAddress(at[0], at[1]);
            for (int i = 0; i < bytesPerPixel; ++i) {
                char item[4];
                std::snprintf(item, sizeof item, "%02x", p[i]);
                bytes += (i ? " " : "") + std::string(item);
            }
        }
        DumpLine(text, indent, L"    %s\n", bytes.c_str());
    }
}

// --- attributes and pixels ---

// What every copy keeps as it is.
void Raster::copyPlacement(const Raster& source)
{
    left = source.left;
    top = source.top;
    xDpi = source.xDpi;
    yDpi = source.yDpi;
    std::wmemcpy(handleX, source.handleX, kNameRoom);
    std::wmemcpy(handleY, source.handleY, kNameRoom);
    std::wmemcpy(blend, source.blend, kNameRoom);
    opacity = source.opacity;
}

void Raster::makePixel(const uint64_t* colour, int index, const void* raw, void* out) const
{
    if (colour && *colour != ~uint64_t(0)) {
        if (IsWorkingType(rasterType)) {
            std::memcpy(out, colour, static_cast<size_t>(WorkingBytes(colorModel())));
            return;
        }
        if (PixelConverter from = FindFromWorkingConverter(rasterType, 0); from && !IsIdentityConverter(from))
            from(out, colour, nullptr, palette);
        return;
    }
    if (index != -1) {
        if (bytesPerPixel == 1)
            *static_cast<uint8_t*>(out) = static_cast<uint8_t>(index);
        else if (bytesPerPixel == 2)
            *static_cast<uint16_t*>(out) = static_cast<uint16_t>(index);
        else if (bytesPerPixel == 4)
            *static_cast<uint32_t*>(out) = static_cast<uint32_t>(index);
        return;
    }
    if (raw)
        std::memcpy(out, raw, static_cast<size_t>(bytesPerPixel));
}

ErrorCode Raster::fill(const void* colour)
{
    if (!colour)
        return kErrParameterBad;
    if (!pixels)
        return kErrNone;
    uint64_t value = 0;
    std::memcpy(&value, colour, static_cast<size_t>(WorkingBytes(colorModel())));
    uint8_t pixel[8] = {};
    makePixel(&value, -1, nullptr, pixel);
    uint8_t* first = pixels;
    for (int32_t x = 0; x < width; ++x)
        std::memcpy(first + static_cast<int64_t>(x) * bytesPerPixel, pixel, static_cast<size_t>(bytesPerPixel));
    for (int32_t y = 1; y < height; ++y)
        std::memcpy(pixelAddress(0, y), first, static_cast<size_t>(rowBytes));
    return kErrNone;
}

ErrorCode Raster::getPixel(int32_t x, int32_t y, void* colourOut) const
{
    if (x < 0 || y < 0 || x >= width || y >= height || !colourOut)
        return kErrParameterBad;
    uint64_t working = 0;
    const PixelConverterPair* pair = FindPixelConverter(rasterType, 0);
    if (!pair || IsIdentityConverter(pair->toWorking))
        std::memcpy(&working, pixelAddress(x, y), static_cast<size_t>(bytesPerPixel));
    else
        pair->toWorking(&working, pixelAddress(x, y), nullptr, palette);
    std::memcpy(colourOut, &working, static_cast<size_t>(WorkingBytes(colorModel())));
    return kErrNone;
}

ErrorCode Raster::setPixel(int32_t x, int32_t y, void* colour, int withAlpha)
{
    if (x < 0 || y < 0 || x >= width || y >= height || !colour)
        return kErrParameterBad;
    int bytes = WorkingBytes(colorModel());
    if (!withAlpha && (typeInfo().alphaByte >= 0 || rasterType == kRasterTypeRGBA16)) {
        uint8_t current[8] = {};
        getPixel(x, y, current);
        static_cast<uint8_t*>(colour)[bytes - 1] = current[bytes - 1];
    }
    uint64_t working = 0;
    std::memcpy(&working, colour, static_cast<size_t>(bytes));
    uint8_t pixel[8] = {};
    if (IsWorkingType(rasterType))
        std::memcpy(pixel, &working, static_cast<size_t>(bytes));
    else
        makePixel(&working, -1, nullptr, pixel);
    std::memcpy(pixelAddress(x, y), pixel, static_cast<size_t>(bytesPerPixel));
    return kErrNone;
}

ErrorCode Raster::copyAsGrayMask(const Raster& source)
{
    RasterType readType = source.rasterType == kRasterTypeAlpha8 ? kRasterTypeAlpha8 : kRasterTypeGray8;
    ScopedRasterSeg in, out;
    RasterSegInit(const_cast<Raster*>(&source), kSegRead, readType, &in.segment);
    RasterSegInit(this, kSegWrite, readType, &out.segment);
    for (int32_t y = 0; y < source.height; ++y) {
        uint8_t *src = nullptr, *dst = nullptr;
        if (int result = in->load(0, y, source.width - 1, y, &src))
            return result;
        if (int result = out->load(0, y, source.width - 1, y, &dst))
            return result;
        for (int32_t x = 0; x < source.width; ++x)
            dst[x] = static_cast<uint8_t>(255 - src[x]);
        if (int result = out->writeBack())
            return result;
    }
    return kErrNone;
}

ErrorCode Raster::copyScaledAlpha(const Raster& source, int factor)
{
    ScopedRasterSeg in, out;
    RasterSegInit(const_cast<Raster*>(&source), kSegRead, kRasterTypeAlpha8, &in.segment);
    RasterSegInit(this, kSegRead | kSegWrite, kRasterTypeAlpha8, &out.segment);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *src = nullptr, *dst = nullptr;
        if (int result = in->load(0, y, width - 1, y, &src))
            return result;
        if (int result = out->load(0, y, width - 1, y, &dst))
            return result;
        for (int32_t x = 0; x < width; ++x)
            dst[x] = static_cast<uint8_t>(std::clamp<int64_t>(static_cast<int64_t>(factor) * src[x] / 255, 0, 255));
        if (int result = out->writeBack())
            return result;
    }
    return kErrNone;
}

// --- creation ---

ErrorCode RasterCreate(Raster** out, int32_t w, int32_t h, RasterType type, int allocFlags)
{
    if (!out)
        return kErrParameterBad;
    PipeObjDisposeAndClear(reinterpret_cast<PipeObj**>(out));
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *out = new Raster(w, h, type, allocFlags);
        return kErrNone;
    });
}

ErrorCode RasterCreateFromInfo(Raster** out, const RasterInfo* info)
{
    if (!out || !info)
        return kErrParameterBad;
    PipeObjDisposeAndClear(reinterpret_cast<PipeObj**>(out));
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *out = new Raster(*info);
        return kErrNone;
    });
}

ErrorCode RasterNewFrom(Raster** out, const Raster* source, int32_t w, int32_t h, RasterType type, int allocFlags)
{
    if (!out || !source)
        return kErrParameterBad;
    std::unique_ptr<Raster> made;
    ErrorCode result = Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        made = std::make_unique<Raster>(w ? w : source->width, h ? h : source->height, type ? type : source->rasterType,
                                        allocFlags);
        Raster& target = *made;
        target.flags = static_cast<uint16_t>((target.flags & ~kPixelFlagBits) | (source->flags & kPixelFlagBits));
        target.copyPlacement(*source);
        bool sameType = target.rasterType == source->rasterType;
        target.backColor = sameType ? source->backColor : ConvertColor(source->backColor, *source, target, 0);
        target.foreColor = sameType ? source->foreColor : ConvertColor(source->foreColor, *source, target, 0);
        if (target.palette && source->palette && sameType && target.rasterType != kRasterTypeGray8 &&
            target.rasterType != kRasterTypeAlpha8)
            ThrowIf(ImagePalCopy(&target.palette, source->palette));
        ThrowIf(CopyAttachments(&target.attachments, source->attachments));
        return kErrNone;
    });
    if (result != kErrNone)
        return result;
    // The held raster goes only once the new one stands: it may be the source itself.
    PipeObjDisposeAndClear(reinterpret_cast<PipeObj**>(out));
    *out = made.release();
    return kErrNone;
}

ErrorCode RasterGetInfo(const Raster* raster, RasterInfo* info)
{
    if (!raster || !info)
        return kErrParameterBad;
    if (info->size < sizeof(RasterInfo))
        return kErrStructureTooSmall;
    std::memset(static_cast<void*>(info), 0, sizeof(RasterInfo));
    info->size = sizeof(RasterInfo);
    info->rasterType = raster->rasterType;
    info->left = raster->left;
    info->top = raster->top;
    info->right = raster->left + raster->width;
    info->bottom = raster->top + raster->height;
    info->xDpi = raster->xDpi;
    info->yDpi = raster->yDpi;
    info->backColor = raster->backColor;
    info->foreColor = raster->foreColor;
    info->palette = raster->palette;
    info->handleX = raster->handleX;
    info->handleY = raster->handleY;
    info->blend = raster->blend;
    info->opacity = raster->opacity;
    info->typeInfo = &raster->typeInfo();
    info->rowBytes = raster->rowBytes;
    return kErrNone;
}

// --- whole-raster operations ---

ErrorCode RasterSetHandleNames(Raster* raster, const wchar_t* handleX, const wchar_t* handleY)
{
    if (!raster || !handleX || !handleY)
        return kErrParameterBad;
    if (std::wcslen(handleX) > kNameChars || std::wcslen(handleY) > kNameChars)
        return kErrNameTooLong;
    StoreName(raster->handleX, handleX, L"");
    StoreName(raster->handleY, handleY, L"");
    return kErrNone;
}

ErrorCode RasterGetRTypeParam(ParamSet* params, int* rasterType, const int* allowed)
{
    const wchar_t* text = nullptr;
    if (!ParamSetFindText(params, L"rtype", &text) || !text || !*text)
        return kErrNone;
    if (!rasterType)
        return kErrParameterBad;
    *rasterType = RasterTypeByName(text).type;
    if (*rasterType == kRasterTypeUnknown)
        return kErrParameterBad;
    if (!allowed)
        return kErrNone;
    for (const int* a = allowed; *a; ++a)
        if (*a == *rasterType)
            return kErrNone;
    return kErrUnsupportedFeatures;
}

uint8_t RasterIsGray(const Raster* raster)
{
    if (!raster)
        return 0;
    if (raster->rasterType == kRasterTypeGray8 || raster->rasterType == kRasterTypeAlpha8)
        return 1;
    if (raster->rasterType != kRasterTypePal8 || !raster->palette)
        return 0;
    const ImagePal& pal = *raster->palette;
    bool ramp = pal.count == 256, inverse = pal.count == 256, grays = true;
    for (int i = 0; i < pal.count; ++i) {
        const uint8_t* e = pal.entries + 3 * i;
        grays = grays && e[0] == e[1] && e[1] == e[2];
        ramp = ramp && e[0] == i;
        inverse = inverse && e[0] == 255 - i;
    }
    if (grays && ramp)
        return 1;
    if (grays && inverse)
        return 255;
    return grays ? 2 : 0;
}

ErrorCode RasterSetAlpha(Raster* raster, uint8_t value)
{
    if (!raster)
        return kErrParameterBad;
    int alphaByte = raster->typeInfo().alphaByte;
    if (alphaByte < 0 || !raster->pixels)
        return kErrNone;
    for (int32_t y = 0; y < raster->height; ++y) {
        uint8_t* p = raster->pixelAddress(0, y) + alphaByte;
        for (int32_t x = 0; x < raster->width; ++x, p += raster->bytesPerPixel)
            *p = value;
    }
    return kErrNone;
}

ErrorCode RasterCopyChannel(Raster* target, const Raster* source, uint8_t targetByte, uint8_t sourceByte)
{
    if (!target || !source || target->width != source->width || target->height != source->height)
        return kErrParameterBad;
    if (targetByte >= target->bytesPerPixel || sourceByte >= source->bytesPerPixel)
        return kErrParameterBad;
    for (int32_t y = 0; y < source->height; ++y) {
        uint8_t* dst = target->pixelAddress(0, y) + targetByte;
        const uint8_t* src = source->pixelAddress(0, y) + sourceByte;
        for (int32_t x = 0; x < source->width; ++x, dst += target->bytesPerPixel, src += source->bytesPerPixel)
            *dst = *src;
    }
    return kErrNone;
}

void RasterSetColorEngineLookup(ColorEngineLookup lookup)
{
    g_colorEngineLookup.store(lookup ? lookup : NoColorEngine);
}

namespace {

struct Hls {
    int l, s, h;
};

Hls HlsOf(const uint8_t* hlsPixel) { return {hlsPixel[0], hlsPixel[1], hlsPixel[2]}; }

// Hue is an angle: the difference is taken the short way round the circle.
bool WithinTolerance(const Hls& pixel, const Hls& colour, unsigned tolerance)
{
    int64_t dl = (pixel.l - colour.l) / 8;
    int64_t ds = pixel.s - colour.s;
    int64_t dh = pixel.h > colour.h ? pixel.h - colour.h : colour.h - pixel.h;
    if (dh > 128)
        dh = 256 - dh;
    int64_t limit = static_cast<int64_t>(tolerance) * tolerance;
    return limit >= dl * dl + ds * ds + (4 * dh) * (4 * dh);
}

Hls ColourAsHls(const Raster& source, uint64_t colour)
{
    uint64_t working = colour;
    const PixelConverterPair* pair = FindPixelConverter(source.rasterType, 0);
    if (pair && !IsIdentityConverter(pair->toWorking)) {
        working = 0;
        pair->toWorking(&working, &colour, nullptr, source.palette);
    }
    uint8_t hls[8] = {};
    FindFromWorkingConverter(kRasterTypeHLS24, 0)(hls, &working, nullptr, nullptr);
    return HlsOf(hls);
}

// The CMYK source as an RGB copy made by the colour engine; its fore colour is the
// match colour converted.
ErrorCode ConvertForSelection(Raster* source, uint64_t colour, std::unique_ptr<Raster>& converted)
{
    ColorConvertFunction convert = g_colorEngineLookup.load()();
    if (!convert)
        return kErrNoColorManagement;
    uint64_t savedFore = source->foreColor;
    source->foreColor = colour;
    Raster* out = nullptr;
    int result = convert(nullptr, source, &out, 1);
    source->foreColor = savedFore;
    converted.reset(out);
    if (result != 0)
        return static_cast<ErrorCode>(result);
    return out ? kErrNone : kErrObjectNotFound;
}

ErrorCode SelectRows(Raster* mask, Raster* source, uint64_t colour, unsigned tolerance)
{
    ScopedRasterSeg in, out;
    RasterSegInit(source, kSegRead, tolerance ? kRasterTypeHLS24 : 0, &in.segment);
    RasterSegInit(mask, kSegWrite, kRasterTypeAlpha8, &out.segment);
    // Four-byte pixels carry no sample in a fourth byte worth comparing.
    size_t compared = static_cast<size_t>(source->bytesPerPixel == 4 ? 3 : source->bytesPerPixel);
    Hls wanted = tolerance ? ColourAsHls(*source, colour) : Hls{};
    for (int32_t y = 0; y < source->height; ++y) {
        uint8_t *src = nullptr, *dst = nullptr;
        if (int result = in->load(0, y, source->width - 1, y, &src))
            return result;
        if (int result = out->load(0, y, source->width - 1, y, &dst))
            return result;
        for (int32_t x = 0; x < source->width; ++x) {
            const uint8_t* p = src + static_cast<int64_t>(x) * in->pixelStep;
            bool match =
                tolerance ? WithinTolerance(HlsOf(p), wanted, tolerance) : std::memcmp(p, &colour, compared) == 0;
            dst[x] = match ? 255 : 0;
        }
        if (int result = out->writeBack())
            return result;
    }
    return kErrNone;
}

} // namespace

ErrorCode RasterSelectByColor(Raster* mask, Raster* source, const uint64_t* colour, unsigned tolerance)
{
    if (!mask || !source || !colour)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        std::unique_ptr<Raster> converted;
        Raster* from = source;
        uint64_t wanted = *colour;
        if (source->colorModel() == kColorModelCMYK) {
            if (ErrorCode result = ConvertForSelection(source, *colour, converted))
                return result;
            from = converted.get();
            wanted = from->foreColor;
        }
        return SelectRows(mask, from, wanted, tolerance);
    });
}

uint64_t RasterPooledBytes() { return Pool().total(); }
