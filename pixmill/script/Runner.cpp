#include "pixmill/script/Runner.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/CuArgList.h"
#include "pixmill/foundation/PlainMutex.h"
#include "pixmill/foundation/RunnerOptions.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/TextUtil.h"
#include "pixmill/foundation/log/LogLevel.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/path/CuStat.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/props/PropertyAccessors.h"
#include "pixmill/foundation/props/PropertyDump.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/media/commands/CommandDocument.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/formats/FileFormatConfig.h"
#include "pixmill/script/EngineLifecycle.h"
#include "pixmill/script/ScriptContext.h"
#include "pixmill/script/ScriptErrorEntry.h"
#include "sdk/OxSDK_TextSuite.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

// clang-format off
struct SeverityName {
    const wchar_t* name;
    int32_t level;
};
const SeverityName kPrintSeverities[] = {
    {L"system", Log::LevelSystem}, {L"severe", Log::LevelSevere}, {L"error", Log::LevelError},
    {L"status", Log::LevelStatus}, {L"warning", Log::LevelWarning}, {L"info", Log::LevelInfo},
    {L"debug", Log::LevelDebug},
};
// clang-format on

struct PrintRouting {
    Util::PlainMutex lock;
    std::wstring prefix GUARDED_BY(lock);
    int32_t severity GUARDED_BY(lock) = Log::LevelSystem;
    std::wstring pending GUARDED_BY(lock);
};

PrintRouting& Routing()
{
    static PrintRouting* routing = new PrintRouting; // shared by every run of the process
    return *routing;
}

// A printed line goes out whole, however long.
void WriteLine(const PrintRouting& routing, const std::wstring& text) REQUIRES(routing.lock)
{
    Log::WriteText(routing.severity, (routing.prefix + text).c_str());
}

// The command document as the console gets it: the engine writes it for a UTF-16 reader,
// the console carries UTF-8, so the declaration says so.
std::wstring ConsoleDocument(std::wstring document)
{
    static const std::wstring utf16 = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    if (document.compare(0, utf16.size(), utf16) == 0)
        document.replace(0, utf16.size(), L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    return document;
}

// Console output that is not a log line (statuses, start-up failures): UTF-8, unbuffered
// beside the log's own writes.
void WriteConsole(const std::wstring& text)
{
    const std::string bytes = CuWideToUtf8String(text);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void JobStatusPrinter(uint64_t, void*, void* data1, void*)
{
    const wchar_t* status = static_cast<const wchar_t*>(data1);
    WriteConsole(std::wstring(status ? status : L"") + L"\n");
}

void LogFont(const wchar_t* first, const wchar_t* second, void*)
{
    Log::Info(L"%ls: %ls", second ? second : L"", first ? first : L"");
}

struct RunOutcome {
    std::wstring script; // as the command line named it
    bool failed = false;
};

// Error reports of the run: shown on the console, kept in the script-errors log as an
// entry naming the script, and the run counts as failed.
void ReportRunError(const wchar_t* report, void* data)
{
    auto* outcome = static_cast<RunOutcome*>(data);
    outcome->failed = true;
    Log::Always(L"%ls", report ? report : L"");
    WriteScriptErrorEntry(outcome->script, report ? report : L"");
}

std::wstring CurrentFolder()
{
    char folder[1024];
    if (!::getcwd(folder, sizeof folder))
        return L"";
    return CuUtf8ToWideString(folder);
}

// The name the prelude includes. A bare name is found on the scripts path (the working
// folder first); a path with a folder names a native file from the current folder, so its
// folder is mounted read-only as "scriv" and the file included from there. A quote or
// line break could end the directive early and is refused.
std::wstring IncludeNameOf(const std::wstring& scriptPath)
{
    if (scriptPath.find_first_of(L"\"\r\n") != std::wstring::npos)
        throw Util::BaseException(L"Illegal path: %ls", scriptPath.c_str());
    const size_t slash = scriptPath.rfind(L'/');
    if (slash == std::wstring::npos)
        return scriptPath;
    std::wstring folder = scriptPath.substr(0, slash + 1);
    if (folder[0] != L'/')
        folder = CurrentFolder() + L"/" + folder;
    VirtualFileSystem::mountNative(L"scriv", folder.c_str(), false, true);
    return L"scriv:" + scriptPath.substr(slash + 1);
}

struct ArgListFree {
    void operator()(CuArgDescriptor* list) const { CuArgListFree(list); }
};

} // namespace

ScrivPropsInitCallback::ScrivPropsInitCallback(std::wstring fileFormatConfig, std::wstring modulesPath,
                                               std::wstring workingFolder)
    : m_fileFormatConfig(std::move(fileFormatConfig)), m_modulesPath(std::move(modulesPath)),
      m_workingFolder(std::move(workingFolder))
{
}

void PrependPropertyValue(Props::PropertyTable* table, const wchar_t* key, const std::wstring& text)
{
    Props::PropertyTable* target = Props::TableOrGlobalRoot(table);
    if (!target)
        throw Util::BaseException(L"No properties dictionary for ForcePropertyValue");
    const wchar_t* old = Props::GetString(target, key);
    const std::wstring value = old && *old ? text + L";" + old : text;
    Props::SetValue(target, key, value.c_str(), true, true);
}

void ScrivPropsInitCallback::OnPhase(Props::PropertyTable* table, const wchar_t* phase)
{
    if (CuCompareNoCase(phase, L"preModules") == 0) {
        if (!m_modulesPath.empty())
            PrependPropertyValue(table, L"local.ModulesPath", m_modulesPath);
    } else if (CuCompareNoCase(phase, L"prePaths") == 0) {
        if (!m_fileFormatConfig.empty())
            ForcePropertyValue(kFileFormatConfigKey, m_fileFormatConfig.c_str());
        ForcePropertyValue(L"global.MaximumExecutionTime", L"0");
        ForcePropertyValue(L"local.virtualfilesystem.here.path", m_workingFolder.c_str());
        ForcePropertyValue(L"local.virtualfilesystem.here.executable", L"true");
    } else if (CuCompareNoCase(phase, L"post") == 0) {
        ForcePropertyValue(L"paths.LogFilePath", L"stdout");
        ForcePropertyValue(L"local.LogAddHeader", L"0");
        PrependPropertyValue(nullptr, L"paths.MediaPath", m_workingFolder);
        PrependPropertyValue(nullptr, L"paths.ScriptsPath", m_workingFolder);
        PrependPropertyValue(nullptr, L"paths.LocalFontsPath", m_workingFolder);
    }
}

int32_t PrintSeverityFromName(const wchar_t* name)
{
    if (name) {
        for (const SeverityName& row : kPrintSeverities) {
            if (CuCompareNoCase(name, row.name) == 0)
                return row.level;
        }
    }
    return Log::LevelSystem;
}

void SetPrintRouting(const wchar_t* prefix)
{
    PrintRouting& routing = Routing();
    Util::PlainLock hold(routing.lock);
    routing.prefix = prefix ? prefix : L"";
    routing.severity = PrintSeverityFromName(Props::GetString(nullptr, L"local.PrintSeverity"));
    routing.pending.clear();
}

void RoutePrintText(const wchar_t* text)
{
    if (!text)
        return;
    PrintRouting& routing = Routing();
    Util::PlainLock hold(routing.lock);
    const wchar_t* p = text;
    while (*p) {
        const wchar_t* end = p;
        while (*end && *end != L'\r' && *end != L'\n')
            ++end;
        routing.pending.append(p, end);
        if (!*end)
            return; // a partial line waits for the next call
        if (!routing.pending.empty()) {
            WriteLine(routing, routing.pending);
            routing.pending.clear();
        }
        p = end + ((end[0] == L'\r' && end[1] == L'\n') ? 2 : 1);
    }
}

void FlushPrintRouting()
{
    PrintRouting& routing = Routing();
    Util::PlainLock hold(routing.lock);
    if (!routing.pending.empty())
        WriteLine(routing, routing.pending);
    routing.pending.clear();
}

bool PrintScrivInfo(const wchar_t* letters)
{
    bool known = true;
    for (const wchar_t* p = letters ? letters : L""; *p; ++p) {
        const wchar_t letter = (*p >= L'A' && *p <= L'Z') ? wchar_t(*p - L'A' + L'a') : *p;
        if (letter == L'v') {
            std::wstring mounts;
            VirtualFileSystem::describeMounts(mounts);
            Log::WriteText(Log::LevelInfo, mounts.c_str());
        } else if (letter == L'p') {
            const std::wstring text = Props::DumpText(nullptr);
            Log::WriteText(Log::LevelInfo, text.c_str());
        } else if (letter == L'f') {
            auto* suite = reinterpret_cast<const OxSDK_TextSuite*>(OxSDK_MainGetSuite(OXSDK_TEXT_SUITE_NAME));
            if (suite && suite->ListFonts)
                suite->ListFonts(LogFont, nullptr);
        } else if (letter == L'x') {
            std::wstring document;
            if (BuildCommandDocument(document, true) == 0)
                Log::WriteText(Log::LevelInfo, ConsoleDocument(std::move(document)).c_str());
        } else {
            Log::Error(L"Unknown -info value '%lc' (v, p, f or x)", static_cast<wint_t>(*p));
            known = false;
        }
    }
    return known;
}

namespace {

// The run a stop signal ends (StopScrivRun): its engine link while it is bound.
struct StoppableRun {
    Util::PlainMutex lock;
    jseContext link GUARDED_BY(lock) = nullptr;
    bool stopAsked GUARDED_BY(lock) = false;
};

StoppableRun& Stoppable()
{
    static StoppableRun* run = new StoppableRun; // a signal's thread may ask at any time
    return *run;
}

// Lets StopScrivRun reach the link for the scope's life; Started() is false when the stop
// came first and the script must not start.
class StoppableScope {
public:
    explicit StoppableScope(jseContext link)
    {
        StoppableRun& run = Stoppable();
        Util::PlainLock hold(run.lock);
        if (run.stopAsked)
            return;
        run.link = link;
        m_started = true;
    }
    ~StoppableScope()
    {
        StoppableRun& run = Stoppable();
        Util::PlainLock hold(run.lock);
        run.link = nullptr;
    }
    StoppableScope(const StoppableScope&) = delete;
    StoppableScope& operator=(const StoppableScope&) = delete;
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

} // namespace

void StopScrivRun()
{
    StoppableRun& run = Stoppable();
    Util::PlainLock hold(run.lock);
    run.stopAsked = true;
    if (run.link)
        jseRequestStop(run.link);
}

bool ScrivRun(const std::wstring& scriptPath, uint32_t flags)
{
    RunOutcome outcome{scriptPath};
    ScriptContext context;
    context.flags |= flags;
    context.printHandlers.push_back({ReportRunError, &outcome});
    try {
        InitScriptEngine(context, context.debugHook, RoutePrintText);
        SetPrintRouting(nullptr);
        const StoppableScope stoppable(context.link);
        // The batch context of a worker request does not apply here; Batch arrives with
        // its own library, so the call is made only where it exists.
        std::wstring source = L"if (typeof Batch != \"undefined\" && Batch._VL_InitContext) Batch._VL_InitContext();\n";
        source += L"#include \"" + IncludeNameOf(scriptPath) + L"\"\n";
        if (stoppable.Started())
            context.Interpret(source, L"scrivExec");
    } catch (const Util::BaseException& e) {
        ReportRunError(e.GetMessageText(), &outcome);
    }
    FlushPrintRouting();
    context.TerminateLink();
    return outcome.failed;
}

int ScrivMain(int argc, wchar_t** argv, const RunnerEngine& engine)
{
    RunnerOptions options;
    const std::wstring program = RunnerProgramName(argc > 0 ? argv[0] : nullptr);
    std::unique_ptr<CuArgDescriptor, ArgListFree> list(BuildRunnerOptionList(options, program.c_str()));
    if (!list)
        return kRunnerFailed;
    // The parser would name the configuration text an unknown option; say what to write.
    if (RunnerFileFormatConfigLacksValue(argc, argv)) {
        CuWriteConsole(stderr, std::wstring(kRunnerFileFormatConfigHint) + L"\n");
        return kRunnerFailed;
    }
    if (RunnerHelpRequested(argc, argv)) {
        CuWriteConsole(stdout, CuArgListUsageText(list.get()));
        return kRunnerSucceeded;
    }
    const int32_t parsed = CuArgListParse(argc, argv, list.get());
    if (parsed != kCuArgOk) {
        // The parser named the argument; the usage says what the runner takes.
        if (parsed == kCuArgBadArgument)
            CuArgListPrintUsage(list.get());
        return kRunnerFailed;
    }

    // A folder that is not there would start the engine on its built-in defaults, without
    // a device, and the run would fail later for want of a format.
    if (options.propDir && CuCompareNoCase(options.propDir->c_str(), L"default") != 0) {
        struct stat info {};
        if (CuStat(options.propDir->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            CuWriteConsole(stderr, L"-propdir " + *options.propDir + L": no such folder\n");
            CuArgListPrintUsage(list.get());
            return kRunnerFailed;
        }
    }

    const std::wstring workingFolder =
        options.workingDir && !options.workingDir->empty() ? *options.workingDir : CurrentFolder();
    ScrivPropsInitCallback callback(options.fileFormatConfig.value_or(L"enableall"), options.modules.value_or(L""),
                                    workingFolder);
    const std::wstring propertiesFolder = options.propDir.value_or(L"default");
    try {
        if (engine.start(propertiesFolder.c_str(), &callback) != 0)
            return kRunnerFailed;
    } catch (const Util::StructuredException& e) {
        WriteConsole(std::wstring(e.GetMessageText()) + L"\n");
        return kRunnerFailed;
    } catch (const Util::BaseException& e) {
        WriteConsole(L"Init Failed: " + std::wstring(e.GetMessageText()) + L"\n");
        return kRunnerFailed;
    } catch (...) {
        WriteConsole(L"Init Failed due to unknown error");
        return kRunnerFailed;
    }

    int result = kRunnerSucceeded;
    if (options.version)
        Log::Info(L"Ductus Version: %ls    Pipe Version: %ls", L"1", L"251.0");
    if (options.info) {
        if (!PrintScrivInfo(options.info->c_str()))
            result = kRunnerFailed;
    } else if (options.script) {
        NotificationRegistry::Engine().AddListener(JobStatusPrinter, kEventJobStatus, nullptr, false);
        uint32_t flags = 0;
        if (options.pipeErrorsOk)
            flags |= ScriptContext::kPipeErrorsOk;
        if (options.noPipe)
            flags |= ScriptContext::kNoPipe;
        if (options.list)
            flags |= ScriptContext::kListPipeCalls;
        if (engine.endsWithProcess)
            flags |= ScriptContext::kEndsWithProcess;
        if (ScrivRun(*options.script, flags))
            result = kRunnerScriptFailed;
    } else if (!options.version) {
        CuArgListPrintUsage(list.get());
        result = kRunnerFailed;
    }
    engine.stop();
    return result;
}
