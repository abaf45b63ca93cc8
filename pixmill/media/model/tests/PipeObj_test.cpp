/*
 * Checks the object base through Raster and a small container: names, dumps, tree search,
 * disposal, lookup of a live object from its address written as text, and attachments. The lookup
 * tests put a text into a ParamSet and read back an error code, a pointer and a flag that tells
 * whether the load route was taken. The attachment tests hand over heap items together with copy
 * and free functions, then follow ownership by comparing pointers and counting frees. The free
 * counter and the installed load function are shared by the whole program, so tests that use them
 * must set or restore them.
 */
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A minimal container, enough to walk a tree.
class Box : public PipeObj {
public:
    Box() : PipeObj(kPipeObjMedia, 0, 0) {}
    // Passes on the base part only, so a copied Box starts without kids; the vector of unique_ptr
    // could not be copied anyway.
    Box(const Box& other) : PipeObj(other) {}
    PipeObj* clone(int) const override { return new Box(*this); }
    // The pointer is borrowed, the Box stays the owner. An index below zero or past the end gives
    // nullptr.
    PipeObj* getChild(int index) override
    {
        return index >= 0 && index < int(kids.size()) ? kids[index].get() : nullptr;
    }
    int getChildCount() override { return int(kids.size()); }
    std::vector<std::unique_ptr<PipeObj>> kids;
};

std::unique_ptr<Raster> NewRaster(int w = 2, int h = 2, RasterType type = kRasterTypeRGB24)
{
    return std::make_unique<Raster>(w, h, type);
}

// Counts the calls of CountingFree over all tests, so a test zeroes it just before the steps it
// wants to measure.
int g_freed = 0;
// Items must come from new int, as those of CopyInt do, because they are deleted through an int
// pointer.
void CountingFree(void* item)
{
    ++g_freed;
    delete static_cast<int*>(item);
}
void* CopyInt(void* item) { return new int(*static_cast<int*>(item)); }

} // namespace

// A name of 200 letters keeps its first 127, and a clone carries the same cut name but no parent.
TEST(PipeObj, LongNameIsCutTo127Characters)
{
    auto raster = NewRaster();
    std::wstring longName(200, L'n');
    raster->setName(longName.c_str());
    EXPECT_EQ(std::wstring(raster->name), longName.substr(0, 127));
    auto copy = std::unique_ptr<PipeObj>(raster->clone(0));
    EXPECT_EQ(std::wstring(copy->name), longName.substr(0, 127));
    EXPECT_EQ(copy->parent, nullptr);
}

TEST(PipeObj, BriefDumpHoldsHeaderAndNameOnly)
{
    Box box;
    box.setName(L"top");
    std::wstring text;
    box.PipeObj::dump(text, kDumpBrief, 0);
    EXPECT_EQ(text, L"Pipe PipeObj:\n  name:    top\n");
    text.clear();
    // Indent 2 comes on top of the usual two spaces, so the name line starts with four; the second
    // flag drops the header line.
    box.PipeObj::dump(text, kDumpBrief | kDumpNoHeader, 2);
    EXPECT_EQ(text, L"    name:    top\n");
    text.clear();
    // Flags 0 give the long form. It holds the address, which differs from run to run, so single
    // lines are searched for instead of comparing the whole text.
    box.PipeObj::dump(text, 0, 0);
    EXPECT_NE(text.find(L"  type   : 1\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"  address: " + PipeObjSourceText(&box) + L"\n"), std::wstring::npos);
}

TEST(PipeObj, FindByTypeWalksParentsBeforeChildren)
{
    auto raster = NewRaster();
    EXPECT_EQ(PipeObjFindByType(raster.get(), kPipeObjRaster), raster.get());
    EXPECT_EQ(PipeObjFindByType(raster.get(), kPipeObjTrack), nullptr);
    EXPECT_EQ(PipeObjFindByType(nullptr, 0), nullptr);

    Box root;
    auto inner = std::make_unique<Box>();
    inner->kids.push_back(NewRaster());
    // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the
    // raster where it is, so the pointer stays good.
    PipeObj* deep = inner->kids[0].get();
    root.kids.push_back(std::move(inner));
    root.kids.push_back(NewRaster());
    // Two rasters match. The one two levels down wins over the root's own second kid, so the
    // search finishes a branch before it goes on to the next sibling.
    EXPECT_EQ(PipeObjFindByType(&root, kPipeObjRaster), deep);
    // Type 0 matches any object, so the starting object itself is the answer.
    EXPECT_EQ(PipeObjFindByType(&root, 0), &root);
    EXPECT_EQ(PipeObjFindByType(&root, kPipeObjTrack), nullptr);
    // The search must not leave its iteration mark on an object it visited.
    EXPECT_EQ(deep->flags & kPipeObjIterationMark, 0);
}

TEST(PipeObj, DisposeAndDiscardClearTheHolder)
{
    // release gives up the unique_ptr's ownership, so no second owner is left to delete the raster
    // after the call.
    PipeObj* held = NewRaster().release();
    EXPECT_EQ(PipeObjDisposeAndClear(&held), kErrNone);
    EXPECT_EQ(held, nullptr);
    // Empty input is treated differently: disposing through a null address succeeds, while
    // discarding a holder that is already null reports kErrNoMedia.
    EXPECT_EQ(PipeObjDisposeAndClear(nullptr), kErrNone);
    EXPECT_EQ(PipeObjDiscard(&held), kErrNoMedia);
    held = NewRaster().release();
    EXPECT_EQ(PipeObjDiscard(&held), kErrNone);
    EXPECT_EQ(held, nullptr);
}

// What reads as zero counts as not found, the other texts as a bad parameter. "000" has three
// characters and so gets past the length check that stops "10".
TEST(ObjectFromSourceOrName, SourceTextIsCheckedThenLookedUpAmongLiveObjects)
{
    struct Case {
        const wchar_t* text;
        ErrorCode result;
    };
    const Case cases[] = {
        {L"7", kErrParameterBad},         // too short
        {L"10", kErrParameterBad},        // too short
        {L"0x10", kErrParameterBad},      // below the lowest address
        {L"000", kErrObjectNotFound},     // zero
        {L"not hex", kErrObjectNotFound}, // reads as zero
        {L"FFFFFFFFFFFFFFFF", kErrParameterBad},
        {L"123456789ABCDEF0123", kErrParameterBad}, // overflows to all ones
        {L"0x7fff12345678", kErrParameterBad},      // plausible, but no object lives there
    };
    for (const Case& c : cases) {
        ParamSet params;
        // Written with a capital here and in lower case in the other tests; both spellings must
        // reach the same parameter.
        params.setText(L"Source", c.text);
        // Both outputs start with wrong values, so the checks below prove that a failing call
        // resets them.
        PipeObj* out = reinterpret_cast<PipeObj*>(1);
        bool loaded = true;
        EXPECT_EQ(ObjectFromSourceOrName(&out, &params, &loaded), c.result) << c.text;
        EXPECT_EQ(out, nullptr);
        EXPECT_FALSE(loaded);
    }
}

TEST(ObjectFromSourceOrName, LiveObjectIsFoundAndDeletedOneIsNot)
{
    auto raster = NewRaster();
    std::wstring text = PipeObjSourceText(raster.get());
    ParamSet params;
    params.setText(L"source", text.c_str());
    PipeObj* out = nullptr;
    bool loaded = true;
    EXPECT_EQ(ObjectFromSourceOrName(&out, &params, &loaded), kErrNone);
    EXPECT_EQ(out, raster.get());
    // Not loaded but found: the unique_ptr still owns the object, so out must not be deleted here.
    EXPECT_FALSE(loaded);
    raster.reset();
    // The text still spells the old address. The refusal therefore depends on whether an object is
    // alive there, not on the form of the number.
    EXPECT_EQ(ObjectFromSourceOrName(&out, &params, &loaded), kErrParameterBad);
    EXPECT_EQ(out, nullptr);
}

TEST(ObjectFromSourceOrName, RandomNumbersNeverBecomePointers)
{
    auto raster = NewRaster();
    std::mt19937_64 random(12345);
    for (int i = 0; i < 2000; ++i) {
        // Setting bit 20 makes each value at least 0x100000, six hex digits. It can be neither
        // zero nor too short, so the one expected error is kErrParameterBad.
        uint64_t value = random() | 0x100000;
        // A draw that hit the live raster would rightly be found, so it is skipped.
        if (value == reinterpret_cast<uintptr_t>(raster.get()))
            continue;
        wchar_t text[32];
        std::swprintf(text, 32, L"%llx", static_cast<unsigned long long>(value));
        ParamSet params;
        params.setText(L"source", text);
        PipeObj* out = nullptr;
        bool loaded = false;
        ASSERT_EQ(ObjectFromSourceOrName(&out, &params, &loaded), kErrParameterBad) << text;
        ASSERT_EQ(out, nullptr);
    }
}

TEST(ObjectFromSourceOrName, WithoutSourceTheNameIsLoaded)
{
    ParamSet empty;
    PipeObj* out = nullptr;
    bool loaded = true;
    EXPECT_EQ(ObjectFromSourceOrName(&out, &empty, &loaded), kErrParameterMissing);
    EXPECT_FALSE(loaded);

    ParamSet named;
    named.setText(L"name", L"mem:/a.bmp");
    // No load function is installed yet, so the call fails, but the flag is true already: it
    // reports the route taken, not success.
    EXPECT_EQ(ObjectFromSourceOrName(&out, &named, &loaded), kErrCommandNotFound);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(out, nullptr);

    // The loaded object passes to the caller, which is why the test deletes out below.
    PipeObjSetLoadFunction([](const ParamSet* params, PipeObj** result, std::wstring*) -> ErrorCode {
        *result = new Raster(1, 1, kRasterTypeGray8);
        (*result)->setName(params->getText(L"name"));
        return kErrNone;
    });
    EXPECT_EQ(ObjectFromSourceOrName(&out, &named, &loaded), kErrNone);
    EXPECT_TRUE(loaded);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->name, L"mem:/a.bmp");
    delete out;
    // The load function outlives the test, so it is taken out again for the tests that follow.
    PipeObjSetLoadFunction(nullptr);
}

TEST(PipeObjRegistry, ObjectsMadeOnManyThreadsAreAllFound)
{
    std::vector<std::thread> threads;
    // The threads only count; the check runs once after all joins, when the number is final.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Destroyed at the end of each pass, so the next raster may get the same stack
                // address, and lookup must keep up with objects coming and going.
                Raster raster(1, 1, kRasterTypeGray8);
                ParamSet params;
                params.setText(L"source", PipeObjSourceText(&raster).c_str());
                PipeObj* out = nullptr;
                bool loaded = false;
                if (ObjectFromSourceOrName(&out, &params, &loaded) != kErrNone || out != &raster)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

// --- attachments ---

TEST(Attachments, SettingTwiceFreesTheFirstItem)
{
    g_freed = 0;
    // Starts as null; the first call creates the map through the pointer's address.
    AttachmentMap* map = nullptr;
    EXPECT_EQ(PipeObjSetAttachment(&map, L"Selection", new int(1), CopyInt, CountingFree), kErrNone);
    // Replacing an item under the same name frees the old one at once, so the count goes to 1
    // while the new value 2 stays.
    EXPECT_EQ(PipeObjSetAttachment(&map, L"Selection", new int(2), CopyInt, CountingFree), kErrNone);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(*static_cast<int*>(PipeObjGetAttachmentItem(map, L"Selection", 0)), 2);
    EXPECT_EQ(PipeObjGetAttachmentItem(map, L"Selection", 1), nullptr);
    EXPECT_EQ(PipeObjGetAttachmentItem(map, L"Selection", -1), nullptr);
    // A null item clears the name: the second int is freed and index 0 has nothing left.
    EXPECT_EQ(PipeObjSetAttachment(&map, L"Selection", nullptr, nullptr, nullptr), kErrNone);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(PipeObjGetAttachmentItem(map, L"Selection", 0), nullptr);
    DeleteAttachmentMap(&map);
    EXPECT_EQ(PipeObjGetAttachmentItem(nullptr, L"Selection", 0), nullptr);
}

TEST(Attachments, NamesCompareWithCase)
{
    auto raster = NewRaster();
    PipeObjSetTextAttachment(raster.get(), L"colorprofile", L"a");
    // The two spellings are separate entries. A null text is stored as an empty string, unlike a
    // null item, which clears the entry.
    PipeObjSetTextAttachment(raster.get(), L"ColorProfile", nullptr);
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(raster->attachments, L"colorprofile", 0)), L"a");
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(raster->attachments, L"ColorProfile", 0)), L"");
}

TEST(Attachments, CopiedObjectCarriesACloneOfItsMask)
{
    auto raster = NewRaster(3, 2);
    PipeObj* mask = new Raster(3, 2, kRasterTypeAlpha8);
    // The map takes over the mask. Because a clone function comes with it, the copy gets a mask of
    // its own and both maps can delete theirs.
    PipeObjSetAttachment(&raster->attachments, L"Selection", mask, ClonePipeObjAttachment, DeletePipeObjAttachment);
    PipeObjSetTextAttachment(raster.get(), L"XMP", L"text");
    std::unique_ptr<PipeObj> copy(raster->clone(0));
    auto* copiedMask = static_cast<PipeObj*>(PipeObjGetAttachmentItem(copy->attachments, L"Selection", 0));
    ASSERT_NE(copiedMask, nullptr);
    EXPECT_NE(copiedMask, mask);
    EXPECT_EQ(copiedMask->width, 3);
    auto* text = static_cast<wchar_t*>(PipeObjGetAttachmentItem(copy->attachments, L"XMP", 0));
    EXPECT_STREQ(text, L"text");
    EXPECT_NE(text, PipeObjGetAttachmentItem(raster->attachments, L"XMP", 0));
}

// Without a copy function both maps hold the same pointer. Losing the first holder must free
// nothing; the count reaches 1 only when the second goes.
TEST(Attachments, ItemsWithoutCopyFunctionAreFreedOnceAfterTheLastHolder)
{
    g_freed = 0;
    {
        auto raster = NewRaster();
        PipeObjSetAttachment(&raster->attachments, L"shared", new int(7), nullptr, CountingFree);
        std::unique_ptr<PipeObj> copy(raster->clone(0));
        EXPECT_EQ(PipeObjGetAttachmentItem(copy->attachments, L"shared", 0),
                  PipeObjGetAttachmentItem(raster->attachments, L"shared", 0));
        raster.reset();
        EXPECT_EQ(g_freed, 0);
        EXPECT_EQ(*static_cast<int*>(PipeObjGetAttachmentItem(copy->attachments, L"shared", 0)), 7);
    }
    EXPECT_EQ(g_freed, 1);
}

TEST(Attachments, NullCopiesAreLeftOut)
{
    AttachmentMap* source = nullptr;
    PipeObjSetAttachment(
        &source, L"gone", new int(1), [](void*) -> void* { return nullptr; }, CountingFree);
    AttachmentMap* target = nullptr;
    PipeObjSetAttachment(&target, L"old", new int(2), nullptr, CountingFree);
    // Zeroed after the setup, so the count covers only what the copy itself frees.
    g_freed = 0;
    EXPECT_EQ(CopyAttachments(&target, source), kErrNone);
    EXPECT_EQ(g_freed, 1); // the target's old map went
    ASSERT_NE(target, nullptr);
    // The name stays as an entry although its copy function returned null, so looking at entries
    // and asking for the item give different answers.
    EXPECT_EQ(target->entries.count(L"gone"), 1u);
    EXPECT_EQ(PipeObjGetAttachmentItem(target, L"gone", 0), nullptr);
    EXPECT_EQ(PipeObjGetAttachmentItem(target, L"old", 0), nullptr);
    DeleteAttachmentMap(&target);
    DeleteAttachmentMap(&source);
}

TEST(Attachments, ColorProfileIsCopiedOnlyWhereNoneIs)
{
    auto container = NewRaster();
    auto layer = NewRaster();
    auto own = NewRaster();
    PipeObjSetTextAttachment(container.get(), L"colorprofile", L"sRGB");
    PipeObjSetTextAttachment(own.get(), L"colorprofile", L"mine");
    EXPECT_EQ(CopyColorProfileAttachment(&layer->attachments, container->attachments), kErrNone);
    // A target that has a profile keeps it, and that counts as success, not as an error.
    EXPECT_EQ(CopyColorProfileAttachment(&own->attachments, container->attachments), kErrNone);
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(layer->attachments, L"colorprofile", 0)), L"sRGB");
    EXPECT_STREQ(static_cast<wchar_t*>(PipeObjGetAttachmentItem(own->attachments, L"colorprofile", 0)), L"mine");
}
