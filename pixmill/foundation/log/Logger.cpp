/*
 * Turns log calls into finished lines and hands them to a sink, either through a Logger or through
 * free functions that use the global one. A write tests the level mask first, then takes its own
 * references to sink and filter, builds the prefix and passes the line on outside the lock.
 * Replacing a logger, sink or filter swaps pointers under a lock, so a writer already under way
 * finishes on the old object. CaptureToBuffer uses the same swap to slip a buffer in front of the
 * current sink.
 */
#include "pixmill/foundation/log/Logger.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/log/LinePrefix.h"
#include "pixmill/foundation/log/LogBroadcaster.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/path/NativePath.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>

namespace Log {
namespace {

// Guards only the pointer below. The logger it points to has its own lock for its sink and filter.
Util::PlainMutex g_globalLock;
CountedPtr<Logger> g_globalLogger GUARDED_BY(g_globalLock);

// Formats into room wide characters, cutting a longer result to room - 1.
void FormatText(wchar_t* buffer, size_t room, const wchar_t* format, va_list args)
{
    // The first vswprintf uses up args, so the second attempt needs its own copy, taken before
    // that call. room must be at least 1, since both the first and the last element are written.
    va_list again;
    va_copy(again, args);
    buffer[0] = 0;
    // Unlike vsnprintf, vswprintf returns a negative value when the result does not fit, not the
    // length it would have needed.
    if (vswprintf(buffer, room, format ? format : L"", args) < 0) {
        // Too long (or a coding error): the C library may leave the buffer
        // unterminated and partly unwritten, so clear it and keep what it writes.
        std::wmemset(buffer, 0, room);
        vswprintf(buffer, room, format ? format : L"", again);
        buffer[room - 1] = 0;
    }
    va_end(again);
}

} // namespace

Logger::Logger(const wchar_t* path) : m_sink(MakeCounted<LogFile>(path, RolloverNone)) {}

Logger::Logger(CountedPtr<LogSink> sink) : m_sink(std::move(sink)) {}

// The returned reference keeps the sink alive even if SetSink replaces it a moment later.
CountedPtr<LogSink> Logger::GetSink() const
{
    Util::PlainLock hold(m_lock);
    return m_sink;
}

void Logger::SetSink(CountedPtr<LogSink> sink)
{
    Util::PlainLock hold(m_lock);
    m_sink.swap(sink);
    // The previous sink, now in the parameter, is released after the lock is dropped.
}

void Logger::SetFilter(std::unique_ptr<LogFilter> filter)
{
    // Declared before the lock, so it is destroyed after it: the old filter, swapped into it,
    // never runs its destructor under m_lock. A writer still holding that filter keeps it alive
    // until its line is done.
    std::shared_ptr<LogFilter> replacement(std::move(filter));
    Util::PlainLock hold(m_lock);
    m_filter.swap(replacement);
}

std::shared_ptr<Logger::LogFilter> Logger::GetFilter() const
{
    Util::PlainLock hold(m_lock);
    return m_filter;
}

void Logger::BuildPrefix(wchar_t* buffer, int32_t level) const
{
    // Ends the buffer first, so callers get a valid empty string with the header off.
    buffer[0] = 0;
    if (GetHeader())
        FormatLinePrefix(buffer, level, GetModuleNameOrDefault().c_str());
}

void Logger::WriteV(int32_t level, const wchar_t* format, va_list args)
{
    // Tested before any formatting, so a masked line costs one atomic read. The level is a bit
    // set: one shared bit with the mask is enough.
    if ((level & GetMask()) == 0)
        return;
    const CountedPtr<LogSink> sink = GetSink();
    if (!sink)
        return;
    // The sink and the filter are fetched under separate locks, so a line may meet a new filter
    // with the sink that was there before it.
    const std::shared_ptr<LogFilter> filter = GetFilter();
    wchar_t prefix[kPrefixRoom];
    wchar_t text[kTextRoom];
    try {
        BuildPrefix(prefix, level);
        FormatText(text, kTextRoom, format, args);
        if (filter && !filter->Accept(level, prefix, text))
            return;
        sink->Write(level, prefix, text);
    } catch (const Util::BaseException&) {
        // A line that cannot be written is lost; the caller goes on.
    } catch (const std::exception&) {
    }
}

void Logger::Write(int32_t level, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(level, format, args);
    va_end(args);
}

// Passes the mask and the filter like other lines: a mask without the LevelSystem bit drops it.
void Logger::LogAlways(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteV(LevelSystem, format, args);
    va_end(args);
}

// Tests the mask like WriteV but never asks the filter, and prints a BaseException from the sink
// on standard output instead of dropping it silently.
void Logger::WriteInfoText(const wchar_t* text)
{
    if ((GetMask() & LevelInfo) == 0)
        return;
    const CountedPtr<LogSink> sink = GetSink();
    if (!sink)
        return;
    wchar_t prefix[kPrefixRoom];
    BuildPrefix(prefix, LevelInfo);
    try {
        sink->Write(LevelInfo, prefix, text ? text : L"");
    } catch (const Util::BaseException& error) {
        // Narrow output: a wide print would fix the orientation of stdout for good.
        std::printf("log exception: %s\n", CuNativePath(error.GetMessageText()).c_str());
    }
}

// Hands the caller's text to the sink without copying it into a kTextRoom buffer, so its length is
// not limited here and a percent sign stays a percent sign. A null text becomes an empty line.
void Logger::WriteText(int32_t level, const wchar_t* text)
{
    if ((level & GetMask()) == 0)
        return;
    const CountedPtr<LogSink> sink = GetSink();
    if (!sink)
        return;
    const std::shared_ptr<LogFilter> filter = GetFilter();
    wchar_t prefix[kPrefixRoom];
    try {
        BuildPrefix(prefix, level);
        const wchar_t* line = text ? text : L"";
        if (filter && !filter->Accept(level, prefix, line))
            return;
        sink->Write(level, prefix, line);
    } catch (const Util::BaseException&) {
        // A text that cannot be written is lost; the caller goes on.
    } catch (const std::exception&) {
    }
}

// The caller gets a counted reference and can go on using the logger after another thread replaces
// it.
CountedPtr<Logger> GetGlobalLogger()
{
    Util::PlainLock hold(g_globalLock);
    return g_globalLogger;
}

void SetGlobalLogger(CountedPtr<Logger> logger)
{
    {
        Util::PlainLock hold(g_globalLock);
        g_globalLogger.swap(logger);
    }
    // The previous logger (now in logger) is released outside the lock.
}

// Serves as a whole function body: it needs a parameter named format and may return early. That
// return comes before va_start, so no va_end is skipped.
#define VELUMI_LOG_THROUGH_GLOBAL(level)                                                                               \
    const CountedPtr<Logger> logger = GetGlobalLogger();                                                               \
    if (!logger)                                                                                                       \
        return;                                                                                                        \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    logger->WriteV((level), format, args);                                                                             \
    va_end(args)

void Write(int32_t level, const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(level); }
void Debug(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelDebug); }
void Info(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelInfo); }
void Warning(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelWarning); }
void Status(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelStatus); }
void Error(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelError); }
void Severe(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelSevere); }
void Always(const wchar_t* format, ...) { VELUMI_LOG_THROUGH_GLOBAL(LevelSystem); }

#undef VELUMI_LOG_THROUGH_GLOBAL

void WriteText(int32_t level, const wchar_t* text)
{
    if (CountedPtr<Logger> logger = GetGlobalLogger())
        logger->WriteText(level, text);
}

LogBroadcaster* CaptureToBuffer(bool bufferOn, bool passOn)
{
    // Two captures at once must not both wrap the same previous sink.
    static Util::PlainMutex captureLock;
    Util::PlainLock hold(captureLock);

    CountedPtr<Logger> logger = GetGlobalLogger();
    if (!logger) {
        // Without a logger the capture still needs one to hang on to. The plain LogSink discards
        // what the broadcaster passes on.
        logger = MakeCounted<Logger>(MakeCounted<LogSink>());
        SetGlobalLogger(logger);
    }
    CountedPtr<LogSink> previous = logger->GetSink();
    if (!previous)
        previous = MakeCounted<LogSink>();
    auto broadcaster = MakeCounted<LogBroadcaster>();
    auto buffer = MakeCounted<LogBuffer>();
    buffer->SetEnabled(bufferOn ? 1 : 0);
    broadcaster->AddSink(buffer);
    previous->SetEnabled(passOn ? 1 : 0);
    broadcaster->AddSink(previous);
    // Installed only when both sinks are in place, so no writer meets a half-filled broadcaster. A
    // second capture wraps this broadcaster in turn.
    logger->SetSink(broadcaster);
    // The local reference ends here, so the raw pointer is good only while the logger, or someone
    // else, still holds the broadcaster.
    return broadcaster.get();
}

} // namespace Log
