// Puts decoded channel rows of a layered document into a raster, one pixel byte at a time,
// and shrinks them on the way when the raster is smaller than the data: an integer box
// filter over whole and partial source pixels, row by row, so the full-size picture is
// never held. Each channel is one pass that starts again at the raster's first row.
#pragma once

#include "sdk/glue/HostCalls.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace layerdeck {

class PsdRowWriter {
public:
    // The pass marker of the alpha plane: outside every byte index of a pixel.
    static constexpr int kPlanePass = 255;

    PsdRowWriter() = default;
    PsdRowWriter(const PsdRowWriter&) = delete;
    PsdRowWriter& operator=(const PsdRowWriter&) = delete;

    // bytesPerSample is the stride of a sample in a decoded row (its first byte is used).
    // 0, or the code of the raster call that failed.
    int Begin(int sourceWidth, int sourceHeight, int bytesPerSample, Raster* target, Raster* alphaPlane);
    // Makes target row r current; row 0 starts the pass of the next channel.
    void NextRow(int r);
    // A row of one channel into byte index of every pixel, inverted when asked; an index
    // the target's pixels do not have is ignored.
    void PutChannel(const uint8_t* row, int byteIndex, bool invert);
    // A row of 1-bit samples, most significant bit first, as indexes 0 and 1.
    void PutBitmapRow(const uint8_t* row);
    // A row into the alpha plane (nothing without one).
    void PutAlphaRow(const uint8_t* row);

    bool hasAlpha() const { return m_hasAlpha; }
    int samplesPerPixel() const { return m_samples; }

private:
    struct Window {
        oxsdk::RasterSegHolder segment;
        uint8_t* first = nullptr;
        ptrdiff_t step = 0;
        int bytesPerPixel = 1;
    };
    static int OpenWindow(Raster* raster, Window& window, int width, int height);

    void Deliver(int pass);
    void AccumulateRow(int pass);
    void Emit(int pass, const uint8_t* row, int targetRow, bool fromAccumulator);
    void ShrinkAcross(uint8_t* row) const;
    void SampleAcross(uint8_t* row) const;

    int m_sourceWidth = 0, m_sourceHeight = 0, m_bytesPerSample = 1;
    int m_targetWidth = 0, m_targetHeight = 0;
    Window m_target, m_plane;
    bool m_hasAlpha = false, m_indexed = false, m_scaling = false, m_havePlane = false;
    int m_samples = 1;
    int m_row = 0;       // target row of the pass (without scaling, of the channel)
    int m_sourceRow = 0; // source rows the pass has taken
    std::vector<uint8_t> m_buffer;
    std::vector<uint32_t> m_sums;
    int m_pass = -1;
    int64_t m_owed = 0;
    uint32_t m_weight = 0;
};

} // namespace layerdeck
