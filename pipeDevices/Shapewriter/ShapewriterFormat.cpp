/*
 * Describes the SWF format to the host through one descriptor, which carries its names, extension,
 * MIME type and callbacks. Recognising a file and declaring parameters are done here, while
 * reading, writing and describing a movie are only pointed to. The callbacks here keep no state
 * between calls, and the parameter tables are constant.
 */
#include "pipeDevices/Shapewriter/ShapewriterFormat.h"

#include "sdk/glue/HostCalls.h"

namespace shapewriter {

namespace {

// clang-format off
constexpr ParamTableEntry kReading[] = {
    {kParamTypeIntList, L"Frame", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Xs", 0, 8, 100000, nullptr, nullptr, 0},
    {kParamTypeInt, L"Ys", 0, 8, 100000, nullptr, nullptr, 0},
    {kParamTypeFloat, L"Time", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kWriting[] = {
    {kParamTypeFloat, L"Fps", 1, 0, 9999, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int SwfDeclareParams(PipeContext* context, bool reading)
{
    // A null context passes on a null parameter block instead of being dereferenced; the flag
    // alone picks the table.
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context ? context->params : nullptr,
                              reading ? kReading : kWriting);
}

// "FWS" (plain) or "CWS" (zlib); the version byte is not looked at.
int SwfProbe(PipeContext*, PiffHandle* file, int* score)
{
    // Zeroed before the read, so a refused file leaves no stale score; callers may pass null.
    if (score)
        *score = 0;
    uint8_t head[4] = {};
    const size_t got =
        oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), static_cast<void*>(head), size_t(1), size_t(4), file);
    // The fourth byte must exist though its value is ignored: a file of just "FWS" gives 3 and is
    // refused, as is one starting "ZWS".
    if (got < 4 || (head[0] != 'F' && head[0] != 'C') || head[1] != 'W' || head[2] != 'S')
        return kErrFileTypeWrong;
    if (score)
        *score = 2;
    return kErrNone;
}

} // namespace

// Initialisers go by position, so the null entries must stay to keep later callbacks in their
// slots.
FileFormatDescriptor g_format{FILE_FORMAT_DESCRIPTOR_SIZE,
                              1,
                              FileFormatAllFrames,
                              L"SWF",
                              L"ShockWave Flash",
                              L".swf",
                              nullptr,
                              nullptr,
                              SwfProbe,
                              SwfDeclareParams,
                              SwfRead,
                              SwfWrite,
                              nullptr,
                              L"application/x-shockwave-flash",
                              nullptr,
                              SwfInfo};

} // namespace shapewriter
