#include "pixmill/foundation/HostHeap.h"

#include "pixmill/foundation/TextUtil.h"

#include <cstdlib>

void* HostHeapMalloc(size_t n)
{
    return std::malloc(n);
}

void* HostHeapCalloc(size_t n)
{
    return std::calloc(1, n);
}

int HostHeapRealloc(void** block, size_t n)
{
    if (!block)
        return 1;
    if (*block && n == 0) {
        std::free(*block);
        *block = nullptr;
    } else {
        void* grown = std::realloc(*block, n);
        if (!grown)
            std::free(*block);  // the caller's pointer is cleared, so the block must not leak
        *block = grown;
    }
    return *block == nullptr ? 1 : 0;
}

void HostHeapFree(void* block)
{
    std::free(block);
}

void HostHeapFreeAndNull(void** block)
{
    if (block) {
        std::free(*block);
        *block = nullptr;
    }
}

wchar_t* HostHeapWcsDup(const wchar_t* text)
{
    return CuWcsDupN(text, 0);
}
