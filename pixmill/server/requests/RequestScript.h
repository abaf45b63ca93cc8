// Runs one request as a Ductus script in the calling thread. The run's source is
//   _VL_InitContext();            (makes the globals req and resp)
//   <prefix>                      (the worker's "Batch._VL_InitContext();\n")
//   #include "sys:/executeScript.dct"
// under the request URL's script path as its source name. The system script runs the
// request's own script and turns what it left in resp into the response.
#pragma once

#include "pixmill/script/ScriptContext.h"

class ScriptRequestView;
struct Response;
namespace Util {
class VRL;
}

// Fills response with the run's outcome (a result path, a file to stream, data, or the
// last error reported); never raises. prefix may be null.
// The request as scripts see it and its parsed URL (null: no script); Request.h runs a
// whole request through it.
void RunRequestScript(const ScriptRequestView& request, const Util::VRL* requestUrl, Response& response,
                      const wchar_t* prefix);
// Makes the calling thread's next request run's context now (PrepareNextScriptEngine),
// with the library members the run's source above uses defined: for a thread with time
// between requests, as a worker once it has answered. A run that follows on the thread
// takes it unless a debug hook is set.
void PrepareNextRequestScript();

// The process-wide debug hook and print callback runs start their engines with: the
// worker sets only its console print function, the embedding API both. Null: none.
void SetProcessDebugHook(ScriptDebugHook hook);
void SetProcessPrintCallback(ScriptPrintCallback callback);
