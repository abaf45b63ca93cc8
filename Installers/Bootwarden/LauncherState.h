// What the launcher knows while it runs: its folder and configuration, the options of its
// command line, and the texts and folders the update step sets for the main loop.
#pragma once

#include "Installers/Bootwarden/LauncherConfig.h"

#include <cstdint>
#include <string>

namespace bootwarden {

constexpr const char* kOwnVersion = BOOTWARDEN_VERSION;

struct LauncherState {
    std::string folder; // the launcher's own folder
    LauncherConfig config;
    std::string caFile; // extra authorities, from CaFile
    std::wstring ownVersion;
    std::wstring networkText = L"<Not available>";
    int32_t forcedClientVersion = 0; // 0: none
    // A version was asked for on the command line: the client installed may be newer than
    // the document's, and going back to the document's is the user's own choice.
    bool clientVersionForced = false;
    bool console = false; // "-D": components keep the terminal
    bool quiet = false;   // "-q": a second instance ends silently
    std::string clientFolder, vwsFolder;
    int stopFd = -1; // readable when SIGINT or SIGTERM arrived: long steps give up

    // The update server's scheme decides the archives' one.
    bool Https() const { return config.Get("UpdateUrl").rfind("https:", 0) == 0; }
    // The update key's file (UpdatePublicKey, relative to the launcher's folder), or empty.
    std::string UpdateKeyFile() const { return FileInFolder(folder, config.Get("UpdatePublicKey")); }
    // The folder of the lock file and the components' logs.
    std::string DataFolder() const
    {
        return config.Get("CommonDataPath", "/var/lib") + "/Corrin/Lattix Tasklets Miner";
    }
};

// "<title>: <text>" on standard error: the launcher's message boxes without a desktop.
void ShowMessage(const std::string& title, const std::string& text);

} // namespace bootwarden
