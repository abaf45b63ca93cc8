// The process-wide logger: decides by level whether a line is written, builds its
// prefix, formats the text, asks an optional filter and hands the line to its sink.
// Logging never fails towards its caller.
//
// The global logger and a logger's sink may be replaced (start-up, log capture) while
// other threads log, so every write takes its own reference to both under a short lock.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/LogSink.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace Log {

class LogBroadcaster;

class Logger {
public:
    static constexpr size_t kTextRoom = 16384; // wide characters, terminator included

    class LogFilter {
    public:
        virtual ~LogFilter() = default;
        // false drops the line.
        virtual bool Accept(int32_t level, const wchar_t* prefix, const wchar_t* text) = 0;
    };

    // Writes to a file (no rollover).
    explicit Logger(const wchar_t* path);
    explicit Logger(CountedPtr<LogSink> sink);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void WriteV(int32_t level, const wchar_t* format, va_list args);
    void Write(int32_t level, const wchar_t* format, ...);
    void LogAlways(const wchar_t* format, ...);
    // A ready text at info level, not formatted and not filtered.
    void WriteInfoText(const wchar_t* text);
    // A ready text of any length (never cut to the formatting room), filtered like a line.
    void WriteText(int32_t level, const wchar_t* text);

    CountedPtr<LogSink> GetSink() const;
    void SetSink(CountedPtr<LogSink> sink);
    int32_t GetMask() const { return m_mask.load(std::memory_order_relaxed); }
    void SetMask(int32_t mask) { m_mask.store(mask, std::memory_order_relaxed); }
    bool GetHeader() const { return m_header.load(std::memory_order_relaxed); }
    void SetHeader(bool header) { m_header.store(header, std::memory_order_relaxed); }
    // Replaces (and in time deletes) the previous filter; null removes it.
    void SetFilter(std::unique_ptr<LogFilter> filter);
    std::shared_ptr<LogFilter> GetFilter() const;

private:
    // Builds the prefix for level into buffer (empty with the header off).
    void BuildPrefix(wchar_t* buffer, int32_t level) const;

    mutable Util::PlainMutex m_lock; // guards m_sink and m_filter being replaced
    CountedPtr<LogSink> m_sink GUARDED_BY(m_lock);
    std::atomic<int32_t> m_mask{kDefaultMask};
    std::atomic<bool> m_header{true};
    std::shared_ptr<LogFilter> m_filter GUARDED_BY(m_lock);
};

// The global logger: empty until start-up installs one.
CountedPtr<Logger> GetGlobalLogger();
void SetGlobalLogger(CountedPtr<Logger> logger);

// Through the global logger; nothing when there is none.
void Write(int32_t level, const wchar_t* format, ...);
void Debug(const wchar_t* format, ...);
void Info(const wchar_t* format, ...);
void Warning(const wchar_t* format, ...);
void Status(const wchar_t* format, ...);
void Error(const wchar_t* format, ...);
void Severe(const wchar_t* format, ...);
void Always(const wchar_t* format, ...);
// A ready text of any length, not formatted.
void WriteText(int32_t level, const wchar_t* text);

// Puts a broadcaster in front of the global logger's sink: first a new LogBuffer
// (enabled when bufferOn), then the previous sink (enabled when passOn, also for its
// other holders). The broadcaster stays owned by the logger. Without a global logger
// one is installed first, over the null sink.
LogBroadcaster* CaptureToBuffer(bool bufferOn, bool passOn);

} // namespace Log
