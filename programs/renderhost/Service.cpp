#include "Service.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The server's stop waits up to 180 s for running requests, then 10 s for its threads
// and 10 s for the workers; the service manager kills what is left only after that.
constexpr int kStopSeconds = 210;
// How long -U waits for a stop it asked for, at one check a second.
constexpr int kUninstallWaitSeconds = kStopSeconds + 30;

std::string SystemErrorText(int error)
{
    char text[300];
    std::snprintf(text, sizeof text, "%s (0x%x)", std::strerror(error), error);
    return text;
}

std::string UnitFolder()
{
    const char* configured = std::getenv(kUnitFolderVariable);
    std::string folder = configured && *configured ? configured : kDefaultUnitFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool IsDefaultUnitFolder(const std::string& folder) { return folder == kDefaultUnitFolder; }

// systemctl only where systemd runs and the unit lies in the folder it reads.
bool SystemdManages(const std::string& folder)
{
    struct stat info;
    return IsDefaultUnitFolder(folder) && ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::string OwnProgramPath()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1)
        return std::string();
    return std::string(path, static_cast<size_t>(length));
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Runs a tool from PATH with an argument vector (no shell); its exit code, -1 when it
// could not be started. Its standard output goes to output when one is given.
int RunTool(const std::vector<std::string>& args, std::string* output = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    }
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipe[1]);
        char buffer[512];
        ssize_t got = 0;
        while (error == 0 && ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
            if (got > 0)
                output->append(buffer, static_cast<size_t>(got));
        }
        ::close(pipe[0]);
    }
    if (error != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints why a tool failed; true when it succeeded.
bool Systemctl(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"systemctl"};
    all.insert(all.end(), args.begin(), args.end());
    const int status = RunTool(all);
    if (status == 0)
        return true;
    std::string line;
    for (const std::string& arg : all)
        line += (line.empty() ? "" : " ") + arg;
    std::printf("%s failed (%s)\n", line.c_str(),
                status < 0 ? "it could not be started" : ("exit code " + std::to_string(status)).c_str());
    return false;
}

std::string ActiveState()
{
    std::string state;
    RunTool({"systemctl", "show", "-p", "ActiveState", "--value", kServiceUnitName}, &state);
    while (!state.empty() && (state.back() == '\n' || state.back() == ' '))
        state.pop_back();
    return state;
}

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool ModeAllows(const struct stat& info, uid_t uid, gid_t gid, mode_t owner, mode_t group, mode_t others)
{
    if (info.st_uid == uid)
        return (info.st_mode & owner) == owner;
    if (info.st_gid == gid)
        return (info.st_mode & group) == group;
    return (info.st_mode & others) == others;
}

// The command that makes the service's account: a system account without home or shell.
std::vector<std::string> UserAddCommand()
{
    return {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kServiceAccount};
}

std::string CommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

// The account's uid and gid; an account that does not exist yet counts as nobody's (the
// others' bits decide).
bool AccountIds(uid_t& uid, gid_t& gid)
{
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
    const passwd* account = ::getpwnam(kServiceAccount);
    if (!account)
        return false;
    uid = account->pw_uid;
    gid = account->pw_gid;
    return true;
}

// The account, reachability and unit steps of an install into the default folder; empty
// on success, else the reason.
std::string PrepareAccount(const std::string& program)
{
    uid_t uid;
    gid_t gid;
    const bool exists = AccountIds(uid, gid);
    if (exists && uid == 0)
        return std::string("the account ") + kServiceAccount + " is root's; the service never runs as root";
    std::string reason = ProgramUnreachableReason(program, uid, gid);
    if (!reason.empty())
        return reason;
    if (exists)
        return std::string();
    const int status = RunTool(UserAddCommand());
    if (status != 0)
        return std::string("useradd could not create the account ") + kServiceAccount +
               (status < 0 ? " (it could not be started)" : " (exit code " + std::to_string(status) + ")");
    return std::string();
}

// Writes the unit whole under a temporary name in the folder, then links it to its name,
// which fails when a unit of that name is there: nothing is overwritten. 0 or the errno.
int WriteUnitFile(const std::string& folder, const std::string& text)
{
    std::string temporary = folder + "/." + kServiceUnitName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    size_t written = 0;
    while (error == 0 && written < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
        if (wrote > 0)
            written += static_cast<size_t>(wrote);
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0))
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::link(temporary.c_str(), (folder + "/" + kServiceUnitName).c_str()) != 0)
        error = errno;
    ::unlink(temporary.c_str());
    return error;
}

} // namespace

std::string QuoteUnitWord(const std::string& word)
{
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        else if (c == '%' || c == '$')
            quoted += c;
        quoted += c;
    }
    return quoted + "\"";
}

std::string ServiceUnitText(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& account)
{
    std::vector<std::string> words{program, "-S"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::string command;
    for (const std::string& word : words) {
        for (unsigned char c : word) {
            if (c < 0x20 || c == 0x7f)
                return std::string();
        }
        command += (command.empty() ? "" : " ") + QuoteUnitWord(word);
    }
    // WorkingDirectory takes the rest of its line as the path; only '%' is special there.
    std::string folder;
    for (char c : FolderOf(program))
        folder += c == '%' ? std::string("%%") : std::string(1, c);
    return "[Unit]\n"
           "Description=Velumi Renderhost\n"
           // The system monitor is outside this suite: wanted when it exists, not required.
           "Wants=VelumiSystemMonitor.service\n"
           "After=network.target VelumiSystemMonitor.service\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "User=" +
           account +
           "\n"
           "ExecStart=" +
           command +
           "\n"
           "WorkingDirectory=" +
           folder +
           "\n"
           // SIGTERM to the server alone, which stops its workers itself; what is left when
           // the stop time is over is killed.
           "KillMode=mixed\n"
           // The cgroup is the service's to divide: each outside program runs in one of its
           // own below it, so everything a program starts, however it detaches, ends with it.
           "Delegate=yes\n"
           "TimeoutStopSec=" +
           std::to_string(kStopSeconds) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           // A system account has no home: the data root is /var/lib/velumi.
           "StateDirectory=velumi\n"
           "Environment=XDG_DATA_HOME=/var/lib\n"
           // Lets the "high" and "highest" worker priorities raise themselves.
           "LimitNICE=-10\n"
           "SyslogIdentifier=VelumiRenderhost\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string ProgramUnreachableReason(const std::string& program, uid_t uid, gid_t gid)
{
    const std::string who = std::string("the account ") + kServiceAccount;
    struct stat info;
    // Every folder from the root down to the program's own must let the account pass.
    const std::string programFolder = FolderOf(program);
    std::vector<std::string> folders{"/"};
    for (size_t i = 1; i <= programFolder.size(); ++i) {
        if (i == programFolder.size() || programFolder[i] == '/')
            folders.push_back(programFolder.substr(0, i));
    }
    for (const std::string& folder : folders) {
        if (::stat(folder.c_str(), &info) != 0)
            return folder + " cannot be read (" + SystemErrorText(errno) + ")";
        if (!ModeAllows(info, uid, gid, S_IXUSR, S_IXGRP, S_IXOTH))
            return who + " cannot pass through " + folder + " (mode " + Octal(info.st_mode) + ")";
    }
    if (!ModeAllows(info, uid, gid, S_IRUSR, S_IRGRP, S_IROTH))
        return who + " cannot read " + programFolder;
    if (::stat(program.c_str(), &info) != 0 || !ModeAllows(info, uid, gid, S_IXUSR, S_IXGRP, S_IXOTH))
        return who + " cannot run " + program;
    const std::string library = programFolder + "/libpixmill.so";
    if (::stat(library.c_str(), &info) == 0 && !ModeAllows(info, uid, gid, S_IRUSR, S_IRGRP, S_IROTH))
        return who + " cannot read " + library;
    return std::string();
}

namespace {

// What an install leaves to do: where the unit is, whom it runs as, and the lines still to
// run (the account only where it is missing; systemctl only where it did not run).
void PrintInstalled(const std::string& unit, bool systemd)
{
    std::printf("%s installed\n", kServiceDisplayName);
    std::printf("Wrote the unit %s; it runs renderhost as the account %s.\n", unit.c_str(), kServiceAccount);
    uid_t uid;
    gid_t gid;
    const bool account = AccountIds(uid, gid);
    if (systemd) {
        std::printf("It starts with the system; to start it now: systemctl start %s\n", kServiceUnitName);
        return;
    }
    std::printf("Still to run, as root, where systemd reads that folder:\n");
    if (!account)
        std::printf("  %s\n", CommandLine(UserAddCommand()).c_str());
    std::printf("  systemctl daemon-reload && systemctl enable %s\n  systemctl start %s\n", kServiceUnitName,
                kServiceUnitName);
}

} // namespace

int InstallService(const std::vector<std::string>& arguments)
{
    const std::string folder = UnitFolder();
    const std::string unit = folder + "/" + kServiceUnitName;
    struct stat info;
    // Before the account is made: a second -I changes nothing.
    if (::lstat(unit.c_str(), &info) == 0) {
        std::printf("CreateService failed - %s: the unit %s exists; run renderhost -U first to remove it\n",
                    SystemErrorText(EEXIST).c_str(), unit.c_str());
        return 1;
    }
    const std::string program = OwnProgramPath();
    if (program.empty()) {
        std::printf("Unable to install %s - %s\n", kServiceDisplayName, SystemErrorText(errno).c_str());
        return 1;
    }
    const std::string text = ServiceUnitText(program, arguments, kServiceAccount);
    if (text.empty()) {
        std::printf("Unable to install %s - a control character in %s or its arguments cannot go into a unit\n",
                    kServiceDisplayName, program.c_str());
        return 1;
    }
    if (IsDefaultUnitFolder(folder)) {
        const std::string reason = PrepareAccount(program);
        if (!reason.empty()) {
            std::printf("Unable to install %s - %s; install the tree where every account may read it (for "
                        "example below /opt) and run -I from there\n",
                        kServiceDisplayName, reason.c_str());
            return 1;
        }
    }
    const int error = WriteUnitFile(folder, text);
    if (error == EEXIST) {
        std::printf("CreateService failed - %s: the unit %s exists; run renderhost -U first to remove it\n",
                    SystemErrorText(error).c_str(), unit.c_str());
        return 1;
    }
    if (error != 0) {
        std::printf("CreateService failed - %s\n", SystemErrorText(error).c_str());
        return 1;
    }
    const bool systemd = SystemdManages(folder);
    if (systemd && !(Systemctl({"daemon-reload"}) && Systemctl({"enable", kServiceUnitName})))
        return 1;
    PrintInstalled(unit, systemd);
    return 0;
}

int UninstallService()
{
    const std::string folder = UnitFolder();
    const std::string unit = folder + "/" + kServiceUnitName;
    struct stat info;
    if (::lstat(unit.c_str(), &info) != 0) {
        std::printf("OpenService failed - %s\n", SystemErrorText(errno).c_str());
        return 1;
    }
    const bool systemd = SystemdManages(folder);
    if (systemd) {
        const std::string state = ActiveState();
        if (state == "active" || state == "activating" || state == "reloading") {
            std::printf("Stopping %s.", kServiceDisplayName);
            std::fflush(stdout);
            RunTool({"systemctl", "stop", "--no-block", kServiceUnitName});
            std::string now = ActiveState();
            for (int waited = 0; waited < kUninstallWaitSeconds && now != "inactive" && now != "failed"; ++waited) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                std::printf(".");
                std::fflush(stdout);
                now = ActiveState();
            }
            std::printf(now == "inactive" || now == "failed" ? "\n%s stopped.\n" : "\n%s failed to stop.\n",
                        kServiceDisplayName);
        }
        Systemctl({"disable", kServiceUnitName});
    }
    if (::unlink(unit.c_str()) != 0) {
        std::printf("DeleteService failed - %s\n", SystemErrorText(errno).c_str());
        return 1;
    }
    if (systemd)
        Systemctl({"daemon-reload"});
    std::printf("%s removed.\n", kServiceDisplayName);
    if (!systemd)
        std::printf("Unit %s removed; where systemd reads that folder, run: systemctl daemon-reload\n", unit.c_str());
    return 0;
}

ServiceNotifier ServiceNotifier::FromEnvironment()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    ServiceNotifier notifier(path ? path : "");
    ::unsetenv("NOTIFY_SOCKET");
    return notifier;
}

bool ServiceNotifier::Send(const std::string& state) const
{
    if (m_socketPath.empty())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketPath.size() >= sizeof address.sun_path || (m_socketPath[0] != '/' && m_socketPath[0] != '@'))
        return false;
    std::memcpy(address.sun_path, m_socketPath.data(), m_socketPath.size());
    if (address.sun_path[0] == '@') // an abstract socket
        address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}
