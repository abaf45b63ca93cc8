/*
 * Tests the registry from which each run takes its script libraries, and the helpers that build
 * the rows of a library's function table. AddScriptLibrary keeps pointers to descriptors, so the
 * ones used here are static and outlive their test. The registry is shared by the whole process
 * and is not emptied between tests, so the checks look for particular entries and never at the
 * size of the list.
 */
#include "pixmill/script/ScriptLibrary.h"

#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// These tests only register and list libraries and bind none, so the add function merely has to be
// non-null.
int addNothing(jseContext, ScriptContext*) { return 0; }

// Joins the names with a semicolon after each one, so that positions in the text compare the order
// and an empty name still shows as a lone ";".
std::wstring namesInRunOrder()
{
    std::wstring names;
    for (auto* d : RegisteredScriptLibraries())
        names += std::wstring(d->name) + L";";
    return names;
}

TEST(ScriptLibraryTest, VersionDecidesWhichDescriptorStays)
{
    static const ScriptLibraryDescriptor v1{24, 1, 0, L"Media", addNothing};
    static const ScriptLibraryDescriptor v1again{24, 1, 0, L"Media", addNothing};
    static const ScriptLibraryDescriptor v2{24, 2, 0, L"Media", addNothing};
    EXPECT_EQ(AddScriptLibrary(&v1), 0);
    // An equal version does not replace: the descriptor registered first stays and the newcomer is
    // refused.
    EXPECT_EQ(AddScriptLibrary(&v1again), kErrObjectTaken);
    auto list = RegisteredScriptLibraries();
    EXPECT_NE(std::find(list.begin(), list.end(), &v1), list.end());
    EXPECT_EQ(AddScriptLibrary(&v2), 0);
    list = RegisteredScriptLibraries();
    EXPECT_NE(std::find(list.begin(), list.end(), &v2), list.end());
    // The higher version takes the place of the old descriptor and does not stand beside it, so a
    // run never adds the same library twice.
    EXPECT_EQ(std::find(list.begin(), list.end(), &v1), list.end());
}

TEST(ScriptLibraryTest, BadDescriptorsAreRefused)
{
    static const ScriptLibraryDescriptor noName{24, 1, 0, nullptr, addNothing};
    static const ScriptLibraryDescriptor noAdd{24, 1, 0, L"NoAdd", nullptr};
    // A null descriptor, a null name and a null add function are each refused with the same code.
    // An empty name is allowed, as the next test shows.
    EXPECT_EQ(AddScriptLibrary(nullptr), kErrParameterBad);
    EXPECT_EQ(AddScriptLibrary(&noName), kErrParameterBad);
    EXPECT_EQ(AddScriptLibrary(&noAdd), kErrParameterBad);
}

TEST(ScriptLibraryTest, RunsAddLibrariesInNameOrderWithCaseKept)
{
    static const ScriptLibraryDescriptor rows[] = {
        {24, 1, 0, L"System", addNothing}, {24, 1, 0, L"MediaPipeCmds", addNothing}, {24, 1, 0, L"", addNothing},
        {24, 1, 0, L"system", addNothing}, {24, 1, 0, L"Metadata", addNothing},
    };
    for (auto& row : rows)
        EXPECT_EQ(AddScriptLibrary(&row), 0);
    // The names compare by character code. MediaPipeCmds comes before Metadata because d is below
    // t at the third character, and System before system because capitals come first. Both
    // spellings register, so names that differ only in case are two libraries.
    auto names = namesInRunOrder();
    EXPECT_EQ(names.find(L";"), 0u) << "an empty name sorts first";
    EXPECT_LT(names.find(L"MediaPipeCmds;"), names.find(L"Metadata;"));
    EXPECT_LT(names.find(L"System;"), names.find(L"system;"));
}

TEST(ScriptLibraryTest, BuiltinListHoldsTheEnginesLibrariesOnceEach)
{
    std::vector<std::wstring> names;
    // The table has no count: an entry whose size is 0 ends it.
    for (const ScriptLibraryDescriptor* d = BuiltinScriptLibraries(); d->size != 0; ++d) {
        EXPECT_EQ(d->size, sizeof(ScriptLibraryDescriptor));
        EXPECT_EQ(d->version, 1);
        EXPECT_NE(d->add, nullptr);
        names.push_back(d->name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), L"Global"), names.end());
    std::sort(names.begin(), names.end());
    // Equal names lie side by side after sorting, so finding no equal neighbours proves that no
    // name occurs twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

    EXPECT_EQ(RegisterBuiltinScriptLibraries(), 0);
    // Registering the list again is refused, and the first registration stays as it was.
    EXPECT_EQ(RegisterBuiltinScriptLibraries(), kErrObjectTaken);
    auto list = RegisteredScriptLibraries();
    EXPECT_NE(std::find(list.begin(), list.end(), BuiltinScriptLibraries()), list.end());
}

TEST(ScriptLibraryTest, RowHelpersCarryTheSystemsAttributes)
{
    static const double pi = 3.14159265;
    const jseFunctionDescription rows[] = {
        ScriptClassRow(L"Thing", nullptr, 0, 2),
        ScriptFunctionRow(L"make", nullptr, 1, -1),
        ScriptMethodRow(L"size", nullptr, 0, 0),
        ScriptConstantRow(L"PI", &pi),
        kScriptTableEnd,
    };
    // One value for each kind of row, in the order class, function, method, constant. The end row
    // is not in this list and is checked by its null name and null function below.
    const uint16_t attributes[] = {0x61, 0x62, 0x63, 0x06};
    for (size_t i = 0; i < 4; ++i) {
        // Packed fields are copied out before they are compared.
        uint8_t variable = rows[i].varAttributes;
        uint16_t function = rows[i].funcAttributes;
        EXPECT_EQ(variable, 7) << i;
        EXPECT_EQ(function, attributes[i]) << i;
    }
    int8_t minArgs = rows[1].minArgs;
    int8_t maxArgs = rows[1].maxArgs;
    const double* constant = rows[3].action.constant;
    const wchar_t* endName = rows[4].name;
    jseLibraryFunction endFunction = rows[4].action.function;
    EXPECT_EQ(minArgs, 1);
    EXPECT_EQ(maxArgs, -1);
    EXPECT_EQ(constant, &pi);
    EXPECT_EQ(endName, nullptr);
    EXPECT_EQ(endFunction, nullptr);
    // The engine steps through the table by this size, so padding between the fields would shift
    // every row after the first.
    static_assert(sizeof(jseFunctionDescription) == 21, "packed rows as the engine reads them");
}

} // namespace
