// The request server's lifecycle: LaunchServer runs the whole server on the calling
// thread until StopServer (from any thread); LaunchSlave runs a listener and workers
// that serve another host. Both are exported (Exports.h); these are their bodies.
#pragma once

#include <cstdint>
#include <string>

int RunServer();
int RunSlave(const wchar_t* host);
void RunStopServer();

// The port the listener is bound to (0 before it is), and the address the server's
// connections to itself use: local.MediaSocketBindAddress when it names one address
// other than 0.0.0.0, else 127.0.0.1.
uint16_t ServerListenPort();
std::wstring ServerSelfAddress();

// Tells the host's ready handler (SetServerReadyHandler) that the server serves: called
// by RunServer once the listener is bound and the workers are launched.
void AnnounceServerReady();
