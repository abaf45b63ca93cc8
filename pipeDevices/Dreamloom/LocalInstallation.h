// The local generation installation's command line: its program sd.sh, found in
// <local.ProgramPath>/Bin/Pixmill when that is set, else in the devices folders, and one
// bounded run of it.
#pragma once

#include "sdk/glue/ChildProcess.h"

#include <string>
#include <vector>

namespace dreamloom {

// The program's path. Throws Util::BaseException when there is none, or when group or
// others may change it (whoever could would run code as this server).
std::wstring InstallationProgram();

// Runs the program from the argument vector in its own process group and logs what it
// wrote (the last 64 KiB). The exit code; 128 + n for signal n; at the time-out the group
// is killed and the code is Util::ChildProcess::kTimedOut. A start failure throws.
// The installation runs confined: it reads its own folder and what access names, and
// writes only what access names.
int RunInstallation(const std::wstring& program, const std::vector<std::wstring>& arguments, int timeoutSeconds,
                    const Util::ChildAccess& access);

} // namespace dreamloom
