// Filters as pipe commands: slots, the destination each filter flag prepares, and what a
// failing filter leaves in the command's context.
#include "pixmill/media/commands/FilterRegistry.h"

#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/BuiltinSuites.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// What the last filter call received or made. Both pointers are for comparison and own nothing.
struct Seen {
    PipeObj* target = nullptr;
    PipeObj* destination = nullptr;
    int calls = 0;
} g_seen;

int RecordingFilter(PipeContext* context)
{
    ++g_seen.calls;
    g_seen.target = context->target;
    // The destination travels in reserved1 as an integer and has to be cast back to a pointer.
    g_seen.destination = reinterpret_cast<PipeObj*>(context->reserved1);
    return 0;
}

// Plays a filter that brings its own destination: it leaves the new raster in reserved1, and the
// caller takes it over as the command's object.
int CreatingFilter(PipeContext* context)
{
    ++g_seen.calls;
    auto* made = new Raster(1, 1, kRasterTypeGray8);
    g_seen.destination = made;
    context->reserved1 = reinterpret_cast<uint64_t>(made);
    return 0;
}

int FailingFilter(PipeContext* context)
{
    ++g_seen.calls;
    // The format turns 50 into "filter says 50%", and the call answers the code 13, which the
    // filter passes on as its result.
    return PipeContextSetError(context, 13, L"filter says %d%%", 50);
}

// A second procedure address, so that a single registration can be told apart from those using
// RecordingFilter when it is removed.
int OtherFilter(PipeContext*) { return 0; }

FilterDescriptor Descriptor(const wchar_t* name, FilterProc procedure, uint16_t filterFlags)
{
    return FilterDescriptor{sizeof(FilterDescriptor), 2, filterFlags, kPipeObjRaster, 0, 2, name, procedure, nullptr};
}

class FilterRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { g_seen = Seen{}; }
    void TearDown() override
    {
        // A run may have replaced the object, so this deletes whichever one the last command left
        // behind.
        delete m_object;
        // Empties the slots, so that the next test again finds slot 0 free even when this one
        // stopped early.
        FreeFilterRegistry();
    }

    int Run(const wchar_t* line)
    {
        m_message.clear();
        return ExecuteCommandLine(&m_object, line, &m_message);
    }

    PipeObj* m_object = new Raster(4, 3, kRasterTypeRGB24);
    std::wstring m_message;
};

struct PreparationCase {
    uint16_t filterFlags;
    FilterProc procedure;
    bool replaced;   // the object afterwards is the destination
    bool cloneGiven; // the filter received a fresh destination
};

// clang-format off
const PreparationCase kPreparations[] = {
    {0, RecordingFilter, true, true},
    {1, RecordingFilter, false, false},
    {2, RecordingFilter, false, false},
    {3, CreatingFilter, true, false},
};
// clang-format on

TEST_F(FilterRegistryTest, FilterFlagsChooseTheDestination)
{
    const OxSDK_PipeSuite& pipe = PipeSuite();
    // The object is carried from row to row. The row with CreatingFilter leaves a raster of 1x1
    // pixels and therefore comes last; before the first row it would break the check for a clone
    // of width 4.
    for (const PreparationCase& row : kPreparations) {
        SCOPED_TRACE(row.filterFlags);
        g_seen = Seen{};
        FilterDescriptor filter = Descriptor(L"testFilter", row.procedure, row.filterFlags);
        ASSERT_EQ(pipe.AddFilter(&filter), 0);
        // The upper-case spelling shows that command names are found without regard to case.
        const PipeCommandRecord* command = FindPipeCommand(L"TESTFILTER");
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->execute, FilterExecute);
        // The previous row removed its filter, so the same slot is handed out again.
        EXPECT_EQ(command->subIndex, 0) << "the first free slot";
        PipeObj* before = m_object;
        EXPECT_EQ(Run(L"testFilter"), 0) << m_message;
        EXPECT_EQ(g_seen.calls, 1);
        // CreatingFilter does not record the target, so there is nothing to compare in its row.
        if (row.procedure == RecordingFilter) {
            EXPECT_EQ(g_seen.target, before);
        }
        EXPECT_EQ(m_object, g_seen.destination) << "in place the destination is the object itself";
        EXPECT_EQ(m_object == before, !row.replaced);
        if (row.cloneGiven) {
            ASSERT_NE(g_seen.destination, nullptr);
            EXPECT_NE(g_seen.destination, before);
            EXPECT_EQ(static_cast<Raster*>(g_seen.destination)->width, 4);
        }
        EXPECT_EQ(pipe.RemoveFilter(&filter), 0);
        EXPECT_EQ(FindPipeCommand(L"testFilter"), nullptr);
    }
}

TEST_F(FilterRegistryTest, FailureReachesTheCommandContext)
{
    FilterDescriptor filter = Descriptor(L"failingFilter", FailingFilter, 0);
    ASSERT_EQ(PipeSuite().AddFilter(&filter), 0);
    PipeObj* before = m_object;
    EXPECT_EQ(Run(L"failingFilter"), 13);
    EXPECT_EQ(m_message, L"filter says 50%");
    EXPECT_EQ(m_object, before) << "the object stays when the filter fails";
    PipeSuite().RemoveFilter(&filter);
}

TEST_F(FilterRegistryTest, SlotsRunOutAfter512AndAreReused)
{
    const OxSDK_PipeSuite& pipe = PipeSuite();
    std::vector<std::wstring> names;
    // The names are complete before the first one is registered: a growing vector can move its
    // strings and invalidate the pointers from c_str().
    for (size_t i = 0; i < kFilterSlotCount; ++i)
        names.push_back(L"many" + std::to_wstring(i));
    for (size_t i = 0; i < kFilterSlotCount; ++i) {
        // Each needs its own procedure to be removed again; the slot test needs only one.
        ASSERT_EQ(
            RegisterFilterProc(2, 2, names[i].c_str(), i == 0 ? OtherFilter : RecordingFilter, nullptr, 2, 0, true), 0);
    }
    FilterDescriptor extra = Descriptor(L"oneTooMany", RecordingFilter, 0);
    // With the slots used up the answer is 1, and no command may remain under the refused name.
    EXPECT_EQ(pipe.AddFilter(&extra), 1);
    EXPECT_EQ(FindPipeCommand(L"oneTooMany"), nullptr);
    // Name and procedure together identify the registration to remove. It was the first one, so
    // slot 0 becomes free and the extra filter lands there.
    EXPECT_EQ(RegisterFilterProc(2, 2, L"many0", OtherFilter, nullptr, 2, 0, false), 0);
    EXPECT_EQ(pipe.AddFilter(&extra), 0);
    EXPECT_EQ(FindPipeCommand(L"oneTooMany")->subIndex, 0);
    FilterDescriptor nameless = Descriptor(nullptr, RecordingFilter, 0);
    // The slots are full again at this point. Emptying them first ensures that the refusals below
    // come from the bad descriptor and not from a lack of room.
    FreeFilterRegistry();
    EXPECT_EQ(pipe.AddFilter(&nameless), static_cast<int>(kErrParameterBad));
    FilterDescriptor noProcedure = Descriptor(L"x", nullptr, 0);
    EXPECT_EQ(pipe.AddFilter(&noProcedure), static_cast<int>(kErrParameterBad));
    EXPECT_EQ(pipe.RemoveFilter(&noProcedure), 0);
}

} // namespace
