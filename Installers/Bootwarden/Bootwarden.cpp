// Bootwarden: keeps the service host and the two Java components of a machine of the
// distributed network installed, current and running. One instance per machine.
//   Bootwarden [-D | -q | <client version>]
// "-D" keeps the components' output on the terminal; "-q" ends a second instance
// silently; a leading number forces that client version until a component asks for an
// update. The exit code is the status modulo 256 (messages carry it whole).
#include "Installers/Bootwarden/Launcher.h"
#include "Installers/Bootwarden/LauncherState.h"
#include "Installers/Bootwarden/TrayModule.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using bootwarden::ShowMessage;

constexpr char kErrorTitle[] = "Lattix Miner Error";
constexpr int kErrAlreadyRunning = 80;
constexpr int kErrBadConfiguration = 13;

int ExitCode(int status)
{
    const int low = status & 0xff;
    return status != 0 && low == 0 ? 1 : low;
}

bool MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The lock file stays in place: the kernel releases the lock when its holder ends, so a
// killed launcher never blocks the next one.
int TakeLock(const bootwarden::LauncherState& state, int& lockFd)
{
    const std::string folder = state.DataFolder();
    if (!MakeFolders(folder)) {
        ShowMessage(kErrorTitle, "Could not create lock file. Path to global app data folder missing.");
        return errno;
    }
    lockFd = open((folder + "/LauncherLockFile").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        ShowMessage(kErrorTitle, "Could not create lock file. Path to global app data folder missing.");
        return errno;
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (!state.quiet)
            ShowMessage("Lattix Miner Notice", "Another instance of the Lattix Miner is already running.");
        return kErrAlreadyRunning;
    }
    return 0;
}

void ReadCommandLine(int argc, char** argv, bootwarden::LauncherState& state)
{
    if (argc < 2)
        return;
    const char* first = argv[1];
    state.console = strncmp(first, "-D", 2) == 0;
    state.quiet = strncmp(first, "-q", 2) == 0;
    if (isdigit(static_cast<unsigned char>(first[0]))) {
        state.forcedClientVersion = atoi(first);
        state.clientVersionForced = true;
    }
}

// SIGINT and SIGTERM (a stop) and SIGHUP (a check now) are read from two descriptors in
// the main loop's poll; the stop one also ends a download or an unpacking under way.
bool SignalDescriptors(int& stopFd, int& hangupFd)
{
    sigset_t stop, hangup, all;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGHUP);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
    hangupFd = signalfd(-1, &hangup, SFD_CLOEXEC);
    return stopFd >= 0 && hangupFd >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    bootwarden::LauncherState state;
    ReadCommandLine(argc, argv, state);
    state.folder = bootwarden::OwnFolder();
    state.ownVersion = std::wstring(bootwarden::kOwnVersion, bootwarden::kOwnVersion + strlen(bootwarden::kOwnVersion));
    if (!state.config.Load(state.folder + "/Bootwarden.conf") || !state.config.Has("UpdateUrl")) {
        ShowMessage(kErrorTitle, "Bootwarden.conf beside the launcher must name the update server (UpdateUrl).");
        return ExitCode(kErrBadConfiguration);
    }
    state.caFile = bootwarden::FileInFolder(state.folder, state.config.Get("CaFile"));
    int lockFd = -1;
    const int locked = TakeLock(state, lockFd);
    if (locked != 0)
        return ExitCode(locked);
    int hangupFd = -1;
    if (!SignalDescriptors(state.stopFd, hangupFd)) {
        ShowMessage(kErrorTitle, "Cannot watch for signals.");
        return 1;
    }
    bootwarden::TrayModule tray;
    if (tray.Open(state.folder + "/BootwardenTray.so", "Corrin Miner Client is running")) {
        fprintf(stderr, "Bootwarden: tray icon shown\n");
        bootwarden::SetMessageTray(&tray);
    }
    const int status = bootwarden::RunMainLoop(state, hangupFd, tray);
    tray.Close();
    close(hangupFd);
    close(state.stopFd);
    close(lockFd);
    if (status != 0)
        fprintf(stderr, "Bootwarden: ended with status %d\n", status);
    return ExitCode(status);
}
