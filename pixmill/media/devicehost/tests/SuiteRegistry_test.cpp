/*
 * Exercises suite registration and lookup by name, then the separate ordered list of builtin
 * suites. Lookups go through the free function or through slot 0 of the host object, and both must
 * see the same records. The registry is shared by the whole process, so the tests that add a "Log"
 * suite remove it again.
 */
#include "pixmill/media/devicehost/SuiteRegistry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The three names differ only in case, so they compete for one registration, decided by version.
const SuiteHeader logV2{2, {0, 0, 0}, L"Log"};
const SuiteHeader logV3{3, {0, 0, 0}, L"LOG"};
const SuiteHeader logV3again{3, {0, 0, 0}, L"log"};

TEST(SuiteRegistryTest, LookupIgnoresCaseAndHigherVersionStays)
{
    AddSuite(&logV3);
    EXPECT_EQ(OxSDK_MainGetSuite(L"log"), &logV3);
    EXPECT_EQ(OxSDK_MainGetSuite(L"Log"), &logV3);
    AddSuite(&logV2);
    EXPECT_EQ(OxSDK_MainGetSuite(L"Log"), &logV3) << "a lower version never replaces";
    AddSuite(&logV3again);
    EXPECT_EQ(OxSDK_MainGetSuite(L"Log"), &logV3again) << "an equal version replaces";
    EXPECT_EQ(OxSDK_MainGetSuite(L"Main"), nullptr);
    EXPECT_EQ(OxSDK_MainGetSuite(nullptr), nullptr);

    // A record that merely shares the name removes the registered one.
    EXPECT_EQ(OxSDK_PipeRemoveSuite(&logV2), 0);
    EXPECT_EQ(OxSDK_MainGetSuite(L"Log"), nullptr);
    EXPECT_EQ(OxSDK_PipeRemoveSuite(nullptr), 0);
    AddSuite(nullptr);
}

TEST(SuiteRegistryTest, HostObjectFindsSuitesThroughItsOneSlot)
{
    // Version 2 registers only if no higher "Log" is left over from the test above.
    AddSuite(&logV2);
    const SuiteHeader* host = InitSuites();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->version, 2);
    EXPECT_STREQ(host->name, L"Main");
    // Repeated calls hand back the same host object.
    EXPECT_EQ(InitSuites(), host);
    auto getSuite = reinterpret_cast<OxSDK_MainGetSuiteProc>(OXSDK_SUITE_SLOT(host, 0));
    EXPECT_EQ(getSuite(L"LOG"), &logV2);
    OxSDK_PipeRemoveSuite(&logV2);
}

const SuiteHeader builtinModules{3, {0, 0, 0}, L"Modules"};
const SuiteHeader builtinUtil{3, {0, 0, 0}, L"Util"};
const SuiteHeader builtinOther{1, {0, 0, 0}, L"zzzLayerSuite"};
const SuiteHeader builtinDuctus{3, {0, 0, 0}, L"Ductus"};

TEST(SuiteRegistryTest, BuiltinSuitesTakeTheFixedOrderWhateverOrderTheyArriveIn)
{
    AddBuiltinSuite(&builtinModules);
    AddBuiltinSuite(&builtinOther);
    AddBuiltinSuite(&builtinUtil);
    AddBuiltinSuite(&builtinDuctus);
    // Adding Util twice leaves one entry, and the null is ignored, so four suites remain. The name
    // outside the fixed order comes last.
    AddBuiltinSuite(&builtinUtil);
    AddBuiltinSuite(nullptr);
    std::vector<const SuiteHeader*> order = BuiltinSuites();
    EXPECT_EQ(order, (std::vector<const SuiteHeader*>{&builtinUtil, &builtinModules, &builtinDuctus, &builtinOther}));
}

} // namespace
