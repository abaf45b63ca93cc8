// Pipe commands as methods of the Media script class: when a run is bound, every command
// registered at that moment becomes a method (one dispatcher behind all of them) that
// runs the command on the Media object's held pipe object.
#pragma once

#include "platform/jse/jse.h"

#include <string>
#include <string_view>

struct PipeContext;
struct ScriptContext;
struct ScriptMediaData;

// The library's add function: the return-type handlers, the method table, then the
// table added to the class "Media".
int AddMediaPipeCmdsLibrary(jseContext link, ScriptContext* context);

using PipeReturnTypeHandler = jseVariable (*)(jseContext cx, PipeContext* commandContext);
// Adds a handler under a type name unless one is there already. Throws Util::BaseException
// for a null name or handler.
void AddPipeReturnTypeHandler(ScriptContext& context, const wchar_t* type, PipeReturnTypeHandler handler);

// One row per registered command in the registry's order, then a row of zeros. The rows
// are shared by the runs of the process while its commands stay the same; the context
// holds them (and lets go of those it held before).
const jseFunctionDescription* BuildPipeMethodTable(ScriptContext& context);

// The function behind every pipe-command method.
jseVariable PipeMethodDispatcher(jseContext cx, unsigned argc, jseVariable* argv);

// Runs one command on the Media's held object; *value receives the converted return
// value (null for none). Answers the result code; throws Util::BaseException with the
// command's own text when it failed with one.
int ExecutePipeMethod(jseContext cx, ScriptContext& context, const wchar_t* name, const std::wstring& arguments,
                      jseVariable media, ScriptMediaData& data, jseVariable* value);

// The step before every command: completes a save's parameters, or makes the Media the
// request's response (false: the command is skipped).
bool PrepareSave(jseContext cx, const wchar_t* method, jseVariable media, jseVariable parameters);

// A value text with every double quote, single quote and backslash escaped.
std::wstring EscapePipeArgument(const std::wstring& text);
// The same, appended to out: arguments of many megabytes are built in one buffer.
void AppendEscapedPipeArgument(std::wstring& out, std::wstring_view text);
// The members of an object as name="value" pairs, blank separated, values escaped or
// as they are.
std::wstring PipeArgumentPairs(jseContext cx, jseVariable object, bool escaped);
// The same, appended to out.
void AppendPipeArgumentPairs(std::wstring& out, jseContext cx, jseVariable object, bool escaped);
