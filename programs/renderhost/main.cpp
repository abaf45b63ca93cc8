// renderhost: the console program around the engine. "-scriv" as first argument hands
// the whole command line to the command-line script runner; otherwise the switches
// select the console mode: property and mount listings, -u for one request run in this
// process, or the request server until SIGINT or SIGTERM. It reaches the engine only
// through libpixmill.so's exports.
#include "Switches.h"
#include "pixmill/Exports.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersion = "3.7.0.308.0";
constexpr int kApplicationServer = 1;
constexpr int kApplicationRunner = 2;
// The server could not start (for example its port is taken): sysexits' EX_SOFTWARE.
constexpr int kExitServerFailed = 70;
// Exit codes of -u (0 a result).
constexpr int kExitStartFailed = 1;
constexpr int kExitRequestFailed = 3;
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

void PrintUsage(const char* argv0)
{
    std::fprintf(stderr, "usage: %s [-I] [-U] [-p PropertiesPath] \n", ProgramFileName(argv0));
    std::fprintf(stderr,
                 "-I   Install service (win32 only)\n-U   Uinstall service (win32 only)\n-p   PropertiesPath is the "
                 "path to the local.properties directory\n     NOTE: if -u is specified, the server will not "
                 "be started\n\n");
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
// blocked before the engine starts any thread, so every thread inherits the mask.
class StopSignalThread {
public:
    StopSignalThread()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    void Start()
    {
        m_thread = std::thread([this] {
            int signal = 0;
            sigwait(&m_signals, &signal);
            if (!m_done.load())
                StopServer();
        });
    }
    // The server returned: the thread ends without stopping anything.
    ~StopSignalThread()
    {
        m_done.store(true);
        if (m_thread.joinable()) {
            pthread_kill(m_thread.native_handle(), SIGTERM);
            m_thread.join();
        }
    }

private:
    sigset_t m_signals;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

int RunServer()
{
    StopSignalThread signals;
    signals.Start();
    if (LaunchServer() == 0)
        return 0;
    std::wstring text(static_cast<size_t>(ServerLaunchError(nullptr, 0)) + 1, L'\0');
    ServerLaunchError(text.data(), static_cast<int>(text.size()));
    std::fprintf(stderr, "renderhost: %ls\n", text.c_str());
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

int ConsoleMode()
{
    // Blocked before the engine starts threads; the server mode waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const SwitchEntry* properties = FindSwitch('p');
    const std::wstring folder = properties->text ? Wide(properties->text) : std::wstring(L"default");
    const char* url = FindSwitch('u')->text;
    // A request run here needs the format and command devices, which register only
    // under the runner's kind; the server keeps its own.
    OxSDK_SetApplicationName(L"Renderhost", url ? kApplicationRunner : kApplicationServer);
    const RenderhostOptions options{FindSwitch('P')->text, FindSwitch('T')->text};
    const int status = InitializeRenderhost(folder.c_str(), &options);
    if (status != 0) {
        std::fprintf(stderr, "Failed to initialize renderhost (%d)!\n", status);
        return url ? kExitStartFailed : 0;
    }
    int result = 0;
    const bool listProperties = FindSwitch('i')->flag;
    const bool listMounts = FindSwitch('V')->flag;
    if (listProperties)
        PrintPropertiesList();
    if (listMounts)
        PrintVFSList();
    if (!listProperties && url)
        result = RunRequestUrl(url);
    else if (!listProperties && !listMounts)
        result = RunServer();
    DisposeRenderhost();
    return result;
}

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
        if (arg[0] != '-') {
            std::fprintf(stderr, "Invalid parameter %s\n", arg);
            PrintUsage(argv[0]);
            return 0;
        }
        SwitchEntry* entry = FindSwitch(arg[1]);
        if (!entry) {
            std::fprintf(stderr, "Invalid switch %s\n", arg);
            PrintUsage(argv[0]);
            return 0;
        }
        if (entry->type == kSwitchFlag) {
            entry->flag = true;
            continue;
        }
        if (i + 1 >= argc)
            continue; // a value switch at the end keeps its default
        if (!ParseSwitchValue(*entry, argv[++i], stderr)) {
            std::fprintf(stderr, "Invalid value %s\n", argv[i]);
            PrintUsage(argv[0]);
            return 0;
        }
    }

    if (FindSwitch('v')->flag) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    if (FindSwitch('I')->flag || FindSwitch('U')->flag || FindSwitch('S')->flag) {
        std::fprintf(stderr, "renderhost: service installation and service mode are not available on this system\n");
        return 0;
    }
    return ConsoleMode();
}
