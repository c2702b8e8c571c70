// The main window on Linux: a GTK3 window holding a WebKitGTK web view on the UI bridge, and
// GTK message dialogs; built as a module of its own, loaded only when there is a display. The
// page draws the one menu bar; the window keeps the native menu's keyboard shortcuts (same item
// ids, Ctrl in place of Command).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "velko_quibex/app/platform.hpp"
#include "velko_quibex/native_menu.hpp"

namespace velko_quibex::app {

namespace {

// Shows the UI's page in one GTK window and serves message boxes, questions, file pickers and menu
// shortcuts around it. run() builds the window, records its own thread as the UI thread and stays
// in GTK's main loop until the idle callback posted by close() quits it. Dialog calls go through
// on_ui_thread, which moves the work to that thread and blocks the caller until the user has
// answered; present() and close() post their work and return at once. In the other direction, GTK
// signals become calls of the two callbacks handed in at construction: one for a request to close,
// one for a menu item's id.
class GtkPlatform;

// The application icon (the same drawing as the UI's): a teal key with a play mark, 512 x 512.
GdkPixbuf* draw_app_icon() {
    // The drawing is laid out on a 64-unit grid and scaled by 512 / 64 = 8, so the coordinates
    // below are grid units, not pixels.
    const int size = 512;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 64.0, size / 64.0);
    // Only the four corner arcs are given: cairo joins each arc to the end of the one before with
    // a straight line, which makes the sides. The new sub-path keeps a line from being drawn from
    // an earlier point. For (4, 4, 56, 56, 14) the first arc is centred at (46, 18).
    auto rounded = [cr](double x, double y, double w, double h, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
    };
    rounded(4, 4, 56, 56, 14);
    cairo_set_source_rgb(cr, 0x14 / 255.0, 0xb8 / 255.0, 0xa6 / 255.0);
    cairo_fill(cr);
    // Painted over the first shape and 6 units smaller on each side, so a border of 6 x 8 = 48
    // pixels of the first colour stays visible.
    rounded(10, 10, 44, 44, 10);
    cairo_set_source_rgb(cr, 0x11 / 255.0, 0x11 / 255.0, 0x13 / 255.0);
    cairo_fill(cr);
    cairo_move_to(cr, 26, 20);
    cairo_line_to(cr, 46, 32);
    cairo_line_to(cr, 26, 44);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x2d / 255.0, 0xd4 / 255.0, 0xbf / 255.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The pixels are copied into the pixbuf, so the surface can go right after; the caller owns
    // the reference it gets.
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return icon;
}

// The user data of one shortcut's closure: GTK hands back a single pointer, and this carries both
// the platform to call and the item to name.
struct MenuItemData {
    GtkPlatform* platform;
    std::string id;
};

class GtkPlatform final : public Platform {
public:
    GtkPlatform(std::function<void()> on_close_request, std::function<void(const std::string&)> on_menu)
        : on_close_request_(std::move(on_close_request)), on_menu_(std::move(on_menu)) {}

    bool headless() const override { return false; }

    // A compositor need not name a primary monitor (Wayland has none), so the first one stands in
    // for it. No display or no monitor counts as landscape, and so does a square one; 1080 x 1920
    // is portrait.
    bool monitor_is_portrait() override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return false;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        return area.height > area.width;
    }

    void message(const std::string& title, const std::string& text) override {
        // Capturing by reference is sound because on_ui_thread returns only after the work has
        // run.
        on_ui_thread([&] { message_here(title, text); });
    }

    DialogChoice ask(const std::string& title, const std::string& text, const std::string& confirm,
                     const std::string& cancel) override {
        DialogChoice choice = DialogChoice::Cancel;
        on_ui_thread([&] { choice = ask_here(title, text, confirm, cancel); });
        return choice;
    }

    void message_here(const std::string& title, const std::string& text) {
        // The text goes in as an argument to "%s", so a percent sign in it is shown rather than
        // read as a format. Before run() and after close() there is no window, and the dialog has
        // no parent.
        GtkWidget* d = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                              GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), title.c_str());
        // Runs a loop of its own until the user answers, so the main window keeps drawing
        // meanwhile.
        gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
    }

    DialogChoice ask_here(const std::string& title, const std::string& text, const std::string& confirm,
                          const std::string& cancel) {
        GtkWidget* d = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                              GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(d), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), confirm.c_str(), GTK_RESPONSE_ACCEPT);
        // Enter confirms.
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        const int r = gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
        // Escape or closing the dialog gives a response of its own, neither of the two buttons';
        // testing for ACCEPT alone makes these a Cancel.
        return r == GTK_RESPONSE_ACCEPT ? DialogChoice::Confirm : DialogChoice::Cancel;
    }

    // Empty when the user cancels, and also when the choice has no local path.
    std::optional<std::string> pick_file(const FilePick& request) override {
        std::optional<std::string> result;
        on_ui_thread([&] {
            const auto action = request.kind == FilePick::Kind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.kind == FilePick::Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                request.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
            GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
            if (!request.filter_patterns.empty()) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, request.filter_name.c_str());
                for (const auto& p : request.filter_patterns) gtk_file_filter_add_pattern(filter, p.c_str());
                gtk_file_chooser_add_filter(fc, filter);
            }
            if (request.all_files) {
                GtkFileFilter* all = gtk_file_filter_new();
                gtk_file_filter_set_name(all, "All files");
                gtk_file_filter_add_pattern(all, "*");
                gtk_file_chooser_add_filter(fc, all);
            }
            if (request.kind == FilePick::Kind::Save) {
                gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
                if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(fc, request.suggested_name.c_str());
            }
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                // The name is null for a file that is not on a local path; otherwise it is a copy
                // that has to be freed here.
                if (gchar* path = gtk_file_chooser_get_filename(fc)) {
                    result = path;
                    g_free(path);
                }
            }
            // A native chooser is not a widget, so it is released by dropping its reference, not
            // with gtk_widget_destroy.
            g_object_unref(chooser);
        });
        return result;
    }

    // Always an open chooser, whatever request.kind says; an empty list means that the user
    // cancelled.
    std::vector<std::string> pick_files(const FilePick& request) override {
        std::vector<std::string> result;
        on_ui_thread([&] {
            GtkFileChooserNative* chooser =
                gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                            window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                            nullptr, nullptr);
            GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
            gtk_file_chooser_set_select_multiple(fc, TRUE);
            if (!request.filter_patterns.empty()) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, request.filter_name.c_str());
                for (const auto& p : request.filter_patterns) gtk_file_filter_add_pattern(filter, p.c_str());
                gtk_file_chooser_add_filter(fc, filter);
            }
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                // Both the list and each name in it belong to the caller: the names are freed in
                // the loop, the list's nodes after it.
                GSList* files = gtk_file_chooser_get_filenames(fc);
                for (GSList* f = files; f; f = f->next) {
                    result.emplace_back(static_cast<const char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            }
            g_object_unref(chooser);
        });
        return result;
    }

    void run(const std::string& url, const std::string& title, bool fullscreen) override {
        // Set before anything can ask for a dialog from within the loop: on_ui_thread compares
        // against it to choose between running at once and posting.
        ui_thread_ = std::this_thread::get_id();
        // The window loads the page itself; the address carries the launch token, which is
        // printed only headless, where a user must open it in a browser.
        origin_ = url.substr(0, url.find('/', std::string("http://").size()));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        if (GdkPixbuf* icon = draw_app_icon()) {
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
            // The window holds its own reference to the icon.
            g_object_unref(icon);
        }
        // With the window maximized or fullscreen below, this is the size it falls back to when
        // the user restores it.
        gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
        add_menu_shortcuts(accel);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        GtkWidget* view = webkit_web_view_new_with_settings(settings);
        g_object_unref(settings);
        // Connected before the load, so the first navigation is judged too; it passes because its
        // address begins with origin_ and a slash.
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());

        gtk_widget_show_all(window_);
        if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
        else gtk_window_maximize(GTK_WINDOW(window_));
        gtk_widget_grab_focus(view);
        // Blocks here for the life of the window; close() ends it.
        gtk_main();
    }

    // g_idle_add may be called from any thread, and the window is touched only in the callback.
    // The check there covers a request that comes up after the window has gone.
    void present() override {
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* p = static_cast<GtkPlatform*>(self);
                if (p->window_) gtk_window_present(GTK_WINDOW(p->window_));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Returns before the window is gone. The pointer is cleared after the destroy so that later
    // callbacks and dialogs do not use a dead widget.
    void close() override {
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* p = static_cast<GtkPlatform*>(self);
                p->closing_ = true;
                if (p->window_) gtk_widget_destroy(p->window_);
                p->window_ = nullptr;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    // Runs the work on the window's thread and waits for it (at once when already there).
    void on_ui_thread(const std::function<void()>& work) {
        // A default-constructed id means that run() has not started: there is no loop to post to,
        // so the work runs on the caller's thread.
        if (ui_thread_ == std::thread::id() || std::this_thread::get_id() == ui_thread_) {
            work();
            return;
        }
        // Lives on the waiting caller's stack, which holds because the caller does not leave
        // before `done` is set.
        struct Call {
            const std::function<void()>* work;
            std::promise<void> done;
        } call{&work, {}};
        auto finished = call.done.get_future();
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                (*c->work)();
                // Must come last: once it is set, the caller may return and take `c` with it.
                c->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &call);
        // Needs the main loop to be running, since only the loop runs the idle callback.
        finished.wait();
    }

    // TRUE stops GTK's default handling, which would destroy the window; FALSE lets it go ahead
    // once close() has begun.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* p = static_cast<GtkPlatform*>(self);
        if (p->closing_) return FALSE;
        // Only a request: the confirmation decides; the window stays.
        if (p->on_close_request_) p->on_close_request_();
        return TRUE;
    }

    // The view stays on the UI's own origin; a link to anything else opens in the user's
    // browser (xdg-open with an argument vector, never a shell).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* p = static_cast<GtkPlatform*>(self);
        // Other decisions, such as those on responses, are left to WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(req);
        // The slash is part of the test: without it an origin ending in port 80 would also match
        // port 8080. A request for a new window goes on to the browser even when it is for the
        // UI's own origin.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(p->origin_ + "/", 0) == 0) return FALSE;
        webkit_policy_decision_ignore(decision);
        // Addresses of other schemes are dropped: ignored in the view and not handed on.
        if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
            gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
            g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
        }
        return TRUE;
    }

    // TRUE marks the key as handled, so GTK does not pass it on to the page.
    static gboolean on_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
        auto* d = static_cast<MenuItemData*>(data);
        if (d->platform->on_menu_) d->platform->on_menu_(d->id);
        return TRUE;
    }

    // The native menu's shortcuts, without a menu bar of the window's own: the page shows the
    // menus (two bars, one above the other, would offer the same items twice).
    void add_menu_shortcuts(GtkAccelGroup* accel) {
        for (const auto& menu : native_menu::build()) {
            for (const auto& item : menu.items) {
                // Entries without an id or a key have nothing to report or to press.
                if (item.id.empty() || !item.key) continue;
                auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (item.shift ? GDK_SHIFT_MASK : 0));
                items_.push_back(new MenuItemData{this, item.id});  // lives with the window
                // The closure gets a plain pointer and no destroy function, so the data must
                // outlive the accelerator group.
                GClosure* closure = g_cclosure_new(G_CALLBACK(on_shortcut), items_.back(), nullptr);
                gtk_accel_group_connect(accel, item.key, mods, GTK_ACCEL_VISIBLE, closure);
            }
        }
    }

    std::function<void()> on_close_request_;
    std::function<void(const std::string&)> on_menu_;
    GtkWidget* window_ = nullptr;
    std::string origin_;
    std::atomic<bool> closing_{false};
    // Equal to no thread until run() sets it.
    std::thread::id ui_thread_;
    std::vector<MenuItemData*> items_;
};

}  // namespace

}  // namespace velko_quibex::app

// What the program calls once it has loaded this module: the window, or none when the display
// cannot be opened. The callbacks are taken over.
extern "C" __attribute__((visibility("default"))) velko_quibex::app::Platform* quibex_window_platform(
    std::function<void()>* on_close_request, std::function<void(const std::string&)>* on_menu) {
    // Unlike gtk_init, this reports a display that cannot be opened instead of ending the program.
    // The callbacks are moved from only after it succeeds, so on null the caller still has them.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return new velko_quibex::app::GtkPlatform(std::move(*on_close_request), std::move(*on_menu));
}
