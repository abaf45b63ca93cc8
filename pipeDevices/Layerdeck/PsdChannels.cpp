/*
 * Decodes planar channel data, raw or PackBits, into a raster. Both public functions go through
 * Decode, which builds a ChannelDecoder for one range and turns its thrown codes into return
 * values. The decoder's run fixes the row geometry and checks that the data is in the file, then
 * takes the channels in file order. Each one is either skipped or decoded row by row and handed to
 * the row writer. The stream belongs to the shared read state, so its position must be right
 * before a call and moves with it.
 */
#include "pipeDevices/Layerdeck/PsdChannels.h"

#include "pipeDevices/Layerdeck/PsdRowWriter.h"
#include "pipeDevices/Layerdeck/PsdStream.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace layerdeck {

namespace {

// The table's fixed rows (index, value); between them values rise linearly, so the curve
// stays monotonic and every fixed row holds exactly.
constexpr int kFloatRows[][2] = {{0, 0},      {1, 1},      {3, 2},      {16, 8},     {64, 16},
                                 {256, 35},   {1024, 78},  {2048, 115}, {3072, 145}, {4096, 172},
                                 {6144, 217}, {8000, 252}, {8137, 255}, {8191, 255}};

// Fills the table at compile time by integer interpolation. Index 3500 lies between rows {3072,
// 145} and {4096, 172}: 145 + 27 * 428 / 1024 gives 156.
constexpr std::array<uint8_t, 8192> MakeFloatTable()
{
    std::array<uint8_t, 8192> table{};
    for (size_t row = 0; row + 1 < std::size(kFloatRows); ++row) {
        const int i0 = kFloatRows[row][0], v0 = kFloatRows[row][1];
        const int i1 = kFloatRows[row + 1][0], v1 = kFloatRows[row + 1][1];
        // Both ends are included, so a shared row is written twice with the same value and the
        // last index, 8191, is filled too.
        for (int i = i0; i <= i1; ++i)
            table[size_t(i)] = static_cast<uint8_t>(v0 + (v1 - v0) * (i - i0) / (i1 - i0));
    }
    return table;
}

constexpr std::array<uint8_t, 8192> kFloatTable = MakeFloatTable();
// Index 8136 gives 252 + 3 * 136 / 137 = 254, one step before the curve reaches 255.
static_assert(kFloatTable[4096] == 172 && kFloatTable[8136] == 254 && kFloatTable[8137] == 255);

// Decodes one channel range of the merged image or of a layer.
class ChannelDecoder {
public:
    ChannelDecoder(PsdReadState& state, const PsdChannelRange& range)
        : m_state(state), m_range(range), m_in(state.stream)
    {
    }

    int run(Raster* target, bool packed);

private:
    bool wanted(int channel) const;
    int destination(int channel) const;
    void handOver(int channel, uint8_t* row);
    void readRaw(int channel);
    void readPacked(int channel, int first, const std::vector<uint32_t>& counts);
    void toBytes(uint8_t* row) const;

    PsdReadState& m_state;
    PsdChannelRange m_range;
    PsdStream m_in;
    PsdRowWriter m_writer;
    int m_width = 0, m_height = 0, m_bytesPerSample = 1;
    // Bytes of one unpacked row of one channel in the file.
    size_t m_rowSize = 0;
    // m_only is -1 when the range does not single out one channel.
    int m_holds = 0, m_first = 0, m_only = -1, m_lastDecoded = 0;
    std::vector<uint8_t> m_row, m_packed;
};

// The special destinations are negative, so they cannot collide with a byte offset in the pixel.
constexpr int kDropped = -1;
constexpr int kBitmapRow = -2;
constexpr int kPlaneRow = -3;

bool Inverted(const PsdReadState& state, int channel)
{
    return state.header.mode == kModeCmyk && channel < state.colorChannels;
}

int ChannelDecoder::destination(int c) const
{
    if (m_state.header.mode == kModeBitmap)
        return c == 0 ? kBitmapRow : kDropped;
    if (m_range.placement == PsdPlacement::SingleChannel)
        return 0;
    if (c < m_state.colorChannels)
        return m_state.channelMap[c];
    // The first channel after the colours is the alpha, and it counts only if the raster has one.
    // The cap at 4 keeps the index within the first five map entries.
    if (c == m_state.colorChannels && m_writer.hasAlpha())
        return m_state.channelMap[c < 5 ? c : 4];
    if (m_range.alphaPlane && c == m_range.alphaPlaneChannel)
        return kPlaneRow;
    return kDropped;
}

// Tells whether a channel is decoded or passed over. Negative destinations other than kDropped
// pass, while a byte offset beyond the raster's pixel does not.
bool ChannelDecoder::wanted(int c) const
{
    if (m_only >= 0 && c != m_only)
        return false;
    if (c > m_lastDecoded)
        return false;
    const int to = destination(c);
    return to != kDropped && (to < 0 || to < m_writer.samplesPerPixel());
}

void ChannelDecoder::toBytes(uint8_t* row) const
{
    if (m_state.header.depth != 32)
        return; // 16-bit samples give their first (high) byte; the writer takes it
    // Samples are big-endian. The converted byte fills all four bytes of its sample, so it is
    // found whichever of them the row writer takes.
    for (int x = 0; x < m_width; ++x) {
        uint8_t* sample = row + size_t(x) * 4;
        const uint32_t bits =
            uint32_t(sample[0]) << 24 | uint32_t(sample[1]) << 16 | uint32_t(sample[2]) << 8 | sample[3];
        float value;
        std::memcpy(&value, &bits, 4);
        std::memset(sample, FloatSampleToByte(value), 4);
    }
}

void ChannelDecoder::handOver(int c, uint8_t* row)
{
    toBytes(row);
    // Callers have asked wanted() first, so kDropped does not occur here.
    const int to = destination(c);
    if (to == kBitmapRow)
        m_writer.PutBitmapRow(row);
    else if (to == kPlaneRow)
        m_writer.PutAlphaRow(row);
    else
        m_writer.PutChannel(row, to, m_range.placement == PsdPlacement::Document && Inverted(m_state, c));
}

void ChannelDecoder::readRaw(int c)
{
    if (!wanted(c)) {
        // A channel that is not wanted must still be stepped over, or the next one would start at
        // the wrong byte.
        m_in.skip(uint64_t(m_height) * m_rowSize);
        return;
    }
    // Channels are stored one after another, so each one starts again at the top row.
    m_writer.NextRow(0);
    for (int y = 0; y < m_height; ++y) {
        m_in.bytes(m_row.data(), m_rowSize);
        handOver(c, m_row.data());
    }
}

// The counts lie channel by channel: with 100 rows, the third channel in the data (index 2) starts
// at entry 200. The index is the place in the data, c the file's channel number.
void ChannelDecoder::readPacked(int c, int index, const std::vector<uint32_t>& counts)
{
    const uint32_t* count = counts.data() + size_t(index) * size_t(m_height);
    if (!wanted(c)) {
        uint64_t total = 0;
        for (int y = 0; y < m_height; ++y)
            total += count[y];
        m_in.skip(total);
        return;
    }
    m_writer.NextRow(0);
    for (int y = 0; y < m_height; ++y) {
        m_in.bytes(m_packed.data(), count[y]);
        // The suite's unpacker trusts its source; any run that needs more than the row's
        // count (at most twice the row, which the buffer holds) is refused here.
        const uint8_t* from = m_packed.data();
        uint8_t* to = m_row.data();
        // Unpack moves both pointers. How far "from" has moved shows how many bytes the runs
        // really used.
        const int code = oxsdk::CallForCode(&OxSDK_PackbitsSuite::Unpack, &from, &to, int(m_rowSize));
        if (code != kErrNone)
            throw code == kErrInterfaceNotAvailable ? code : static_cast<int>(kErrFileMangled);
        if (size_t(from - m_packed.data()) > count[y])
            throw static_cast<int>(kErrFileMangled);
        handOver(c, m_row.data());
    }
}

int ChannelDecoder::run(Raster* target, bool packed)
{
    const PsdHeader& h = m_state.header;
    // With a size limit in force the file's rows keep the header's size, whatever the raster's.
    // Otherwise the raster gives the size, which also suits a layer smaller than the document.
    if (m_state.sizeLimitInForce) {
        m_width = int(h.width);
        m_height = int(h.height);
    } else {
        m_width = oxsdk::CallForValue(&OxSDK_RasterSuite::GetWidth, 0, oxsdk::AsPipeObj(target));
        m_height = oxsdk::CallForValue(&OxSDK_RasterSuite::GetHeight, 0, oxsdk::AsPipeObj(target));
    }
    // An empty raster counts as success, and the stream stays where it was.
    if (m_width <= 0 || m_height <= 0)
        return kErrNone;
    m_bytesPerSample = h.depth == 1 ? 1 : h.depth / 8;
    // Bitmap rows hold eight pixels a byte, rounded up: 10 pixels take 2 bytes.
    m_rowSize = h.mode == kModeBitmap ? (size_t(m_width) + 7) / 8 : size_t(m_bytesPerSample) * size_t(m_width);
    m_holds = m_range.count;
    m_first = m_range.selector >= 0 ? m_range.selector : 0;
    // Selector -3 with count 4 gives m_first 0, m_only 3 and m_lastDecoded 3: three channels are
    // skipped and the fourth is decoded. Selector 2 with count 1 decodes channel 2 alone.
    m_only = m_range.selector < 0 ? -m_range.selector : -1;
    m_lastDecoded = m_first + m_holds - 1;
    // Grey and multichannel documents show their first channel only; the data still holds
    // the others, which are passed over.
    if ((h.mode == kModeGrayscale || h.mode == kModeMultichannel) && m_first == 0 && m_range.selector >= 0)
        m_lastDecoded = 0;
    int code = m_writer.Begin(m_width, m_height, m_bytesPerSample, target, m_range.alphaPlane);
    if (code != kErrNone)
        return code;
    m_row.assign(m_rowSize + 4, 0);
    if (!packed) {
        // Raw data: all of it must be in the file before a row is decoded.
        m_in.need(uint64_t(m_holds) * uint64_t(m_height) * m_rowSize);
        for (int i = 0; i < m_holds; ++i)
            readRaw(m_first + i);
        return kErrNone;
    }
    const bool large = m_state.psb();
    const uint64_t entries = uint64_t(m_holds) * uint64_t(m_height);
    // Checked before the vector is sized, so a damaged height cannot ask for a count table larger
    // than the file could fill.
    m_in.need(entries * (large ? 4 : 2));
    std::vector<uint32_t> counts(entries);
    m_packed.assign(2 * size_t(m_bytesPerSample) * size_t(m_width), 0);
    uint64_t total = 0;
    for (uint32_t& count : counts) {
        // Row counts take four bytes in PSB and two in PSD.
        count = large ? m_in.u32() : m_in.u16();
        // No row packs to more than two bytes a sample: a larger count is damage.
        if (count > m_packed.size())
            throw static_cast<int>(kErrFileMangled);
        total += count;
    }
    // The sum of all counts must be in the file before the first row is unpacked.
    m_in.need(total);
    for (int i = 0; i < m_holds; ++i)
        readPacked(m_first + i, i, counts);
    return kErrNone;
}

// The stream and the decoder report damage by throwing an int code. It ends here as a return
// value, and so does a failed allocation.
int Decode(PsdReadState& state, Raster* target, const PsdChannelRange& range, bool packed)
{
    try {
        ChannelDecoder decoder(state, range);
        return decoder.run(target, packed);
    } catch (int code) {
        return code;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientMemory;
    }
}

} // namespace

const std::array<uint8_t, 8192>& FloatToByteTable() { return kFloatTable; }

uint8_t FloatSampleToByte(float sample)
{
    if (std::isnan(sample) || sample <= 0)
        return 0;
    // A sample of 0.5 gives index 4096 and so 172. The comparison with 8191 comes before the cast,
    // so 1.0, larger values and infinity take the last entry instead of overflowing the
    // conversion.
    const float index = sample * 8192.0f;
    return kFloatTable[index >= 8191.0f ? 8191 : size_t(index)];
}

int PsdDecodeChannelsRaw(PsdReadState& state, Raster* target, const PsdChannelRange& range)
{
    return Decode(state, target, range, false);
}

int PsdDecodeChannelsRle(PsdReadState& state, Raster* target, const PsdChannelRange& range)
{
    return Decode(state, target, range, true);
}

} // namespace layerdeck
