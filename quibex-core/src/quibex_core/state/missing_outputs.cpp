/*
 * Finds the audio outputs that the state wants but that have no stream, opens them, and puts them
 * into the state. A detached thread drives these steps in rounds: a snapshot of what is missing is
 * taken under the state lock, the devices are opened from that snapshot with no lock held, and the
 * results go in under the lock again. Because the state may have changed in between, each result
 * is compared with it once more, and a stream that no longer fits is handed back to be released
 * after the lock.
 */
#include "quibex_core/state/missing_outputs.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace qab = audio_backend;

namespace {

// The optional may also hold a null pointer, and both cases count as having no stream.
bool missing(const std::optional<qab::OutputStreamPtr>& s) { return !s || !*s; }

bool per_output(const AppState& s) { return s.audio_backend != global_settings::AudioBackend::MultiChannel; }

// The multi-channel devices the routing asks for, each with its outputs: an output's own
// device, else the multi-channel device; grouped by first occurrence, as the groups are opened.
std::vector<std::pair<std::string, std::vector<std::size_t>>> group_plan(const AppState& s) {
    // With a multi-channel device X and own devices {unset, Y, unset} for outputs 0 to 2, the plan
    // is X: {0, 2}, Y: {1}. Outside multi-channel mode it stays empty, so no groups are asked for.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> plan;
    if (per_output(s)) return plan;
    const std::string mc = s.asio_device_name.value_or("");
    for (std::size_t k = 0; k < s.output_total(); ++k) {
        std::string device = mc;
        // The list of own devices may be shorter than the number of outputs; an absent, unset or
        // empty entry falls back to the multi-channel device.
        if (k < s.cart_mc_device_names.size() && s.cart_mc_device_names[k] && !s.cart_mc_device_names[k]->empty())
            device = *s.cart_mc_device_names[k];
        if (device.empty()) continue;
        auto it = std::find_if(plan.begin(), plan.end(), [&](const auto& p) { return p.first == device; });
        if (it == plan.end()) plan.push_back({device, {k}});
        else it->second.push_back(k);
    }
    return plan;
}

// A route is a group index and a pair within that group. It counts only while that index still
// lies inside the list of groups.
bool has_pair(const AppState& s, std::size_t output) {
    return output < s.output_mc_routes.size() && s.output_mc_routes[output] &&
           s.output_mc_routes[output]->first < s.multichannel_groups.size();
}

// Devices of the plan without a group, with their outputs that play on no pair. (Outputs moved
// onto the multi-channel device when their own failed are heard there, and stay there.)
std::vector<MissingGroup> missing_groups(const AppState& s) {
    std::vector<MissingGroup> out;
    for (const auto& [device, outputs] : group_plan(s)) {
        const bool open = std::any_of(s.multichannel_groups.begin(), s.multichannel_groups.end(),
                                      [&](const auto& g) { return g.device_name == device; });
        if (open) continue;
        MissingGroup m{device, {}, {}};
        for (std::size_t k : outputs) {
            if (has_pair(s, k)) continue;
            m.outputs.push_back(k);
            // Offsets stay parallel to outputs: entry n of one belongs to entry n of the other, so
            // something is pushed even when no offset is set.
            m.offsets.push_back(k < s.cart_asio_channel_offsets.size() ? s.cart_asio_channel_offsets[k] : std::nullopt);
        }
        if (!m.outputs.empty()) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

// Output 0 gives "output A", 25 gives "output Z" and 26 gives "output 27". The opener also
// compares these labels to tell which outputs it has already reported, so each output needs its
// own.
std::string missing_output_label(std::optional<std::size_t> output) {
    if (!output) return "the main mix";
    return "output " + (*output < 26 ? std::string(1, static_cast<char>('A' + *output)) : std::to_string(*output + 1));
}

// Copies all that opening needs, so the caller can let go of the lock before any device is
// touched.
MissingOutputs missing_outputs(const AppState& s) {
    MissingOutputs m;
    if (!s.host) return m;
    m.host = s.host;
    m.buffer_ms = s.settings.audio_buffer_ms;
    if (missing(s.main_stream)) {
        m.main = true;
        // An empty name is left unset, which asks for the default device. The installing step
        // treats the wanted name the same way, or the two would not compare equal.
        if (s.selected_device_name && !s.selected_device_name->empty()) m.main_name = s.selected_device_name;
    }
    if (per_output(s)) {
        for (std::size_t i = 0; i < s.cart_device_names.size() && i < s.cart_streams.size(); ++i) {
            const auto& name = s.cart_device_names[i];
            if (name && !name->empty() && missing(s.cart_streams[i])) m.outputs.emplace_back(i, *name);
        }
    }
    m.groups = missing_groups(s);
    return m;
}

// Works from the snapshot alone and never reads the state. A failed open just leaves that entry
// out, and the request travels with the results for the later comparison.
OpenedOutputs open_missing_outputs(const MissingOutputs& m) {
    OpenedOutputs o;
    o.asked = m;
    if (!m.host) return o;
    const qab::QuietOpens quiet;
    if (m.main) {
        std::optional<qab::OutputStreamPtr> s;
        if (m.main_name) s = qab::open_named_stream(*m.host, *m.main_name, m.buffer_ms);
        // The main mix falls back to the default device when its named one does not open; the
        // single outputs below have no such fallback and stay missing until a later round.
        if (!s) s = qab::open_default_stream(*m.host, m.buffer_ms);
        if (s) o.main = std::move(*s);
    }
    for (const auto& [index, name] : m.outputs) {
        if (auto s = qab::open_named_stream(*m.host, name, m.buffer_ms); s && *s)
            o.outputs.emplace_back(index, std::move(*s));
    }
    for (const auto& g : m.groups) {
        if (auto st = qab::multichannel::open_stream_on(*m.host, g.device, g.outputs.size(), g.offsets, m.buffer_ms))
            o.groups.push_back({g, std::move(*st)});
    }
    return o;
}

// Call with the state locked. The caller should keep the returned streams until it has unlocked,
// then drop them.
SpareOutputs install_outputs(AppState& s, OpenedOutputs o) {
    SpareOutputs spare_outputs;
    auto& spare = spare_outputs.streams;
    const bool same_host = s.host == o.asked.host && s.settings.audio_buffer_ms == o.asked.buffer_ms;
    auto said_on = [](std::optional<std::size_t> output, const std::string& name) {
        const std::string device = name.empty() ? "the default device" : "'" + name + "'";
        qab::log_line("[quibex] audio output opened for " + missing_output_label(output) + " on " + device);
    };
    auto said = [&](std::optional<std::size_t> output, const qab::OutputStream& stream) {
        said_on(output, stream.device_name());
    };
    if (o.main) {
        const auto wanted = s.selected_device_name && !s.selected_device_name->empty() ? s.selected_device_name
                                                                                       : std::optional<std::string>();
        if (same_host && missing(s.main_stream) && wanted == o.asked.main_name) {
            said(std::nullopt, *o.main);
            s.main_stream = std::move(o.main);
        } else {
            spare.push_back(std::move(o.main));
        }
    }
    for (auto& [index, stream] : o.outputs) {
        // Fewer streams may have opened than were asked for, so the requested name is found by
        // output index, not by position.
        std::optional<std::string> asked;
        for (const auto& [i, name] : o.asked.outputs)
            if (i == index) asked = name;
        const bool still = same_host && per_output(s) && index < s.cart_streams.size() &&
                           index < s.cart_device_names.size() && missing(s.cart_streams[index]) &&
                           s.cart_device_names[index] == asked;
        if (still) {
            said(index, *stream);
            s.cart_streams[index] = std::move(stream);
        } else {
            spare.push_back(std::move(stream));
        }
    }
    // A group goes in only while its device has none and the same outputs, on the same
    // channels, still wait for it: any change of the routing meanwhile rebuilt the groups.
    const auto waiting = same_host ? missing_groups(s) : std::vector<MissingGroup>{};
    for (auto& [asked, state] : o.groups) {
        // All outputs are checked before any route is written, so a group goes in whole or not at
        // all.
        const bool still =
            std::find(waiting.begin(), waiting.end(), asked) != waiting.end() &&
            std::all_of(asked.outputs.begin(), asked.outputs.end(), [&](std::size_t k) { return k < s.output_mc_routes.size(); });
        if (!still) {
            spare_outputs.groups.push_back(std::move(state));
            continue;
        }
        // Taken before the group is appended, this is the index it will get. With two groups open,
        // outputs {1, 3} are routed to (2, 0) and (2, 1).
        const std::size_t group = s.multichannel_groups.size();
        for (std::size_t pair = 0; pair < asked.outputs.size(); ++pair) {
            s.output_mc_routes[asked.outputs[pair]] = std::make_pair(group, pair);
            said_on(asked.outputs[pair], asked.device);
        }
        s.multichannel_groups.push_back({asked.device, std::move(state), asked.outputs});
    }
    return spare_outputs;
}

namespace {

std::set<std::string> labels_of(const MissingOutputs& m) {
    std::set<std::string> out;
    if (m.main) out.insert(missing_output_label(std::nullopt));
    for (const auto& [index, name] : m.outputs) out.insert(missing_output_label(index));
    for (const auto& g : m.groups)
        for (std::size_t k : g.outputs) out.insert(missing_output_label(k));
    return out;
}

void run(StateHandle state, std::shared_ptr<std::atomic<bool>> running, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + interval;
    std::uint64_t changes = audio_backend::device_changes();
    std::set<std::string> said;  // outputs already reported as waiting
    // While nothing opens, the sound system is looked for again this often between rounds: a
    // server that comes is used within a round's time, not only at the next one.
    constexpr auto kLookEvery = std::chrono::milliseconds(500);
    std::shared_ptr<audio_backend::AudioHost> waiting_on;  // the host nothing opened on
    auto next_look = Clock::now();
    while (running->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now_changes = audio_backend::device_changes();
        // A round is due when the interval has passed or the device change counter has moved.
        bool due = Clock::now() >= next || now_changes != changes;
        if (!due && waiting_on && Clock::now() >= next_look) {
            next_look = Clock::now() + kLookEvery;
            due = waiting_on->look_for_server();
        }
        if (!due) continue;
        // Keeps the count read before the round, so a device change while streams are being opened
        // starts another round.
        changes = now_changes;
        next = Clock::now() + interval;

        MissingOutputs missing;
        {
            auto g = state.lock();
            missing = missing_outputs(*g);
        }
        // Forgetting the reported labels lets a later loss be logged again.
        if (missing.empty()) {
            said.clear();
            waiting_on.reset();
            continue;
        }
        auto opened = open_missing_outputs(missing);
        // Nothing opens on this sound system: one that has come since is used from now on.
        if (opened.empty() && missing.host->look_for_server()) opened = open_missing_outputs(missing);
        // One opened stream is enough to end the frequent looks; whatever is still missing waits
        // for the interval or a device change.
        waiting_on = opened.empty() ? missing.host : nullptr;
        next_look = Clock::now() + kLookEvery;
        SpareOutputs spare;
        if (!opened.empty()) {
            auto g = state.lock();
            spare = install_outputs(*g, std::move(opened));
        }
        spare = {};  // released after the lock

        // Read afresh from the state, since an opened stream may have been turned away when it was
        // to be installed.
        std::set<std::string> waiting;
        {
            auto g = state.lock();
            waiting = labels_of(missing_outputs(*g));
        }
        for (const auto& label : waiting)
            if (!said.count(label))
                audio_backend::log_line("[quibex] no audio output is open for " + label + "; trying again every " +
                              std::to_string(interval.count() / 1000) + " s");
        // Replaced, not merged: an output that has opened drops out and is reported anew if it
        // goes missing again.
        said = std::move(waiting);
    }
}

}  // namespace

// The detached thread cannot be joined. It ends after the flag is cleared, once its 100 ms sleep
// and any round in progress are over.
void start_output_opener(StateHandle state, std::shared_ptr<std::atomic<bool>> running,
                         std::chrono::milliseconds interval) {
    std::thread(run, std::move(state), std::move(running), interval).detach();
}

}  // namespace quibex_core::state
