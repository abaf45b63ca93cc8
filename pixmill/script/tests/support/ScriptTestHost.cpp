/*
 * Builds a throwaway installation folder and points the process-wide mounts, property root,
 * script-link tree and global logger at it, then resets them and deletes the folder in the
 * destructor. Each run binds a fresh ScriptContext on the calling thread and gathers its output in
 * a RunResult. Properties and the log buffer belong to the host, so they carry over from one run
 * to the next.
 */
#include "pixmill/script/tests/support/ScriptTestHost.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextConvert.h"
#include "pixmill/foundation/log/LogBuffer.h"
#include "pixmill/foundation/log/Logger.h"
#include "pixmill/foundation/props/GlobalRoot.h"
#include "pixmill/foundation/vfs/NativeMount.h"
#include "pixmill/foundation/vfs/VirtualFileSystem.h"
#include "pixmill/script/ScriptLibrary.h"
#include "pixmill/script/ScriptSources.h"
#include "pixmill/script/objects/Batch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace scripttest {

namespace {

// Rows may share a folder: read and write both name media, so a file written through one is found
// through the other.
struct MountRow {
    const char* specifier;
    const char* folder;
    bool writable;
    bool executable;
};

// clang-format off
const MountRow kMounts[] = {
    {"read",    "media",   false, false},
    {"write",   "media",   true,  false},
    {"scripts", "scripts", false, true},
    {"devices", "devices", false, true},
    {"sys",     "sys",     false, true},
    {"temp",    "temp",    true,  true},
    {"glogs",   "logs",    true,  false},
    {"output",  "output",  true,  false},
};
// clang-format on

Props::PropertyTable* g_root = nullptr;
// The print callback gets no data pointer, so it finds the current result here. Text printed on
// another thread, or outside a run, meets null and is dropped.
thread_local RunResult* t_run = nullptr;

void CapturePrint(const wchar_t* text)
{
    if (t_run)
        t_run->printed += text ? text : L"";
}

void CaptureReport(const wchar_t* report, void* data) { static_cast<RunResult*>(data)->reports.push_back(report); }

std::string MakeRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velumi-script-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
    // pattern then holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Folders of code must not be writable by others, whatever the umask.
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

} // namespace

ScriptTestHost::ScriptTestHost() : m_root(MakeRoot())
{
    for (const MountRow& row : kMounts) {
        std::string folder = m_root + "/" + row.folder;
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        VirtualFileSystem::mountNative(Wide(row.specifier).c_str(), Wide(folder).c_str(), row.writable, row.executable);
    }
    // The temporary installation stands for the installation tree: code may load from
    // its devices folder, never from where its writable mounts reach.
    SetScriptLinkInstallationTree(Wide(m_root));
    // The lambda reads g_root at each call, so the pointer is set before the source is installed.
    g_root = &m_properties;
    Props::SetGlobalRootSource([] { return g_root; });
    RegisterBuiltinScriptLibraries();       // a second host finds them registered (26)
    AddScriptLibrary(BatchScriptLibrary()); // after the list, as the runners do
    m_log = MakeCounted<Log::LogBuffer>();
    auto logger = MakeCounted<Log::Logger>(CountedPtr<Log::LogSink>(m_log));
    logger->SetMask(-1);
    // Saved before the replacement so that the destructor can put it back.
    m_previousLogger = Log::GetGlobalLogger();
    Log::SetGlobalLogger(logger);
}

ScriptTestHost::~ScriptTestHost()
{
    Log::SetGlobalLogger(m_previousLogger);
    // Members die only after this body, so the source is withdrawn while m_properties still
    // exists.
    Props::SetGlobalRootSource(nullptr);
    g_root = nullptr;
    SetScriptLinkInstallationTree(L"");
    for (const MountRow& row : kMounts)
        VirtualFileSystem::mountNative(Wide(row.specifier).c_str(), nullptr, row.writable, row.executable);
    std::error_code ignored;
    // The error_code form reports a failed delete instead of throwing from a destructor.
    std::filesystem::remove_all(m_root, ignored);
}

std::string ScriptTestHost::Folder(const std::string& specifier) const
{
    for (const MountRow& row : kMounts) {
        if (specifier == row.specifier)
            return m_root + "/" + row.folder;
    }
    // An unlisted specifier is taken as a folder name: "glogs" gives root/logs, but "cache" gives
    // root/cache.
    return m_root + "/" + specifier;
}

std::string ScriptTestHost::WriteFile(const std::string& specifier, const std::string& name, const std::string& bytes)
{
    // The name may hold subfolders but must be relative, since an absolute right-hand path would
    // replace the folder.
    std::filesystem::path path = std::filesystem::path(Folder(specifier)) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ::chmod(path.c_str(), 0644);
    return path.string();
}

void ScriptTestHost::SetProperty(const wchar_t* key, const wchar_t* value)
{
    Props::SetValue(&m_properties, key, value, true, true);
}

RunResult ScriptTestHost::Run(const std::wstring& source, const std::wstring& sourceName, const Configure& configure)
{
    RunResult result;
    ScriptContext context;
    result.contextId = context.contextId;
    // The context keeps this address, so result is declared first and outlives it.
    context.printHandlers.push_back({CaptureReport, &result});
    if (configure)
        configure(context);
    t_run = &result;
    try {
        InitScriptEngine(context, context.debugHook, CapturePrint);
        // Tells the two failures apart: bindError with bound still true means that Interpret
        // threw.
        result.bound = true;
        context.Interpret(source, sourceName);
    } catch (const Util::BaseException& e) {
        result.bindError = e.GetMessageText();
    }
    // Unbinds while t_run is still set, so text printed during the teardown is captured too.
    context.TerminateLink();
    t_run = nullptr;
    result.lastErrorText = context.lastErrorText;
    return result;
}

RunResult ScriptTestHost::RunFile(const std::wstring& name, const Configure& configure)
{
    return Run(L"#include \"" + name + L"\"", name, configure);
}

std::wstring ScriptTestHost::LogText() const { return m_log->GetText(); }

std::wstring Wide(const std::string& utf8) { return CuUtf8ToWideString(utf8); }

} // namespace scripttest
