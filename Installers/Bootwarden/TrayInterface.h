/* The optional desktop module BootwardenTray.so: a tray icon with the launcher's menu
 * (About, Stop the Miner and Exit), message dialogs and the update balloon. The launcher
 * opens it with dlopen only when a display is there and reaches it through these entry
 * points; it runs its own GTK thread, so the launcher's poll loop stays as it is. */
#ifndef BOOTWARDEN_TRAY_INTERFACE_H
#define BOOTWARDEN_TRAY_INTERFACE_H

#define BOOTWARDEN_TRAY_VERSION 1
#define BOOTWARDEN_TRAY_STOP 40001
#define BOOTWARDEN_TRAY_ABOUT 40005

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BootwardenTray BootwardenTray;

/* Null when the version differs or no display can be opened. */
typedef BootwardenTray* (*BootwardenTrayOpenFn)(int version, const char* tip);
/* Readable once "Stop the Miner and Exit" was chosen. */
typedef int (*BootwardenTrayStopFdFn)(BootwardenTray* tray);
typedef void (*BootwardenTraySetAboutFn)(BootwardenTray* tray, const char* heading, const char* text);
/* A non-modal message dialog; warning selects the warning icon. */
typedef void (*BootwardenTrayMessageFn)(BootwardenTray* tray, const char* title, const char* text, int warning);
typedef void (*BootwardenTrayBalloonFn)(BootwardenTray* tray, const char* title, const char* text);
/* Runs a menu command as if chosen; what the menu items call. */
typedef void (*BootwardenTrayActivateFn)(BootwardenTray* tray, int command);
/* How many About dialogs were shown so far. */
typedef int (*BootwardenTrayAboutCountFn)(BootwardenTray* tray);
typedef void (*BootwardenTrayCloseFn)(BootwardenTray* tray);

#ifdef __cplusplus
}
#endif

#endif
