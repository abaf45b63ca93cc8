/*
 * Keeps a list of timed frames sorted by start, with ownership in each entry's unique_ptr and the
 * matching back link in the frame's parent pointer. Frames enter through addFrame, which picks the
 * sorted position, and leave through replaceChild or removeChild, which find the entry with
 * indexOf and hand the old object back undeleted. Both links have to change together, because
 * TrackFind climbs the parent pointers and addFrame uses them to refuse a frame that is already
 * owned.
 */
#include "pixmill/media/model/Track.h"

#include <algorithm>

Track::Track(int32_t trackElementType, const wchar_t* trackName)
    : PipeObj(kPipeObjTrack, 0, 0), elementType(trackElementType)
{
    setName(trackName);
}

Track::Track(const Track& other)
    : PipeObj(other), elementType(other.elementType), timeBase(other.timeBase), reservedD(other.reservedD)
{
    try {
        // Room is reserved first so that the push_back calls below never reallocate. If a clone
        // throws, the frames copied so far are freed with frames_.
        frames_.reserve(std::max(other.frames_.capacity(), other.frames_.size()));
        for (const TrackFrame& source : other.frames_) {
            TrackFrame copy;
            copy.start = source.start;
            copy.duration = source.duration;
            copy.object = PipeObjCloneChild(source.object.get(), this);
            frames_.push_back(std::move(copy));
        }
    } catch (const std::bad_alloc&) {
        throw Util::PipeException(kErrInsufficientMemory);
    }
}

Track::~Track() = default;

PipeObj* Track::clone(int) const { return new Track(*this); }

void Track::dump(std::wstring& text, unsigned dumpFlags, int indent) const
{
    if (!(dumpFlags & kDumpNoHeader))
        DumpLine(text, indent, L"Track PipeObj:\n");
    // The added flag stops the base from printing a second header. Children get the caller's own
    // dumpFlags.
    PipeObj::dump(text, dumpFlags | kDumpNoHeader, indent);
    if (!(dumpFlags & kDumpBrief))
        DumpLine(text, indent, L"  frames (%d):\n", frameCount());
    if (dumpFlags & kDumpNoChildren)
        return;
    for (const TrackFrame& frame : frames_)
        if (frame.object)
            frame.object->dump(text, dumpFlags, indent + 4);
}

PipeObj* Track::getChild(int index)
{
    const TrackFrame* frame = frameAt(index);
    return frame ? frame->object.get() : nullptr;
}

int Track::getChildCount() { return frameCount(); }

const TrackFrame* Track::frameAt(int index) const
{
    if (index < 0 || index >= frameCount())
        return nullptr;
    return &frames_[static_cast<size_t>(index)];
}

int Track::frameDuration(int index) const
{
    const TrackFrame* frame = frameAt(index);
    return frame ? frame->duration : -1;
}

int Track::indexOf(const PipeObj* object) const
{
    if (!object)
        return -1;
    for (size_t i = 0; i < frames_.size(); ++i)
        if (frames_[i].object.get() == object)
            return static_cast<int>(i);
    return -1;
}

int Track::replaceChild(PipeObj* old, PipeObj* replacement)
{
    const int index = indexOf(old);
    if (index < 0)
        return kErrObjectNotFound;
    TrackFrame& frame = frames_[static_cast<size_t>(index)];
    // release comes before reset, which would otherwise delete old. A null replacement keeps the
    // slot, so frameCount stays the same and getChild gives null there.
    frame.object.release();
    old->parent = nullptr;
    frame.object.reset(replacement);
    if (replacement)
        replacement->parent = this;
    return kErrNone;
}

int Track::removeChild(PipeObj* child)
{
    const int index = indexOf(child);
    if (index < 0)
        return kErrObjectNotFound;
    // Ownership goes back to the caller. Later frames move down one index but keep their starts,
    // so a gap in time remains.
    frames_[static_cast<size_t>(index)].object.release();
    child->parent = nullptr;
    frames_.erase(frames_.begin() + index);
    return kErrNone;
}

int Track::getWidth()
{
    PipeObj* first = getChild(0);
    return first ? first->getWidth() : 0;
}

int Track::getHeight()
{
    PipeObj* first = getChild(0);
    return first ? first->getHeight() : 0;
}

int Track::addFrame(PipeObj* frame, int start, int duration)
{
    if (!frame || frame->type != elementType)
        return kErrWrongObjectType;
    // A frame with an owner would end up deleted twice; the track cannot hold itself.
    if (frame == this || frame->parent)
        return kErrParameterBad;
    size_t index = frames_.size();
    if (start == -1) {
        // A last frame at 100 lasting 40 puts the new one at 140.
        start = frames_.empty() ? 0 : frames_.back().start + frames_.back().duration;
    } else {
        // Equal starts keep their insertion order.
        auto after = std::upper_bound(frames_.begin(), frames_.end(), start,
                                      [](int value, const TrackFrame& entry) { return value < entry.start; });
        // With starts 0, 10, 10, 20, a new start of 10 gets index 3.
        index = static_cast<size_t>(after - frames_.begin());
    }
    // Capacity goes from 0 to 256, and from 1024 to 1536. Growing before entry takes the frame
    // leaves it with the caller if the allocation fails.
    if (frames_.size() == frames_.capacity())
        frames_.reserve(frames_.capacity() + std::max(kGrowth, frames_.capacity() / 2));
    TrackFrame entry;
    entry.start = start;
    entry.duration = duration;
    entry.object.reset(frame);
    frames_.insert(frames_.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
    frame->parent = this;
    width = std::max(width, frame->width);
    height = std::max(height, frame->height);
    return kErrNone;
}

ErrorCode TrackCreate(Track** out, int elementType, const wchar_t* name)
{
    if (!out)
        return kErrParameterBad;
    // *out must be null or an owned Track on entry. It stays null if the constructor throws.
    delete *out;
    *out = nullptr;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *out = new Track(elementType, name);
        return kErrNone;
    });
}

Track* TrackFind(PipeObj* object, int* index)
{
    if (index)
        *index = -1;
    // The walk begins at the object itself, so a Track passed in finds itself with index -1.
    for (PipeObj* up = object; up; up = up->parent) {
        if (up->type != kPipeObjTrack)
            continue;
        Track* track = static_cast<Track*>(up);
        if (index)
            *index = track->indexOf(object);
        return track;
    }
    return nullptr;
}
