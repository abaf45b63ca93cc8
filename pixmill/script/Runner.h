// The command-line script runner: one Ductus script run in this process, its options,
// the property-loading callback that adapts the configuration to a console run, the
// information mode and the routing of print output into the log (shared with workers).
#pragma once

#include "pixmill/foundation/props/PropsInitCallback.h"

#include <cstdint>
#include <string>

// Exit codes of the runner.
inline constexpr int kRunnerSucceeded = 0;
inline constexpr int kRunnerFailed = 1;       // bad options, failed start, usage shown
inline constexpr int kRunnerScriptFailed = 2; // the script's run reported an error

// Adapts the configuration to a console run at each loading phase.
class ScrivPropsInitCallback : public Props::PropsInitCallback {
public:
    ScrivPropsInitCallback(std::wstring fileFormatConfig, std::wstring modulesPath, std::wstring workingFolder);
    void OnPhase(Props::PropertyTable* table, const wchar_t* phase) override;

private:
    std::wstring m_fileFormatConfig;
    std::wstring m_modulesPath;
    std::wstring m_workingFolder;
};

// Puts text in front of a property's value ("text;old", or text when it is empty).
void PrependPropertyValue(Props::PropertyTable* table, const wchar_t* key, const std::wstring& text);

// The print severity of a local.PrintSeverity text ("system" .. "debug", any case); 1 for
// anything else.
int32_t PrintSeverityFromName(const wchar_t* name);

// Print routing: the prefix (null: empty), the severity from local.PrintSeverity, no
// pending text.
void SetPrintRouting(const wchar_t* prefix);
// The print callback of runner and worker runs: each complete non-empty line goes to the
// log at the print severity; a partial line waits for the next call.
void RoutePrintText(const wchar_t* text);
// Writes out a pending partial line (the end of a run).
void FlushPrintRouting();

// The information mode: v mounts, p properties, f fonts, x command document. False when
// a letter is none of these (the others are printed).
bool PrintScrivInfo(const wchar_t* letters);

// Runs the script file with the ScriptContext flags given (kListPipeCalls, kNoPipe,
// kPipeErrorsOk). True when the run reported an error (error report, time-out or uncaught
// exception).
bool ScrivRun(const std::wstring& scriptPath, uint32_t flags);

// From any thread: ends the script ScrivRun runs now through the engine's interrupt, as
// a time-out would, and keeps a later one from starting (a stop signal).
void StopScrivRun();

// How the runner starts and stops the engine: the runner kind's start and stop exports
// (InitializeScriv, DisposeScriv), handed over by the export that enters the runner.
struct RunnerEngine {
    int (*start)(const wchar_t* propertiesPath, void* propsCallback); // 0 when started
    void (*stop)();
    // The process ends when the runner returns: the script engine is left to its end.
    bool endsWithProcess = false;
};

// Option handling, start, one mode, teardown; answers the exit code.
int ScrivMain(int argc, wchar_t** argv, const RunnerEngine& engine);
