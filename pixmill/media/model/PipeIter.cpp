/*
 * Walks a tree of pipe objects and hands out, one per call, those of the wanted type. A selection
 * text split at its dots says which children to visit at each depth, and a stack of per-depth
 * positions lets each call resume where the last one stopped. next() asks the root for a
 * candidate; PipeIterSelectNext does the descent by calling selectNext on the children, which
 * share the iterator's stack. The object handed out last carries a mark flag and must stay alive
 * until the iterator moves on, is reset or is ended.
 */
#include "pixmill/media/model/PipeIter.h"

#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/SelectionList.h"

namespace {

const wchar_t* const kSelectionAttachment = L"Selection";

// Lets the selection parser look up children by name; the context is the parent whose level is
// being parsed.
const wchar_t* ChildName(int64_t index, void* context)
{
    PipeObj* child = static_cast<PipeObj*>(context)->getChild(static_cast<int>(index));
    return child ? child->name : nullptr;
}

// A Track's frames are written from 1; layers and everything else from 0.
std::vector<int32_t> ParseLevel(PipeObj* object, const std::wstring& level, int count)
{
    const uint32_t options = object->type == kPipeObjTrack ? kSelectionCountFromOne : 0u;
    return ParseSelectionList(level, count, ChildName, object, &options);
}

// Without a selection the count is the one taken when the depth was opened, so children added
// later do not lengthen a running walk.
int32_t PickedCount(const PipeIter::DepthState& state)
{
    return state.everyChild ? state.childCount : static_cast<int32_t>(state.picked.size());
}

PipeObj* ChildAtPosition(PipeObj* object, const PipeIter::DepthState& state, bool reverse)
{
    const int32_t n = PickedCount(state);
    if (state.position < 0 || state.position >= n)
        return nullptr;
    // Reverse order mirrors the position, not the child index. With picked children 2, 5 and 7,
    // position 0 gives 7 and position 2 gives 2.
    const int32_t k = reverse ? n - 1 - state.position : state.position;
    return object->getChild(state.everyChild ? k : state.picked[static_cast<size_t>(k)]);
}

// An empty part is kept, because it means "every child" at that depth: "1..3" gives "1", "" and
// "3". An empty text gives no levels at all, which selects everything.
std::vector<std::wstring> SplitLevels(const std::wstring& text)
{
    std::vector<std::wstring> levels;
    if (text.empty())
        return levels;
    size_t begin = 0;
    for (;;) {
        const size_t dot = text.find(L'.', begin);
        levels.push_back(text.substr(begin, dot == std::wstring::npos ? std::wstring::npos : dot - begin));
        if (dot == std::wstring::npos)
            return levels;
        begin = dot + 1;
    }
}

void ClearMark(PipeObj* object)
{
    if (object)
        object->flags = static_cast<uint16_t>(object->flags & ~kPipeObjIterationMark);
}

} // namespace

PipeIter::PipeIter(PipeObj* rootObject, PipeObj** ownerSlot, const ParamSet* params, int flags, int type)
    : root(rootObject), owner(ownerSlot), levels(SplitLevels(SelectionTextFromParams(params))), parameters(params)
{
    setFlags(flags, type);
}

PipeIter::~PipeIter() { ClearMark(current); }

void PipeIter::setFlags(int flags, int type)
{
    wantedType = static_cast<uint16_t>(type);
    includeRoot = (flags & kPipeIterIncludeRoot) ? 1 : 0;
    reverse = (flags & kPipeIterReverse) ? 1 : 0;
}

bool PipeIter::wanted(const PipeObj* object) const { return wantedType == kPipeObjAny || object->type == wantedType; }

// The object must not be null. The mask is looked up now, so it reflects the attachments at the
// moment the object is handed out.
void PipeIter::take(PipeObj* object)
{
    current = object;
    object->flags = static_cast<uint16_t>(object->flags | kPipeObjIterationMark);
    mask = PipeObjSelectionMask(object);
}

int PipeIter::next(PipeObj** objectOut, PipeObj** maskOut, void** reservedOut)
{
    ClearMark(current);
    current = nullptr;
    mask = nullptr;
    reserved = nullptr;
    // includeRoot also sets the order. For a root R with children A and B, and a under A, it gives
    // R, A, a, B; without it the root comes last: a, A, B, R. An object of another type is passed
    // over, but its children are still visited.
    while (!done && root) {
        if (first && includeRoot) {
            first = 0;
            if (wanted(root)) {
                take(root);
                break;
            }
            continue;
        }
        first = 0;
        PipeObj* ignoredMask = nullptr;
        PipeObj* candidate = root->selectNext(this, &ignoredMask, 0);
        if (candidate) {
            if (wanted(candidate)) {
                take(candidate);
                break;
            }
            continue;
        }
        // Set before the root is taken, so the following call ends the walk. The end shows as a
        // null object; the return code is kErrNone either way.
        done = 1;
        if (!includeRoot && wanted(root))
            take(root);
    }
    if (objectOut)
        *objectOut = current;
    if (maskOut)
        *maskOut = mask;
    if (reservedOut)
        *reservedOut = nullptr;
    return kErrNone;
}

int PipeIter::replace(PipeObj** replacement)
{
    if (!replacement)
        return kErrNone;
    // Ownership passes here whatever happens, so the caller never frees it twice.
    std::unique_ptr<PipeObj> incoming(*replacement);
    *replacement = nullptr;
    if (!incoming || !current || incoming.get() == current) {
        // Replacing an object by itself must give up ownership, or the object still in use would
        // be destroyed on return.
        if (incoming.get() == current)
            incoming.release();
        return kErrNone;
    }
    PipeObj* old = current;
    ClearMark(old);
    if (old->parent) {
        // If the parent refuses, the old object stays in the tree and the replacement is freed on
        // return.
        const int code = old->parent->replaceChild(old, incoming.get());
        if (code != kErrNone)
            return code;
    } else if (old != root) {
        return kErrObjectNotFound;
    }
    current = incoming.release();
    delete old;
    // When the root itself is replaced, the iterator and the caller's slot have to follow, as both
    // would otherwise keep pointing at the deleted object.
    if (old == root) {
        root = current;
        if (owner)
            *owner = current;
    }
    return kErrNone;
}

void PipeIter::reset()
{
    ClearMark(current);
    // The tree is told first, while the depth stack still exists. The root, flags and selection
    // levels survive, so the same walk can start over.
    if (root)
        root->clearSelection(this);
    depths.clear();
    current = nullptr;
    mask = nullptr;
    first = 1;
    done = 0;
}

int PipeIter::restart(int flags, int type)
{
    PipeObj* newRoot = current;
    if (!newRoot)
        return kErrNoMedia;
    // Must be computed before reset(), which clears the current object that the count climbs from.
    // With levelIndex 0 and an object two below the root, the new walk starts at level 2.
    const size_t unused = nextLevelIndex();
    reset();
    root = newRoot;
    // The caller's slot held the former root, so replacing the new root must not write to it.
    owner = nullptr;
    levelIndex = static_cast<uint32_t>(unused);
    setFlags(flags, type);
    return kErrNone;
}

int PipeIter::frameCount()
{
    if (!current || current->type != kPipeObjTrack)
        return 0;
    // levelAt adds levelIndex itself, so it is subtracted here. An empty level means every frame
    // and is answered without parsing.
    const std::wstring& level = levelAt(static_cast<int>(nextLevelIndex() - levelIndex));
    if (level.empty())
        return current->getChildCount();
    return current->countSelected(level.c_str());
}

// Depths past the last level select every child, so "2" limits only the root's children and leaves
// everything below them open. The static string is there because a reference is returned.
const std::wstring& PipeIter::levelAt(int depth) const
{
    static const std::wstring kEveryChild;
    const size_t index = static_cast<size_t>(levelIndex) + static_cast<size_t>(depth);
    return depth >= 0 && index < levels.size() ? levels[index] : kEveryChild;
}

size_t PipeIter::nextLevelIndex() const
{
    size_t depth = 0;
    for (const PipeObj* object = current; object && object != root; object = object->parent)
        ++depth;
    return static_cast<size_t>(levelIndex) + depth;
}

// *out must be null or a live iterator, since the old one is ended before anything else is
// checked.
ErrorCode PipeIterCreate(PipeIter** out, PipeObj* root, ParamSet* params, int flags, int type)
{
    if (!out)
        return kErrParameterBad;
    PipeIterEnd(*out);
    *out = nullptr;
    if (!root)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *out = new PipeIter(root, nullptr, params, flags, type);
        return kErrNone;
    });
}

// The inner walk starts at the outer one's current object and goes on with the selection levels
// not yet used. The outer iterator must not be the one in *out, which is ended first.
ErrorCode PipeIterCreateSub(PipeIter** out, const PipeIter* outer, int flags, int type)
{
    if (!out)
        return kErrParameterBad;
    PipeIterEnd(*out);
    *out = nullptr;
    if (!outer || !outer->current)
        return kErrNoMedia;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        auto made = std::make_unique<PipeIter>(outer->current, nullptr, nullptr, flags, type);
        made->levels = outer->levels;
        made->levelIndex = static_cast<uint32_t>(outer->nextLevelIndex());
        *out = made.release();
        return kErrNone;
    });
}

void PipeIterEnd(PipeIter* iter)
{
    if (!iter)
        return;
    // The root must still be alive here, and so must the current object, whose mark the destructor
    // clears.
    if (iter->root)
        iter->root->endIteration(iter);
    iter->depths.clear();
    iter->done = 1;
    delete iter;
}

PipeObj* PipeIterSelectNext(PipeObj* object, PipeIter* iter, PipeObj** maskOut, int depth)
{
    if (maskOut)
        *maskOut = nullptr;
    const int count = object->getChildCount();
    if (count <= 0 || !iter || depth < 0)
        return nullptr;
    const size_t slot = static_cast<size_t>(depth);
    // No entry for this depth means a new parent is being opened; an existing entry means the walk
    // resumes there. A selection that picks nothing returns without adding an entry.
    if (iter->depths.size() <= slot) {
        PipeIter::DepthState state;
        state.childCount = count;
        const std::wstring& level = iter->levelAt(depth);
        if (!level.empty()) {
            state.picked = ParseLevel(object, level, count);
            if (state.picked.empty())
                return nullptr;
            state.everyChild = false;
        }
        iter->depths.resize(slot);
        iter->depths.push_back(std::move(state));
        // Parents before children: the first picked child goes out before its own walk.
        if (iter->includeRoot)
            if (PipeObj* child = ChildAtPosition(object, iter->depths[slot], iter->reverse))
                return child;
    } else if (iter->depths[slot].position >= PickedCount(iter->depths[slot])) {
        iter->depths.resize(slot);
        return nullptr;
    }
    for (;;) {
        // Children are fetched by index on each call instead of being remembered, so a child
        // swapped by replace() is picked up here.
        PipeObj* child = ChildAtPosition(object, iter->depths[slot], iter->reverse);
        if (child)
            if (PipeObj* found = child->selectNext(iter, maskOut, depth + 1))
                return found;
        // The walk below may have grown the list; index it afresh.
        PipeIter::DepthState& state = iter->depths[slot];
        // The position moves on only when the subtree of this child is used up; until then it
        // names the child being walked. Without includeRoot the child itself goes out now, after
        // its descendants.
        ++state.position;
        if (!iter->includeRoot && child)
            return child;
        if (state.position >= PickedCount(state)) {
            iter->depths.resize(slot);
            return nullptr;
        }
        if (iter->includeRoot)
            if (PipeObj* nextChild = ChildAtPosition(object, state, iter->reverse))
                return nextChild;
    }
}

void PipeIterClearSelection(PipeIter* iter)
{
    if (iter)
        while (!iter->depths.empty())
            iter->depths.pop_back(); // deepest first
}

// Counts without touching any iterator, so it can be called in the middle of a walk.
int PipeIterCountSelected(PipeObj* object, const wchar_t* level)
{
    const int count = object->getChildCount();
    if (count <= 0 || !level)
        return 0;
    return static_cast<int>(ParseLevel(object, level, count).size());
}

PipeObj* PipeObjSelectionMask(PipeObj* object)
{
    // The nearest selection wins: an object without one of its own takes that of its closest
    // ancestor, and null means that none was found up to the top.
    for (; object; object = object->parent)
        if (void* item = PipeObjGetAttachmentItem(object->attachments, kSelectionAttachment, 0))
            return static_cast<PipeObj*>(item);
    return nullptr;
}
