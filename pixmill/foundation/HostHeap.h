// The host heap: the engine's C heap, from which every block that crosses the plug-in
// boundary comes. The receiver of a "new" block frees it with HostHeapFree (the Util
// suite's free), never with its own run time.
#pragma once

#include <cstddef>

void* HostHeapMalloc(size_t n);
void* HostHeapCalloc(size_t n);
// When *block is null or n is non-zero, *block becomes the reallocated block; when that
// fails *block is left as it was (still the caller's to free) and the answer is 1. When
// *block is set and n is 0 the block is freed, *block cleared and the answer is 1.
// Otherwise 0.
int HostHeapRealloc(void** block, size_t n);
void HostHeapFree(void* block);
// Frees *block and clears it; a null pointer or null *block is ignored.
void HostHeapFreeAndNull(void** block);
// A host-heap copy of the text; null text gives an empty text; null when out of memory.
wchar_t* HostHeapWcsDup(const wchar_t* text);
