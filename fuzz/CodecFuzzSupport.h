// Shared by the fuzz targets of the JPEG, PNG and TIFF device's codecs, which run without
// the engine: the input is a source in memory, frames go to plain memory (capped like the
// host's raster limits would), and every frame decoded whole is encoded again.
#pragma once

#include "fuzz/FuzzInput.h"
#include "pipeDevices/Rasterloom/Codec.h"

#include <cstring>
#include <vector>

namespace codecfuzz {

// Frames larger than this are refused as the host's memory limit would refuse them.
inline constexpr uint64_t kFrameBytes = 16u << 20;

struct Memory {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

inline RlSource MemorySource(Memory& memory)
{
    RlSource source{};
    source.user = &memory;
    source.read = [](void* user, void* bytes, size_t count) {
        auto* m = static_cast<Memory*>(user);
        size_t got = count < m->size - m->at ? count : m->size - m->at;
        std::memcpy(bytes, m->data + m->at, got);
        m->at += got;
        return got;
    };
    source.seek = [](void* user, int64_t offset) {
        auto* m = static_cast<Memory*>(user);
        if (offset < 0 || uint64_t(offset) > m->size)
            return -1;
        m->at = size_t(offset);
        return 0;
    };
    source.tell = [](void* user) { return int64_t(static_cast<Memory*>(user)->at); };
    source.size = [](void* user) { return int64_t(static_cast<Memory*>(user)->size); };
    return source;
}

// Decoded frames, kept for encoding.
struct Frames {
    RlFrameFacts facts{};
    std::vector<uint8_t> pixels;
    int begun = 0, ended = 0;

    RlTarget Target()
    {
        return RlTarget{this,
                        [](void* user, const RlFrameFacts* facts, uint8_t** first, ptrdiff_t* step) {
                            auto* self = static_cast<Frames*>(user);
                            fuzz::Check(facts->width > 0 && facts->height > 0, "a frame has a size");
                            const int bytes = facts->pixels == RlPixelsGray8 || facts->pixels == RlPixelsPal8 ? 1 : 4;
                            const uint64_t total = uint64_t(facts->width) * uint64_t(facts->height) * bytes;
                            if (total > kFrameBytes)
                                return int(kErrRasterMemoryLimit);
                            self->facts = *facts;
                            self->facts.icc = nullptr;
                            self->pixels.assign(size_t(total), 0);
                            *first = self->pixels.data();
                            *step = ptrdiff_t(facts->width) * bytes;
                            ++self->begun;
                            return int(kErrNone);
                        },
                        [](void* user) {
                            ++static_cast<Frames*>(user)->ended;
                            return int(kErrNone);
                        },
                        nullptr};
    }

    // The last frame as the encoders take it.
    RlImage Image() const
    {
        RlImage image{};
        image.width = facts.width;
        image.height = facts.height;
        image.pixels = facts.pixels;
        image.firstRow = pixels.data();
        image.rowStep =
            ptrdiff_t(facts.width) * (facts.pixels == RlPixelsGray8 || facts.pixels == RlPixelsPal8 ? 1 : 4);
        image.paletteCount = facts.paletteCount;
        image.palette = facts.palette;
        image.transparentIndex = -1;
        image.xDpi = facts.xDpi;
        image.yDpi = facts.yDpi;
        return image;
    }
};

inline RlSink NullSink()
{
    return RlSink{nullptr, [](void*, const void*, size_t count) { return count; }};
}

inline RlLimits FuzzLimits() { return RlLimits{256u << 20, 1u << 20, nullptr}; }

// A decode's promises: success means every frame begun was finished; a failure says why.
inline void CheckDecode(int code, const RlError& error, const Frames& frames)
{
    if (code == kErrNone) {
        fuzz::Check(frames.begun > 0 && frames.begun == frames.ended, "a good file gave whole frames");
    } else {
        fuzz::Check(error.message[0] != 0, "a failure carries a message");
    }
}

// Encodes a decoded frame both ways; each must succeed (PNG refuses CMYK by design).
inline void EncodeAgain(const Frames& frames)
{
    RlImage image = frames.Image();
    RlSink sink = NullSink();
    RlError error{};
    RlJpegOptions jpeg{};
    jpeg.quality = 50;
    jpeg.optimize = 1;
    // JPEG holds sides of at most 65500 pixels; a taller or wider frame is refused, with a reason.
    constexpr int kJpegLargestSide = 65500;
    const int jpegCode = RlJpegEncode(&sink, &image, &jpeg, &error);
    if (image.width <= kJpegLargestSide && image.height <= kJpegLargestSide)
        fuzz::Check(jpegCode == kErrNone, "a decoded frame encodes as JPEG");
    else
        fuzz::Check(jpegCode != kErrNone && error.message[0] != 0,
                    "a frame too large for JPEG is refused with a reason");
    RlPngOptions png{};
    png.compressionLevel = 1;
    if (image.pixels != RlPixelsKymc)
        fuzz::Check(RlPngEncode(&sink, &image, &png, &error) == kErrNone, "a decoded frame encodes as PNG");
}

} // namespace codecfuzz
