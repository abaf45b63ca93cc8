// A growable byte block for response data. Capacity grows from the block size by
// doubling, so a block filled a little at a time is copied only a few times.
#pragma once

#include <cstdint>

namespace Util {

class Blob {
public:
    // blockSize must be positive (BaseException otherwise).
    explicit Blob(int64_t blockSize = 65536);
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob();

    // Makes room for length bytes and sets the length; the bytes up to the old length are
    // kept, new ones are undefined. Raises "Blob::SetLength could not allocate %d bytes"
    // or "... could not reallocate ..." with the capacity tried.
    void SetLength(int64_t length);

    uint8_t* GetData() { return m_data; }
    const uint8_t* GetData() const { return m_data; }
    int64_t GetLength() const { return m_length; }
    int64_t GetCapacity() const { return m_capacity; }
    int64_t GetBlockSize() const { return m_blockSize; }
    // Replaces the bytes by a new buffer of exactly capacity bytes (none for 0), whose
    // contents the caller fills; length must not exceed capacity. Raises like SetLength.
    void Install(int64_t blockSize, int64_t capacity, int64_t length);
    // Exchanges everything (bytes, block size, capacity, length): hands a block over
    // without copying it.
    void Swap(Blob& other) noexcept;

private:
    int64_t m_blockSize;
    uint8_t* m_data = nullptr;
    int64_t m_capacity = 0;
    int64_t m_length = 0;
};

} // namespace Util
