/*
 * Turns the version numbers of a deployment document into package folders on disk.
 * PrepareComponents reads the document and passes its versions to ApplyUpdates, which hands each
 * missing package to DownloadAndExtract. There the download, the checks with the unpacking, and
 * the rewriting form a chain in which a nonzero code stops what follows. Fetchwell and 7-Zip run
 * as child processes under a time limit and the launcher's stop descriptor. What is installed is
 * read from the folder names, so no separate record has to be kept in step.
 */
#include "Installers/Bootwarden/ComponentUpdate.h"

#include "Installers/Bootwarden/PackageCheck.h"
#include "Installers/Bootwarden/Process.h"
#include "Installers/Bootwarden/PropertiesRewrite.h"
#include "Installers/Fetchwell/Download.h"
#include "sdk/glue/CuDirectory.h"
#include "sdk/glue/TextCoding.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bootwarden {

namespace {

constexpr int kDownloadLimitSeconds = 6 * 3600;
constexpr int kArchiverLimitSeconds = 1800;
constexpr char kErrorTitle[] = "Lattix Miner Error";
constexpr int kErrWriteFault = 29;

struct PropertiesFile {
    const char* path; // inside the package folder
    // A function instead of the table itself, so a table is asked for only when a package is
    // rewritten.
    const RewriteTable& (*table)();
};

struct PackageKind {
    const char* folder;        // under the base folder
    const char* archivePrefix; // "<prefix><v>.7z"
    const char* title;         // with the version's %d
    std::vector<PropertiesFile> properties;
};

// The static is built on the first call and keeps one address, which lets ApplyUpdates recognise
// the client by comparing pointers.
const PackageKind& ClientKind()
{
    static const PackageKind kind = {"Client",
                                     "client",
                                     "Client Update %d",
                                     {{"properties/client/Taskclient.properties", ClientTable},
                                      {"properties/client/log4j2.properties", LogConfigurationTable}}};
    return kind;
}

const PackageKind& WebServiceKind()
{
    static const PackageKind kind = {
        "VWS",
        "vws",
        "Velumi Tasklet Webservice Update %d",
        {{"properties/velumi.properties", WebServiceTable}, {"properties/log4j2.properties", LogConfigurationTable}}};
    return kind;
}

bool IsFolder(const std::string& path)
{
    // lstat does not follow links, so a symbolic link named like a version does not count as an
    // installed one.
    struct stat facts {};
    return lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

void RemoveTree(const std::string& path)
{
    // A link is removed as a link and its target stays untouched. A path that does not exist is no
    // error, so callers need not look first.
    struct stat facts {};
    if (lstat(path.c_str(), &facts) != 0)
        return;
    if (S_ISDIR(facts.st_mode))
        oxsdk::CuRemoveDirectory(oxsdk::FromUtf8(path), true);
    else
        unlink(path.c_str());
}

// Everything in folder except keep: older versions, archives, leftovers.
void RemoveAllBut(const std::string& folder, const std::string& keep)
{
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return;
    // The names are gathered before anything is removed, so the folder does not change while
    // readdir walks it.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != keep)
            names.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : names)
        RemoveTree(folder + "/" + name);
}

// The highest version installed in folder (a folder named by digits alone), or 0.
int InstalledVersion(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return 0;
    long highest = 0;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // Nine digits at most keep the value within an int (999999999 fits). Names such as
        // ".12.partial" or "client12.7z" fail the digit test, so leftovers and archives never
        // count as versions.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos ||
            !IsFolder(folder + "/" + name))
            continue;
        highest = std::max(highest, std::strtol(name.c_str(), nullptr, 10));
    }
    closedir(listing);
    return static_cast<int>(highest);
}

std::string Format(const char* format, int value)
{
    // The format must hold exactly one %d; a result longer than 127 characters is cut off.
    char text[128];
    snprintf(text, sizeof text, format, value);
    return text;
}

int Refuse(const std::string& why)
{
    ShowMessage(kErrorTitle, "Package signature check failed: " + why);
    return kErrPackageRefused;
}

// Runs Fetchwell for the archive (and its signature over plain http).
int Download(const LauncherState& state, const std::string& title, const std::string& host, const std::string& urlPath,
             const std::string& archive)
{
    std::vector<std::string> argv = {state.folder + "/Fetchwell", title, host, urlPath, archive};
    if (state.Https())
        argv.push_back("S");
    const int code = RunToEnd(argv, nullptr, kDownloadLimitSeconds, state.stopFd);
    // A stop is no failure to report: it goes back without a message and with its value unchanged,
    // so DownloadAndExtract can recognise it.
    if (code == kRunAborted)
        return code;
    if (code != 0)
        ShowMessage(kErrorTitle, "Failed to download " + urlPath + " from " + host + ", Fetchwell ended with " +
                                     std::to_string(code) + ".");
    // Negative results are turned positive, so -5 from RunToEnd reaches the caller as 5.
    return code < 0 ? -code : code;
}

// The order matters: over plain http the signature is checked before 7-Zip opens the archive, and
// the listing is checked before anything is written to disk.
int CheckAndUnpack(const LauncherState& state, const std::string& archive, const std::string& into, int version)
{
    if (!state.Https()) {
        // The file name and version go into the check beside the archive: for
        // ".../Client/client12.7z" they are "client12.7z" and "12".
        const std::string why = VerifyPackageSignature(archive, archive + ".sig", state.UpdateKeyFile(),
                                                       archive.substr(archive.rfind('/') + 1), std::to_string(version));
        if (!why.empty())
            return Refuse(why);
    }
    const std::string archiver = FindArchiver(state.folder);
    if (archiver.empty()) {
        ShowMessage(kErrorTitle, "No 7-Zip program found: install the Debian package 7zip, or place 7zz in "
                                 "the launcher's Support folder.");
        return kErrNoArchiver;
    }
    std::string listing;
    // The l command only lists, so nothing is unpacked yet; -slt prints each entry's properties on
    // lines of their own for the checker.
    int code = RunToEnd({archiver, "l", "-slt", "-ba", archive}, &listing, kArchiverLimitSeconds, state.stopFd);
    if (code != 0) {
        ShowMessage(kErrorTitle,
                    "The package " + archive + " cannot be listed, 7-Zip ended with " + std::to_string(code) + ".");
        return code < 0 ? -code : code;
    }
    // -ba leaves the listing without its heading: the checker expects one.
    const std::string why = CheckArchiveListing("\n----------\n" + listing);
    if (!why.empty())
        return Refuse(why);
    std::string ignored;
    // -y answers every question with yes, so 7-Zip does not wait for input; -o takes its folder
    // without a space between.
    code = RunToEnd({archiver, "x", "-y", "-bd", "-o" + into, archive}, &ignored, kArchiverLimitSeconds, state.stopFd);
    if (code != 0)
        ShowMessage(kErrorTitle,
                    "The package " + archive + " cannot be unpacked, 7-Zip ended with " + std::to_string(code) + ".");
    return code < 0 ? -code : code;
}

// Stops at the first file that fails. It is given the partial folder, so a half-adapted package is
// never one that the components run from.
int RewriteAll(const LauncherState& state, const PackageKind& kind, const std::string& folder)
{
    RewriteSource source;
    source.config = &state.config;
    source.contextTexts = {"/Corrin/Lattix Tasklets Miner/Client Core/", state.folder + "/Velumi"};
    for (const PropertiesFile& file : kind.properties) {
        const std::string path = folder + "/" + file.path;
        if (RewriteProperties(path, file.table(), source) != 0) {
            ShowMessage(kErrorTitle, "Failed to adapt " + path +
                                         " (a missing file, or a saved value missing from Bootwarden.conf).");
            return kErrRewriteFailed;
        }
    }
    return 0;
}

// For client version 12 under base folder B, the archive is B/Client/client12.7z, it is unpacked
// into B/Client/.12.partial and ends as B/Client/12.
int DownloadAndExtract(const LauncherState& state, const PackageKind& kind, const std::string& basePath, int version,
                       const DeploymentInfo& info)
{
    const std::string folder = basePath + "/" + kind.folder;
    const std::string name = std::to_string(version);
    const std::string archive = folder + "/" + kind.archivePrefix + name + ".7z";
    const std::string partial = folder + "/." + name + ".partial";
    // The trailing slash makes the package folder itself the parent to be created.
    if (!fetchwell::MakeParentFolders(folder + "/"))
        return kErrWriteFault;
    // What an interrupted run left here would otherwise mix with the newly unpacked files.
    RemoveTree(partial);
    int code = Download(state, Format(kind.title, version), info.hostName,
                        info.baseUrl + "/" + kind.archivePrefix + name + ".7z", archive);
    if (code == 0)
        code = CheckAndUnpack(state, archive, partial, version);
    if (code == 0)
        code = RewriteAll(state, kind, partial);
    // Both names lie in the same folder, so the rename moves no data, and the version folder
    // appears complete or not at all.
    if (code == 0 && rename(partial.c_str(), (folder + "/" + name).c_str()) != 0)
        code = kErrWriteFault;
    if (code != 0) {
        RemoveTree(partial);
        // The empty suffix stands for the archive itself; the others are its signature and the
        // unfinished downloads of both.
        for (const char* suffix : {"", ".sig", ".part", ".sig.part"})
            unlink((archive + suffix).c_str());
        if (code == kRunAborted)
            fprintf(stderr, "Bootwarden: update of %s stopped\n", archive.c_str());
        return code;
    }
    // Only now is the new version in place, so the older ones may go. The archive and its
    // signature go with them, since only the folder's name is kept.
    RemoveAllBut(folder, name);
    return 0;
}

} // namespace

std::string FindArchiver(const std::string& launcherFolder)
{
    if (IsProgram(launcherFolder + "/Support/7zz"))
        return launcherFolder + "/Support/7zz";
    std::string found = FindOnPath("7zz");
    return found.empty() ? FindOnPath("7z") : found;
}

// The client comes first, and an error ends the run before the web service is tried. If the client
// was installed and the web service then fails, the error is returned, not kStatusInstalled; the
// next run finds the client's folder and skips it.
int ApplyUpdates(LauncherState& state, const std::string& basePath, const DeploymentInfo& info)
{
    bool installed = false;
    const std::pair<const PackageKind*, int32_t> packages[] = {{&ClientKind(), info.clientVer},
                                                               {&WebServiceKind(), info.vwsVer}};
    for (const auto& [kind, version] : packages) {
        // A version of 0 or less, which is also what a missing member reads as, asks for nothing.
        if (version <= 0 || IsFolder(basePath + "/" + kind->folder + "/" + std::to_string(version)))
            continue;
        // A document that names an older version than the one installed is no update
        // (after a version asked for on the command line, going back is the user's choice).
        const int installedVersion = InstalledVersion(basePath + "/" + kind->folder);
        // With 12 installed and 11 named, the run ends here. The exception covers the client
        // alone; a lower web service version is refused even when a client version was forced.
        if (version < installedVersion && !(kind == &ClientKind() && state.clientVersionForced)) {
            ShowMessage(kErrorTitle, "Package refused: version " + std::to_string(version) +
                                         " is lower than the installed version " + std::to_string(installedVersion) +
                                         ".");
            return kErrPackageRefused;
        }
        const int code = DownloadAndExtract(state, *kind, basePath, version, info);
        if (code != 0)
            return code;
        installed = true;
    }
    return installed ? kStatusInstalled : 0;
}

int PrepareComponents(LauncherState& state, DeploymentInfo& info)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string basePath = state.config.Get("BasePath");
    if (basePath.empty()) {
        ShowMessage(kErrorTitle, "The BasePath entry of Bootwarden.conf is missing. Please reinstall this app.\n\n"
                                 "The miner will now exit.");
        return kErrNoBasePath;
    }
    const uint32_t fetched =
        ReadDeploymentInfo(state.config, state.caFile, state.UpdateKeyFile(), info, state.networkText);
    if (fetched != 0) {
        ShowMessage(kErrorTitle, "The deployment document could not be read, error " + std::to_string(fetched) + ".");
        return static_cast<int>(fetched);
    }
    // Without a client version nothing is installed, and clientFolder and vwsFolder keep their
    // former values.
    if (info.clientVer < 1)
        return 0;
    // Checked before any package is touched, so a launcher that is too old installs nothing.
    if (VersionBelow(state.ownVersion, info.minMinerVer))
        return kStatusLauncherTooOld;
    std::replace(state.networkText.begin(), state.networkText.end(), L'+', L' ');
    // Written into info, not only used locally, so that the update, the folder below and the
    // caller all work with the forced version; 0 means none is forced.
    if (state.forcedClientVersion != 0)
        info.clientVer = state.forcedClientVersion;
    const int code = ApplyUpdates(state, basePath, info);
    // The folders are set even when ApplyUpdates failed, so the caller must look at the code
    // before using them.
    state.clientFolder = basePath + "/Client/" + std::to_string(info.clientVer);
    state.vwsFolder = basePath + "/VWS/" + std::to_string(info.vwsVer);
    return code;
}

} // namespace bootwarden
