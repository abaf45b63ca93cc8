/*
 * Describes four families of office documents to the host and adds or removes their formats as a
 * set. Each descriptor pairs a declare callback, which hands the host a parameter table, with a
 * read callback that passes a kind and a log prefix to ReadOfficeDocument. The probe and
 * GetOfficeDocInfo are shared by all four. RegisterFormats and RemoveFormats share the
 * g_registered flag, so a removal does something only after a completed registration.
 */
#include "pipeDevices/Docbridge/DocbridgeFormats.h"

#include "pipeDevices/Docbridge/OfficeInfo.h"
#include "pipeDevices/Docbridge/OfficeReader.h"
#include "sdk/glue/HostCalls.h"

#include <atomic>

namespace docbridge {

namespace {

// clang-format off
#define OFFICE_ROW(type, name, def, lo, hi, flags) {type, name, def, lo, hi, nullptr, nullptr, flags}
// Only this table has DPI and Scale rows, and ReadOfficeParams asks for DPI for spreadsheets
// alone. The Scale row allows anything from 0 to 1; the stricter lower limit of 0.1 is applied
// later, in CheckParams. The kParamTypeEnd row must stay last, as no row count is passed along
// with the table.
const ParamTableEntry kSpreadsheetParams[] = {
    OFFICE_ROW(kParamTypeInt, L"ImageWidth", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeInt, L"ImageHeight", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeInt, L"DPI", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeInt, L"Brightness", 100, 0, 199, 0),
    OFFICE_ROW(kParamTypeFloat, L"Scale", 0, 0, 1, kParamFlagPercentAllowed),
    OFFICE_ROW(kParamTypeIntList, L"Pages", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Page", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Frame", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Frames", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeBool, L"Grayscale", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeText, L"IntermediateFileName", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeEnd, nullptr, 0, 0, 0, 0),
};
// Shared by text documents and presentations. The table offers both ImageWidth and ImageHeight to
// each, but CheckParams refuses the pair for text documents.
const ParamTableEntry kPageParams[] = {
    OFFICE_ROW(kParamTypeInt, L"ImageWidth", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeInt, L"ImageHeight", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeInt, L"Brightness", 100, 0, 199, 0),
    OFFICE_ROW(kParamTypeIntList, L"Pages", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Page", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Frame", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeIntList, L"Frames", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeBool, L"Grayscale", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeText, L"IntermediateFileName", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeEnd, nullptr, 0, 0, 0, 0),
};
// No page range rows here, which matches ReadOfficeParams: it skips ReadPageRange for drawings.
const ParamTableEntry kDrawingParams[] = {
    OFFICE_ROW(kParamTypeText, L"IntermediateFileName", 0, 0, 0, 0),
    OFFICE_ROW(kParamTypeEnd, nullptr, 0, 0, 0, 0),
};
#undef OFFICE_ROW
// clang-format on

int DeclareWith(PipeContext* context, bool reading, const ParamTableEntry* table)
{
    // Parameters exist for reading only; any other request succeeds without declaring a table.
    if (!reading)
        return kErrNone;
    return oxsdk::CallForCode(&OxSDK_PipeCmdSuite::DeclareParams, context ? context->params : nullptr, table);
}

// One wrapper for each table, because the callback's arguments do not say which format is asking.
int DeclareSpreadsheet(PipeContext* c, bool reading) { return DeclareWith(c, reading, kSpreadsheetParams); }
int DeclarePages(PipeContext* c, bool reading) { return DeclareWith(c, reading, kPageParams); }
int DeclareDrawing(PipeContext* c, bool reading) { return DeclareWith(c, reading, kDrawingParams); }

// Never claims a file: these formats are chosen by the load's type or the extension.
int ProbeOfficeDocument(PipeContext*, const wchar_t*, int* score)
{
    // The answer travels through score alone; the return code is kErrNone even when score is null.
    if (score)
        *score = -1;
    return kErrNone;
}

// The read callback gets no format either, so each wrapper fixes the kind, which decides
// parameters, checks and export filter, and the prefix that marks its log lines.
int ReadSpreadsheet(PipeContext* c, const wchar_t* path) { return ReadOfficeDocument(c, path, kSpreadsheet, L"OOe"); }
int ReadPresentation(PipeContext* c, const wchar_t* path) { return ReadOfficeDocument(c, path, kPresentation, L"OOp"); }
int ReadText(PipeContext* c, const wchar_t* path) { return ReadOfficeDocument(c, path, kText, L"OOw"); }
int ReadDrawing(PipeContext* c, const wchar_t* path) { return ReadOfficeDocument(c, path, kDrawing, L"OOd"); }

// Fills in what the four formats have in common: no writing, the shared probe and the shared info
// callback. The initialiser goes by position, so its values must keep the order of the struct's
// members.
FileFormatDescriptor Descriptor(const wchar_t* name, const wchar_t* id, const wchar_t* extensions, const wchar_t* mime,
                                FileFormatDeclareFn declare, FileFormatReadPathFn read)
{
    return FileFormatDescriptor{FILE_FORMAT_DESCRIPTOR_SIZE,
                                2,
                                FileFormatNoWrite,
                                name,
                                id,
                                extensions,
                                nullptr,
                                nullptr,
                                nullptr,
                                declare,
                                read,
                                nullptr,
                                ProbeOfficeDocument,
                                mime,
                                nullptr,
                                GetOfficeDocInfo};
}

// Writable: the engine rewrites the flags when the format configuration is applied.
FileFormatDescriptor g_word = Descriptor(
    L"MSWord", L"MSWordReader",
    L".doc,.docx,.docm,.rtf,.html,.htm,.oth,.odt,.ott,.dot,.dotm,.dotx,.602,.hwp,.odm,.pdb,.stw,.sdw,.sgl,.sxg,.sxw,"
    L".wpd,.xml,.wbk",
    L"application/msword", DeclarePages, ReadText);
FileFormatDescriptor g_excel = Descriptor(
    L"MSExcel", L"MSExcelReader",
    L".123,.csv,.ods,.ots,.pxl,.xls,.xlsx,.xlsm,.xlm,.xlc,.xlw,.xlsb,.xltm,.xlt,.xltx,.wk1,.wks,.slk,.stc,.sxc,.uof,"
    L".uos,.wb2",
    L"application/vnd.ms-excel", DeclareSpreadsheet, ReadSpreadsheet);
FileFormatDescriptor g_powerPoint = Descriptor(
    L"PowerPoint", L"PowerPointReader", L".ppt,.pps,.ppsx,.pptx,.pptm,.odp,.otp,.cgm,.pot,.potm,.potx,.sdp,.sxi,.uop",
    L"application/vnd.ms-powerpoint", DeclarePages, ReadPresentation);
FileFormatDescriptor g_draw = Descriptor(
    L"OODraw", L"OODrawReader",
    L".odg,.otg,.pcd,.pgm,.ras,.xbm,.xpm,.dxf,.emf,.met,.sgf,.sgv,.svg,.wmf,.sxd,.std,.thm,.pub,.vsd,.vdx,.vsdx,.pmd",
    L"application/vnd.oasis.opendocument.graphics", DeclareDrawing, ReadDrawing);

// True from the end of a successful RegisterFormats until the next RemoveFormats.
std::atomic<bool> g_registered{false};

} // namespace

int RegisterFormats()
{
    // Both functions are fetched before anything is added: without remove, a failure at MSExcel
    // could not be rolled back.
    auto add = oxsdk::SuiteFunction(&OxSDK_PipeSuite::AddFileFormat);
    auto remove = oxsdk::SuiteFunction(&OxSDK_PipeSuite::RemoveFileFormat);
    if (!add || !remove)
        return kErrInterfaceNotAvailable;
    if (const int code = add(&g_word); code != kErrNone)
        return code;
    if (const int code = add(&g_excel); code != kErrNone) {
        remove(&g_word);
        return code;
    }
    add(&g_powerPoint);
    add(&g_draw);
    // Set last, so a registration that failed at MSWord or MSExcel leaves RemoveFormats with
    // nothing to do.
    g_registered = true;
    return kErrNone;
}

int RemoveFormats()
{
    // The exchange reads and clears the flag in one step, so of two calls, even at the same time,
    // just one goes on to remove the formats.
    if (!g_registered.exchange(false))
        return kErrNone;
    int first = kErrNone;
    // A failure does not stop the loop; the remaining formats are still removed. Results of
    // kErrNone, 5, kErrNone and 7 make the function return 5.
    for (FileFormatDescriptor* format : {&g_word, &g_excel, &g_powerPoint, &g_draw}) {
        const int code = oxsdk::CallForCode(&OxSDK_PipeSuite::RemoveFileFormat, format);
        if (first == kErrNone)
            first = code;
    }
    return first;
}

} // namespace docbridge
