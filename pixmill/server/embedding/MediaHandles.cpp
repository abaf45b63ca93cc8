/*
 * Carries out the host's operations on media handles. A pointer from the host is first looked up
 * in a process-wide registry, and only a handle found there is dereferenced. The sign of its
 * change count then decides whether its object may be replaced and deleted, or merely read during
 * a script pause. The registry lock covers just the set, so it is not held while objects are
 * cloned or deleted or commands run.
 */
#include "pixmill/server/embedding/MediaHandles.h"

#include "pixmill/Exports.h"
#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/PipeObjRegistry.h"
#include "pixmill/server/embedding/EmbeddingMemory.h"
#include "pixmill/server/embedding/HostPause.h"
#include "pixmill/server/embedding/MediaPick.h"

#include <mutex>
#include <unordered_set>

namespace {

struct HandleRegistry {
    std::mutex lock;
    std::unordered_set<MediaHandle*> handles; // guarded by lock
};

HandleRegistry& Registry()
{
    static auto* registry = new HandleRegistry; // lives until the process ends
    return *registry;
}

// A pointer the host gives as a pipe object is used only when it names a live one.
PipeObj* LiveObject(const void* object)
{
    return object ? PipeObjRegistry::find(reinterpret_cast<uint64_t>(object)) : nullptr;
}

// Zero counts as borrowed: a script Media that has run no command yet still belongs to its script.
bool Borrowed(const MediaHandle& handle) { return handle.changeCount >= 0; }

} // namespace

MediaHandle* NewMediaHandle(PipeObj* object, int32_t changeCount)
{
    auto handle = std::make_unique<MediaHandle>();
    handle->object = object;
    handle->changeCount = changeCount;
    HandleRegistry& registry = Registry();
    // The handle is registered while the unique_ptr still owns it, so a failed insertion frees it.
    // The pipe object is not freed then and stays with the caller.
    std::lock_guard hold(registry.lock);
    registry.handles.insert(handle.get());
    return handle.release();
}

MediaHandle* KnownHandle(MediaHandle* handle)
{
    if (!handle)
        return nullptr;
    HandleRegistry& registry = Registry();
    std::lock_guard hold(registry.lock);
    // The lookup compares addresses without reading through the pointer, so a value whose handle
    // is already freed simply yields null.
    return registry.handles.count(handle) ? handle : nullptr;
}

PipeObj* ReadableObject(MediaHandle* handle)
{
    MediaHandle* known = KnownHandle(handle);
    if (!known || !known->object)
        return nullptr;
    // The script may have deleted a borrowed object since the handle was made, so the object must
    // still be registered as live. An owned object needs neither the pause nor this lookup.
    if (Borrowed(*known) && (!ScriptPausedHere() || LiveObject(known->object) != known->object))
        return nullptr;
    return known->object;
}

void RunCommandLineFor(MediaHandle& handle, PipeObj** slot, const std::wstring& line)
{
    std::wstring message;
    // The command may replace the object in the slot, so callers must read it again afterwards. An
    // empty message leaves the earlier error text, while the code is overwritten.
    handle.errorCode = ExecuteCommandLine(slot, line.c_str(), &message);
    if (!message.empty())
        handle.errorText = message;
}

MediaHandle* CreatePipeComObject(void* pipeObject, int32_t changeCount)
{
    // A value that names no live object gives a handle with a null object rather than a null
    // handle.
    return Util::GuardValue<MediaHandle*>(nullptr, [&] { return NewMediaHandle(LiveObject(pipeObject), changeCount); });
}

MediaHandle* Clone(MediaHandle* handle)
{
    return Util::GuardValue<MediaHandle*>(nullptr, [&]() -> MediaHandle* {
        PipeObj* object = ReadableObject(handle);
        if (!object)
            return nullptr;
        OwnedPipeObj copy(object->clone(0));
        if (!copy)
            return nullptr;
        // The copy gets an owned handle even when the source is borrowed. It is released only
        // after registration succeeded, so an exception in between still frees it.
        MediaHandle* cloned = NewMediaHandle(copy.get(), -1);
        copy.release();
        return cloned;
    });
}

void Free(MediaHandle* handle)
{
    Util::GuardValue(0, [&] {
        {
            HandleRegistry& registry = Registry();
            std::lock_guard hold(registry.lock);
            // Erasing under the lock decides which call frees the handle: a second Free with the
            // same pointer finds nothing and leaves. The lock is dropped before the object is
            // deleted.
            if (!handle || !registry.handles.erase(handle))
                return 0; // freed before, or never made
        }
        std::unique_ptr<MediaHandle> owned(handle);
        // For a borrowed handle only the handle itself goes; the object stays with the script.
        if (!Borrowed(*owned) && owned->object)
            DeletePipeObj(owned->object);
        return 0;
    });
}

void CollapseToIndex(MediaHandle* handle, int32_t layer, int32_t frame)
{
    Util::GuardValue(0, [&] {
        MediaHandle* known = KnownHandle(handle);
        if (!known || !known->object)
            return 0;
        if (Borrowed(*known)) { // the script still holds the object: refused as RunScript refuses
            known->errorText = kScriptOwnsObject;
            known->errorCode = -1;
            return 0;
        }
        PipeObj* pick = PickLayerOrFrame(known->object, layer, frame);
        if (!pick)
            return 0;
        // The pick can be the root or lie inside it, so it must be cloned before the old object is
        // deleted. With layer -1 and frame 2 of a three-frame track, the handle ends up with a
        // copy of the second frame. A failed pick or clone leaves the old object in place.
        OwnedPipeObj copy(pick->clone(0));
        if (!copy)
            return 0;
        DeletePipeObj(known->object);
        known->object = copy.release();
        return 0;
    });
}

uint16_t RunScript(MediaHandle** handle, const wchar_t* commandLine)
{
    return Util::GuardValue<uint16_t>(0, [&]() -> uint16_t {
        if (!handle)
            return 0;
        if (!*handle)
            *handle = NewMediaHandle(nullptr, -1);
        MediaHandle* known = KnownHandle(*handle);
        if (!known)
            return 0;
        if (Borrowed(*known)) {
            known->errorText = kScriptOwnsObject;
            known->errorCode = -1;
            return 0;
        }
        // The return value is 0 on every path here; the outcome is read through GetErrorCode and
        // GetErrorString.
        RunCommandLineFor(*known, &known->object, commandLine ? commandLine : L"");
        return 0;
    });
}

int IsMediaDifferent(MediaHandle* a, MediaHandle* b)
{
    return Util::GuardValue(1, [&] {
        MediaHandle* first = KnownHandle(a);
        MediaHandle* second = KnownHandle(b);
        if (!first)
            return second ? 1 : 0;
        if (!second)
            return 1;
        // One object borrowed at change counts 4 and 6 counts as different, because commands ran
        // in between. Two unknown handles compare as equal, and one unknown against a known handle
        // as different.
        return first->object != second->object || first->changeCount != second->changeCount ? 1 : 0;
    });
}

int IsOwnedByScript(MediaHandle* handle)
{
    MediaHandle* known = KnownHandle(handle);
    return known && Borrowed(*known) ? 1 : 0;
}

int32_t GetChangeCount(MediaHandle* handle)
{
    MediaHandle* known = KnownHandle(handle);
    return known ? known->changeCount : 0;
}

int32_t GetErrorCode(MediaHandle* handle)
{
    MediaHandle* known = KnownHandle(handle);
    return known ? known->errorCode : 0;
}

wchar_t* GetErrorString(MediaHandle* handle)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        MediaHandle* known = KnownHandle(handle);
        return known ? EmbeddingText(known->errorText) : nullptr;
    });
}

wchar_t* MakeSourceString(MediaHandle* handle)
{
    return Util::GuardValue<wchar_t*>(nullptr, [&]() -> wchar_t* {
        MediaHandle* known = KnownHandle(handle);
        if (!known)
            return nullptr;
        // The "source" parameter finds the object only through the live-object registry.
        return EmbeddingText(L"source=0x" + PipeObjSourceText(known->object));
    });
}
