// The calling thread's connection to the system monitor (local.RenderhostHostIP,
// local.SystemMonitorPort): the monitor is outside the suite, so a thread opens it only
// when a script reports to it (System.setTtl), and a monitor that does not listen costs
// one warning per process.
#pragma once

#include <memory>
#include <string>

namespace Util {
class PersistentSocketClient;
}

// The thread's record, made unconnected for the configured monitor on first use.
Util::PersistentSocketClient& GetThreadRequestContext();
// Replaces the thread's record (closing the old one); null makes the next use make one.
void SetThreadRequestContext(std::unique_ptr<Util::PersistentSocketClient> context);

// "TimeToLive" with "DateParam" and "url" to the monitor; a failure is a warning, once.
void SendTimeToLive(const std::wstring& url, const std::wstring& date);
