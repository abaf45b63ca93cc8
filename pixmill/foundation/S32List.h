// Engine operations on S32List (the record is in sdk/OxSDK_Lists.h).
#pragma once

#include "sdk/OxSDK_Lists.h"

// A zero-filled list of count values from the host heap; null for a negative count or
// when memory runs out.
S32List* S32ListNew(int count);
// A host-heap copy of all 12 + 4 x count bytes; null for null or when out of memory.
S32List* CuS32ListCopy(const S32List* list);
