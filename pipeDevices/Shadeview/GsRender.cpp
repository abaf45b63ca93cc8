#include "pipeDevices/Shadeview/GsRender.h"

#include "pipeDevices/Shadeview/GsCommandLine.h"
#include "pipeDevices/Shadeview/GsDocument.h"
#include "pipeDevices/Shadeview/GsVersion.h"
#include "pipeDevices/Shadeview/PagePacker.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CommandText.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/FileCopy.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/PiffStream.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ProgramGrants.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shadeview {

namespace {

constexpr const wchar_t* kRenderFailed = L"Ghostscript failed to render the file";

// Host-heap text handed out by a suite, freed when the holder goes.
struct HostText {
    wchar_t* text = nullptr;
    ~HostText() { oxsdk::FreeHostMemory(text); }
    std::wstring str() const { return text ? text : L""; }
};

std::wstring NativePathOf(const std::wstring& virtualPath)
{
    HostText native;
    native.text = oxsdk::CallForValue(&OxSDK_PiffSuite::GetNativePath, nullptr, virtualPath.c_str());
    return native.str();
}

// Takes what the pre-pass writes when Ghostscript reads the document itself.
class NullStream : public Util::Stream {
public:
    void Write(const void*, size_t) override {}
    size_t Read(void*, size_t) override { return 0; }
    int Seek(int64_t, int) override { return -1; }
};

// Temporary files of one read, removed when the read ends.
struct ReadFiles {
    std::wstring copy;
    std::wstring tiff;
    bool keepCopy = false;
    ~ReadFiles()
    {
        if (!copy.empty() && !keepCopy)
            oxsdk::DeleteVirtualFile(copy.c_str());
        if (!tiff.empty())
            oxsdk::DeleteVirtualFile(tiff.c_str());
    }
};

bool GetBool(ParamSet* set, const wchar_t* name)
{
    return oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), set, name) != 0;
}

std::wstring GetText(ParamSet* set, const wchar_t* name)
{
    const wchar_t* text = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, set, name);
    return text ? text : L"";
}

// The page list: the first of Pages, Page, Frames and Frame given. 13 for an empty or
// reversed list, with a message naming the parameter and its text ("3-" names no page).
int ReadPageList(PipeContext* context, GsReadOptions* options)
{
    ParamSet* set = context->params;
    auto getList = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::GetIntList);
    auto has = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::HasParam);
    if (!getList || !has)
        return kErrNone;
    for (const wchar_t* name : {L"Pages", L"Page", L"Frames", L"Frame"}) {
        if (!has(set, name))
            continue;
        const IntListValue* list = getList(set, name);
        if (!list)
            continue;
        options->hasPageList = true;
        options->pageList.assign(list->values, list->values + std::max(0, list->count));
        const std::vector<int>& pages = options->pageList;
        if (pages.size() == 2 && pages[0] == 1 && pages[1] == 0) {
            options->hasPageList = false; // every page
            return kErrNone;
        }
        if (!pages.empty()) {
            options->firstPage = std::min(*std::min_element(pages.begin(), pages.end()), 1000000);
            options->lastPage = std::max(*std::max_element(pages.begin(), pages.end()), 1);
        }
        if (pages.empty() || options->lastPage < options->firstPage) {
            const std::wstring message =
                std::wstring(L"Parameter \"") + name + L"\" is \"" + GetText(set, name) + L"\", which names no page";
            return oxsdk::SetContextError(context, kErrParameterBad, message.c_str());
        }
        return kErrNone;
    }
    return kErrNone;
}

int ReadOptions(PipeContext* context, int mode, GsReadOptions* options)
{
    ParamSet* set = context->params;
    options->mode = mode;
    options->dpi = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"Dpi");
    options->antiAlias = GetBool(set, L"AntiAlias");
    options->useCieColor = GetBool(set, L"UseCIEColor");
    options->noClip = GetBool(set, L"NoClip");
    options->useCropBox = GetBool(set, L"UseCropBox");
    options->useCmyk = GetBool(set, L"UseCMYK");
    options->loadIllustrator = GetBool(set, L"LoadIllustrator");
    options->intermediateFileName = GetText(set, L"IntermediateFileName");
    options->gsOpts = GetText(set, L"GSOpts");
    options->backColor = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetColor, int64_t(-1), set, L"BackColor");
    return ReadPageList(context, options);
}

int64_t SettingCount(const wchar_t* key, int64_t fallback)
{
    const wchar_t* text = oxsdk::GetPropertyString(key);
    if (!text || !*text)
        return fallback;
    const long long value = std::wcstoll(text, nullptr, 0);
    return value > 0 ? value : 0;
}

// The bytes the pages of one read may hold: local.MaxRasterMemory, else half the memory
// (at least 1 GiB); 0 for no bound.
int64_t RasterMemoryLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const int64_t half = pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize / 2 : 0;
    return SettingCount(L"local.MaxRasterMemory", std::max<int64_t>(half, int64_t(1) << 30));
}

// The raster limits, checked before Ghostscript runs so a small file that declares a
// huge page renders nothing: one page's pixels, and the bytes of every page loaded.
int CheckRasterLimits(const RenderPlan& plan)
{
    if (plan.pixelWidth > INT_MAX || plan.pixelHeight > INT_MAX)
        return kErrRasterPixelLimit;
    const uint64_t pixels = uint64_t(plan.pixelWidth) * uint64_t(plan.pixelHeight);
    const int64_t pixelLimit = SettingCount(L"global.MaxRasterPixels", 0);
    if (pixelLimit > 0 && pixels > uint64_t(pixelLimit))
        return kErrRasterPixelLimit;
    const int64_t memoryLimit = RasterMemoryLimit();
    const uint64_t allPixels =
        plan.ownPageSizes ? plan.allPagePixels : pixels * uint64_t(std::max(plan.pagesRendered, 1));
    const uint64_t bytes = allPixels > (uint64_t(1) << 60) ? UINT64_MAX : allPixels * (plan.cmyk ? 4u : 3u);
    if (memoryLimit > 0 && (pixels > (uint64_t(1) << 50) || bytes > uint64_t(memoryLimit)))
        return kErrRasterMemoryLimit;
    return kErrNone;
}

// Puts "-llx -lly translate" before the copy: the file is moved aside, the line written
// in its place and the moved file appended. A failed move leaves the copy as it is.
void PrependTranslate(const std::wstring& copyNative, const Box& box)
{
    const std::wstring aside = copyNative + L"_";
    const std::string from = oxsdk::ToUtf8(copyNative);
    const std::string to = oxsdk::ToUtf8(aside);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        oxsdk::LogErrorf(L"Could not rename '%ls' to '%ls' - translate not applied (err=%d)", copyNative.c_str(),
                         aside.c_str(), errno);
        return;
    }
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Util::BaseException(L"Write failed for file: %ls.", copyNative.c_str());
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%g %g translate\n", -box.llx, -box.lly);
    const bool written = ::write(fd, line, size_t(length)) == length;
    ::close(fd);
    std::wstring message;
    if (!written || oxsdk::CuAppendFile(copyNative.c_str(), aside.c_str(), &message) != kErrNone) {
        ::unlink(to.c_str());
        throw Util::BaseException(L"%ls", message.empty() ? L"Write failed for file." : message.c_str());
    }
    ::unlink(to.c_str());
}

// The first line Ghostscript wrote, for the log.
std::string FirstLine(Util::Stream* stream)
{
    if (!stream)
        return {};
    std::string text;
    char block[4096];
    for (size_t got; text.size() < 65536 && (got = stream->Read(block, sizeof block)) > 0;)
        text.append(block, got);
    size_t start = text.find_first_not_of(" \r\n\t");
    if (start == std::string::npos)
        return {};
    return text.substr(start, std::min(text.find_first_of("\r\n", start), start + 400) - start);
}

int Fail(PipeContext* context, const std::wstring& detail)
{
    oxsdk::LogErrorf(L"Shadeview: %ls: %ls", kRenderFailed, detail.c_str());
    return oxsdk::SetContextError(context, -1, kRenderFailed);
}

// Ghostscript wrote a file past the bytes a program may write: it renders more than the
// document declared (a page flood), so the read fails as a raster past its memory limit.
int OutputBudgetPassed(PipeContext* context)
{
    const wchar_t* message = L"Ghostscript's output passed local.ProgramOutputBudget; the rendering was ended";
    oxsdk::LogErrorf(L"Shadeview: %ls", message);
    return oxsdk::SetContextError(context, kErrRasterMemoryLimit, message);
}

// Ghostscript took more memory than a program may, or said it was refused memory
// (VMerror): the document allocates without end (a loop of strings), so the read fails
// as a raster past its memory limit.
int MemoryBudgetPassed(PipeContext* context)
{
    const wchar_t* message = L"Ghostscript's memory passed local.ProgramMemoryBudget; the rendering was ended";
    oxsdk::LogErrorf(L"Shadeview: %ls", message);
    return oxsdk::SetContextError(context, kErrRasterMemoryLimit, message);
}

// Ghostscript ended with an error: a refused allocation (VMerror) is the memory budget's,
// anything else a failed rendering with its first line for the log.
int FailedExit(PipeContext* context, Util::ChildProcess& child, int exit)
{
    std::string line = FirstLine(child.GetStdOut());
    if (line.empty())
        line = FirstLine(child.GetStdErr());
    if (line.find("/VMerror") != std::string::npos)
        return MemoryBudgetPassed(context);
    return Fail(context, L"exit code " + std::to_wstring(exit) + L", " + oxsdk::FromUtf8(line));
}

// Runs Ghostscript; 0 when it ended well.
int RunGhostscript(PipeContext* context, const std::vector<std::wstring>& arguments, int timeout,
                   const Util::ChildAccess& access)
{
    std::vector<std::wstring> rest(arguments.begin() + 1, arguments.end());
    std::unique_ptr<Util::ChildProcess> child;
    try {
        child = std::make_unique<Util::ChildProcessPosix>(Util::ChildProcess::kStdOut | Util::ChildProcess::kStdErr,
                                                          arguments[0], rest, std::vector<std::wstring>{}, access);
    } catch (const Util::BaseException& e) {
        return Fail(context, e.GetMessageText());
    }
    const int exit = child->Wait(timeout);
    if (exit == Util::ChildProcess::kTimedOut)
        return Fail(context, L"it did not finish in time");
    if (exit == Util::ChildProcess::kOutputBudgetPassed)
        return OutputBudgetPassed(context);
    if (exit == Util::ChildProcess::kMemoryBudgetPassed)
        return MemoryBudgetPassed(context);
    return exit != 0 ? FailedExit(context, *child, exit) : static_cast<int>(kErrNone);
}

// Ghostscript's page report of the PDF copy: the page count from the page tree itself and
// each page's boxes and turn, for documents whose pages differ or whose page tree the
// text pass cannot see (object streams). False when Ghostscript gives none (a version
// without the report, a document it cannot open); the read then goes on with the pass's facts.
bool ReadPdfPageInfo(const std::wstring& program, const std::vector<std::wstring>& gsOpts, int copy, int timeout,
                     PdfPageInfo* info)
{
    std::vector<std::wstring> arguments = {L"-dSAFER", L"-q", L"-dBATCH", L"-dNOPAUSE", L"-dNODISPLAY", L"-dPDFINFO"};
    // Only the options that open the document; a device or its settings have no place here.
    for (const std::wstring& option : gsOpts)
        if (option.rfind(L"-sPDFPassword=", 0) == 0)
            arguments.push_back(option);
    arguments.push_back(Util::ChildProcess::OpenedFileArgument(0));
    std::unique_ptr<Util::ChildProcess> child;
    try {
        // The report reads the copy alone and writes nothing.
        const Util::ChildAccess access = Util::GhostscriptAccess(copy);
        child = std::make_unique<Util::ChildProcessPosix>(Util::ChildProcess::kStdOut | Util::ChildProcess::kStdErr,
                                                          program, arguments, std::vector<std::wstring>{}, access);
    } catch (const Util::BaseException& e) {
        oxsdk::LogErrorf(L"Shadeview: no page report: %ls", e.GetMessageText());
        return false;
    }
    if (child->Wait(timeout) != 0)
        return false;
    std::string report;
    if (Util::Stream* stream = child->GetStdErr()) {
        char block[65536];
        for (size_t got; (got = stream->Read(block, sizeof block)) > 0;)
            report.append(block, got);
    }
    return ParsePdfInfo(report, info);
}

// A folder of this read's own under temp:, made exclusively and closed to others, for the
// pages Ghostscript writes one file each; gone with everything in it when the read ends.
// Each run of Ghostscript names its files apart (page k of run r is "<r>p<k>"), so a run
// never writes over a page of an earlier one the packer is still reading.
struct PageFolder {
    std::wstring virtualPath;
    std::wstring nativePath;
    bool cmyk = false;
    bool made = false;
    int run = 0;
    ~PageFolder()
    {
        if (made)
            oxsdk::CuRemoveDirectory(nativePath, true);
    }
    int Make()
    {
        virtualPath = oxsdk::MakeTempName(L"");
        nativePath = NativePathOf(virtualPath);
        if (nativePath.empty() || ::mkdir(oxsdk::ToUtf8(nativePath).c_str(), 0700) != 0)
            return kErrCantOpenFile;
        made = true;
        return kErrNone;
    }
    std::wstring Prefix() const { return nativePath + L"/" + std::to_wstring(run) + L"p"; }
    std::string File(int page) const { return oxsdk::ToUtf8(PageFileName(Prefix(), page, cmyk)); }
    bool Has(int page) const
    {
        struct stat facts {};
        return ::lstat(File(page).c_str(), &facts) == 0;
    }
    // The page file's bytes (0 when it is gone).
    uint64_t Bytes(int page) const
    {
        struct stat facts {};
        return ::lstat(File(page).c_str(), &facts) == 0 ? uint64_t(facts.st_size) : 0;
    }
    // A page read or not wanted leaves at once, so the folder never holds the whole document.
    void Drop(int page) const { ::unlink(File(page).c_str()); }
    // The files of this run from page on, once the run is ended.
    void DropFrom(int page) const
    {
        for (; Has(page) || Has(page + 1); ++page)
            Drop(page);
    }
};

// The raster's whole memory as rows of 4-byte pixels, through a read-write window on it.
int PixelRows(Raster* raster, int width, int height, oxsdk::RasterSegHolder* segment, RasterSegInfo* window,
              uint8_t** first)
{
    constexpr int kReadWrite = 0x03;
    int code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegNew, raster, kReadWrite, 0, &segment->reset());
    if (code != kErrNone || !*segment)
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    RasterRect rect{0, 0, width, height};
    *window = RasterSegInfo{};
    window->size = sizeof *window;
    *first = nullptr;
    code = oxsdk::CallForCode(&OxSDK_RasterSuite::SegGetRect, segment->get(), &rect, window, first);
    if (code != kErrNone || !*first)
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    return kErrNone;
}

// A raster for the next page, made while Ghostscript renders it with its memory written
// once: the kernel clears fresh pages as they are first touched, which otherwise happens
// after the page file is whole (for a lone page, after Ghostscript ended). Its size is the
// last page's once one was read.
struct ReadyRaster {
    oxsdk::RasterHolder raster;
    int width = 0;
    int height = 0;
    bool cmyk = false;

    // Quietly nothing when the raster cannot be had: the page then gets its own.
    void Make(int pageWidth, int pageHeight, bool pageCmyk)
    {
        raster.reset();
        if (pageWidth <= 0 || pageHeight <= 0)
            return;
        if (oxsdk::CallForCode(&OxSDK_RasterSuite::New, pageWidth, pageHeight,
                               int(pageCmyk ? kRasterTypeCMYK32 : kRasterTypeRGB24), &raster.reset()) != kErrNone) {
            raster.reset();
            return;
        }
        oxsdk::RasterSegHolder segment;
        RasterSegInfo window{};
        uint8_t* first = nullptr;
        if (!raster ||
            PixelRows(raster.get(), pageWidth, pageHeight, std::addressof(segment), &window, &first) != kErrNone) {
            raster.reset();
            return;
        }
        for (int y = 0; y < pageHeight; ++y)
            std::memset(first + int64_t(window.rowStep) * y, 0, size_t(pageWidth) * 4);
        width = pageWidth;
        height = pageHeight;
        cmyk = pageCmyk;
    }
};

// The header of a page file Ghostscript has closed, checked against the file's size: 0, or
// 6 for a file that is not one whole page.
int ReadWholePageHeader(int fd, RawPageHeader* header)
{
    struct stat facts {};
    char head[kRawPageHeaderLimit];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || got <= 0 ||
        !ParseRawPageHeader(std::string_view(head, size_t(got)), header))
        return kErrFileMangled;
    const uint64_t rowBytes = uint64_t(header->width) * uint64_t(header->channels);
    const uint64_t pixelBytes = rowBytes * uint64_t(header->height); // sides below 2^31: no overflow
    return uint64_t(facts.st_size) == header->headerBytes + pixelBytes ? static_cast<int>(kErrNone)
                                                                       : static_cast<int>(kErrFileMangled);
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// A new raster of the host's for a page (the host holds its size to the raster limits).
int NewPageRaster(const RawPageHeader& header, oxsdk::RasterHolder* raster)
{
    const int code =
        oxsdk::CallForCode(&OxSDK_RasterSuite::New, header.width, header.height,
                           int(header.channels == 4 ? kRasterTypeCMYK32 : kRasterTypeRGB24), &raster->reset());
    if (code != kErrNone || !*raster)
        return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
    return kErrNone;
}

// One page file of Ghostscript's raw devices into a new raster, the ready raster when it
// has the page's size and model. 6 for a file that is not one whole page; its pixel bytes
// in *bytes.
int LoadRawPage(const std::string& file, PipeObj** out, uint64_t* bytes, ReadyRaster* ready)
{
    *out = nullptr;
    const int fd = oxsdk::OpenPlainFile(file);
    if (fd < 0)
        return kErrCantOpenFile;
    FileCloser closer{fd};
    RawPageHeader header;
    if (int code = ReadWholePageHeader(fd, &header); code != kErrNone)
        return code;
    const uint64_t rowBytes = uint64_t(header.width) * uint64_t(header.channels);
    *bytes = rowBytes * uint64_t(header.height);
    const bool cmyk = header.channels == 4;
    oxsdk::RasterHolder raster;
    if (ready && ready->raster && ready->width == header.width && ready->height == header.height &&
        ready->cmyk == cmyk) {
        *&raster = ready->raster.release();
    } else {
        if (ready) {
            ready->raster.reset(); // its memory goes before the page's is taken
            ready->width = header.width;
            ready->height = header.height;
        }
        if (int code = NewPageRaster(header, std::addressof(raster)); code != kErrNone)
            return code;
    }
    {
        oxsdk::RasterSegHolder segment;
        RasterSegInfo window{};
        uint8_t* first = nullptr;
        if (int code = PixelRows(raster.get(), header.width, header.height, std::addressof(segment), &window, &first);
            code != kErrNone)
            return code;
        // The file's rows are read straight into the raster, a block of about 1 MiB at a
        // time, and turned into its pixels in place: no buffer of their own.
        const uint64_t pixelRow = uint64_t(header.width) * 4u;
        const bool packed = window.rowStep == int64_t(pixelRow);
        const int rowsABlock = packed ? int(std::max<uint64_t>(1, (uint64_t(1) << 20) / pixelRow)) : 1;
        off_t at = off_t(header.headerBytes);
        for (int y = 0; y < header.height;) {
            const int rows = std::min(rowsABlock, header.height - y);
            const size_t pixels = size_t(header.width) * size_t(rows);
            uint8_t* room = first + int64_t(window.rowStep) * y;
            const size_t want = size_t(rowBytes) * size_t(rows);
            uint8_t* in = room + (pixels * 4 - want);
            for (size_t have = 0; have < want;) {
                const ssize_t n = ::pread(fd, in + have, want - have, at + off_t(have));
                if (n <= 0)
                    return kErrFileMangled;
                have += size_t(n);
            }
            at += off_t(want);
            y += rows;
            SpreadPixels(room, in, pixels, cmyk);
        }
    }
    *out = oxsdk::AsPipeObj(raster.release());
    return kErrNone;
}

// A page left packed until its pixels are first wanted: the raster's memory is taken now
// (the raster limits count the page as it will be) but not touched, and the fill unpacks
// the page into it once packing is done (LoadedPages::Defer).
int PackRawPage(const std::string& file, PagePacker& packer, PipeObj** out, uint64_t* bytes,
                std::shared_ptr<PackedPage>* packed)
{
    *out = nullptr;
    const int fd = oxsdk::OpenPlainFile(file);
    if (fd < 0)
        return kErrCantOpenFile;
    FileCloser closer{fd};
    RawPageHeader header;
    if (int code = ReadWholePageHeader(fd, &header); code != kErrNone)
        return code;
    *bytes = uint64_t(header.width) * uint64_t(header.channels) * uint64_t(header.height);
    oxsdk::RasterHolder raster;
    if (int code = NewPageRaster(header, std::addressof(raster)); code != kErrNone)
        return code;
    *packed = packer.Add(file, header);
    *out = oxsdk::AsPipeObj(raster.release());
    return kErrNone;
}

// The limits a page's header already shows, while Ghostscript is still writing its rows:
// one page's pixels, and its bytes beside the pages kept. 0 while the header is not whole
// (*known false); 70 or 71 past a limit, as for a page declared before rendering.
int CheckPageHeader(const std::string& file, uint64_t keptBytes, int64_t memoryLimit, bool* known)
{
    *known = false;
    const int fd = oxsdk::OpenPlainFile(file);
    if (fd < 0)
        return kErrNone;
    char head[kRawPageHeaderLimit];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    RawPageHeader header;
    if (got <= 0 || !ParseRawPageHeader(std::string_view(head, size_t(got)), &header))
        return kErrNone;
    *known = true;
    const uint64_t pixels = uint64_t(header.width) * uint64_t(header.height);
    const int64_t pixelLimit = SettingCount(L"global.MaxRasterPixels", 0);
    if (pixelLimit > 0 && pixels > uint64_t(pixelLimit))
        return kErrRasterPixelLimit;
    if (memoryLimit > 0 && keptBytes + pixels * uint64_t(header.channels) > uint64_t(memoryLimit))
        return kErrRasterMemoryLimit;
    return kErrNone;
}

// A packed page's fill, which the host runs when the page's pixels are first wanted, on
// any thread. Its memory is the only thing that can fail it; the host then marks the
// page's pixels failed, and a command reading them answers with the code.
struct PendingPage {
    std::shared_ptr<PackedPage> packed;

    static int Fill(void* user, uint8_t* firstRow, ptrdiff_t rowStep)
    {
        const int code = UnpackPage(*static_cast<PendingPage*>(user)->packed, firstRow, rowStep);
        if (code != kErrNone)
            oxsdk::LogErrorf(L"Shadeview: a page of %dx%d pixels could not be unpacked (code %d)",
                             static_cast<PendingPage*>(user)->packed->header.width,
                             static_cast<PendingPage*>(user)->packed->header.height, code);
        return code;
    }
    static void Release(void* user) { delete static_cast<PendingPage*>(user); }
};

// Leaves the page's pixels to its packed rows, or unpacks them now when the host cannot
// fill pixels later.
int DeferPage(PipeObj* page, const std::shared_ptr<PackedPage>& packed)
{
    auto* raster = reinterpret_cast<Raster*>(page);
    if (oxsdk::SuiteRecord<OxSDK_PixelFillSuite>()) {
        auto pending = std::make_unique<PendingPage>();
        pending->packed = packed;
        const RasterPixelFill fill{pending.get(), PendingPage::Fill, PendingPage::Release};
        // The host takes the fill, also when it refuses it.
        const int code = oxsdk::CallForCode(&OxSDK_PixelFillSuite::Defer, raster, &fill);
        pending.release();
        if (code == kErrNone)
            return kErrNone;
    }
    oxsdk::RasterSegHolder segment;
    RasterSegInfo window{};
    uint8_t* first = nullptr;
    const RawPageHeader& header = packed->header;
    if (int code = PixelRows(raster, header.width, header.height, std::addressof(segment), &window, &first);
        code != kErrNone)
        return code;
    return UnpackPage(*packed, first, ptrdiff_t(window.rowStep));
}

// Loaded pages by their output number, disposed unless handed over; the packed ones wait
// for their packing to end before their pixels are left to it.
struct LoadedPages {
    std::map<int, PipeObj*> pages;
    std::map<int, std::shared_ptr<PackedPage>> packed;
    ~LoadedPages()
    {
        for (auto& [number, page] : pages)
            oxsdk::DisposePipeObject(&page);
    }
    // Once every page is packed: 0, or the first failure's code.
    int Defer(PagePacker& packer)
    {
        if (packed.empty())
            return kErrNone;
        if (int code = packer.Finish(); code != kErrNone)
            return code;
        for (auto& [number, page] : packed)
            if (int code = DeferPage(pages.at(number), page); code != kErrNone)
                return code;
        packed.clear();
        return kErrNone;
    }
};

// The pages as the read's object, in the order asked (a page asked twice is cloned): one
// page alone, several as a track named "main", as the TIFF reader gives a file of pages.
int HandOver(PipeContext* context, LoadedPages& loaded, const std::vector<int>& order)
{
    std::vector<PipeObj*> frames;
    auto dispose = [&frames] {
        for (PipeObj*& frame : frames)
            oxsdk::DisposePipeObject(&frame);
    };
    for (size_t i = 0; i < order.size(); ++i) {
        PipeObj*& page = loaded.pages[order[i]];
        const bool againLater = std::find(order.begin() + ptrdiff_t(i) + 1, order.end(), order[i]) != order.end();
        PipeObj* frame = againLater ? oxsdk::CallForValue(&OxSDK_PipeObjSuite::Clone, nullptr, page) : page;
        if (!frame) {
            dispose();
            return kErrInsufficientMemory;
        }
        if (!againLater)
            page = nullptr;
        frames.push_back(frame);
    }
    PipeObj* object = nullptr;
    if (frames.size() == 1) {
        object = frames.front();
        frames.clear();
    } else {
        Track* track = nullptr;
        int code = oxsdk::CallForCode(&OxSDK_TrackSuite::New, &track, int(kPipeObjRaster), L"main");
        if (code != kErrNone || !track) {
            dispose();
            return code != kErrNone ? code : static_cast<int>(kErrInsufficientMemory);
        }
        object = oxsdk::AsPipeObj(track);
        for (size_t i = 0; i < frames.size(); ++i) {
            code = oxsdk::AppendTrackFrame(track, frames[i]);
            if (code != kErrNone) {
                // The track owns the frames it took.
                frames.erase(frames.begin(), frames.begin() + ptrdiff_t(i));
                dispose();
                oxsdk::DisposePipeObject(&object);
                return code;
            }
        }
        frames.clear();
    }
    oxsdk::DisposePipeObject(&context->target);
    context->target = object;
    return kErrNone;
}

// Whether Ghostscript has written all of a page file its header declares.
bool PageFileWhole(const std::string& file)
{
    const int fd = oxsdk::OpenPlainFile(file);
    if (fd < 0)
        return false;
    FileCloser closer{fd};
    RawPageHeader header;
    return ReadWholePageHeader(fd, &header) == kErrNone;
}

// The pages a read renders: the stretches of pages Ghostscript renders, each page by its
// number in the document, and the pages kept in the order of the frames (empty: every page
// rendered, in order).
struct PagesToRender {
    std::vector<PageRange> stretches;
    std::vector<int> wanted;
};

// Runs Ghostscript writing a file a page into the folder and loads each page asked for
// while the later ones render: page k is whole once page k+1 exists (Ghostscript closes a
// page's file before it opens the next), Ghostscript ended well, or it is the run's last
// page and its file holds every row its header declares; Ghostscript is then ended, not
// left to read the rest of the document. A failed or late Ghostscript, or a page that does
// not load, fails the whole read; Ghostscript's group goes with the process object on every
// path. Each stretch of pages is rendered in runs whose output stays within
// local.ProgramOutputBudget: a run of a known end takes as many pages as fit at the last
// page's size, and a run whose next page would pass the budget is ended there and the next
// run starts at that page; a run ended for the budget keeps every page it finished and the
// next run starts after them; only a page that alone passes it fails the read. The pages
// kept are held to the raster memory limit as they come, whatever the document declared. While
// Ghostscript renders, a raster waits ready for the next page loaded: a run's first page at
// the last page's size (at first the planned one), a later one while the document's own
// count (expected, 0 when unknown) says more follow. Of several frames only the first is
// loaded so; the others are packed and their rasters' memory left untouched until wanted.
struct ExpectedPages {
    int width = 0;
    int height = 0;
    bool cmyk = false;
    int count = 0;
};

using RunArguments = std::function<std::vector<std::wstring>(const PageRange& pages, const std::wstring& prefix)>;

int RenderAndLoadPages(PipeContext* context, const RunArguments& arguments, int timeout, PageFolder& folder,
                       const PagesToRender& toRender, const ExpectedPages& expected, const Util::ChildAccess& access)
{
    const int64_t bound = timeout > 0 ? timeout : SettingCount(L"global.MaximumExecutionTime", 0);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bound);
    const std::vector<int>& wanted = toRender.wanted;
    auto isWanted = [&wanted](int page) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), page) != wanted.end();
    };
    const int64_t budget = SettingCount(L"local.ProgramOutputBudget", Util::ChildProcess::kDefaultOutputBudget);
    const int64_t memoryLimit = RasterMemoryLimit();
    uint64_t keptBytes = 0;
    // The first frame is loaded as it comes (it is what a script uses first); the others of a
    // read of several frames are kept packed until they are wanted.
    const int firstFrame = !wanted.empty()              ? wanted.front()
                           : toRender.stretches.empty() ? 1
                                                        : toRender.stretches.front().first;
    const bool severalFrames = wanted.size() != 1;
    auto packs = [&](int page) { return severalFrames && page != firstFrame; };
    LoadedPages loaded;
    // Its threads end before the pages go, and before the caller removes the page folder.
    PagePacker packer;
    ReadyRaster ready;
    int readyFor = 0;      // the page the ready raster was made for
    int headerChecked = 0; // the last page whose header was held to the limits
    int lastWidth = expected.width, lastHeight = expected.height;
    for (const PageRange& stretch : toRender.stretches) {
        for (int start = stretch.first;;) {
            const uint64_t pageBytes =
                uint64_t(std::max(lastWidth, 1)) * uint64_t(std::max(lastHeight, 1)) * (expected.cmyk ? 4u : 3u) +
                kRawPageHeaderLimit;
            const PageRange run{start, RunLastPage(start, stretch.last, budget, pageBytes)};
            ++folder.run;
            const std::vector<std::wstring> words = arguments(run, folder.Prefix());
            std::vector<std::wstring> rest(words.begin() + 1, words.end());
            std::unique_ptr<Util::ChildProcess> child;
            try {
                child =
                    std::make_unique<Util::ChildProcessPosix>(Util::ChildProcess::kStdOut | Util::ChildProcess::kStdErr,
                                                              words[0], rest, std::vector<std::wstring>{}, access);
            } catch (const Util::BaseException& e) {
                return Fail(context, e.GetMessageText());
            }
            uint64_t runBytes = 0;
            int next = 1;      // the run's first page file not yet looked at
            int restartAt = 0; // the page the next run starts at, the budget's worth rendered
            bool tookLast = false;
            bool ended = false;
            while (!restartAt && !tookLast) {
                const int exit = child->Poll(10);
                ended = exit != Util::ChildProcess::kRunning;
                // Ended for the output budget: its page files stay, the last one perhaps cut
                // short, and every whole one is taken before the next run starts after them.
                const bool cut = exit == Util::ChildProcess::kOutputBudgetPassed;
                if (exit == Util::ChildProcess::kMemoryBudgetPassed)
                    return MemoryBudgetPassed(context);
                if (ended && exit != 0 && !cut)
                    return FailedExit(context, *child, exit);
                for (;; ++next) {
                    const int page = start + next - 1;
                    const bool whole = ended && !cut ? folder.Has(next)
                                                     : folder.Has(next + 1) || ((cut || page == run.last) &&
                                                                                PageFileWhole(folder.File(next)));
                    if (!whole)
                        break;
                    const uint64_t bytes = folder.Bytes(next);
                    if (budget > 0 && runBytes + bytes > uint64_t(budget)) {
                        if (next == 1)
                            return OutputBudgetPassed(context);
                        restartAt = page;
                        break;
                    }
                    runBytes += bytes;
                    if (!isWanted(page) || loaded.pages.count(page)) {
                        folder.Drop(next);
                    } else {
                        PipeObj* object = nullptr;
                        uint64_t objectBytes = 0;
                        std::shared_ptr<PackedPage> packed;
                        const int code = packs(page)
                                             ? PackRawPage(folder.File(next), packer, &object, &objectBytes, &packed)
                                             : LoadRawPage(folder.File(next), &object, &objectBytes, &ready);
                        if (code != kErrNone) {
                            oxsdk::DisposePipeObject(&object);
                            return code;
                        }
                        loaded.pages[page] = object;
                        if (packed) {
                            loaded.packed[page] = packed; // the packer removes the file once read
                            lastWidth = packed->header.width;
                            lastHeight = packed->header.height;
                        } else {
                            folder.Drop(next);
                            lastWidth = ready.width;
                            lastHeight = ready.height;
                        }
                        keptBytes += objectBytes;
                        if (memoryLimit > 0 && keptBytes > uint64_t(memoryLimit))
                            return oxsdk::SetContextError(
                                context, kErrRasterMemoryLimit,
                                L"Shadeview: the rendered pages passed local.MaxRasterMemory");
                    }
                    if (page == run.last) {
                        tookLast = true;
                        ++next;
                        break;
                    }
                }
                if (cut && !restartAt && !tookLast) {
                    // Only a page that alone passes the budget fails the read.
                    if (next == 1)
                        return OutputBudgetPassed(context);
                    restartAt = start + next - 1;
                }
                if (ended || restartAt || tookLast)
                    break;
                const int page = start + next - 1;
                // A huge page is refused at its header, not after Ghostscript wrote its rows.
                if (headerChecked < page && isWanted(page) && folder.Has(next)) {
                    bool known = false;
                    if (int code = CheckPageHeader(folder.File(next), keptBytes, memoryLimit, &known); code != kErrNone)
                        return code;
                    if (known)
                        headerChecked = page;
                }
                if (readyFor < page && isWanted(page) && !packs(page) && !loaded.pages.count(page) &&
                    (next == 1 || page <= expected.count)) {
                    ready.Make(lastWidth, lastHeight, expected.cmyk);
                    readyFor = page;
                }
                if (bound > 0 && Clock::now() >= deadline)
                    return Fail(context, L"it did not finish in time"); // the child's group goes with it
            }
            child.reset(); // a run ended early takes its process group along
            folder.DropFrom(next);
            if (restartAt) {
                start = restartAt;
                continue;
            }
            // A stretch ends with its last page, or where the document ended.
            if (tookLast && run.last != stretch.last)
                start = run.last + 1;
            else
                break;
            if (bound > 0 && Clock::now() >= deadline)
                return Fail(context, L"it did not finish in time");
        }
    }
    if (loaded.pages.empty())
        return Fail(context, L"no output");
    std::vector<int> order = wanted;
    if (order.empty())
        for (const auto& [number, page] : loaded.pages)
            order.push_back(number);
    for (int page : order)
        if (!loaded.pages.count(page))
            return oxsdk::SetContextError(context, kErrNoMedia,
                                          (L"Shadeview: page " + std::to_wstring(page) + L" was not rendered").c_str());
    if (int code = loaded.Defer(packer); code != kErrNone)
        return code;
    return HandOver(context, loaded, order);
}

// Copies the rendered TIFF to the kept name, through the host's file functions.
int KeepTiff(const std::wstring& tiff, const GsReadOptions& options, bool cmyk)
{
    HostText qualified;
    qualified.text = oxsdk::CallForValue(&OxSDK_FileSysSuite::QualifyPath, nullptr,
                                         options.intermediateFileName.c_str(), L"write", false);
    std::wstring target = qualified.str();
    if (target.empty())
        return kErrParameterBad;
    auto endsTif = [&target] {
        if (target.size() < 4)
            return false;
        std::wstring end = target.substr(target.size() - 4);
        for (wchar_t& c : end)
            c = static_cast<wchar_t>(std::towlower(c));
        return end == L".tif";
    };
    if (!cmyk && !endsTif())
        target += L".tif";
    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    if (!piff)
        return kErrInterfaceNotAvailable;
    oxsdk::PiffFileHolder in, out;
    if (int code = piff->Open(&in, tiff.c_str(), L"r"); code != kErrNone)
        return code;
    if (int code = piff->MakeParentDirs(target.c_str()); code != kErrNone)
        return code;
    if (int code = piff->Open(&out, target.c_str(), L"w"); code != kErrNone)
        return code;
    auto block = std::make_unique<char[]>(65536);
    for (size_t got; (got = piff->Read(block.get(), 1, 65536, in.get())) > 0;)
        if (piff->Write(block.get(), 1, got, out.get()) != got)
            return kErrDiskFull;
    return piff->Close(out.release());
}

// Attaches the document's embedded profile to the loaded object through the colour
// management suite: 6 when the text does not decode into a profile. A CMYK profile stays
// off an RGB rendering, whose pixels it does not describe.
int AttachEmbeddedProfile(PipeObj* object, const DocumentFacts& facts, bool cmykOutput)
{
    // The pages were read from Ghostscript's files, whose reader attaches the profile
    // Ghostscript rendered with: the picture carries the document's own profile or none.
    oxsdk::CallForCode(&OxSDK_PipeObjSuite::SetAttachment, object, L"colorprofile", nullptr, nullptr, nullptr);
    const OxSDK_HuekeeperSuite* huekeeper = oxsdk::SuiteRecord<OxSDK_HuekeeperSuite>();
    if (facts.iccText.empty() || !huekeeper)
        return kErrNone;
    std::vector<uint8_t> bytes;
    const bool decoded = facts.iccHex ? DecodeHex(facts.iccText, &bytes) : DecodeAscii85(facts.iccText, &bytes);
    if (!decoded || bytes.empty() || bytes.size() > UINT32_MAX)
        return kErrFileMangled;
    ProfileHandle* profile = huekeeper->OpenProfileFromMemory(bytes.data(), uint32_t(bytes.size()));
    if (!profile)
        return kErrFileMangled;
    int code = kErrNone;
    if (huekeeper->GetColorSpace(profile) != kColorSpaceCMYK || cmykOutput)
        code = huekeeper->SetEmbeddedProfile(object, profile);
    huekeeper->ReleaseProfile(profile);
    return code;
}

// The loaded pages turned (when Ghostscript did not), given the resolution and the profile.
int FinishObject(PipeContext* context, const DocumentFacts& facts, const RenderPlan& plan, double version)
{
    if (facts.rotation != 0 && version < 8.5) {
        const std::wstring rotate = L"rotate angle=" + std::to_wstring(facts.rotation);
        if (int code = oxsdk::ExecutePipeCommand(&context->target, rotate.c_str()); code != kErrNone)
            return code;
    }
    const std::wstring resolution = L"setResolution dpi=" + std::to_wstring(plan.resolution);
    if (int code = oxsdk::ExecutePipeCommand(&context->target, resolution.c_str()); code != kErrNone)
        return code;
    return AttachEmbeddedProfile(context->target, facts, plan.cmyk);
}

// The document Ghostscript reads, opened by this process: as given (a link the caller
// named is followed), or a copy this read made as a plain file only. -1 when it is no plain
// file.
struct HandedDocument {
    HandedDocument(const std::wstring& native, bool copy)
    {
        const std::string path = oxsdk::ToUtf8(native);
        fd = copy ? oxsdk::OpenPlainFile(path) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat facts {};
        if (fd >= 0 && (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HandedDocument()
    {
        if (fd >= 0)
            ::close(fd);
    }
    HandedDocument(const HandedDocument&) = delete;
    HandedDocument& operator=(const HandedDocument&) = delete;
    int fd = -1;
};

void LogCommand(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    for (const std::wstring& argument : arguments)
        line += (line.empty() ? L"" : L" ") + argument;
    oxsdk::LogStatusf(L"%ls", line.c_str());
}

int Render(PipeContext* context, const wchar_t* nativePath, GsReadOptions& options)
{
    ParamSet* set = context->params;
    const std::wstring program = oxsdk::GetPropertyString(L"paths.ghostscript.execpath")
                                     ? oxsdk::GetPropertyString(L"paths.ghostscript.execpath")
                                     : L"";
    if (program.empty())
        return kErrCommandNotFound;
    CollectVersion();
    const wchar_t* versionText = oxsdk::GetPropertyString(L"local.ghostscript.version");
    const double version = versionText && *versionText ? std::wcstod(versionText, nullptr) : 0;
    options.ghostscriptTurns = version >= 8.5;
    std::vector<std::wstring> gsOpts;
    std::wstring refused;
    if (!ScreenGhostscriptOptions(options.gsOpts, &gsOpts, &refused)) {
        const std::wstring message = L"Shadeview: the Ghostscript option '" + refused + L"' is not allowed";
        return oxsdk::SetContextError(context, kErrParameterBad, message.c_str());
    }

    const OxSDK_PiffSuite* piff = oxsdk::SuiteRecord<OxSDK_PiffSuite>();
    if (!piff)
        return kErrInterfaceNotAvailable;
    ReadFiles files;
    files.keepCopy = GetBool(set, L"ShowGSCommand");
    // Ghostscript reads the document where it is, unless the pass changes what it reads
    // (a DOS EPS's section, clipping turned off, a translate in front) or the copy is asked for.
    struct stat documentFacts {};
    bool direct = !files.keepCopy && !options.noClip &&
                  ::stat(oxsdk::ToUtf8(nativePath).c_str(), &documentFacts) == 0 && S_ISREG(documentFacts.st_mode);
    const GsReadOptions asked = options; // planning settles the page range into options
    DocumentFacts facts;
    RenderPlan plan;
    const PrePassOptions passOptions{options.noClip, options.useCropBox,
                                     oxsdk::SuiteRecord<OxSDK_HuekeeperSuite>() != nullptr};
    // The pass over the document into the copy, or into nothing while the read stays direct.
    auto pass = [&]() -> int {
        oxsdk::PiffFileHolder document;
        if (int code = piff->OpenNative(&document, nativePath, L"r"); code != kErrNone)
            return code;
        oxsdk::PiffFileHolder copy;
        if (!direct) {
            files.copy = oxsdk::MakeTempName(L"");
            if (int code = piff->MakeParentDirs(files.copy.c_str()); code != kErrNone)
                return code;
            if (int code = piff->Open(&copy, files.copy.c_str(), L"wb"); code != kErrNone)
                return code;
        }
        facts = DocumentFacts{};
        options = asked;
        OxSDK_PiffStream in(document.get());
        NullStream nowhere;
        std::unique_ptr<OxSDK_PiffStream> out;
        if (!direct)
            out = std::make_unique<OxSDK_PiffStream>(copy.get());
        Util::Stream& sink = direct ? static_cast<Util::Stream&>(nowhere) : *out;
        try {
            RunPrePass(in, piff->GetLength(document.get()), sink, passOptions, &facts);
        } catch (const PrePassError& error) {
            return error.message ? oxsdk::SetContextError(context, error.code, error.message) : error.code;
        }
        plan = PlanRender(options, facts);
        if (direct)
            return kErrNone;
        if (plan.translate)
            sink.Write("\nshowpage\n", 10);
        out.reset();
        return piff->Close(copy.release());
    };
    if (int code = pass(); code != kErrNone)
        return code;
    if (direct && (facts.dosSection || plan.translate)) {
        direct = false;
        if (int code = pass(); code != kErrNone)
            return code;
    }
    const std::wstring copyNative = direct ? std::wstring(nativePath) : NativePathOf(files.copy);
    if (plan.translate)
        PrependTranslate(copyNative, facts.pageBox);
    // Ghostscript reads the file opened here, whatever its name names by the time it runs:
    // the document as given, or this read's copy as a plain file. A command shown names the
    // document itself.
    const HandedDocument handed(copyNative, !direct);
    if (handed.fd < 0)
        return kErrCantOpenFile;
    const std::wstring handedName = Util::ChildProcess::OpenedFileArgument(0);

    if (facts.isPdf && options.mode == kModePdf && !asked.hasPageList) {
        // The whole document: no page report, the pages are counted as Ghostscript writes them.
        options = asked;
        options.pagesAsRendered = true;
        plan = PlanRender(options, facts);
    } else if (facts.isPdf && options.mode == kModePdf) {
        // A page list needs the count first: a page past the end means the last one.
        const auto started = std::chrono::steady_clock::now();
        facts.pdfInfoKnown = ReadPdfPageInfo(program, gsOpts, handed.fd, options.timeout, &facts.pdfInfo);
        if (facts.pdfInfoKnown) {
            options = asked;
            plan = PlanRender(options, facts);
        }
        // Timeout bounds the whole read: the rendering gets what the report left.
        if (options.timeout > 0) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            options.timeout = std::max(1, options.timeout - static_cast<int>(spent.count()));
        }
    }
    plan.pixelWidth = std::max<int64_t>(plan.pixelWidth, 1);
    plan.pixelHeight = std::max<int64_t>(plan.pixelHeight, 1);
    if (int code = CheckRasterLimits(plan); code != kErrNone)
        return code;

    if (options.intermediateFileName.empty()) {
        // Pages are loaded while Ghostscript renders the later ones, and only the pages asked
        // for are rendered: a PostScript read keeps the pages of its list, or the first.
        PageFolder folder;
        folder.cmyk = plan.cmyk;
        if (int code = folder.Make(); code != kErrNone)
            return code;
        PagesToRender toRender;
        if (options.mode == kModePdf) {
            // Ghostscript's page numbers of the PDF's rendered range, back to the document's.
            toRender.wanted = PdfPageFiles(options, plan);
            for (int& page : toRender.wanted)
                page += std::max(plan.firstPage, 1) - 1;
            toRender.stretches = toRender.wanted.empty()
                                     ? std::vector<PageRange>{{std::max(plan.firstPage, 1), plan.lastPage}}
                                     : PageStretches(toRender.wanted);
        } else {
            toRender.wanted = options.hasPageList ? PagesKept(options, plan) : std::vector<int>{1};
            toRender.stretches = PageStretches(toRender.wanted);
        }
        const RunArguments arguments = [&](const PageRange& pages, const std::wstring& prefix) {
            if (files.keepCopy)
                LogCommand(GhostscriptArguments(program, gsOpts, options, plan, prefix, copyNative, true, &pages));
            return GhostscriptArguments(program, gsOpts, options, plan, prefix, handedName, true, &pages);
        };
        // Ghostscript reads the document alone and writes the page folder alone.
        Util::ChildAccess access = Util::GhostscriptAccess(handed.fd, folder.nativePath);
        access.keepOutputPastBudget = true; // the read takes the whole pages; the folder goes with it
        // The page count the document gives: its own for an EPS, the report's, or the text's.
        const ExpectedPages expected{int(std::min<int64_t>(plan.pixelWidth, INT_MAX)),
                                     int(std::min<int64_t>(plan.pixelHeight, INT_MAX)), plan.cmyk,
                                     options.mode == kModeEps ? 1
                                     : plan.pageCount > 0     ? plan.pageCount
                                                              : facts.largestCount};
        if (int code = RenderAndLoadPages(context, arguments, options.timeout, folder, toRender, expected, access);
            code != kErrNone)
            return code;
        return FinishObject(context, facts, plan, version);
    }

    // Ghostscript writes only a file this read made, exclusively, under temp:.
    files.tiff = oxsdk::MakeTempName(L".tif");
    const std::wstring tiffNative = NativePathOf(files.tiff);
    const int placeholder =
        ::open(oxsdk::ToUtf8(tiffNative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0)
        return kErrCantOpenFile;
    ::close(placeholder);

    const std::vector<std::wstring> arguments =
        GhostscriptArguments(program, gsOpts, options, plan, tiffNative, handedName);
    if (files.keepCopy)
        LogCommand(GhostscriptArguments(program, gsOpts, options, plan, tiffNative, copyNative));
    if (int code = RunGhostscript(context, arguments, options.timeout, Util::GhostscriptAccess(handed.fd, tiffNative));
        code != kErrNone)
        return code;
    if (piff->GetSize(files.tiff.c_str()) <= 0)
        return Fail(context, L"no output");

    if (int code = oxsdk::ExecutePipeCommand(&context->target, LoadCommand(options, plan, files.tiff).c_str());
        code != kErrNone)
        return code;
    if (int code = FinishObject(context, facts, plan, version); code != kErrNone)
        return code;
    if (!options.intermediateFileName.empty())
        return KeepTiff(files.tiff, options, plan.cmyk);
    return kErrNone;
}

} // namespace

int ReadDocument(PipeContext* context, const wchar_t* nativePath, int mode)
{
    if (!context)
        return kErrParameterBad;
    std::wstring message;
    const int code = oxsdk::GuardCode(
        [&] {
            oxsdk::DisposePipeObject(&context->target);
            GsReadOptions options;
            options.timeout = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, context->params, L"Timeout");
            if (int code = ReadOptions(context, mode, &options); code != kErrNone)
                return code;
            return Render(context, nativePath, options);
        },
        &message);
    if (code != kErrNone) {
        if (!message.empty())
            oxsdk::SetContextError(context, code, message.c_str());
        oxsdk::DisposePipeObject(&context->target);
    }
    return code;
}

} // namespace shadeview
