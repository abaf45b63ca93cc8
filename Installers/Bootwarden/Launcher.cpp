/*
 * Runs the components in rounds. Each round of RunMainLoop fills a new DeploymentInfo through the
 * update step, starts the processes, blocks in WaitForEvent and stops what it started; a Restart
 * outcome begins the next round, and another outcome or a failed start ends the launcher with its
 * status. The started vector links these steps: its order is the start order, its positions match
 * the first poll entries, and the same position is the process index in error texts. A record file
 * mirrors that vector on disk, so it has to be read before the first start rewrites it and removed
 * after the last stop.
 */
#include "Installers/Bootwarden/Launcher.h"

#include "Installers/Bootwarden/ComponentUpdate.h"
#include "Installers/Fetchwell/Download.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootwarden {

namespace {

constexpr char kMinerError[] = "Corrin Tasklets Miner Error";
constexpr char kNotice[] = "Lattix Miner Notice";
// Has no row in kExitTexts because ComponentEnded turns it into a restart before a text is looked
// up.
constexpr int kExitRestart = -4;

struct ExitText {
    int code;
    const char* instruction;
    const char* content; // null: the formatted report
};

// A row with content is shown as it stands; a null one gets the report and the support link. So -3
// shows just its two texts, while -10 in the third process gives its instruction and then "The
// error code returned was -10, the process index was 2."
const ExitText kExitTexts[] = {
    {-1, "An unexpected error occurred.", nullptr},
    {-2, "Authentication with the Lattix failed.", nullptr},
    {-3, "Unable to connect to the Lattix.",
     "The Lattix server may be down for maintenance, or there is a connectivity issue between this machine and the "
     "Lattix server. Please try again later."},
    {-5, "Running multiple miner instances is not allowed.",
     "The Lattix server detected there was a miner already connected with the same identification."},
    {-6, "Miner incompatibility with the Lattix: Too new.", nullptr},
    {-10, "Error while communicating with a Tasklet.", nullptr},
    {-20, "Error while communicating with the Lattix.", nullptr},
    {-30, "Error while creating your Corrin account.",
     "Please uninstall and reinstall the miner and double-check the E-Mail address in the user information entry "
     "dialog for invalid characters."},
    {-100, "An unrecoverable error has occurred.", nullptr},
};
constexpr char kUnknownError[] = "An unknown error occurred.";

// "at <link> " when the page is configured; texts without links otherwise.
std::string LinkText(const LauncherState& state, const char* key)
{
    const std::string url = state.config.Get(key);
    // The blank at the end belongs to the result: "visit us " + link + "to download" then reads
    // properly with a link and without one.
    return url.empty() ? std::string() : "at " + url + " ";
}

std::string JavaProgram(const LauncherState& state)
{
    const std::string bundled = state.folder + "/Support/jdk-12.0.2/bin/java";
    if (IsProgram(bundled))
        return bundled;
    const std::string found = FindOnPath("java");
    // With no Java found the bare name is still returned, so a failure appears when StartOne tries
    // to start it and is reported there.
    return found.empty() ? "java" : found;
}

// The component's output: the terminal with "-D", else its log beside the lock file.
int OutputFile(const LauncherState& state, const std::string& name)
{
    if (state.console)
        return -1;
    // A log that cannot be opened gives -1 as well, and StartOne goes on with it: a missing log
    // does not keep a component from starting. O_APPEND keeps the output of earlier rounds, and
    // O_NOFOLLOW refuses a link in the log's place.
    return open((state.DataFolder() + "/" + name + ".log").c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
}

// The running components, for the next launcher when this one is killed: a line of pid,
// start and boot id each, so that a pid given to another process since is never stopped.
std::string ComponentRecord(const LauncherState& state) { return state.DataFolder() + "/components.run"; }

// Writes the whole list anew under a temporary name and renames it over the record, so a reader
// finds either the old list or the complete new one. Failures are silent: the components run on
// and the previous record stays.
void WriteComponentRecord(const LauncherState& state, const std::vector<Component>& started)
{
    std::string text;
    const std::string boot = BootId();
    for (const Component& component : started)
        text += std::to_string(component.child.pid) + " " + std::to_string(StartTimeOf(component.child.pid)) + " " +
                boot + "\n";
    const std::string path = ComponentRecord(state);
    const std::string temporary = path + ".new";
    // The mode must leave out write permission for group and others, or OpenOwnRecord would refuse
    // the record at the next start.
    const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    // A short write counts as a failure, since a cut line could hold a wrong pid or start time.
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

// Components a killed launcher left running (their death signal asks them to stop, a
// server's stop takes its time) end before this launcher starts its own: never two sets.
// The record, opened only when it and its folder are this user's and no other may write
// them: a record someone else wrote would have this launcher stop a process of its choice.
FILE* OpenOwnRecord(const LauncherState& state)
{
    const std::string path = ComponentRecord(state);
    const auto own = [](const struct stat& info) {
        return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the S_ISREG
    // test below then turns it away. A link fails here because of O_NOFOLLOW.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No record is the normal case after an orderly end, as StopAll removes it, so only other
        // errors are mentioned.
        if (errno != ENOENT)
            fprintf(stderr, "Bootwarden: %s ignored: it is not a plain file (%s)\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    struct stat file {
    }, folder{};
    // The file is examined through its descriptor, so what is checked is what is read later. The
    // folder is examined with lstat, which makes a link in its place fail the S_ISDIR test.
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || !own(file) ||
        lstat(state.DataFolder().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !own(folder)) {
        fprintf(stderr, "Bootwarden: %s ignored: it or its folder belongs to another user or others may write it\n",
                path.c_str());
        close(fd);
        return nullptr;
    }
    FILE* record = fdopen(fd, "r");
    // On success the stream owns the descriptor and the caller's fclose closes both; only a failed
    // fdopen leaves it to be closed here.
    if (!record)
        close(fd);
    return record;
}

// Reads up to the first line without three fields and removes the record afterwards, also when a
// component would not end. A record that was refused is neither read nor removed here.
void StopLeftComponents(const LauncherState& state)
{
    FILE* file = OpenOwnRecord(state);
    if (!file)
        return;
    const std::string boot = BootId();
    int pid = 0;
    unsigned long long start = 0;
    char id[64];
    // The width 63 leaves room for the terminator in id. Pids and start times mean something only
    // within one boot, so after a reboot the boot ids differ and the lines are skipped.
    while (fscanf(file, "%d %llu %63s", &pid, &start, id) == 3)
        if (boot == id && !StopStranger(pid, start))
            fprintf(stderr, "Bootwarden: component %d of an earlier launcher would not end\n", pid);
    fclose(file);
    unlink(ComponentRecord(state).c_str());
}

// Returns Spawn's error, 0 when the component runs. Only a running component enters started, so
// StopAll and the poll list deal with real processes.
int StartOne(const LauncherState& state, const std::string& name, const std::vector<std::string>& argv,
             const std::string& folder, std::vector<Component>& started)
{
    SpawnOptions options;
    options.folder = folder;
    const int output = OutputFile(state, name);
    options.stdoutFd = output;
    options.stderrFd = output;
    Component component{name, {}};
    const int error = Spawn(argv, options, component.child);
    // The launcher's copy of the log descriptor is closed whether or not the start worked;
    // otherwise each restart would leave one more open.
    if (output >= 0)
        close(output);
    if (error == 0) {
        started.push_back(component);
        // Rewritten after each start rather than once at the end, so a launcher killed between two
        // starts leaves the first component on record.
        WriteComponentRecord(state, started);
    }
    return error;
}

// The library path and the argument file are relative, so they depend on the folder handed to
// StartOne. The argument file has to precede the main class: java passes what follows the class to
// the program.
std::vector<std::string> JavaArguments(const LauncherState& state, const char* name, const char* libraryPath,
                                       const char* mainClass)
{
    return {JavaProgram(state),
            "-Xms128m",
            std::string("-Dname=") + name,
            std::string("-Djava.library.path=") + libraryPath,
            "-Dfile.encoding=UTF-8",
            "@./__start.args",
            mainClass};
}

// Two passes: all process groups get SIGTERM first and can shut down side by side, then StopChild
// deals with them one by one. Also works on an empty list.
void StopAll(const LauncherState& state, std::vector<Component>& started)
{
    for (Component& component : started)
        if (component.child.pid > 0)
            kill(-component.child.pid, SIGTERM);
    for (Component& component : started)
        StopChild(component.child);
    started.clear();
    // Removed last, so that a launcher killed while stopping still leaves its components on
    // record.
    unlink(ComponentRecord(state).c_str());
}

// The interval counts in hours: zero or less becomes one hour and more than 8,760 (a year) is cut
// to that. 0 to 31 minutes are added, so an interval of 6 gives 360 to 391 minutes.
int WaitMinutes(const DeploymentInfo& info)
{
    const int hours = info.checkUpdateInterval > 0 ? std::min(info.checkUpdateInterval, 24 * 365) : 1;
    return hours * 60 + (rand() & 31);
}

// Only Restart keeps RunMainLoop going; the other two both end it with the status set by
// WaitForEvent.
enum class WaitOutcome { Stop, Restart, ComponentEnded };

// The periodic check: a restart when the fetched document calls for one; failures are
// ignored.
bool CheckDeployment(LauncherState& state, const DeploymentInfo& current)
{
    DeploymentInfo fetched;
    // A scratch copy: the check leaves state.networkText alone, and the next round's update step
    // reads the deployment for itself.
    std::wstring network = state.networkText;
    if (ReadDeploymentInfo(state.config, state.caFile, state.UpdateKeyFile(), fetched, network) != 0)
        return false;
    if (!RestartNeeded(current, fetched))
        return false;
    fprintf(stderr, "Bootwarden: the deployment changed; restarting the components\n");
    return true;
}

// The update step and the components' start; 0, or the status to end with.
int PrepareAndStart(LauncherState& state, DeploymentInfo& info, std::vector<Component>& started, TrayModule& tray,
                    bool& updateApplied)
{
    const int prepared = PrepareComponents(state, info);
    if (prepared == kStatusLauncherTooOld) {
        ShowMessage("Corrin Miner Client Notice",
                    "This version of the Corrin Tasklets Launcher Platform is now obsolete.\n"
                    "The launcher platform requires an update in order to continue proper operation.\n\n"
                    "Please uninstall this version and visit us " +
                        LinkText(state, "DownloadUrl") + "to download the latest platform installer.");
        return prepared;
    }
    // Installed is a success that also calls for the notice below; any other non-zero status ends
    // the launcher before a component starts.
    if (prepared == kStatusInstalled)
        updateApplied = true;
    else if (prepared != 0)
        return prepared;
    const int startCode = StartComponents(state, info, started);
    if (startCode != 0)
        return startCode;
    if (updateApplied) {
        constexpr char kTitle[] = "Corrin Miner Client Notice";
        constexpr char kText[] = "An automatic update has been applied to one or more of the miner components.";
        fprintf(stderr, "%s: %s\n", kTitle, kText);
        tray.Balloon(kTitle, kText);
    }
    // The texts are built from the folders and the network name that the update step sets, so this
    // cannot move ahead of PrepareComponents.
    tray.SetAbout(AboutHeading(state), AboutText(state));
    fprintf(stderr, "About the Corrin Tasklets Miner: %s\n%s\n", AboutHeading(state).c_str(), AboutText(state).c_str());
    return 0;
}

// A component ended: 0 stops the miner quietly, -4 asks for an update and a restart
// (the forced client version no longer counts), anything else is reported.
WaitOutcome ComponentEnded(LauncherState& state, Component& component, unsigned index, int& status)
{
    status = ReapChild(component.child);
    if (status == kExitRestart) {
        state.forcedClientVersion = 0;
        return WaitOutcome::Restart;
    }
    // kNoStatus is passed on without a message, as there is no exit code to explain.
    if (status != 0 && status != kNoStatus)
        ShowMessage(kMinerError, ComponentErrorText(state, status, index));
    return WaitOutcome::ComponentEnded;
}

// One poll on the components, the tray's stop command and both signal descriptors, until
// something ends the wait; the periodic check runs on the time-out and on SIGHUP.
WaitOutcome WaitForEvent(LauncherState& state, const DeploymentInfo& info, std::vector<Component>& started,
                         int hangupFd, const TrayModule& tray, int& status)
{
    const auto interval = std::chrono::minutes(WaitMinutes(info));
    // A fixed point on the steady clock: wake-ups in between do not lengthen the wait, and setting
    // the system time does not move it.
    auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
        // Rebuilt on each turn in a fixed order: the components at their positions in started,
        // then tray, stop and hang-up descriptors. The events pointer and the loop over started
        // rely on this order. A descriptor of -1 is passed over by poll.
        std::vector<pollfd> entries;
        for (const Component& component : started)
            entries.push_back({component.child.pidfd, POLLIN, 0});
        entries.push_back({tray.StopFd(), POLLIN, 0});
        entries.push_back({state.stopFd, POLLIN, 0});
        entries.push_back({hangupFd, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Poll takes an int of milliseconds, which a year exceeds, and waits without end on a
        // negative one; hence the range from 0 to one hour. A wait of 391 minutes thus takes six
        // time-outs of an hour and one of 31 minutes.
        const int ready =
            poll(entries.data(), entries.size(), static_cast<int>(std::clamp<int64_t>(left.count(), 0, 3600000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            status = errno;
            return WaitOutcome::Stop;
        }
        const pollfd* events = entries.data() + started.size();
        // A time-out alone may be just the end of an hour's slice, so the deadline has to have
        // passed too.
        bool check = ready == 0 && std::chrono::steady_clock::now() >= deadline;
        // Tested before the components, so a stop request wins when a component ends at the same
        // moment and no error is shown for it.
        if ((events[0].revents | events[1].revents) & POLLIN) {
            signalfd_siginfo signal{};
            if (events[1].revents & POLLIN && read(state.stopFd, &signal, sizeof signal) != sizeof signal)
                continue;
            fprintf(stderr, "Bootwarden: stopping the miner\n");
            status = 0;
            return WaitOutcome::Stop;
        }
        if (events[2].revents & POLLIN) {
            signalfd_siginfo signal{};
            // Reading takes the signal off the descriptor; left there, it would wake the next poll
            // at once.
            check = read(hangupFd, &signal, sizeof signal) == sizeof signal;
        }
        // A pidfd becomes readable when its process ends. Of several that ended together, the
        // first in start order is reported.
        for (size_t i = 0; i < started.size(); ++i)
            if (entries[i].revents & (POLLIN | POLLHUP))
                return ComponentEnded(state, started[i], static_cast<unsigned>(i), status);
        if (check) {
            // Also moved after a SIGHUP, so a check by hand begins a full new interval.
            deadline = std::chrono::steady_clock::now() + interval;
            if (CheckDeployment(state, info))
                return WaitOutcome::Restart;
        }
    }
}

} // namespace

// The render host starts regardless of the document; the Java components need a version above 0.
// The client's index is therefore 2 with the web service and 1 without it. After a failure the
// earlier components keep running until RunMainLoop calls StopAll.
int StartComponents(const LauncherState& state, const DeploymentInfo& info, std::vector<Component>& started)
{
    const std::string hostFolder = state.folder + "/Velumi/Bin/Pixmill";
    int error = StartOne(state, "renderhost", {hostFolder + "/renderhost"}, hostFolder, started);
    if (error != 0) {
        ShowMessage(kNotice, "Failed to Velumi Tasklet, error " + std::to_string(error));
        return 1;
    }
    if (info.vwsVer > 0) {
        error = StartOne(
            state, "webservice",
            JavaArguments(state, "Velumi", "./src/main/resources/jetty", "com.ostrand.velumi.main.VelumiHttpServer"),
            state.vwsFolder, started);
        if (error != 0) {
            ShowMessage(kNotice, "Failed to start web service, error " + std::to_string(error));
            return 2;
        }
    }
    if (info.clientVer > 0) {
        error =
            StartOne(state, "client",
                     JavaArguments(state, "Taskclient", "./src/main/resources/bin", "io.corrin.miner.main.Taskclient"),
                     state.clientFolder, started);
        if (error != 0) {
            ShowMessage(kNotice, "Failed to start client, error " + std::to_string(error));
            return 2;
        }
    }
    return 0;
}

std::string ComponentErrorText(const LauncherState& state, int exitCode, unsigned index)
{
    const ExitText* known = std::find_if(std::begin(kExitTexts), std::end(kExitTexts),
                                         [exitCode](const ExitText& row) { return row.code == exitCode; });
    const bool found = known != std::end(kExitTexts);
    if (found && known->content)
        return std::string(known->instruction) + "\n" + known->content;
    // The report has at most 74 characters, with both numbers at their longest, so it is not cut.
    char report[128];
    snprintf(report, sizeof report, "The error code returned was %d, the process index was %u.", exitCode, index);
    return std::string(found ? known->instruction : kUnknownError) + "\n" + report + "\n\nPlease contact us " +
           LinkText(state, "SupportUrl") + "to report the problem.";
}

std::string AboutHeading(const LauncherState& state)
{
    return "Corrin Miner Platform v." + std::string(state.ownVersion.begin(), state.ownVersion.end());
}

std::string AboutText(const LauncherState& state)
{
    // The last part of the folder serves as the build: "/a/b/137" gives "137", and a folder not
    // set, having no slash, gives "----".
    auto build = [](const std::string& folder) {
        const size_t slash = folder.rfind('/');
        return slash == std::string::npos ? std::string("----") : folder.substr(slash + 1);
    };
    const std::string home = state.config.Get("HomeUrl");
    return "Client build:  " + build(state.clientFolder) + "\n\nWeb service build:  " + build(state.vwsFolder) +
           "\n\nNetwork: " + oxsdk::ToUtf8(state.networkText) + (home.empty() ? "" : "\n\n\nVisit us at " + home);
}

int RunMainLoop(LauncherState& state, int hangupFd, TrayModule& tray)
{
    bool updateApplied = false;
    int status = 0;
    // Has to precede the first start, because StartOne replaces the record and the pids left in it
    // would be lost.
    StopLeftComponents(state);
    for (WaitOutcome outcome = WaitOutcome::Restart; outcome == WaitOutcome::Restart;) {
        // New in each round, so no value or process of the previous round carries over.
        DeploymentInfo info;
        std::vector<Component> started;
        const int code = PrepareAndStart(state, info, started, tray, updateApplied);
        if (code != 0) {
            // Needed here too: a failed start may leave the components before it running.
            StopAll(state, started);
            return code;
        }
        outcome = WaitForEvent(state, info, started, hangupFd, tray, status);
        StopAll(state, started);
        if (outcome == WaitOutcome::Restart)
            status = 0;
    }
    return status;
}

} // namespace bootwarden
