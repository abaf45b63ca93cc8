/*
 * Implements the global functions that scripts call by name and the table that registers them.
 * Functions read their arguments from argv, mostly do the work inside ScriptFunctionBody, and hand
 * back a new script variable, or nullptr when there is no result. Run state (source name, print
 * callback, request) comes from the ScriptContext given to AddGlobalLibrary. Where a function
 * reads argv without testing argc, the first number in its table row covers those arguments, so
 * row and function must change together. InitContext must run before a script uses the globals req
 * and resp.
 */
#include "pixmill/script/objects/Global.h"

#include "pixmill/foundation/HostHeap.h"
#include "pixmill/foundation/StringFormat.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LogFile.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/ScriptRequestServices.h"
#include "pixmill/script/objects/HttpRequest.h"

#include <cstdio>
#include <ctime>
#include <cwctype>

namespace {

// The cast is unchecked, so the library data must be a ScriptContext or null. Callers test for
// null before they use it.
ScriptContext* RunOf(jseContext cx) { return static_cast<ScriptContext*>(jseLibraryData(cx)); }

bool IsString(jseContext cx, jseVariable var) { return jseGetType(cx, var) == jseTypeString; }

// ---- Reports and printing -------------------------------------------------------------

jseVariable Error(jseContext cx, unsigned argc, jseVariable* argv)
{
    // Each argument becomes a report of its own. The text goes through "%ls" rather than serving
    // as the format, so a percent sign in a script's message stays as written.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        for (unsigned i = 0; i < argc; ++i)
            ReportScriptError(cx, L"%ls", ScriptText(cx, argv[i]).c_str());
        return nullptr;
    });
}

// The fallback for print when the run has no callback. The bytes are written by count and not as a
// format, and no line end is added, so a script has to supply its own.
void WriteToStandardOutput(const wchar_t* text)
{
    std::string bytes = CuWideToUtf8String(text ? text : L"");
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

jseVariable Print(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The output target is chosen anew for each argument, so a callback receives one call per
        // argument, with no separator between them. The text is held in a local to keep the
        // pointer valid during the call.
        ScriptContext* run = RunOf(cx);
        for (unsigned i = 0; i < argc; ++i) {
            const std::wstring text = ScriptText(cx, argv[i]);
            if (run && run->printCallback)
                run->printCallback(text.c_str());
            else
                WriteToStandardOutput(text.c_str());
        }
        return nullptr;
    });
}

// ---- Numbers and versions -------------------------------------------------------------

jseVariable Rgb(jseContext cx, unsigned, jseVariable* argv)
{
    // Packs three channels as red, green, blue from high byte to low: rgb(255, 128, 0) gives
    // 0xFF8000, which is 16744448. Each value is cut to its low 8 bits instead of being clamped,
    // so 256 counts as 0 and cannot spill into the next channel.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        uint32_t red = jseGetUint32Datum(cx, argv[0], nullptr) & 0xFF;
        uint32_t green = jseGetUint32Datum(cx, argv[1], nullptr) & 0xFF;
        uint32_t blue = jseGetUint32Datum(cx, argv[2], nullptr) & 0xFF;
        return jseCreateLongVariable(cx, static_cast<long>(red << 16 | green << 8 | blue));
    });
}

jseVariable Version(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, L"1"); });
}

jseVariable VersionPipe(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] { return ScriptString(cx, L"251.0"); });
}

// Script extensions read the text back as a base-16 number.
jseVariable MainInterface(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        // The text has 16 upper-case hex digits, padded with zeros and without a 0x prefix: 0x1F00
        // reads "0000000000001F00". Widening to unsigned long long matches the %llX conversion
        // whatever the size of uintptr_t.
        auto address = reinterpret_cast<uintptr_t>(InitSuites());
        return ScriptString(cx, WStringFormatted(L"%016llX", static_cast<unsigned long long>(address)));
    });
}

// Gives the run's source name, or the empty text when the library has no run context.
jseVariable ScriptFileName(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&] {
        ScriptContext* run = RunOf(cx);
        return ScriptString(cx, run ? run->sourceName : std::wstring());
    });
}

// ---- Objects and properties -----------------------------------------------------------

void PutIndexed(jseContext cx, jseVariable array, long index, const std::wstring& text)
{
    // Creates or finds the element, fills it and releases the handle; the element itself stays in
    // the array. The length is passed explicitly, so the text need not end at its first null
    // character.
    jseVariable slot = jseIndexMemberEx(cx, array, index, jseTypeString, 0);
    jsePutStringLength(cx, slot, text.data(), text.size());
    jseDestroyVariable(cx, slot);
}

// Builds an array of the object's member names in the order the engine walks them. An argument
// that is not an object is reported as a script error.
jseVariable ObjectProperties(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (jseGetType(cx, argv[0]) != jseTypeObject) {
            ReportScriptError(cx, L"getObjectProperties() requires a parameter of type object");
            return nullptr;
        }
        jseVariable array = nullptr;
        if (!NewEmptyArray(cx, &array)) {
            jseLibSetErrorFlag(cx);
            return nullptr;
        }
        long index = 0;
        const wchar_t* name = nullptr;
        // The walk starts with a null member and passes the previous one back to get the next. A
        // member without a name still takes an index, as the empty text, so the array has one
        // element per member visited.
        for (jseVariable m = jseGetNextMemberEx(cx, argv[0], nullptr, &name); m;
             m = jseGetNextMemberEx(cx, argv[0], m, &name))
            PutIndexed(cx, array, index++, name ? name : L"");
        return array;
    });
}

// Looks a property up by path and falls back to the optional second argument. The fallback is used
// both when the entry is missing and when it exists without a value, such as a pure table; a
// fallback that is not a string is ignored and nothing is returned.
jseVariable PropertyValue(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (!IsString(cx, argv[0])) {
            ReportScriptError(cx, L"getPropertyValue() requires a string");
            return nullptr;
        }
        // The temporary text lives until the end of this statement, long enough for the look-up;
        // the pointer must not be kept after it.
        Props::PropertyEntry* entry = Props::Lookup(nullptr, ScriptText(cx, argv[0]).c_str(), nullptr);
        Props::PropertyValue* record = entry ? entry->Record() : nullptr;
        if (record && record->value)
            return ScriptString(cx, *record->value);
        if (argc > 1 && IsString(cx, argv[1]))
            return ScriptString(cx, ScriptText(cx, argv[1]));
        return nullptr;
    });
}

// Which children of a property table a script asked for: those that are tables, those that are
// not, or both.
enum class KeySelection { All, Tables, Values };

// The second argument is matched without regard to case. A missing argument, one that is not a
// string and an unknown word all select everything, without an error.
KeySelection SelectionOf(jseContext cx, unsigned argc, jseVariable* argv)
{
    if (argc < 2 || !IsString(cx, argv[1]))
        return KeySelection::All;
    const std::wstring which = ScriptText(cx, argv[1]);
    if (CuCompareNoCase(which.c_str(), L"tables") == 0)
        return KeySelection::Tables;
    if (CuCompareNoCase(which.c_str(), L"values") == 0)
        return KeySelection::Values;
    return KeySelection::All;
}

// Comparing the two booleans covers both narrow selections. For Values the left side is false, so
// a plain entry (IsTable false) is kept and a table is dropped; for Tables it is the other way
// round.
bool Kept(KeySelection selection, const Props::PropertyEntry& entry)
{
    return selection == KeySelection::All || (selection == KeySelection::Tables) == entry.IsTable();
}

// Lists the child names of one property table, filtered by Kept. A path that is missing or has no
// sub-table returns nothing, while a table in which no child matches returns an empty array.
jseVariable PropertyTableKeys(jseContext cx, unsigned argc, jseVariable* argv)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (!IsString(cx, argv[0])) {
            ReportScriptError(cx, L"getPropertyTableKeys() requires a string");
            return nullptr;
        }
        KeySelection selection = SelectionOf(cx, argc, argv);
        Props::PropertyEntry* entry = Props::Lookup(nullptr, ScriptText(cx, argv[0]).c_str(), nullptr);
        Props::PropertyTable* table = entry ? entry->SubTable() : nullptr;
        if (!table)
            return nullptr;
        jseVariable array = nullptr;
        if (!NewEmptyArray(cx, &array))
            return nullptr;
        // The index advances only for a child that is kept, so the result has no gaps.
        long index = 0;
        for (const auto& [name, child] : table->entries) {
            if (Kept(selection, child))
                PutIndexed(cx, array, index++, name);
        }
        return array;
    });
}

// ---- Trimming ---------------------------------------------------------------------------

template <class Trim>
jseVariable TrimmedText(jseContext cx, jseVariable* argv, Trim trim)
{
    // Shared body of the three trim functions: an argument that is not a string returns nothing
    // and raises no error. The text passed to trim is a temporary that lasts until the result has
    // been made into a script string.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (!IsString(cx, argv[0]))
            return nullptr;
        return ScriptString(cx, trim(ScriptText(cx, argv[0]).c_str()));
    });
}

jseVariable TrimStart(jseContext cx, unsigned, jseVariable* argv)
{
    return TrimmedText(cx, argv, [](const wchar_t* text) { return CuTrim(text, false); });
}

jseVariable TrimEnd(jseContext cx, unsigned, jseVariable* argv)
{
    return TrimmedText(cx, argv, [](const wchar_t* text) { return TrimTrailingSpace(text); });
}

jseVariable TrimBoth(jseContext cx, unsigned, jseVariable* argv)
{
    return TrimmedText(cx, argv, [](const wchar_t* text) { return CuTrim(text, true); });
}

// ---- Logging ------------------------------------------------------------------------------

jseVariable LogAt(jseContext cx, int32_t level, unsigned argc, jseVariable* argv)
{
    // With two arguments the first names a script log and the second is the text. With one, the
    // argument is the text and goes to the host's own log, again through "%ls" so that percent
    // signs are not read as conversions.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (argc >= 2)
            WriteGlobalLogLine(level, ScriptText(cx, argv[0]).c_str(), ScriptText(cx, argv[1]).c_str());
        else
            Log::Write(level, L"%ls", ScriptText(cx, argv[0]).c_str());
        return nullptr;
    });
}

jseVariable LogError(jseContext cx, unsigned argc, jseVariable* argv) { return LogAt(cx, Log::LevelError, argc, argv); }

jseVariable LogWarning(jseContext cx, unsigned argc, jseVariable* argv)
{
    return LogAt(cx, Log::LevelWarning, argc, argv);
}

jseVariable LogInfo(jseContext cx, unsigned argc, jseVariable* argv) { return LogAt(cx, Log::LevelInfo, argc, argv); }

jseVariable LogDebug(jseContext cx, unsigned argc, jseVariable* argv) { return LogAt(cx, Log::LevelDebug, argc, argv); }

// ---- The request server's cache and globals -------------------------------------------

struct HostText {
    // Owned text from the request services, given back to the host heap at the end of the scope.
    // Do not copy a HostText: both copies would free the same pointer.
    wchar_t* text = nullptr;
    ~HostText() { HostHeapFree(text); }
};

// Runs body with the services once the argument is a string and the server is there.
template <class Body>
jseVariable WithRequestServices(jseContext cx, jseVariable* argv, Body body)
{
    // The argument is tested first, so a value that is not a string returns nothing even when the
    // services are absent. Both service functions must be set, although some bodies call just one.
    // The URL pointer is valid only until body returns.
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        if (!IsString(cx, argv[0]))
            return nullptr;
        const ScriptRequestServices* services = GetScriptRequestServices();
        if (!services || !services->cachedTagPath || !services->cachedMediaPath)
            return ReportMissingRequestService(cx);
        return body(*services, ScriptText(cx, argv[0]).c_str());
    });
}

// Removes the tag file and then the cached media file of a URL. The result speaks for the media
// file alone: 1 when it existed and was removed, else 0. If just the tag file exists, it is
// deleted and the script still gets 0.
jseVariable ClearCached(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRequestServices(cx, argv, [&](const ScriptRequestServices& services, const wchar_t* url) {
        HostText tag{services.cachedTagPath(url)};
        HostText cached{services.cachedMediaPath(url)};
        if (tag.text && VirtualFileSystem::exists(tag.text))
            VirtualFileSystem::remove(tag.text);
        // The order of the tests matters: a null path is never passed on, and removal is tried
        // only for a file that exists. A return of 0 from remove counts as success.
        bool removed =
            cached.text && VirtualFileSystem::exists(cached.text) && VirtualFileSystem::remove(cached.text) == 0;
        return jseCreateLongVariable(cx, removed ? 1 : 0);
    });
}

jseVariable CachedMediaPath(jseContext cx, unsigned, jseVariable* argv)
{
    // A null path from the service becomes the empty text. The script string is made before the
    // HostText leaves scope and frees its buffer; the tag path function relies on the same order.
    return WithRequestServices(cx, argv, [&](const ScriptRequestServices& services, const wchar_t* url) {
        HostText path{services.cachedMediaPath(url)};
        return ScriptString(cx, path.text ? path.text : L"");
    });
}

jseVariable CachedTagPath(jseContext cx, unsigned, jseVariable* argv)
{
    return WithRequestServices(cx, argv, [&](const ScriptRequestServices& services, const wchar_t* url) {
        HostText path{services.cachedTagPath(url)};
        return ScriptString(cx, path.text ? path.text : L"");
    });
}

// Makes the global name hold a new object of the class; a class that cannot be called
// leaves the global unset. bind prepares the object before it is stored.
template <class Bind>
void MakeRequestGlobal(jseContext cx, const wchar_t* className, const wchar_t* globalName, Bind&& bind)
{
    jseVariable object = nullptr;
    if (!CallGlobalFunction(cx, className, nullptr, &object))
        return;
    // Binding first means that the global never holds a half-prepared object.
    bind(object);
    // The member is looked up on the global object and assigned. Both handles are then released,
    // and the object lives on through the global.
    jseVariable member = jseMemberInternal(cx, jseGlobalObjectEx(cx), globalName, jseTypeUndefined, 0);
    if (member) {
        jseAssign(cx, member, object);
        jseDestroyVariable(cx, member);
    }
    jseDestroyVariable(cx, object);
}

// Without a run or a request this does nothing, and no globals are made. Otherwise req is bound to
// the run's request by pointer, so that request must outlive any use of req; resp needs no
// binding.
jseVariable InitContext(jseContext cx, unsigned, jseVariable*)
{
    return ScriptFunctionBody(cx, [&]() -> jseVariable {
        ScriptContext* run = RunOf(cx);
        if (!run || !run->request)
            return nullptr;
        MakeRequestGlobal(cx, L"HttpRequest", L"req",
                          [&](jseVariable object) { BindHttpRequest(cx, object, run->request); });
        MakeRequestGlobal(cx, L"HttpResponse", L"resp", [](jseVariable) {});
        return nullptr;
    });
}

// Does nothing: req and resp stay as InitContext left them.
jseVariable TerminateContext(jseContext, unsigned, jseVariable*) { return nullptr; }

// clang-format off
const jseFunctionDescription kGlobalFunctions[] = {
    ScriptFunctionRow(L"error", Error, 0, -1),
    ScriptFunctionRow(L"print", Print, 0, -1),
    ScriptFunctionRow(L"rgb", Rgb, 3, -1),
    ScriptFunctionRow(L"version", Version, 0, -1),
    ScriptFunctionRow(L"oxsdkMainInterface", MainInterface, 0, -1),
    ScriptFunctionRow(L"versionPipe", VersionPipe, 0, -1),
    ScriptFunctionRow(L"getScriptFileName", ScriptFileName, 0, -1),
    ScriptFunctionRow(L"getObjectProperties", ObjectProperties, 1, -1),
    ScriptFunctionRow(L"getPropertyValue", PropertyValue, 1, -1),
    ScriptFunctionRow(L"getPropertyTableKeys", PropertyTableKeys, 1, -1),
    ScriptFunctionRow(L"stringTrimStart", TrimStart, 1, -1),
    ScriptFunctionRow(L"stringTrimEnd", TrimEnd, 1, -1),
    ScriptFunctionRow(L"stringTrimBoth", TrimBoth, 1, -1),
    ScriptFunctionRow(L"logError", LogError, 1, 2),
    ScriptFunctionRow(L"logWarning", LogWarning, 1, 2),
    ScriptFunctionRow(L"logInfo", LogInfo, 1, 2),
    ScriptFunctionRow(L"logDebug", LogDebug, 1, 2),
    ScriptFunctionRow(L"clearCached", ClearCached, 1, -1),
    ScriptFunctionRow(L"getCachedMediaPath", CachedMediaPath, 1, -1),
    ScriptFunctionRow(L"getCachedTagPath", CachedTagPath, 1, -1),
    ScriptFunctionRow(L"_VL_InitContext", InitContext, 0, -1),
    ScriptFunctionRow(L"_VL_TerminateContext", TerminateContext, 0, -1),
    kScriptTableEnd,
};
// clang-format on

} // namespace

// The context passed here is the one RunOf hands to the functions above, so it must stay valid
// while scripts can call them.
int AddGlobalLibrary(jseContext link, ScriptContext* context)
{
    return AddScriptTable(link, nullptr, kGlobalFunctions, context);
}

std::wstring TrimTrailingSpace(const std::wstring& text)
{
    // Testing end before reading text[end - 1] keeps the unsigned index from wrapping, so a text
    // of nothing but white space gives "". For "ab" followed by two spaces, end falls from 4 to 2.
    size_t end = text.size();
    while (end > 0 && std::iswspace(static_cast<wint_t>(text[end - 1])))
        --end;
    return text.substr(0, end);
}

std::wstring ScriptLogLinePrefix(int32_t level)
{
    // localtime_r fills a local struct instead of the static one that localtime shares between
    // threads. tm_year counts from 1900 and tm_mon from 0, hence the additions: a tm_mon of 0
    // prints as 01. %lc expects a wint_t, hence the cast.
    time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return WStringFormatted(L"%04d/%02d/%02d %02d:%02d:%02d %lc ", local.tm_year + 1900, local.tm_mon + 1,
                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                            static_cast<wint_t>(Log::SeverityLetter(level)));
}

// The name is first qualified, with "glogs" for a missing specifier, and then resolved to a native
// path for writing. The LogFile is local, so each line opens its own sink and drops it on return.
// A null name or text is treated as empty.
void WriteGlobalLogLine(int32_t level, const wchar_t* logName, const wchar_t* text)
{
    std::wstring path;
    VirtualFileSystem::qualifyPath(logName ? logName : L"", L"glogs", false, path);
    std::wstring native;
    if (!VirtualFileSystem::getNativePath(path.c_str(), native, L"write"))
        return;
    Log::LogFile sink(native.c_str());
    sink.Write(level, ScriptLogLinePrefix(level).c_str(), text ? text : L"");
}
