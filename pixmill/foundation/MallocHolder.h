// Owners and release helpers for malloc'ed blocks and descriptors that pass through C
// interfaces.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

// Scoped owner of one malloc'ed block; frees it on destruction.
template <class T>
class MallocHolder {
public:
    MallocHolder() = default;
    explicit MallocHolder(T* block) : m_block(block) {}
    MallocHolder(const MallocHolder&) = delete;
    MallocHolder& operator=(const MallocHolder&) = delete;
    MallocHolder(MallocHolder&& other) noexcept : m_block(other.release()) {}
    MallocHolder& operator=(MallocHolder&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~MallocHolder() { std::free(m_block); }

    T* get() const { return m_block; }
    explicit operator bool() const { return m_block != nullptr; }
    // Hands the block to the caller, who frees it with free().
    T* release() { return std::exchange(m_block, nullptr); }
    void reset(T* block = nullptr)
    {
        std::free(m_block);
        m_block = block;
    }

private:
    T* m_block = nullptr;
};

// Frees a malloc'ed block; null is ignored.
void CuFree(void* block);

// Frees the block in the holder and clears the holder; a null or empty holder is ignored.
template <class T>
void CuFreeAndNull(T** holder)
{
    if (holder) {
        std::free(*holder);
        *holder = nullptr;
    }
}

// CuFreeAndNull for every holder up to the first null one (the list ends with nullptr).
template <class... Holders>
void CuFreeAndNullList(Holders... holders)
{
    bool ended = false;
    auto one = [&ended](auto holder) {
        if constexpr (std::is_same_v<decltype(holder), std::nullptr_t>) {
            ended = true;
        } else {
            if (!holder)
                ended = true;
            if (!ended)
                CuFreeAndNull(holder);
        }
    };
    (one(holders), ...);
}

// Descriptor holders (-1 = empty) take the place of handle holders. CuCloseHandle closes
// the descriptor, clears the holder and answers whether closing succeeded.
bool CuCloseHandle(int* holder);
// Closes and clears only when the holder holds a descriptor.
void CuCloseHandleIfOpen(int* holder);
