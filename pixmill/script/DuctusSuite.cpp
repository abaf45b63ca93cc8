// The "Ductus" suite's slots. Set, get and test never fail and leave anything that is not
// a script Media object alone; adding a library and making a Media answer codes.
#include "pixmill/script/DuctusSuite.h"

#include "pixmill/foundation/ErrorBoundary.h"
#include "pixmill/media/devicehost/DeviceLoader.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

using Util::GuardErrorCode;
using Util::GuardValue;

int SetMediaObject(DuctusContext cx, DuctusVariable var, PipeObj* object)
{
    return GuardValue(0, [&] {
        if (ScriptMediaData* data = cx && var ? ScriptMediaDataOf(cx, var) : nullptr)
            ScriptMediaHold(cx, var, *data, object);
        return 0;
    });
}

int GetMediaObject(DuctusContext cx, DuctusVariable var, int32_t* flags, PipeObj** out)
{
    return GuardValue(0, [&] {
        ScriptMediaData* data = cx && var ? ScriptMediaDataOf(cx, var) : nullptr;
        if (out)
            *out = data ? data->heldObject : nullptr;
        if (data && flags)
            *flags = static_cast<int32_t>(data->commandCount);
        return 0;
    });
}

int IsMediaObject(DuctusContext cx, DuctusVariable var)
{
    return GuardValue(0, [&] { return cx && var && IsScriptMediaObject(cx, var) ? 1 : 0; });
}

void CountGlobal(const wchar_t*, void* count) { ++*static_cast<size_t*>(count); }

void CollectGlobal(const wchar_t* name, void* names)
{
    static_cast<std::vector<std::wstring>*>(names)->push_back(name);
}

// The members of the global object an enumeration shows (the libraries' rows are hidden).
size_t ShownGlobalCount(jseContext link)
{
    size_t count = 0;
    jseVariable global = jseGlobalObjectEx(link);
    for (jseVariable member = jseGetNextMemberEx(link, global, nullptr, nullptr); member;) {
        ++count;
        jseVariable next = jseGetNextMemberEx(link, global, member, nullptr);
        jseDestroyVariable(link, member);
        member = next;
    }
    return count;
}

// The build's recording host: the global names a library defines on a bare link, all of
// them members made on first lookup and hidden from enumerations; false when it defines
// anything else or nothing (its device then loads at start).
bool ScriptLibraryGlobals(const ScriptLibraryDescriptor* library, std::vector<std::wstring>& globals)
{
    globals.clear();
    ScriptContext probe;
    jseInitializeEngine();
    jseExternalLinkParameters parameters{};
    probe.link = jseInitializeExternalLink(&probe, &parameters, L"Global");
    if (!probe.link) {
        jseTerminateEngine();
        return false;
    }
    if (!LoadLibrary_All(probe.link))
        return false;
    size_t waiting = 0;
    jseWaitingGlobalNames(probe.link, CountGlobal, &waiting);
    const size_t shown = ShownGlobalCount(probe.link);
    if (library->add(probe.link, &probe) != 0 || waiting != 0)
        return false;
    jseWaitingGlobalNames(probe.link, CollectGlobal, &globals);
    return !globals.empty() && ShownGlobalCount(probe.link) == shown;
}

// The recording host keeps the globals the library defines: a run defines them on first
// use while the device waits.
void NoteLibrary(const ScriptLibraryDescriptor* descriptor)
{
    std::vector<std::wstring> globals;
    if (!descriptor || !descriptor->name || !descriptor->add || std::wcschr(descriptor->name, L'/') ||
        !ScriptLibraryGlobals(descriptor, globals)) {
        NoteDeviceEffect(L"a script library");
        return;
    }
    bool taken = false;
    for (const ScriptLibraryDescriptor* library : RegisteredScriptLibraries())
        taken = taken || std::wcscmp(library->name, descriptor->name) == 0;
    for (const std::wstring& global : globals)
        NoteDeviceName(std::wstring(L"g:") + descriptor->name + L"/" + global, taken);
}

int AddLibrary(const ScriptLibraryDescriptor* descriptor)
{
    if (DeviceHostRecording())
        GuardValue(0, [&] {
            NoteLibrary(descriptor);
            return 0;
        });
    return GuardErrorCode([&] { return AddScriptLibrary(descriptor); });
}

int NewMediaObject(DuctusContext cx, DuctusVariable* out, PipeObj* object)
{
    return GuardErrorCode([&] {
        if (!cx || !out)
            throw kErrParameterBad;
        *out = nullptr;
        // On failure the caller keeps the object; on success the Media owns it.
        if (!NewScriptMediaObject(cx, object, out))
            ReportScriptError(cx, L"Could not create Media object");
        return 0;
    });
}

const OxSDK_DuctusSuite kDuctusSuite = {
    {3, {0, 0, 0}, L"Ductus"}, SetMediaObject, GetMediaObject, IsMediaObject, AddLibrary, NewMediaObject,
};

} // namespace

const OxSDK_DuctusSuite& DuctusSuite() { return kDuctusSuite; }

void InitScriptSuites() { AddBuiltinSuite(&kDuctusSuite.header); }
