// The start and stop of every kind of process that uses the engine, side by side in
// ProcessStart.cpp: each is the ordered list of its steps, and each layer's init is called
// from these lists only. A layer's init registers what the layer owns and sets the hooks
// whose code it owns; the lists name them:
//   media      InitMediaModel / StopMediaModel, and the pipeline start InitPipe
//   imageops   InitImageOps
//   script     InitScriptSuites; the script libraries and the script-errors log are steps
// The foundation has no init of its own: its registries make themselves at first use, and
// its steps (properties, devices, logging, mounts, events) are in the lists.
//
//   kind                   start                               stop
//   command-line runner    StartRunner (InitializeScriv)       StopEngine (DisposeScriv)
//   server                 StartServer (InitializeRenderhost)  StopEngine (DisposeRenderhost)
//   worker                 StartWorker                         none: kept until the process ends
//   embedding API          StartEmbedding                      none: the host's process ends
//
// Every start raises Util::BaseException (or a thrown code) on failure; what was started
// before stays. The exports catch and report it.
#pragma once

#include <string>

namespace Props {
class PropsInitCallback;
}
namespace Util {
class MemStream;
}
struct RenderhostOptions;

// The command-line runner: properties through callback's phases, devices loaded under a
// warning-only log, then the pipeline and the script libraries.
void StartRunner(const wchar_t* propertiesPath, Props::PropsInitCallback* callback);

// The server's engine start; the pipeline starts with the server itself.
void StartServer(const wchar_t* propertiesPath, const RenderhostOptions* options);

// A worker, from the server's properties blob (null: not asked for) on: the steps that
// exist of its start. emailLogs: whether the server lets it e-mail log reports.
void StartWorker(Util::MemStream* serverProperties, bool emailLogs);

// The embedding API's start for a host program that runs scripts in its own process.
void StartEmbedding(const wchar_t* propertiesPath);

// What a process needs before its first request runs in it (ProcessVRL, the embedding
// API's requests): the pipeline and the script libraries, as the runner starts them.
// Runs once per process; a later call does nothing, also where the start list already
// started them.
void StartInProcessRequests();

// The teardown of the runner and the server (their dispose exports are one function).
void StopEngine();

// What -P and -T gave the server (empty when not given).
const std::string& WorkerCommandPrefix();
const std::string& ExecutionThreadPriorityText();
