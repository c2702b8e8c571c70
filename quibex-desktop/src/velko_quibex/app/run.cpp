#include "velko_quibex/app/run.hpp"
#include "velko_quibex/commands/contract_table.hpp"
#include "velko_quibex/commands/database_repair_commands.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "quibex_core/constants.hpp"
#include "quibex_core/database/show_file.hpp"
#include "quibex_core/state/disk_writer.hpp"
#include "velko_quibex/app/engine_loop.hpp"
#include "velko_quibex/app/interrupt.hpp"
#include "quibex_core/state/missing_outputs.hpp"
#include "velko_quibex/app/heap_limits.hpp"
#include "velko_quibex/app/thread_stacks.hpp"
#include "velko_quibex/app/panic.hpp"
#include "velko_quibex/app/platform.hpp"
#include "velko_quibex/app/polls.hpp"
#include "velko_quibex/app/shell_commands.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/app/startup.hpp"
#include "velko_quibex/app/stderr_lines.hpp"
#include "velko_quibex/app/ui_address.hpp"
#include "velko_quibex/app/updates.hpp"
#include "velko_quibex/app/workers.hpp"
#include "velko_quibex/bridge/server.hpp"
#include "velko_quibex/control_endpoints.hpp"

namespace velko_quibex::app {

namespace fs = std::filesystem;
using quibex_json::Value;

namespace {

// Lives for the whole process: the window's handlers and the worker threads refer to it, and
// nothing tears the show down (the session is closed only by finalisation).
struct Process {
    std::unique_ptr<Platform> platform;
    std::unique_ptr<Show> show;
    commands::Registry registry;
    bridge::EventHub hub;
    Alerts alerts{hub};
    std::unique_ptr<Updates> updates;
    std::unique_ptr<bridge::Server> server;
    std::unique_ptr<EngineLoop> engine;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

// Tests make the page's event streams end after a few bytes (QUIBEX_TEST_STREAM_BYTES), to
// see the page switch from one to the next many times.
void test_stream_bytes([[maybe_unused]] bridge::Server& server) {
#ifdef QUIBEX_TEST_HOOKS
    if (const char* bytes = std::getenv("QUIBEX_TEST_STREAM_BYTES"); bytes && std::atoi(bytes) > 0)
        server.set_stream_bytes(static_cast<std::size_t>(std::atoi(bytes)));
#endif
}

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

int run() {
    static Process* const process = new Process();  // never freed: see Process
    auto& p = *process;

    // Before any thread exists, so that every one (the libraries' too) gets it.
    use_small_thread_stacks();
    // Likewise: freed memory goes back to a few arenas, not one per thread.
    bound_allocator_arenas();
    // Before any thread or connection exists: the sound server or a peer that goes away must
    // not take the show with it.
    ignore_broken_pipes();
    // Diagnostics of many threads go to standard error; each line is written whole.
    install_stderr_lines();
    // 1. ONNX Runtime location.
    const auto exe = executable_path();
    locate_onnx_runtime(exe);
    // 2. Fatal-error hook.
    install_panic_hook();
#ifdef QUIBEX_TEST_HOOKS
    // Tests stand in a slow disk: the disk writer waits this long before each batch it writes.
    if (const char* delay = std::getenv("QUIBEX_TEST_DISK_DELAY_MS"); delay && std::atoi(delay) > 0) {
        const auto ms = std::chrono::milliseconds(std::atoi(delay));
        quibex_core::state::set_disk_writer_hook([ms] { std::this_thread::sleep_for(ms); });
    }
    // And a crash at a named step of a database rebuild: the program is killed there.
    if (const char* stop = std::getenv("QUIBEX_TEST_STOP_AT"); stop && *stop) {
        const std::string at = stop;
        quibex_core::database::set_recovery_step_hook([at](std::string_view step) {
            if (step == at) ::kill(::getpid(), SIGKILL);
        });
    }
#endif
    // 3. The run flag exists (p.running).

    // The window system comes up first so that the dialogs of start-up can be shown.
    Show* show_ptr = nullptr;
    if (!want_headless()) {
        p.platform = make_window_platform([&show_ptr] { if (show_ptr) show_ptr->request_close(); },
                                          [&p](const std::string& id) {
                                              Value payload = Value::object();
                                              payload.set("id", id);
                                              // Quit asks to close, like the window's close button:
                                              // never lost while the page is still loading.
                                              if (id == "mac_quit") p.hub.push_request("menu", payload);
                                              else p.hub.push_event("menu", payload);
                                          });
    }
    if (!p.platform) p.platform = make_headless_platform();

    // 4. Default folder and database path.
    const fs::path default_dir = quibex_core::constants::default_app_data_dir();
    const fs::path db_path = default_dir / DATABASE_FILE;
    std::error_code ec;
    fs::create_directories(db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path(), ec);
    // One instance per data folder, before anything touches the database.
    const fs::path db_dir = db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path();
    if (!lock_data_folder(db_dir)) {
        std::fputs(already_running_line(db_dir).c_str(), stderr);
        p.platform->message(PRODUCT_NAME, already_running_message(db_dir));
        return 1;
    }
    // What a repair cut short left beside the database goes first (no repair runs now).
    velko_quibex::commands::remove_repair_leftovers(db_path);
    // 5. Legacy database carry-over.
    carry_over_legacy_database(db_path, exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt);
    // Copies of the show newer than the file about to be opened (saved beside it when the file
    // was replaced or changed in place): looked for before the open writes the file.
    // A copy chosen at the last run goes in place first (the database there kept as a backup).
    const auto chosen_copy = quibex_core::database::AppDatabase::put_chosen_copy_in_place(db_path);
    const auto newer_copies = quibex_core::database::newer_copies_notice(db_path);
    const auto newer_copy_list = quibex_core::database::newer_copies(db_path);
    // 6. Open with recovery.
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(db_path);
    if (!opened.ok()) {
        std::fprintf(stderr, "[quibex] Failed to open database: %s\n", opened.error.c_str());
        // Another process has the file open: the program keeps it for itself while it runs.
        const bool held_elsewhere = (opened.error_code & 0xff) == SQLITE_BUSY;
        p.platform->message(PRODUCT_NAME, opened.not_ours ? foreign_database_message(opened.error)
                                                          : database_failure_message(opened.error, opened.disk_full(),
                                                                                     held_elsewhere));
        return 0;
    }
    // 7. Data folder.
    fs::path data_dir = default_dir;
    if (auto stored = opened.db->get_app_data_dir()) data_dir = *stored;
    fs::create_directories(data_dir, ec);
    // 8. Control ports.
    const auto ports = control_endpoints::resolve(
        data_dir, exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt);
    if (const auto* err = std::get_if<std::string>(&ports)) {
        std::fputs(control_endpoints::error_lines(*err).c_str(), stderr);
        return 0;
    }
    const auto resolved = std::get<control_endpoints::Ports>(ports);
    // 9. Install location.
    std::optional<fs::path> canonical;
    if (exe) {
        canonical = fs::canonical(*exe, ec);
        if (ec) canonical = *exe;
    }
    const auto install_problem = install_location_problem(canonical);
    // 10. The show state.
    ShowSettings settings{resolved.web_api_port, resolved.osc_port, install_problem.has_value()};
    p.show = make_show(std::move(*opened.db), std::move(opened.recovery_notice), settings);
    show_ptr = p.show.get();
    if (newer_copies) std::fprintf(stderr, "[quibex] %s\n", newer_copies->c_str());
    if (auto handle = p.show->state_handle()) {
        auto g = handle->lock();
        for (const auto* said : {&chosen_copy, &newer_copies})
            if (*said) g->db_recovery_notice = g->db_recovery_notice ? *g->db_recovery_notice + "\n\n" + **said : **said;
        for (const auto& copy : newer_copy_list) g->newer_copies.push_back(copy.path);
    }
    // 11. Install-location notice: a standard-error line that does not hold up start-up; the
    // program runs normally with updates refused.
    if (install_problem) {
        std::fprintf(stderr, "[quibex] %s\n", install_problem->c_str());
    }
    // 12. Worker threads, in their order.
    WorkerContext ctx{p.show.get(), p.running, resolved.web_api_port, resolved.osc_port,
                      p.show->state_handle(),
                      make_command_services(p.hub, [&p](const std::string& title, const std::string& text) {
                          p.platform->message(title, text);
                      },
                      [&p](const FilePick& request) { return p.platform->pick_file(request); },
                      [&p](const FilePick& request) { return p.platform->pick_files(request); })};
    start_worker_threads(ctx);
    // Outputs without a stream (a sound server that comes later) are opened when they can be.
    if (ctx.state) quibex_core::state::start_output_opener(*ctx.state, p.running);
    // 13. Interrupts: SIGINT and SIGTERM.
    install_interrupt_handler([&p] {
        p.running->store(false);
        p.show->finalize_session("ctrl_c");
    });

    // 14-15. The UI: bridge, engine loop, polls, then the window (or the headless server).
    register_shell_commands(p.registry, *p.show, p.platform->headless());
    // The command layer's commands, on the show state.
    if (ctx.state) commands::register_commands(p.registry, *ctx.state, ctx.services);
    register_alert_commands(p.registry, p.alerts);
    p.updates = std::make_unique<Updates>(p.hub, product_update_config(), install_problem);
    register_update_commands(p.registry, *p.updates);
    // Every command's arguments as the contract names them: an argument a command does not
    // take, or of the wrong type, is refused with its name instead of being ignored.
    if (!p.registry.set_argument_table(Value::parse(commands::contract::command_table_json())))
        std::fprintf(stderr, "[quibex] the command contract could not be read; arguments are checked by each command\n");
    if (p.platform->headless()) {
        // Opened in a browser, the page's address is kept across starts (a bookmark works).
        const auto plan = plan_ui_address(data_dir, control_endpoints::process_env(UI_PORT_ENV), bridge::make_token);
        if (const auto* err = std::get_if<std::string>(&plan)) {
            std::fprintf(stderr, "[quibex] %s\n[quibex] set %s to a port from 1 to 65535, or leave it unset\n",
                         err->c_str(), UI_PORT_ENV);
            return 0;
        }
        const auto& want = std::get<UiAddressPlan>(plan);
        p.server = std::make_unique<bridge::Server>(p.registry, p.hub, want.address.token);
        test_stream_bytes(*p.server);
        if (!p.server->start(want.address.port)) panic("failed to start the UI bridge on 127.0.0.1");
        if (want.address.port != 0 && !want.picked && p.server->port() != want.address.port)
            std::fprintf(stderr, "[quibex] UI port %u is taken; using %u for this start\n",
                         static_cast<unsigned>(want.address.port), static_cast<unsigned>(p.server->port()));
        if (!want.stored && !store_ui_address(data_dir, UiAddress{p.server->port(), want.address.token}))
            std::fprintf(stderr, "[quibex] could not store the UI address in %s\n", UI_ADDRESS_FILE);
    } else {
        p.server = std::make_unique<bridge::Server>(p.registry, p.hub);
        test_stream_bytes(*p.server);
        if (!p.server->start()) panic("failed to start the UI bridge on 127.0.0.1");
    }
    Platform* platform = p.platform.get();
    p.engine = std::make_unique<EngineLoop>(*p.show, p.hub, p.running,
                                            EngineLoopHooks{[platform] { platform->present(); },
                                                            [platform] { platform->close(); }, release_free_heap});
    p.engine->start();
    start_polls(ctx, p.hub, p.alerts);
    p.updates->start();

    p.show->apply_orientation(p.platform->monitor_is_portrait());
    const Value initial = p.show->initial_ui();
    const Value* fullscreen = initial.find("always_fullscreen_on_load");
    p.platform->run(p.server->url(), WINDOW_TITLE, fullscreen && fullscreen->is_bool() && fullscreen->as_bool());
    // The window has closed: the process ends; the worker threads end with it.
    end_process(0);
}

}  // namespace velko_quibex::app
