#include "pixmill/foundation/stream/EncrCipher.h"

#include <array>
#include <cstring>
#include <vector>

namespace Util {

namespace {

constexpr size_t kBlock = 16;
using Block = std::array<uint8_t, kBlock>;
using Table = std::array<uint8_t, 256>;

// The standard reflected CRC-32 table (polynomial 0xEDB88320).
const std::array<uint32_t, 256>& CrcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Draws numbers from a CRC-32 register fed with the key, each key byte first passed
// through the table built last, so every table depends on all before it.
class KeyDraw {
public:
    KeyDraw(const uint8_t* key, size_t length) : m_key(key), m_length(length) {}

    void SetLastTable(const Table* table) { m_last = table; }

    // A number in 0..n.
    uint32_t Draw(uint32_t n)
    {
        uint32_t mask = 1;
        while (mask < n)
            mask = mask * 2 + 1;
        for (int tries = 1;; ++tries) {
            Step();
            uint32_t x = m_register & mask;
            if (x <= n)
                return x;
            if (tries >= EncrCipher::kDrawsBeforeReduction && x - n <= n)
                return x - n;
        }
    }

private:
    void Feed(uint8_t byte) { m_register = CrcTable()[(m_register ^ byte) & 0xFF] ^ (m_register >> 8); }

    void Step()
    {
        if (m_length > 0) {
            uint8_t byte = m_key[m_position];
            Feed(m_last ? (*m_last)[byte] : byte);
            if (++m_position < m_length)
                return;
            m_position = 0;
        }
        Feed(static_cast<uint8_t>(m_length));
        Feed(static_cast<uint8_t>(m_length >> 8));
    }

    const uint8_t* m_key;
    size_t m_length;
    size_t m_position = 0;
    uint32_t m_register = EncrCipher::kInitialRegister;
    const Table* m_last = nullptr;
};

class Schedule {
public:
    Schedule(const uint8_t* key, size_t length) : m_tables(EncrCipher::kRounds * kBlock)
    {
        KeyDraw draw(key, length);
        for (Table& table : m_tables) {
            Fill(table, draw);
            draw.SetLastTable(&table);
        }
    }
    // The tables are key material: cleared before the memory goes back.
    ~Schedule()
    {
        volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(m_tables.data());
        for (size_t i = 0; i < m_tables.size() * sizeof(Table); ++i)
            p[i] = 0;
    }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    Block Transform(const Block& in) const
    {
        Block state;
        for (size_t j = 0; j < kBlock; ++j)
            state[j] = At(0, j)[in[j]];
        for (int round = 1; round < EncrCipher::kRounds; ++round) {
            Block moved = Transpose(state);
            for (size_t j = 0; j < kBlock; ++j)
                state[j] = At(round, j)[moved[j]];
        }
        return state;
    }

private:
    const Table& At(int round, size_t position) const { return m_tables[round * kBlock + position]; }

    // Values 255 down to 1 each take the k-th still free entry; 0 takes the last one.
    // The free entries are kept in order in a list, so taking one is a short move.
    static void Fill(Table& table, KeyDraw& draw)
    {
        std::array<uint8_t, 256> freeEntries;
        for (size_t i = 0; i < 256; ++i)
            freeEntries[i] = static_cast<uint8_t>(i);
        size_t freeCount = 256;
        for (uint32_t value = 255; value >= 1; --value) {
            uint32_t k = draw.Draw(value);
            table[freeEntries[k]] = static_cast<uint8_t>(value);
            std::memmove(&freeEntries[k], &freeEntries[k + 1], --freeCount - k);
        }
        table[freeEntries[0]] = 0;
    }

    static Block Transpose(const Block& in)
    {
        Block out{};
        for (size_t j = 0; j < kBlock; ++j)
            for (int bit = 0; bit < 8; ++bit) {
                size_t from = (j + EncrCipher::kTransposeStep * static_cast<size_t>(bit)) % kBlock;
                out[j] |= static_cast<uint8_t>(in[from] & (1u << bit));
            }
        return out;
    }

    std::vector<Table> m_tables;
};

// Cipher feedback: the keystream block after every 16 bytes is the transform of the
// last 16 ciphertext bytes; the first is the transform of zeros.
void RunFeedback(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count, bool encipher)
{
    Schedule schedule(key, keyLength);
    Block feedback{};
    Block stream = schedule.Transform(feedback);
    for (size_t i = 0; i < count; ++i) {
        size_t at = i % kBlock;
        if (at == 0 && i > 0)
            stream = schedule.Transform(feedback);
        uint8_t in = data[i];
        data[i] = static_cast<uint8_t>(in ^ stream[at]);
        feedback[at] = encipher ? data[i] : in;
    }
}

} // namespace

void EncrCipher::Encipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count)
{
    RunFeedback(key, keyLength, data, count, true);
}

void EncrCipher::Decipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count)
{
    RunFeedback(key, keyLength, data, count, false);
}

} // namespace Util
