// Before the components start: read the deployment document, refuse a launcher older
// than its minimum, and install every client or web service version not on disk yet.
// A package is downloaded by Fetchwell, checked (signature over plain http, listing),
// unpacked beside its final folder, its properties rewritten, and only then renamed into
// place; older versions go last, so any failure leaves the installed version as it was.
#pragma once

#include "Installers/Bootwarden/DeploymentInfo.h"
#include "Installers/Bootwarden/LauncherState.h"

namespace bootwarden {

constexpr int kStatusInstalled = 728;
constexpr int kStatusLauncherTooOld = 756;
constexpr int kErrNoBasePath = 2;
constexpr int kErrPackageRefused = 13;
constexpr int kErrNoArchiver = 2;

int PrepareComponents(LauncherState& state, DeploymentInfo& info);

// 0 when every version was there, kStatusInstalled when one was installed, else an error.
int ApplyUpdates(LauncherState& state, const std::string& basePath, const DeploymentInfo& info);

// Support/7zz, else 7zz, else 7z on PATH; empty when none is there.
std::string FindArchiver(const std::string& launcherFolder);

} // namespace bootwarden
