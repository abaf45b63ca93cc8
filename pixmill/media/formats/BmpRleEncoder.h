// Run-length coding of BMP rows: 8-bit rows (one unit = one pixel) and 4-bit rows (one
// unit = one byte = two pixels). Runs of four equal units or more become encoded runs;
// what lies between them is written as one absolute run when that is shorter, else
// piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BmpRleEncoder {
public:
    BmpRleEncoder(int32_t width, bool fourBit);

    // The codes of one row (width index bytes, or (width + 1) / 2 packed bytes), ended by
    // end of line, or end of bitmap for the last row. Counts never reach past the width.
    const std::vector<uint8_t>& encodeRow(const uint8_t* row, bool last);

private:
    size_t pixels(size_t units) const { return m_fourBit ? 2 * units : units; }
    void flushPending(const uint8_t* units, size_t count);
    void writePiecewise(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const;
    void writeSingles(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const;
    void writeRun(size_t count, uint8_t unit, std::vector<uint8_t>& out) const;
    void writeAbsolute(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const;

    int32_t m_width;
    bool m_fourBit;
    size_t m_maxUnits;
    std::vector<uint8_t> m_out;
    std::vector<uint8_t> m_piecewise;
};
