/*
 * Describes GIF to the engine through one descriptor, which ties the format's names, extension and
 * MIME type to its handlers. The only handler defined here, GifDeclareParams, picks one of two
 * constant tables according to whether the call is for reading or writing.
 */
#include "pipeDevices/Gif/GifFormat.h"

#include "pipeDevices/Gif/GifReader.h"
#include "pipeDevices/Gif/GifWriter.h"
#include "sdk/glue/HostCalls.h"

namespace gif {
namespace {

// clang-format off
constexpr ParamEnumItem kDisposalMethods[] = {
    {0, L"Auto"}, {1, L"Compatible"}, {2, L"ManualUnspecified"}, {3, L"ManualLeave"},
    {4, L"ManualUseBG"}, {5, L"ManualUsePrev"}, {0, nullptr},
};
// Frame is declared as an integer list just as Frames is, not as a single integer.
constexpr ParamTableEntry kReading[] = {
    {kParamTypeIntList, L"Frame", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// The choices for DisposalMethod end with an entry whose value 0 is also that of Auto, so only its
// null name tells the two apart.
constexpr ParamTableEntry kWriting[] = {
    {kParamTypeBool, L"Interlaced", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"RemoveDuplicates", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnum, L"DisposalMethod", 0, 0, 0, kDisposalMethods, nullptr, 0},
    {kParamTypeInt, L"LoopCount", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Delay", 0, 1, 65535, nullptr, nullptr, 0},
    {kParamTypeBool, L"Optimal", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int GifDeclareParams(PipeContext* context, bool reading)
{
    // Only a pointer is passed, without a count, so both tables must keep their kParamTypeEnd
    // entry last.
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, reading ? kReading : kWriting);
}

} // namespace

// Initialised by position: the null entries hold the places of unused members, so nothing may be
// dropped or reordered.
FileFormatDescriptor g_format = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                 1,
                                 FileFormatAllFrames,
                                 L"GIF",
                                 L"GIF",
                                 L".gif",
                                 GifRead,
                                 GifWrite,
                                 GifProbe,
                                 GifDeclareParams,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 L"image/gif",
                                 GifInfo,
                                 nullptr};

} // namespace gif
