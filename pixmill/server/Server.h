// The request server's lifecycle: LaunchServer runs the whole server on the calling
// thread until StopServer (from any thread); LaunchSlave runs a listener and workers
// that serve another host. Both are exported (Exports.h); these are their bodies.
#pragma once

#include "pixmill/server/ServerState.h"

#include <cstdint>
#include <string>

int RunServer();
int RunSlave(const wchar_t* host);
void RunStopServer();
// The server's last step, also after a second stop signal: every program its workers
// started (and what those started) is killed and reaped, and what requests left in
// temp: is removed.
void EndServerChildren();

// ServerListenPort and ServerSelfAddress live with the server's state (ServerState.h),
// where the rooms below the server read them.

// Tells the host's ready handler (SetServerReadyHandler) that the server serves: called
// by RunServer once the listener is bound and the workers are launched.
void AnnounceServerReady();
