// The suite "Track": tracks of frames and their timing. Every slot meets the plug-in
// through the edge helpers: a thrown integer is the result, a pipe failure its code,
// anything else 48; slots without a code answer their neutral value. Null objects are
// refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/Track.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

ErrorCode TrackNew(Track** out, int elementType, const wchar_t* name)
{
    return GuardErrorCode(kPipeEdge, [&] { return TrackCreate(&Require(out), elementType, name); });
}

ErrorCode TrackAddFrame(Track* track, PipeObj* frame, int start, int duration)
{
    return GuardErrorCode(
        kPipeEdge, [&] { return static_cast<ErrorCode>(Require(track).addFrame(&Require(frame), start, duration)); });
}

void TrackSetTimebase(Track* track, int ticksPerSecond)
{
    if (track)
        track->timeBase = ticksPerSecond;
}

int TrackGetFrameDuration(const Track* track, int index) { return track ? track->frameDuration(index) : -1; }

int TrackGetTimebase(const Track* track) { return track ? track->timeBase : 0; }

Track* TrackFindSlot(PipeObj* object, int* index)
{
    if (index)
        *index = -1;
    return GuardValue<Track*>(kPipeEdge, nullptr, [&] { return object ? TrackFind(object, index) : nullptr; });
}

int TrackGetFrameCount(const Track* track) { return track ? track->frameCount() : 0; }

PipeObj* TrackGetFrame(PipeObj* object, int index)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return object ? object->getChild(index) : nullptr; });
}

// clang-format off
const OxSDK_TrackSuite kTrackSuite = {
    {2, {0, 0, 0}, L"Track"},
    TrackNew,
    TrackAddFrame,
    TrackSetTimebase,
    TrackGetFrameDuration,
    TrackGetTimebase,
    TrackFindSlot,
    TrackGetFrameCount,
    TrackGetFrame,
};
// clang-format on

} // namespace

const OxSDK_TrackSuite& TrackSuite() { return kTrackSuite; }
