// The variable-length-code LZW of GIF image data, both ways, on memory only: codes packed
// least significant bit first, sizes from the minimum + 1 up to 12 bits, no early change.
// Knows nothing of the engine, so the fuzz target and the tests can drive it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gif {

// Decodes the data bytes of one image (the sub-blocks' contents joined, without their
// length bytes) into at most pixelCount bytes; *written tells how many it wrote. Truncated
// or damaged data ends the decoding early and leaves the pixels it did not reach as they
// were. Answers 0, or 6 when the first code is above the clear code.
int LzwDecode(const uint8_t* data, size_t size, int minimumCodeSize, uint8_t* pixels, size_t pixelCount,
              size_t* written);

// The encoder keeps its tables and output buffer between frames.
class LzwEncoder {
public:
    // Encodes the pixels (each below 2^minimumCodeSize) as data sub-blocks of at most 255
    // bytes followed by the 0 terminator, into output(). A minimum of 1 is raised to 2.
    void encode(const uint8_t* pixels, size_t count, int minimumCodeSize);
    const std::vector<uint8_t>& output() const { return m_out; }

private:
    void reset();
    void put(unsigned code);
    void flushBlock();

    // Open addressing over (prefix code, byte) → code, each slot holding the pair in its
    // high 20 bits and the code in its low 12; 0 is a free slot (no code below 6 is added).
    static constexpr unsigned kSlots = 1u << 13;
    std::vector<uint32_t> m_slots;
    unsigned m_clear = 0, m_next = 0, m_size = 0, m_limit = 0, m_minimum = 0;
    uint32_t m_bits = 0;
    unsigned m_bitCount = 0;
    uint8_t m_block[256] = {};
    unsigned m_blockBytes = 0;
    std::vector<uint8_t> m_out;
};

} // namespace gif
