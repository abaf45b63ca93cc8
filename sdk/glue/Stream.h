// The plug-in side of the engine's byte stream: the reference-counted base that the
// glue's streams (child-process pipes, host files) share, with the same operations as
// the engine's Util::Stream. Text coding stays in the engine; a device reads bytes.
// An inline namespace of its own keeps it apart from the engine's class of that name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Util {
inline namespace glue {

class ReferenceCount {
public:
    ReferenceCount() = default;
    ReferenceCount(const ReferenceCount&) = delete;
    ReferenceCount& operator=(const ReferenceCount&) = delete;
    virtual ~ReferenceCount() = default;

    void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
    // The last release deletes the object, so only objects made with new are released.
    void Release()
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    std::atomic<uint32_t> m_count{1};
};

class Stream : public ReferenceCount {
public:
    // The engine's stream types: 2 raw 16-bit units, 3 bytes, ...
    explicit Stream(int32_t streamType = 3, bool diskFile = false) : m_streamType(streamType), m_diskFile(diskFile) {}

    // Total size in bytes; -1 when the stream cannot tell.
    virtual int64_t GetSize() { return -1; }
    // Writes every byte or throws Util::BaseException.
    virtual void Write(const void* bytes, size_t count) = 0;
    // Up to count bytes; 0 at the end.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // origin 0 start, 1 current, 2 end; negative when the stream cannot seek.
    virtual int Seek(int64_t offset, int origin)
    {
        (void)offset;
        (void)origin;
        return -1;
    }
    // Current position; -1 when the stream cannot tell.
    virtual int64_t Tell() { return -1; }

    int32_t GetStreamType() const { return m_streamType; }
    bool UsesCRLF() const { return false; }
    bool IsDiskFile() const { return m_diskFile; }

private:
    int32_t m_streamType;
    bool m_diskFile;
};

// Holds one reference and releases it when it goes.
template <class T>
class StreamRef {
public:
    StreamRef() = default;
    // Takes over the reference the caller holds (a new stream's first one).
    explicit StreamRef(T* stream) : m_stream(stream) {}
    ~StreamRef()
    {
        if (m_stream)
            m_stream->Release();
    }
    StreamRef(const StreamRef&) = delete;
    StreamRef& operator=(const StreamRef&) = delete;
    StreamRef(StreamRef&& other) noexcept : m_stream(other.m_stream) { other.m_stream = nullptr; }
    StreamRef& operator=(StreamRef&& other) noexcept
    {
        if (this != &other) {
            if (m_stream)
                m_stream->Release();
            m_stream = other.m_stream;
            other.m_stream = nullptr;
        }
        return *this;
    }

    T* get() const { return m_stream; }
    T* operator->() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    T* m_stream = nullptr;
};

} // namespace glue
} // namespace Util
