// The launcher's side of the optional desktop module: BootwardenTray.so beside the
// launcher, opened with dlopen only when DISPLAY or WAYLAND_DISPLAY is set. Without it
// (no display, no module, a module that cannot open the display) the launcher is
// headless and every call here does nothing.
#pragma once

#include "Installers/Bootwarden/TrayInterface.h"

#include <string>

namespace bootwarden {

class TrayModule {
public:
    TrayModule() = default;
    ~TrayModule();
    TrayModule(const TrayModule&) = delete;
    TrayModule& operator=(const TrayModule&) = delete;

    bool Open(const std::string& modulePath, const std::string& tip);
    bool IsOpen() const { return m_tray != nullptr; }
    // Readable once the menu's stop command was chosen; -1 when headless.
    int StopFd() const;
    void SetAbout(const std::string& heading, const std::string& text);
    void Message(const std::string& title, const std::string& text, bool warning);
    void Balloon(const std::string& title, const std::string& text);
    void Close();

private:
    void* m_library = nullptr;
    BootwardenTray* m_tray = nullptr;
    BootwardenTrayStopFdFn m_stopFd = nullptr;
    BootwardenTraySetAboutFn m_setAbout = nullptr;
    BootwardenTrayMessageFn m_message = nullptr;
    BootwardenTrayBalloonFn m_balloon = nullptr;
    BootwardenTrayCloseFn m_close = nullptr;
};

// Messages also go to the tray's dialogs while one is open.
void SetMessageTray(TrayModule* tray);

} // namespace bootwarden
