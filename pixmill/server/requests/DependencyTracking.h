// Dependency tracking of request runs: with global.DependencyTracking "true", a run
// records every file its script reads through the virtual file system, and each result
// it writes on a checked file system appends one line per recorded input to the log
// "dependencies:<host>_<process>_<thread>.dep", so an outside tool can tell which
// results to rebuild when an input changes. A line (UTF-8, CR LF):
//   <input modification time in seconds>*<input path>*<output path>
#pragma once

#include <string>

struct ScriptContext;

// Whether the property turns tracking on ("true" in any case).
bool DependencyTrackingOn();

// Installs the two hooks and the flag in a run's context.
void TrackDependencies(ScriptContext& context);

// The hooks (ScriptFileHook functions). Errors never fail the file operation: the write
// hook logs its own, ScriptFileAccessHook those that pass.
void DependencyReadHook(const wchar_t* path, ScriptContext* context, void* hookData);
void DependencyWriteHook(const wchar_t* path, ScriptContext* context, void* hookData);

// The file-system specifier of a path ("b" of "b:/y.jpg"): letters, digits and '_' not
// starting with a digit, before the first ':'; empty when the path has none.
std::wstring PathSpecifier(const std::wstring& path);
// Whether a ';'-separated list (empty tokens skipped) holds the token exactly.
bool SpecifierListHolds(const wchar_t* list, const std::wstring& token);
// The log's virtual path for this host, process and thread.
std::wstring DependencyLogPath();
