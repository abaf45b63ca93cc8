// The variable-length-code LZW of GIF image data, both ways, on memory only: codes packed
// least significant bit first, sizes from the minimum + 1 up to 12 bits, no early change.
// Knows nothing of the engine, so the fuzz target and the tests can drive it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace gif {

// Where decoded pixels go: in order, a piece at a time, so a caller keeps only the part of
// an image it shows and no buffer of the image's declared size is needed.
class LzwPixelSink {
public:
    virtual void put(const uint8_t* pixels, size_t count) = 0;

protected:
    ~LzwPixelSink() = default;
};

// Decodes the data bytes of one image (the sub-blocks' contents joined, without their
// length bytes), handing at most pixelCount pixels to the sink; *written tells how many it
// handed on. Truncated or damaged data ends the decoding early. Answers 0, or 6 when the
// first code is above the clear code.
int LzwDecode(const uint8_t* data, size_t size, int minimumCodeSize, size_t pixelCount, LzwPixelSink& sink,
              size_t* written);

// The same, keeping its code table and output window between images.
class LzwDecoder {
public:
    LzwDecoder();
    ~LzwDecoder();
    LzwDecoder(const LzwDecoder&) = delete;
    LzwDecoder& operator=(const LzwDecoder&) = delete;
    int decode(const uint8_t* data, size_t size, int minimumCodeSize, size_t pixelCount, LzwPixelSink& sink,
               size_t* written);

private:
    struct Scratch;
    std::unique_ptr<Scratch> m_scratch;
};

// The encoder keeps its code table and code buffer between frames.
class LzwEncoder {
public:
    LzwEncoder() = default;
    LzwEncoder(const LzwEncoder&) = delete;
    LzwEncoder& operator=(const LzwEncoder&) = delete;

    // Encodes the pixels (each below 2^minimumCodeSize) as data sub-blocks of at most 255
    // bytes followed by the 0 terminator, into out. A minimum of 1 is raised to 2. Answers
    // false, with out holding nothing usable, once the data is sure to take more than limit
    // bytes: a caller keeping the smaller of two encodings stops the second early.
    bool encode(const uint8_t* pixels, size_t count, int minimumCodeSize, std::vector<uint8_t>& out,
                size_t limit = SIZE_MAX);

private:
    void clearTable();

    struct FreeTable {
        void operator()(uint16_t* table) const;
    };
    // The code of (prefix code, byte) at (prefix << minimum) | byte, 0 for none (no code
    // below 6 is added): one load a pixel. Allocated zero and touched only where used, so a
    // small palette costs few pages; a reset clears the entries it added, found through
    // m_where.
    std::unique_ptr<uint16_t[], FreeTable> m_table;
    uint32_t m_where[4096] = {};
    // Runs of one byte: the string of n copies of b has the code m_runs[b * 4096 + n] for n
    // from 2 up to m_longestRun[b] (each such code was added extending the one a byte
    // shorter), so a run in the pixels is walked in one step.
    std::unique_ptr<uint16_t[], FreeTable> m_runs;
    uint16_t m_longestRun[256] = {};
    unsigned m_firstAdded = 0, m_endAdded = 0;
    // The codes, packed least significant bit first; sub-blocks are cut at the end.
    std::vector<uint8_t> m_codes;
};

} // namespace gif
