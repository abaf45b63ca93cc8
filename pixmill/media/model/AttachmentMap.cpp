/*
 * Keeps named opaque items on pipe objects and carries them from one object to another, leaving
 * their content to the copy and free callbacks given with them. Each item sits in a shared_ptr
 * whose deleter is the free callback, so clearing an entry, erasing a name or deleting a map needs
 * no release code. A holder may be null until the first item is set. The functions that return an
 * error code build maps inside GuardErrorCode, while CopyAttachmentMap lets exceptions through.
 */
#include "pixmill/media/model/AttachmentMap.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/media/model/PipeObj.h"

#include <cstdlib>
#include <cwchar>
#include <new>

namespace {

const wchar_t kColorProfile[] = L"colorprofile";

void FreeText(void* text) { HostHeapFree(text); }

void* CopyTextItem(void* text) { return CopyTextAttachment(static_cast<const wchar_t*>(text)); }

} // namespace

std::shared_ptr<void> MakeAttachmentItem(void* item, AttachmentFreeFunction free)
{
    // Without a free function the item is only borrowed: the empty deleter does nothing, and the
    // item has to outlive its holders.
    if (!free)
        return std::shared_ptr<void>(item, [](void*) {});
    try {
        return std::shared_ptr<void>(item, free);
    } catch (...) {
        // shared_ptr calls the deleter itself when it cannot get its control block.
        throw Util::PipeException(kErrInsufficientMemory);
    }
}

void AttachmentMap::assignCopy(const std::wstring& name, const Attachment& source)
{
    // The source must not be this same entry, as the clear below would empty it before the loop
    // reads it.
    Attachment& target = entries[name];
    target.items.clear();
    target.copy = source.copy;
    target.free = source.free;
    for (const auto& item : source.items) {
        if (!source.copy) {
            target.items.push_back(item);
            continue;
        }
        void* copied = source.copy(item.get());
        if (copied)
            target.items.push_back(MakeAttachmentItem(copied, source.free));
    }
}

ErrorCode PipeObjSetAttachment(AttachmentMap** holder, const wchar_t* name, void* item, AttachmentCopyFunction copy,
                               AttachmentFreeFunction free)
{
    if (!holder || !name)
        return kErrParameterBad;
    if (!item) {
        if (*holder)
            (*holder)->entries.erase(name);
        return kErrNone;
    }
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // Wrapping comes first so that a later exception still releases the item through its
        // deleter. Once past the parameter checks, an item with a free function belongs to the map
        // even when the call fails.
        auto wrapped = MakeAttachmentItem(item, free);
        if (!*holder)
            *holder = new AttachmentMap;
        Attachment& attachment = (*holder)->entries[name];
        // Old items carry their own deleter, so they are released with the function they came
        // with, not with the new one.
        attachment.items.clear();
        attachment.copy = copy;
        attachment.free = free;
        attachment.items.push_back(std::move(wrapped));
        return kErrNone;
    });
}

void* PipeObjGetAttachmentItem(const AttachmentMap* map, const wchar_t* name, int index)
{
    if (!map || !name)
        return nullptr;
    auto found = map->entries.find(name);
    if (found == map->entries.end() || index < 0 || static_cast<size_t>(index) >= found->second.items.size())
        return nullptr;
    return found->second.items[index].get();
}

void DeleteAttachmentMap(AttachmentMap** holder)
{
    if (!holder)
        return;
    delete *holder;
    *holder = nullptr;
}

std::unique_ptr<AttachmentMap> CopyAttachmentMap(const AttachmentMap& source)
{
    auto copy = std::make_unique<AttachmentMap>();
    for (const auto& [name, attachment] : source.entries)
        copy->assignCopy(name, attachment);
    return copy;
}

ErrorCode CopyAttachments(AttachmentMap** target, const AttachmentMap* source)
{
    // The old map goes first: if the copy then fails, the target is left null rather than with its
    // former attachments.
    DeleteAttachmentMap(target);
    if (!source)
        return kErrNone;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        *target = CopyAttachmentMap(*source).release();
        return kErrNone;
    });
}

ErrorCode CopyColorProfileAttachment(AttachmentMap** target, const AttachmentMap* source)
{
    if (!source)
        return kErrNone;
    auto found = source->entries.find(kColorProfile);
    if (found == source->entries.end())
        return kErrNone;
    if (*target && (*target)->entries.count(kColorProfile))
        return kErrNone;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        // A map is created only after the source is known to have a profile, so a target does not
        // gain an empty one.
        if (!*target)
            *target = new AttachmentMap;
        (*target)->assignCopy(kColorProfile, found->second);
        return kErrNone;
    });
}

wchar_t* CopyTextAttachment(const wchar_t* text) { return HostHeapWcsDup(text); }

ErrorCode PipeObjSetTextAttachment(PipeObj* object, const wchar_t* name, const wchar_t* text)
{
    if (!object)
        return kErrParameterBad;
    wchar_t* copy = CopyTextAttachment(text);
    return PipeObjSetAttachment(&object->attachments, name, copy, CopyTextItem, FreeText);
}

void* ClonePipeObjAttachment(void* object) { return object ? static_cast<PipeObj*>(object)->clone(0) : nullptr; }

void DeletePipeObjAttachment(void* object) { delete static_cast<PipeObj*>(object); }
