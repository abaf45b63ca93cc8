// The Gleaner device: adds the script class Gleaner to script runs, the words and links of a
// document.
//
//   var g = new Gleaner(path);    // PDF, PostScript, EPS, Illustrator or an office document
//   g.getEntireText([unicode])    // the whole text
//   g.getText(page) / g.getText(first, last)
//   g.getLinks(mode [, dpi [, maxWidth [, maxHeight]]])            // mode "XML" or "JSON"
//   g.getLinksFromPage(mode, page [, dpi [, maxWidth [, maxHeight]]])
#include "pipeDevices/Gleaner/Extractors.h"
#include "sdk/glue/OfficeServer.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <cwctype>
#include <memory>
#include <string>

namespace {

using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

using Objects = oxsdk::ScriptObjects<gleaner::Extractor>;

void GleanerFinalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

const jseObjectCallbacks kCallbacks = {nullptr,         nullptr, nullptr,           nullptr,
                                       GleanerFinalize, nullptr, {nullptr, nullptr}};

jseVariable TextResult(jseContext cx, const std::wstring& text)
{
    const ScriptHostTable* host = ScriptHost(cx);
    oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
    host->jsePutStringLength(cx, result.get(), text.data(), text.size());
    return result.take();
}

// Runs the method on this object's extractor; an object whose construction failed has
// none and answers an empty text.
template <class Method>
jseVariable WithExtractor(jseContext cx, Method&& method)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        gleaner::Extractor* extractor = Objects::OfThis(cx);
        return TextResult(cx, extractor ? method(*extractor) : std::wstring());
    });
}

long LongArgument(jseContext cx, unsigned argc, jseVariable* argv, unsigned index, long fallback)
{
    return index < argc ? ScriptHost(cx)->jseGetLong(cx, argv[index]) : fallback;
}

int IntArgument(jseContext cx, unsigned argc, jseVariable* argv, unsigned index, int fallback)
{
    const long value = LongArgument(cx, argc, argv, index, fallback);
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// true for "XML", false for "JSON", in any case.
bool XmlMode(jseContext cx, jseVariable var)
{
    const wchar_t* text = oxsdk::ExtGetString(cx, var);
    std::wstring mode = text ? text : L"";
    std::wstring upper = mode;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    if (upper == L"XML")
        return true;
    if (upper == L"JSON")
        return false;
    throw ScriptFailure(L"Unknown output mode specified - '%ls'", mode.c_str());
}

jseVariable Construct(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        size_t length = 0;
        const wchar_t* text = oxsdk::ExtGetString(cx, argv[0], &length);
        if (!text)
            return nullptr;
        const std::wstring path(text, length);
        std::unique_ptr<gleaner::Extractor> extractor = gleaner::CreateTextExtractor(path);
        const ScriptHostTable* host = ScriptHost(cx);
        if (!Objects::Attach(cx, host->jseGetCurrentThisVariable(cx), std::move(extractor), &kCallbacks))
            throw ScriptFailure(L"Gleaner: the document could not be attached to its object");
        return nullptr;
    });
}

jseVariable GetEntireText(jseContext cx, unsigned argc, jseVariable* argv)
{
    const int unicode = argc > 0 ? (ScriptHost(cx)->jseGetBoolean(cx, argv[0]) ? 1 : 0) : -1;
    return WithExtractor(cx, [&](gleaner::Extractor& e) { return e.WholeText(unicode); });
}

jseVariable GetText(jseContext cx, unsigned argc, jseVariable* argv)
{
    const int first = oxsdk::ExtGetNumber(cx, argv[0]);
    if (argc < 2)
        return WithExtractor(cx, [&](gleaner::Extractor& e) { return e.PageText(first); });
    const int last = oxsdk::ExtGetNumber(cx, argv[1]);
    return WithExtractor(cx, [&](gleaner::Extractor& e) { return e.PagesText(first, last, -1); });
}

jseVariable GetLinks(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithExtractor(cx, [&](gleaner::Extractor& e) {
        const bool xml = XmlMode(cx, argv[0]);
        return e.Links(xml, IntArgument(cx, argc, argv, 1, 0), IntArgument(cx, argc, argv, 2, -1),
                       IntArgument(cx, argc, argv, 3, -1));
    });
}

jseVariable GetLinksFromPage(jseContext cx, unsigned argc, jseVariable* argv)
{
    return WithExtractor(cx, [&](gleaner::Extractor& e) {
        const bool xml = XmlMode(cx, argv[0]);
        return e.PageLinks(xml, IntArgument(cx, argc, argv, 1, 0), IntArgument(cx, argc, argv, 2, 0),
                           IntArgument(cx, argc, argv, 3, -1), IntArgument(cx, argc, argv, 4, -1));
    });
}

// clang-format off
const jseFunctionDescription kGleanerTable[] = {
    {L"Gleaner",          {Construct},        1, 1, 7, jseFuncClass},
    {L"getEntireText",    {GetEntireText},    0, 1, 7, jseFuncMethod},
    {L"getText",          {GetText},          1, 2, 7, jseFuncMethod},
    {L"getLinks",         {GetLinks},         1, 4, 7, jseFuncMethod},
    {L"getLinksFromPage", {GetLinksFromPage}, 2, 5, 7, jseFuncMethod},
    {nullptr,             {nullptr},          0, 0, 0, 0},
};
// clang-format on

int AddGleanerLibrary(jseContext link, ScriptContext* hostData)
{
    const ScriptHostTable* host = ScriptHost(link);
    if (host)
        host->jseAddLibrary(link, nullptr, kGleanerTable, hostData, nullptr, nullptr);
    return 0;
}

const ScriptLibraryDescriptor kGleanerLibrary = {sizeof(ScriptLibraryDescriptor), 1, 0, L"Gleaner", AddGleanerLibrary};

void LoadActive()
{
    // Office documents are converted by soffice when it is installed; without it they
    // give empty texts and a log line.
    oxsdk::SetOfficeProgramPath(oxsdk::LocateLibreOffice());
    oxsdk::AddDeviceScriptLibrary(&kGleanerLibrary);
}

const oxsdk::DeviceDefinition kGleanerDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Gleaner Support",
                                   L"Velumi; reads PDF through Poppler and converts with Ghostscript and "
                                   L"LibreOffice, separate programs under their own licences"};
    device.loadActive = LoadActive;
    device.unload = oxsdk::RemoveOfficeProfile;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kGleanerDevice)
