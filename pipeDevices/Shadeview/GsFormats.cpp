/*
 * Describes four document formats to the host as a table of descriptors and adds or removes that
 * table as a set. Through a descriptor the host reaches the callbacks here: one declares the read
 * parameters, a probe scores a file by its first bytes, and a read function hands the path and a
 * fixed mode to ReadDocument. The PDF and Illustrator entries also scan an open file for its page
 * count. The callbacks share no state of their own; what lasts between calls is the descriptor
 * table and the flag that tells RemoveFormats whether there is anything to undo.
 */
#include "pipeDevices/Shadeview/GsFormats.h"

#include "pipeDevices/Shadeview/GsDocument.h"
#include "pipeDevices/Shadeview/GsRender.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/HostCalls.h"

#include <atomic>
#include <memory>

namespace shadeview {

namespace {

// clang-format off
const ParamTableEntry kReading[] = {
    {kParamTypeInt, L"Dpi", 0, 1, 32767, nullptr, nullptr, 0},
    {kParamTypeBool, L"AntiAlias", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"Adjoin", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseCIEColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"NoClip", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseCropBox", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Pages", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Page", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"IntermediateFileName", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeText, L"GSOpts", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Frame", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeIntList, L"Frames", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"UseCMYK", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"LoadIllustrator", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeBool, L"NoAlpha", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeColor, L"BackColor", -1, 0, 0, nullptr, nullptr, 0},
    {kParamTypeInt, L"Timeout", 0, 0, 2147483647, nullptr, nullptr, 0},
    {kParamTypeBool, L"ShowGSCommand", 0, 0, 0, nullptr, nullptr, 0},
    {kParamTypeEnd, nullptr, 0, 0, 0, nullptr, nullptr, 0},
};
// clang-format on

int Declare(PipeContext* context, bool reading)
{
    // The descriptors are marked FileFormatNoWrite, so a request for write parameters succeeds
    // with nothing declared.
    if (!reading)
        return kErrNone;
    auto declare = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::DeclareParams);
    return declare ? declare(context ? context->params : nullptr, kReading)
                   : static_cast<int>(kErrInterfaceNotAvailable);
}

// Scores a file from at most its first 32 bytes. A failed open returns its own code and leaves
// *score untouched.
int ProbeMode(const wchar_t* nativePath, int mode, int* score)
{
    auto openNative = oxsdk::SuiteFunction(&OxSDK_PiffSuite::OpenNative);
    if (!openNative)
        return kErrInterfaceNotAvailable;
    oxsdk::PiffFileHolder file;
    if (const int code = openNative(&file, nativePath, L"r"); code != kErrNone)
        return code;
    char header[32];
    // With an item size of 1 the result is a byte count, so a file shorter than 32 bytes gives a
    // shorter header, not an error.
    const size_t got =
        oxsdk::CallForValue(&OxSDK_PiffSuite::Read, size_t(0), header, size_t(1), sizeof header, file.get());
    // The buffer has no terminator; the view's length keeps the unread part of it out of the
    // probe.
    return ProbeHeader(std::string_view(header, got), mode, score);
}

// The probe callback has no mode argument, so each format needs a wrapper that fixes it.
int ProbeEps(PipeContext*, const wchar_t* path, int* score) { return ProbeMode(path, kModeEps, score); }
int ProbePostScript(PipeContext*, const wchar_t* path, int* score) { return ProbeMode(path, kModePostScript, score); }
int ProbePdf(PipeContext*, const wchar_t* path, int* score) { return ProbeMode(path, kModePdf, score); }

int ReadEps(PipeContext* context, const wchar_t* path) { return ReadDocument(context, path, kModeEps); }
int ReadPostScript(PipeContext* context, const wchar_t* path) { return ReadDocument(context, path, kModePostScript); }
int ReadPdf(PipeContext* context, const wchar_t* path) { return ReadDocument(context, path, kModePdf); }

// Success with the dictionary left as it was: EPS and Postscript report no page count.
int NoInfo(PipeContext*, const wchar_t*, StringDict*) { return kErrNone; }

// "Frames": the largest "/Count " value of the file, read in blocks.
int PageCountInfo(PipeContext*, PiffHandle* file, StringDict* out)
{
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    auto setInt = oxsdk::SuiteFunction(&OxSDK_UtilSuite::DictionarySetInt);
    if (!piff || !setInt)
        return kErrInterfaceNotAvailable;
    // An empty file, or one whose length is not known, is no error; it just gets no "Frames"
    // entry.
    const int64_t length = piff->GetLength(file);
    if (length <= 0)
        return kErrNone;
    // The loop counts bytes up to the whole length, so it must start at offset 0 wherever the
    // handle stood.
    piff->Seek(file, 0, 0);
    auto block = std::make_unique<char[]>(65536);
    CountScanner scanner;
    int64_t read = 0;
    // A file of 150000 bytes arrives as 65536, 65536 and 18928. A read of 0 bytes ends the loop
    // early, so a file that yields less than its length cannot hang it.
    while (read < length) {
        const size_t got = piff->Read(block.get(), 1, 65536, file);
        if (got == 0)
            break;
        scanner.Feed(block.get(), got);
        read += static_cast<int64_t>(got);
    }
    // The largest count may lie in the part not read, so a partial scan reports an error and sets
    // nothing.
    if (read < length)
        return kErrFileMangled;
    if (const int pages = scanner.Finish(); pages > 0)
        setInt(out, L"Frames", pages);
    return kErrNone;
}

// The host calls this through a plain function pointer; the body runs under GuardCode because
// allocating the block can throw.
int GuardedPageCountInfo(PipeContext* context, PiffHandle* file, StringDict* out)
{
    return oxsdk::GuardCode([&] { return PageCountInfo(context, file, out); });
}

// Fills the record by position, so the values must stay in the order of FileFormatDescriptor's
// fields. Each table entry passes either info or infoPath and null for the other.
FileFormatDescriptor Descriptor(const wchar_t* name, const wchar_t* id, const wchar_t* extensions, const wchar_t* mime,
                                FileFormatReadPathFn read, FileFormatProbePathFn probe, FileFormatInfoFn info,
                                FileFormatInfoPathFn infoPath)
{
    return FileFormatDescriptor{FILE_FORMAT_DESCRIPTOR_SIZE,
                                1,
                                FileFormatNoWrite,
                                name,
                                id,
                                extensions,
                                nullptr,
                                nullptr,
                                nullptr,
                                Declare,
                                read,
                                nullptr,
                                probe,
                                mime,
                                info,
                                infoPath};
}

// Writable: the engine rewrites the flags when the format configuration is applied.
FileFormatDescriptor g_formats[] = {
    Descriptor(L"EPS", L"EPSReader", L".eps,.epsf", L"application/postscript", ReadEps, ProbeEps, nullptr, NoInfo),
    Descriptor(L"Postscript", L"PostscriptReader", L".ps", L"application/postscript", ReadPostScript, ProbePostScript,
               nullptr, NoInfo),
    Descriptor(L"PDF", L"PDFReader", L".pdf", L"application/pdf", ReadPdf, ProbePdf, GuardedPageCountInfo, nullptr),
    Descriptor(L"Illustrator", L"IllustratorReader", L".ai", L"application/postscript", ReadPdf, ProbePdf,
               GuardedPageCountInfo, nullptr),
};

// True only once all four formats have been added.
std::atomic<bool> g_registered{false};

} // namespace

int RegisterFormats()
{
    // Both functions are looked up before anything is added, since undoing a partial registration
    // needs remove.
    auto add = oxsdk::SuiteFunction(&OxSDK_PipeSuite::AddFileFormat);
    auto remove = oxsdk::SuiteFunction(&OxSDK_PipeSuite::RemoveFileFormat);
    if (!add || !remove)
        return kErrInterfaceNotAvailable;
    for (size_t i = 0; i < std::size(g_formats); ++i) {
        if (const int code = add(&g_formats[i]); code != kErrNone) {
            // If PDF (index 2) fails, entries 0 and 1 are removed and the flag stays false.
            // Results of remove are ignored so that the caller gets the code of the failed add.
            for (size_t done = 0; done < i; ++done)
                remove(&g_formats[done]);
            return code;
        }
    }
    g_registered = true;
    return kErrNone;
}

int RemoveFormats()
{
    // Testing and clearing in one step lets a single caller do the removal; a repeated call
    // returns success at once.
    if (!g_registered.exchange(false))
        return kErrNone;
    int first = kErrNone;
    // A failure does not stop the loop: the remaining formats are still removed, and later codes
    // do not replace the first failure.
    for (FileFormatDescriptor& format : g_formats) {
        const int code = oxsdk::CallForCode(&OxSDK_PipeSuite::RemoveFileFormat, &format);
        if (first == kErrNone)
            first = code;
    }
    return first;
}

} // namespace shadeview
