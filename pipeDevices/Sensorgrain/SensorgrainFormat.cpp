/*
 * Describes the raw format to the engine and answers its questions about a file; the pixels are
 * left to ReadRaw. Probe accepts a file when dcraw's identification run exits with 0, and Info
 * probes first, then runs dcraw a second time and turns its lines into dictionary entries. Both
 * catch exceptions at their edge and return codes. SetExtensionList has to run before g_format is
 * registered, as it replaces the extension pointer in it.
 */
#include "pipeDevices/Sensorgrain/SensorgrainFormat.h"

#include "pipeDevices/Sensorgrain/DcrawOutput.h"
#include "pipeDevices/Sensorgrain/DcrawProcess.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"

#include <string>

namespace sensorgrain {

// One comma-separated list, each entry with its dot. SetExtensionList appends to it, so it must
// not end in a comma.
const wchar_t* const kDefaultExtensions =
    L".dng,.crw,.dcr,.kdc,.k25,.dc2,.orf,.raf,.raw,.rw2,.nef,.cr2,.mos,.cs1,.arw,.3fr,.erf,.mef,.mrw,.pef,.sr2,"
    L".srf,.x3f,.fff,.red,.iiq,.srw,.sti,.r3d,.ari,.qtk,.rdc,.hdr,.ia";

namespace {

// dcraw -i -v prints a few dozen short lines; more than this is no dcraw.
constexpr size_t kMaxInfoBytes = size_t(1) << 20;
// A longer line is cut to this length, not refused; the rest of it is dropped.
constexpr size_t kMaxInfoLine = 4096;

// The entry with a null name ends the list. WhiteBalance defaults to 2 in the table below, which
// is "camera".
const ParamEnumItem kWhiteBalances[] = {{0, L"manual"}, {1, L"auto"}, {2, L"camera"}, {0, nullptr}};

// clang-format off
const ParamTableEntry kReading[] = {
    {kParamTypeBool, L"HalfSize", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Thumbnail", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnum, L"WhiteBalance", 2, 0, 0, kWhiteBalances, nullptr, 0},
    {kParamTypeText, L"AdjustWhiteBalance", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeFloat, L"Brightness", 1.72, 0, 100, nullptr, nullptr, 0},
    {kParamTypeBool, L"Brighten", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"BlackPoint", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"InterpolationQuality", -1, 0, 3, nullptr, nullptr, 0},
    {kParamTypeInt, L"HighlightMode", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Select", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"FourColorInterpolate", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"NoStretchRotateRaw", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"DocMode", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"DocModeNoScaling", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"PassThrough", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"NoiseThreshold", 0, 0, 2000, nullptr, nullptr, 0},
    {kParamTypeBool, L"FixContrast", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseEmbeddedMatrix", 1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int Declare(PipeContext* context, bool reading)
{
    // Only reading takes parameters; the descriptor offers no writing, so that side succeeds with
    // nothing declared.
    if (!reading)
        return kErrNone;
    auto declare = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::DeclareParams);
    return declare ? declare(context ? context->params : nullptr, kReading)
                   : static_cast<int>(kErrInterfaceNotAvailable);
}

// Starts a dcraw process for each call, unless this thread is loading dcraw's own output, where
// accepting the file would send the load back here.
int Probe(PipeContext*, const wchar_t* nativePath, int* score)
{
    if (LoadingOutput())
        return kErrFileTypeWrong;
    std::wstring message;
    const int code = oxsdk::GuardCode(
        [&] {
            if (IdentifyExitCode(nativePath ? nativePath : L"") != 0)
                return static_cast<int>(kErrFileTypeWrong);
            // Info asks without a score and passes null.
            if (score)
                *score = 2;
            return static_cast<int>(kErrNone);
        },
        &message);
    // kErrFileTypeWrong is the ordinary answer for a file of another kind and stays out of the
    // log.
    if (code == kErrUnknownException)
        oxsdk::LogErrorf(L"Failed to determine if type is supported: %ls", message.c_str());
    return code;
}

// A source reading dcraw's output with a bound on the whole of it.
class BoundedSource : public ByteSource {
public:
    BoundedSource(ByteSource& source, size_t limit) : m_source(source), m_left(limit) {}
    size_t Read(void* buffer, size_t count) override
    {
        // With 100 bytes left, a request for 16384 is cut to 100. The next one asks for 0 and gets
        // 0, which ByteReader takes for the end, so a flood of output ends like a normal one.
        const size_t got = m_source.Read(buffer, std::min(count, m_left));
        m_left -= got;
        return got;
    }

private:
    ByteSource& m_source;
    size_t m_left;
};

RawInfo ReadInfoLines(const std::wstring& path)
{
    // The order of these three matters: each holds a reference to the one before, so the process
    // must be declared first and destroyed last.
    DcrawProcess dcraw({L"-i", L"-v", Util::ChildProcess::PathArgument(path)}, path);
    BoundedSource bounded(dcraw, kMaxInfoBytes);
    ByteReader in(bounded);
    RawInfo info;
    std::string line;
    while (in.ReadLine(&line, kMaxInfoLine))
        ParseInfoLine(line, &info);
    // If reading stopped at the bound, this closes the pipe on a dcraw still writing. A timeout
    // throws, and the lines gathered so far are dropped.
    dcraw.Finish();
    return info;
}

void PutInfo(const RawInfo& info, StringDict* out)
{
    const OxSDK_UtilSuite* util = oxsdk::SuiteRecord<OxSDK_UtilSuite>();
    if (!util)
        throw kErrInterfaceNotAvailable;
    for (const RawInfo::Text& text : info.texts)
        util->DictionarySet(out, text.key.c_str(), text.value.c_str());
    // A size dcraw did not report leaves its keys out, so a caller can tell unknown from 0.
    if (info.hasSize) {
        util->DictionarySetInt(out, L"Width", info.width);
        util->DictionarySetInt(out, L"Height", info.height);
    }
    if (info.hasThumb) {
        util->DictionarySetInt(out, L"ThumbWidth", info.thumbWidth);
        util->DictionarySetInt(out, L"ThumbHeight", info.thumbHeight);
    }
    // These entries are fixed and do not come from dcraw's lines. The format matches the raster
    // type ReadPpm creates; the resolution is the same for every file.
    util->DictionarySet(out, L"Format", L"RGB-24");
    util->DictionarySetDouble(out, L"XDpi", 300.0);
    util->DictionarySetDouble(out, L"YDpi", 300.0);
    util->DictionarySetInt(out, L"ResolutionUnits", 1);
    util->DictionarySetDouble(out, L"XResolution", 300.0);
    util->DictionarySetDouble(out, L"YResolution", 300.0);
}

int Info(PipeContext* context, const wchar_t* nativePath, StringDict* out)
{
    // Rejects foreign files before the longer run, and also returns at once while this thread
    // loads dcraw's output.
    if (const int code = Probe(context, nativePath, nullptr); code != kErrNone)
        return code;
    std::wstring message;
    const int code = oxsdk::GuardCode(
        [&] {
            PutInfo(ReadInfoLines(nativePath), out);
            return static_cast<int>(kErrNone);
        },
        &message);
    if (code != kErrNone && !message.empty()) {
        oxsdk::LogErrorf(L"Sensorgrain: %ls", message.c_str());
        // The log gets the message in any case; the context may be null.
        if (context)
            oxsdk::SetContextError(context, code, message.c_str());
    }
    return code;
}

std::wstring& ExtensionText()
{
    // As long as the descriptor: the registry holds the pointer.
    static std::wstring text;
    return text;
}

} // namespace

// The extensions start as the default list, so the descriptor is usable before SetExtensionList
// has run. It is not const because that function changes it.
FileFormatDescriptor g_format{FILE_FORMAT_DESCRIPTOR_SIZE,
                              1,
                              FileFormatNoWrite,
                              L"Sensorgrain",
                              L"SensorgrainReader",
                              kDefaultExtensions,
                              nullptr,
                              nullptr,
                              nullptr,
                              Declare,
                              ReadRaw,
                              nullptr,
                              Probe,
                              L"image/x-raw",
                              nullptr,
                              Info};

void SetExtensionList()
{
    std::wstring& text = ExtensionText();
    // Starting over from the defaults keeps a second call from adding the extra extensions twice.
    // A property of ".abc,.def" makes the list end in ".ia,.abc,.def".
    text = kDefaultExtensions;
    const wchar_t* added = oxsdk::GetPropertyString(L"local.Sensorgrain.extensions");
    if (added && *added)
        text += std::wstring(L",") + added;
    // Taken after the last append, since growing the string can move its buffer. For the same
    // reason the list must not be rebuilt once the registry holds this pointer.
    g_format.extensions = text.c_str();
}

} // namespace sensorgrain
