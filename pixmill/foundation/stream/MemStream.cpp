/*
 * Reads and writes a block of memory through the stream interface, growing it by reallocation. All
 * state sits in one Block, whose absence means the stream is closed. Most operations reach it
 * through OpenBlock, which raises after Close, and then check the mode. Write and Seek call Grow
 * when they need room beyond the capacity.
 */
#include "pixmill/foundation/stream/MemStream.h"

#include "pixmill/foundation/BaseException.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Util {

namespace {
const wchar_t kClosed[] = L"MemStream:: Attempt to operate on closed stream.";
const wchar_t kReadOnly[] = L"MemStream: Write attempted on read-only stream.";
const wchar_t kNotReadable[] = L"MemStream: Read attempted on non-readable stream.";
const wchar_t kIllegalSeek[] = L"MemStream: Illegal seek.";
const wchar_t kPastEnd[] = L"MemStream: Seek past end-of-file.";
const wchar_t kTooLarge[] = L"MemStream: Write too large.";

// Zeroed, so bytes that a seek adds past the old size read as 0.
std::unique_ptr<uint8_t[]> NewData(int64_t capacity)
{
    // No capacity gives a null pointer, so the copies below are skipped when there is nothing to
    // copy.
    return capacity > 0 ? std::make_unique<uint8_t[]>(static_cast<size_t>(capacity)) : nullptr;
}
} // namespace

// Between calls position <= size <= capacity holds: Write and Seek raise size along with position,
// after growing the capacity or refusing.
struct MemStream::Block {
    std::unique_ptr<uint8_t[]> data;
    int64_t capacity = 0;
    int64_t size = 0;
    int64_t position = 0;
    int32_t mode = ModeRead;
};

MemStream::MemStream(int32_t mode, int32_t streamType)
    : Stream(streamType == 0 ? TypeUTF16LE : streamType), m_block(std::make_unique<Block>())
{
    m_block->mode = mode;
    // A read-mode stream made this way has no data and no capacity, so reads return 0.
    if (mode != ModeRead) {
        m_block->data = NewData(kInitialCapacity);
        m_block->capacity = kInitialCapacity;
    }
}

MemStream::MemStream(const void* bytes, size_t count) : Stream(TypeUTF16LE), m_block(std::make_unique<Block>())
{
    m_block->mode = ModeRead;
    m_block->data = NewData(static_cast<int64_t>(count));
    if (count > 0)
        std::memcpy(m_block->data.get(), bytes, count);
    m_block->capacity = m_block->size = static_cast<int64_t>(count);
}

MemStream::~MemStream() = default;

MemStream::Block& MemStream::OpenBlock() const
{
    if (!m_block)
        throw BaseException(kClosed);
    return *m_block;
}

void MemStream::Close() { m_block.reset(); }

// A writable stream that is still empty returns its allocated block here, so use GetSize for the
// number of valid bytes. Grow replaces the block, so a pointer kept across a Write or Seek may
// dangle.
const uint8_t* MemStream::GetData() const { return m_block ? m_block->data.get() : nullptr; }

int32_t MemStream::GetMode() const { return OpenBlock().mode; }

int64_t MemStream::GetCapacity() const { return m_block ? m_block->capacity : 0; }

int64_t MemStream::GetSize() { return m_block ? m_block->size : 0; }

int64_t MemStream::Tell() { return OpenBlock().position; }

// Needs an open stream. Doubling keeps many small writes from copying each time: from 65536, a
// need of 65537 gives 131072, while a need of 200000 gives exactly 200000. The doubling is capped
// so it cannot overflow.
void MemStream::Grow(int64_t needed)
{
    Block& block = *m_block;
    int64_t doubled = block.capacity > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max()
                                                                               : block.capacity * 2;
    int64_t capacity = std::max(doubled, needed);
    auto data = NewData(capacity);
    if (block.size > 0)
        std::memcpy(data.get(), block.data.get(), static_cast<size_t>(block.size));
    block.data = std::move(data);
    block.capacity = capacity;
}

void MemStream::Write(const void* bytes, size_t count)
{
    Block& block = OpenBlock();
    if (block.mode == ModeRead)
        throw BaseException(kReadOnly);
    // Appending ignores any earlier Seek or Read position.
    if (block.mode == ModeAppend)
        block.position = block.size;
    // Subtracting from the maximum avoids the overflow that adding count to the position first
    // could cause.
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - block.position))
        throw BaseException(kTooLarge);
    int64_t end = block.position + static_cast<int64_t>(count);
    // Grow swaps the data inside the same Block, so the reference stays valid, but data must be
    // fetched again afterwards.
    if (end > block.capacity)
        Grow(end);
    if (count > 0)
        std::memcpy(block.data.get() + block.position, bytes, count);
    block.position = end;
    block.size = std::max(block.size, end);
}

size_t MemStream::Read(void* buffer, size_t count)
{
    Block& block = OpenBlock();
    if (block.mode == ModeWrite)
        throw BaseException(kNotReadable);
    int64_t left = std::max<int64_t>(0, block.size - block.position);
    // With 10 bytes left, a request for 25 takes 10 and the next call returns 0.
    size_t taken = static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(left)));
    if (taken > 0)
        std::memcpy(buffer, block.data.get() + block.position, taken);
    block.position += static_cast<int64_t>(taken);
    return taken;
}

int MemStream::Seek(int64_t offset, int origin)
{
    Block& block = OpenBlock();
    // Indexed by origin: the start has no member and counts as 0, the others read position or
    // size.
    static const int64_t Block::*const kBase[] = {nullptr, &Block::position, &Block::size};
    if (origin < SeekBegin || origin > SeekEnd)
        throw BaseException(kIllegalSeek);
    int64_t base = kBase[origin] ? block.*kBase[origin] : 0;
    // Only a positive offset can overflow, as base is never negative. From position 10, an offset
    // of -11 gives -1 and is refused below.
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset))
        throw BaseException(kPastEnd);
    int64_t target = base + offset;
    if (target < 0)
        throw BaseException(kPastEnd);
    bool growable = block.mode == ModeWrite || block.mode == ModeReadWrite;
    if (target > block.capacity && growable)
        Grow(target);
    if (target > block.capacity)
        throw BaseException(kPastEnd);
    // Seeking past the end enlarges the stream: with size 10, a seek to 50 makes the size 50. A
    // read-only stream refuses this, as its capacity equals its size.
    block.size = std::max(block.size, target);
    block.position = target;
    return 0;
}

} // namespace Util
