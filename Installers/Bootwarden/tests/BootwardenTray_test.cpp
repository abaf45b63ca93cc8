// The tray module BootwardenTray.so through its entry points: it refuses to open without a
// display, and under Xvfb its About and Stop commands work as the menu runs them.
#include "Installers/Bootwarden/TrayInterface.h"

#include "sdk/net/tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <dlfcn.h>
#include <poll.h>

namespace {

// dlsym returns null for a name the module does not export and the cast keeps it null, so one
// check after the lookups covers a missing entry point.
template <class Function>
Function Entry(void* library, const char* name)
{
    return reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

TEST(BootwardenTray, OpensOnlyWithADisplayAndRunsItsMenuCommands)
{
    // RTLD_NOW resolves the module's undefined symbols during the load, so a missing one shows up
    // here with dlerror's text and not in the middle of a later call.
    void* library = dlopen(TRAY_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto open = Entry<BootwardenTrayOpenFn>(library, "BootwardenTrayOpen");
    const auto stopFd = Entry<BootwardenTrayStopFdFn>(library, "BootwardenTrayStopFd");
    const auto setAbout = Entry<BootwardenTraySetAboutFn>(library, "BootwardenTraySetAbout");
    const auto activate = Entry<BootwardenTrayActivateFn>(library, "BootwardenTrayActivate");
    const auto aboutCount = Entry<BootwardenTrayAboutCountFn>(library, "BootwardenTrayAboutCount");
    const auto message = Entry<BootwardenTrayMessageFn>(library, "BootwardenTrayMessage");
    const auto balloon = Entry<BootwardenTrayBalloonFn>(library, "BootwardenTrayBalloon");
    const auto close = Entry<BootwardenTrayCloseFn>(library, "BootwardenTrayClose");
    ASSERT_TRUE(open && stopFd && setAbout && activate && aboutCount && message && balloon && close);

    // Both variables go, whatever session the test runs in; the version passed next is the right
    // one, so the missing display is what makes open return null.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(open(BOOTWARDEN_TRAY_VERSION, "tip"), nullptr);

    nettest::TempFolder folder;
    // With -displayfd 1 Xvfb picks a free display number and prints it on its standard output; a
    // line "99" becomes DISPLAY=":99".
    nettest::ServerProcess xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, folder / "xvfb.log", 120);
    const std::string display = xvfb.ReadLine();
    ASSERT_FALSE(display.empty()) << nettest::ReadFile(folder / "xvfb.log");
    setenv("DISPLAY", (":" + display).c_str(), 1);
    // This has to follow the setting of DISPLAY: without a display the call would return null
    // whatever version it was given.
    EXPECT_EQ(open(BOOTWARDEN_TRAY_VERSION + 1, "tip"), nullptr);
    BootwardenTray* tray = open(BOOTWARDEN_TRAY_VERSION, "Corrin Miner Client is running");
    ASSERT_NE(tray, nullptr);

    setAbout(tray, "Corrin Miner Platform v.2.10.0.0", "Client build:  7");
    activate(tray, BOOTWARDEN_TRAY_ABOUT);
    // The count need not have risen when activate returns, so it is polled for up to 100 × 50 ms =
    // 5 seconds.
    for (int waited = 0; waited < 100 && aboutCount(tray) == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(aboutCount(tray), 1);
    message(tray, "Lattix Miner Error", "a message", 1);
    balloon(tray, "Corrin Miner Client Notice", "An automatic update has been applied.");

    // A poll with timeout 0 returns 0 at once if the descriptor is not readable, which shows that
    // About did not signal a stop; after the Stop command it has 5 seconds to become readable.
    pollfd entry{stopFd(tray), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    activate(tray, BOOTWARDEN_TRAY_STOP);
    EXPECT_EQ(poll(&entry, 1, 5000), 1);
    close(tray);
    unsetenv("DISPLAY");
}
