#include "pixmill/foundation/log/LogBroadcaster.h"

namespace Log {

void LogBroadcaster::AddSink(CountedPtr<LogSink> sink)
{
    Util::PlainLock hold(m_lock);
    m_sinks.push_back(std::move(sink));
}

std::vector<CountedPtr<LogSink>> LogBroadcaster::GetSinks() const
{
    Util::PlainLock hold(m_lock);
    return m_sinks;
}

// The lock is held only to copy the list: a sink may be slow (a file) or log itself.
void LogBroadcaster::Write(int32_t level, const wchar_t* prefix, const wchar_t* text)
{
    if (GetEnabled() == 0)
        return;
    for (const CountedPtr<LogSink>& sink : GetSinks()) {
        if (sink)
            sink->Write(level, prefix, text);
    }
}

} // namespace Log
