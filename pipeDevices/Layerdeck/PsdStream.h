// A big-endian reader over a host file for the layered-document reader. Every read that
// comes up short throws 4 (File Too Short), so the steps read like the file's layout; a
// length taken from the file is checked with need() before anything is allocated for it.
#pragma once

#include "sdk/glue/OxSDK_Glue.h"

#include <cstddef>
#include <cstdint>

namespace layerdeck {

class PsdStream {
public:
    // Throws 29 when the host has no usable Piff suite.
    explicit PsdStream(PiffHandle* file);

    uint8_t u8();
    uint16_t u16();
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32();
    // A section length: 4 bytes, or 8 (two words, high first) in the large format.
    uint64_t length(bool large);
    void bytes(void* out, size_t count);
    void record(void* out, const wchar_t* layout);

    int64_t tell() const;
    int64_t size() const { return m_size; }
    int64_t remaining() const;
    // Throws 4 when fewer than count bytes follow the position (or end, when given).
    void need(uint64_t count, int64_t end = -1) const;
    void seek(int64_t at);
    void skip(uint64_t count) { need(count), seek(tell() + static_cast<int64_t>(count)); }
    // The stream position back to where it was, without a throw (probe).
    bool seekQuietly(int64_t at);

private:
    const OxSDK_PiffSuite* m_piff;
    PiffHandle* m_file;
    int64_t m_size = 0;
};

} // namespace layerdeck
