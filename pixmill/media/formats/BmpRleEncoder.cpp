#include "pixmill/media/formats/BmpRleEncoder.h"

#include <algorithm>

namespace {

constexpr size_t kMaxEncodedRun = 4; // runs this long always become encoded runs

size_t EqualRun(const uint8_t* units, size_t at, size_t end, size_t most)
{
    size_t run = 1;
    while (at + run < end && run < most && units[at + run] == units[at])
        ++run;
    return run;
}

} // namespace

BmpRleEncoder::BmpRleEncoder(int32_t width, bool fourBit)
    : m_width(width), m_fourBit(fourBit), m_maxUnits(fourBit ? 127 : 255)
{
    m_out.reserve(2 * static_cast<size_t>(width) + 16);
    m_piecewise.reserve(2 * static_cast<size_t>(width) + 16);
}

const std::vector<uint8_t>& BmpRleEncoder::encodeRow(const uint8_t* row, bool last)
{
    m_out.clear();
    // An odd 4-bit width leaves a last byte with one pixel: it is coded on its own, so
    // no run claims the pad nibble as a pixel of the row.
    size_t units = m_fourBit ? static_cast<size_t>(m_width) / 2 : static_cast<size_t>(m_width);
    size_t pending = 0;
    size_t at = 0;
    while (at < units) {
        size_t run = EqualRun(row, at, units, m_maxUnits);
        if (run >= kMaxEncodedRun) {
            flushPending(row + pending, at - pending);
            writeRun(run, row[at], m_out);
            pending = at + run;
        }
        at += run;
    }
    flushPending(row + pending, units - pending);
    if (m_fourBit && (m_width & 1)) {
        m_out.push_back(1);
        m_out.push_back(row[units]);
    }
    m_out.push_back(0);
    m_out.push_back(last ? 1 : 0);
    return m_out;
}

void BmpRleEncoder::flushPending(const uint8_t* units, size_t count)
{
    if (count == 0)
        return;
    m_piecewise.clear();
    writePiecewise(units, count, m_piecewise);
    size_t absoluteBytes = 2 + count + (count & 1);
    if (count <= m_maxUnits && pixels(count) >= 3 && absoluteBytes < m_piecewise.size())
        writeAbsolute(units, count, m_out);
    else
        m_out.insert(m_out.end(), m_piecewise.begin(), m_piecewise.end());
}

// Runs of two or three equal units as encoded runs, the single units between them as
// encoded runs of one (one or two of them) or absolute runs (three or more).
void BmpRleEncoder::writePiecewise(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const
{
    size_t singles = 0;
    size_t at = 0;
    while (at < count) {
        size_t run = EqualRun(units, at, count, m_maxUnits);
        if (run >= 2) {
            writeSingles(units + singles, at - singles, out);
            writeRun(run, units[at], out);
            singles = at + run;
        }
        at += run;
    }
    writeSingles(units + singles, count - singles, out);
}

void BmpRleEncoder::writeSingles(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const
{
    while (count >= 3) {
        size_t chunk = std::min(count, m_maxUnits);
        // A chunk never leaves one or two units that an absolute run cannot take alone.
        if (count - chunk > 0 && count - chunk < 3)
            chunk -= 3 - (count - chunk);
        writeAbsolute(units, chunk, out);
        units += chunk;
        count -= chunk;
    }
    for (size_t i = 0; i < count; ++i)
        writeRun(1, units[i], out);
}

void BmpRleEncoder::writeRun(size_t count, uint8_t unit, std::vector<uint8_t>& out) const
{
    out.push_back(static_cast<uint8_t>(pixels(count)));
    out.push_back(unit);
}

void BmpRleEncoder::writeAbsolute(const uint8_t* units, size_t count, std::vector<uint8_t>& out) const
{
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(pixels(count)));
    out.insert(out.end(), units, units + count);
    if (count & 1)
        out.push_back(0);
}
