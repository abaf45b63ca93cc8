/*
 * Binds the desktop module's C entry points at run time and forwards calls to them. Open fills the
 * function pointers and m_tray; the forwarding methods test m_tray alone, since it is set only
 * after every pointer was found. ShowMessage reaches the tray registered through SetMessageTray,
 * which Close unregisters.
 */
#include "Installers/Bootwarden/TrayModule.h"

#include "Installers/Bootwarden/LauncherState.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace bootwarden {

namespace {

// Not owned; null means messages go to stderr only.
TrayModule* g_messageTray = nullptr;

template <class Function>
bool Take(void* library, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(dlsym(library, name));
    return out != nullptr;
}

} // namespace

void SetMessageTray(TrayModule* tray) { g_messageTray = tray; }

void ShowMessage(const std::string& title, const std::string& text)
{
    fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    // The match is case-sensitive: "Update Error" gets the warning icon, "update error" does not.
    if (g_messageTray)
        g_messageTray->Message(title, text, title.find("Error") != std::string::npos);
}

TrayModule::~TrayModule() { Close(); }

bool TrayModule::Open(const std::string& modulePath, const std::string& tip)
{
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        return false;
    // RTLD_NOW makes a module with unresolved functions fail here instead of at a later call.
    m_library = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        fprintf(stderr, "Bootwarden: no tray icon (%s)\n", dlerror());
        return false;
    }
    BootwardenTrayOpenFn open = nullptr;
    // The module's open function runs last, so a tray is created only once its close function is
    // known.
    if (!Take(m_library, "BootwardenTrayOpen", open) || !Take(m_library, "BootwardenTrayStopFd", m_stopFd) ||
        !Take(m_library, "BootwardenTraySetAbout", m_setAbout) ||
        !Take(m_library, "BootwardenTrayMessage", m_message) || !Take(m_library, "BootwardenTrayBalloon", m_balloon) ||
        !Take(m_library, "BootwardenTrayClose", m_close) || !(m_tray = open(BOOTWARDEN_TRAY_VERSION, tip.c_str()))) {
        fprintf(stderr, "Bootwarden: no tray icon (the module or the display could not be used)\n");
        dlclose(m_library);
        m_library = nullptr;
        return false;
    }
    return true;
}

int TrayModule::StopFd() const { return m_tray ? m_stopFd(m_tray) : -1; }

void TrayModule::SetAbout(const std::string& heading, const std::string& text)
{
    if (m_tray)
        m_setAbout(m_tray, heading.c_str(), text.c_str());
}

void TrayModule::Message(const std::string& title, const std::string& text, bool warning)
{
    if (m_tray)
        m_message(m_tray, title.c_str(), text.c_str(), warning ? 1 : 0);
}

void TrayModule::Balloon(const std::string& title, const std::string& text)
{
    if (m_tray)
        m_balloon(m_tray, title.c_str(), text.c_str());
}

void TrayModule::Close()
{
    // Unregistered first, so ShowMessage cannot use a closed tray. A second Close finds m_tray
    // null and does nothing.
    if (g_messageTray == this)
        g_messageTray = nullptr;
    if (m_tray)
        m_close(m_tray);
    m_tray = nullptr;
    // The module stays mapped: GTK cannot be unloaded from a process.
    m_library = nullptr;
}

} // namespace bootwarden
