// The frames of a paused script as the embedding interface shows them; shared by the C
// exports and the Java ones.
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    kArgumentKinds = 0x1,
    kArgumentNames = 0x2,
    kArgumentValues = 0x4,
    kArgumentsHexadecimal = 0x8,
};

struct FrameRecord {
    std::wstring function; // "global" for the global code
    bool hasArguments = false;
    std::wstring arguments;
    std::wstring source; // the native path when the file system knows one; sys: sources keep their virtual name
    int32_t line = 0;
    int32_t depth = 0;
    bool global = false;
};

// Frame records, innermost first; frames without source are left out.
std::vector<FrameRecord> CollectFrames(jseContext cx, uint32_t flags);
