/*
 * Builds the services the command layer calls and starts the long-lived threads that feed outside
 * controls into the show. The services are closures over the platform's pickers and the event hub,
 * so a command reaches dialogs, progress events and child processes without knowing who provides
 * them. The finished services travel in the worker context to the deck and MIDI threads, which
 * trigger actions through them. The threads share one run flag and the show state; without a state
 * only the deck thread starts.
 */
#include "velko_quibex/app/workers.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <future>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "velko_quibex/app/device_layer.hpp"
#include "velko_quibex/commands/recorder_service.hpp"
#include "velko_quibex/commands/media_commands.hpp"
#include "velko_quibex/ltc_control.hpp"
#include "velko_quibex/midi_control.hpp"
#include "velko_quibex/mtc_control.hpp"
#include "velko_quibex/open_control_api.hpp"
#include "velko_quibex/osc_control.hpp"
#include "velko_quibex/streamdeck_control.hpp"

extern char** environ;

namespace velko_quibex::app {

using quibex_json::Value;

namespace {

// The Stream Deck manager drives the decks of the live show. Without a show state (tests of
// the shell's own flags) there are no decks: at quit it reports them released at once.
void run_streamdeck_thread(WorkerContext ctx) {
    // The callbacks below hold their own copies of the state handle and the services, and tag each
    // action with the Stream Deck as its source. The show is held as a plain pointer, so it must
    // outlive this detached thread.
    if (ctx.state) {
        StreamDeckDeps deps;
        const auto state = *ctx.state;
        const auto services = ctx.services;
        deps.play_or_stop = [state, services](std::size_t slot) {
            commands::play_or_stop_nonblocking_with_source(state, services, slot,
                                                           quibex_core::state::TriggerSource::StreamDeck);
        };
        deps.stop_slot = [state, services](std::size_t slot) {
            commands::stop_button_nonblocking_with_source(state, services, slot,
                                                          quibex_core::state::TriggerSource::StreamDeck);
        };
        deps.closing = [show = ctx.show] { return show->app_closing_unlocked(); };
        // The qualified name selects the three-argument function of the outer namespace, not this
        // one.
        velko_quibex::run_streamdeck_thread(state, ctx.running, std::move(deps));
        return;
    }
    while (ctx.running->load() && !ctx.show->app_closing_unlocked()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached once the run flag clears or the show is closing. The loop looks every 50 ms, so the
    // report can come about that much later.
    ctx.show->set_streamdeck_released();
}

}  // namespace

FilePick open_file_request(const std::string& filter_name, const std::vector<std::string>& extensions) {
    FilePick request;
    request.kind = FilePick::Kind::Open;
    request.filter_name = filter_name;
    for (const auto& ext : extensions) {
        // The marker for all files sets a flag and adds no pattern: "wav" with the marker gives
        // one pattern and `all_files` true.
        if (ext == commands::kAllFilesExtension) {
            request.all_files = true;
            continue;
        }
        std::string pattern = "*.";
        for (char c : ext) {
            // The cast to unsigned char comes first because `tolower` and `toupper` are undefined
            // for negative values other than EOF, which a plain char can hold.
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // A character without two cases stands as it is, so "mp3" gives "*.[mM][pP]3".
            if (lower == upper) {
                pattern += c;
            } else {
                pattern += '[';
                pattern += lower;
                pattern += upper;
                pattern += ']';
            }
        }
        request.filter_patterns.push_back(std::move(pattern));
    }
    return request;
}

commands::Services make_command_services(bridge::EventHub& hub,
                                         std::function<void(const std::string&, const std::string&)> message,
                                         std::function<std::optional<std::string>(const FilePick&)> pick_file,
                                         std::function<std::vector<std::string>(const FilePick&)> pick_files) {
    commands::Services services;
    // An empty function is not wrapped: the service stays unset instead of becoming a closure that
    // throws when called.
    if (pick_files) {
        services.pick_open_files = [pick_files = std::move(pick_files)](const std::string& filter_name,
                                                                       const std::vector<std::string>& extensions) {
            return pick_files(open_file_request(filter_name, extensions));
        };
    }
    if (pick_file) {
        // Copied, not moved, because the save picker below needs the same function.
        services.pick_open_file = [pick_file](const std::string& filter_name,
                                                                     const std::vector<std::string>& extensions) {
            return pick_file(open_file_request(filter_name, extensions));
        };
        services.pick_save_file = [pick_file](const std::string& filter_name, const std::vector<std::string>& extensions,
                                              const std::string& suggested_name) {
            FilePick request = open_file_request(filter_name, extensions);
            request.kind = FilePick::Kind::Save;
            request.suggested_name = suggested_name;
            return pick_file(request);
        };
    }
    services.midi_input_ports = midi_input_port_lister();
    // The hub is captured by reference, so it must outlive every copy of these services.
    services.job_progress = [&hub](const std::string& job, std::uint64_t done, std::uint64_t total) {
        Value payload = Value::object();
        payload.set("job", job);
        payload.set("done", done);
        payload.set("total", total);
        hub.push_event("job_progress", payload);
    };
    // A few threads for every short action and job: a burst of triggers from many clients
    // queues instead of starting a thread each.
    services.runner = std::make_shared<quibex_core::state::PooledActionRunner>();
    services.play_test_tone = [](quibex_core::state::AppState& s, std::optional<std::size_t> output) {
        s.play_test_tone(output);
    };
    services.play_bark = [](quibex_core::state::AppState& s, std::optional<std::size_t> output) {
        s.play_bark(output);
    };
    services.start_recorder = commands::start_recorder_for;
    // Gives the exit status when the child ends within `wait`, and none when it is still running.
    // An empty vector, a failed start or an end by signal gives -1.
    services.spawn_detached = [](const std::vector<std::string>& argv,
                                 std::chrono::milliseconds wait) -> std::optional<int> {
        if (argv.empty()) return -1;
        // These pointers borrow the strings of `argv`, which stay alive until the spawn call
        // returns. The list must end with a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            std::fprintf(stderr, "[quibex] could not start %s\n", argv[0].c_str());
            return -1;
        }
        // The child is reaped by a thread of its own, which hands its status over when it ends
        // within the wait.
        auto ended = std::make_shared<std::promise<int>>();
        // The promise is shared so that the thread can still set it after the caller has stopped
        // waiting. A future made from a promise does not block when destroyed, so a child that
        // runs 5 s under a 1 s wait costs the caller only that second.
        auto status = ended->get_future();
        std::thread([pid, ended] {
            int st = 0;
            const bool reaped = waitpid(pid, &st, 0) == pid;
            ended->set_value(reaped && WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        }).detach();
        if (status.wait_for(wait) == std::future_status::ready) return status.get();
        return std::nullopt;
    };
    // Each queued import conversion gets its task; it captures the services set so far.
    services.start_conversion = commands::conversion_starter(services, std::move(message));
    return services;
}

// The thread gets its own copy of the context, so the caller's may go once this returns.
void start_worker_threads(const WorkerContext& ctx) {
    // 1. Stream Deck manager.
    std::thread(run_streamdeck_thread, ctx).detach();
    if (!ctx.state) return;
    const std::string web_bind = "0.0.0.0:" + std::to_string(ctx.web_api_port);
    const std::string osc_bind = "0.0.0.0:" + std::to_string(ctx.osc_port);
    // 2. HTTP API server, with the OSC address for its description.
    open_control_api::start_web_api_server(web_bind, osc_bind, *ctx.state, ctx.running);
    // 3. OSC listener.
    osc_control::start_osc_listener(osc_bind, *ctx.state, ctx.running);
    // 4. LTC reader, 5. MTC reader, 6. MIDI trigger listener.
    ltc_control::start_ltc_reader(*ctx.state, ctx.running);
    mtc_control::start_mtc_reader(*ctx.state, ctx.running);
    midi_control::start_midi_trigger_listener(*ctx.state, ctx.running, ctx.services);
}

}  // namespace velko_quibex::app
