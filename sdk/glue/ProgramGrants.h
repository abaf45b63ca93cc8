// What each outside program may touch beyond what every program may, as its caller asks
// for it: one place per program, so what a caller grants and what the confinement tests
// run under are the same lists. None of them grants a program's own folder, a devices
// folder, or more of /tmp and /var/tmp than the places made for the one run; a program's
// caches, sockets and temporary files go to its private folder.
#pragma once

#include "sdk/glue/ChildProcess.h"

#include <string>
#include <vector>

namespace Util {

// The folders whose files run unconfined or belong to others, beyond the code the product
// loads: where hot folders lie (local.HotFolderPlaces, which the engine's start sets: a
// hot folder's scripts run unconfined, its files are its client's), temp: (other requests'
// files), the results, cache and other folders of paths.OutputPath, the logs, and the clean
// office profiles every conversion is copied from; each as
// its setting and its mount name it, not resolved. A folder every program may write
// (local.ConfinedProgramsWrite) that is, holds or lies in one is not granted; the places a
// caller makes for one run in temp: are that run's own and may.
std::vector<std::string> OthersFolders();

// Ghostscript reads the document's copy and writes the folder its pages go to (none for
// a run that only reports).
ChildAccess GhostscriptAccess(const std::wstring& document, const std::wstring& pageFolder = {});
// The same for the document as this process opened it: Ghostscript reads it by
// ChildProcess::OpenedFileArgument(0), and only that file.
ChildAccess GhostscriptAccess(int document, const std::wstring& pageFolder = {});

// The local AI installation reads the source picture (none without one) and writes the
// output folder and a GPU's devices.
ChildAccess AiInstallationAccess(const std::wstring& outputFolder, const std::wstring& source);

// soffice reads the document and writes the folder its result goes to and this process's
// office profile.
ChildAccess SofficeAccess(const std::wstring& document, const std::wstring& outputFolder, const std::wstring& profile);

// The office converter reads the document and the office installation (soffice names the
// program), and writes its own work folder.
ChildAccess Oo2pdfAccess(const std::wstring& document, const std::wstring& workFolder, const std::wstring& soffice);

} // namespace Util
