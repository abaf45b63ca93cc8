// Test plug-in that adds the script class Tally without linking the script engine: all
// it does with scripts goes through the host table and the plug-in glue. Built twice:
// as a device (tally.pdv) that registers the class through the "Ductus" suite for every
// run, and with TALLY_EXTENSION as a script extension (tally.xdv) that a script links.
//
//   var t = new Tally(10);   // starts at 10 (ExtGetNumber: truncated to an integer)
//   t.add(2.9);              // adds 2
//   t.addText("1.5");        // adds 1.5; a text that is no number is a script error
//   t.addFile("numbers.txt") // adds every number of a file (one per line), read natively
//   t.addWidth(media)        // adds a Media object's width, read through the suites
//   t.total(), t.count()     // the sum and the number of additions
//   t.describe(flag)         // "Tally of n" (ExtGetBool: with the total when flag)
#include "sdk/OxSDK_MediaSuites.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>

namespace {

using oxsdk::ExtErrorPrintf;
using oxsdk::ExtGetBool;
using oxsdk::ExtGetNumber;
using oxsdk::ExtGetResourceText;
using oxsdk::ExtGetString;
using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

struct Tally {
    double total = 0;
    int count = 0;

    void Add(double value)
    {
        total += value;
        ++count;
    }
};

using Objects = oxsdk::ScriptObjects<Tally>;

void Finalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

const jseObjectCallbacks kCallbacks = {nullptr, nullptr, nullptr, nullptr, Finalize, nullptr, {nullptr, nullptr}};

// The running method's Tally; a script error naming the class otherwise.
Tally& This(jseContext cx)
{
    Tally* tally = Objects::OfThis(cx);
    if (!tally)
        throw ScriptFailure(ExtGetResourceText(cx, L"!TypeError 6306: 'this' variable must be a %ls object."),
                            L"Tally");
    return *tally;
}

jseVariable Number(jseContext cx, double value)
{
    const ScriptHostTable* host = ScriptHost(cx);
    oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeNumber));
    host->jsePutNumber(cx, result.get(), value);
    return result.take();
}

jseVariable Construct(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        auto tally = std::make_unique<Tally>();
        if (argc > 0)
            tally->total = ExtGetNumber(cx, argv[0]);
        jseVariable self = ScriptHost(cx)->jseGetCurrentThisVariable(cx);
        if (!Objects::Attach(cx, self, std::move(tally), &kCallbacks))
            throw ScriptFailure(L"Tally could not be made");
        return nullptr;
    });
}

jseVariable Add(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        This(cx).Add(ExtGetNumber(cx, argv[0]));
        return nullptr;
    });
}

jseVariable AddText(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Tally& tally = This(cx);
        std::wstring text = ExtGetString(cx, argv[0]);
        wchar_t* end = nullptr;
        double value = std::wcstod(text.c_str(), &end);
        if (text.empty() || *end != L'\0')
            throw ScriptFailure(L"Tally.addText: '%ls' is not a number", text.c_str());
        tally.Add(value);
        return nullptr;
    });
}

jseVariable AddFile(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Tally& tally = This(cx);
        size_t length = 0;
        const wchar_t* text = ExtGetString(cx, argv[0], &length);
        std::wstring path(text, length);
        // A NUL would end the name early and so name another file.
        if (path.find(L'\0') != std::wstring::npos)
            throw ScriptFailure(L"Failed to access file %ls. Error is %ld.", path.c_str(),
                                static_cast<long>(kErrParameterBad));
        oxsdk::HostFile file;
        file.OpenRead(path.c_str());
        char native[4096];
        size_t bytes = std::wcstombs(native, file.NativePath(), sizeof native);
        if (bytes == static_cast<size_t>(-1) || bytes == sizeof native)
            throw ScriptFailure(L"Tally.addFile: cannot name %ls natively", path.c_str());
        std::ifstream in(native);
        double value = 0;
        while (in >> value)
            tally.Add(value);
        file.Close();
        return nullptr;
    });
}

jseVariable AddWidth(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        Tally& tally = This(cx);
        const auto* ductus = oxsdk::SuiteRecord<OxSDK_DuctusSuite>();
        const auto* objects = oxsdk::SuiteRecord<OxSDK_PipeObjSuite>();
        if (!ductus || !objects)
            throw ScriptFailure(L"Tally.addWidth: the engine offers no Media objects");
        if (!ductus->IsMediaObject(cx, argv[0]))
            throw ScriptFailure(L"Tally.addWidth needs a Media object");
        PipeObj* held = nullptr;
        int32_t flags = 0;
        ductus->GetMediaObject(cx, argv[0], &flags, &held);
        if (!held)
            throw ScriptFailure(L"Tally.addWidth: the Media object holds no image");
        tally.Add(objects->GetWidth(held));
        return nullptr;
    });
}

jseVariable Total(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionEdge(cx, [&] { return Number(cx, This(cx).total); });
}

jseVariable Count(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionEdge(cx, [&] { return Number(cx, This(cx).count); });
}

jseVariable Describe(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        const Tally& tally = This(cx);
        wchar_t text[96];
        if (argc > 0 && ExtGetBool(cx, argv[0]))
            std::swprintf(text, 96, L"Tally of %d: %g", tally.count, tally.total);
        else
            std::swprintf(text, 96, L"Tally of %d", tally.count);
        const ScriptHostTable* host = ScriptHost(cx);
        oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeString));
        host->jsePutString(cx, result.get(), text);
        return result.take();
    });
}

// clang-format off
const jseFunctionDescription kTallyTable[] = {
    {L"Tally",    {Construct}, 0, 1,  7, jseFuncClass},
    {L"add",      {Add},       1, 1,  7, jseFuncMethod},
    {L"addText",  {AddText},   1, 1,  7, jseFuncMethod},
    {L"addFile",  {AddFile},   1, 1,  7, jseFuncMethod},
    {L"addWidth", {AddWidth},  1, 1,  7, jseFuncMethod},
    {L"total",    {Total},     0, 0,  7, jseFuncMethod},
    {L"count",    {Count},     0, 0,  7, jseFuncMethod},
    {L"describe", {Describe},  0, 1,  7, jseFuncMethod},
    {nullptr,     {nullptr},   0, 0,  0, 0},
};
// clang-format on

} // namespace

#ifdef TALLY_EXTENSION

OXSDK_SCRIPT_EXTENSION(kTallyTable)

#else

namespace {

int AddTally(jseContext link, ScriptContext* hostData)
{
    const ScriptHostTable* host = ScriptHost(link);
    if (!host)
        return kErrInterfaceNotAvailable;
    return host->jseAddLibrary(link, nullptr, kTallyTable, hostData, nullptr, nullptr) ? kErrNone : kErrOther;
}

const ScriptLibraryDescriptor kTallyLibrary = {sizeof(ScriptLibraryDescriptor), 1, 0, L"Tally", AddTally};

void RegisterTally() { oxsdk::AddDeviceScriptLibrary(&kTallyLibrary); }

const oxsdk::DeviceDefinition kTallyDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Tally script class", L"test device"};
    device.loadActive = RegisterTally;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kTallyDevice)

#endif
