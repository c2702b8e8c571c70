// The main window on Linux, a process of its own started by the program: a GTK3 window holding
// a WebKitGTK web view on the program's page (over loopback), GTK dialogs and file pickers, and
// the native menu's keyboard shortcuts (same item ids, Ctrl in place of Command). It talks to
// the program over the socket it is given as descriptor 3 (window_protocol.hpp) and ends when
// the program closes it or goes away.
//
// Why a process of its own: a client of a real-time JACK server has all of its memory locked,
// and a web view's script engine touches gigabytes; here none of it is locked, and a crash of
// the web view never takes the show down. The page's address carries the launch token: it
// arrives over the socket, never on a command line.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/window_protocol.hpp"
#include "velko_quibex/native_menu.hpp"
// Last: X11 defines macros (None, Bool, Status) that other headers use as names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

using velko_quibex::window_protocol::Message;

constexpr int kChannel = 3;
// The exit status when no display can be opened (the program then runs without a window).
constexpr int kNoDisplay = 3;
// The web view's memory: the engine frees what it can once its own memory passes a quarter of
// the limit (75 MB) and collects hard, dropping its compiled code and giving its freed pages
// back, past 35 % (105 MB); the page after warm-up holds 70 to 90 MB, its script heap's
// young generation up to 50 more between collections.
constexpr guint kWebMemoryLimitMb = 300;
constexpr double kWebFreeAt = 0.25;
constexpr double kWebCollectHardAt = 0.35;

// How soon a page whose process ended is loaded again: at once, unless its process ended soon
// after the last time as well, when a short pause keeps a page that cannot live from taking a
// core; either way well within two seconds.
constexpr auto kReplaceSoon = std::chrono::seconds(10);
constexpr guint kReplacePauseMs = 1000;

// Whether the only renderer that web pages could draw with is software (Mesa's llvmpipe,
// softpipe or swrast): asked for, no GPU render node, or an X server that offers no direct
// rendering (a virtual display). Accelerated compositing there only spends a core on drawing
// layers in software, and Mesa's software drivers have taken the web process down with them.
// The reason, for the log; empty when a GPU may be there.
std::string software_rendering_only() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v && std::string(v) != "0" && std::string(v) != "false";
    };
    if (set("LIBGL_ALWAYS_SOFTWARE")) return "LIBGL_ALWAYS_SOFTWARE is set";
    if (const char* driver = std::getenv("GALLIUM_DRIVER")) {
        const std::string d = driver;
        if (d == "llvmpipe" || d == "softpipe" || d == "swrast") return "GALLIUM_DRIVER is " + d;
    }
    bool render_node = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().rfind("renderD", 0) == 0) render_node = true;
    if (!render_node) return "no GPU render node";
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = gdk_x11_display_get_xdisplay(display);
        int opcode = 0, event = 0, error = 0;
        if (!XQueryExtension(x, "DRI3", &opcode, &event, &error) && !XQueryExtension(x, "DRI2", &opcode, &event, &error))
            return "the X server offers no direct rendering";
    }
#endif
    return {};
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it passed its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended";
    }
    return "unknown reason";
}

// The application icon (the same drawing as the UI's): a teal key with a play mark, 512 x 512.
GdkPixbuf* draw_app_icon() {
    const int size = 512;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 64.0, size / 64.0);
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
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return icon;
}

class WindowProcess;

// What a dialog's answer needs: where to send it and under which request.
struct Answer {
    WindowProcess* process;
    std::string id;
    bool multiple = false;  // a picker of several files
};

struct MenuItemData {
    WindowProcess* process;
    std::string id;
};

class WindowProcess {
public:
    explicit WindowProcess(int fd) : fd_(fd) {}

    // False when the program has already gone.
    bool start() {
        g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &WindowProcess::on_channel, this);
        return velko_quibex::window_protocol::send_message(fd_, {"ready"});
    }

    void send(const Message& message) {
        // The program always reads; a program that has gone ends this process.
        if (!velko_quibex::window_protocol::send_message(fd_, message)) gtk_main_quit();
    }

private:
    static gboolean on_channel(gint fd, GIOCondition, gpointer self) {
        auto* p = static_cast<WindowProcess*>(self);
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR) n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            // The program has ended (or closed its side): so does its window.
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
        p->reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (auto message = p->reader_.next()) p->handle(*message);
        if (p->reader_.broken()) {
            std::fprintf(stderr, "[quibex] window: the program's messages cannot be read; the window closes\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    void handle(const Message& m) {
        const std::string& kind = m[0];
        auto field = [&m](std::size_t i) -> const std::string& {
            static const std::string none;
            return i < m.size() ? m[i] : none;
        };
        if (kind == "open") open(field(1), field(2), field(3) == "1");
        else if (kind == "present") {
            if (window_) gtk_window_present(GTK_WINDOW(window_));
        } else if (kind == "close") {
            closing_ = true;
            if (window_) gtk_widget_destroy(window_);
            window_ = nullptr;
            gtk_main_quit();
        } else if (kind == "portrait") send({"answer", field(1), monitor_is_portrait() ? "1" : "0"});
        else if (kind == "message") message(field(1), field(2), field(3));
        else if (kind == "ask") ask(field(1), field(2), field(3), field(4), field(5));
        else if (kind == "pick") pick(m);
        // Anything else comes from a newer program: left alone.
    }

    bool monitor_is_portrait() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return false;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        return area.height > area.width;
    }

    // Dialogs do not hold up the window's loop (as gtk_dialog_run would): each answers when the
    // user does, and several can be open at once, each modal to the main window.
    GtkWindow* parent() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

    void message(const std::string& id, const std::string& title, const std::string& text) {
        GtkWidget* d = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                              text.c_str());
        show_dialog(d, id, title);
    }

    void ask(const std::string& id, const std::string& title, const std::string& text, const std::string& confirm,
             const std::string& cancel) {
        GtkWidget* d = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                              text.c_str());
        gtk_dialog_add_button(GTK_DIALOG(d), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(d), confirm.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        show_dialog(d, id, title);
    }

    void show_dialog(GtkWidget* d, const std::string& id, const std::string& title) {
        gtk_window_set_title(GTK_WINDOW(d), title.c_str());
        g_signal_connect_data(d, "response", G_CALLBACK(&WindowProcess::on_dialog_response), new Answer{this, id},
                              [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                              static_cast<GConnectFlags>(0));
        gtk_widget_show_all(d);
    }

    static void on_dialog_response(GtkDialog* d, gint response, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        a->process->send({"answer", a->id, response == GTK_RESPONSE_ACCEPT ? "confirm" : "cancel"});
        gtk_widget_destroy(GTK_WIDGET(d));  // frees `a` with the handler
    }

    // pick <id> <open|save|folder|open-many> <title> <filter name> <suggested name> <all 0|1> <pattern>...
    void pick(const Message& m) {
        if (m.size() < 7) {
            if (m.size() > 1) send({"answer", m[1]});
            return;
        }
        const std::string& kind = m[2];
        const bool many = kind == "open-many";
        const auto action = kind == "save"     ? GTK_FILE_CHOOSER_ACTION_SAVE
                            : kind == "folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(m[3].empty() ? nullptr : m[3].c_str(), parent(),
                                                                    action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        if (many) gtk_file_chooser_set_select_multiple(fc, TRUE);
        if (m.size() > 7) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, m[4].c_str());
            for (std::size_t i = 7; i < m.size(); ++i) gtk_file_filter_add_pattern(filter, m[i].c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        if (m[6] == "1") {
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, "All files");
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(fc, all);
        }
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!m[5].empty()) gtk_file_chooser_set_current_name(fc, m[5].c_str());
        }
        g_signal_connect_data(chooser, "response", G_CALLBACK(&WindowProcess::on_pick_response),
                              new Answer{this, m[1], many},
                              [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                              static_cast<GConnectFlags>(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        Message answer{"answer", a->id};
        if (response == GTK_RESPONSE_ACCEPT) {
            GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
            if (a->multiple) {
                GSList* files = gtk_file_chooser_get_filenames(fc);
                for (GSList* f = files; f; f = f->next) {
                    answer.emplace_back(static_cast<const char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
            } else if (gchar* path = gtk_file_chooser_get_filename(fc)) {
                answer.emplace_back(path);
                g_free(path);
            }
        }
        a->process->send(answer);
        g_object_unref(dialog);  // frees `a` with the handler
    }

    void open(const std::string& url, const std::string& title, bool fullscreen) {
        if (window_) return;
        origin_ = url.substr(0, url.find('/', std::string("http://").size()));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        if (GdkPixbuf* icon = draw_app_icon()) {
            gtk_window_set_icon(GTK_WINDOW(window_), icon);
            g_object_unref(icon);
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowProcess::on_delete), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
        add_menu_shortcuts(accel);

        box_ = box;
        url_ = url;
        software_ = software_rendering_only();
        if (!software_.empty()) {
            std::fprintf(stderr, "[quibex] window: only software rendering here (%s): the page draws without "
                                 "accelerated compositing\n", software_.c_str());
            // Before the web engine's first view, which reads these, and inherited by its
            // processes: no GL at all (not even through the software driver) for compositing or
            // painting. A choice the user made in the environment stands.
            ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
            ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        }
        make_view();

        gtk_widget_show_all(window_);
        if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
        else gtk_window_maximize(GTK_WINDOW(window_));
        gtk_widget_grab_focus(view_);
    }

    // The web view on the page, in the window's box: made when the window opens and again
    // whenever its web process ends, so the page is never left as a stale frame.
    void make_view() {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (!software_.empty())
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (!web_context_) {
            // The web engine keeps what a busy page has freed (its compiled code, emptied heap
            // pages) until it is told memory is short, and by default that is only past a
            // gigabyte: over a busy show the page's process would grow by a megabyte a minute
            // for hours. With a limit of its own the engine gives that back once it holds about
            // 100 MB.
            WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
            webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
            // Strict first: each must stay above the conservative one as it is set.
            webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebCollectHardAt);
            webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebFreeAt);
            web_context_ = WEBKIT_WEB_CONTEXT(
                g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
            webkit_memory_pressure_settings_free(pressure);
        }
        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings, nullptr));
        g_object_unref(settings);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowProcess::on_decide_policy), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowProcess::on_web_process_terminated), this);
        gtk_box_pack_start(GTK_BOX(box_), view_, TRUE, TRUE, 0);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url_.c_str());
    }

    // The page's process ended (a crash in a graphics driver, its memory limit, the system):
    // the view is made anew on the page, which opens its event stream again and draws the show
    // as it is now. The show itself runs in the program and never notices.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* p = static_cast<WindowProcess*>(self);
        if (GTK_WIDGET(view) != p->view_ || p->replacing_ || p->closing_) return;
        p->replacing_ = true;
        const auto now = std::chrono::steady_clock::now();
        const bool again_soon = p->last_replaced_ && now - *p->last_replaced_ < kReplaceSoon;
        std::fprintf(stderr, "[quibex] window: the page's process ended (%s); the page is loaded again\n",
                     termination_reason(reason));
        std::fflush(stderr);
        // Not from within the view's own signal: it is destroyed there.
        if (again_soon) g_timeout_add(kReplacePauseMs, &WindowProcess::replace_view, p);
        else g_idle_add(&WindowProcess::replace_view, p);
    }

    static gboolean replace_view(gpointer self) {
        auto* p = static_cast<WindowProcess*>(self);
        if (!p->window_ || p->closing_) return G_SOURCE_REMOVE;
        p->last_replaced_ = std::chrono::steady_clock::now();
        // No longer the window's view before it goes: whatever it says as it is destroyed is
        // not taken for the new one's end.
        GtkWidget* old = std::exchange(p->view_, nullptr);
        const bool had_focus = old && gtk_widget_has_focus(old);
        if (old) gtk_widget_destroy(old);
        p->replacing_ = false;
        p->make_view();
        gtk_widget_show(p->view_);
        if (had_focus || gtk_window_is_active(GTK_WINDOW(p->window_))) gtk_widget_grab_focus(p->view_);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* p = static_cast<WindowProcess*>(self);
        if (p->closing_) return FALSE;
        // Only a request: the program's confirmation decides; the window stays.
        p->send({"close-request"});
        return TRUE;
    }

    // The view stays on the UI's own origin; a link to anything else opens in the user's
    // browser (xdg-open with an argument vector, never a shell).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* p = static_cast<WindowProcess*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(req);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(p->origin_ + "/", 0) == 0) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
            gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
            g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
        }
        return TRUE;
    }

    static gboolean on_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
        auto* d = static_cast<MenuItemData*>(data);
        d->process->send({"menu", d->id});
        return TRUE;
    }

    // The native menu's shortcuts, without a menu bar of the window's own: the page shows the
    // menus (two bars, one above the other, would offer the same items twice).
    void add_menu_shortcuts(GtkAccelGroup* accel) {
        for (const auto& menu : velko_quibex::native_menu::build()) {
            for (const auto& item : menu.items) {
                if (item.id.empty() || !item.key) continue;
                auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (item.shift ? GDK_SHIFT_MASK : 0));
                items_.push_back(new MenuItemData{this, item.id});  // lives with the process
                GClosure* closure = g_cclosure_new(G_CALLBACK(&WindowProcess::on_shortcut), items_.back(), nullptr);
                gtk_accel_group_connect(accel, item.key, mods, GTK_ACCEL_VISIBLE, closure);
            }
        }
    }

    int fd_;
    velko_quibex::window_protocol::Reader reader_;
    GtkWidget* window_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;  // lives as long as the process
    GtkWidget* box_ = nullptr;
    GtkWidget* view_ = nullptr;
    std::string url_;
    std::string software_;  // why only software rendering is here; empty when a GPU may be
    bool replacing_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_replaced_;
    std::string origin_;
    bool closing_ = false;
    std::vector<MenuItemData*> items_;
};

}  // namespace

int main() {
    // Interrupts from the terminal reach the whole process group: the program decides when
    // its window closes. A write to a program that has gone is an answer, not a signal.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    struct stat st {};
    if (::fstat(kChannel, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "quibex-window is started by the quibex program, which shows its window with it\n");
        return 2;
    }
    // The processes the window starts (the web view's, a browser) must not hold the program's
    // socket open: its end is how each side knows the other has gone.
    ::fcntl(kChannel, F_SETFD, FD_CLOEXEC);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "[quibex] window: the display cannot be opened\n");
        return kNoDisplay;
    }
    WindowProcess process(kChannel);
    if (process.start()) gtk_main();
    // Nothing to tear down in order: the web view's own processes end with this one.
    std::fflush(stderr);
    ::_exit(0);
}
