/*
 * Exercises a track as a list of timed frames kept in start order, from adding and replacing
 * frames to cloning, searching and dumping them. Frames go in through addFrame, which on success
 * makes the track their owner and parent; getChild then gives the object and frameAt its entry
 * with start and duration. Several tests turn on ownership, because replaced and removed frames go
 * back to the caller.
 */
#include "pixmill/media/model/Media.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/Track.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Returns a bare pointer that belongs to the caller until a track or media accepts it.
Raster* NamedRaster(const wchar_t* name, int width = 2, int height = 2)
{
    auto* raster = new Raster(width, height, kRasterTypeRGB24);
    raster->setName(name);
    return raster;
}

TEST(Track, FramesStayInStartOrder)
{
    Track track(kPipeObjRaster, L"t");
    const struct {
        const wchar_t* name;
        int start;
    } adds[] = {{L"first10", 10}, {L"zero", 0}, {L"second10", 10}, {L"appended", -1}};
    for (const auto& add : adds)
        ASSERT_EQ(track.addFrame(NamedRaster(add.name), add.start, 5), kErrNone);
    // A start of -1 appends at the end of the last frame: start 10 plus duration 5 gives 15.
    // Frames with equal starts keep the order they were added in, so first10 stays before
    // second10.
    const std::vector<std::pair<std::wstring, int>> expected = {
        {L"zero", 0}, {L"first10", 10}, {L"second10", 10}, {L"appended", 15}};
    ASSERT_EQ(track.frameCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(track.getChild(i)->name, expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(track.frameAt(i)->start, expected[static_cast<size_t>(i)].second);
        EXPECT_EQ(track.getChild(i)->parent, &track);
    }
    EXPECT_EQ(track.frameDuration(3), 5);
    EXPECT_EQ(track.frameDuration(4), -1);
    EXPECT_EQ(track.frameDuration(-1), -1);
}

TEST(Track, AppendToEmptyTrackStartsAtZero)
{
    Track track(kPipeObjRaster, nullptr);
    EXPECT_STREQ(track.name, L"");
    ASSERT_EQ(track.addFrame(NamedRaster(L"a"), -1, 7), kErrNone);
    ASSERT_EQ(track.addFrame(NamedRaster(L"b"), -1, 7), kErrNone);
    EXPECT_EQ(track.frameAt(0)->start, 0);
    EXPECT_EQ(track.frameAt(1)->start, 7);
}

TEST(Track, AddFrameRefusesOtherTypesAndOwnedFrames)
{
    Track track(kPipeObjRaster, L"t");
    auto media = std::make_unique<Media>(1, 1);
    // A refused object stays with the caller, which is why media can still be used below.
    EXPECT_EQ(track.addFrame(media.get(), -1, 1), kErrWrongObjectType);
    EXPECT_EQ(track.addFrame(nullptr, -1, 1), kErrWrongObjectType);
    EXPECT_EQ(media->appendLayer(NamedRaster(L"owned")), kErrNone);
    // The layer has the right type but already belongs to media, so the error differs from the
    // type error above.
    EXPECT_EQ(track.addFrame(media->layer(0), -1, 1), kErrParameterBad);
    Track tracks(kPipeObjTrack, L"tt");
    // A track of tracks accepts the element type, yet it must not become its own frame.
    EXPECT_EQ(tracks.addFrame(&tracks, -1, 1), kErrParameterBad);
    EXPECT_EQ(track.frameCount(), 0);
}

TEST(Track, SizeIsRaisedButAnsweredFromTheFirstFrame)
{
    Track track(kPipeObjRaster, L"t");
    EXPECT_EQ(track.getWidth(), 0);
    ASSERT_EQ(track.addFrame(NamedRaster(L"big", 9, 3), 10, 1), kErrNone);
    ASSERT_EQ(track.addFrame(NamedRaster(L"small", 4, 8), 0, 1), kErrNone);
    EXPECT_EQ(track.width, 9);
    EXPECT_EQ(track.height, 8);
    // The width and height fields hold the largest value of each over both frames, 9 and 8. The
    // getters ask the frame that is first by start time, here the 4 by 8 one, although it was
    // added second.
    EXPECT_EQ(track.getWidth(), 4);
    EXPECT_EQ(track.getHeight(), 8);
}

TEST(Track, CloneCopiesFramesWithTheirTimes)
{
    Track track(kPipeObjRaster, L"t");
    track.timeBase = 25;
    ASSERT_EQ(track.addFrame(NamedRaster(L"a"), 3, 4), kErrNone);
    std::unique_ptr<PipeObj> copy(track.clone(0));
    auto& cloned = static_cast<Track&>(*copy);
    EXPECT_EQ(cloned.elementType, kPipeObjRaster);
    EXPECT_EQ(cloned.timeBase, 25);
    ASSERT_EQ(cloned.frameCount(), 1);
    EXPECT_EQ(cloned.frameAt(0)->start, 3);
    EXPECT_EQ(cloned.frameAt(0)->duration, 4);
    // The copy is deep: it holds its own frame objects, and their parent is the clone and not the
    // source track.
    EXPECT_NE(cloned.getChild(0), track.getChild(0));
    EXPECT_EQ(cloned.getChild(0)->parent, &cloned);
}

TEST(Track, ReplaceKeepsTheEntryTimes)
{
    Track track(kPipeObjRaster, L"t");
    ASSERT_EQ(track.addFrame(NamedRaster(L"a"), 3, 4), kErrNone);
    // Takes the old frame over, because replaceChild only detaches it and clears its parent
    // without deleting it.
    std::unique_ptr<PipeObj> old(track.getChild(0));
    Raster* fresh = NamedRaster(L"b");
    // The first argument must be a frame of this track; fresh is not one yet, so the call fails
    // and fresh can still be used in the next one.
    EXPECT_EQ(track.replaceChild(fresh, fresh), kErrObjectNotFound);
    EXPECT_EQ(track.replaceChild(old.get(), fresh), kErrNone);
    EXPECT_EQ(old->parent, nullptr);
    EXPECT_EQ(track.getChild(0), fresh);
    EXPECT_EQ(track.frameAt(0)->start, 3);
    EXPECT_EQ(track.removeChild(fresh), kErrNone);
    EXPECT_EQ(track.frameCount(), 0);
    // removeChild handed the frame back, so it has to be deleted here.
    delete fresh;
}

TEST(Track, FindGivesTheEnclosingTrackAndFrameIndex)
{
    Track track(kPipeObjMedia, L"t");
    auto media = std::make_unique<Media>(1, 1);
    Media* frame = media.get();
    ASSERT_EQ(frame->appendLayer(NamedRaster(L"l")), kErrNone);
    ASSERT_EQ(track.addFrame(NamedRaster(L"wrong"), -1, 1), kErrWrongObjectType);
    ASSERT_EQ(track.addFrame(media.release(), -1, 1), kErrNone);
    // A value that no call below returns, so the first check proves that TrackFind writes the
    // index.
    int index = 7;
    EXPECT_EQ(TrackFind(frame, &index), &track);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(TrackFind(frame->layer(0), &index), &track);
    // The layer sits inside the frame and is not itself a frame of the track, so the search
    // upwards finds the track but reports -1 as index.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(TrackFind(&track, &index), &track);
    EXPECT_EQ(index, -1);
    Media loose(1, 1);
    EXPECT_EQ(TrackFind(&loose, &index), nullptr);
    EXPECT_EQ(TrackFind(nullptr, nullptr), nullptr);
}

TEST(Track, BriefDumpHasNoFrameCountLine)
{
    Track track(kPipeObjRaster, L"t");
    ASSERT_EQ(track.addFrame(NamedRaster(L"a"), -1, 1), kErrNone);
    std::wstring full, brief;
    track.dump(full, 0, 0);
    track.dump(brief, kDumpBrief, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(full.rfind(L"Track PipeObj:\n", 0), 0u);
    EXPECT_NE(full.find(L"  frames (1):\n"), std::wstring::npos);
    EXPECT_NE(full.find(L"    Raster PipeObj:\n"), std::wstring::npos);
    EXPECT_EQ(brief.find(L"frames"), std::wstring::npos);
    // The brief form leaves out the frame count line but still lists each frame, at the same
    // indentation.
    EXPECT_NE(brief.find(L"    name:    a\n"), std::wstring::npos);
}

TEST(Track, CreateFunctionsReplaceWhatTheOutHolds)
{
    Track* track = nullptr;
    ASSERT_EQ(TrackCreate(&track, kPipeObjRaster, L"first"), kErrNone);
    // The pointer still holds the first track when it is passed in again and must end up with the
    // second one.
    ASSERT_EQ(TrackCreate(&track, kPipeObjRaster, L"second"), kErrNone);
    EXPECT_STREQ(track->name, L"second");
    delete track;
    Media* media = nullptr;
    ASSERT_EQ(MediaCreate(&media, 3, 4), kErrNone);
    ASSERT_EQ(MediaCreate(&media, 5, 6), kErrNone);
    EXPECT_EQ(media->width, 5);
    EXPECT_EQ(media->getHeight(), 6);
    delete media;
}

} // namespace
