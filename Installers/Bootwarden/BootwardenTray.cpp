// BootwardenTray.so: the launcher's tray icon (Ayatana application indicator), its menu,
// GTK message dialogs and the update balloon (libnotify). GTK lives on a thread of its
// own; every call from the launcher is handed to it through g_idle_add.
#include "Installers/Bootwarden/TrayInterface.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#define TRAY_EXPORT extern "C" __attribute__((visibility("default")))

// Shared by the launcher's threads and the GTK thread. The mutex guards started, ready and the two
// about texts; tip is set before the thread begins and needs no lock, and aboutCount is atomic
// because it is read without one.
struct BootwardenTray {
    std::thread thread;
    int stopPipe[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable changed;
    // Two flags, because the opener must also wake when GTK fails to open: started says the
    // attempt is over, ready says how it went.
    bool started = false;
    bool ready = false;
    std::string tip;
    std::string aboutHeading, aboutText;
    std::atomic<int> aboutCount{0};
    AppIndicator* indicator = nullptr;
};

namespace {

constexpr char kAboutTitle[] = "About the Corrin Tasklets Miner";

// g_idle_add carries one plain pointer, so the closure moves to the heap and is deleted after its
// single run. Returning G_SOURCE_REMOVE is what prevents a second run on the freed closure.
void OnGtkThread(std::function<void()> work)
{
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* call = static_cast<std::function<void()>*>(data);
            (*call)();
            delete call;
            return G_SOURCE_REMOVE;
        },
        held);
}

// Must run on the GTK thread. It returns as soon as the dialog is shown; the dialog destroys
// itself on its response. Passing the texts through "%s" keeps a percent sign in them from being
// read as a format.
void ShowDialog(const char* title, const std::string& heading, const std::string& text, GtkMessageType type)
{
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_CLOSE, "%s", heading.c_str());
    if (!text.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

void ShowAbout(BootwardenTray* tray)
{
    // The texts are copied under the lock, so the lock is not held while GTK builds the dialog.
    std::string heading, text;
    {
        std::lock_guard<std::mutex> lock(tray->mutex);
        heading = tray->aboutHeading;
        text = tray->aboutText;
    }
    ShowDialog(kAboutTitle, heading, text, GTK_MESSAGE_INFO);
    ++tray->aboutCount;
}

void RunCommand(BootwardenTray* tray, int command)
{
    if (command == BOOTWARDEN_TRAY_STOP) {
        const char byte = 1;
        // The pipe does not block, so a full one makes the write fail at once instead of freezing
        // the menu.
        if (write(tray->stopPipe[1], &byte, 1) != 1)
            fprintf(stderr, "Bootwarden tray: the stop request was lost\n");
    } else if (command == BOOTWARDEN_TRAY_ABOUT) {
        ShowAbout(tray);
    }
}

void AddItem(BootwardenTray* tray, GtkWidget* menu, const char* label, int command)
{
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    // One handler serves all items: the command number travels on the item itself, the tray as the
    // signal's user data.
    g_object_set_data(G_OBJECT(item), "command", GINT_TO_POINTER(command));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                         RunCommand(static_cast<BootwardenTray*>(data),
                                    GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "command")));
                     }),
                     tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

GtkWidget* BuildMenu(BootwardenTray* tray)
{
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* actions = gtk_menu_item_new_with_label("Actions");
    // Made insensitive, the item serves as a heading and cannot be chosen.
    gtk_widget_set_sensitive(actions, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), actions);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    AddItem(tray, menu, "About....", BOOTWARDEN_TRAY_ABOUT);
    AddItem(tray, menu, "Stop the Miner and E_xit", BOOTWARDEN_TRAY_STOP);
    gtk_widget_show_all(menu);
    return menu;
}

void CreateTrayIcon(BootwardenTray* tray)
{
    tray->indicator = app_indicator_new("bootwarden", "computer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray->indicator, tray->tip.c_str());
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(tray->indicator, GTK_MENU(BuildMenu(tray)));
}

void GtkThread(BootwardenTray* tray)
{
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (opened) {
        notify_init("Bootwarden");
        CreateTrayIcon(tray);
    }
    {
        // The icon is created before started is set, so an opener that sees ready also has an
        // indicator. A failed opening sets started too, otherwise BootwardenTrayOpen would wait
        // for ever.
        std::lock_guard<std::mutex> lock(tray->mutex);
        tray->started = true;
        tray->ready = opened;
    }
    tray->changed.notify_all();
    if (!opened)
        return;
    gtk_main();
    // Reached once gtk_main_quit has ended the loop; the indicator is released on the thread that
    // made it.
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray->indicator);
    notify_uninit();
}

} // namespace

// Gives null on another interface version, without a display variable, without a pipe or when GTK
// cannot open. A non-null tray has a running GTK thread and must be ended with
// BootwardenTrayClose.
TRAY_EXPORT BootwardenTray* BootwardenTrayOpen(int version, const char* tip)
{
    if (version != BOOTWARDEN_TRAY_VERSION || (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")))
        return nullptr;
    auto* tray = new BootwardenTray();
    tray->tip = tip ? tip : "";
    if (pipe2(tray->stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete tray;
        return nullptr;
    }
    tray->thread = std::thread(GtkThread, tray);
    std::unique_lock<std::mutex> lock(tray->mutex);
    // The condition covers a thread that reports before this wait begins, as well as a spurious
    // wakeup.
    tray->changed.wait(lock, [tray] { return tray->started; });
    if (tray->ready)
        return tray;
    // The lock must go before the delete, or its destructor would unlock a mutex already freed.
    // The join ensures the thread has finished with the record.
    lock.unlock();
    tray->thread.join();
    close(tray->stopPipe[0]);
    close(tray->stopPipe[1]);
    delete tray;
    return nullptr;
}

TRAY_EXPORT int BootwardenTrayStopFd(BootwardenTray* tray) { return tray->stopPipe[0]; }

TRAY_EXPORT void BootwardenTraySetAbout(BootwardenTray* tray, const char* heading, const char* text)
{
    std::lock_guard<std::mutex> lock(tray->mutex);
    tray->aboutHeading = heading;
    tray->aboutText = text;
}

TRAY_EXPORT void BootwardenTrayMessage(BootwardenTray*, const char* title, const char* text, int warning)
{
    // The closure owns copies, because it may run after the caller's strings are gone.
    OnGtkThread([title = std::string(title), text = std::string(text), warning] {
        ShowDialog(title.c_str(), title, text, warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
    });
}

TRAY_EXPORT void BootwardenTrayBalloon(BootwardenTray*, const char* title, const char* text)
{
    OnGtkThread([title = std::string(title), text = std::string(text)] {
        NotifyNotification* note = notify_notification_new(title.c_str(), text.c_str(), "computer");
        GError* error = nullptr;
        // Without a notification service the balloon stays a log line.
        if (!notify_notification_show(note, &error))
            g_clear_error(&error);
        g_object_unref(note);
    });
}

TRAY_EXPORT void BootwardenTrayActivate(BootwardenTray* tray, int command)
{
    // Takes the same path as a click in the menu, but returns before the command has run.
    OnGtkThread([tray, command] { RunCommand(tray, command); });
}

TRAY_EXPORT int BootwardenTrayAboutCount(BootwardenTray* tray) { return tray->aboutCount.load(); }

TRAY_EXPORT void BootwardenTrayClose(BootwardenTray* tray)
{
    if (!tray)
        return;
    // The quit queues behind work handed over earlier, which therefore still runs. The pipe is
    // closed only after the join, since a menu command could otherwise write to a closed
    // descriptor.
    OnGtkThread([] { gtk_main_quit(); });
    tray->thread.join();
    close(tray->stopPipe[0]);
    close(tray->stopPipe[1]);
    delete tray;
}
