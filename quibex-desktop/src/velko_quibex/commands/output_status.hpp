#pragma once

// Whether the show can be heard: which of its device streams are open, which are failing and
// being reopened, which are missing, and which outputs have nowhere to play at all. The engine
// pass puts this in the snapshot (the header shows it), and a remote trigger that cannot play
// for want of an output answers with an error instead of claiming a start.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quibex_json/value.hpp"
#include "quibex_core/state/app_state.hpp"

namespace velko_quibex::commands {

struct OutputStreamStatus {
    std::string label;   // "Main mix", "Output B", "Multi-channel"
    std::string device;  // the device's name, or "System default"
    std::string state;   // "open", "failing" (being reopened) or "missing"
    std::optional<std::string> error;

    bool operator==(const OutputStreamStatus&) const = default;
};

struct OutputStatus {
    std::vector<OutputStreamStatus> streams;
    // Output letters that cannot be heard now: the stream the output's clips play on is
    // missing, or failing (closed while it is opened again, as while the sound server is away).
    std::vector<std::string> silent_outputs;
    // Another sound system is used than the one running (a JACK server that did not answer at
    // start): what the page says about it.
    std::optional<std::string> sound_system_notice;

    bool operator==(const OutputStatus&) const = default;
};

OutputStatus output_status(const quibex_core::state::AppState& s);
// {"streams":[{"label","device","state","error"}...],"silent_outputs":[...],"sound_system_notice":text|null}
quibex_json::Value output_status_json(const quibex_core::state::AppState& s);
quibex_json::Value output_status_json(const OutputStatus& status);

// True when output `route` (0 = A) reaches a mixer (a clip can start on it).
bool output_can_play(const quibex_core::state::AppState& s, std::size_t route);
// True when it also reaches a device now: the stream it plays on is not failing.
bool output_heard(const quibex_core::state::AppState& s, std::size_t route);

// The route a clip slot plays on, as the trigger chooses it (0 when it has no valid output).
std::size_t slot_route(const quibex_core::state::AppState& s, std::size_t slot);

// Runs `trigger` (a play-or-stop of `slot` under the lock) and answers the error text when the
// slot was a clip that was not playing, did not start, and its route reaches no output, or when
// a start it set off (a gang member's, an event's) found its output unable to play. A clip
// that is not playing and whose route's stream is failing is not triggered at all: the error
// is answered at once. A caller with no answer to give (`answered` false) has the page told.
std::optional<std::string> trigger_needing_output(quibex_core::state::AppState& s, std::size_t slot,
                                                  const std::function<void()>& trigger, bool answered = true);

// While it lives, the starts the state refuses for want of an output are collected here
// instead of being told to the page: the caller answers with the first one.
class CollectRefusals {
public:
    explicit CollectRefusals(quibex_core::state::AppState& s) : s_(s) { s_.refused_starts = &texts_; }
    ~CollectRefusals() { s_.refused_starts = nullptr; }
    CollectRefusals(const CollectRefusals&) = delete;
    CollectRefusals& operator=(const CollectRefusals&) = delete;
    std::optional<std::string> first() const {
        return texts_.empty() ? std::nullopt : std::optional<std::string>(texts_.front());
    }

private:
    quibex_core::state::AppState& s_;
    std::vector<std::string> texts_;
};

}  // namespace velko_quibex::commands
