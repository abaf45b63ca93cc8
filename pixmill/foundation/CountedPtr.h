// The engine's shared-ownership pointer: the object and a separately allocated count,
// so any class (including ones without virtual functions) can be shared. The count is
// atomic; copying or releasing a CountedPtr from several threads is safe, but one
// CountedPtr object that is replaced while another thread copies it needs a lock
// around both (see the global logger).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class CountedPtr {
public:
    CountedPtr() noexcept = default;

    // Takes ownership. When the count cannot be allocated the object is deleted and the
    // allocation failure passes on, so nothing leaks.
    explicit CountedPtr(T* object) : m_object(object)
    {
        if (!object)
            return;
        std::unique_ptr<T> held(object);
        m_count = new std::atomic<int32_t>(1);
        held.release();
    }

    CountedPtr(const CountedPtr& other) noexcept : m_object(other.m_object), m_count(other.m_count) { Retain(); }

    CountedPtr(CountedPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)), m_count(std::exchange(other.m_count, nullptr))
    {
    }

    // Sharing as a base class: the object is later deleted through T, so T must have a
    // virtual destructor.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    CountedPtr(const CountedPtr<U>& other) noexcept : m_object(other.m_object), m_count(other.m_count)
    {
        static_assert(std::has_virtual_destructor_v<T>, "shared as a base without virtual destructor");
        Retain();
    }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    CountedPtr(CountedPtr<U>&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)), m_count(std::exchange(other.m_count, nullptr))
    {
        static_assert(std::has_virtual_destructor_v<T>, "shared as a base without virtual destructor");
    }

    ~CountedPtr() { Release(); }

    CountedPtr& operator=(CountedPtr other) noexcept
    {
        swap(other);
        return *this;
    }

    void swap(CountedPtr& other) noexcept
    {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
    }

    void reset() noexcept { CountedPtr().swap(*this); }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    int32_t use_count() const noexcept { return m_count ? m_count->load(std::memory_order_relaxed) : 0; }

private:
    template <class U>
    friend class CountedPtr;

    void Retain() noexcept
    {
        if (m_count)
            m_count->fetch_add(1, std::memory_order_relaxed);
    }

    void Release() noexcept
    {
        if (m_count && m_count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete m_object;
            delete m_count;
        }
        m_object = nullptr;
        m_count = nullptr;
    }

    T* m_object = nullptr;
    std::atomic<int32_t>* m_count = nullptr;
};

template <class T, class... Args>
CountedPtr<T> MakeCounted(Args&&... args)
{
    return CountedPtr<T>(new T(std::forward<Args>(args)...));
}
