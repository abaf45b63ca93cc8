// Collects log lines for e-mailed reports sent through the optional "emailer" suite.
// The emailer is set up at the first line that reaches the sink; reports go out every
// period seconds from a sender thread (at once for period 0), at engine teardown and when
// the sink is destroyed. When no emailer is registered nothing is sent and that is
// logged once.
//
// The sender thread shares the list's state, not the sink. Destroying the sink stops the
// thread (a stop flag and a condition variable) before the emailer instance is destroyed,
// and every call on the instance runs under the set-up mutex, so a logger replaced while
// a report is being sent leaves nothing dangling.
#pragma once

#include "pixmill/foundation/log/LogSink.h"

#include <cstdint>
#include <memory>

namespace Log {

class LogEmailList : public LogSink {
public:
    static constexpr int32_t kDefaultPeriod = 300; // seconds

    // A negative period becomes kDefaultPeriod; 0 sends every line at once.
    LogEmailList(int32_t mask, int32_t period, const wchar_t* recipients);
    ~LogEmailList() override;

    void Write(int32_t level, const wchar_t* prefix, const wchar_t* text) override;

    // Sends the collected lines, if any and an instance exists. Always true.
    bool SendReport();
    // Engine teardown: sends what is pending and destroys the instance; later lines are
    // no longer collected.
    void Teardown();

    int32_t GetPeriod() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// Listener of the engine's teardown event: tears down every live e-mail list.
void LogEmailFlushListener(uint64_t code, void* userData, void* data1, void* data2);

} // namespace Log
