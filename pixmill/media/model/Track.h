// A timed sequence of frames, each a pipe object of the track's element type with a start
// and a duration in ticks of the track's time base. The Track owns its frames and keeps
// them in ascending start order.
#pragma once

#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_Errors.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TrackFrame {
    int32_t start = 0;
    int32_t duration = 0;
    std::unique_ptr<PipeObj> object;
};

class Track : public PipeObj {
public:
    // The frame array grows by this many entries at least, and by half its size once it is
    // larger, so a track of a hundred thousand frames is not copied hundreds of times.
    static constexpr size_t kGrowth = 256;

    Track(int32_t elementType, const wchar_t* trackName);
    // Deep copy: every frame cloned (flags 0) with its start and duration; a failure
    // leaves as Util::PipeException.
    Track(const Track& other);
    ~Track() override;

    PipeObj* clone(int flags) const override;
    void dump(std::wstring& text, unsigned dumpFlags, int indent) const override;
    PipeObj* getChild(int index) override;
    int getChildCount() override;
    // 16 when old is not a frame; the entry keeps its start and duration; old not deleted.
    int replaceChild(PipeObj* old, PipeObj* replacement) override;
    int removeChild(PipeObj* child) override;
    // The first frame's size; 0 without frames.
    int getWidth() override;
    int getHeight() override;

    // 0; 43 when the frame is not of the element type; 13 when it already belongs to a
    // container or is the track itself. start -1 appends after the last frame.
    int addFrame(PipeObj* frame, int start, int duration);

    int frameCount() const { return static_cast<int>(frames_.size()); }
    const TrackFrame* frameAt(int index) const;
    // -1 outside 0 to count - 1.
    int frameDuration(int index) const;
    // -1 when the object is not a frame of this track.
    int indexOf(const PipeObj* object) const;

    int32_t elementType = 0;
    int32_t timeBase = 0; // ticks per second; 0 until set
    int32_t reservedD = 0;

private:
    std::vector<TrackFrame> frames_;
};

// *out (deleted first) receives an empty Track: 0, or the failure's code.
ErrorCode TrackCreate(Track** out, int elementType, const wchar_t* name);

// The object itself when it is a Track, else its nearest enclosing Track; null when none.
// *index (when given) receives the object's frame index in it, -1 when not a direct frame.
Track* TrackFind(PipeObj* object, int* index);
