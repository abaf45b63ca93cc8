// The Media script class: a script object that owns at most one pipe object (a Media
// with layers, a Raster or a Track) and the methods that read and change it. The pipe
// commands join the class as further methods through MediaPipeCmds.h.
#pragma once

#include "platform/jse/jse.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class PipeObj;
struct ScriptContext;

// The native record of every script Media object.
struct ScriptMediaData {
    ScriptMediaData() = default;
    ~ScriptMediaData();
    ScriptMediaData(const ScriptMediaData&) = delete;
    ScriptMediaData& operator=(const ScriptMediaData&) = delete;

    PipeObj* heldObject = nullptr;                // owned; null until something is loaded
    std::optional<std::wstring> pendingArguments; // from addArgument, for the next command
    uint32_t commandCount = 0;                    // pipe-command methods, setLayer, setLayerPixels
};

// The library's add function: the class, its methods, functions and constants.
int AddMediaLibrary(jseContext link, ScriptContext* context);

// An object whose member className is exactly "Media".
bool IsScriptMediaObject(jseContext cx, jseVariable var);
// The record of a script Media object; null for anything else.
ScriptMediaData* ScriptMediaDataOf(jseContext cx, jseVariable var);

// Makes object the held object (deleting the one held before unless it is the same) and
// tells the engine how much native memory the Media object now holds.
void ScriptMediaHold(jseContext cx, jseVariable media, ScriptMediaData& data, PipeObj* object);
// Tells the engine again after the held object changed in place or was replaced.
void ScriptMediaUpdateMemory(jseContext cx, jseVariable media, const ScriptMediaData& data);
// Bytes of pixels and palettes below an object (its whole tree).
size_t PipeObjNativeBytes(PipeObj* object);

// A new script Media object (the global constructor "Media") in *out. With an object it
// takes the object over, but only on success: on failure the caller still owns it.
bool NewScriptMediaObject(jseContext cx, PipeObj* object, jseVariable* out);

// A save without a name makes the Media the answer of the run's `resp` (HttpResponse's
// SetResponseObject); without one it throws the text for a missing response variable.
void MakeMediaTheResponse(jseContext cx, jseVariable content, jseVariable saveParameters);
