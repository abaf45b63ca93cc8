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

// ServerListenPort and ServerSelfAddress live with the server's state (ServerState.h),
// where the rooms below the server read them.

// Tells the host's ready handler (SetServerReadyHandler) that the server serves: called
// by RunServer once the listener is bound and the workers are launched.
void AnnounceServerReady();
