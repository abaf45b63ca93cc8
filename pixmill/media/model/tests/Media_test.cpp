/*
 * Exercises Media as an owner of Raster layers: lookup by name or number, the merged colour type,
 * adding, cloning, replacing, removing and dumping. Layers are made as raw pointers and belong to
 * the Media once it accepts them, while a refused, replaced or removed layer stays with the test,
 * which must free it. Most checks therefore look at the parent pointer and the layer count as well
 * as at the returned code.
 */
#include "pixmill/foundation/CuPRegex.h"
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The caller owns the result until a Media accepts it.
Raster* NamedRaster(const wchar_t* name, RasterType type = kRasterTypeRGB24)
{
    auto* raster = new Raster(2, 2, type);
    raster->setName(name);
    return raster;
}

// Layer indexes follow the order of the list. The 8 by 6 size differs from the 2 by 2 layers, so a
// size taken from the wrong object shows up.
std::unique_ptr<Media> MediaOf(std::initializer_list<const wchar_t*> layers)
{
    auto media = std::make_unique<Media>(8, 6);
    for (const wchar_t* layer : layers)
        EXPECT_EQ(media->appendLayer(NamedRaster(layer)), kErrNone);
    return media;
}

// A miss becomes -1, the same value the tables use for no layer.
int IndexOfHit(Media& media, PipeObj* hit) { return hit ? media.indexOf(hit) : -1; }

TEST(Media, FindDescendantByNamePatternAndNumber)
{
    auto media = MediaOf({L"Backdrop", L"Back", L"x", L"Top"});
    // The first match in layer order wins, so the pattern for Back finds Backdrop at 0. As single
    // numbers, 03 is 3 and gives index 2, while 010 is 8 and lies past the end. The range 5-3
    // tries 5 and 4, which do not exist, and then finds 3.
    const struct {
        const wchar_t* path;
        int expected;
    } cases[] = {
        {L"2", 1},                                                // numbers count from 1
        {L"Back*", 0},                                            // the pattern compares case
        {L"back", 1},                                             // the plain comparison does not
        {L"BACK*", -1}, {L"*p", 0},    {L"T?p*", -1},             // "?" keeps its regular-expression meaning
        {L"To?p*", 3},  {L"0", -1},    {L"5", -1},    {L"03", 2}, // a leading 0 reads octal
        {L"010", -1},   {L"1-", 1},                               // ranges count from 0
        {L"3-1,0", 3},  {L"9-0-4", 1}, {L"5-3", 3},   {L"5-4", -1},
        {L"7-5", -1},   {L"Top.", 3},  {L"x.y", -1}, // a Raster has no descendants
        {L"", -1},      {L".x", -1},   {L"a+b", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IndexOfHit(*media, media->findDescendant(c.path)), c.expected)
            << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(media->findDescendant(nullptr), nullptr);
    // A malformed pattern is not treated as a miss: the regular-expression exception reaches the
    // caller.
    EXPECT_THROW(media->findDescendant(L"[*"), CuPRegex::exception);
    Media empty(1, 1);
    EXPECT_EQ(empty.findDescendant(L"1"), nullptr);
}

TEST(Media, FindChildCountsNumbersFromZero)
{
    auto media = MediaOf({L"Back", L"Front", L"3"});
    EXPECT_EQ(PipeObjFindChild(media.get(), 0, L"1"), 1);
    EXPECT_EQ(PipeObjFindChild(media.get(), 0, L"front"), 1);
    // As a number, 3 would lie past the last index. The layer of that name is at 2.
    EXPECT_EQ(PipeObjFindChild(media.get(), 0, L"3"), 2); // the name wins
    // Without a name, the first child of the wanted type answers.
    EXPECT_EQ(PipeObjFindChild(media.get(), kPipeObjRaster, nullptr), 0);
    EXPECT_EQ(PipeObjFindChild(media.get(), kPipeObjTrack, L"Back"), -1);
    // The type filters names but not numbers: Back is no Track and gives -1 above, while index 2
    // is returned although it is a Raster.
    EXPECT_EQ(PipeObjFindChild(media.get(), kPipeObjTrack, L"2"), 2);
    EXPECT_EQ(PipeObjFindChild(media.get(), 0, L"7"), -1);
    EXPECT_EQ(PipeObjFindChild(media.get(), 0, L"x1"), -1);
    EXPECT_EQ(PipeObjFindChild(nullptr, 0, nullptr), -1);

    // An object without children answers as if it were its own single child, with index 0,
    // provided that its type matches.
    std::unique_ptr<Raster> raster(NamedRaster(L"Solo"));
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjRaster, nullptr), 0);
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjRaster, L"SOLO"), 0);
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjRaster, L"0"), 0);
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjRaster, L"1"), -1);
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjMedia, nullptr), -1);
    EXPECT_EQ(PipeObjFindChild(raster.get(), kPipeObjAny, nullptr), -1);
}

TEST(Media, ColorModelsDecideTheMergedType)
{
    // Alpha8 has no say next to another type and counts when it stands alone. RGB with gray widens
    // to RGBA32, and CMYK with CMYKA to CMYKA40. An empty Media also gives -1, but without a
    // message, so the message tells a colour conflict from nothing to merge.
    const struct {
        std::vector<RasterType> types;
        int expected;
        bool message;
    } cases[] = {
        {{kRasterTypeCMYK32, kRasterTypeRGB24, kRasterTypeCMYK32}, -1, true},
        {{kRasterTypeRGB24, kRasterTypeGray8}, kRasterTypeRGBA32, false},
        {{kRasterTypeRGB24, kRasterTypeAlpha8}, kRasterTypeRGB24, false},
        {{kRasterTypeAlpha8}, kRasterTypeAlpha8, false},
        {{kRasterTypeRGB24, kRasterTypeRGB24}, kRasterTypeRGB24, false},
        {{kRasterTypeCMYK32, kRasterTypeCMYKA40}, kRasterTypeCMYKA40, false},
        {{}, -1, false},
    };
    for (const auto& c : cases) {
        Media media(4, 4);
        for (RasterType type : c.types)
            ASSERT_EQ(media.appendLayer(NamedRaster(L"l", type)), kErrNone);
        std::wstring message;
        EXPECT_EQ(MediaCheckColorModels(&media, &message), c.expected) << testing::PrintToString(c.types);
        EXPECT_EQ(message, c.message ? L"Media contains elements in different colorspaces" : L"");
    }
    std::unique_ptr<Raster> raster(NamedRaster(L"r", kRasterTypeGray8));
    EXPECT_EQ(MediaCheckColorModels(raster.get(), nullptr), kRasterTypeGray8);
    // The check must not leave its iteration mark on the object.
    EXPECT_EQ(raster->flags & kPipeObjIterationMark, 0);
}

TEST(Media, AddLayerAppendsOrWraps)
{
    // Nothing held: a new Media with the layer.
    PipeObj* held = nullptr;
    Raster* first = NamedRaster(L"first");
    ASSERT_EQ(MediaAddLayer(&held, first), kErrNone);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->type, kPipeObjMedia);
    EXPECT_EQ(held->getChildCount(), 1);
    EXPECT_EQ(first->parent, held);

    // A Media held: appended.
    ASSERT_EQ(MediaAddLayer(&held, NamedRaster(L"second")), kErrNone);
    EXPECT_EQ(held->getChildCount(), 2);
    // Deleting the Media deletes its layers too, so first must not be used after this.
    delete held;

    // A Raster held: wrapped with the layer after it.
    PipeObj* raster = NamedRaster(L"base");
    // The call overwrites holder, so raster keeps the original address for the comparison below.
    PipeObj* holder = raster;
    ASSERT_EQ(MediaAddLayer(&holder, NamedRaster(L"top")), kErrNone);
    ASSERT_EQ(holder->type, kPipeObjMedia);
    // The new Media does not take its size from the layer it wraps.
    EXPECT_EQ(holder->width, 0);
    EXPECT_EQ(holder->getChild(0), raster);
    EXPECT_STREQ(holder->getChild(1)->name, L"top");
    delete holder;
}

TEST(Media, AddLayerTakesAWrappedLayerOutOfItsMedia)
{
    auto media = MediaOf({L"a", L"b"});
    PipeObj* holder = media->layer(0);
    // The held layer still belongs to media here. It has to be detached before it is wrapped, or
    // both Media objects would delete it.
    ASSERT_EQ(MediaAddLayer(&holder, NamedRaster(L"c")), kErrNone);
    EXPECT_EQ(media->layerCount(), 1);
    EXPECT_STREQ(media->layer(0)->name, L"b");
    EXPECT_STREQ(holder->getChild(0)->name, L"a");
    EXPECT_EQ(holder->getChild(0)->parent, holder);
    delete holder;
}

TEST(Media, AddLayerRefusalsChangeNothing)
{
    std::unique_ptr<Raster> layer(NamedRaster(L"l"));
    Track track(kPipeObjRaster, L"t");
    PipeObj* holder = &track;
    // A held object that is neither Media nor Raster is refused, and layer stays with its
    // unique_ptr.
    EXPECT_EQ(MediaAddLayer(&holder, layer.get()), kErrWrongObjectType);
    EXPECT_EQ(holder, &track);
    EXPECT_EQ(layer->parent, nullptr);

    PipeObj* notRaster = new Track(kPipeObjRaster, L"x");
    PipeObj* empty = nullptr;
    EXPECT_EQ(MediaAddLayer(&empty, notRaster), kErrWrongObjectType);
    EXPECT_EQ(empty, nullptr);
    // The refusal left ownership here.
    delete notRaster;

    // A layer that belongs to another Media, or the held object itself, would be owned twice.
    auto other = MediaOf({L"owned"});
    PipeObj* target = nullptr;
    EXPECT_EQ(MediaAddLayer(&target, other->layer(0)), kErrParameterBad);
    EXPECT_EQ(target, nullptr);
    PipeObj* self = layer.get();
    EXPECT_EQ(MediaAddLayer(&self, layer.get()), kErrParameterBad);
    EXPECT_EQ(self, layer.get());
}

TEST(Media, CloneCopiesEveryLayer)
{
    auto media = MediaOf({L"a", L"b"});
    media->setName(L"m");
    std::unique_ptr<PipeObj> copy(media->clone(0));
    ASSERT_EQ(copy->type, kPipeObjMedia);
    EXPECT_STREQ(copy->name, L"m");
    EXPECT_EQ(copy->width, 8);
    ASSERT_EQ(copy->getChildCount(), 2);
    for (int i = 0; i < 2; ++i) {
        // Different addresses with equal names show that layers are cloned and not shared. Each
        // parent must point at the copy, not at the source.
        EXPECT_NE(copy->getChild(i), media->getChild(i));
        EXPECT_EQ(copy->getChild(i)->parent, copy.get());
        EXPECT_STREQ(copy->getChild(i)->name, media->getChild(i)->name);
    }
}

TEST(Media, ReplaceAndRemoveChildKeepTheOldObject)
{
    auto media = MediaOf({L"a", L"b", L"c"});
    // For a moment both media and this pointer own the layer. That works because replaceChild
    // gives it up without deleting it, after which this is the sole owner.
    std::unique_ptr<PipeObj> old(media->layer(1));
    std::unique_ptr<Raster> stranger(NamedRaster(L"s"));
    Track track(kPipeObjRaster, L"t");
    // track lives on the stack, so a Media that accepted it would later delete memory that was
    // never allocated.
    EXPECT_EQ(media->replaceChild(old.get(), &track), kErrWrongObjectType);
    EXPECT_EQ(media->replaceChild(stranger.get(), stranger.get()), kErrObjectNotFound);
    Raster* fresh = NamedRaster(L"fresh");
    EXPECT_EQ(media->replaceChild(old.get(), fresh), kErrNone);
    EXPECT_EQ(old->parent, nullptr);
    EXPECT_EQ(media->layer(1), fresh);
    EXPECT_EQ(fresh->parent, media.get());

    std::unique_ptr<PipeObj> removed(media->layer(0));
    EXPECT_EQ(media->removeChild(removed.get()), kErrNone);
    EXPECT_EQ(removed->parent, nullptr);
    EXPECT_EQ(media->layerCount(), 2);
    // Removal closes the gap, so fresh moves from index 1 to 0.
    EXPECT_EQ(media->layer(0), fresh);
    EXPECT_EQ(media->removeChild(removed.get()), kErrObjectNotFound);
    EXPECT_EQ(media->getChild(2), nullptr);
    EXPECT_EQ(media->getChild(-1), nullptr);
}

TEST(Media, LayerArrayGrowsBy256)
{
    Media media(1, 1);
    EXPECT_EQ(media.appendLayer(NamedRaster(L"0")), kErrNone);
    EXPECT_EQ(media.layerCapacity(), 256);
    // These 256 come on top of the first, and the 257th layer no longer fits in 256 places.
    for (int i = 1; i <= 256; ++i)
        ASSERT_EQ(media.appendLayer(NamedRaster(L"n")), kErrNone);
    EXPECT_EQ(media.layerCapacity(), 512);
}

TEST(Media, DumpListsLayersUnlessBrief)
{
    auto media = MediaOf({L"a"});
    media->setName(L"m");
    std::wstring full;
    media->dump(full, 0, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(full.rfind(L"Media PipeObj:\n  name:    m\n", 0), 0u);
    EXPECT_NE(full.find(L"  layers (1):\n"), std::wstring::npos);
    EXPECT_NE(full.find(L"    Raster"), std::wstring::npos);
    std::wstring brief;
    // The indent of 2 shifts both lines, and the brief form leaves out even the layer count.
    media->dump(brief, kDumpBrief | kDumpNoChildren, 2);
    EXPECT_EQ(brief, L"  Media PipeObj:\n    name:    m\n");
}

} // namespace
