// How a plug-in adds a pipe command: the descriptor handed to the Pipe suite's
// add-command and remove-command slots, and the two callbacks a command consists of.
#pragma once

#include "sdk/OxSDK_PipeContext.h"

// Both callbacks get the descriptor's sub-index back unchanged, so one pair can serve
// several commands. They answer an error code, 0 for success.
typedef int (*PipeCommandExecute)(uint16_t subIndex, PipeContext* context);
typedef int (*PipeCommandDeclare)(uint16_t subIndex, PipeContext* context);

// Command flags.
OXSDK_CONSTANT(uint32_t, kPipeCmdUndocumented, 0x1);  // left out of the generated command documentation
OXSDK_CONSTANT(uint32_t, kPipeCmdRefusesCmyk, 0x2);   // the script layer refuses CMYK media for it
OXSDK_CONSTANT(uint32_t, kPipeCmdIdentityA, 0x10000); // part of a command's identity only; nothing reads it
OXSDK_CONSTANT(uint32_t, kPipeCmdIdentityB, 0x20000); // part of a command's identity only; nothing reads it

typedef struct PipeCommandDescriptor {
    uint32_t size; // 0x28
    uint16_t version;
    uint16_t subIndex;
    uint32_t flags;
    uint32_t padding;
    const wchar_t* name; // at most 127 characters
    PipeCommandExecute execute;
    PipeCommandDeclare declare; // may be null
} PipeCommandDescriptor;

static_assert(sizeof(PipeCommandDescriptor) == 0x28, "plug-ins fill this record by offset");
static_assert(offsetof(PipeCommandDescriptor, name) == 16, "plug-ins fill this record by offset");
