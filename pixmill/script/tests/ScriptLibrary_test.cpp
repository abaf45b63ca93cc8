#include "pixmill/script/ScriptLibrary.h"

#include "sdk/OxSDK_Errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

int addNothing(jseContext, ScriptContext*) { return 0; }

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
    EXPECT_EQ(AddScriptLibrary(&v1again), kErrObjectTaken);
    auto list = RegisteredScriptLibraries();
    EXPECT_NE(std::find(list.begin(), list.end(), &v1), list.end());
    EXPECT_EQ(AddScriptLibrary(&v2), 0);
    list = RegisteredScriptLibraries();
    EXPECT_NE(std::find(list.begin(), list.end(), &v2), list.end());
    EXPECT_EQ(std::find(list.begin(), list.end(), &v1), list.end());
}

TEST(ScriptLibraryTest, BadDescriptorsAreRefused)
{
    static const ScriptLibraryDescriptor noName{24, 1, 0, nullptr, addNothing};
    static const ScriptLibraryDescriptor noAdd{24, 1, 0, L"NoAdd", nullptr};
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
    auto names = namesInRunOrder();
    EXPECT_EQ(names.find(L";"), 0u) << "an empty name sorts first";
    EXPECT_LT(names.find(L"MediaPipeCmds;"), names.find(L"Metadata;"));
    EXPECT_LT(names.find(L"System;"), names.find(L"system;"));
}

} // namespace
