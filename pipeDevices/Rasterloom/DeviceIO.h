// Where the codecs meet the engine: the host's files as codec sources and sinks, frames
// decoded into rasters the host makes (so its raster limits refuse a frame before any pixel
// is decoded), and rasters handed to the encoders in a layout they take.
#pragma once

#include "pipeDevices/Rasterloom/Codec.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/JpegSource.h"

#include <memory>
#include <optional>
#include <vector>

namespace rasterloom {

// The attachment holding the embedded colour profile's bytes as the file carried them: a
// block from the host heap, a 32-bit length and then the bytes. It is shared by copies of
// its object and freed by the host, so it outlives this device.
inline constexpr const wchar_t* kProfileAttachment = L"iccprofile";

// The memory a library may take for its own work (progressive JPEG coefficients, TIFF
// strips, inflated PNG chunks); the frames themselves are the host's rasters.
inline constexpr size_t kLibraryMemory = size_t(1) << 30;
// The largest side any of the three formats can declare and still be loaded.
inline constexpr uint32_t kMaxSide = 1u << 20;

RlLimits DefaultLimits();

// A host file as a codec source or sink; the handle stays the caller's.
RlSource PiffSource(PiffHandle* file);
RlSink PiffSink(PiffHandle* file);

// Collects decoded frames as host rasters.
class FrameCollector {
public:
    FrameCollector();
    ~FrameCollector();
    FrameCollector(const FrameCollector&) = delete;
    FrameCollector& operator=(const FrameCollector&) = delete;

    const RlTarget* target() const { return &m_target; }
    // Has each frame's digest (sdk/glue/JpegSource.h) taken as the decoder writes its rows.
    void takeDigests() { m_target.rows = Rows; }
    // The digest of the last complete frame; null when none was taken.
    const uint64_t* lastDigest() const { return m_hasDigest ? &m_lastDigest : nullptr; }
    size_t frameCount() const { return m_frames.size(); }
    // The next frame's pixels are left to fill, which the host runs when they are first
    // wanted: begin makes its raster without opening it (firstRow null) and end hands the
    // raster the fill. The collector owns fill until then (released when never handed).
    void fillNextLater(const RasterPixelFill& fill);
    // Hands the frames over: one raster alone, several as a track named "main". Null when
    // there are none or the track cannot be made (the code then says why).
    PipeObj* takeObject(int* code);

private:
    static int Begin(void* user, const RlFrameFacts* facts, uint8_t** firstRow, ptrdiff_t* rowStep);
    static int End(void* user);
    static void Rows(void* user, const uint8_t* firstRow, ptrdiff_t rowStep, int32_t count);
    int begin(const RlFrameFacts& facts, uint8_t** firstRow, ptrdiff_t* rowStep);
    int end();

    RlTarget m_target;
    std::vector<Raster*> m_frames; // owned until handed over
    oxsdk::RasterHolder m_current;
    oxsdk::RasterSegHolder m_segment;
    // Host rasters standing for the library's whole-picture arrays while a frame decodes, so
    // the raster limits count them (RlFrameFacts::workArrays).
    oxsdk::RasterHolder m_work[4];
    int32_t m_paletteCount = 0;
    std::optional<oxsdk::PixelDigest> m_digest; // the frame's, while it decodes
    std::optional<RasterPixelFill> m_later;     // the next frame's fill (fillNextLater)
    uint64_t m_lastDigest = 0;
    bool m_hasDigest = false;
};

// Indexes past a palette of count entries become its last entry, as the engine's own
// loaders store them.
void ClampIndexes(uint8_t* firstRow, ptrdiff_t rowStep, int width, int height, int count);

// A raster's pixels as the encoders take them, kept readable while the object lives.
class RasterImage {
public:
    RasterImage() = default;
    ~RasterImage() = default;
    RasterImage(const RasterImage&) = delete;
    RasterImage& operator=(const RasterImage&) = delete;

    // Reads the raster: its own pixels when the encoders take its type, else a converted copy.
    int open(Raster* raster);
    const RlImage& image() const { return m_image; }

private:
    oxsdk::RasterSegHolder m_segment;
    RlImage m_image{};
};

// The raster a save writes: the target itself, or the first raster the save's selection
// picks in it (the first raster when no selection is named).
Raster* RasterToSave(PipeContext* context);

// The profile bytes carried by the raster or by the object it belongs to; null when none.
const uint8_t* CarriedProfile(PipeObj* object, Raster* raster, uint32_t* size);

// Whether a save embeds the profile: the writer's parameter when the script gave it, else
// the format's own default (true), or the colour device's default for the colour model.
struct EmbedChoice {
    bool given;
    bool wanted;
    bool whenNotGiven;
};

// The profile bytes a save embeds: with the colour device, the object's embedded profile
// (after a conversion, the destination); without it, the bytes the load carried. Empty when
// none is embedded.
std::vector<uint8_t> ProfileToEmbed(PipeObj* object, Raster* raster, const EmbedChoice& choice);

} // namespace rasterloom
