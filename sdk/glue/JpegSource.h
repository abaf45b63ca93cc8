// The JPEG file behind a loaded picture, for writers that can take the file as it is (a
// PDF's DCT picture) instead of encoding the pixels again: the JPEG reader attaches the
// file's bytes with a digest of the pixels they decoded to, and a writer takes them only
// while the raster still holds exactly those pixels, so any change made since the load,
// by whatever command, has the picture encoded again.
#pragma once

#include "sdk/OxSDK_MediaSuites.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace oxsdk {

// The attachment's name on the raster.
constexpr const wchar_t* kJpegSourceAttachment = L"jpegsource";

// Files up to this size are kept beside their picture.
constexpr size_t kJpegSourceLimit = size_t(64) << 20;

// Whether the JPEG stream can stand as it is for its pixels elsewhere: sequential Huffman
// coding (baseline or extended), 8-bit samples, 1 or 3 components and no Adobe colour
// transform marker; its size and components then. The markers are walked to the first scan.
bool PassableJpeg(const uint8_t* bytes, size_t size, int* width, int* height, int* components);

// The digest of a raster's pixels taken row by row, top to bottom: each row's bytes in the
// raster's own type (rowBytes of them), with its size and type.
class PixelDigest {
public:
    PixelDigest(int width, int height, int type, size_t rowBytes);
    void addRow(const uint8_t* row);
    uint64_t value() const;

private:
    static constexpr size_t kLanes = 8;
    uint64_t m_lanes[kLanes];
    size_t m_rowBytes;
};

// The raster's PixelDigest; false when its pixels cannot be read.
bool RasterDigest(Raster* raster, uint64_t* digest);

// After a load: attaches the file's bytes to the raster when they can stand for it (a
// passable JPEG of the raster's size whose components match its type: grey or RGB).
// digest: the raster's digest as its decoder took it while it wrote the rows, so the
// pixels need no pass of their own; null has it taken now.
void AttachJpegSource(Raster* raster, std::vector<uint8_t> bytes, const uint64_t* digest = nullptr);

// A file kept beside its picture, and the digest of the pixels it decodes to once known.
// A raster whose pixels are still pending (decoded on first use) holds exactly them.
struct KeptJpeg {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::atomic<bool> known{false};
    std::atomic<uint64_t> digest{0};
    const void* fillUser = nullptr; // the user of the pending fill that decodes this file
};

// After a check-only load whose pixels the host fills when first wanted (the PixelFill
// suite): attaches the file as AttachJpegSource does, its digest left for the fill to give.
// Null when the file cannot stand for the raster (then nothing is attached).
std::shared_ptr<KeptJpeg> AttachPendingJpegSource(Raster* raster, std::vector<uint8_t> bytes);

// At a save: the attached file when the raster's pixels are still the ones it decodes to
// (pending, or with its digest), else null.
std::shared_ptr<const std::vector<uint8_t>> UnchangedJpegSource(Raster* raster);

} // namespace oxsdk
