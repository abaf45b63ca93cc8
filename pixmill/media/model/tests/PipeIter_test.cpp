/*
 * Walks trees of pipe objects, in which tracks hold frames, media hold layers and rasters are
 * leaves, and compares the order of the objects returned. A walk is set by the flags, by the
 * wanted type and by a selection text that has one part per tree level, separated by dots. The
 * caller calls next until it yields a null object, and may replace the current object in between.
 * The iterator marks the current object inside the tree itself and removes the mark when it is
 * destroyed, so it has to go before the tree does; most tests get this by declaring the tree
 * first.
 */
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Order = std::vector<std::wstring>;

// Returns a raw pointer because appendLayer, addFrame and replace take one. The tests do not
// delete the raster after handing it over.
Raster* NamedRaster(const wchar_t* name, RasterType type = kRasterTypeRGB24)
{
    auto* raster = new Raster(2, 2, type);
    raster->setName(name);
    return raster;
}

// Layers are appended in list order, so the position of a name in the list is its layer number,
// counted from 0.
std::unique_ptr<Media> MediaOf(const wchar_t* name, std::initializer_list<const wchar_t*> layers)
{
    auto media = std::make_unique<Media>(4, 4);
    media->setName(name);
    for (const wchar_t* layer : layers)
        EXPECT_EQ(media->appendLayer(NamedRaster(layer)), kErrNone);
    return media;
}

// Track T with frames M1 {A, B} and M2 {C, D}.
std::unique_ptr<Track> TwoLevelTree()
{
    // The first argument gives the kind of frame the track holds: media here, rasters in a later
    // test.
    auto track = std::make_unique<Track>(kPipeObjMedia, L"T");
    // release() gives up the unique_ptr's claim, so the media is not deleted a second time
    // alongside the track.
    EXPECT_EQ(track->addFrame(MediaOf(L"M1", {L"A", L"B"}).release(), -1, 1), kErrNone);
    EXPECT_EQ(track->addFrame(MediaOf(L"M2", {L"C", L"D"}).release(), -1, 1), kErrNone);
    return track;
}

// A null text leaves the parameter out altogether, which is a different case from setting it to an
// empty text.
ParamSetPtr Selection(const wchar_t* name, const wchar_t* text)
{
    ParamSet* made = nullptr;
    EXPECT_EQ(ParamSetNew(&made), 0);
    ParamSetPtr set(made);
    if (text)
        set->setText(name, text);
    return set;
}

// Runs one complete walk and returns the names in the order visited. The end shows as a null
// object, not as an error: next still returns kErrNone there.
Order Walk(PipeObj* root, const wchar_t* paramName, const wchar_t* text, int flags, int type)
{
    ParamSetPtr params = Selection(paramName, text);
    PipeIter* raw = nullptr;
    EXPECT_EQ(PipeIterCreate(&raw, root, params.get(), flags, type), kErrNone);
    PipeIterPtr iter(raw);
    Order order;
    PipeObj* object = nullptr;
    // The bound makes an iterator that does not end fail the comparison instead of hanging the
    // test run.
    for (int guard = 0; guard < 100; ++guard) {
        EXPECT_EQ(iter->next(&object, nullptr, nullptr), kErrNone);
        if (!object)
            break;
        order.push_back(object->name);
    }
    return order;
}

struct WalkCase {
    // Null means that no selection parameter is set at all.
    const wchar_t* selection;
    int flags;
    int type;
    Order expected;
};

// Without flags children come before their parent. 0x100 puts the parent first and 0x200 reverses
// the children, and the two can be combined as 0x300.
TEST(PipeIter, MediaOrderFollowsFlagsAndType)
{
    auto media = MediaOf(L"M", {L"A", L"B", L"C"});
    // The type filters what is returned, not what is walked: asking for rasters still goes down
    // through M. A selection limits children only, so "9" matches no layer and M is still
    // returned. Its order and repeats count: "1,1" gives B twice, and "2-0" runs 2, 1, 0, which
    // 0x200 turns round to A, B, C.
    const WalkCase cases[] = {
        {nullptr, 0, kPipeObjAny, {L"A", L"B", L"C", L"M"}},
        {nullptr, 0x100, kPipeObjAny, {L"M", L"A", L"B", L"C"}},
        {nullptr, 0x300, kPipeObjAny, {L"M", L"C", L"B", L"A"}},
        {nullptr, 0x200, kPipeObjAny, {L"C", L"B", L"A", L"M"}},
        {nullptr, 0, kPipeObjRaster, {L"A", L"B", L"C"}},
        {nullptr, 0, kPipeObjMedia, {L"M"}},
        {nullptr, 0x100, kPipeObjMedia, {L"M"}},
        {nullptr, 0, kPipeObjTrack, {}},
        {L"1", 0, kPipeObjAny, {L"B", L"M"}},
        {L"1", 0, kPipeObjRaster, {L"B"}},
        {L"2-0", 0x200, kPipeObjRaster, {L"A", L"B", L"C"}},
        {L"9", 0, kPipeObjAny, {L"M"}},
        {L"9", 0, kPipeObjRaster, {}},
        {L"1,1", 0, kPipeObjRaster, {L"B", L"B"}},
    };
    for (const WalkCase& c : cases)
        EXPECT_EQ(Walk(media.get(), L"Layers", c.selection, c.flags, c.type), c.expected)
            << testing::PrintToString(std::wstring(c.selection ? c.selection : L"(none)")) << " flags " << c.flags
            << " type " << c.type;
}

// The part before the dot picks frames and the part after it picks layers. "2.1" is therefore
// frame M2 and its layer D.
TEST(PipeIter, TreeOrderFollowsLevelsFlagsAndType)
{
    auto track = TwoLevelTree();
    // An empty part leaves its level unrestricted: ".0" takes the first layer of both frames.
    // Parts may also be names or patterns, as in "M2.C" and "*2". "0" finds no frame because
    // frames start at 1, and "1.9" returns M1 without any layer. Containers on the chosen path are
    // returned too when the type is kPipeObjAny.
    const WalkCase cases[] = {
        {nullptr, 0, kPipeObjAny, {L"A", L"B", L"M1", L"C", L"D", L"M2", L"T"}},
        {nullptr, 0x100, kPipeObjAny, {L"T", L"M1", L"A", L"B", L"M2", L"C", L"D"}},
        {nullptr, 0x300, kPipeObjAny, {L"T", L"M2", L"D", L"C", L"M1", L"B", L"A"}},
        {nullptr, 0x200, kPipeObjAny, {L"D", L"C", L"M2", L"B", L"A", L"M1", L"T"}},
        {nullptr, 0, kPipeObjRaster, {L"A", L"B", L"C", L"D"}},
        {nullptr, 0, kPipeObjMedia, {L"M1", L"M2"}},
        {nullptr, 0, kPipeObjTrack, {L"T"}},
        // Frames count from 1, layers from 0.
        {L"2.1", 0, kPipeObjAny, {L"D", L"M2", L"T"}},
        {L"2.1", 0x100, kPipeObjAny, {L"T", L"M2", L"D"}},
        {L"1", 0, kPipeObjAny, {L"A", L"B", L"M1", L"T"}},
        {L".0", 0, kPipeObjAny, {L"A", L"M1", L"C", L"M2", L"T"}},
        {L"2-1.1-0", 0, kPipeObjRaster, {L"D", L"C", L"B", L"A"}},
        {L"M2.C", 0, kPipeObjRaster, {L"C"}},
        {L"*2", 0, kPipeObjMedia, {L"M2"}},
        {L"9", 0, kPipeObjAny, {L"T"}},
        {L"1.9", 0, kPipeObjAny, {L"M1", L"T"}},
        {L"0", 0, kPipeObjAny, {L"T"}},
    };
    for (const WalkCase& c : cases)
        EXPECT_EQ(Walk(track.get(), L"Frames", c.selection, c.flags, c.type), c.expected)
            << testing::PrintToString(std::wstring(c.selection ? c.selection : L"(none)")) << " flags " << c.flags
            << " type " << c.type;
}

// The same text "1" means the second layer of a media but the first frame of a track, so a
// selection cannot be moved between the two kinds of container unchanged.
TEST(PipeIter, FramesCountFromOneLayersFromZero)
{
    auto media = MediaOf(L"M", {L"A", L"B", L"C"});
    EXPECT_EQ(Walk(media.get(), L"Layers", L"1", 0, kPipeObjRaster), (Order{L"B"}));
    Track track(kPipeObjRaster, L"T");
    ASSERT_EQ(track.addFrame(NamedRaster(L"F1"), -1, 1), kErrNone);
    ASSERT_EQ(track.addFrame(NamedRaster(L"F2"), -1, 1), kErrNone);
    EXPECT_EQ(Walk(&track, L"Frames", L"1", 0, kPipeObjRaster), (Order{L"F1"}));
}

TEST(PipeIter, SelectionParametersAreReadInTheirOrder)
{
    auto media = MediaOf(L"M", {L"A", L"B", L"C"});
    // Tracks decides here: its 2 selects layer C, whereas the 0 in Track would have given A. The
    // empty Select does not get in the way.
    ParamSetPtr params = Selection(L"Track", L"0");
    params->setText(L"Tracks", L"2");
    params->setText(L"Select", L"");
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), params.get(), 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->name, L"C");
}

// The mark sits in the objects' own flags, so each step has to clear it on the previous object
// before setting it on the next.
TEST(PipeIter, OnlyTheCurrentObjectIsMarked)
{
    auto media = MediaOf(L"M", {L"A", L"B"});
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0x100, kPipeObjAny), kErrNone);
    PipeIterPtr iter(raw);
    std::vector<PipeObj*> all = {media.get(), media->layer(0), media->layer(1)};
    PipeObj* object = nullptr;
    for (int step = 0; step < 3; ++step) {
        iter->next(&object, nullptr, nullptr);
        ASSERT_NE(object, nullptr);
        for (PipeObj* candidate : all)
            EXPECT_EQ((candidate->flags & kPipeObjIterationMark) != 0, candidate == object);
    }
    // The walk stopped on its last object without reaching the end, so it is the iterator's
    // destruction that has to clear the remaining mark.
    iter.reset();
    for (PipeObj* candidate : all)
        EXPECT_EQ(candidate->flags & kPipeObjIterationMark, 0);
}

// Layer A has no Selection of its own and gets the one of its parent media. Layer B has one, which
// takes precedence.
TEST(PipeIter, MaskComesFromTheNearestSelectionAttachment)
{
    auto media = MediaOf(L"M", {L"A", L"B"});
    Raster* mediaMask = NamedRaster(L"mask", kRasterTypeGray8);
    Raster* ownMask = NamedRaster(L"own", kRasterTypeGray8);
    ASSERT_EQ(PipeObjSetAttachment(&media->attachments, L"Selection", mediaMask, ClonePipeObjAttachment,
                                   DeletePipeObjAttachment),
              kErrNone);
    ASSERT_EQ(PipeObjSetAttachment(&media->layer(1)->attachments, L"Selection", ownMask, ClonePipeObjAttachment,
                                   DeletePipeObjAttachment),
              kErrNone);
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* object = nullptr;
    PipeObj* mask = nullptr;
    // Starts as a non-null address so that the check below proves next writes null to it.
    void* reserved = &mask;
    iter->next(&object, &mask, &reserved);
    EXPECT_EQ(object, media->layer(0));
    EXPECT_EQ(mask, mediaMask);
    EXPECT_EQ(reserved, nullptr);
    iter->next(&object, &mask, nullptr);
    EXPECT_EQ(object, media->layer(1));
    EXPECT_EQ(mask, ownMask);
    // At the end the mask is cleared together with the object, so the mask of the last layer does
    // not linger in the caller's variable.
    iter->next(&object, &mask, nullptr);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(mask, nullptr);
}

// Replacing must not disturb the walk: the new object takes over slot, parent and current
// position, and the next step goes on to C.
TEST(PipeIter, ReplacePutsTheNewObjectInPlace)
{
    auto media = MediaOf(L"M", {L"A", L"B", L"C"});
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    iter->next(&object, nullptr, nullptr);
    ASSERT_STREQ(object->name, L"B");
    PipeObj* replacement = NamedRaster(L"B2");
    EXPECT_EQ(iter->replace(&replacement), kErrNone);
    // replace takes the object over and clears the caller's pointer, so the caller can neither
    // delete nor use it through that variable afterwards.
    EXPECT_EQ(replacement, nullptr);
    EXPECT_STREQ(media->layer(1)->name, L"B2");
    EXPECT_EQ(media->layer(1)->parent, media.get());
    EXPECT_EQ(iter->current, media->layer(1));
    // Replacing with itself does nothing and keeps the object.
    PipeObj* same = iter->current;
    EXPECT_EQ(iter->replace(&same), kErrNone);
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(media->layer(1)->parent, media.get());
    iter->next(&object, nullptr, nullptr);
    EXPECT_STREQ(object->name, L"C");
}

// The object is consumed even on failure, so a caller must not delete it after an error. The old
// layer stays in its place.
TEST(PipeIter, ReplaceWithWrongTypeIsRefusedAndTakesOwnership)
{
    auto media = MediaOf(L"M", {L"A"});
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    PipeObj* track = new Track(kPipeObjRaster, L"T");
    EXPECT_EQ(iter->replace(&track), kErrWrongObjectType);
    EXPECT_EQ(track, nullptr); // freed by the iterator, not leaked
    EXPECT_STREQ(media->layer(0)->name, L"A");
}

// A root has no parent slot to store the new object in, so the iterator writes it through owner,
// the address of the caller's own pointer.
TEST(PipeIter, ReplacingTheRootUpdatesTheOwner)
{
    PipeObj* holder = NamedRaster(L"R");
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, holder, nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    // Set by the caller after creation, and needed before replace is called on the root.
    iter->owner = &holder;
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    ASSERT_EQ(object, holder);
    PipeObj* replacement = NamedRaster(L"R2");
    // Keeps the address for the comparisons, because replace sets replacement to null.
    PipeObj* expected = replacement;
    EXPECT_EQ(iter->replace(&replacement), kErrNone);
    EXPECT_EQ(holder, expected);
    EXPECT_EQ(iter->root, expected);
    // The new root counts as already visited, so the walk ends instead of returning it.
    iter->next(&object, nullptr, nullptr);
    EXPECT_EQ(object, nullptr);
    // The iterator still refers to holder's object as its root, so it has to be destroyed before
    // the delete.
    iter.reset();
    delete holder;
}

// Before the first next there is nothing to replace. The call still succeeds and takes the object
// over, and a null argument is accepted as well.
TEST(PipeIter, ReplaceWithoutCurrentObjectDoesNothing)
{
    auto media = MediaOf(L"M", {L"A"});
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* replacement = NamedRaster(L"X");
    EXPECT_EQ(iter->replace(&replacement), kErrNone);
    EXPECT_EQ(replacement, nullptr);
    EXPECT_STREQ(media->layer(0)->name, L"A");
    EXPECT_EQ(iter->replace(nullptr), kErrNone);
}

// Creation fails without an object to walk, and the output pointer remains null.
TEST(PipeIter, NullRootGives21)
{
    PipeIter* raw = nullptr;
    EXPECT_EQ(PipeIterCreate(&raw, nullptr, nullptr, 0, 0), kErrNoMedia);
    EXPECT_EQ(raw, nullptr);
}

// reset also removes the mark from the object it leaves. Otherwise A would stay marked while it is
// not current.
TEST(PipeIter, ResetStartsTheWalkAgain)
{
    auto media = MediaOf(L"M", {L"A", L"B"});
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, media.get(), nullptr, 0, kPipeObjRaster), kErrNone);
    PipeIterPtr iter(raw);
    PipeObj* object = nullptr;
    iter->next(&object, nullptr, nullptr);
    iter->reset();
    EXPECT_EQ(media->layer(0)->flags & kPipeObjIterationMark, 0);
    iter->next(&object, nullptr, nullptr);
    EXPECT_STREQ(object->name, L"A");
}

// The outer walk returns media and so uses up only the "2" of "2.1". The remaining "1" passes to
// the iteration below M2, where it counts layers from 0 and selects D.
TEST(PipeIter, SubIterationTakesOverTheUnusedLevels)
{
    auto track = TwoLevelTree();
    ParamSetPtr params = Selection(L"Frames", L"2.1");
    PipeIter* raw = nullptr;
    ASSERT_EQ(PipeIterCreate(&raw, track.get(), params.get(), 0, kPipeObjMedia), kErrNone);
    PipeIterPtr outer(raw);
    PipeObj* object = nullptr;
    outer->next(&object, nullptr, nullptr);
    ASSERT_STREQ(object->name, L"M2");

    PipeIter* subRaw = nullptr;
    ASSERT_EQ(PipeIterCreateSub(&subRaw, outer.get(), 0, kPipeObjRaster), kErrNone);
    PipeIterPtr sub(subRaw);
    sub->next(&object, nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->name, L"D");
    sub->next(&object, nullptr, nullptr);
    EXPECT_EQ(object, nullptr);

    // Restart: the current object becomes the root with the remaining levels.
    ASSERT_EQ(outer->restart(0, kPipeObjRaster), kErrNone);
    outer->next(&object, nullptr, nullptr);
    EXPECT_STREQ(object->name, L"D");
    EXPECT_EQ(outer->owner, nullptr);
}

// Counts the frames that the selection picks, not those the track holds: "2" gives 1, an empty
// text gives both, and "9" gives 0.
TEST(PipeIter, FrameCountOfTheCurrentTrack)
{
    auto track = TwoLevelTree();
    // Only the first element spells out std::pair. The element type is deduced from it, and the
    // braced ones after it are converted to that type.
    for (auto [text, expected] : {std::pair{L"2", 1}, {L"1-2", 2}, {L"", 2}, {L"9", 0}}) {
        ParamSetPtr params = Selection(L"Frames", text);
        PipeIter* raw = nullptr;
        ASSERT_EQ(PipeIterCreate(&raw, track.get(), params.get(), 0, kPipeObjTrack), kErrNone);
        PipeIterPtr iter(raw);
        PipeObj* object = nullptr;
        iter->next(&object, nullptr, nullptr);
        ASSERT_EQ(object, track.get());
        EXPECT_EQ(iter->frameCount(), expected) << testing::PrintToString(std::wstring(text));
    }
}

// A Raster goes through the same base slots as the containers and is a leaf there.
TEST(PipeIter, RasterRootIsALeaf)
{
    std::unique_ptr<Raster> raster(NamedRaster(L"R"));
    EXPECT_EQ(Walk(raster.get(), L"Layers", nullptr, 0, kPipeObjAny), (Order{L"R"}));
    EXPECT_EQ(Walk(raster.get(), L"Layers", L"0", 0x100, kPipeObjAny), (Order{L"R"}));
    EXPECT_EQ(raster->countSelected(L"0-5"), 0);
    // Starts as non-null to show that selectNext clears the mask even when it finds no child.
    PipeObj* mask = raster.get();
    EXPECT_EQ(raster->selectNext(nullptr, &mask, 0), nullptr);
    EXPECT_EQ(mask, nullptr);
}

} // namespace
