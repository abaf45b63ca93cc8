// What libpixmill.so exports: the functions that programs call to start, drive and stop
// the engine. Everything else in the library is hidden, so a plug-in's own function
// never resolves to an engine function of the same name; plug-ins reach the engine only
// through the host object handed to their entry point.
//
// An exported function is declared here, one a line, starting with PIXMILL_EXPORT, and
// its definition includes this header. The build reads these lines to make the
// library's export list, and a check compares the library's dynamic symbols with them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#define PIXMILL_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PIXMILL_EXPORT extern __attribute__((visibility("default")))
#endif

// Engine start-up and teardown, single requests, the server, the command-line runner
// and the embedding interface join this list as they are built.

// Names the process to the device plug-ins before the engine starts: its name and its kind
// (1 server, 2 command-line script runner). The name is copied.
PIXMILL_EXPORT void OxSDK_SetApplicationName(const wchar_t* name, int flags);

// What a lifecycle export answers when it failed (0 is success); the failure is logged.
enum { kEngineStartFailed = 0xffff };

// The server's options: the worker command prefix (-P) and the execution-thread priority
// list (-T), UTF-8, either null. The prefix must stay valid while the server runs.
struct RenderhostOptions {
    const char* workerCommandPrefix;
    const char* executionThreadPriorities;
};

// The lifecycle exports below each run the start or stop list of their process kind
// (pixmill/server/ProcessStart.cpp).

// Engine start for the server: properties (a folder or "default"), devices, logging,
// mounts, then the request server layer. 0, or kEngineStartFailed after a severe log line.
PIXMILL_EXPORT int InitializeRenderhost(const wchar_t* propertiesPath, const struct RenderhostOptions* options);
// Engine start for the command-line runner, then the pipeline, the script libraries and
// the request server layer (cached-result functions of scripts).
// propsCallback is a Props::PropsInitCallback* told the property-loading phases, or null.
PIXMILL_EXPORT int InitializeScriv(const wchar_t* propertiesPath, void* propsCallback);
// Engine teardown after either start; the two names are one function.
PIXMILL_EXPORT void DisposeRenderhost(void);
PIXMILL_EXPORT void DisposeScriv(void);
// Every property on standard output (secrets masked).
PIXMILL_EXPORT void PrintPropertiesList(void);
// The mounted file systems on standard output.
PIXMILL_EXPORT void PrintVFSList(void);
// Runs one request URL in this process without server or workers (an existing shared
// result answers without running the script): 0 when it produced a result, 0xffff when
// it failed or answered with an error. The result path goes into the caller's buffer of
// resultPathLength wide characters, cut to one less and always terminated.
PIXMILL_EXPORT int ProcessVRL(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength);
// ProcessVRL that also hands out the error text (cut and terminated the same way; empty
// after a result), which ProcessVRL drops. Either buffer may be null.
PIXMILL_EXPORT int ProcessVRLWithError(const wchar_t* url, wchar_t* resultPath, size_t resultPathLength,
                                       wchar_t* errorText, size_t errorTextLength);
// A worker process's whole life (the Workcell program): connects to the server at host and
// port (UTF-8), asks for its properties (askProperties nonzero), serves requests of the
// priority until "Stop" and returns; noRestart nonzero asks the server not to replace it.
// logFile (UTF-8, may be null) and logLevel set its logger until the server's properties
// configure logging.
PIXMILL_EXPORT void SubProcessExecute(const char* logFile, int logLevel, const char* host, unsigned int port,
                                      int askProperties, int priority, int noRestart);
// The command-line script runner on UTF-8 arguments (argv[0] the program, argv[1]
// "-scriv"): 0 success, 1 failure or usage shown, 2 when the script's run failed. The
// process is expected to end when it returns: the script engine is left to that end.
PIXMILL_EXPORT int RenderhostScrivMain(int argc, char** argv);

// The request server, after InitializeRenderhost: runs on the calling thread until
// StopServer, then answers 0. A server that cannot start (the listener cannot bind, no
// property store) answers kEngineStartFailed after a severe log line; ServerLaunchError
// gives the text.
PIXMILL_EXPORT int LaunchServer(void);
// A listener and workers that serve the server at host (global.SlaveWorkerSecret must be
// set); answers like LaunchServer.
PIXMILL_EXPORT int LaunchSlave(const wchar_t* host);
// Stops a running server from any thread; returns once its queues have drained (at most
// 180 seconds).
PIXMILL_EXPORT void StopServer(void);
// The text of the last failed launch, cut to length - 1 characters and terminated; its
// full length in characters (0 when no launch failed).
PIXMILL_EXPORT int ServerLaunchError(wchar_t* buffer, int length);

// What a server tells its host once it serves: the address it listens on ("0.0.0.0" for
// every interface), its port, its Workcell count and its log file (the configured
// paths.LogFilePath; empty when it logs nowhere). Valid during the call only.
struct RenderhostReadyInfo {
    const wchar_t* address;
    int port;
    int workers;
    const wchar_t* logPath;
};
typedef void (*RenderhostReadyHandler)(const struct RenderhostReadyInfo* info, void* context);
// The handler LaunchServer calls on its own thread once the listener is bound and the
// workers are launched, just before it accepts the first connection; null removes it.
PIXMILL_EXPORT void SetServerReadyHandler(RenderhostReadyHandler handler, void* context);
// Kills the process group of every worker the server started, at once, and gives the
// clients of their requests a few seconds to be answered ("Request cancelled: the server
// is stopping."): the host's way out when a stop takes too long.
PIXMILL_EXPORT void KillServerWorkers(void);
