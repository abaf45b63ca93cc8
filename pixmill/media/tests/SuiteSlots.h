// The slot lists that the suite tests write from the interface's slot tables: each suite
// row names its record, size, name and version and lists its slots by field, so a test
// can walk a record slot by slot (count, order, offset).
#pragma once

#include "sdk/OxSDK_Suite.h"

#include <cstddef>
#include <vector>

struct SlotRow {
    const char* name;
    size_t offset;
};

struct SuiteRow {
    const SuiteHeader* record;
    size_t recordSize;
    const wchar_t* name;
    int version;
    std::vector<SlotRow> slots;
};

#define SLOT(Record, field)                                                                                            \
    SlotRow { #field, offsetof(Record, field) }
