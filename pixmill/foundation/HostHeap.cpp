/*
 * Wraps the C allocator, so that blocks made and released through these functions share one heap.
 */
#include "pixmill/foundation/HostHeap.h"

#include "pixmill/foundation/TextUtil.h"

#include <cstdlib>

void* HostHeapMalloc(size_t n) { return std::malloc(n); }

void* HostHeapCalloc(size_t n) { return std::calloc(1, n); }

int HostHeapRealloc(void** block, size_t n)
{
    if (!block)
        return 1;
    // Handled before realloc, whose result for size 0 differs between C libraries; clearing *block
    // keeps the caller from freeing it twice.
    if (*block && n == 0) {
        std::free(*block);
        *block = nullptr;
        return 1;
    }
    // A failed grow leaves the old block valid and in the caller's hands.
    void* grown = std::realloc(*block, n);
    if (!grown)
        return 1;
    *block = grown;
    return 0;
}

void HostHeapFree(void* block) { std::free(block); }

void HostHeapFreeAndNull(void** block)
{
    if (block) {
        std::free(*block);
        *block = nullptr;
    }
}

wchar_t* HostHeapWcsDup(const wchar_t* text) { return CuWcsDupN(text, 0); }
