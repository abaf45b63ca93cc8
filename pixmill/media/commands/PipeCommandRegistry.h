// The process-wide registry of pipe commands: registration by name and version, lookup,
// execution of one command on a pipe object (declare, validate, execute), the
// command-line form and the listings. It starts nothing itself: the built-in rows arrive
// at the pipeline start, devices add theirs as they load.
//
// The registry has no lock: it is filled while the engine starts and devices load, on
// the thread that does so, and only read while commands run.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeCmd.h"

#include <cstdint>
#include <string>
#include <vector>

class ParamSet;
class PipeObj;

struct PipeCommandRecord {
    static constexpr size_t kNameChars = 128; // terminator included

    uint32_t flags;
    uint16_t version;
    uint16_t subIndex;
    wchar_t name[kNameChars];
    PipeCommandExecute execute;
    PipeCommandDeclare declare;
};

// add: creates the command, or overwrites it when the registered one has a lower
// version (the first registration wins among equal versions). !add: removes it only
// when executor, version and sub-index all match. Answers 0; 13 for a null name or a
// null executor on add, 37 for a name of more than 127 characters.
int RegisterPipeCommand(uint32_t flags, uint16_t version, uint16_t subIndex, const wchar_t* name,
                        PipeCommandExecute execute, PipeCommandDeclare declare, bool add);
// The Pipe suite's add and remove slots: the descriptor unpacked into the call above.
int RegisterPipeCommandDescriptor(const PipeCommandDescriptor* descriptor, bool add);

// Names compare without regard to case; null when unknown.
const PipeCommandRecord* FindPipeCommand(const wchar_t* name);
// Every record, in case-insensitive name order.
std::vector<PipeCommandRecord> PipeCommandList();
// The names of every command, those of the devices still pending too, in the same order;
// loads nothing.
std::vector<std::wstring> PipeCommandNames();
// Changes with every command added or removed (a device's load adds its commands).
uint64_t PipeCommandGeneration();

// What a caller of RunPipeCommand wants where callers differ.
struct PipeRunOptions {
    // A usage request ("paraminfo") leaves the usage text as the context's string result;
    // otherwise the text is logged.
    bool usageAsResult = false;
    // A code the executor throws becomes the result; otherwise it passes through.
    bool thrownCodeIsResult = false;
    // Called once the parameters passed validation, before the executor runs, with the
    // context and data (the script runtime warns there about names nothing declared).
    void (*validated)(const PipeContext* context, void* data) = nullptr;
    void* validatedData = nullptr;
};

// The one way a command runs on a ready context: its declaration, the validation of the
// context's parameters (a failure leaves the validator's text as the context's message),
// then, unless usage was asked for, its executor. Answers the first failing code.
int RunPipeCommand(const PipeCommandRecord& command, PipeContext* context, const PipeRunOptions& options);

// Runs the command that params names on *target. Afterwards *target holds the object
// the command left, message (when given) the command's message, and params has lost
// its declarations (its values stay). 17 for an unknown name, with nothing touched.
// Exceptions of the callbacks pass through, after *target has been read back. second,
// when given, is the context's second object going in and what the command left there
// coming out (collapse draws into a raster given there).
int ExecuteCommand(PipeObj** target, ParamSet* params, std::wstring* message, PipeObj** second = nullptr);
// The command-line form: the name, then its parameters, usually in parentheses:
// "scale(Xs=10,Ys=20)" and "scale (Xs=10, Ys=20)" run the same command.
int ExecuteCommandLine(PipeObj** target, const wchar_t* line, std::wstring* message);

// Appends the listing of every command; withParameters also logs each usage text.
void ListPipeCommands(std::wstring& text, bool withParameters);
// The text of the "info" command, chosen by the booleans of the context's parameters.
void PrintEngineInfo(std::wstring& text, PipeContext* context);

// A section of the "info" text added by a part of the media layer above the commands, at
// its init: shown after the commands' own sections, in the order added, when the switch
// of its name or "All" is set. A name added again (compared without case) keeps its first
// function; a null name or function is ignored. The name must outlive the process.
using EngineInfoAppend = void (*)(std::wstring& text, const ParamSet& params);
void AddEngineInfoSection(const wchar_t* name, EngineInfoAppend append);

// How pipe objects load a second object by name (handed to PipeObjSetLoadFunction at the
// media start): the load command run on a copy of the caller's parameters, without a
// target; a failure leaves the load's message in *message (when given).
ErrorCode LoadThroughRegistry(const ParamSet* params, PipeObj** out, std::wstring* message);
