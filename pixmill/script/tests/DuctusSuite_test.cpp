// The "Ductus" suite walked slot by slot, then used the way a plug-in uses it: a library
// added through the suite gives scripts functions that read, replace and make Media
// objects through the suite's slots.
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/devicehost/tests/SuiteSlotTable.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/script/DuctusSuite.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/tests/MediaTestSupport.h"
#include "sdk/glue/OxSDK_Glue.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mediatest;

namespace {

struct Case {
    const char* setup;      // statements run first
    const char* expression; // printed through show()
    const wchar_t* printed; // empty when the run stops
    const wchar_t* error;   // the body of the one report, or null
};

const OxSDK_DuctusSuite& Ds() { return DuctusSuite(); }

jseVariable Number(jseContext cx, double value)
{
    jseVariable result = jseCreateVariable(cx, jseTypeNumber);
    jsePutNumber(cx, result, value);
    return result;
}

// probeIs(v): IsMediaObject.
jseVariable ProbeIs(jseContext cx, unsigned, jseVariable* argv) { return Number(cx, Ds().IsMediaObject(cx, argv[0])); }

// probeWidth(v): the held raster's width, -1 without a held object; the flags word is
// added as a fraction check: -7 stays when the slot leaves it alone.
jseVariable ProbeWidth(jseContext cx, unsigned, jseVariable* argv)
{
    PipeObj* held = reinterpret_cast<PipeObj*>(1);
    int32_t flags = -7;
    Ds().GetMediaObject(cx, argv[0], &flags, &held);
    const double width = held ? static_cast<Raster*>(held)->getWidth() : -1;
    return Number(cx, width * 1000 + flags);
}

// probeSet(v, w): a new w x 1 raster becomes the held object; w 0 sets the held one again.
jseVariable ProbeSet(jseContext cx, unsigned, jseVariable* argv)
{
    const int width = static_cast<int>(jseGetNumber(cx, argv[1]));
    PipeObj* object = nullptr;
    if (width == 0)
        Ds().GetMediaObject(cx, argv[0], nullptr, &object);
    else
        object = new Raster(width, 1, kRasterTypeRGB24);
    Ds().SetMediaObject(cx, argv[0], object);
    if (width != 0 && !Ds().IsMediaObject(cx, argv[0]))
        DeletePipeObj(object); // not taken
    return nullptr;
}

// probeNew(w): a new Media holding a w x 1 raster, or an empty one for w 0.
jseVariable ProbeNew(jseContext cx, unsigned, jseVariable* argv)
{
    const int width = static_cast<int>(jseGetNumber(cx, argv[0]));
    jseVariable made = nullptr;
    PipeObj* object = width ? new Raster(width, 1, kRasterTypeRGB24) : nullptr;
    if (Ds().NewMediaObject(cx, &made, object) != kErrNone || !made)
        DeletePipeObj(object);
    return made;
}

// clang-format off
const jseFunctionDescription kProbeTable[] = {
    ScriptFunctionRow(L"probeIs", ProbeIs, 1, 1),
    ScriptFunctionRow(L"probeWidth", ProbeWidth, 1, 1),
    ScriptFunctionRow(L"probeSet", ProbeSet, 2, 2),
    ScriptFunctionRow(L"probeNew", ProbeNew, 1, 1),
    kScriptTableEnd,
};
// clang-format on

int AddProbe(jseContext link, ScriptContext* context) { return AddScriptTable(link, nullptr, kProbeTable, context); }

const ScriptLibraryDescriptor kProbeLibrary{sizeof(ScriptLibraryDescriptor), 1, 0, L"DuctusProbe", AddProbe};

class DuctusSuiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        opstest::StartImageOps();
        InitScriptSuites();
        ASSERT_EQ(Ds().AddLibrary(&kProbeLibrary), kErrNone);
    }
    scripttest::ScriptTestHost host;
};

TEST_F(DuctusSuiteTest, SlotsFollowTheTableAndTheSuiteIsRegistered)
{
    // clang-format off
    const SuiteRow row{&Ds().header, sizeof(OxSDK_DuctusSuite), L"Ductus", 3, {
        SLOT(OxSDK_DuctusSuite, SetMediaObject), SLOT(OxSDK_DuctusSuite, GetMediaObject),
        SLOT(OxSDK_DuctusSuite, IsMediaObject), SLOT(OxSDK_DuctusSuite, AddLibrary),
        SLOT(OxSDK_DuctusSuite, NewMediaObject)}};
    // clang-format on
    ExpectSuiteLayout(row);
    EXPECT_STREQ(oxsdk::kSuiteName<OxSDK_DuctusSuite>, Ds().header.name) << "the name devices ask for";
    const auto builtins = BuiltinSuites();
    EXPECT_NE(std::find(builtins.begin(), builtins.end(), &Ds().header), builtins.end());
}

TEST_F(DuctusSuiteTest, AddLibraryAnswersTheRegistryCodes)
{
    const ScriptLibraryDescriptor noAdd{sizeof(ScriptLibraryDescriptor), 1, 0, L"DuctusNoAdd", nullptr};
    const ScriptLibraryDescriptor noName{sizeof(ScriptLibraryDescriptor), 1, 0, nullptr, AddProbe};
    EXPECT_EQ(Ds().AddLibrary(&noAdd), kErrParameterBad);
    EXPECT_EQ(Ds().AddLibrary(&noName), kErrParameterBad);
    EXPECT_EQ(Ds().AddLibrary(nullptr), kErrParameterBad);
    EXPECT_EQ(Ds().AddLibrary(&kProbeLibrary), kErrObjectTaken);
}

TEST_F(DuctusSuiteTest, ScriptsReachMediaObjectsThroughTheSlots)
{
    const Case cases[] = {
        // Get on a number: no object, the flags word untouched.
        {"var n = 5;", "probeWidth(n)", L"-1007", nullptr},
        {"var m = new Media();", "probeIs(m) + ',' + probeIs(4) + ',' + probeIs({className: 'Mediax'})", L"\"1,0,0\"",
         nullptr},
        {"var m = new Media();", "probeWidth(m)", L"-1000", nullptr},
        {"var m = new Media(); probeSet(m, 9);", "probeWidth(m) + ',' + m.getWidth()", L"\"9000,9\"", nullptr},
        // Setting the object already held keeps it held and alive.
        {"var m = new Media(); probeSet(m, 9); probeSet(m, 0);", "m.getWidth()", L"9", nullptr},
        {"var m = new Media(); probeSet(m, 9); probeSet(m, 4);", "m.getWidth()", L"4", nullptr},
        {"var n = {}; probeSet(n, 4);", "probeIs(n)", L"0", nullptr},
        {"var m = probeNew(6);", "probeIs(m) + ',' + m.getWidth()", L"\"1,6\"", nullptr},
        {"var m = probeNew(0);", "probeWidth(m)", L"-1000", nullptr},
    };
    for (const Case& c : cases)
        CheckScript(host, std::string(c.setup) + "\nprint(show(" + c.expression + "));\n", c.printed, c.error);
}

TEST_F(DuctusSuiteTest, NewMediaObjectReportsWhenMediaCannotBeMade)
{
    CheckScript(host, "Media = undefined;\nprint(show(probeNew(3)));\n", L"", L"Could not create Media object");
}

TEST_F(DuctusSuiteTest, NullArgumentsAreIgnoredOrRefused)
{
    PipeObj* out = reinterpret_cast<PipeObj*>(1);
    int32_t flags = -7;
    EXPECT_EQ(Ds().GetMediaObject(nullptr, nullptr, &flags, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(flags, -7);
    EXPECT_EQ(Ds().SetMediaObject(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Ds().IsMediaObject(nullptr, nullptr), 0);
    EXPECT_EQ(Ds().NewMediaObject(nullptr, nullptr, nullptr), kErrParameterBad);
}

} // namespace
