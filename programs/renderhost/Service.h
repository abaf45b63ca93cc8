// renderhost as a systemd service: the unit -I writes and -U removes, and the state
// notifications -S sends to the service manager.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

inline constexpr const char* kServiceDisplayName = "Velumi Renderhost";
inline constexpr const char* kServiceUnitName = "VelumiRenderhost.service";
// The account the service runs as: a system account of its own, never root.
inline constexpr const char* kServiceAccount = "velumi";
inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
// Names another unit folder (tests write into a temporary one); systemctl and useradd
// run only for the default folder on a machine where systemd runs.
inline constexpr const char* kUnitFolderVariable = "VELUMI_SYSTEMD_UNIT_DIR";

// One word of a unit's command line: in double quotes, with '"' and '\' escaped and '%'
// and '$' doubled, so systemd takes it whole and expands nothing in it.
std::string QuoteUnitWord(const std::string& word);

// The unit that runs program with "-S" and the arguments as the account; empty when a
// word holds a control character, which no unit line can carry.
std::string ServiceUnitText(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& account);

// Why the account (uid, gid) cannot run the program from where it lies, or empty when it
// can: every folder above it must let the account pass, the program's folder be readable,
// the program runnable and the engine library beside it readable. Only the mode bits
// count, the owner's for its owner, the group's for its group, else the others'.
std::string ProgramUnreachableReason(const std::string& program, uid_t uid, gid_t gid);

// -I and -U; their exit codes (0, or 1 with the reason printed).
int InstallService(const std::vector<std::string>& arguments);
int UninstallService();

// The service manager's notification socket (NOTIFY_SOCKET), taken from the environment
// at start so the workers never inherit it; Send does nothing without one.
class ServiceNotifier {
public:
    static ServiceNotifier FromEnvironment();
    explicit ServiceNotifier(std::string socketPath) : m_socketPath(std::move(socketPath)) {}
    // One datagram such as "READY=1"; false when it could not be sent.
    bool Send(const std::string& state) const;

private:
    std::string m_socketPath;
};
