// The pipe object that holds pixels: a rectangle of one raster type placed at an origin,
// with resolution, back and fore colours, a palette for the indexed and gray types, the
// placement handles, blend mode and opacity that compositing reads.
#pragma once

#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/RasterLimits.h"
#include "sdk/OxSDK_Raster.h"
#include "sdk/OxSDK_RasterTypes.h"

#include <atomic>
#include <cstdint>

class SharedPixels;
struct PendingPixels;
struct ImagePal;
struct RasterTypeInfo;

// Copy flags.
enum : int {
    kRasterCopyNoPixels = 0x1, // the copy's buffer is left for the caller to fill
};

// Allocation flags.
enum : int {
    // The caller writes every byte of the buffer, row padding included, before anything
    // reads it: the buffer is not zeroed first and may hold another raster's old pixels.
    kRasterAllocOverwritten = 0x1,
};

// The address of a raster's pixel buffer. Reading it fills pixels still pending first
// (Raster::deferPixels), so nothing ever sees a buffer whose picture is not made yet.
class PixelAddress {
public:
    PixelAddress() = default;
    PixelAddress(const PixelAddress&) = delete;
    PixelAddress& operator=(const PixelAddress&) = delete;

    operator uint8_t*() const { return m_pending.load(std::memory_order_acquire) ? fillPending() : m_address; }

private:
    friend class Raster;
    uint8_t* fillPending() const;

    uint8_t* m_address = nullptr;
    mutable std::atomic<PendingPixels*> m_pending{nullptr};
};

class Raster : public PipeObj {
public:
    Raster(int32_t width, int32_t height, RasterType rasterType, int allocFlags = 0);
    explicit Raster(const RasterInfo& info);
    // Raster type 0 keeps the source's.
    Raster(const Raster& source, int copyFlags, RasterType rasterType);
    ~Raster() override;
    // Owns its pixels and palette: copies go through the constructor above or clone.
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;

    PipeObj* clone(int copyFlags) const override;
    void dump(std::wstring& text, unsigned dumpFlags, int indent) const override;
    int getOriginX() override { return left; }
    int getOriginY() override { return top; }

    const RasterTypeInfo& typeInfo() const;
    ColorModel colorModel() const;
    uint8_t* pixelAddress(int32_t x, int32_t y) const;
    uint64_t bufferBytes() const { return static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height); }

    // Exchanges the pixel buffers with their pool sizes and memory shares (the caller
    // exchanges the sizes and types that describe them).
    void swapPixelBuffer(Raster& other) noexcept;
    // The maker of this raster vouches that its pixels were never written since they were
    // allocated: a big buffer allocated zero then goes back to the pool known to be zero,
    // and the next raster of its size that wants zero skips clearing it.
    void markPixelsUnwritten();
    // Gives the pixels another type of the same layout (bytes per pixel, row bytes) without
    // touching them, for a caller that rewrites them in place. kErrWrongRasterType when the
    // layouts differ or either type has a palette; the pixel limit's code as a new raster
    // of the type would get it. The raster is unchanged on a refusal.
    ErrorCode retype(RasterType type);
    // The pixels are filled by fill when first read or written, not now (the raster takes
    // the fill, also when it refuses it: a raster without a buffer, or one already pending).
    ErrorCode deferPixels(const RasterPixelFill& fill);
    // The pending fill's user, or null once the pixels are filled (or never were pending).
    void* pendingFillUser() const;
    // Copies position, resolution, handle names, blend mode and opacity.
    void copyPlacement(const Raster& source);
    // colour: a working-form value (5 bytes for the CMYK types).
    ErrorCode fill(const void* colour);
    ErrorCode getPixel(int32_t x, int32_t y, void* colourOut) const;
    ErrorCode setPixel(int32_t x, int32_t y, void* colour, int withAlpha);
    void makePixel(const uint64_t* colour, int index, const void* raw, void* out) const;
    ErrorCode copyAsGrayMask(const Raster& source);
    ErrorCode copyScaledAlpha(const Raster& source, int factor);

    RasterType rasterType = 0;
    int32_t left = 0, top = 0;
    float xDpi = 72.0f, yDpi = 72.0f;
    int32_t bytesPerPixel = 0, bits = 0, samplesPerPixel = 0;
    int32_t rowBytes = 0;
    uint64_t backColor = 0;
    uint64_t foreColor = 0;
    ImagePal* palette = nullptr; // owned
    PixelAddress pixels;         // owned
    wchar_t handleX[kNameRoom] = {};
    wchar_t handleY[kNameRoom] = {};
    wchar_t blend[kNameRoom] = {};
    uint8_t opacity = 255;

private:
    // The bare rasters the public constructors delegate to: once one has run, a body that
    // throws runs the destructor, which frees whatever the body had allocated.
    struct Bare {};
    Raster(Bare, int32_t width, int32_t height) : PipeObj(kPipeObjRaster, width, height) {}
    Raster(Bare, const Raster& source) : PipeObj(source) {}

    void setType(RasterType type);
    void allocatePixels(int allocFlags = 0);
    bool sharePagesOf(const Raster& source);
    void setDefaultColors();
    void setDefaultPalette();
    void release();

    uint64_t m_pooledBytes = 0;       // the size of a big buffer that returns to the pool, else 0
    bool m_mediumBuffer = false;      // a buffer of the medium-size slabs
    bool m_allocatedZero = false;     // a big buffer that was zero when this raster got it
    bool m_unwritten = false;         // markPixelsUnwritten: still as allocated
    RasterMemoryShare m_memoryShare;  // this raster's pixels in the process's raster memory
    SharedPixels* m_shared = nullptr; // owned: pixels whose unwritten pages other rasters share
};

// allocFlags: kRasterAllocOverwritten when the caller writes every byte of the buffer.
ErrorCode RasterCreate(Raster** out, int32_t width, int32_t height, RasterType rasterType, int allocFlags = 0);
ErrorCode RasterCreateFromInfo(Raster** out, const RasterInfo* info);
// allocFlags: kRasterAllocOverwritten when the caller writes every byte of the buffer.
ErrorCode RasterNewFrom(Raster** out, const Raster* source, int32_t width, int32_t height, RasterType rasterType,
                        int allocFlags = 0);
// Fills the record (size first: 49 when the caller's record is smaller than 104).
ErrorCode RasterGetInfo(const Raster* raster, RasterInfo* info);
ErrorCode RasterSetHandleNames(Raster* raster, const wchar_t* handleX, const wchar_t* handleY);
ErrorCode RasterGetRTypeParam(ParamSet* params, int* rasterType, const int* allowed);
uint8_t RasterIsGray(const Raster* raster);
ErrorCode RasterSetAlpha(Raster* raster, uint8_t value);
ErrorCode RasterCopyChannel(Raster* target, const Raster* source, uint8_t targetByte, uint8_t sourceByte);
ErrorCode RasterSelectByColor(Raster* mask, Raster* source, const uint64_t* colour, unsigned tolerance);

// Bytes of freed big pixel buffers the process keeps for the next rasters of their sizes.
uint64_t RasterPooledBytes();

// The colour engine's conversion slot: a colour-converted copy of the source in *out.
typedef int (*ColorConvertFunction)(ParamSet* params, Raster* source, Raster** out, int flag);
// How the engine finds that slot; until the suite registry installs a lookup, the colour
// engine counts as absent and CMYK selections answer 54.
typedef ColorConvertFunction (*ColorEngineLookup)();
void RasterSetColorEngineLookup(ColorEngineLookup lookup);
