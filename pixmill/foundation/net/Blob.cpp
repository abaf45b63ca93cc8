/*
 * Manages one malloc'ed block of bytes with a capacity and a used length. SetLength grows the
 * block by doubling and never shrinks it, Install replaces it with a new one, and Swap trades
 * whole blocks without copying bytes. Failures throw BaseException and leave the previous block in
 * place.
 */
#include "pixmill/foundation/net/Blob.h"

#include "pixmill/foundation/BaseException.h"

#include <cstdlib>
#include <utility>

namespace Util {

Blob::Blob(int64_t blockSize) : m_blockSize(blockSize)
{
    if (blockSize <= 0)
        throw BaseException(L"Blob block size must be positive");
}

Blob::~Blob()
{
    std::free(m_data);
    m_capacity = 0;
    m_length = 0;
}

void Blob::SetLength(int64_t length)
{
    if (length < 0)
        length = 0;
    if (m_capacity < length) {
        // Doubling starts from the block size: with 64, a length of 200 gives 64, 128, 256. Near
        // the top it stops at INT64_MAX instead of overflowing. Added bytes are not initialised.
        int64_t capacity = m_blockSize;
        while (capacity < length)
            capacity = capacity > INT64_MAX / 2 ? INT64_MAX : capacity * 2;
        bool first = m_data == nullptr;
        void* grown = static_cast<uint64_t>(capacity) > SIZE_MAX ? nullptr
                      : first                                    ? std::malloc(static_cast<size_t>(capacity))
                                                                 : std::realloc(m_data, static_cast<size_t>(capacity));
        // A failed realloc leaves the old block valid, and no member has changed yet.
        if (!grown) {
            long long tried = capacity;
            throw BaseException(first ? L"Blob::SetLength could not allocate %lld bytes"
                                      : L"Blob::SetLength could not reallocate %lld bytes",
                                tried);
        }
        m_data = static_cast<uint8_t*>(grown);
        m_capacity = capacity;
    }
    m_length = length;
}

void Blob::Install(int64_t blockSize, int64_t capacity, int64_t length)
{
    if (blockSize <= 0 || capacity < 0 || length < 0 || length > capacity)
        throw BaseException(L"Blob::Install refused a block of %lld bytes", static_cast<long long>(capacity));
    uint8_t* data = nullptr;
    if (capacity > 0) {
        data = static_cast<uint64_t>(capacity) > SIZE_MAX
                   ? nullptr
                   : static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
        if (!data)
            throw BaseException(L"Blob::SetLength could not allocate %lld bytes", static_cast<long long>(capacity));
    }
    // The old block is freed only after the new allocation has succeeded. Its bytes are not
    // carried over, and a capacity of 0 leaves a null pointer.
    std::free(m_data);
    m_blockSize = blockSize;
    m_data = data;
    m_capacity = capacity;
    m_length = length;
}

void Blob::Swap(Blob& other) noexcept
{
    std::swap(m_blockSize, other.m_blockSize);
    std::swap(m_data, other.m_data);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_length, other.m_length);
}

} // namespace Util
