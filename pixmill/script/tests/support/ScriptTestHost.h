// A test host that runs Ductus scripts the way the command-line runner will: a property
// root of its own, a temporary installation folder mounted as the runner mounts its
// folders, the built-in script libraries registered, and a context per run whose print
// callback, error reports and log lines are captured.
//
//   scripttest::ScriptTestHost host;
//   host.WriteFile("scripts", "lib.dct", "function twice(x) { return 2 * x; }");
//   auto run = host.Run(L"#include \"lib.dct\"\nprint(twice(21));");
//   EXPECT_EQ(run.printed, L"42");
//
// One host at a time per process: the property root, the mounts and the global logger
// are process-wide. Tests in other folders link the target pixmill_script_test_host.
#pragma once

#include "pixmill/foundation/CountedPtr.h"
#include "pixmill/foundation/props/PropertyTable.h"
#include "pixmill/script/ScriptContext.h"

#include <functional>
#include <string>
#include <vector>

namespace Log {
class LogBuffer;
class Logger;
} // namespace Log

namespace scripttest {

struct RunResult {
    bool bound = false;                // InitScriptEngine succeeded
    std::wstring bindError;            // its exception text otherwise
    std::wstring printed;              // everything print() gave the print callback
    std::vector<std::wstring> reports; // every error report, in order
    std::wstring lastErrorText;        // the context's lastErrorText after the run
    uint64_t contextId = 0;
};

class ScriptTestHost {
public:
    // Mounted folders below the root, as the runner mounts them:
    //   read, write -> media (write: writable), scripts -> scripts (executable),
    //   devices -> devices (executable), sys -> sys (executable), temp -> temp (writable,
    //   executable), glogs -> logs (writable), output -> output (writable).
    ScriptTestHost();
    ~ScriptTestHost();
    ScriptTestHost(const ScriptTestHost&) = delete;
    ScriptTestHost& operator=(const ScriptTestHost&) = delete;

    // The native folder of the installation (root) or of a specifier's folder.
    const std::string& Root() const { return m_root; }
    std::string Folder(const std::string& specifier) const;
    // Writes a file below a specifier's folder (making folders on the way); answers its
    // native path.
    std::string WriteFile(const std::string& specifier, const std::string& name, const std::string& bytes);

    // A property of the host's root (global.MaximumExecutionTime ...).
    void SetProperty(const wchar_t* key, const wchar_t* value);

    // Called with the context before InitScriptEngine (flags, hooks, limits ...).
    using Configure = std::function<void(ScriptContext&)>;
    // Binds a new context, interprets the text under the source name and unbinds.
    RunResult Run(const std::wstring& source, const std::wstring& sourceName = L"test.dct",
                  const Configure& configure = nullptr);

    // Runs a script file the way the command-line runner does: the text is an include
    // of the name, interpreted under the name.
    RunResult RunFile(const std::wstring& name, const Configure& configure = nullptr);

    // Log lines written while this host lives (all levels).
    std::wstring LogText() const;

private:
    std::string m_root;
    Props::PropertyTable m_properties;
    CountedPtr<Log::LogBuffer> m_log;
    CountedPtr<Log::Logger> m_previousLogger;
};

// Wide text of UTF-8 bytes, for comparing file contents.
std::wstring Wide(const std::string& utf8);

} // namespace scripttest
