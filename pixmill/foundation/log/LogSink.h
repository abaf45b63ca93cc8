// Where log lines go. The base class writes nothing, so a bare LogSink is the null
// sink. Sinks are shared through CountedPtr; their switches may be flipped by one
// thread while others write, hence atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace Log {

class LogSink {
public:
    LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    virtual ~LogSink() = default;

    // prefix may be empty; text is one line without its end.
    virtual void Write(int32_t level, const wchar_t* prefix, const wchar_t* text)
    {
        (void)level;
        (void)prefix;
        (void)text;
    }

    int32_t GetMask() const { return m_mask.load(std::memory_order_relaxed); }
    void SetMask(int32_t mask) { m_mask.store(mask, std::memory_order_relaxed); }
    int32_t GetHeader() const { return m_header.load(std::memory_order_relaxed); }
    void SetHeader(int32_t header) { m_header.store(header, std::memory_order_relaxed); }
    int32_t GetEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void SetEnabled(int32_t enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }

protected:
    bool Accepts(int32_t level) const { return GetEnabled() != 0 && (level & GetMask()) != 0; }
    bool WantsPrefix(const wchar_t* prefix) const { return prefix && *prefix && GetHeader() != 0; }

private:
    std::atomic<int32_t> m_mask{-1};
    std::atomic<int32_t> m_header{1};
    std::atomic<int32_t> m_enabled{1};
};

} // namespace Log
