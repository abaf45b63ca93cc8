// A stream over a growable block of memory. Type 7 (UTF-16LE) by default.
#pragma once

#include "pixmill/foundation/stream/Stream.h"

#include <memory>

namespace Util {

class MemStream : public Stream {
public:
    enum Mode : int32_t { ModeRead = 0, ModeWrite = 1, ModeReadWrite = 2, ModeAppend = 3 };
    static constexpr int64_t kInitialCapacity = 65536;

    explicit MemStream(int32_t mode = ModeReadWrite, int32_t streamType = 0);
    // A read-only stream (type 7) over a private copy of the bytes.
    MemStream(const void* bytes, size_t count);
    ~MemStream() override;

    int64_t GetSize() override; // 0 when closed
    void Write(const void* bytes, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    int Seek(int64_t offset, int origin) override; // 0 on success, raises otherwise
    int64_t Tell() override;

    // The valid bytes (GetSize() of them); null when closed or empty.
    const uint8_t* GetData() const;
    int32_t GetMode() const;
    int64_t GetCapacity() const;
    bool IsOpen() const { return m_block != nullptr; }
    // Frees the block; every later operation raises.
    void Close();

private:
    struct Block;
    Block& OpenBlock() const;
    void Grow(int64_t needed);

    std::unique_ptr<Block> m_block;
};

} // namespace Util
