// Iteration over the selected objects of a pipe command, as plug-ins see it: the
// iterator is opaque; these are the flags its creation takes.
#pragma once

#include <cstdint>

#ifdef __cplusplus
class PipeIter;
#else
typedef struct PipeIter PipeIter;
#endif

enum : int32_t {
    kPipeIterIncludeRoot = 0x100,   // hand out the root too, and parents before children
    kPipeIterReverse = 0x200,       // walk children from the last to the first
};
