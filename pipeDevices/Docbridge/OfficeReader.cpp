/*
 * Renders an office document in three stages: the document becomes a PDF, the PDF a TIFF, and a
 * load command opens the TIFF into the context's target. Read puts the stages in order, with one
 * WorkFolder holding the files that pass between them, and ReadOfficeDocument turns exceptions
 * into codes and clears the target on failure. When IntermediateFileName is given, the run ends
 * after the first stage and the PDF itself is the result. The page range in PageSettings is
 * settled against the PDF and then reused for the load command.
 */
#include "pipeDevices/Docbridge/OfficeReader.h"

#include "pipeDevices/Docbridge/OfficeWork.h"
#include "pipeDevices/Docbridge/PdfPages.h"
#include "sdk/glue/BaseException.h"
#include "sdk/glue/ChildProcess.h"
#include "sdk/glue/CommandText.h"
#include "sdk/glue/HostCalls.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/PlainFile.h"
#include "sdk/glue/ScriptGlue.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <unistd.h>

namespace docbridge {

namespace {

constexpr int kFileMangled = 6;
// The one code that makes SofficeToPdf end the office server before it tries again.
constexpr int kLockTimedOut = 64;
constexpr int kOutputTooLarge = 71; // a program wrote past local.ProgramOutputBudget

// A 0 in imageWidth, imageHeight or scale means not given, and CheckParams lets it pass. An empty
// intermediate means that pages are to be rendered.
struct ReadParams {
    int imageWidth = 0;
    int imageHeight = 0;
    PageSettings pages;
    bool grayscale = false;
    int brightness = 100;
    double scale = 0;
    std::wstring intermediate;
};

// The first of Pages, Page, Frame and Frames that holds a list sets the range.
void ReadPageRange(ParamSet* set, PageSettings* pages)
{
    auto getList = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::GetIntList);
    auto has = oxsdk::SuiteFunction(&OxSDK_PipeCmdSuite::HasParam);
    if (!getList || !has)
        return;
    for (const wchar_t* name : {L"Pages", L"Page", L"Frame", L"Frames"}) {
        if (!has(set, name))
            continue;
        const IntListValue* list = getList(set, name);
        if (!list)
            continue;
        // An empty list is an error and does not fall through to the next name.
        if (list->count <= 0)
            throw Util::BaseException(L"Invalid parameter \"%ls\".", name);
        const std::vector<int> values(list->values, list->values + list->count);
        // The list 1, 0 leaves the range as it was.
        if (values.size() == 2 && values[0] == 1 && values[1] == 0)
            return;
        // Only the outer bounds count: 7, 3, 5 becomes pages 3 to 7, with 4 and 6 included. The
        // first page is held to at most 1000000 and the last to at least 1.
        pages->firstPage = std::min(*std::min_element(values.begin(), values.end()), 1000000);
        pages->lastPage = std::max(*std::max_element(values.begin(), values.end()), 1);
        return;
    }
}

ReadParams ReadOfficeParams(PipeContext* context, int kind)
{
    ParamSet* set = context->params;
    ReadParams params;
    params.imageWidth = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"ImageWidth");
    params.imageHeight = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"ImageHeight");
    // Only the spreadsheet table declares DPI, so the other kinds keep the resolution PageSettings
    // starts with.
    if (kind == kSpreadsheet)
        params.pages.resolution = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 0, set, L"DPI");
    params.brightness = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetInt, 100, set, L"Brightness");
    const wchar_t* intermediate =
        oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetText, nullptr, set, L"IntermediateFileName");
    params.intermediate = intermediate ? intermediate : L"";
    if (oxsdk::CallForValue(&OxSDK_PipeCmdSuite::HasParam, uint8_t(0), set, L"Scale"))
        params.scale = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetFloatRelative, 0.0, set, L"Scale", 1.0);
    params.grayscale = oxsdk::CallForValue(&OxSDK_PipeCmdSuite::GetBool, uint8_t(0), set, L"Grayscale") != 0;
    if (kind != kDrawing)
        ReadPageRange(set, &params.pages);
    return params;
}

// Reports by throwing; GuardCode in ReadOfficeDocument turns that into a code and a message. It
// runs before any conversion, so a bad combination costs no LibreOffice start.
void CheckParams(const ReadParams& params, int kind)
{
    // A Scale of 0.05 is refused, while 0 passes because it stands for a missing parameter.
    if (kind == kSpreadsheet && params.scale != 0 && params.scale < 0.1)
        throw Util::BaseException(L"\"Scale\" parameter may not be less than %0.1f", 0.1);
    if ((kind == kText || kind == kDrawing) && params.imageWidth != 0 && params.imageHeight != 0)
        throw Util::BaseException(L"Both ImageWidth and ImageHeight may not be specified.");
}

// The soffice route up to the PDF: at most Retries + 1 conversions while the office
// fails (busy, crashed, no output); one when soffice says it cannot load the document,
// its reason then in *loadError, and none more once the run is being stopped (the stop
// ended soffice).
int SofficeToPdf(const WorkFolder& work, std::wstring* loadError)
{
    const int retries = oxsdk::OfficeSettingInt(L"local.OfficeServer.Retries", 10);
    int failed = 0;
    for (;;) {
        const int code = oxsdk::ConvertWithSoffice(work.DocumentNative(), work.FolderNative(), L"pdf", loadError);
        // A zero code is not enough: soffice can end without an error and still leave no PDF.
        if (code == 0 && oxsdk::IsPlainOutput(oxsdk::ToUtf8(work.PdfNative()), L"soffice"))
            return 0;
        // errno comes from the check just above, so no other call may be put between them. ENOENT
        // means that no PDF was written, which another run may mend.
        if (code == 0 && errno != ENOENT)
            return kFileMangled; // a link or the like where the PDF should be: no run mends that
        // These outcomes would come back on every run: the document does not load or a budget is
        // passed.
        if (!loadError->empty() || code == kOutputTooLarge || code == Util::ChildProcess::kMemoryBudgetPassed)
            return code;
        // The code can be 0 here when the PDF is missing, so a failure has to be put in its place.
        if (oxsdk::RunStopping())
            return code != 0 ? code : kFileMangled;
        if (code == kLockTimedOut)
            oxsdk::KillOfficeServer();
        // With the default of 10, failures one to ten lead to another try and the eleventh ends
        // the loop.
        if (++failed > retries) {
            if (code != 0)
                return code;
            oxsdk::LogErrorf(L"No PDF was generated, even though no errors occurred. Giving up.");
            return kFileMangled;
        }
        oxsdk::LogWarningf(L"Doc->PDF errored or didn't produce anything, retrying (%d).", failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// A program that wrote past local.ProgramOutputBudget: the read fails with the raster
// limit's code and says so.
int OutputTooLarge(PipeContext* context, const wchar_t* program)
{
    const std::wstring message =
        std::wstring(program) + L"'s output passed local.ProgramOutputBudget; the document's pages were not rendered";
    oxsdk::LogErrorf(L"%ls", message.c_str());
    return oxsdk::SetContextError(context, kOutputTooLarge, message.c_str());
}

// A program whose memory passed local.ProgramMemoryBudget: as one that wrote too much.
int MemoryTooLarge(PipeContext* context, const wchar_t* program)
{
    const std::wstring message =
        std::wstring(program) + L"'s memory passed local.ProgramMemoryBudget; the document's pages were not rendered";
    oxsdk::LogErrorf(L"%ls", message.c_str());
    return oxsdk::SetContextError(context, kOutputTooLarge, message.c_str());
}

// pages is changed in place: the caller needs the settled range for the load command, and a second
// attempt starts from it.
int PagesToTiff(const WorkFolder& work, const std::wstring& document, PageSettings& pages)
{
    std::unique_ptr<pdfconvert::Library> library = OpenLibrary();
    if (!library)
        return kFileMangled;
    PrepareLibrary(*library, pages);
    // Needs the finished PDF, and must come before the conversion, which takes its first and last
    // page from the result.
    if (const int code = SettlePageRange(work.PdfNative(), pages); code != 0)
        return code;
    const int code = ConvertPdfToTiff(*library, work.PdfNative(), work.TiffNative(), pages.firstPage, pages.lastPage);
    if (code != 0)
        oxsdk::LogErrorf(L"PDF engine failed with error %d, converting document %ls (%ls)", code, document.c_str(),
                         work.TiffVirtual().c_str());
    return code;
}

// The document to PDF by either route; a document soffice could not load ends the read
// with 6 and soffice's reason as its message.
int OfficeDocToPdf(PipeContext* context, const WorkFolder& work, int kind)
{
    std::wstring loadError;
    // kind matters only on the converter route, where it selects the export filter; soffice is
    // just asked for "pdf".
    const int code = oxsdk::OfficeSettingBool(L"local.OfficeServer.BatchMode", true)
                         ? SofficeToPdf(work, &loadError)
                         : Oo2pdfToFile(work.DocumentNative(), work.PdfNative(), FilterName(kind), &loadError);
    // Budget codes are handled before loadError, so their message is the one reported if both are
    // set.
    if (code == kOutputTooLarge)
        return OutputTooLarge(context, L"LibreOffice");
    if (code == Util::ChildProcess::kMemoryBudgetPassed)
        return MemoryTooLarge(context, L"LibreOffice");
    if (!loadError.empty())
        return oxsdk::SetContextError(context, kFileMangled,
                                      (L"The office suite could not load the document: " + loadError).c_str());
    return code;
}

int DisplayDocument(PipeContext* context, const std::wstring& tiff, const PageSettings& pages)
{
    wchar_t range[64] = L"";
    // A range whose last page lies before its first is left out of the command. Pages 2 to 5 at
    // 150 dpi add dpi=150 pages="2-5".
    if (pages.lastPage >= pages.firstPage)
        std::swprintf(range, 64, L" pages=\"%d-%d\"", pages.firstPage, pages.lastPage);
    // The path stands inside a quoted argument, so it has to be escaped first.
    const std::wstring command =
        L"load name=\"" + oxsdk::EscapeCommandText(tiff) + L"\" dpi=" + std::to_wstring(pages.resolution) + range;
    return oxsdk::ExecutePipeCommand(&context->target, command.c_str());
}

int Read(PipeContext* context, const wchar_t* nativePath, int kind, const wchar_t* logPrefix)
{
    ReadParams params = ReadOfficeParams(context, kind);
    CheckParams(params, kind);
    if (const int code = CheckOptionsAndFonts(); code != 0)
        return code;
    oxsdk::HostFile kept;
    const bool keep = !params.intermediate.empty();
    // Opened before the conversion, so that a target that cannot be written fails at once and not
    // after LibreOffice has run.
    if (keep) {
        if (const int code = kept.OpenWrite(params.intermediate.c_str(), context); code != 0)
            return code;
    }
    if (!HoldsItsKind(nativePath)) {
        oxsdk::LogErrorf(L"%ls: the document is empty or not of the kind its extension names", logPrefix);
        return oxsdk::SetContextError(context, kFileMangled,
                                      L"The document is empty or not of the kind its extension names");
    }
    WorkFolder work(nativePath);
    int code = OfficeDocToPdf(context, work, kind);
    if (code == 0 && keep) {
        // The PDF is moved, not copied, so it is gone from the work folder afterwards.
        if (std::rename(oxsdk::ToUtf8(work.PdfNative()).c_str(), oxsdk::ToUtf8(kept.NativePath()).c_str()) != 0) {
            oxsdk::LogErrorf(L"During doc->intermediate PDF conversion, failed to rename PDF file to final location, "
                             L"error code %d",
                             errno);
            code = 3;
        }
        // Save runs after a failed move too, but the code of the move takes precedence over its
        // result.
        const int saved = kept.Save(context);
        return code != 0 ? code : saved;
    }
    if (code != 0)
        return code;
    code = PagesToTiff(work, nativePath, params.pages);
    // The pages' TIFF, cut off at the budget, goes with the work folder.
    if (code == pdfconvert::kOutputBudgetPassed)
        return OutputTooLarge(context, L"Ghostscript");
    if (code == pdfconvert::kMemoryBudgetPassed)
        return MemoryTooLarge(context, L"Ghostscript");
    // Any other failure counts here, not just a missing file. The soffice route is left out, as it
    // has its own retries inside SofficeToPdf.
    if (code != 0 && !oxsdk::OfficeSettingBool(L"local.OfficeServer.BatchMode", true)) {
        // The converter route tries the whole conversion once more.
        if (code == kFileMangled)
            oxsdk::LogWarningf(L"PDF->TIFF conversion - file is missing - will try one more time.");
        code = OfficeDocToPdf(context, work, kind);
        // The pages are rendered again only if the second PDF succeeded; otherwise code keeps the
        // conversion's failure.
        if (code == 0 && (code = PagesToTiff(work, nativePath, params.pages)) == kFileMangled)
            oxsdk::LogErrorf(L"PDF->TIFF conversion - file is missing - giving up.");
    }
    if (code != 0) {
        // Reached when rendering failed or the converter's second attempt did; earlier failures
        // return without this call.
        work.KeepOnFailure();
        return code;
    }
    // Filled in after the rendering, so PrepareLibrary was given the unset 0; from here on the
    // value only goes into the load command.
    if (params.pages.resolution == 0)
        params.pages.resolution = 150;
    code = DisplayDocument(context, work.TiffVirtual(), params.pages);
    if (code != 0)
        oxsdk::LogErrorf(L"%ls: DisplayDocument failed with error %d", logPrefix, code);
    return code;
}

} // namespace

const wchar_t* FilterName(int kind)
{
    static const wchar_t* const kFilters[] = {L"writer_pdf_Export", L"calc_pdf_Export", L"impress_pdf_Export",
                                              L"draw_pdf_Export"};
    // The kind is used as the index, so the filters must stay in the order of the kind values.
    // Anything outside 0 to 3 gets the writer filter.
    return kind >= 0 && kind < 4 ? kFilters[kind] : kFilters[0];
}

int ReadOfficeDocument(PipeContext* context, const wchar_t* nativePath, int kind, const wchar_t* logPrefix)
{
    if (!context || !nativePath)
        return 13;
    std::wstring message;
    // message is filled when an exception ends the read. If it stays empty, an error text that
    // Read has already set on the context is left alone.
    const int code = oxsdk::GuardCode([&] { return Read(context, nativePath, kind, logPrefix); }, &message);
    if (code != 0) {
        if (!message.empty())
            oxsdk::SetContextError(context, code, message.c_str());
        // Every failure after the null check comes through here, so a failed load leaves no partly
        // filled target behind.
        oxsdk::DisposePipeObject(&context->target);
    }
    return code;
}

} // namespace docbridge
