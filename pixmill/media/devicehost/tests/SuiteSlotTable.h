// The slot tables the suite tests walk: each suite's record, name, version and its slots
// in the order the interface gives them, checked against the record the engine fills.
#pragma once

#include "sdk/OxSDK_Suite.h"

#include <gtest/gtest.h>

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

// Name, version, slot count and order; every slot holds a function unless reserved names it.
inline void ExpectSuiteLayout(const SuiteRow& suite, bool (*reserved)(const wchar_t* suite, size_t slot) = nullptr)
{
    SCOPED_TRACE(testing::Message() << suite.slots.front().name << " of " << suite.slots.size());
    EXPECT_STREQ(suite.record->name, suite.name);
    EXPECT_EQ(suite.record->version, suite.version);
    EXPECT_EQ((suite.recordSize - sizeof(SuiteHeader)) / sizeof(void*), suite.slots.size());
    for (size_t n = 0; n < suite.slots.size(); ++n) {
        EXPECT_EQ(suite.slots[n].offset, 16 + 8 * n) << suite.slots[n].name;
        const bool empty = reserved && reserved(suite.name, n);
        EXPECT_EQ(OXSDK_SUITE_SLOT(suite.record, n) == nullptr, empty) << suite.slots[n].name;
    }
}
