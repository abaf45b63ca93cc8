#include "pixmill/script/MediaPipeCmds.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/ErrorRegistry.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuPath.h"
#include "pixmill/foundation/vfs/PathMessage.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/media/commands/CommandDocument.h"
#include "pixmill/media/commands/LoadSaveCommands.h"
#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/formats/LateDevices.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/Raster.h"
#include "pixmill/media/model/RasterType.h"
#include "pixmill/script/MediaObject.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptFunctions.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/objects/File.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <memory>

namespace {

std::wstring TextOf(jseContext cx, jseVariable var)
{
    const wchar_t* text = jseGetStringDatum(cx, var, nullptr, nullptr);
    return text ? std::wstring(text) : std::wstring();
}

// ---- Return-type handlers -------------------------------------------------------------------

jseVariable ReturnBasic(jseContext cx, PipeContext* command)
{
    std::wstring type = command->returnType ? command->returnType : L"";
    jseVariable result = nullptr;
    if (type == PIPE_RETURN_BOOL) {
        result = jseCreateVariable(cx, jseTypeBoolean);
        jsePutBoolean(cx, result, command->returnValue.integer != 0);
    } else if (type == PIPE_RETURN_INT) {
        result = jseCreateVariable(cx, jseTypeNumber);
        jsePutNumber(cx, result, command->returnValue.integer);
    } else if (type == PIPE_RETURN_DOUBLE) {
        result = jseCreateVariable(cx, jseTypeNumber);
        jsePutNumber(cx, result, command->returnValue.real);
    } else if (type == PIPE_RETURN_STRING) {
        const auto* text = static_cast<const wchar_t*>(command->returnValue.pointer);
        result = ScriptString(cx, text ? text : L"");
    }
    return result;
}

jseVariable ReturnPipeObj(jseContext cx, PipeContext* command)
{
    auto* object = static_cast<PipeObj*>(command->returnValue.pointer);
    jseVariable made = nullptr;
    if (!NewScriptMediaObject(cx, object, &made))
        return nullptr; // the context still owns the object and frees it
    command->returnValue.pointer = nullptr;
    command->returnType = nullptr;
    return made;
}

// A number when the whole text reads as one (the empty text reads as 0).
bool ReadsAsNumber(const std::wstring& text, double* value)
{
    if (text.empty()) {
        *value = 0;
        return true;
    }
    wchar_t* end = nullptr;
    *value = std::wcstod(text.c_str(), &end);
    return end && *end == L'\0' && end != text.c_str();
}

jseVariable ReturnDict(jseContext cx, PipeContext* command)
{
    auto* dict = static_cast<StringDict*>(command->returnValue.pointer);
    jseVariable object = jseCreateVariable(cx, jseTypeObject);
    if (!dict || !dict->map)
        return object;
    for (const auto& [key, text] : dict->map->entries) {
        double number = 0;
        if (ReadsAsNumber(text, &number)) {
            jseVariable member = jseMemberInternal(cx, object, key.c_str(), jseTypeNumber, 0);
            jsePutNumber(cx, member, number);
            jseDestroyVariable(cx, member);
        } else {
            jseVariable member = jseMemberInternal(cx, object, key.c_str(), jseTypeString, 0);
            jsePutStringLength(cx, member, text.data(), text.size());
            jseDestroyVariable(cx, member);
        }
    }
    return object;
}

jseVariable ReturnIntList(jseContext cx, PipeContext* command)
{
    auto* list = static_cast<const S32List*>(command->returnValue.pointer);
    if (!list || list->count == 0)
        return nullptr;
    jseVariable array = nullptr;
    if (!NewEmptyArray(cx, &array))
        return nullptr;
    for (uint64_t i = 0; i < list->count; ++i) {
        jseVariable slot = jseIndexMemberEx(cx, array, static_cast<long>(i), jseTypeNumber, 0);
        jsePutNumber(cx, slot, list->values[i]);
        jseDestroyVariable(cx, slot);
    }
    return array;
}

// ---- Running one command ----------------------------------------------------------------------

// A file that a File object of this script holds would make the command's open wait for
// ever for its lock; it is refused at once, as File's own accesses are.
void RefuseFileHeldByScript(const PipeCommandRecord& command, const ParamSet* params)
{
    const wchar_t* name = nullptr;
    if (!ParamSetFindText(params, L"Name", &name) || !name || !*name)
        return;
    const bool writing = CuCompareNoCase(command.name, L"save") == 0;
    std::wstring qualified;
    try {
        VirtualFileSystem::qualifyPath(name, writing ? L"write" : L"read", false, qualified);
    } catch (const Util::BaseException&) {
        return; // not a path; the command gives its own answer
    }
    RefuseHeldFile(qualified, writing);
}

bool RefusedAsCmyk(const PipeCommandRecord& command, PipeObj* held)
{
    if (!(command.flags & kPipeCmdRefusesCmyk))
        return false;
    auto* raster = static_cast<Raster*>(PipeObjFindByType(held, kPipeObjRaster));
    if (!raster)
        return false;
    raster->flags &= static_cast<uint16_t>(~kPipeObjIterationMark);
    return raster->rasterType >= 1 && raster->rasterType <= 14 &&
           RasterTypeInfoByIndex(raster->rasterType).colorModel == kColorModelCMYK;
}

// The command's own text for a failure, else none.
std::wstring ErrorTextOf(const PipeContext& command)
{
    return command.errorMessage ? std::wstring(command.errorMessage) : std::wstring();
}

// A method hands a usage request back as its value, and a code its command throws is the
// method's result.
constexpr PipeRunOptions kMethodRun{true, true};

// Reports a failed method: logged when the run lets pipe errors pass, else a script error.
// Arguments of megabytes are shown cut: formatted whole, the report would fail and show
// only its format.
void ReportPipeError(jseContext cx, const ScriptContext* run, const std::wstring& text, const std::wstring& method,
                     const std::wstring& arguments, bool timedOut = false)
{
    constexpr size_t kShownArgumentChars = 4096;
    const std::wstring shown =
        arguments.size() > kShownArgumentChars ? arguments.substr(0, kShownArgumentChars) + L"..." : arguments;
    if (run && (run->flags & ScriptContext::kPipeErrorsOk))
        Log::Write(Log::LevelError, L"'%ls'\n\t%ls(%ls)", text.c_str(), method.c_str(), shown.c_str());
    else if (timedOut)
        ReportFatalScriptError(cx, L"'%ls'\n\t%ls(%ls)", text.c_str(), method.c_str(), shown.c_str());
    else
        ReportScriptError(cx, L"'%ls'\n\t%ls(%ls)", text.c_str(), method.c_str(), shown.c_str());
}

// Names the engine reads without declaring them: the selection, the source object, the
// usage request, the colour-reduction fallback and the save's extension switch.
constexpr const wchar_t* kUndeclaredNamesRead[] = {L"Select",    L"Layers",       L"Layer", L"Frames",
                                                   L"Frame",     L"Tracks",       L"Track", L"Source",
                                                   L"paraminfo", L"NotBackColor", L"AddExt"};

bool ReadWithoutDeclaration(const wchar_t* command, const std::wstring& name)
{
    for (const wchar_t* known : kUndeclaredNamesRead) {
        if (CuCompareNoCase(known, name.c_str()) == 0)
            return true;
    }
    // A load or save without a type hands the chosen format the parameters it reads.
    if (CuCompareNoCase(command, L"load") == 0 || CuCompareNoCase(command, L"save") == 0)
        return FileFormatParameterNames().count(name) != 0;
    return false;
}

struct UnknownParameterCheck {
    ScriptContext* run;
    const wchar_t* command;
};

// A value no declaration names does nothing; a warning, once per command and name in a
// run, makes a misspelt parameter visible.
void WarnUnknownParameters(const PipeContext* context, void* data)
{
    auto* check = static_cast<UnknownParameterCheck*>(data);
    for (const auto& [name, value] : context->params->values()) {
        if (context->params->findDeclaration(name.c_str()) || ReadWithoutDeclaration(check->command, name))
            continue;
        if (!check->run->warnedParameters.insert(std::wstring(check->command) + L"\n" + name).second)
            continue;
        Log::Warning(L"Parameter \"%ls\" is not a parameter of %ls() and is ignored", name.c_str(), check->command);
    }
}

// A member of the object by name without regard to case.
bool HasMember(jseContext cx, jseVariable object, const wchar_t* name, std::wstring* text = nullptr)
{
    jseVariable member = FindMemberNoCase(cx, object, name);
    if (member && text)
        *text = TextOf(cx, member);
    return member != nullptr;
}

// A null or undefined value would reach the command as the text "null" or "undefined"
// (a load of "read:/null"); it is refused with the request parameters the script asked
// for and the URL lacks, which is where such a value mostly comes from.
void RefuseValuelessArguments(jseContext cx, const ScriptContext& run, const std::wstring& method, jseVariable object)
{
    const wchar_t* name = nullptr;
    for (jseVariable m = jseGetNextMemberEx(cx, object, nullptr, &name); m;
         m = jseGetNextMemberEx(cx, object, m, &name)) {
        const jseDataType type = jseGetType(cx, m);
        if (type != jseTypeNull && type != jseTypeUndefined)
            continue;
        std::wstring absent;
        for (const std::wstring& parameter : run.absentRequestParameters)
            absent += (absent.empty() ? L"" : L", ") + (L"\"" + parameter + L"\"");
        const wchar_t* shown = type == jseTypeNull ? L"null" : L"undefined";
        if (absent.empty())
            throw Util::BaseException(L"Parameter \"%ls\" of %ls() is %ls", name ? name : L"", method.c_str(), shown);
        throw Util::BaseException(L"Parameter \"%ls\" of %ls() is %ls: the request URL has no parameter %ls",
                                  name ? name : L"", method.c_str(), shown, absent.c_str());
    }
}

bool NeedsPipeEscape(wchar_t c) { return c == L'"' || c == L'\'' || c == L'\\'; }

} // namespace

void AppendEscapedPipeArgument(std::wstring& out, std::wstring_view text)
{
    // Sized once, then written in place: a value of megabytes costs two passes over it,
    // not one string append per character.
    const auto escapes = static_cast<size_t>(std::count_if(text.begin(), text.end(), NeedsPipeEscape));
    const size_t start = out.size();
    out.resize(start + text.size() + escapes);
    wchar_t* to = out.data() + start;
    for (wchar_t c : text) {
        if (NeedsPipeEscape(c))
            *to++ = L'\\';
        *to++ = c;
    }
}

std::wstring EscapePipeArgument(const std::wstring& text)
{
    std::wstring escaped;
    AppendEscapedPipeArgument(escaped, text);
    return escaped;
}

void AppendPipeArgumentPairs(std::wstring& out, jseContext cx, jseVariable object, bool escaped)
{
    const size_t first = out.size();
    const wchar_t* name = nullptr;
    for (jseVariable m = jseGetNextMemberEx(cx, object, nullptr, &name); m;
         m = jseGetNextMemberEx(cx, object, m, &name)) {
        if (out.size() != first)
            out += L' ';
        out += name ? name : L"";
        out += L"=\"";
        // Read in place up to the first NUL, as the text form of the value ends there.
        const wchar_t* datum = jseGetStringDatum(cx, m, nullptr, nullptr);
        const std::wstring_view value = datum ? std::wstring_view(datum) : std::wstring_view();
        if (escaped)
            AppendEscapedPipeArgument(out, value);
        else
            out.append(value);
        out += L'"';
    }
}

std::wstring PipeArgumentPairs(jseContext cx, jseVariable object, bool escaped)
{
    std::wstring text;
    AppendPipeArgumentPairs(text, cx, object, escaped);
    return text;
}

void AddPipeReturnTypeHandler(ScriptContext& context, const wchar_t* type, PipeReturnTypeHandler handler)
{
    if (!type)
        throw Util::BaseException(L"No type for AddPipeReturnTypeHandler()");
    if (!handler)
        throw Util::BaseException(L"No handler for AddPipeReturnTypeHandler()");
    context.returnTypeHandlers.try_emplace(type, handler);
}

namespace {

// The method rows of one set of commands: every run of a process with the same commands
// adds the same rows, and a worker made them anew for each request.
struct PipeMethodRows {
    std::vector<std::wstring> names;
    std::vector<jseFunctionDescription> rows;
};

std::shared_ptr<const PipeMethodRows> MakePipeMethodRows()
{
    auto made = std::make_shared<PipeMethodRows>();
    // A pending device's commands are methods too: a call loads the device.
    made->names = PipeCommandNames();
    made->rows.reserve(made->names.size() + 1);
    for (const std::wstring& name : made->names)
        made->rows.push_back(ScriptMethodRow(name.c_str(), PipeMethodDispatcher, 0, -1));
    made->rows.push_back(kScriptTableEnd);
    return made;
}

struct PipeMethodCache {
    Util::PlainMutex lock;
    uint64_t generation GUARDED_BY(lock) = 0;
    std::shared_ptr<const PipeMethodRows> rows GUARDED_BY(lock);
};

PipeMethodCache& MethodCache()
{
    static auto* cache = new PipeMethodCache; // runs on other threads may outlive static teardown
    return *cache;
}

// The rows of the commands registered now. While devices are pending (a runner), their
// names change as they load without a command added, so the rows are made each time.
std::shared_ptr<const PipeMethodRows> CurrentPipeMethodRows()
{
    if (DevicesPending())
        return MakePipeMethodRows();
    PipeMethodCache& cache = MethodCache();
    const uint64_t generation = PipeCommandGeneration();
    {
        Util::PlainLock hold(cache.lock);
        if (cache.rows && cache.generation == generation)
            return cache.rows;
    }
    std::shared_ptr<const PipeMethodRows> made = MakePipeMethodRows();
    Util::PlainLock hold(cache.lock);
    cache.rows = made;
    cache.generation = generation;
    return made;
}

} // namespace

const jseFunctionDescription* BuildPipeMethodTable(ScriptContext& context)
{
    std::shared_ptr<const PipeMethodRows> rows = CurrentPipeMethodRows();
    context.pipeMethodCount = static_cast<uint32_t>(rows->names.size());
    context.pipeMethodTable = rows->rows.data();
    context.pipeMethodRows = std::move(rows);
    return context.pipeMethodTable;
}

namespace {

// Notes a name a Media object lacks, with the place of the script line that looked it up
// (the frame below the trap that calls this).
jseVariable NoteMissingMediaMember(jseContext cx, unsigned argc, jseVariable* argv)
{
    ScriptContext* context = ScriptContextOf(cx);
    if (!context || argc < 1)
        return nullptr;
    jseStackInfo info{};
    ScriptContext::MissingMember miss;
    miss.name = TextOf(cx, argv[0]);
    if (jseCallStackInfo(cx, &info, 1)) {
        miss.source = info.sourceName ? info.sourceName : L"";
        miss.line = info.lineNumber;
        jseFreeStackInfo(cx, &info);
    }
    context->lastMediaMiss = std::move(miss);
    return nullptr;
}

const jseFunctionDescription kMissingMemberTable[] = {
    ScriptFunctionRow(L"_VL_NoteMissingMediaMember", NoteMissingMediaMember, 1, 1),
    kScriptTableEnd,
};

// The end of Media's prototype chain becomes a proxy of what it was: lookups that find
// nothing note the name; what is found, and every other operation, is unchanged, so
// "if (m.someName)" still reads undefined.
const wchar_t kMissingMemberTrap[] =
    L"(function (note) {"
    L" if (typeof Media != 'function' || !Media.prototype) return;"
    L" var proto = Media.prototype, below = Object.getPrototypeOf(proto);"
    L" if (!below) return;"
    L" Object.setPrototypeOf(proto, new Proxy(below, {get: function (target, name, receiver) {"
    L"  var value = Reflect.get(target, name, receiver);"
    L"  if (value === undefined && typeof name == 'string') note(name);"
    L"  return value; }}));"
    L"})(_VL_NoteMissingMediaMember);";

} // namespace

int AddMediaPipeCmdsLibrary(jseContext link, ScriptContext* context)
{
    if (!context)
        return kErrParameterBad;
    return Util::GuardErrorCode(Util::kPipeEdge, [&]() -> ErrorCode {
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_BOOL, ReturnBasic);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_INT, ReturnBasic);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_DOUBLE, ReturnBasic);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_STRING, ReturnBasic);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_PIPEOBJ, ReturnPipeObj);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_DICT, ReturnDict);
        AddPipeReturnTypeHandler(*context, PIPE_RETURN_S32LIST, ReturnIntList);
        const jseFunctionDescription* table = BuildPipeMethodTable(*context);
        ErrorCode added = AddScriptTable(link, L"Media", table, context);
        if (added == kErrNone && AddScriptTable(link, nullptr, kMissingMemberTable, context) == kErrNone)
            jseInterpretWhenDefined(link, L"Media", kMissingMemberTrap); // Media is made on first use
        return added;
    });
}

bool PrepareSave(jseContext cx, const wchar_t* method, jseVariable media, jseVariable parameters)
{
    if (!parameters || std::wcscmp(method, L"save") != 0)
        return true;
    std::wstring name;
    bool hasName = HasMember(cx, parameters, L"name", &name);
    if (hasName && HasMember(cx, parameters, L"type") && CuPath(name, L'\\').GetFileExtension().empty() &&
        !HasMember(cx, parameters, L"addext")) {
        jseVariable addExt = jseMemberInternal(cx, parameters, L"addext", jseTypeBoolean, 0);
        jsePutBoolean(cx, addExt, 1);
        jseDestroyVariable(cx, addExt);
    }
    if (!hasName) {
        if (HasMember(cx, parameters, L"paraminfo"))
            return true;
        MakeMediaTheResponse(cx, media, parameters);
        return false;
    }
    std::wstring refusal;
    if (VirtualFileSystem::checkPathForUse(name.c_str(), true, refusal) != kErrNone)
        throw Util::BaseException(L"%ls", refusal.c_str());
    const auto made = static_cast<ErrorCode>(VirtualFileSystem::makeParentDirs(name.c_str()));
    if (made != kErrNone)
        throw Util::BaseException(L"save() cannot write %ls: %ls",
                                  VirtualFileSystem::messagePath(name.c_str(), L"write").c_str(),
                                  VirtualFileSystem::errorTextForPath(made, name.c_str()));
    return true;
}

int ExecutePipeMethod(jseContext cx, ScriptContext& context, const wchar_t* name, const std::wstring& arguments,
                      jseVariable media, ScriptMediaData& data, jseVariable* value)
{
    *value = nullptr;
    const PipeCommandRecord* found = FindPipeCommand(name);
    if (!found) {
        ReportScriptError(cx, L"%ls", UndefinedMediaMemberMessage(name).c_str());
        return kErrNone;
    }
    const PipeCommandRecord command = *found;
    if (context.flags & ScriptContext::kListPipeCalls)
        Log::Write(Log::LevelInfo, L"%ls %ls", name, arguments.c_str());
    if (context.flags & ScriptContext::kNoPipe)
        return kErrNone;
    if (RefusedAsCmyk(command, data.heldObject))
        return kErrCmykUnsupported;

    PipeContext* raw = nullptr;
    int result = PipeContextCreate(&raw, arguments.c_str());
    PipeContextPtr commandContext(raw);
    if (result != kErrNone)
        return result;
    commandContext->params->setName(command.name);
    RefuseFileHeldByScript(command, commandContext->params);
    commandContext->target = data.heldObject;
    {
        PipeTargetHandBack handBack(commandContext.get(), [&](PipeObj* left) {
            data.heldObject = left;
            ScriptMediaUpdateMemory(cx, media, data);
        });
        UnknownParameterCheck check{&context, command.name};
        PipeRunOptions options = kMethodRun;
        options.validated = WarnUnknownParameters;
        options.validatedData = &check;
        result = RunPipeCommand(command, commandContext.get(), options);
    }
    const std::wstring errorText = result != kErrNone ? ErrorTextOf(*commandContext) : std::wstring();

    if (commandContext->returnType) {
        auto handler = context.returnTypeHandlers.find(commandContext->returnType);
        if (handler != context.returnTypeHandlers.end())
            *value = handler->second(cx, commandContext.get());
    }
    if (result != kErrNone && !errorText.empty())
        throw Util::BaseException(L"%ls", errorText.c_str());
    return result;
}

jseVariable PipeMethodDispatcher(jseContext cx, unsigned argc, jseVariable* argv)
{
    return Util::GuardValue<jseVariable>(nullptr, [&]() -> jseVariable {
        auto* run = static_cast<ScriptContext*>(jseLibraryData(cx));
        if (!run) {
            ReportScriptError(cx, L"Could not find Media library data");
            return nullptr;
        }
        const wchar_t* current = jseCurrentFunctionName(cx);
        std::wstring method = current ? current : L"";
        std::wstring arguments;
        try {
            jseVariable self = jseGetCurrentThisVariable(cx);
            ScriptMediaData* data = ScriptMediaDataOf(cx, self);
            if (!data)
                throw Util::PipeException(kErrNoMedia);
            jseVariable parameters = nullptr;
            if (argc > 0) {
                parameters = jseNamedParamObject(cx);
                if (!parameters) {
                    if (jseGetType(cx, argv[0]) != jseTypeObject)
                        throw Util::BaseException(L"Illegal argument to '%ls' method.", method.c_str());
                    parameters = argv[0];
                }
            }
            if (parameters)
                RefuseValuelessArguments(cx, *run, method, parameters);
            bool run_ = PrepareSave(cx, method.c_str(), self, parameters);
            if (data->pendingArguments) {
                if (!data->pendingArguments->empty()) {
                    arguments += *data->pendingArguments;
                    arguments += L' ';
                }
                data->pendingArguments.reset();
            }
            if (parameters)
                AppendPipeArgumentPairs(arguments, cx, parameters, true);
            int code = kErrNone;
            jseVariable value = nullptr;
            if (run_) {
                ++data->commandCount;
                code = ExecutePipeMethod(cx, *run, method.c_str(), arguments, self, *data, &value);
            }
            // A command the limit stopped part way reports the time-out, not its own code, and
            // the time-out ends the run: no script may catch it.
            if (ScriptTimeLimitPassed(run->timeoutSeconds, ScriptElapsedSeconds(*run))) {
                const Util::BaseException timeout(L"Ductus timeout after %d seconds",
                                                  static_cast<int>(run->timeoutSeconds));
                ReportPipeError(cx, run, timeout.GetMessageText(), method, arguments, true);
                return nullptr;
            }
            if (code != kErrNone)
                throw Util::BaseException(L"%ls", CuGetErrorText(code));
            return value;
        } catch (const Util::BaseException& e) {
            ReportPipeError(cx, run, e.GetMessageText(), method, arguments);
            return nullptr;
        }
    });
}
