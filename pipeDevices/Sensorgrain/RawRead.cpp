// The read: dcraw's P6 output copied row by row into a new RGB raster, or any other output
// (an embedded thumbnail) through a temporary file and the engine's detecting load.
#include "pipeDevices/Sensorgrain/DcrawArguments.h"
#include "pipeDevices/Sensorgrain/DcrawOutput.h"
#include "pipeDevices/Sensorgrain/DcrawProcess.h"
#include "pipeDevices/Sensorgrain/SensorgrainFormat.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/CommandText.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/TextCoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sensorgrain {

namespace {

constexpr int kSegmentWrite = 2;

// While this is set, ReadRaw and Probe answer kErrFileTypeWrong on this thread, so the detecting
// load of dcraw's output cannot start dcraw again. Being per thread, it leaves raw reads on other
// threads alone.
thread_local bool t_loadingOutput = false;

// Marks the thread for the length of the load of dcraw's output.
class LoadingOutputScope {
public:
    LoadingOutputScope() { t_loadingOutput = true; }
    // Clearing instead of restoring an earlier value is enough, because ReadRaw refuses to run
    // while the flag is set and the scopes therefore do not nest.
    ~LoadingOutputScope() { t_loadingOutput = false; }
    LoadingOutputScope(const LoadingOutputScope&) = delete;
    LoadingOutputScope& operator=(const LoadingOutputScope&) = delete;
};
constexpr size_t kCopyChunk = 4096;
// Room a thumbnail may take beyond the raw file that holds it (dcraw adds headers).
constexpr int64_t kThumbnailSlack = int64_t(1) << 20;

bool Has(ParamSet* set, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), set, name) != 0;
}

bool Bool(ParamSet* set, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), set, name) != 0;
}

int Int(ParamSet* set, const wchar_t* name) { return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, name); }

std::wstring Text(ParamSet* set, const wchar_t* name)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, set, name);
    // A null text becomes an empty one, since a std::wstring must not be built from a null
    // pointer.
    return text ? text : L"";
}

// The has... flags travel beside the values because a value alone cannot tell a given parameter
// from an absent one: BlackPoint 0 is also its declared default. The 1.72 for Brightness repeats
// the default in the parameter table, so the two must change together.
RawReadOptions OptionsOf(ParamSet* set)
{
    RawReadOptions options;
    options.halfSize = Bool(set, L"HalfSize");
    options.thumbnail = Bool(set, L"Thumbnail");
    options.fourColorInterpolate = Bool(set, L"FourColorInterpolate");
    options.noStretchRotateRaw = Bool(set, L"NoStretchRotateRaw");
    options.docMode = Bool(set, L"DocMode");
    options.docModeNoScaling = Bool(set, L"DocModeNoScaling");
    options.useEmbeddedMatrix = Bool(set, L"UseEmbeddedMatrix");
    options.hasBrighten = Has(set, L"Brighten");
    options.brighten = Bool(set, L"Brighten");
    options.hasBrightness = Has(set, L"Brightness");
    options.brightness = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 1.72, set, L"Brightness");
    options.whiteBalance = Int(set, L"WhiteBalance");
    options.hasBlackPoint = Has(set, L"BlackPoint");
    options.blackPoint = Int(set, L"BlackPoint");
    options.hasAdjustWhiteBalance = Has(set, L"AdjustWhiteBalance");
    options.adjustWhiteBalance = Text(set, L"AdjustWhiteBalance");
    options.hasInterpolationQuality = Has(set, L"InterpolationQuality");
    options.interpolationQuality = Int(set, L"InterpolationQuality");
    options.hasHighlightMode = Has(set, L"HighlightMode");
    options.highlightMode = Int(set, L"HighlightMode");
    options.hasSelect = Has(set, L"Select");
    options.select = Int(set, L"Select");
    options.hasNoiseThreshold = Has(set, L"NoiseThreshold");
    options.noiseThreshold = Int(set, L"NoiseThreshold");
    options.hasPassThrough = Has(set, L"PassThrough");
    options.passThrough = Text(set, L"PassThrough");
    return options;
}

// The PPM rows into a new RGB raster, which goes to the context's target.
int ReadPpm(PipeContext* context, ByteReader& in)
{
    // Read has already taken the "P6", so the reader stands right where ReadPpmHeader expects it.
    const PpmHeader header = ReadPpmHeader(in);
    const OxSDK_RasterSuite* suite = oxsdk::SuiteRecord<OxSDK_RasterSuite>();
    if (!suite)
        return kErrInterfaceNotAvailable;
    oxsdk::RasterHolder raster;
    // The raster's limits judge the declared size before a pixel is read.
    if (const int code = suite->New(header.width, header.height, kRasterTypeRGB24, &raster); code != kErrNone)
        return code;
    if (!raster)
        throw Util::BaseException(L"OxSDK_RasterNew failed");
    {
        oxsdk::RasterSegHolder segment;
        if (suite->SegNew(raster.get(), kSegmentWrite, kRasterTypeRGB24, &segment) != kErrNone || !segment)
            throw Util::BaseException(L"OxSDK_RasterSegNew failed");
        std::vector<uint8_t> row;
        for (int y = 0; y < header.height; ++y) {
            // One buffer serves all rows. A row 3 pixels wide is 9 bytes here and 12 in the
            // scanline, which takes four bytes a pixel in spite of the RGB24 type name.
            ReadPpmRow(in, header.width, &row);
            RasterSegInfo info{};
            info.size = sizeof info;
            uint8_t* scanline = nullptr;
            if (suite->SegNextScanline(segment.get(), &info, &scanline) == 0 || !scanline)
                throw Util::BaseException(L"OxSDK_RasterSegNextScanline failed");
            PpmRowToBgra(row.data(), header.width, scanline);
        }
        // Handing the writing segment back puts its rows into the raster.
        suite->SegDispose(segment.release());
    }
    // The raster is released to the target only after the last row is in; a throw before this
    // point leaves the target without a half-filled image.
    context->target = oxsdk::AsPipeObj(raster.release());
    return kErrNone;
}

// The temporary file of a thumbnail, removed on every way out.
class TempFile {
public:
    TempFile() : m_name(oxsdk::MakeTempName(L"")) {}
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Set only after Create's exclusive open succeeded, so a file that already stood under
        // this name is not deleted.
        if (m_made)
            oxsdk::DeleteVirtualFile(m_name.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the file, exclusively; a code on failure.
    int Create()
    {
        if (const int code = oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, m_name.c_str()); code != kErrNone)
            return code;
        wchar_t* native = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, m_name.c_str());
        const std::string path = native ? oxsdk::ToUtf8(native) : std::string();
        // The path has been copied to UTF-8 by now, so the host's string can go before the early
        // return below.
        oxsdk::FreeHostMemory(native);
        if (path.empty())
            return kErrCantOpenFile;
        // O_EXCL refuses a name that already exists, O_NOFOLLOW a symbolic link in its place.
        // O_CLOEXEC keeps the descriptor out of programs this process executes, and 0600 limits
        // the file to its owner.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return kErrCantOpenFile;
        m_made = true;
        return kErrNone;
    }

    // Loops because write may take only part of the bytes or be interrupted by a signal. A failure
    // throws the error code itself, which passes through LoadOther, where the file is removed, up
    // to GuardCode in ReadRaw.
    void Write(const void* bytes, size_t count)
    {
        const auto* p = static_cast<const char*>(bytes);
        while (count > 0) {
            const ssize_t wrote = ::write(m_fd, p, count);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                throw static_cast<int>(kErrDiskFull);
            p += wrote;
            count -= static_cast<size_t>(wrote);
        }
    }

    int Close()
    {
        const int result = ::close(m_fd);
        // Forgotten even when close failed, so the destructor does not close a number that another
        // thread may have been given meanwhile. A late write error can surface at close, hence the
        // disk-full code.
        m_fd = -1;
        return result == 0 ? static_cast<int>(kErrNone) : static_cast<int>(kErrDiskFull);
    }

    const std::wstring& Name() const { return m_name; }

private:
    std::wstring m_name;
    int m_fd = -1;
    bool m_made = false;
};

int64_t FileSize(const wchar_t* nativePath)
{
    struct stat facts {};
    // A file that cannot be examined counts as 0 bytes, which leaves a thumbnail just the slack as
    // its limit.
    return ::stat(oxsdk::ToUtf8(nativePath).c_str(), &facts) == 0 ? int64_t(facts.st_size) : 0;
}

// Output that is no PPM: saved under temp: and loaded with format detection.
int LoadOther(PipeContext* context, const char first[2], ByteReader& in, DcrawProcess& dcraw, int64_t limit)
{
    TempFile file;
    if (const int code = file.Create(); code != kErrNone)
        return code;
    // Read took these two bytes to tell the format; without them the file would lack the signature
    // that detection looks for. They count towards the limit as well.
    file.Write(first, 2);
    int64_t written = 2;
    char chunk[kCopyChunk];
    for (size_t got; (got = in.ReadUpTo(chunk, sizeof chunk)) > 0;) {
        written += static_cast<int64_t>(got);
        // A thumbnail comes out of the raw file: more than that is no thumbnail.
        if (written > limit)
            throw Util::BaseException(L"dcraw wrote more than the file holds");
        file.Write(chunk, got);
    }
    // A run that timed out or passed its memory budget throws here, before its partial output
    // reaches the load.
    dcraw.Finish();
    if (const int code = file.Close(); code != kErrNone)
        return code;
    const std::wstring line =
        L"load name=\"" + oxsdk::EscapeCommandText(file.Name()) + L"\" Detect=true LoadMetadata=true";
    // The load finishes before the locals are destroyed, so the flag stays set and the file stays
    // in place until it is done.
    LoadingOutputScope scope;
    return oxsdk::ExecutePipeCommand(&context->target, line.c_str());
}

// Turns the parameters into arguments, starts dcraw and lets the first two bytes of its output
// choose between ReadPpm and LoadOther. Leaving early is fine at any point: the destructor of the
// process object ends a run still going.
int Read(PipeContext* context, const wchar_t* nativePath)
{
    const RawReadOptions options = OptionsOf(context->params);
    std::vector<std::wstring> arguments;
    try {
        arguments = ReadArguments(options, nativePath);
    } catch (const ArgumentError& error) {
        // Handled here and not left to GuardCode, so a bad parameter gets its own code and
        // message, and no child has been started yet.
        return oxsdk::SetContextError(context, kErrParameterBad, error.message.c_str());
    }
    DcrawProcess dcraw(arguments, nativePath ? nativePath : L"");
    ByteReader in(dcraw);
    oxsdk::DisposePipeObject(&context->target);
    char first[2];
    if (in.ReadUpTo(first, 2) < 2) {
        // Finish comes first because it collects standard error to its end; FirstErrorLine could
        // otherwise miss the reason.
        dcraw.Finish();
        const std::string why = dcraw.FirstErrorLine();
        throw Util::BaseException(L"dcraw wrote no image%ls%ls", why.empty() ? L"" : L": ",
                                  oxsdk::FromUtf8(why).c_str());
    }
    // The limit is the raw file's size plus the slack: a file of 20,000,000 bytes allows
    // 21,048,576.
    if (first[0] != 'P' || first[1] != '6')
        return LoadOther(context, first, in, dcraw, FileSize(nativePath) + kThumbnailSlack);
    if (const int code = ReadPpm(context, in); code != kErrNone)
        return code;
    dcraw.Finish();
    // Applies to PPM output alone, as LoadOther has returned by now. The command's result is not
    // looked at, so the image stands whether or not the adjustment worked.
    if (Bool(context->params, L"FixContrast"))
        oxsdk::ExecutePipeCommand(&context->target, L"adjustRgb contrast=20");
    return kErrNone;
}

} // namespace

bool LoadingOutput() { return t_loadingOutput; }

int ReadRaw(PipeContext* context, const wchar_t* nativePath)
{
    if (!context || !nativePath)
        return kErrParameterBad;
    if (LoadingOutput())
        return kErrFileTypeWrong;
    std::wstring message;
    const int code = oxsdk::GuardCode([&] { return Read(context, nativePath); }, &message);
    if (code != kErrNone) {
        // An empty message leaves in place what Read set on the context, such as the text of an
        // ArgumentError.
        if (!message.empty())
            oxsdk::SetContextError(context, code, message.c_str());
        // Covers failures after the target was filled, such as a timeout in the last Finish.
        oxsdk::DisposePipeObject(&context->target);
    }
    return code;
}

} // namespace sensorgrain
