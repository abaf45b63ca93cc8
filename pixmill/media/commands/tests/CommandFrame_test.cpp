/*
 * Tests the frame that runs a piece of raster work over the rasters a command selects. A test
 * command is registered whose work function counts its visits, records what it is given and fails
 * or replaces the raster as the shared state demands. A test sets that state, runs a command line
 * against the fixture's root object and then compares the tree with the pointers it noted before.
 * Object lifetimes are checked by looking addresses up in the object registry, so a pointer to a
 * deleted object is compared but not followed.
 */
#include "pixmill/media/commands/PipeCommandFrame.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObjRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Code and PipeCode carry an error code out of the work in two ways, Foreign throws an exception
// without one, and OnSecond lets the first raster succeed.
enum class Failure { None, Code, PipeCode, Foreign, OnSecond };

// How the test command behaves, and what it saw.
struct FrameTestState {
    RasterCommandOptions options;
    Failure failure = Failure::None;
    bool replace = true;
    int visits = 0;
    bool sourceWasTaken = true;
    std::vector<PipeObj*> masks;
    // These pointers are for comparison; the replacements themselves are handed to the frame as
    // unique pointers.
    std::vector<const PipeObj*> made;
};
FrameTestState g_state;

std::unique_ptr<Raster> TestWork(Raster& source, PipeObj* mask)
{
    // The visit is counted before a failure can be thrown, so a failing call is included and
    // OnSecond can compare with 2.
    ++g_state.visits;
    // The values are combined with "and", so a single source without the iteration mark leaves the
    // result false for the rest of the run.
    g_state.sourceWasTaken = g_state.sourceWasTaken && (source.flags & kPipeObjIterationMark) != 0;
    g_state.masks.push_back(mask);
    switch (g_state.failure) {
    case Failure::Code:
        throw kErrDiskFull;
    case Failure::PipeCode:
        throw Util::PipeException(kErrWrongRasterType);
    case Failure::Foreign:
        throw Util::FileException(L"Cannot open %ls", L"x");
    case Failure::OnSecond:
        if (g_state.visits == 2)
            throw kErrDiskFull;
        break;
    case Failure::None:
        break;
    }
    // A null result tells the frame that the source was changed in place and stays in the tree.
    if (!g_state.replace)
        return nullptr;
    std::unique_ptr<Raster> replacement = RasterLike(source);
    g_state.made.push_back(replacement.get());
    return replacement;
}

int FrameExecute(uint16_t, PipeContext* context) { return RunRasterCommand(context, TestWork, g_state.options); }

// The address is used as a lookup key and not dereferenced, which is what allows asking about an
// object that has been deleted.
bool Alive(const PipeObj* object) { return PipeObjRegistry::find(reinterpret_cast<uintptr_t>(object)) != nullptr; }

// Gone, or its address now holds a raster the command made later: two live objects never
// share an address, and an allocator without quarantine hands a freed one out again.
bool Released(const PipeObj* old)
{
    return !Alive(old) || std::find(g_state.made.begin(), g_state.made.end(), old) != g_state.made.end();
}

class CommandFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state is global and would otherwise carry visits and failures over from the previous
        // test.
        g_state = {};
        RegisterPipeCommand(0, 1, 0, L"tcFrame", FrameExecute, nullptr, true);
    }
    void TearDown() override
    {
        RegisterPipeCommand(0, 1, 0, L"tcFrame", FrameExecute, nullptr, false);
        DeletePipeObj(m_root);
    }

    Media* makeMedia(int layers)
    {
        Media* media = nullptr;
        EXPECT_EQ(MediaCreate(&media, 8, 8), kErrNone);
        for (int i = 0; i < layers; ++i)
            EXPECT_EQ(media->appendLayer(new Raster(8, 8, kRasterTypeRGBA32)), kErrNone);
        // The previous root is overwritten, not freed, so a test that calls this twice has to
        // delete the first tree itself. From here on the fixture owns the new one.
        m_root = media;
        return media;
    }
    // The root is passed by address because a command may put another object in its place.
    int run(const wchar_t* line) { return ExecuteCommandLine(&m_root, line, nullptr); }

    PipeObj* m_root = nullptr;
};

TEST_F(CommandFrameTest, SelectionThatPicksNothingGivesZeroAndChangesNothing)
{
    Media* media = makeMedia(2);
    PipeObj* first = media->layer(0);
    PipeObj* second = media->layer(1);
    // The two layers have the indexes 0 and 1, so 7 selects nothing. That counts as success, not
    // as a missing raster.
    EXPECT_EQ(run(L"tcFrame(Layers=7)"), 0);
    EXPECT_EQ(g_state.visits, 0);
    EXPECT_EQ(m_root, media);
    EXPECT_EQ(media->layer(0), first);
    EXPECT_EQ(media->layer(1), second);
}

TEST_F(CommandFrameTest, SelectedRastersAreReplacedAndReleased)
{
    Media* media = makeMedia(3);
    PipeObj* before[3] = {media->layer(0), media->layer(1), media->layer(2)};
    EXPECT_EQ(run(L"tcFrame(Layers=\"0,2\")"), 0);
    EXPECT_EQ(g_state.visits, 2);
    EXPECT_TRUE(g_state.sourceWasTaken);
    ASSERT_EQ(g_state.made.size(), 2u);
    // The replacements were recorded in visiting order, so the second one made belongs to layer 2.
    EXPECT_EQ(media->layer(0), g_state.made[0]);
    EXPECT_EQ(media->layer(1), before[1]);
    EXPECT_EQ(media->layer(2), g_state.made[1]);
    // Released is needed here because the second replacement is created after the first source was
    // freed and may receive its address.
    EXPECT_TRUE(Released(before[0]));
    EXPECT_TRUE(Released(before[2]));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(media->layer(i)->flags & kPipeObjIterationMark, 0) << i;
        EXPECT_EQ(media->layer(i)->parent, media);
    }
}

TEST_F(CommandFrameTest, ReplacedRootReachesTheCaller)
{
    m_root = new Raster(5, 4, kRasterTypeRGBA32);
    PipeObj* old = m_root;
    EXPECT_EQ(run(L"tcFrame()"), 0);
    ASSERT_NE(m_root, nullptr);
    EXPECT_NE(m_root, old);
    // Alive is enough here: the one replacement was created while the old root still existed, so
    // it cannot have the same address.
    EXPECT_FALSE(Alive(old));
    EXPECT_EQ(m_root->width, 5);
    EXPECT_EQ(m_root->flags & kPipeObjIterationMark, 0);
}

TEST_F(CommandFrameTest, MissingTargetGives21)
{
    EXPECT_EQ(run(L"tcFrame()"), kErrNoMedia);
    // A context built by hand has no parameter set, and that is reported although a target is
    // present. It did not come from PipeContextCreate, so its target is deleted by hand below.
    PipeContext context{};
    context.target = new Raster(1, 1, kRasterTypeRGBA32);
    EXPECT_EQ(RunRasterCommand(&context, TestWork), kErrParameterMissing);
    delete context.target;
}

TEST_F(CommandFrameTest, ObjectThatIsNoRasterEndsTheRunWithAnError)
{
    // An iteration that hands out every kind meets the Media itself, last.
    g_state.options.wantedType = kPipeObjAny;
    makeMedia(0);
    // Without layers the run ends with kErrNoMedia before the work is called; with one layer,
    // further down, the raster is handled and the Media then fails the cast.
    EXPECT_EQ(run(L"tcFrame()"), kErrNoMedia);
    EXPECT_EQ(g_state.visits, 0);
    DeletePipeObj(m_root);

    Media* media = makeMedia(1);
    PipeObj* layer = media->layer(0);
    EXPECT_EQ(run(L"tcFrame()"), kErrBadCast);
    EXPECT_EQ(g_state.visits, 1);
    EXPECT_FALSE(Alive(layer)); // replaced before the failure, and stays so
    EXPECT_EQ(media->flags & kPipeObjIterationMark, 0);
}

TEST_F(CommandFrameTest, MaskOfAnotherSizeGives27)
{
    struct Case {
        int maskWidth;
        int result;
    };
    for (Case c : {Case{7, kErrSelectionMismatch}, Case{8, kErrNone}}) {
        g_state = {};
        Media* media = makeMedia(1);
        Raster* mask = new Raster(c.maskWidth, 8, kRasterTypeGray8);
        // The mask hangs on the Media as an attachment and is released with it through the given
        // delete function.
        ASSERT_EQ(PipeObjSetAttachment(&media->attachments, L"Selection", mask, ClonePipeObjAttachment,
                                       DeletePipeObjAttachment),
                  kErrNone);
        EXPECT_EQ(run(L"tcFrame()"), c.result) << c.maskWidth;
        EXPECT_EQ(g_state.visits, c.result == kErrNone ? 1 : 0);
        // For the mask of width 7 against layers of width 8 the work is not reached, so the list
        // of masks is empty then.
        if (c.result == kErrNone) {
            EXPECT_EQ(g_state.masks.at(0), mask);
        }
        EXPECT_EQ(media->layer(0)->flags & kPipeObjIterationMark, 0);
        DeletePipeObj(m_root);
        m_root = nullptr;
    }
}

TEST_F(CommandFrameTest, FailuresBecomeCodesAndForeignExceptions48)
{
    struct Case {
        Failure failure;
        int result;
    };
    const Case cases[] = {
        {Failure::Code, kErrDiskFull},
        {Failure::PipeCode, kErrWrongRasterType},
        {Failure::Foreign, kErrUnknownException},
    };
    for (const Case& c : cases) {
        g_state = {};
        g_state.failure = c.failure;
        Media* media = makeMedia(2);
        PipeObj* first = media->layer(0);
        EXPECT_EQ(run(L"tcFrame()"), c.result);
        // One visit for two layers shows that the run stops at the first failure.
        EXPECT_EQ(g_state.visits, 1);
        EXPECT_EQ(media->layer(0), first);
        EXPECT_EQ(first->flags & kPipeObjIterationMark, 0);
        DeletePipeObj(m_root);
        m_root = nullptr;
    }
}

TEST_F(CommandFrameTest, RastersReplacedBeforeAFailureStayReplaced)
{
    g_state.failure = Failure::OnSecond;
    Media* media = makeMedia(2);
    PipeObj* first = media->layer(0);
    PipeObj* second = media->layer(1);
    EXPECT_EQ(run(L"tcFrame()"), kErrDiskFull);
    // The second visit throws before it makes a raster, so nothing could have taken over the
    // address of the first layer.
    EXPECT_FALSE(Alive(first));
    EXPECT_EQ(media->layer(1), second);
    EXPECT_EQ(second->flags & kPipeObjIterationMark, 0);
}

TEST_F(CommandFrameTest, InPlaceWorkKeepsTheRasters)
{
    g_state.replace = false;
    Media* media = makeMedia(2);
    PipeObj* first = media->layer(0);
    EXPECT_EQ(run(L"tcFrame()"), 0);
    EXPECT_EQ(g_state.visits, 2);
    EXPECT_EQ(media->layer(0), first);
}

} // namespace
