#include "pipeDevices/Gif/GifLzw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace gif {
namespace {

constexpr int kErrMangled = 6;
constexpr unsigned kMaxBits = 12;
// The two codes a full table still reads at 12 bits, and room for their entries.
constexpr unsigned kCounterEnd = 4098;
constexpr unsigned kTableCodes = 4100;

// Codes of a data stream, least significant bit first; no code once the bits run out.
class CodeReader {
public:
    CodeReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool next(unsigned bits, unsigned* code)
    {
        while (m_count < bits) {
            if (m_at >= m_size)
                return false;
            m_bits |= uint32_t(m_data[m_at++]) << m_count;
            m_count += 8;
        }
        *code = m_bits & ((1u << bits) - 1);
        m_bits >>= bits;
        m_count -= bits;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    uint32_t m_bits = 0;
    unsigned m_count = 0;
};

struct StringTable {
    uint16_t prefix[kTableCodes];
    uint16_t length[kTableCodes];
    uint8_t last[kTableCodes];
    uint8_t first[kTableCodes];
    uint8_t stack[kTableCodes];
};

// Decoded pixels gather in a window that is handed to the sink when the next string does
// not fit; room counts down what may still be written in all.
class Output {
public:
    static constexpr size_t kWindow = 16384;
    Output(uint8_t* window, size_t limit, LzwPixelSink& sink) : m_window(window), m_limit(limit), m_sink(sink)
    {
        startWindow();
    }
    // Writes the string of code; false once the limit is reached (the part that fits is
    // written).
    bool emit(StringTable& table, unsigned code);
    void flush()
    {
        if (m_at > 0)
            m_sink.put(m_window, m_at);
        m_handed += m_at;
        startWindow();
    }
    size_t written() const { return m_handed + m_at; }

private:
    void startWindow()
    {
        m_at = 0;
        m_room = std::min(kWindow, m_limit - m_handed);
    }

    uint8_t* m_window;
    size_t m_limit, m_handed = 0, m_at = 0, m_room = 0;
    LzwPixelSink& m_sink;
};

bool Output::emit(StringTable& table, unsigned code)
{
    const unsigned length = table.length[code];
    if (length > m_room - m_at)
        flush();
    if (length <= m_room - m_at) {
        // The string is written from its end, straight into the window.
        uint8_t* const begin = m_window + m_at;
        uint8_t* to = begin + length;
        for (unsigned c = code; to > begin; c = table.prefix[c])
            *--to = table.last[c];
        m_at += length;
        return true;
    }
    unsigned depth = length;
    for (unsigned c = code; depth > 0; c = table.prefix[c])
        table.stack[--depth] = table.last[c];
    const size_t n = std::min<size_t>(length, m_room - m_at);
    std::memcpy(m_window + m_at, table.stack, n);
    m_at += n;
    return n == length;
}

// One run: the codes after a clear code, until the next clear code (answers true), the end
// code, a code above the counter, a full table or the end of the data.
bool DecodeRun(StringTable& table, CodeReader& reader, unsigned minimum, Output& out)
{
    const unsigned clear = 1u << minimum, end = clear + 1;
    unsigned size = minimum + 1, counter = clear + 1, nextFree = clear + 2;
    int previous = -1;
    while (counter < (size == kMaxBits ? kCounterEnd : 1u << size)) {
        unsigned code = 0;
        if (!reader.next(size, &code))
            return false;
        ++counter;
        if (counter == (1u << size) && size < kMaxBits)
            ++size;
        if (code == clear)
            return true;
        if (code == end || code > counter - 1)
            return false;
        if (previous >= 0) {
            // The new entry is the previous string and the first byte of this one; a code
            // not yet in the table is that very entry.
            const uint8_t firstByte = code < nextFree ? table.first[code] : table.first[previous];
            table.prefix[nextFree] = uint16_t(previous);
            table.length[nextFree] = uint16_t(table.length[previous] + 1);
            table.last[nextFree] = firstByte;
            table.first[nextFree] = table.first[previous];
            ++nextFree;
        } else if (code >= nextFree) {
            return false; // a first code has no previous string to extend
        }
        if (!out.emit(table, code))
            return false;
        previous = int(code);
    }
    return false;
}

} // namespace

struct LzwDecoder::Scratch {
    StringTable table;
    uint8_t window[Output::kWindow];
};

LzwDecoder::LzwDecoder() = default;
LzwDecoder::~LzwDecoder() = default;

int LzwDecode(const uint8_t* data, size_t size, int minimumCodeSize, size_t pixelCount, LzwPixelSink& sink,
              size_t* written)
{
    LzwDecoder decoder;
    return decoder.decode(data, size, minimumCodeSize, pixelCount, sink, written);
}

int LzwDecoder::decode(const uint8_t* data, size_t size, int minimumCodeSize, size_t pixelCount, LzwPixelSink& sink,
                       size_t* written)
{
    *written = 0;
    const unsigned minimum = unsigned(minimumCodeSize);
    const unsigned clear = 1u << minimum;
    CodeReader reader(data, size);
    unsigned code = 0;
    if (!reader.next(minimum + 1, &code))
        return 0;
    if (code > clear)
        return kErrMangled;
    // Left uninitialised: an entry is read only once it is set, and an image of one pixel
    // must not pay for clearing the whole table. Made once for all the images a decoder
    // reads: a file of many small frames allocated it for each.
    if (!m_scratch)
        m_scratch.reset(new Scratch);
    StringTable& table = m_scratch->table;
    for (unsigned c = 0; c < clear; ++c) {
        table.length[c] = 1;
        table.last[c] = table.first[c] = uint8_t(c);
    }
    Output out(m_scratch->window, pixelCount, sink);
    while (DecodeRun(table, reader, minimum, out)) {}
    out.flush();
    *written = out.written();
    return 0;
}

// ---- Encoder ------------------------------------------------------------------------

namespace {

constexpr size_t kTableEntries = size_t(1) << (kMaxBits + 8);
constexpr size_t kRunStride = size_t(1) << kMaxBits;

// How many of the first n bytes equal b, eight at a time.
size_t EqualBytes(const uint8_t* bytes, size_t n, uint8_t b)
{
    const uint64_t pattern = 0x0101010101010101u * b;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + k, 8);
        if (word != pattern)
            break;
    }
    while (k < n && bytes[k] == b)
        ++k;
    return k;
}

// Codes packed least significant bit first into a growing byte buffer, 32 bits at a time.
// A local object, so that its fields stay in registers in the pixel loop.
class CodeWriter {
public:
    explicit CodeWriter(std::vector<uint8_t>& buffer) : m_buffer(buffer) {}

    void put(unsigned code, unsigned size)
    {
        m_bits |= uint64_t(code) << m_count;
        m_count += size;
        if (m_count < 32)
            return;
        if (m_at + 4 > m_buffer.size())
            grow();
        uint8_t* to = m_buffer.data() + m_at;
        to[0] = uint8_t(m_bits);
        to[1] = uint8_t(m_bits >> 8);
        to[2] = uint8_t(m_bits >> 16);
        to[3] = uint8_t(m_bits >> 24);
        m_at += 4;
        m_bits >>= 32;
        m_count -= 32;
    }

    size_t bytes() const { return m_at; }

    // The last bits, a partial byte padded with zeros, then the bytes in sub-blocks and the
    // terminator.
    void finish(std::vector<uint8_t>& out)
    {
        for (; m_count > 0; m_count = m_count > 8 ? m_count - 8 : 0) {
            if (m_at + 1 > m_buffer.size())
                grow();
            m_buffer[m_at++] = uint8_t(m_bits);
            m_bits >>= 8;
        }
        out.resize(m_at + (m_at + 254) / 255 + 1);
        uint8_t* to = out.data();
        for (size_t from = 0; from < m_at; from += 255) {
            const size_t n = std::min<size_t>(255, m_at - from);
            *to++ = uint8_t(n);
            std::memcpy(to, m_buffer.data() + from, n);
            to += n;
        }
        *to = 0;
    }

private:
    void grow() { m_buffer.resize(std::max<size_t>(4096, 2 * m_buffer.size())); }

    std::vector<uint8_t>& m_buffer;
    size_t m_at = 0;
    uint64_t m_bits = 0;
    unsigned m_count = 0;
};

} // namespace

void LzwEncoder::FreeTable::operator()(uint16_t* table) const { std::free(table); }

void LzwEncoder::clearTable()
{
    uint16_t* const table = m_table.get();
    for (unsigned c = m_firstAdded; c < m_endAdded; ++c)
        table[m_where[c]] = 0;
    m_endAdded = m_firstAdded;
}

bool LzwEncoder::encode(const uint8_t* pixels, size_t count, int minimumCodeSize, std::vector<uint8_t>& out,
                        size_t limit)
{
    if (!m_table) {
        // A block this big comes fresh from the kernel, zero without a pass of its own.
        m_table.reset(static_cast<uint16_t*>(std::calloc(kTableEntries, sizeof(uint16_t))));
        m_runs.reset(static_cast<uint16_t*>(std::calloc(256 * kRunStride, sizeof(uint16_t))));
        if (!m_table || !m_runs)
            throw std::bad_alloc();
    }
    clearTable();
    uint16_t* const table = m_table.get();
    uint16_t* const runs = m_runs.get();
    std::fill(std::begin(m_longestRun), std::end(m_longestRun), uint16_t(1));
    const unsigned minimum = unsigned(std::max(2, minimumCodeSize));
    const unsigned clear = 1u << minimum;
    unsigned next = clear + 2, size = minimum + 1, sizeLimit = 1u << size;
    m_firstAdded = m_endAdded = next;
    CodeWriter writer(m_codes);
    auto reset = [&] {
        m_endAdded = next;
        clearTable();
        std::fill(std::begin(m_longestRun), std::end(m_longestRun), uint16_t(1));
        next = clear + 2;
        size = minimum + 1;
        sizeLimit = 1u << size;
    };
    // After each emitted code: a full 12-bit table starts over with a clear code, any other
    // table grows by one bit when its next code reaches the limit.
    auto afterCode = [&] {
        if (next != sizeLimit)
            return false;
        if (sizeLimit == (1u << kMaxBits)) {
            writer.put(clear, size);
            reset();
            return true;
        }
        ++size;
        sizeLimit <<= 1;
        return false;
    };
    writer.put(clear, size);
    if (count > 0) {
        unsigned prefix = pixels[0];
        // The prefix's string is runLength copies of runByte; 0 when it is not one run.
        unsigned runByte = prefix, runLength = 1;
        for (size_t i = 1; i < count;) {
            const unsigned byte = pixels[i];
            if (byte == runByte && runLength != 0 && runLength < m_longestRun[byte]) {
                const size_t n =
                    EqualBytes(pixels + i, std::min<size_t>(m_longestRun[byte] - runLength, count - i), uint8_t(byte));
                runLength += unsigned(n);
                i += n;
                prefix = runs[byte * kRunStride + runLength];
                continue;
            }
            // Below kTableEntries for any byte, as prefix codes stay below 2^12.
            const uint32_t at = (uint32_t(prefix) << minimum) | byte;
            const unsigned child = table[at];
            ++i;
            if (child != 0) {
                prefix = child;
                runLength = byte == runByte && runLength != 0 ? runLength + 1 : 0;
                continue;
            }
            writer.put(prefix, size);
            if (writer.bytes() > limit) {
                m_endAdded = next;
                out.clear();
                return false;
            }
            if (!afterCode()) {
                table[at] = uint16_t(next);
                m_where[next] = at;
                if (byte == runByte && runLength != 0) {
                    // Fewer than 4096 codes: a run's length stays below kRunStride.
                    runs[byte * kRunStride + runLength + 1] = uint16_t(next);
                    m_longestRun[byte] = uint16_t(runLength + 1);
                }
                ++next;
            }
            prefix = runByte = byte;
            runLength = 1;
        }
        writer.put(prefix, size);
        afterCode();
    }
    writer.put(clear + 1, size);
    m_endAdded = next;
    writer.finish(out);
    return true;
}

} // namespace gif
