#pragma once

// The long-lived worker threads of start-up, started in this order, each with the show and
// the run flag. Each is a hook that its own subsystem fills in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>

#include "velko_quibex/app/platform.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/bridge/event_hub.hpp"

namespace velko_quibex::app {

struct WorkerContext {
    Show* show = nullptr;
    std::shared_ptr<std::atomic<bool>> running;
    std::uint16_t web_api_port = 8000;
    std::uint16_t osc_port = 9000;
    // The live show state and the command layer's services; the remote-control threads start
    // only when the show has a state.
    std::optional<quibex_core::state::StateHandle> state;
    commands::Services services;
};

// The command layer's services in the program: detached action threads, processes started
// from an argument vector (never a shell) and reaped in the background, the MIDI input
// ports, and long jobs' progress as one-shot events of the UI bridge.
// `message` shows a blocking native message (the conversion failure); absent: only logged.
// `pick_file` runs the platform's native file picker (headless it answers none); absent: the
// command layer has no picker.
commands::Services make_command_services(bridge::EventHub& hub,
                                         std::function<void(const std::string&, const std::string&)> message = {},
                                         std::function<std::optional<std::string>(const FilePick&)> pick_file = {},
                                         std::function<std::vector<std::string>(const FilePick&)> pick_files = {});

// The picker request for one named filter of extensions; each extension matches in any
// letter case, as the import's WAV test does ("wav" gives "*.[wW][aA][vV]").
FilePick open_file_request(const std::string& filter_name, const std::vector<std::string>& extensions);

// 1 Stream Deck manager, 2 HTTP API server ("0.0.0.0:<web port>"), 3 OSC listener
// ("0.0.0.0:<osc port>"), 4 LTC reader, 5 MTC reader, 6 MIDI trigger listener.
void start_worker_threads(const WorkerContext& ctx);

}  // namespace velko_quibex::app
