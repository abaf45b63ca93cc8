// Workcell: one worker process of the server. It reads the command line the server gave
// it (-H host -P port -p priority -l log file -L log level), names itself to the engine
// and hands everything else to the engine's SubProcessExecute.
#include "pixmill/Exports.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Format and command devices register their handlers only for script runs (kind 2).
constexpr int kApplicationScriptRun = 2;

struct Arguments {
    const char* host = "127.0.0.1";
    long port = 9877;
    long priority = 5;
    const char* logFile = nullptr;
    long logLevel = 0;
};

bool ReadNumber(const char* text, long low, long high, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool Parse(int argc, char** argv, Arguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strlen(option) != 2 || option[0] != '-' || i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        switch (option[1]) {
        case 'H':
            args.host = value;
            break;
        case 'P':
            if (!ReadNumber(value, 1, 65535, args.port))
                return false;
            break;
        case 'p':
            if (!ReadNumber(value, 0, 7, args.priority))
                return false;
            break;
        case 'l':
            args.logFile = *value ? value : nullptr;
            break;
        case 'L':
            if (!ReadNumber(value, INT_MIN, INT_MAX, args.logLevel))
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: Workcell -H host -P port -p priority -l logfile -L loglevel\n");
        return 1;
    }
    // A write to a client that went away fails with an error instead of ending the worker.
    // sigaction, not signal: the worker of a JVM host inherits the JVM's preloaded
    // signal-chaining library, which warns at every signal() call.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    wchar_t name[32];
    std::swprintf(name, 32, L"Pr%ld", static_cast<long>(getpid()));
    OxSDK_SetApplicationName(name, kApplicationScriptRun);
    SubProcessExecute(args.logFile, static_cast<int>(args.logLevel), args.host, static_cast<unsigned>(args.port), 1,
                      static_cast<int>(args.priority), 0);
    return 0;
}
