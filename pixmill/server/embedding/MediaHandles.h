// The MediaHandle of the embedding interface: a pipe object that the host holds, owned
// (changeCount negative: freed with the handle) or borrowed from a running script
// (changeCount is the script Media's command count when the handle was made). Handles
// live in a registry; a value that is not in it acts as null.
#pragma once

#include "pixmill/EmbeddingRecords.h"

#include <cstdint>
#include <string>

class PipeObj;

struct MediaHandle {
    PipeObj* object = nullptr;
    int32_t changeCount = -1;
    std::wstring errorText;
    int32_t errorCode = 0;
};

// What RunScript answers a borrowed handle, and CollapseToIndex does not do to one.
inline constexpr wchar_t kScriptOwnsObject[] = L"Attempt to run pipe script on object owned by current media script.";

MediaHandle* NewMediaHandle(PipeObj* object, int32_t changeCount);
// The handle when the registry holds it, else null.
MediaHandle* KnownHandle(MediaHandle* handle);
// The object the host may read through the handle now: an owned one, or a borrowed one
// that is still live while a script is paused on this thread. Null otherwise.
PipeObj* ReadableObject(MediaHandle* handle);
// Runs one pipe command line on *slot as RunScript does; the message and result go to
// the handle. Exceptions are the caller's.
void RunCommandLineFor(MediaHandle& handle, PipeObj** slot, const std::wstring& line);
