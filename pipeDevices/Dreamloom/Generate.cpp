/*
 * Carries out one image generation command, from the parameter check to the delivered images. The
 * run function reads the settings, refuses parameters that select a part of a media and turns
 * exceptions into an error on the context. The parameters become one GenerateValues, from which
 * either the local installation's program or the web service works. Both routes take the same lock
 * file, send the context's picture along when it has pixels, and release the lock before they load
 * or write any result. The images then replace the context's object, or stay as files when the
 * script names a folder.
 */
#include "pipeDevices/Dreamloom/Generate.h"

#include "pipeDevices/Dreamloom/DreamloomSettings.h"
#include "pipeDevices/Dreamloom/GenerateRequest.h"
#include "pipeDevices/Dreamloom/LocalInstallation.h"
#include "pipeDevices/Dreamloom/ModelList.h"
#include "pipeDevices/Dreamloom/RestService.h"
#include "pipeDevices/Dreamloom/SdLock.h"
#include "sdk/OxSDK_PipelineSuites.h"
#include "sdk/glue/Base64.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramGrants.h"
#include "sdk/glue/TextCoding.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace dreamloom {

namespace {

// clang-format off
#define ROW(type, name, def, lo, hi, flags) {type, name, def, lo, hi, nullptr, nullptr, flags}
// The row of type kParamTypeEnd closes the table. The three rows whose last column is 1 are the
// ones ReadValues reads through Fraction, where a percentage is scaled; keep that column and the
// getter in step when a row changes.
const ParamTableEntry kGenerateParams[] = {
    ROW(kParamTypeText, L"Prompt", 0, 0, 0, 0),
    ROW(kParamTypeText, L"AntiPrompt", 0, 0, 0, 0),
    ROW(kParamTypeText, L"NegativePrompt", 0, 0, 0, 0),
    ROW(kParamTypeInt64, L"Seed", -1, 0, 0, 0),
    ROW(kParamTypeInt, L"Steps", 20, 0, 100, 0),
    ROW(kParamTypeInt, L"BatchSize", 1, 1, 10, 0),
    ROW(kParamTypeInt, L"Width", 512, 64, 4096, 0),
    ROW(kParamTypeInt, L"Height", 512, 64, 4096, 0),
    ROW(kParamTypeFloat, L"CFGScale", 7, 0, 30, 0),
    ROW(kParamTypeInt, L"EtaNoiseSeedDelta", 0, 0, 0, 0),
    ROW(kParamTypeFloat, L"Strength", 0.7, 0, 1, 1),
    ROW(kParamTypeFloat, L"DenoisingStrength", 0.7, 0, 1, 1),
    ROW(kParamTypeText, L"Model", 0, 0, 0, 0),
    ROW(kParamTypeText, L"ModelHash", 0, 0, 0, 0),
    ROW(kParamTypeText, L"SamplerName", 0, 0, 0, 0),
    ROW(kParamTypeText, L"Lora", 0, 0, 0, 0),
    ROW(kParamTypeText, L"VAE", 0, 0, 0, 0),
    ROW(kParamTypeText, L"Upscaler", 0, 0, 0, 0),
    ROW(kParamTypeFloat, L"UpscaleMultiplier", 1, 1, 8, 1),
    ROW(kParamTypeInt, L"UpscalerSteps", 0, 0, 100, 0),
    ROW(kParamTypeInt, L"LastLayerCLIPStop", 1, 1, 12, 0),
    ROW(kParamTypeBool, L"DowncastAlpha", 0, 0, 0, 0),
    ROW(kParamTypeText, L"UseOutputDir", 0, 0, 0, 0),
    ROW(kParamTypeInt, L"Timeout", 180, 2, 9999, 0),
    ROW(kParamTypeBool, L"DryRun", 0, 0, 0, 0),
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0}};
#undef ROW
// clang-format on

const wchar_t* const kSelectionParams[] = {L"Select", L"Layers", L"Layer", L"Frames", L"Frame", L"Track", L"Tracks"};

// Borrows the command's parameter set without owning it, so it must not outlive the context it was
// built from.
struct Params {
    ParamSet* set;
    bool Has(const wchar_t* name) const
    {
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t{0}, set, name) != 0;
    }
    std::wstring Text(const wchar_t* name, const wchar_t* fallback = L"") const
    {
        const wchar_t* text =
            oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, static_cast<const wchar_t*>(nullptr), set, name);
        // An empty text counts as not given: an empty SamplerName yields "Euler a", just as a
        // missing one does.
        return text && *text ? text : fallback;
    }
    int Int(const wchar_t* name) const { return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, name); }
    bool Bool(const wchar_t* name) const
    {
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t{0}, set, name) != 0;
    }
    // A percentage counts in hundredths.
    double Fraction(const wchar_t* name) const
    {
        // The division applies only if the script wrote a percentage, so 70% and 0.7 both come out
        // as 0.7.
        const double value = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 0.0, set, name);
        return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::IsPercent, uint8_t{0}, set, name) ? value / 100 : value;
    }
};

GenerateValues ReadValues(const Params& p, const DreamloomSettings& settings)
{
    GenerateValues v;
    v.prompt = p.Text(L"Prompt");
    // AntiPrompt wins, and NegativePrompt serves as its fallback. The temporary behind c_str()
    // lives until the end of the full expression, by which time Text has made its own copy.
    v.negativePrompt = p.Text(L"AntiPrompt", p.Text(L"NegativePrompt").c_str());
    // Strength wins if both names are given. With neither, DenoisingStrength is the one read.
    v.strength = p.Fraction(p.Has(L"Strength") ? L"Strength" : L"DenoisingStrength");
    v.sampler = p.Text(L"SamplerName", L"Euler a");
    v.lora = p.Text(L"Lora", L"None");
    v.vae = p.Text(L"VAE", L"Automatic");
    v.upscaler = p.Text(L"Upscaler");
    v.upscaleFactor = p.Fraction(L"UpscaleMultiplier");
    v.seed = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt64, int64_t{-1}, p.set, L"Seed");
    v.steps = p.Int(L"Steps");
    v.upscalerSteps = p.Int(L"UpscalerSteps");
    v.batchSize = p.Int(L"BatchSize");
    v.width = p.Int(L"Width");
    v.height = p.Int(L"Height");
    v.cfgScale = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloat, 7.0, p.set, L"CFGScale");
    v.etaNoiseSeedDelta = p.Int(L"EtaNoiseSeedDelta");
    v.clipStop = p.Int(L"LastLayerCLIPStop");
    v.downcastAlpha = p.Bool(L"DowncastAlpha");
    v.dryRun = p.Bool(L"DryRun");
    v.retainLastModel = settings.retainLastModel;
    return v;
}

// Process and thread ids keep concurrent commands apart. Within one thread the same format gives
// the same name each time, so two files from one format must not be alive together: EncodedSource
// and LoadImage both rely on their TempFile being gone when they return.
std::wstring TempName(const wchar_t* format)
{
    wchar_t name[96];
    std::swprintf(name, 96, format, static_cast<int>(getpid()), static_cast<int>(gettid()));
    return name;
}

// A temporary virtual file removed when the step ends, however it ends.
class TempFile {
public:
    // Only takes the name; creating the file is left to the caller. Building the object before the
    // file is written means that a write that fails halfway is cleaned up too.
    explicit TempFile(std::wstring name) : m_name(std::move(name)) {}
    ~TempFile() { oxsdk::DeleteVirtualFile(m_name.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::wstring& name() const { return m_name; }

private:
    std::wstring m_name;
};

// The first raster of the context's object with pixels; null when there is none.
PipeObj* SourceRaster(PipeContext* context)
{
    // No object, no raster inside it and a raster without pixels all end in null, which both
    // routes take as a request to generate from the prompt alone. A raster that is returned still
    // belongs to the context's object and is not for the caller to dispose of.
    if (!context->target)
        return nullptr;
    PipeIter* iter = nullptr;
    if (oxsdk::CallForCode(&OxSDK_PipeIterSuite::New, &iter, context, 1, int(kPipeObjRaster)) != kErrNone || !iter)
        return nullptr;
    PipeObj* raster = nullptr;
    oxsdk::CallForCode(&OxSDK_PipeIterSuite::Next, iter, nullptr, &raster);
    oxsdk::CallForValue(&OxSDK_PipeIterSuite::Dispose, 0, iter, 0);
    // Starting from zero makes a size that was never filled in count as "no pixels".
    int width = 0, height = 0;
    if (raster)
        oxsdk::CallForValue(&OxSDK_RasterSuite::GetSize, 0, raster, &width, &height);
    return width > 0 && height > 0 ? raster : nullptr;
}

bool IsCmyk(PipeObj* raster)
{
    return oxsdk::CallForValue(&OxSDK_RasterSuite::GetColorModel, 0, oxsdk::AsRaster(raster)) == kColorModelCMYK;
}

// The source as Base64 of a PNG, through a memory file.
std::string EncodedSource(PipeContext* context)
{
    TempFile file(TempName(L"mem:aipic%d_%d.png"));
    const std::wstring save = L"save name=\"" + file.name() + L"\"";
    // The command gets the address of a local copy, so context->target keeps its value whatever
    // the command stores there. The whole object is saved, not just the raster that SourceRaster
    // found.
    PipeObj* object = context->target;
    if (oxsdk::ExecutePipeCommand(&object, save.c_str()) != kErrNone)
        throw Util::BaseException(L"Couldn't save PNG file");
    // Declared after the TempFile and therefore destroyed before it, so the holder lets go before
    // the file is deleted.
    oxsdk::PiffFileHolder handle;
    if (oxsdk::OpenVirtualFile(&handle, file.name().c_str(), L"r") != kErrNone || !handle)
        throw Util::BaseException(L"Couldn't open AI src temp mem file for reading");
    const int64_t length = oxsdk::CallForValue(&OxSDK_PiffSuite::GetLength, int64_t{-1}, handle.get());
    // A length of -1 must not reach the cast, where it would become a huge size. It gives an empty
    // buffer here, and the next check throws; a read that comes up short throws as well.
    std::vector<uint8_t> bytes(length > 0 ? static_cast<size_t>(length) : 0);
    if (length <= 0 || oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t{0}, bytes.data(), size_t{1}, bytes.size(),
                                           handle.get()) != bytes.size())
        throw Util::BaseException(L"Couldn't read mem file for AI");
    return oxsdk::Base64Encode(bytes.data(), bytes.size());
}

void WriteFile(const std::wstring& path, const std::vector<uint8_t>& bytes, const wchar_t* openFailure,
               const wchar_t* writeFailure)
{
    // The result is not looked at because a folder that could not be made shows up as a failure of
    // the open below. Both message formats receive the path, including those that have no place
    // for it.
    oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, path.c_str());
    oxsdk::PiffFileHolder handle;
    if (oxsdk::OpenVirtualFile(&handle, path.c_str(), L"w") != kErrNone || !handle)
        throw Util::BaseException(openFailure, path.c_str());
    if (oxsdk::WriteVirtualFile(bytes.data(), bytes.size(), handle.get()) != bytes.size())
        throw Util::BaseException(writeFailure, path.c_str());
}

// One image as a pipe object, loaded through a memory file.
PipeObj* LoadImage(const std::vector<uint8_t>& bytes)
{
    // The memory file is needed only for the load and is gone on return, so the next image of a
    // batch can use the same name.
    TempFile file(TempName(L"mem:aipic%d_%d.png"));
    WriteFile(file.name(), bytes, L"Couldn't open AI output temp mem file for writing",
              L"Couldn't write AI result mem file");
    PipeObj* loaded = nullptr;
    const std::wstring load = L"load name=\"" + file.name() + L"\" LoadMetadata=true";
    const int code = oxsdk::ExecutePipeCommand(&loaded, load.c_str());
    // A success code without an object is a failure too. On failure, a partly loaded object is
    // disposed of here; on success the caller owns the result.
    if (code != kErrNone || !loaded) {
        oxsdk::DisposePipeObject(&loaded);
        throw Util::BaseException(L"Couldn't read output AI result mem file - %d", code);
    }
    return loaded;
}

// Takes over object and disposes of the previous target, so rasters found in the old target must
// not be used afterwards.
void Replace(PipeContext* context, PipeObj* object)
{
    oxsdk::DisposePipeObject(&context->target);
    context->target = object;
}

// Hands loaded images to the pipeline: one replaces the context's object, several (when
// more than one was asked for) become the frames of a new track "main" that replaces it
// once all are in. A delivery that ends early leaves the object as it was.
class Delivery {
public:
    Delivery(PipeContext* context, int batchSize) : m_context(context)
    {
        // The number asked for decides the form, not the number that arrives: with a batch size of
        // 4 and one image returned, the result is still a track, with one frame.
        if (batchSize <= 1)
            return;
        if (oxsdk::CallForCode(&OxSDK_TrackSuite::New, &m_track, int(kPipeObjRaster), L"main") != kErrNone || !m_track)
            throw Util::BaseException(L"Couldn't make the track for the AI generated images.");
        m_object = oxsdk::AsPipeObj(m_track);
    }
    ~Delivery() { oxsdk::DisposePipeObject(&m_object); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void Add(PipeObj* image)
    {
        // Without a track the image goes into the context at once, and m_frames stays 0, so Finish
        // has nothing left to do.
        if (!m_track) {
            Replace(m_context, image);
            return;
        }
        // When the append fails the image is still ours and has to be disposed of; after a success
        // it is left to the track.
        if (oxsdk::AppendTrackFrame(m_track, image) != kErrNone) {
            oxsdk::DisposePipeObject(&image);
            throw Util::BaseException(L"Couldn't add an AI generated image to the track.");
        }
        ++m_frames;
    }

    // The track in place of the context's object; an empty one is not put there.
    void Finish()
    {
        if (m_frames > 0) {
            Replace(m_context, m_object);
            // The context owns the track from here on. Without this reset the destructor would
            // dispose of the object just handed over.
            m_object = nullptr;
        }
    }

private:
    PipeContext* m_context;
    // Refers to the same object as m_object, under its track type. Ownership is tracked through
    // m_object alone, so only that one is disposed of or cleared.
    Track* m_track = nullptr;
    PipeObj* m_object = nullptr;
    int m_frames = 0;
};

void Deliver(PipeContext* context, const std::vector<std::vector<uint8_t>>& images, int batchSize,
             const std::wstring& outputFolder)
{
    // With a folder the images are only written out, numbered from 00000.png, and the context's
    // object stays as it was. If one write fails, the files already written remain.
    if (!outputFolder.empty()) {
        const std::wstring folder = outputFolder.back() == L'/' ? outputFolder : outputFolder + L"/";
        for (size_t j = 0; j < images.size(); ++j) {
            wchar_t name[16];
            std::swprintf(name, 16, L"%05d.png", static_cast<int>(j));
            const std::wstring path = folder + name;
            // Named as a script names a file it writes.
            oxsdk::HostMemory qualified(oxsdk::CallForValue(
                &OxSDK_FileSysSuite::QualifyPath, static_cast<wchar_t*>(nullptr), path.c_str(), L"write", false));
            if (!qualified)
                throw Util::BaseException(L"Failed to access file %ls. Error is %ld.", path.c_str(), 29L);
            WriteFile(qualified.as<const wchar_t>(), images[j], L"Couldn't open '%ls' for the AI generated image.",
                      L"Couldn't write AI generated image to '%ls' - disk may be full.");
        }
        return;
    }
    Delivery delivery(context, batchSize);
    for (const auto& image : images)
        delivery.Add(LoadImage(image));
    delivery.Finish();
}

// The name is fixed, and both routes use it, so a run of the installation and a request to the
// service wait for each other as well as for their own kind. Without a native path the result is
// empty.
std::string LockPath()
{
    oxsdk::HostMemory native(
        oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), L"temp:sdlock.fil"));
    const auto* text = static_cast<const wchar_t*>(native.get());
    return text ? oxsdk::ToUtf8(text) : std::string();
}

// The native path of a virtual one, made absolute so that it can never pass for an
// option; empty when its file system has none.
std::wstring NativePath(const std::wstring& virtualPath)
{
    oxsdk::HostMemory native(
        oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, static_cast<wchar_t*>(nullptr), virtualPath.c_str()));
    const auto* text = static_cast<const wchar_t*>(native.get());
    if (!text || !*text)
        return {};
    // The overload with an error code reports failure without throwing, and callers see it as an
    // empty path. Normalising works on the text alone: "/a/b/../c" becomes "/a/c" without
    // following links.
    std::error_code failed;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(oxsdk::ToUtf8(text)), failed);
    return failed ? std::wstring() : oxsdk::FromUtf8(absolute.lexically_normal().string());
}

// The folder the installation writes its "samples" into: the script's UseOutputDir, or
// a fresh temporary folder that is removed with everything in it however the run ends.
class OutputFolder {
public:
    explicit OutputFolder(const std::wstring& useOutputDir)
        : m_temporary(useOutputDir.empty()), m_virtual(m_temporary ? oxsdk::MakeTempName(L"") : useOutputDir)
    {
        if (!m_temporary) {
            oxsdk::HostMemory qualified(oxsdk::CallForValue(
                &OxSDK_FileSysSuite::QualifyPath, static_cast<wchar_t*>(nullptr), m_virtual.c_str(), L"write", false));
            if (!qualified)
                throw Util::BaseException(L"Failed to access file %ls. Error is %ld.", m_virtual.c_str(), 29L);
            m_virtual = qualified.as<const wchar_t>();
        }
        // SampleName begins with a slash, so trailing ones are cut: "out//" becomes "out", and the
        // first sample "out/samples/00000.png". The size check keeps a lone "/" intact.
        while (m_virtual.size() > 1 && m_virtual.back() == L'/')
            m_virtual.pop_back();
        // The leaf "0" only stands for some file inside the folder, so that the folder itself
        // counts as a parent to be made.
        const int made = oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, (m_virtual + L"/0").c_str());
        m_native = made == kErrNone ? NativePath(m_virtual) : std::wstring();
        // Covers two failures: the folder could not be made, which reports the code of that call,
        // or it has no native path for the program to write to, which reports
        // kErrInterfaceNotAvailable.
        if (m_native.empty())
            throw Util::BaseException(L"Failed to access file %ls. Error is %ld.", m_virtual.c_str(),
                                      static_cast<long>(made != kErrNone ? made : kErrInterfaceNotAvailable));
    }
    ~OutputFolder()
    {
        // Only the temporary folder is removed with its contents; one named by the script keeps
        // its images.
        if (m_temporary && !m_native.empty())
            oxsdk::CuRemoveDirectory(m_native, true);
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::wstring& Native() const { return m_native; }
    std::wstring Sample(int index) const { return m_virtual + SampleName(index); }
    // False when the sample is there but is no plain file of the folder: a link (to a
    // file outside, or a "samples" folder elsewhere, whose file would be deleted after
    // loading) or a pipe (whose reading would wait for ever).
    bool SampleIsPlain(int index) const
    {
        // The leading slash is cut off because the sample is named relative to the folder, as
        // "samples/00000.png".
        const int fd = oxsdk::OpenPlainFile(oxsdk::ToUtf8(m_native), oxsdk::ToUtf8(SampleName(index).substr(1)));
        // A missing file passes this test on purpose: the load that follows then reports it as not
        // found, which DeliverSamples treats as the end of the batch.
        if (fd < 0)
            return errno == ENOENT;
        ::close(fd);
        return true;
    }

private:
    static std::wstring SampleName(int index)
    {
        wchar_t name[32];
        std::swprintf(name, 32, L"/samples/%05d.png", index);
        return name;
    }

    // Must stay declared before m_virtual. Members are initialised in order of declaration, and
    // the initialiser of m_virtual reads this flag.
    bool m_temporary;
    std::wstring m_virtual;
    std::wstring m_native;
};

// The source raster saved as a PNG under a temporary name, removed with this object.
std::unique_ptr<TempFile> SavedSource(PipeContext* context, const wchar_t* name)
{
    // Unlike the memory file of EncodedSource, this one must have a native path, because another
    // program opens it. The pointer lets the caller delete the file before its own scope ends.
    auto file = std::make_unique<TempFile>(name);
    oxsdk::CallForCode(&OxSDK_PiffSuite::MakeParentDirs, file->name().c_str());
    const std::wstring save = L"save name=\"" + file->name() + L"\"";
    PipeObj* object = context->target;
    if (oxsdk::ExecutePipeCommand(&object, save.c_str()) != kErrNone)
        throw Util::BaseException(L"Couldn't save PNG file");
    return file;
}

// The installation's images, loaded in order until one is missing.
void DeliverSamples(PipeContext* context, const OutputFolder& folder, int batchSize)
{
    Delivery delivery(context, batchSize);
    for (int j = 0; j < batchSize; ++j) {
        const std::wstring name = folder.Sample(j);
        // Has to come before the load, since opening a pipe could already block.
        if (!folder.SampleIsPlain(j))
            throw Util::BaseException(L"Couldn't read output AI image from '%ls' - %d", name.c_str(),
                                      int(kErrFileMangled));
        PipeObj* loaded = nullptr;
        const std::wstring load = L"load name=\"" + name + L"\" LoadMetadata=true";
        const int code = oxsdk::ExecutePipeCommand(&loaded, load.c_str());
        // Fewer images than asked for is a warning, not an error. If even the first is missing, no
        // frame was added and the context keeps its object.
        if (code == kErrFileNotFound) {
            oxsdk::DisposePipeObject(&loaded);
            oxsdk::LogWarningf(L"Warning - AI returned fewer images than requested.");
            break;
        }
        // A load that reports success but yields no object is given the code kErrFileMangled, so
        // that the message never shows a success code.
        if (code != kErrNone || !loaded) {
            oxsdk::DisposePipeObject(&loaded);
            throw Util::BaseException(L"Couldn't read output AI image from '%ls' - %d", name.c_str(),
                                      code != kErrNone ? code : int(kErrFileMangled));
        }
        oxsdk::DeleteVirtualFile(name.c_str());
        delivery.Add(loaded);
    }
    delivery.Finish();
}

// Generation by the local installation: its program writes the images into a folder,
// read back unless the script keeps them there.
int GenerateOnCommandLine(PipeContext* context, const GenerateValues& values, const std::wstring& useOutputDir,
                          int timeout)
{
    // Looked up before the lock is taken, so a failure here does not first wait for another
    // generation.
    const std::wstring program = InstallationProgram();
    SdLock lock;
    // The same timeout limits the wait for the lock and then, separately, the run. With the
    // default of 180 a command can therefore take about twice that.
    if (lock.Acquire(LockPath(), timeout) != 0) {
        oxsdk::LogErrorf(L"Timeout expired waiting for previous AIGenerate request(s) to complete.");
        return kErrLockTimeout;
    }
    // Both stay empty when there is no source picture, and the empty path is passed on as such to
    // the arguments and to the access grants.
    std::unique_ptr<TempFile> source;
    std::wstring sourceNative;
    if (PipeObj* raster = SourceRaster(context)) {
        if (IsCmyk(raster))
            return kErrCmykUnsupported;
        source = SavedSource(context, oxsdk::MakeTempName(L".png").c_str());
        sourceNative = NativePath(source->name());
        if (sourceNative.empty())
            throw Util::BaseException(L"Failed to access file %ls. Error is %ld.", source->name().c_str(),
                                      static_cast<long>(kErrInterfaceNotAvailable));
    }
    const OutputFolder folder(useOutputDir);
    // The installation reads the source picture and writes the output folder; its own
    // folder (the devices folder) it reads and runs only, its caches go to its HOME.
    const int result = RunInstallation(program, CommandLineArguments(values, sourceNative, folder.Native()), timeout,
                                       Util::AiInstallationAccess(folder.Native(), sourceNative));
    // The program has finished, so the next request may start while this one is still loading its
    // images.
    lock.Release();
    // The source picture served the run only and is deleted before the results are loaded.
    source.reset();
    if (result != 0)
        throw Util::BaseException(L"AI returned %d command result - aborting.", result);
    // With UseOutputDir the images stay in that folder, and the context's object is left
    // unchanged.
    if (useOutputDir.empty())
        DeliverSamples(context, folder, values.batchSize);
    return kErrNone;
}

// Generation by the web service: the request body, the answer's images.
int GenerateOnService(PipeContext* context, const DreamloomSettings& settings, const Params& p, GenerateValues& values,
                      int timeout)
{
    // The service takes milliseconds: 180 becomes 180000, and the largest Timeout of 9999 still
    // fits an int.
    const RestService service(settings.address, timeout * 1000);
    const std::wstring model = p.Text(L"Model"), hash = p.Text(L"ModelHash");
    // Resolves Model and ModelHash to the title that goes into values.checkpoint. It runs before
    // the lock, so an unknown model fails without waiting for other requests, and it uses a
    // RestService of its own that does not take the script's timeout.
    if (!FindModelTitle(RestService(settings.address, -1), settings.modelsPath, model, hash, values.checkpoint)) {
        oxsdk::LogErrorf(L"Couldn't find a matching model/modelhash. Value of Model was '%ls', ModelHash was '%ls'.",
                         model.c_str(), hash.c_str());
        return kErrParameterBad;
    }
    SdLock lock;
    if (lock.Acquire(LockPath(), timeout) != 0) {
        oxsdk::LogErrorf(L"Timeout expired waiting for previous AIGenerate request(s) to complete.");
        return kErrLockTimeout;
    }
    std::string source;
    if (PipeObj* raster = SourceRaster(context)) {
        if (IsCmyk(raster))
            return kErrCmykUnsupported;
        source = EncodedSource(context);
    }
    // An empty source selects the text route and a filled one the image route. The body is built
    // from the same string, so path and body agree.
    const RestAnswer answer =
        service.Post(source.empty() ? settings.txt2ImgPath : settings.img2ImgPath, GenerateBody(values, source));
    // The answer is complete in memory, so decoding and delivering it need not hold up the next
    // request.
    lock.Release();
    if (!answer.Good())
        throw Util::BaseException(L"AI REST API returned http status %d", answer.status);
    if (answer.body.empty())
        throw Util::BaseException(L"Empty response received from AI.");
    // A dry run has posted its request and had the status and the empty body checked like any
    // other; it stops before any image is decoded, so neither the object nor a folder changes.
    if (values.dryRun)
        return kErrNone;
    bool fewer = false;
    // The batch size goes in as the expected count. A shortfall comes back through fewer and only
    // causes a warning; the images that did arrive are delivered.
    const auto images = ScanImages(answer.body, values.batchSize, fewer);
    if (fewer)
        oxsdk::LogWarningf(L"Warning - AI returned fewer images than requested.");
    Deliver(context, images, values.batchSize, p.Text(L"UseOutputDir"));
    return kErrNone;
}

// Steps after the checks: the size, then the chosen route.
int Generate(PipeContext* context, const DreamloomSettings& settings, const Params& p)
{
    GenerateValues values = ReadValues(p, settings);
    const int timeout = p.Int(L"Timeout");
    // Checked before either route begins, so a bad size costs neither a wait for the lock nor a
    // request. 512 is 8 times 64 and passes; 500 leaves 52 and is refused.
    if (values.width % 64 != 0 || values.height % 64 != 0) {
        oxsdk::LogErrorf(L"Width and height must be a multiple of 64. Was: %d x %d.", values.width, values.height);
        return kErrParameterBad;
    }
    if (settings.useCli) {
        // The installation takes the model by its own name: no lookup.
        values.checkpoint = p.Text(L"Model");
        // A value the installation could read as an option of its own is no name.
        for (const auto& [name, value] :
             {std::pair{L"Model", values.checkpoint}, std::pair{L"SamplerName", values.sampler}})
            if (!value.empty() && value[0] == L'-') {
                oxsdk::LogErrorf(L"%ls may not start with \"-\": '%ls'.", name, value.c_str());
                return kErrParameterBad;
            }
        return GenerateOnCommandLine(context, values, p.Text(L"UseOutputDir"), timeout);
    }
    return GenerateOnService(context, settings, p, values, timeout);
}

} // namespace

int DeclareAiGenerate(uint16_t, PipeContext* context)
{
    if (!context)
        return kErrParameterMissing;
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context->params, kGenerateParams);
}

int RunAiGenerate(uint16_t, PipeContext* context)
{
    if (!context)
        return kErrParameterMissing;
    const DreamloomSettings settings = ReadSettings();
    // A configured host is needed only for the web service; the local installation works without
    // one.
    if (settings.address.host.empty() && !settings.useCli)
        return kErrInterfaceNotAvailable;
    const Params p{context->params};
    // The result replaces the context's whole object, so a selection of layers, frames or tracks
    // could not be honoured and is refused instead of ignored.
    for (const wchar_t* name : kSelectionParams) {
        if (p.Has(name)) {
            const std::wstring text = std::wstring(L"Illegal parameter \"") + name +
                                      L"\". aiGenerate can only be applied to an entire Media.";
            return oxsdk::SetContextError(context, -1, text.c_str());
        }
    }
    std::wstring message;
    // The prompt check sits inside the guarded call because it reports by throwing, as the steps
    // below it do.
    const int code = oxsdk::GuardCode(
        [&] {
            if (!p.Has(L"Prompt"))
                throw Util::BaseException(L"The required prompt was not specified.");
            return Generate(context, settings, p);
        },
        &message);
    // Only a failure that carries a message is set on the context. One without, such as the bare
    // code for a CMYK source, goes back to the host unchanged.
    if (code != kErrNone && !message.empty())
        return oxsdk::SetContextError(context, -1, message.c_str());
    return code;
}

} // namespace dreamloom
