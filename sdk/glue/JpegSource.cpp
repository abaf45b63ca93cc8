/*
 * Keeps a JPEG's own bytes attached to the raster decoded from them and hands them back only while
 * the pixels are unchanged. Attaching first walks the file's markers and compares its size and
 * components with the raster, then gives the host a holder around a shared KeptJpeg, with
 * callbacks that copy and free the holder. The digest is stored at once, or later through the
 * returned KeptJpeg when the pixels are still to be decoded. A request for the bytes succeeds if
 * that pending fill is still in place, or if a fresh digest equals the stored one.
 */
#include "sdk/glue/JpegSource.h"

#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <cstring>

namespace oxsdk {

namespace {

// The attachment's payload. A copy shares the same KeptJpeg, so a digest stored after the copy was
// made is seen through both.
struct JpegSource {
    std::shared_ptr<KeptJpeg> kept;
};

void* CopySource(void* item) { return new JpegSource(*static_cast<JpegSource*>(item)); }
// Drops one reference only; the file's bytes live on while another copy, or a caller of
// UnchangedJpegSource, still holds them.
void FreeSource(void* item) { delete static_cast<JpegSource*>(item); }

// Each step can be undone (xor, multiplication by an odd number, xor with a right shift), so from
// the same lane value two different words never give the same result.
uint64_t Mix(uint64_t lane, uint64_t word)
{
    lane ^= word;
    lane *= 0x9E3779B97F4A7C15ull;
    return lane ^ (lane >> 29);
}

} // namespace

bool PassableJpeg(const uint8_t* bytes, size_t size, int* width, int* height, int* components)
{
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    // Set once an acceptable frame header has been read. A scan before it, or a second frame
    // header, makes the file fail.
    bool frame = false;
    size_t at = 2;
    // Four bytes are needed for the marker and the length that follows it.
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF)
            return false;
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) { // fill byte
            // Moves on by one byte only, since the next 0xFF may be the one that starts the
            // marker.
            ++at;
            continue;
        }
        // The big-endian length counts its own two bytes but not the marker: 00 11 is 17, so the
        // segment ends 19 bytes after at.
        const size_t length = size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        const uint8_t* body = bytes + at + 4;
        if (marker == 0xDA) // the first scan: everything that sets its meaning came before it
            return frame;
        if (marker == 0xC0 || marker == 0xC1) {
            // Two length bytes and six of body: sample precision, height, width and component
            // count. Anything shorter would have body[5] read outside the segment.
            if (frame || length < 8)
                return false;
            *height = int(body[1]) << 8 | body[2];
            *width = int(body[3]) << 8 | body[4];
            *components = body[5];
            // Each component takes three more bytes, so the length must be at least 11 for grey
            // and 17 for three components. The outputs are already written here and mean something
            // only when the function answers true.
            if (body[0] != 8 || *width == 0 || *height == 0 || (*components != 1 && *components != 3) ||
                length < size_t(8 + 3 * *components))
                return false;
            frame = true;
        } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // C4, C8 and CC lie in the same range but aren't frame headers, so they are stepped
            // over like other segments.
            return false; // progressive, lossless or arithmetic coding
        } else if (marker == 0xEE && length >= 7 && std::memcmp(body, "Adobe", 5) == 0) {
            return false; // the colour transform it names is not every reader's default
        }
        at += 2 + length;
    }
    // The bytes ran out before any scan began.
    return false;
}

// Eight independent lanes, eight bytes each at a time: a lane's multiply waits for its
// last, so fewer lanes leave the digest slower than memory.
PixelDigest::PixelDigest(int width, int height, int type, size_t rowBytes)
    : m_lanes{0x243F6A8885A308D3ull ^ uint64_t(width),
              0x13198A2E03707344ull ^ uint64_t(height),
              0xA4093822299F31D0ull ^ uint64_t(type),
              0x082EFA98EC4E6C89ull,
              0x452821E638D01377ull,
              0xBE5466CF34E90C6Cull,
              0xC0AC29B7C97C50DDull,
              0x3F84D5B5B5470917ull},
      m_rowBytes(rowBytes)
{
}

void PixelDigest::addRow(const uint8_t* row)
{
    size_t x = 0;
    // Each round feeds word 0 to lane 0, word 1 to lane 1 and so on. The lanes carry over from row
    // to row, so the order of the rows counts.
    for (; x + 64 <= m_rowBytes; x += 64) {
        uint64_t words[kLanes];
        // Copied because a row need not be aligned for 64-bit reads.
        std::memcpy(words, row + x, 64);
        for (size_t lane = 0; lane < kLanes; ++lane)
            m_lanes[lane] = Mix(m_lanes[lane], words[lane]);
    }
    // The tail goes in byte by byte with its position above the value. In a row of 70 bytes, bytes
    // 64 to 69 go to lanes 0 to 5, and a 5 at position 64 is mixed in as 64 * 256 + 5 = 16389.
    for (; x < m_rowBytes; ++x)
        m_lanes[x % kLanes] = Mix(m_lanes[x % kLanes], row[x] | uint64_t(x) << 8);
}

uint64_t PixelDigest::value() const
{
    // Folds the lanes in a fixed order into a local, leaving them as they were.
    uint64_t all = m_lanes[0];
    for (size_t lane = 1; lane < kLanes; ++lane)
        all = Mix(all, m_lanes[lane]);
    return all;
}

bool RasterDigest(Raster* raster, uint64_t* digest)
{
    RasterInfo info{};
    info.size = sizeof info;
    if (CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &info) != kErrNone)
        return false;
    const int type = CallForValue(&OxSDK_RasterSuite::GetType, 0, raster);
    // Must live until the last row is read, since first points into its window. It also gives the
    // segment back on each early return.
    RasterSegHolder segment;
    constexpr int kRead = 0x01;
    if (CallForCode(&OxSDK_RasterSuite::SegNew, raster, kRead, 0, &segment.reset()) != kErrNone || !segment)
        return false;
    RasterRect rect{info.left, info.top, info.right, info.bottom};
    RasterSegInfo window{};
    window.size = sizeof window;
    uint8_t* first = nullptr;
    if (CallForCode(&OxSDK_RasterSuite::SegGetRect, segment.get(), &rect, &window, &first) != kErrNone || !first ||
        !window.typeInfo)
        return false;
    const int width = info.right - info.left, height = info.bottom - info.top;
    // Only the bytes of the pixels are digested; any padding up to rowStep stays out, as its
    // content says nothing about the picture.
    PixelDigest pixels(width, height, type, size_t(width) * size_t(window.typeInfo->bytesPerPixel));
    for (int y = 0; y < height; ++y)
        pixels.addRow(first + window.rowStep * y);
    *digest = pixels.value();
    return true;
}

namespace {

// Whether the file can stand for the raster: a passable JPEG of its size whose components
// match its type (grey or RGB).
bool StandsFor(Raster* raster, const std::vector<uint8_t>& bytes)
{
    int width = 0, height = 0, components = 0;
    if (!raster || bytes.size() > kJpegSourceLimit ||
        !PassableJpeg(bytes.data(), bytes.size(), &width, &height, &components))
        return false;
    // If GetSize can't be called these stay 0 and match nothing, because PassableJpeg refuses a
    // width or height of 0.
    int rasterWidth = 0, rasterHeight = 0;
    CallForValue(&OxSDK_RasterSuite::GetSize, 0, AsPipeObj(raster), &rasterWidth, &rasterHeight);
    const int type = CallForValue(&OxSDK_RasterSuite::GetType, 0, raster);
    return width == rasterWidth && height == rasterHeight &&
           type == (components == 1 ? int(kRasterTypeGray8) : int(kRasterTypeRGB24));
}

std::shared_ptr<KeptJpeg> Attach(Raster* raster, std::vector<uint8_t> bytes)
{
    auto kept = std::make_shared<KeptJpeg>();
    kept->bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    auto source = std::make_unique<JpegSource>(JpegSource{kept});
    if (CallForCode(&OxSDK_PipeObjSuite::SetAttachment, AsPipeObj(raster), kJpegSourceAttachment,
                    static_cast<void*>(source.get()), CopySource, FreeSource) != kErrNone)
        return nullptr;
    // The host owns the holder from here and frees it through FreeSource. Until the call has
    // succeeded the unique_ptr keeps it, so a refusal frees it here.
    source.release();
    return kept;
}

} // namespace

void AttachJpegSource(Raster* raster, std::vector<uint8_t> bytes, const uint64_t* digest)
{
    // The cheap checks come first, so a file that can't be used costs no pass over the pixels.
    if (!StandsFor(raster, bytes))
        return;
    uint64_t value = 0;
    if (digest)
        value = *digest;
    else if (!RasterDigest(raster, &value))
        return;
    if (std::shared_ptr<KeptJpeg> kept = Attach(raster, std::move(bytes))) {
        // The digest is stored before known is set, so a reader that sees known as true also sees
        // the digest.
        kept->digest.store(value);
        kept->known.store(true);
    }
}

std::shared_ptr<KeptJpeg> AttachPendingJpegSource(Raster* raster, std::vector<uint8_t> bytes)
{
    // known stays false in the result, so until a digest is stored and known is set,
    // UnchangedJpegSource accepts the file only through its pending fill.
    return StandsFor(raster, bytes) ? Attach(raster, std::move(bytes)) : nullptr;
}

std::shared_ptr<const std::vector<uint8_t>> UnchangedJpegSource(Raster* raster)
{
    const auto* source = static_cast<const JpegSource*>(
        CallForValue(&OxSDK_PipeObjSuite::GetAttachment, nullptr, AsPipeObj(raster), kJpegSourceAttachment));
    if (!source || !source->kept || !source->kept->bytes)
        return nullptr;
    const KeptJpeg& kept = *source->kept;
    // Still pending with this file's fill: the pixels are its picture, untouched.
    const void* pending = CallForValue(&OxSDK_PixelFillSuite::Pending, static_cast<void*>(nullptr), raster);
    // Comparing the user matters: a fill pending for something else says nothing about this file.
    if (pending && pending == kept.fillUser)
        return kept.bytes;
    uint64_t digest = 0;
    // known is tested first, which spares the pass over the pixels when there is nothing to
    // compare with.
    if (!kept.known.load() || !RasterDigest(raster, &digest) || digest != kept.digest.load())
        return nullptr;
    return kept.bytes;
}

} // namespace oxsdk
