/*
 * Keeps one process-wide pointer to the service record, stored and loaded atomically, so threads
 * can read it while another sets it.
 */
#include "pixmill/script/ScriptRequestServices.h"

#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/script/ScriptFunctions.h"

#include <atomic>

namespace {

std::atomic<const ScriptRequestServices*> gServices{nullptr};

} // namespace

void SetScriptRequestServices(const ScriptRequestServices* services) { gServices.store(services); }

const ScriptRequestServices* GetScriptRequestServices() { return gServices.load(); }

jseVariable ReportMissingRequestService(jseContext cx)
{
    // Passed as an argument, so a percent sign in the text is not read as a format.
    ReportScriptError(cx, L"%ls", CuGetErrorText(kErrServiceUnavailable));
    return nullptr;
}
