// What libpixmill.so exports: the functions that programs call to start, drive and stop
// the engine. Everything else in the library is hidden, so a plug-in's own function
// never resolves to an engine function of the same name; plug-ins reach the engine only
// through the host object handed to their entry point.
//
// An exported function is declared here, one a line, starting with PIXMILL_EXPORT, and
// its definition includes this header. The build reads these lines to make the
// library's export list, and a check compares the library's dynamic symbols with them.
#pragma once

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
