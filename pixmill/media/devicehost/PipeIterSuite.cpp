// The suite "PipeIter": walks over the objects a command's selection picks. Every slot
// meets the plug-in through the edge helpers: a thrown integer is the result, a pipe
// failure its code, anything else 48; slots without a code answer their neutral value.
// Null objects are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObj.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

ErrorCode IterNew(PipeIter** out, PipeContext* context, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] {
        PipeIter*& target = Require(out);
        PipeContext& c = Require(context);
        ErrorCode code = PipeIterCreate(&target, c.target, c.params, flags, type);
        // A replacement of the root reaches the context's target.
        if (code == kErrNone && target)
            target->owner = &c.target;
        return code;
    });
}

ErrorCode IterNextEx(PipeIter* iter, void** reserved, PipeObj** next, PipeObj** mask)
{
    return GuardErrorCode(kPipeEdge, [&] { return static_cast<ErrorCode>(Require(iter).next(next, mask, reserved)); });
}

ErrorCode IterNext(PipeIter* iter, void** reserved, PipeObj** next)
{
    return IterNextEx(iter, reserved, next, nullptr);
}

int IterDispose(PipeIter* iter, int result)
{
    Swallow([&] { PipeIterEnd(iter); });
    return result;
}

ErrorCode IterReset(PipeIter* iter, ...)
{
    return GuardErrorCode(kPipeEdge, [&] {
        Require(iter).reset();
        return kErrNone;
    });
}

ErrorCode IterNewSub(PipeIter** out, const PipeIter* outer, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] { return PipeIterCreateSub(&Require(out), &Require(outer), flags, type); });
}

int IterGetFrameCount(PipeIter* iter, ...)
{
    return GuardErrorCode(kPipeEdge, [&] { return Require(iter).frameCount(); });
}

ErrorCode IterRestart(PipeIter* iter, int flags, int type)
{
    return GuardErrorCode(kPipeEdge, [&] { return static_cast<ErrorCode>(Require(iter).restart(flags, type)); });
}

ErrorCode IterReplace(PipeIter* iter, PipeObj** replacement)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!iter) {
            // The replacement is always taken, also when there is nothing to put it in.
            PipeObjDisposeAndClear(replacement);
            return kErrParameterBad;
        }
        return static_cast<ErrorCode>(iter->replace(replacement));
    });
}

// clang-format off
const OxSDK_PipeIterSuite kPipeIterSuite = {
    {2, {0, 0, 0}, L"PipeIter"},
    IterNew,
    IterNext,
    IterNextEx,
    IterDispose,
    IterReset,
    IterNewSub,
    IterGetFrameCount,
    IterRestart,
    IterReplace,
};
// clang-format on

} // namespace

const OxSDK_PipeIterSuite& PipeIterSuite() { return kPipeIterSuite; }
