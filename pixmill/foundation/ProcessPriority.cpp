/*
 * Turns a priority name into a nice value and applies it to a process thread by thread. The setter
 * resolves the name first, so a bad one raises before any thread is touched, then reads the thread
 * ids from /proc and sets each in turn. The query reads the value of the given id alone and
 * compares it.
 */
#include "pixmill/foundation/ProcessPriority.h"

#include "pixmill/foundation/BaseException.h"
#include "pixmill/foundation/TextUtil.h"

#include <cerrno>
#include <cwchar>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

struct PriorityName {
    const wchar_t* name;
    int nice;
};

constexpr PriorityName kPriorities[] = {
    {L"highest", -10}, {L"high", -5}, {L"normal", 0}, {L"low", 5}, {L"lowest", 19},
};

int NiceForName(const wchar_t* name)
{
    if (name) {
        for (const PriorityName& entry : kPriorities) {
            if (CuCompareNoCase(name, entry.name) == 0)
                return entry.nice;
        }
    }
    throw Util::BaseException(L"Unknown priority param specified; must be highest, high, normal, low, or lowest.");
}

// Linux keeps a nice value per thread, so a process's priority is that of all its threads.
std::vector<pid_t> ThreadsOf(int processId)
{
    const std::string folder = processId == 0 ? "/proc/self/task" : "/proc/" + std::to_string(processId) + "/task";
    std::vector<pid_t> threads;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            // Skips "." and ".."; the other entries are named by thread id in decimal.
            if (entry->d_name[0] != '.')
                threads.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
        }
        closedir(dir);
    }
    return threads;
}

} // namespace

bool CuSetProcessOSPriority(int processId, const wchar_t* priorityName)
{
    const int nice = NiceForName(priorityName);
    const std::vector<pid_t> threads = ThreadsOf(processId);
    // A task folder that can't be opened also gives an empty list, so that is how a process that
    // doesn't exist shows up here.
    if (threads.empty())
        throw Util::BaseException(L"Couldn't get process handle for process id %d to set its priority, Win error %u.",
                                  processId, static_cast<unsigned>(ESRCH));
    bool applied = true;
    for (pid_t thread : threads) {
        // On Linux, PRIO_PROCESS with a thread id changes that one thread.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0)
            continue;
        const int error = errno;
        if (error == ESRCH)
            continue; // the thread ended meanwhile
        // Only a privileged process may lower a nice value; that refusal is not fatal.
        if (error == EACCES) {
            // The remaining threads are still tried, but the answer stays false even if they
            // accept the value.
            applied = false;
            continue;
        }
        throw Util::BaseException(L"CuSetProcessOSPriority failed with Windows error code %d.", error);
    }
    return applied;
}

bool CuProcessHasOSPriority(int processId, const wchar_t* priorityName)
{
    const int nice = NiceForName(priorityName);
    // -1 is a valid nice value as well as getpriority's failure result, so only errno, cleared
    // beforehand, tells the two apart.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(processId));
    return errno == 0 && current == nice;
}
