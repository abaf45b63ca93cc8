// Named attachments of a pipe object: opaque items that travel with the object when it
// is copied. Each attachment carries its own copy and free functions, so the map never
// needs to know what it holds.
#pragma once

#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeObj.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class PipeObj;

struct Attachment {
    // Items are shared pointers whose deleter is the free function: an attachment with a
    // free function but no copy function shares its items with the copies of its object,
    // and the last holder frees them once.
    std::vector<std::shared_ptr<void>> items;
    AttachmentCopyFunction copy = nullptr;
    AttachmentFreeFunction free = nullptr;
};

// Names compare exactly (ordinal, case-sensitive).
class AttachmentMap {
public:
    // Replaces the named attachment's items by copies of the source's, in order,
    // with the source's functions; copies that come back null are left out.
    void assignCopy(const std::wstring& name, const Attachment& source);

    std::map<std::wstring, Attachment> entries;
};

// Wraps an item so that dropping the last holder calls the free function (when any).
std::shared_ptr<void> MakeAttachmentItem(void* item, AttachmentFreeFunction free);

// A null item removes the named attachment; otherwise the item becomes its only item.
ErrorCode PipeObjSetAttachment(AttachmentMap** holder, const wchar_t* name, void* item, AttachmentCopyFunction copy,
                               AttachmentFreeFunction free);
void* PipeObjGetAttachmentItem(const AttachmentMap* map, const wchar_t* name, int index);
// Deletes the target map, then deep-copies the source (when given) into a new one.
ErrorCode CopyAttachments(AttachmentMap** target, const AttachmentMap* source);
// Gives the target the source's "colorprofile" unless the target has its own.
ErrorCode CopyColorProfileAttachment(AttachmentMap** target, const AttachmentMap* source);
// A deep copy; throws on failure (inside constructors).
std::unique_ptr<AttachmentMap> CopyAttachmentMap(const AttachmentMap& source);
void DeleteAttachmentMap(AttachmentMap** holder);

// Text attachments hold a private copy of the text from the engine's allocator.
ErrorCode PipeObjSetTextAttachment(PipeObj* object, const wchar_t* name, const wchar_t* text);
wchar_t* CopyTextAttachment(const wchar_t* text);

// Callbacks of attachments that hold pipe objects ("Selection"); the item is a PipeObj*.
void* ClonePipeObjAttachment(void* object);
void DeletePipeObjAttachment(void* object);
