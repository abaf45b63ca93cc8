/*
 * Ties the format to the host through one descriptor, which carries its names, extensions and
 * capability flags along with the functions that probe, describe, read and write a file. The host
 * reaches the parameter tables through PsdDeclareParams, which hands over the reading or the
 * writing table. The pixel work is done by the reader and writer that the descriptor points to.
 */
#include "pipeDevices/Layerdeck/LayerdeckFormat.h"

#include "pipeDevices/Layerdeck/PsdReader.h"
#include "pipeDevices/Layerdeck/PsdWriter.h"
#include "sdk/glue/HostCalls.h"

namespace layerdeck {
namespace {

// 2 to the power 31 less 1, which a double holds exactly.
constexpr double kLargestInt = 2147483647.0;

// clang-format off
constexpr ParamTableEntry kReading[] = {
    {kParamTypeBool, L"Collapsed", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"VisibleOnly", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"PreviewAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Layers", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Tracks", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"MaxWidth", 0, 0, kLargestInt, nullptr, nullptr, 0},
    {kParamTypeInt, L"MaxHeight", 0, 0, kLargestInt, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// Both tables end with a kParamTypeEnd row and are passed on without a length, so a new parameter
// goes above that row.
constexpr ParamTableEntry kWriting[] = {
    {kParamTypeBool, L"embedICCProfile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int PsdDeclareParams(PipeContext* context, bool reading)
{
    // The result is the host's own code, passed on unchanged.
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, reading ? kReading : kWriting);
}

// CMYK saves, the three metadata kinds and alpha.
constexpr uint16_t kFlags =
    FileFormatCmykSave | FileFormatExifSave | FileFormatIptcSave | FileFormatXmpSave | FileFormatKeepsAlpha;
// Pins the combined bits, so a changed flag stops the build here.
static_assert(kFlags == 0x0F10);

} // namespace

// The initialiser goes by position: its values must keep the order of the descriptor's fields, and
// unused callbacks hold nullptr.
FileFormatDescriptor g_format = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                 1,
                                 kFlags,
                                 L"Layerdeck",
                                 L"Layerdeck",
                                 L".psd,.psb",
                                 PsdRead,
                                 PsdWrite,
                                 PsdProbe,
                                 PsdDeclareParams,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 L"image/x-psd",
                                 PsdInfo,
                                 nullptr};

} // namespace layerdeck
