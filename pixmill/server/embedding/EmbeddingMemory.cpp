/*
 * Gives the embedding host zeroed memory and text copies from the C heap, which it returns through
 * GlobalFree.
 */
#include "pixmill/server/embedding/EmbeddingMemory.h"

#include "pixmill/Exports.h"

#include <cstdlib>
#include <cwchar>
#include <new>

void* EmbeddingAlloc(size_t bytes)
{
    // An empty request still asks for one byte, so null here means failure.
    void* block = std::calloc(1, bytes ? bytes : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}

wchar_t* EmbeddingText(const std::wstring& text)
{
    // The extra zeroed element ends the text, since the copy below leaves the terminator out.
    auto* copy = static_cast<wchar_t*>(EmbeddingAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(copy, text.data(), text.size());
    return copy;
}

wchar_t* EmbeddingText(const wchar_t* text) { return EmbeddingText(std::wstring(text ? text : L"")); }

void* GlobalFree(void* memory)
{
    std::free(memory);
    return nullptr;
}
