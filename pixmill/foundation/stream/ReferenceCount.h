// Intrusive reference count shared by streams and other objects that several owners
// may hold. An object starts with one reference (its creator's); the last Release
// deletes it through the virtual destructor.
#pragma once

#include <atomic>
#include <cstdint>

namespace Util {

class ReferenceCount {
public:
    ReferenceCount() = default;
    ReferenceCount(const ReferenceCount&) = delete;
    ReferenceCount& operator=(const ReferenceCount&) = delete;
    virtual ~ReferenceCount() = default;

    void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }

    // Only for objects created with new; a stack or member object is never released.
    void Release()
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    uint32_t GetRefCount() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_count{1};
};

} // namespace Util
