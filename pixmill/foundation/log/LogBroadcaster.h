// A sink that hands every line to several sinks in the order they were added; each
// applies its own mask. Sinks may be added while other threads write.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/log/LogSink.h"

#include <vector>

namespace Log {

class LogBroadcaster : public LogSink {
public:
    void AddSink(CountedPtr<LogSink> sink);
    // An exception from one sink ends the pass: later sinks do not get the line.
    void Write(int32_t level, const wchar_t* prefix, const wchar_t* text) override;

    std::vector<CountedPtr<LogSink>> GetSinks() const;

private:
    mutable Util::PlainMutex m_lock;
    std::vector<CountedPtr<LogSink>> m_sinks GUARDED_BY(m_lock);
};

} // namespace Log
