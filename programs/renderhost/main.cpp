// renderhost: the program around the engine. "-scriv" as first argument hands the whole
// command line to the command-line script runner; otherwise the switches select a mode:
// -I and -U write and remove the systemd unit, -S runs the server as that service, and
// the console modes list properties and mounts, run one request (-u) in this process or
// run the request server until SIGINT or SIGTERM. It reaches the engine only through
// libpixmill.so's exports.
#include "Service.h"
#include "Switches.h"
#include "pixmill/Exports.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersion = "3.7.0.308.0";
constexpr int kApplicationServer = 1;
constexpr int kApplicationRunner = 2;
// Exit codes of every mode (the README's table): a bad command line, an engine that
// does not start, a request of -u that failed, a server that could not start or ran
// into a fault (sysexits' EX_SOFTWARE).
constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;
constexpr int kExitRequestFailed = 3;
constexpr int kExitServerFailed = 70;
// Room for the whole result path, also below a long data root.
constexpr size_t kResultPathRoom = 4096;
constexpr size_t kErrorTextRoom = 65536;

// clang-format off
SwitchEntry g_switches[] = {
    {'I', kSwitchFlag}, {'U', kSwitchFlag}, {'S', kSwitchFlag}, {'u', kSwitchText},
    {'p', kSwitchText}, {'i', kSwitchFlag}, {'v', kSwitchFlag}, {'V', kSwitchFlag},
    {'P', kSwitchText}, {'T', kSwitchText},
};
// clang-format on

SwitchEntry* FindSwitch(char letter)
{
    for (SwitchEntry& entry : g_switches) {
        if (entry.letter == letter)
            return &entry;
    }
    return nullptr;
}

const char* ProgramFileName(const char* argv0)
{
    if (!argv0)
        return "renderhost";
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void PrintUsage(FILE* stream, const char* argv0)
{
    std::fprintf(stream,
                 "usage: %s [-p PropertiesPath] [-P PREFIX] [-T LIST] [-u URL | -i | -V | -S | -I | -U | -v]\n"
                 "       %s -scriv ... (runs a script: %s -scriv --help)\n"
                 "-p PropertiesPath  the folder holding local.properties (default: the installation's)\n"
                 "-P PREFIX          a command put before every worker's\n"
                 "-T LIST            replaces the worker priority list: one worker per number (its priority\n"
                 "                   class, 0 to 7), plus one of class 0 when none is listed (-T 1,1 gives 3);\n"
                 "                   \"[n]\" ends the list on a machine of fewer than n processors\n"
                 "-u URL             runs one request in this process; the server is not started\n"
                 "-i                 prints the properties\n"
                 "-V                 prints the mounts and their folders\n"
                 "-S                 runs the server as the systemd service\n"
                 "-I                 installs the systemd unit %s (folder: $%s, default %s)\n"
                 "-U                 removes that unit\n"
                 "-v                 prints the version\n"
                 "--help, -h         prints this usage\n"
                 "Without -u, -i, -V, -S, -I, -U or -v it runs the request server until SIGINT or SIGTERM.\n",
                 ProgramFileName(argv0), ProgramFileName(argv0), ProgramFileName(argv0), kServiceUnitName,
                 kUnitFolderVariable, kDefaultUnitFolder);
}

// UTF-8 to wide text; an invalid text becomes empty.
std::wstring Wide(const char* text)
{
    if (!text)
        return L"";
    std::mbstate_t state{};
    const char* source = text;
    const size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1))
        return L"";
    std::wstring out(length, L'\0');
    source = text;
    state = std::mbstate_t{};
    std::mbsrtowcs(out.data(), &source, length, &state);
    return out;
}

// SIGINT and SIGTERM are taken by a thread of their own (sigwait), never by a handler:
// StopServer takes locks and joins threads, which no handler may do. The signals are
// blocked before the engine starts any thread, so every thread inherits the mask. The
// first signal stops the server on a thread of its own (the stop may wait 180 s for
// running requests); a second one kills the workers' groups and ends the process.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // beforeStop runs on the signal thread at the first signal, before the stop begins.
    void Start(std::function<void()> beforeStop)
    {
        m_beforeStop = std::move(beforeStop);
        m_thread = std::thread([this] { Watch(); });
    }
    // The server returned: the thread ends without stopping anything.
    ~StopSignals()
    {
        m_done.store(true);
        if (m_thread.joinable()) {
            pthread_kill(m_thread.native_handle(), SIGTERM);
            m_thread.join();
        }
        if (m_stopper.joinable())
            m_stopper.join();
    }

private:
    void Watch()
    {
        bool stopping = false;
        for (;;) {
            int signal = 0;
            if (sigwait(&m_signals, &signal) != 0 || m_done.load())
                return;
            if (!stopping) {
                stopping = true;
                if (m_beforeStop)
                    m_beforeStop();
                m_stopper = std::thread([] { StopServer(); });
                continue;
            }
            KillServerWorkers();
            std::fprintf(stderr,
                         "renderhost: a second stop signal: the workers were killed, their requests cancelled\n");
            std::fflush(stderr);
            std::_Exit(128 + signal);
        }
    }

    sigset_t m_signals;
    std::function<void()> m_beforeStop;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
    std::thread m_stopper;
};

std::string Narrow(const wchar_t* text)
{
    std::string out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (; text && *text; ++text) {
        const size_t length = std::wcrtomb(buffer, *text, &state);
        if (length != static_cast<size_t>(-1))
            out.append(buffer, length);
    }
    return out;
}

std::string ReadyLine(const RenderhostReadyInfo& info)
{
    const std::string log = info.logPath && *info.logPath ? Narrow(info.logPath) : std::string("none");
    return "Renderhost ready on " + Narrow(info.address) + ":" + std::to_string(info.port) + ", " +
           std::to_string(info.workers) + (info.workers == 1 ? " worker" : " workers") + "; log " + log;
}

void PrintReady(const RenderhostReadyInfo* info, void*)
{
    std::printf("%s\n", ReadyLine(*info).c_str());
    std::fflush(stdout);
}

// Service lines on standard error carry their syslog priority as "<N>", which journald
// files under the unit's SyslogIdentifier.
constexpr int kPriorityError = 3;
constexpr int kPriorityNotice = 5;

void ServiceLog(int priority, const std::string& text)
{
    std::fprintf(stderr, "<%d>%s\n", priority, text.c_str());
    std::fflush(stderr);
}

void NotifyReady(const RenderhostReadyInfo* info, void* context)
{
    ServiceLog(kPriorityNotice, ReadyLine(*info));
    static_cast<const ServiceNotifier*>(context)->Send("READY=1\nSTATUS=" + ReadyLine(*info));
}

std::wstring LaunchErrorText()
{
    std::wstring text(static_cast<size_t>(ServerLaunchError(nullptr, 0)) + 1, L'\0');
    ServerLaunchError(text.data(), static_cast<int>(text.size()));
    text.resize(std::wcslen(text.c_str()));
    return text;
}

int RunServer(StopSignals& signals)
{
    signals.Start(nullptr);
    SetServerReadyHandler(PrintReady, nullptr);
    const int launched = LaunchServer();
    SetServerReadyHandler(nullptr, nullptr);
    if (launched == 0) {
        std::printf("Renderhost stopped\n");
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "renderhost: %ls\n", LaunchErrorText().c_str());
    return kExitServerFailed;
}

// -u: one request in this process; "Generated: " and the result path (empty after an
// error, whose text goes to standard error).
int RunRequestUrl(const char* url)
{
    std::vector<wchar_t> path(kResultPathRoom, L'\0');
    std::vector<wchar_t> error(kErrorTextRoom, L'\0');
    const int result = ProcessVRLWithError(Wide(url).c_str(), path.data(), path.size(), error.data(), error.size());
    std::printf("Generated: %ls\n", result == 0 ? path.data() : L"");
    std::fflush(stdout);
    if (result == 0)
        return 0;
    std::fprintf(stderr, "%ls\n", error.data());
    return kExitRequestFailed;
}

std::wstring PropertiesFolder()
{
    const char* properties = FindSwitch('p')->text;
    return properties ? Wide(properties) : std::wstring(L"default");
}

int ConsoleMode()
{
    const char* url = FindSwitch('u')->text;
    const bool listProperties = FindSwitch('i')->flag;
    const bool listMounts = FindSwitch('V')->flag;
    const bool serve = !listProperties && !listMounts && !url;
    // Blocked before the engine starts threads, and only when the server runs: a request
    // or a listing ends at Ctrl-C as any program does.
    std::optional<StopSignals> signals;
    if (serve)
        signals.emplace();
    // A request run here needs the format and command devices, which register only
    // under the runner's kind; the server keeps its own.
    OxSDK_SetApplicationName(L"Renderhost", url ? kApplicationRunner : kApplicationServer);
    const RenderhostOptions options{FindSwitch('P')->text, FindSwitch('T')->text};
    const int status = InitializeRenderhost(PropertiesFolder().c_str(), &options);
    if (status != 0) {
        std::fprintf(stderr, "Failed to initialize renderhost (%d)!\n", status);
        return kExitStartFailed;
    }
    int result = 0;
    if (listProperties)
        PrintPropertiesList();
    if (listMounts)
        PrintVFSList();
    if (!listProperties && url)
        result = RunRequestUrl(url);
    else if (serve)
        result = RunServer(*signals);
    signals.reset(); // no stop can be under way while the engine goes down
    DisposeRenderhost();
    return result;
}

// -S: the server as the systemd service (Type=notify). READY=1 once it serves,
// STOPPING=1 when a stop signal arrives; its lines go to standard error for the journal.
int ServiceMode()
{
    const ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
    std::signal(SIGHUP, SIG_IGN);
    std::optional<StopSignals> signals;
    signals.emplace();
    OxSDK_SetApplicationName(L"Renderhost", kApplicationServer);
    const RenderhostOptions options{FindSwitch('P')->text, FindSwitch('T')->text};
    if (InitializeRenderhost(PropertiesFolder().c_str(), &options) != 0) {
        ServiceLog(kPriorityError, "Failed to initialize renderhost!");
        return kExitStartFailed;
    }
    signals->Start([&notifier] {
        notifier.Send("STOPPING=1");
        ServiceLog(kPriorityNotice, "Renderhost stopping");
    });
    SetServerReadyHandler(NotifyReady, const_cast<ServiceNotifier*>(&notifier));
    const int launched = LaunchServer();
    SetServerReadyHandler(nullptr, nullptr);
    int result = 0;
    if (launched != 0) {
        ServiceLog(kPriorityError, "Renderhost failed to start: " + Narrow(LaunchErrorText().c_str()));
        result = kExitServerFailed;
    } else {
        ServiceLog(kPriorityNotice, "Renderhost stopped");
    }
    signals.reset(); // no stop can be under way while the engine goes down
    DisposeRenderhost();
    return result;
}

// The value switches and the folder given to -I, which the unit's command line repeats.
std::vector<std::string> ServiceArguments()
{
    std::vector<std::string> arguments;
    for (char letter : {'p', 'P', 'T'}) {
        if (const char* text = FindSwitch(letter)->text) {
            std::string value = text;
            // The service runs in the program's folder: a relative folder is made absolute here.
            if (letter == 'p' && !value.empty() && value[0] != '/' && strcasecmp(text, "default") != 0) {
                char here[4096];
                if (::getcwd(here, sizeof here))
                    value = std::string(here) + "/" + value;
            }
            arguments.push_back(std::string("-") + letter);
            arguments.push_back(value);
        }
    }
    return arguments;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

} // namespace

int main(int argc, char** argv)
{
    // A write past the file-size limit then fails like a full disk and the save's own
    // clean-up runs; by default the signal would end the process over a half-written file.
    std::signal(SIGXFSZ, SIG_IGN);
    // A peer that closes early makes a write fail with EPIPE instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Arguments and file names are UTF-8 whatever the environment's locale says.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
    if (argc > 1 && std::strcmp(argv[1], "-scriv") == 0) {
        OxSDK_SetApplicationName(L"Scriv", kApplicationRunner);
        return RenderhostScrivMain(argc, argv);
    }

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (IsHelp(arg)) {
            PrintUsage(stdout, argv[0]);
            return 0;
        }
        if (arg[0] != '-') {
            std::fprintf(stderr, "Invalid parameter %s\n", arg);
            PrintUsage(stderr, argv[0]);
            return kExitUsage;
        }
        SwitchEntry* entry = FindSwitch(arg[1]);
        if (!entry) {
            std::fprintf(stderr, "Invalid switch %s\n", arg);
            PrintUsage(stderr, argv[0]);
            return kExitUsage;
        }
        if (entry->type == kSwitchFlag) {
            entry->flag = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "Missing value for %s\n", arg);
            PrintUsage(stderr, argv[0]);
            return kExitUsage;
        }
        if (!ParseSwitchValue(*entry, argv[++i], stderr)) {
            std::fprintf(stderr, "Invalid value %s\n", argv[i]);
            PrintUsage(stderr, argv[0]);
            return kExitUsage;
        }
    }

    const char* list = FindSwitch('T')->text;
    if (const char* fault = list ? PriorityListFault(list) : nullptr) {
        std::fprintf(stderr, "Invalid value %s for -T: %s\n", list, fault);
        PrintUsage(stderr, argv[0]);
        return kExitUsage;
    }
    if (FindSwitch('v')->flag) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    // One mode, in this order: install, uninstall, service, console.
    if (FindSwitch('I')->flag)
        return InstallService(ServiceArguments());
    if (FindSwitch('U')->flag)
        return UninstallService();
    // The modes that load the properties here; the unit -I writes names a folder of the
    // service's account, which this one may not see.
    const char* properties = FindSwitch('p')->text;
    if (const char* fault = properties ? PropertiesFolderFault(properties) : nullptr) {
        std::fprintf(stderr, "Invalid value %s for -p: %s\n", properties, fault);
        PrintUsage(stderr, argv[0]);
        return kExitUsage;
    }
    if (FindSwitch('S')->flag)
        return ServiceMode();
    return ConsoleMode();
}
