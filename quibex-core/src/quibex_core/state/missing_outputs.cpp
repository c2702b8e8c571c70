#include "quibex_core/state/missing_outputs.hpp"

#include <set>
#include <thread>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

namespace qab = audio_backend;

namespace {

bool missing(const std::optional<qab::OutputStreamPtr>& s) { return !s || !*s; }

bool per_output(const AppState& s) { return s.audio_backend != global_settings::AudioBackend::MultiChannel; }

}  // namespace

std::string missing_output_label(std::optional<std::size_t> output) {
    if (!output) return "the main mix";
    return "output " + (*output < 26 ? std::string(1, static_cast<char>('A' + *output)) : std::to_string(*output + 1));
}

MissingOutputs missing_outputs(const AppState& s) {
    MissingOutputs m;
    if (!s.host) return m;
    m.host = s.host;
    m.buffer_ms = s.settings.audio_buffer_ms;
    if (missing(s.main_stream)) {
        m.main = true;
        if (s.selected_device_name && !s.selected_device_name->empty()) m.main_name = s.selected_device_name;
    }
    if (per_output(s)) {
        for (std::size_t i = 0; i < s.cart_device_names.size() && i < s.cart_streams.size(); ++i) {
            const auto& name = s.cart_device_names[i];
            if (name && !name->empty() && missing(s.cart_streams[i])) m.outputs.emplace_back(i, *name);
        }
    }
    return m;
}

OpenedOutputs open_missing_outputs(const MissingOutputs& m) {
    OpenedOutputs o;
    o.asked = m;
    if (!m.host) return o;
    const qab::QuietOpens quiet;
    if (m.main) {
        std::optional<qab::OutputStreamPtr> s;
        if (m.main_name) s = qab::open_named_stream(*m.host, *m.main_name, m.buffer_ms);
        if (!s) s = qab::open_default_stream(*m.host, m.buffer_ms);
        if (s) o.main = std::move(*s);
    }
    for (const auto& [index, name] : m.outputs) {
        if (auto s = qab::open_named_stream(*m.host, name, m.buffer_ms); s && *s)
            o.outputs.emplace_back(index, std::move(*s));
    }
    return o;
}

std::vector<qab::OutputStreamPtr> install_outputs(AppState& s, OpenedOutputs o) {
    std::vector<qab::OutputStreamPtr> spare;
    const bool same_host = s.host == o.asked.host && s.settings.audio_buffer_ms == o.asked.buffer_ms;
    auto said = [](std::optional<std::size_t> output, const qab::OutputStream& stream) {
        const std::string device = stream.device_name().empty() ? "the default device" : "'" + stream.device_name() + "'";
        qab::log_line("[quibex] audio output opened for " + missing_output_label(output) + " on " + device);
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
    return spare;
}

namespace {

std::set<std::string> labels_of(const MissingOutputs& m) {
    std::set<std::string> out;
    if (m.main) out.insert(missing_output_label(std::nullopt));
    for (const auto& [index, name] : m.outputs) out.insert(missing_output_label(index));
    return out;
}

void run(StateHandle state, std::shared_ptr<std::atomic<bool>> running, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + interval;
    std::uint64_t changes = audio_backend::device_changes();
    std::set<std::string> said;  // outputs already reported as waiting
    while (running->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now_changes = audio_backend::device_changes();
        if (Clock::now() < next && now_changes == changes) continue;
        changes = now_changes;
        next = Clock::now() + interval;

        MissingOutputs missing;
        {
            auto g = state.lock();
            missing = missing_outputs(*g);
        }
        if (missing.empty()) {
            said.clear();
            continue;
        }
        auto opened = open_missing_outputs(missing);
        // Nothing opens on this sound system: one that has come since is used from now on.
        if (opened.empty() && missing.host->look_for_server()) opened = open_missing_outputs(missing);
        std::vector<audio_backend::OutputStreamPtr> spare;
        if (!opened.empty()) {
            auto g = state.lock();
            spare = install_outputs(*g, std::move(opened));
        }
        spare.clear();  // released after the lock

        std::set<std::string> waiting;
        {
            auto g = state.lock();
            waiting = labels_of(missing_outputs(*g));
        }
        for (const auto& label : waiting)
            if (!said.count(label))
                audio_backend::log_line("[quibex] no audio output is open for " + label + "; trying again every " +
                              std::to_string(interval.count() / 1000) + " s");
        said = std::move(waiting);
    }
}

}  // namespace

void start_output_opener(StateHandle state, std::shared_ptr<std::atomic<bool>> running,
                         std::chrono::milliseconds interval) {
    std::thread(run, std::move(state), std::move(running), interval).detach();
}

}  // namespace quibex_core::state
