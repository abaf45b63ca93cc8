// The suite "PipeObj": what every pipe object offers (flags, names, attachments, size,
// copies). Every slot meets the plug-in through the edge helpers: a thrown integer is the
// result, a pipe failure its code, anything else 48; slots without a code answer their
// neutral value. Null objects are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/AttachmentMap.h"
#include "pixmill/media/model/PipeObj.h"

#include <memory>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

// A clone of the source in *destination; the held object goes once the clone exists, so
// a source inside the held object is still whole when it is copied.
ErrorCode CopyInto(PipeObj** destination, const PipeObj* source)
{
    if (!destination || !source)
        return kErrNone;
    std::unique_ptr<PipeObj> copy(source->clone(0));
    if (!copy)
        return kErrInsufficientMemory;
    if (*destination != source)
        delete *destination;
    *destination = copy.release();
    return kErrNone;
}

int ObjDispose(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return DeletePipeObj(object); });
}

int ObjDisposeAndClear(PipeObj** holder)
{
    return GuardErrorCode(kPipeEdge, [&] { return PipeObjDisposeAndClear(holder); });
}

void ObjSetFlags(PipeObj* object, uint16_t bits)
{
    if (object)
        object->flags = static_cast<uint16_t>(object->flags | bits);
}

uint16_t ObjGetFlags(const PipeObj* object) { return object ? object->flags : uint16_t{0}; }

int ObjClearSelected(PipeObj* object)
{
    if (object)
        object->flags = static_cast<uint16_t>(object->flags & ~kPipeObjIterationMark);
    return kErrNone;
}

PipeObj* ObjFindByType(PipeObj* root, int type)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return root ? PipeObjFindByType(root, type) : nullptr; });
}

wchar_t* ObjGetName(PipeObj* object) { return object ? object->name : nullptr; }

void* ObjSetName(PipeObj* object, const wchar_t* name)
{
    if (object)
        object->setName(name);
    return nullptr;
}

void* ObjGetAttachment(const PipeObj* object, const wchar_t* name)
{
    return GuardValue<void*>(kPipeEdge, nullptr, [&]() -> void* {
        return object && name ? PipeObjGetAttachmentItem(object->attachments, name, 0) : nullptr;
    });
}

ErrorCode ObjSetAttachment(PipeObj* object, const wchar_t* name, void* item, AttachmentCopyFunction copy,
                           AttachmentFreeFunction free)
{
    return GuardErrorCode(kPipeEdge, [&] {
        return PipeObjSetAttachment(&Require(object).attachments, &Require(name), item, copy, free);
    });
}

int ObjGetWidth(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(object).getWidth(); });
}

int ObjGetHeight(PipeObj* object)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(object).getHeight(); });
}

int ObjSetWidth(PipeObj* object, int width)
{
    if (!object)
        return 0;
    object->width = width;
    return width;
}

int ObjSetHeight(PipeObj* object, int height)
{
    if (!object)
        return 0;
    object->height = height;
    return height;
}

ErrorCode ObjCopy(PipeObj** destination, const PipeObj* source)
{
    return GuardErrorCode(kPipeEdge, [&] { return CopyInto(destination, source); });
}

uint16_t ObjGetType(const PipeObj* object) { return object ? object->type : uint16_t{0}; }

PipeObj* ObjClone(const PipeObj* object)
{
    return GuardValue<PipeObj*>(kPipeEdge, nullptr, [&] { return object ? object->clone(0) : nullptr; });
}

void ObjDispose2(PipeObj* object) { ObjDispose(object); }

// clang-format off
const OxSDK_PipeObjSuite kPipeObjSuite = {
    {2, {0, 0, 0}, L"PipeObj"},
    ObjDispose,
    ObjDisposeAndClear,
    ObjSetFlags,
    ObjGetFlags,
    ObjClearSelected,
    ObjFindByType,
    ObjGetName,
    ObjSetName,
    ObjGetAttachment,
    ObjSetAttachment,
    ObjGetWidth,
    ObjGetHeight,
    ObjSetWidth,
    ObjSetHeight,
    ObjCopy,
    ObjGetType,
    ObjClone,
    ObjDispose2,
};
// clang-format on

} // namespace

const OxSDK_PipeObjSuite& PipeObjSuite() { return kPipeObjSuite; }

int PipeObjDisposeSlot(PipeObj* object) { return ObjDispose(object); }
ErrorCode PipeObjCopySlot(PipeObj** destination, const PipeObj* source) { return ObjCopy(destination, source); }
