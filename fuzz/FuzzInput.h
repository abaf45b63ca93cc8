// Shared by the fuzz targets: turning the engine's raw input into the texts and numbers
// the parsers take, and failing loudly when a parser breaks its own promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// A broken promise is a finding: abort so the engine keeps the input.
inline void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Reads the input front to back: small numbers first, the rest as text or bytes.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // One byte (0 once the input is used up).
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    bool Flag() { return Byte() & 1; }

    const uint8_t* Rest() const { return m_data + m_at; }
    size_t RestSize() const { return m_size - m_at; }

    // The rest as wide text. UTF-8 lead bytes take their continuation bytes without
    // judging them, so mutations reach surrogates, U+FFFE and values past U+10FFFF; any
    // other byte is its own character. NUL becomes '0' when noNul is set, for the
    // interfaces that take terminated texts.
    std::wstring Text(bool noNul = true)
    {
        std::wstring text;
        while (m_at < m_size) {
            uint32_t c = m_data[m_at++];
            int follow = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC0 && c < 0xE0 ? 1 : 0;
            if (follow > 0 && m_at + follow <= m_size) {
                c &= 0x3F >> follow;
                for (int i = 0; i < follow; ++i)
                    c = (c << 6) | (m_data[m_at++] & 0x3F);
            }
            text.push_back(noNul && c == 0 ? L'0' : static_cast<wchar_t>(c));
        }
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace fuzz
