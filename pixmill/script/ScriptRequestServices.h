// What global script functions need of the request server. The server layer hands the
// record over at its init; until then (the command-line runner, tests) each function
// that needs it raises the script error of code 65, "Cannot connect to service
// (service not available?)".
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <string>

struct ScriptContext;
namespace Util {
class VRL;
}

struct ScriptRequestServices {
    // Host-heap texts the caller frees with HostHeapFree, or null.
    wchar_t* (*cachedTagPath)(const wchar_t* requestUrl) = nullptr;   // "results:" + relative URL + ".tag"
    wchar_t* (*cachedMediaPath)(const wchar_t* requestUrl) = nullptr; // null when no valid result exists
    // The cache key of a parsed request URL ("/ccc/ccc/..._0"); empty without one.
    std::wstring (*cacheKey)(const Util::VRL& requestUrl) = nullptr;
    // The size of the execution-thread priority list, and that size minus one.
    int32_t (*workcellCount)() = nullptr;
    int32_t (*workerProcessCount)() = nullptr;
    // Sends "TimeToLive" (url, date) to the system monitor over the thread's connection.
    void (*sendTimeToLive)(const std::wstring& url, const std::wstring& date) = nullptr;
};

// The record must outlive every run; null removes it.
void SetScriptRequestServices(const ScriptRequestServices* services);
const ScriptRequestServices* GetScriptRequestServices();

// Raises the missing-service script error; always null, for a function's result.
jseVariable ReportMissingRequestService(jseContext cx);
