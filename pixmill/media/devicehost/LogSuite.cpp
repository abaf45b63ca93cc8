// The suite "Log": capturing the engine's log in a buffer. Every slot meets the plug-in
// through the edge helpers, so no exception leaves; slots without a code answer their
// neutral value.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/foundation/log/LogBroadcaster.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"

#include <vector>

namespace {

using Util::GuardValue;

Log::LogBroadcaster* AsBroadcaster(OxSDK_LogBroadcaster* capture)
{
    return reinterpret_cast<Log::LogBroadcaster*>(capture);
}

// The broadcaster's sink at index (0 the buffer, 1 the previous sink), or empty.
CountedPtr<Log::LogSink> CaptureSink(OxSDK_LogBroadcaster* capture, size_t index)
{
    if (!capture)
        return {};
    std::vector<CountedPtr<Log::LogSink>> sinks = AsBroadcaster(capture)->GetSinks();
    return index < sinks.size() ? sinks[index] : CountedPtr<Log::LogSink>();
}

OxSDK_LogBroadcaster* LogCaptureToBuffer(int bufferOn, int passOn)
{
    return GuardValue<OxSDK_LogBroadcaster*>(nullptr, [&] {
        return reinterpret_cast<OxSDK_LogBroadcaster*>(Log::CaptureToBuffer(bufferOn != 0, passOn != 0));
    });
}

const wchar_t* LogGetBufferText(OxSDK_LogBroadcaster* capture)
{
    return GuardValue<const wchar_t*>(L"", [&] {
        auto* buffer = dynamic_cast<Log::LogBuffer*>(CaptureSink(capture, 0).get());
        return buffer ? buffer->GetTextPointer() : L"";
    });
}

void LogClearBuffer(OxSDK_LogBroadcaster* capture)
{
    GuardValue(0, [&] {
        if (auto* buffer = dynamic_cast<Log::LogBuffer*>(CaptureSink(capture, 0).get()))
            buffer->ClearText();
        return 0;
    });
}

void LogEnableSink(OxSDK_LogBroadcaster* capture, size_t index, int on)
{
    GuardValue(0, [&] {
        if (CountedPtr<Log::LogSink> sink = CaptureSink(capture, index))
            sink->SetEnabled(on != 0);
        return 0;
    });
}

void LogEnableBuffer(OxSDK_LogBroadcaster* capture, int on) { LogEnableSink(capture, 0, on); }
void LogEnablePass(OxSDK_LogBroadcaster* capture, int on) { LogEnableSink(capture, 1, on); }

// clang-format off
const OxSDK_LogSuite kLogSuite = {
    {3, {0, 0, 0}, L"Log"},
    LogCaptureToBuffer,
    LogGetBufferText,
    LogClearBuffer,
    LogEnableBuffer,
    LogEnablePass,
};
// clang-format on

} // namespace

const OxSDK_LogSuite& LogSuite() { return kLogSuite; }
