// A stream over bytes in memory, for the helpers that read a block a container reader
// found or write a block the engine stores: reads stop at the end, writes grow the block
// (a write past the end fills the gap with zero bytes), and any position from 0 on can be
// sought, so a writer can place values ahead of the directory that points at them.
#pragma once

#include "sdk/glue/Stream.h"

#include <cstdint>
#include <vector>

namespace Util {
inline namespace glue {

class MemStream : public Stream {
public:
    MemStream() : Stream(3, false) {}
    // A copy of the bytes, positioned at their start.
    MemStream(const void* bytes, size_t size);

    int64_t GetSize() override { return static_cast<int64_t>(m_bytes.size()); }
    void Write(const void* bytes, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    // 0, or Util::BaseException "MemStream: Seek failed" for a position before the start.
    int Seek(int64_t offset, int origin) override;
    int64_t Tell() override { return static_cast<int64_t>(m_position); }

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t> TakeBytes() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

} // namespace glue
} // namespace Util
