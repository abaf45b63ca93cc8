// The launcher's main loop: prepare the components (update step), start the service host
// and the two Java components, and wait in one poll on their pidfds and a signalfd until
// one ends, a signal arrives or the periodic check finds a changed deployment.
// SIGINT and SIGTERM stop the components and end the launcher; SIGHUP runs the periodic
// check at once.
#pragma once

#include "Installers/Bootwarden/DeploymentInfo.h"
#include "Installers/Bootwarden/LauncherState.h"
#include "Installers/Bootwarden/Process.h"
#include "Installers/Bootwarden/TrayModule.h"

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

// The About box's heading and text for the running components.
std::string AboutHeading(const LauncherState& state);
std::string AboutText(const LauncherState& state);

// Runs until the launcher ends; the status to end with. state.stopFd reads SIGINT and
// SIGTERM, hangupFd SIGHUP; the tray's stop command (when a tray is open) stops like
// SIGTERM.
int RunMainLoop(LauncherState& state, int hangupFd, TrayModule& tray);

} // namespace bootwarden
