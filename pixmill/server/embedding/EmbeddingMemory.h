// Memory handed across the embedding interface: zeroed allocations that the host frees
// with the exported GlobalFree.
#pragma once

#include <cstddef>
#include <string>

// A zeroed block the host owns; raises std::bad_alloc when there is no room.
void* EmbeddingAlloc(size_t bytes);
// A zero-terminated copy of text the host owns.
wchar_t* EmbeddingText(const std::wstring& text);
wchar_t* EmbeddingText(const wchar_t* text);
