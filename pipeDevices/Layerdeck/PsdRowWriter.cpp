/*
 * Takes decoded rows one at a time and lands them in the target raster or the alpha plane. Begin
 * must come first, as it opens the windows and sizes the buffers, and NextRow(0) opens a channel's
 * pass. At full size a row goes to target row m_row; when shrinking, it passes through m_buffer
 * and Deliver to AccumulateRow, which sums rows in m_sums until Emit can divide them out. These
 * buffers are shared, so while shrinking one channel has to be finished before the next begins.
 */
#include "pipeDevices/Layerdeck/PsdRowWriter.h"

#include <algorithm>
#include <cstring>

namespace layerdeck {

namespace {
constexpr int kSegWrite = 0x02;
constexpr int kOwnType = 0;
} // namespace

int PsdRowWriter::OpenWindow(Raster* raster, Window& window, int width, int height)
{
    const RasterTypeInfo* type = nullptr;
    oxsdk::CallForValue(&OxSDK_RasterSuite::GetTypeInfo, 0, raster, &type);
    window.bytesPerPixel = type ? type->bytesPerPixel : 1;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, kSegWrite, kOwnType, &window.segment.reset());
    RasterSegInfo info{};
    info.size = sizeof info;
    // Segments take the raster's own coordinates: a layer's start at its origin.
    RasterInfo bounds{};
    bounds.size = sizeof bounds;
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, raster, &bounds);
    const RasterRect rect{bounds.left, bounds.top, bounds.left + width, bounds.top + height};
    if (code == kErrNone)
        code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, window.segment.get(), &rect, &info, &window.first);
    window.step = info.rowStep;
    // A call that succeeds but leaves first null counts as out of memory, so after kErrNone the
    // Put methods use first unchecked.
    return code != kErrNone ? code : window.first ? kErrNone : static_cast<int>(kErrInsufficientMemory);
}

int PsdRowWriter::Begin(int sourceWidth, int sourceHeight, int bytesPerSample, Raster* target, Raster* alphaPlane)
{
    RasterInfo info{};
    info.size = sizeof info;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::GetInfo, target, &info);
    if (code != kErrNone)
        return code;
    m_sourceWidth = sourceWidth;
    m_sourceHeight = sourceHeight;
    m_bytesPerSample = bytesPerSample;
    // A raster larger than the data gets just its upper left part filled; nothing is enlarged.
    m_targetWidth = std::min(info.right - info.left, sourceWidth);
    m_targetHeight = std::min(info.bottom - info.top, sourceHeight);
    const RasterTypeInfo* type = info.typeInfo;
    m_samples = type ? type->samplesPerPixel : 1;
    m_hasAlpha = type && (type->alphaByte >= 0 || info.rasterType == kRasterTypeRGBA16);
    m_indexed = info.rasterType == kRasterTypePal8;
    m_scaling = m_targetWidth < sourceWidth || m_targetHeight < sourceHeight;
    if ((code = OpenWindow(target, m_target, info.right - info.left, info.bottom - info.top)) != kErrNone)
        return code;
    m_havePlane = alphaPlane != nullptr;
    if (m_havePlane && (code = OpenWindow(alphaPlane, m_plane, m_targetWidth, m_targetHeight)) != kErrNone)
        return code;
    m_buffer.assign(size_t(sourceWidth), 0);
    if (m_scaling)
        m_sums.assign(size_t(m_targetWidth), 0);
    return kErrNone;
}

void PsdRowWriter::NextRow(int r)
{
    m_row = r;
    if (r == 0) {
        // An impossible pass number makes AccumulateRow start afresh even when the next channel
        // has the same byte index as the last.
        m_pass = -1;
        m_sourceRow = 0;
    }
}

void PsdRowWriter::PutChannel(const uint8_t* row, int byteIndex, bool invert)
{
    if (byteIndex < 0 || byteIndex >= m_samples)
        return;
    const uint8_t flip = invert ? 0xFF : 0;
    if (!m_scaling) {
        // Straight into the pixels: the common case, without a copy.
        if (m_row < m_targetHeight) {
            uint8_t* out = m_target.first + m_target.step * m_row + byteIndex;
            const int bpp = m_target.bytesPerPixel, bps = m_bytesPerSample;
            for (int x = 0; x < m_targetWidth; ++x)
                out[x * bpp] = row[x * bps] ^ flip;
        }
        // Counted past the last target row as well, so surplus rows fail the test above instead of
        // landing outside the window.
        ++m_row;
        return;
    }
    for (int x = 0; x < m_sourceWidth; ++x)
        m_buffer[size_t(x)] = row[x * m_bytesPerSample] ^ flip;
    Deliver(byteIndex);
}

void PsdRowWriter::PutBitmapRow(const uint8_t* row)
{
    // Sample 10, for example, is bit 5 of byte 1: 10 >> 3 is 1 and 7 - (10 & 7) is 5.
    for (int x = 0; x < m_sourceWidth; ++x)
        m_buffer[size_t(x)] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    Deliver(0);
}

void PsdRowWriter::PutAlphaRow(const uint8_t* row)
{
    if (!m_havePlane)
        return;
    for (int x = 0; x < m_sourceWidth; ++x)
        m_buffer[size_t(x)] = row[x * m_bytesPerSample];
    Deliver(kPlanePass);
}

void PsdRowWriter::Deliver(int pass)
{
    if (!m_scaling) {
        if (m_row < m_targetHeight)
            Emit(pass, m_buffer.data(), m_row, false);
        ++m_row;
        return;
    }
    AccumulateRow(pass);
}

void PsdRowWriter::Emit(int pass, const uint8_t* row, int targetRow, bool fromAccumulator)
{
    const Window& window = pass == kPlanePass ? m_plane : m_target;
    uint8_t* out = window.first + window.step * targetRow + (pass == kPlanePass ? 0 : pass);
    const int bpp = window.bytesPerPixel;
    if (fromAccumulator) {
        for (int x = 0; x < m_targetWidth; ++x)
            out[x * bpp] = static_cast<uint8_t>(m_sums[size_t(x)] / m_weight);
        return;
    }
    for (int x = 0; x < m_targetWidth; ++x)
        out[x * bpp] = row[x];
}

// Target pixel j covers source units [j S, (j + 1) S), source pixel i covers [i T, (i + 1) T):
// the weighted mean of what it covers, in place (the first source of j is never left of j).
void PsdRowWriter::ShrinkAcross(uint8_t* row) const
{
    const uint64_t S = uint64_t(m_sourceWidth), T = uint64_t(m_targetWidth);
    if (S == T)
        return;
    // With S = 5 and T = 2, pixel 0 is (2 a + 2 b + c) / 5 for the first three sources a, b and c;
    // pixel 1 takes the other half of c and the two sources after it. The weights of a pixel add
    // up to S.
    for (uint64_t j = 0; j < T; ++j) {
        const uint64_t start = j * S, end = start + S;
        const uint64_t first = start / T, last = (end - 1) / T;
        uint64_t sum;
        if (first == last) {
            sum = uint64_t(row[first]) * S;
        } else {
            sum = uint64_t(row[first]) * ((first + 1) * T - start);
            for (uint64_t i = first + 1; i < last; ++i)
                sum += uint64_t(row[i]) * T;
            sum += uint64_t(row[last]) * (end - last * T);
        }
        row[j] = static_cast<uint8_t>(sum / S);
    }
}

// Palette indexes are not averaged (a mean of two indexes is an unrelated colour): each
// target pixel takes the source pixel at its centre.
void PsdRowWriter::SampleAcross(uint8_t* row) const
{
    const uint64_t S = uint64_t(m_sourceWidth), T = uint64_t(m_targetWidth);
    // S = 5 and T = 2 pick sources 1 and 3. The index read is never below j, so working in place
    // overwrites nothing still needed.
    for (uint64_t j = 0; j < T && S != T; ++j)
        row[j] = row[(j * S + S / 2) / T];
}

void PsdRowWriter::AccumulateRow(int pass)
{
    const int64_t SH = m_sourceHeight, TH = m_targetHeight;
    if (pass != m_pass) {
        m_pass = pass;
        m_row = 0;
        m_sourceRow = 0;
        std::fill(m_sums.begin(), m_sums.end(), 0u);
        m_weight = 0;
        // What the open target row still lacks, in units where a source row is TH thick and a
        // target row SH.
        m_owed = SH;
    }
    const int sourceRow = m_sourceRow++;
    // The source has at least as many rows as the target, so a source row holds the centre of one
    // target row at most and a single test is enough.
    if (m_indexed && pass != kPlanePass) {
        // The target row whose centre lies in this source row takes it.
        if (m_row < TH && (int64_t(m_row) * SH + SH / 2) / TH == sourceRow) {
            SampleAcross(m_buffer.data());
            Emit(pass, m_buffer.data(), m_row++, false);
        }
        return;
    }
    ShrinkAcross(m_buffer.data());
    auto add = [this](int64_t weight) {
        for (int x = 0; x < m_targetWidth; ++x)
            m_sums[size_t(x)] += uint32_t(m_buffer[size_t(x)]) * uint32_t(weight);
        m_weight += uint32_t(weight);
    };
    // With SH = 5 and TH = 2 the first target row takes weights 2, 2 and 1; the third source row's
    // other 1 is carried into the second target row, which then adds 2 and 2.
    add(m_owed >= TH ? TH : m_owed);
    m_owed -= TH;
    if (m_owed > 0)
        return;
    if (m_row < TH)
        Emit(pass, nullptr, m_row, true);
    ++m_row;
    std::fill(m_sums.begin(), m_sums.end(), 0u);
    m_weight = 0;
    // The rest of this source row, less than TH, opens the next target row; m_buffer still holds
    // the shrunken row.
    if (m_owed < 0)
        add(-m_owed);
    m_owed += SH;
}

} // namespace layerdeck
