#include "pipeDevices/Pagewright/PagewrightFormat.h"

#include "pipeDevices/Pagewright/PdfWriter.h"
#include "sdk/glue/HostCalls.h"

namespace pagewright {
namespace {

// The JPEG and PNG tables are not read here: they travel in the parameter set to the
// engine's save of each frame, so they are the JPEG and PNG writers' own.
// clang-format off
constexpr ParamEnumItem kColorSpaces[] = {
    {0, L"Std"}, {1, L"Gray"}, {2, L"Rgb"}, {3, L"Yuv"}, {4, L"Cmyk"}, {5, L"Ycck"}, {0, nullptr},
};
constexpr ParamTableEntry kBase[] = {
    {kParamTypeBool, L"JPEGCompression", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeHintText, L"RType", 0, 0, 0, nullptr, L"raster type", 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kPng[] = {
    {kParamTypeBool, L"Interlaced", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"CompressionLevel", -1, -1, 9, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
constexpr ParamTableEntry kJpeg[] = {
    {kParamTypeBool, L"embedICCProfile", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Quality", 85, 0, 100, nullptr, nullptr, 0},
    {kParamTypeBool, L"Progressive", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Baseline", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"DontOptimize", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"HighDetail", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnum, L"ColorSpace", 0, 0, 0, kColorSpaces, nullptr, 0},
    {kParamTypeBool, L"LayerdeckEPSCMYK", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int Declare(PipeContext* context, const ParamTableEntry* table)
{
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, table);
}

bool Has(PipeContext* context, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), context->params, name) != 0;
}

// A set with neither "Name" nor "Type" is declared for the documentation, not for a save:
// it gets both tables.
int PdfDeclare(PipeContext* context, bool reading)
{
    if (reading)
        return kErrNone;
    int code = Declare(context, kBase);
    if (code != kErrNone)
        return code;
    const bool forDocumentation = !Has(context, L"Name") && !Has(context, L"Type");
    const bool jpeg =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), context->params, L"JPEGCompression") != 0;
    if (forDocumentation || jpeg)
        code = Declare(context, kJpeg);
    if (code == kErrNone && (forDocumentation || !jpeg))
        code = Declare(context, kPng);
    return code;
}

} // namespace

// The engine sets "LikePS" for a collapse only when the raster type (or "RType") has no
// alpha: a PDF page keeps a frame's transparency as a soft mask.
FileFormatDescriptor g_format = {FILE_FORMAT_DESCRIPTOR_SIZE,
                                 1,
                                 FileFormatNoRead | FileFormatCmykSave | FileFormatKeepsAlpha | FileFormatAllFrames,
                                 L"PDF",
                                 L"Pagewright",
                                 L".pdf",
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 PdfDeclare,
                                 nullptr,
                                 PdfWrite,
                                 nullptr,
                                 L"application/pdf",
                                 nullptr,
                                 nullptr};

} // namespace pagewright
