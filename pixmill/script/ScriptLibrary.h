// Script libraries: the objects and functions scripts see. A library registers once per
// process under its name; every run adds every registered library to its link, in name order.
#pragma once

#include "platform/jse/jse.h"

#include <cstdint>
#include <vector>

struct ScriptContext;

// Plain C layout: devices build these records too and the registry keeps the pointer, so
// a descriptor must live as long as the process.
struct ScriptLibraryDescriptor {
    uint32_t size; // 24; not read
    uint16_t version;
    uint16_t reserved;
    const wchar_t* name;
    int (*add)(jseContext link, ScriptContext* context);
};
static_assert(sizeof(ScriptLibraryDescriptor) == 24);

// 0 when registered; 13 for a null descriptor, name or add function; 26 when a library of
// that name is registered with a version not lower (the registered one stays).
int AddScriptLibrary(const ScriptLibraryDescriptor* descriptor);

// The registered libraries in the order runs add them (names compared unit by unit).
std::vector<const ScriptLibraryDescriptor*> RegisteredScriptLibraries();
