// The Batch script library: tells a script which batch and job it serves, where the
// batch keeps its temporary files, and lets it report a status text for the job. The
// worker and the command-line runner register it after the built-in list and start each
// run with "Batch._VL_InitContext();\n", which stores a Batch object in the global `batch`.
//
//   batch.setJobStatus("page " + n + " of " + count);  // at most one every five seconds
//   batch.setJobStatus("done", true);                  // not held back
#pragma once

#include "pixmill/script/ScriptLibrary.h"
#include "sdk/glue/NotificationRegistry.h"

#include <cstdint>
#include <string>

// The job-status event: first data word the status text (wide, valid during the call),
// second null; delivered to local and cross-module listeners of the engine's registry.
inline constexpr uint64_t kJobStatusEvent = NotificationCode("osdk", "lros");

// The batch library's descriptor (static, version 1), for AddScriptLibrary.
const ScriptLibraryDescriptor* BatchScriptLibrary();

// The library's add function: hands the Batch class table to the run's link.
int AddBatchLibrary(jseContext link, ScriptContext* context);

// The values _VL_InitContext copies into the run's Batch object; the worker's request
// loop sets them from the request it is about to run.
void SetCurrentBatchJob(const std::wstring& tempFolder, int32_t batchId, int32_t jobId);

// The job-status clock: milliseconds since system start (CLOCK_BOOTTIME, 64 bits, so it
// never wraps and keeps counting while the machine sleeps). A clock handed over replaces
// it (tests); null restores the system clock.
using JobStatusClock = uint64_t (*)();
void SetJobStatusClock(JobStatusClock clock);
uint64_t JobStatusMilliseconds();

// Whether a status at nowSeconds is sent when the last one went at lastSeconds: only
// more than five seconds later.
bool JobStatusDue(uint64_t nowSeconds, uint64_t lastSeconds);
