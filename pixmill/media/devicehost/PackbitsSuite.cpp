// The suite "Packbits": PackBits run-length coding for format devices. Every slot meets
// the plug-in through the edge helpers: a thrown integer is the result, a pipe failure its
// code, anything else 48; slots without a code answer their neutral value. Null objects
// are refused (13) or ignored, never followed.
#include "pixmill/media/devicehost/BuiltinSuites.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/formats/PackBits.h"

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;
using Util::kPipeEdge;

int PbMaxSize(int n) { return n > 0 ? PackbitsMaxSize(n) : 0; }

int PbPack(PackbitsState* work, const uint8_t** source, uint8_t** target, int n)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        if (!work || !source || !*source || !target || !*target || n < 1)
            return 0;
        return PackbitsPack(work, source, target, n);
    });
}

int PbPack16(PackbitsState* work, const uint16_t** source, uint8_t** target, int n)
{
    return GuardValue<int>(kPipeEdge, 0, [&] {
        if (!work || !source || !*source || !target || !*target || n < 1)
            return 0;
        return PackbitsPack16(work, source, target, n);
    });
}

ErrorCode PbUnpack(const uint8_t** source, uint8_t** target, int n)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!source || !*source || !target || !*target || n < 0)
            return kErrParameterBad;
        return PackbitsUnpack(source, target, n);
    });
}

ErrorCode PbUnpack16(const uint8_t* source, uint8_t* target, int n)
{
    return GuardErrorCode(kPipeEdge, [&]() -> ErrorCode {
        if (!source || !target || n < 0)
            return kErrParameterBad;
        return PackbitsUnpack16(source, target, n);
    });
}

// clang-format off
const OxSDK_PackbitsSuite kPackbitsSuite = {
    {2, {0, 0, 0}, L"Packbits"},
    PbMaxSize,
    PbPack,
    PbPack16,
    PbUnpack,
    PbUnpack16,
};
// clang-format on

} // namespace

const OxSDK_PackbitsSuite& PackbitsSuite() { return kPackbitsSuite; }
