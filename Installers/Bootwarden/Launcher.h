// The launcher's main loop: prepare the components (update step), start the service host
// and the two Java components, and wait in one poll on their pidfds and a signalfd until
// one ends, a signal arrives or the periodic check finds a changed deployment.
// SIGINT and SIGTERM stop the components and end the launcher; SIGHUP runs the periodic
// check at once.
#pragma once

#include "Installers/Bootwarden/DeploymentInfo.h"
#include "Installers/Bootwarden/LauncherState.h"
#include "Installers/Bootwarden/Process.h"

#include <string>
#include <vector>

namespace bootwarden {

struct Component {
    std::string name; // "renderhost", "webservice", "client": also its log's name
    Child child;
};

// 0, 1 (the service host did not start) or 2 (a Java component did not start); what did
// start is in started.
int StartComponents(const LauncherState& state, const DeploymentInfo& info, std::vector<Component>& started);

// The text shown for a component's exit code (its index in the started list).
std::string ComponentErrorText(const LauncherState& state, int exitCode, unsigned index);

// Runs until the launcher ends; the status to end with. signalFd reads SIGINT, SIGTERM
// and SIGHUP.
int RunMainLoop(LauncherState& state, int signalFd);

} // namespace bootwarden
