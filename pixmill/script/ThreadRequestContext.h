// The calling thread's connection to the system monitor (a service outside the suite
// that tracks the time to live of cached results): a persistent client per thread,
// installed unconnected by the server's threads that run or finish requests and used by
// the script function setTtl.
#pragma once

#include "pixmill/foundation/net/PersistentSocketClient.h"

#include <memory>

// The thread's record; an empty one (no host, port 0) on first use.
Util::PersistentSocketClient& GetThreadRequestContext();
// Replaces the thread's record, closing the previous one; null leaves the empty record.
void SetThreadRequestContext(std::unique_ptr<Util::PersistentSocketClient> context);
// A record for local.RenderhostHostIP and local.SystemMonitorPort, stream type 4, not yet
// connected; a failure while building it is ignored.
void InstallSystemMonitorContext();

// Sends "TimeToLive" (DateParam, url) over the thread's record. When nothing listens
// there, one warning per process says so and the call returns: the suite never prunes
// results itself, so a missing monitor only means that no time to live is tracked.
void SendTimeToLive(const std::wstring& url, const std::wstring& date);
