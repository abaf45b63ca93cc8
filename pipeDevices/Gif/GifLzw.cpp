#include "pipeDevices/Gif/GifLzw.h"

#include <algorithm>
#include <cstring>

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

// Writes the string of code into the pixels; false once the pixels are full (the part that
// fits is written).
bool Emit(StringTable& table, unsigned code, uint8_t* pixels, size_t pixelCount, size_t* at)
{
    const unsigned length = table.length[code];
    unsigned depth = length;
    for (unsigned c = code; depth > 0; c = table.prefix[c])
        table.stack[--depth] = table.last[c];
    const size_t room = pixelCount - *at;
    const size_t n = std::min<size_t>(length, room);
    std::memcpy(pixels + *at, table.stack, n);
    *at += n;
    return n == length;
}

// One run: the codes after a clear code, until the next clear code (answers true), the end
// code, a code above the counter, a full table or the end of the data.
bool DecodeRun(StringTable& table, CodeReader& reader, unsigned minimum, uint8_t* pixels, size_t pixelCount, size_t* at)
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
        if (!Emit(table, code, pixels, pixelCount, at))
            return false;
        previous = int(code);
    }
    return false;
}

} // namespace

int LzwDecode(const uint8_t* data, size_t size, int minimumCodeSize, uint8_t* pixels, size_t pixelCount,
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
    std::vector<uint8_t> block(sizeof(StringTable));
    auto& table = *reinterpret_cast<StringTable*>(block.data());
    for (unsigned c = 0; c < clear; ++c) {
        table.length[c] = 1;
        table.last[c] = table.first[c] = uint8_t(c);
    }
    size_t at = 0;
    while (DecodeRun(table, reader, minimum, pixels, pixelCount, &at)) {}
    *written = at;
    return 0;
}

// ---- Encoder ------------------------------------------------------------------------

void LzwEncoder::reset()
{
    std::fill(m_slots.begin(), m_slots.end(), 0u);
    m_next = m_clear + 2;
    m_size = m_minimum + 1;
    m_limit = 1u << m_size;
}

void LzwEncoder::flushBlock()
{
    if (m_blockBytes == 0)
        return;
    m_out.push_back(uint8_t(m_blockBytes));
    m_out.insert(m_out.end(), m_block, m_block + m_blockBytes);
    m_blockBytes = 0;
}

void LzwEncoder::put(unsigned code)
{
    m_bits |= uint32_t(code) << m_bitCount;
    m_bitCount += m_size;
    while (m_bitCount >= 8) {
        m_block[m_blockBytes++] = uint8_t(m_bits);
        m_bits >>= 8;
        m_bitCount -= 8;
        if (m_blockBytes == 255)
            flushBlock();
    }
}

void LzwEncoder::encode(const uint8_t* pixels, size_t count, int minimumCodeSize)
{
    m_minimum = unsigned(std::max(2, minimumCodeSize));
    m_clear = 1u << m_minimum;
    m_slots.resize(kSlots);
    m_out.clear();
    m_bits = 0;
    m_bitCount = 0;
    m_blockBytes = 0;
    reset();
    put(m_clear);
    // After each emitted code: a full 12-bit table starts over with a clear code, any other
    // table grows by one bit when its next code reaches the limit.
    auto afterCode = [this] {
        if (m_next != m_limit)
            return false;
        if (m_limit == (1u << kMaxBits)) {
            put(m_clear);
            reset();
            return true;
        }
        ++m_size;
        m_limit <<= 1;
        return false;
    };
    if (count > 0) {
        unsigned prefix = pixels[0];
        for (size_t i = 1; i < count; ++i) {
            const uint8_t byte = pixels[i];
            const uint32_t key = (uint32_t(prefix) << 8) | byte;
            unsigned slot = ((key * 2654435761u) >> 19) & (kSlots - 1);
            uint32_t entry;
            while ((entry = m_slots[slot]) != 0 && (entry >> 12) != key)
                slot = (slot + 1) & (kSlots - 1);
            if (entry != 0) {
                prefix = entry & 0xFFF;
                continue;
            }
            put(prefix);
            if (!afterCode())
                m_slots[slot] = (key << 12) | m_next++;
            prefix = byte;
        }
        put(prefix);
        afterCode();
    }
    put(m_clear + 1);
    if (m_bitCount > 0) {
        m_block[m_blockBytes++] = uint8_t(m_bits);
        if (m_blockBytes == 255)
            flushBlock();
    }
    m_bits = 0;
    m_bitCount = 0;
    flushBlock();
    m_out.push_back(0);
}

} // namespace gif
