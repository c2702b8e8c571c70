#include "velko_quibex/volume_monitor.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace velko_quibex::volume_monitor {

bool same_device_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

namespace {

// The main name (none: the default device) and every present per-output name, equal names once.
std::vector<std::optional<std::string>> wanted_names(const std::optional<std::string>& main_device,
                                                     const std::vector<std::optional<std::string>>& output_devices) {
    std::vector<std::optional<std::string>> wanted{main_device};
    for (const auto& n : output_devices) {
        if (!n) continue;
        if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
    }
    return wanted;
}

const OutputDevice* first_match(const std::optional<std::string>& want, const std::vector<OutputDevice>& devices) {
    for (const auto& d : devices)
        if (want ? (d.name && same_device_name(*d.name, *want)) : d.is_default) return &d;
    return nullptr;
}

}  // namespace

bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices,
                          const std::vector<OutputDevice>& devices) {
    for (const auto& want : wanted_names(main_device, output_devices)) {
        const OutputDevice* match = first_match(want, devices);
        if (match && match->volume < 1.0f) return true;
    }
    return false;
}

std::vector<OutputDevice> devices_to_raise(const std::optional<std::string>& main_device,
                                           const std::vector<std::optional<std::string>>& output_devices,
                                           const std::vector<OutputDevice>& devices) {
    std::vector<OutputDevice> out;
    for (const auto& want : wanted_names(main_device, output_devices)) {
        const OutputDevice* match = first_match(want, devices);
        if (!match) continue;
        const bool listed = std::any_of(out.begin(), out.end(), [&](const OutputDevice& d) { return d.device_id == match->device_id; });
        if (!listed) out.push_back(*match);
    }
    return out;
}

namespace {

struct Query {
    pa_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    std::string default_sink;
    std::vector<std::pair<std::string, OutputDevice>> sinks;  // internal name, device
    int pending = 0;
    bool ready = false;
    int error = 0;
    bool done = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    if (eol != 0) {
        if (eol < 0) q->error = -1;
        --q->pending;
        return;
    }
    OutputDevice d;
    d.device_id = info->index;
    if (info->description) d.name = info->description;
    else if (info->name) d.name = info->name;
    const pa_volume_t avg = pa_cvolume_avg(&info->volume);
    d.volume = info->volume.channels == 0 ? 1.0f : static_cast<float>(avg) / static_cast<float>(PA_VOLUME_NORM);
    if (info->mute) d.volume = 0.0f;
    d.channels = info->volume.channels;
    q->sinks.emplace_back(info->name ? info->name : "", d);
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<Query*>(user);
    if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
    --q->pending;
}

void on_state(pa_context* c, void* user) {
    auto* q = static_cast<Query*>(user);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            q->ready = true;
            q->pending = 2;
            pa_operation_unref(pa_context_get_server_info(c, on_server, q));
            pa_operation_unref(pa_context_get_sink_info_list(c, on_sink, q));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            q->error = pa_context_errno(c) ? pa_context_errno(c) : -1;
            q->done = true;
            break;
        default:
            break;
    }
}

}  // namespace

std::variant<std::vector<OutputDevice>, int> query_output_devices() {
    Query q;
    q.loop = pa_mainloop_new();
    if (!q.loop) return -1;
    q.ctx = pa_context_new(pa_mainloop_get_api(q.loop), "quibex-volume-check");
    if (!q.ctx) {
        pa_mainloop_free(q.loop);
        return -1;
    }
    pa_context_set_state_callback(q.ctx, on_state, &q);
    if (pa_context_connect(q.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int err = pa_context_errno(q.ctx);
        pa_context_unref(q.ctx);
        pa_mainloop_free(q.loop);
        return err ? err : -1;
    }
    // Bounded: a server that does not answer within two seconds counts as none.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!q.done && std::chrono::steady_clock::now() < end) {
        if (pa_mainloop_prepare(q.loop, 50'000) < 0 || pa_mainloop_poll(q.loop) < 0 || pa_mainloop_dispatch(q.loop) < 0)
            break;
        if (q.ready && q.pending == 0) q.done = true;
    }
    const bool ok = q.done && q.ready && q.pending == 0 && q.error == 0;
    pa_context_disconnect(q.ctx);
    pa_context_unref(q.ctx);
    pa_mainloop_free(q.loop);
    if (!ok) return q.error ? q.error : -1;
    std::vector<OutputDevice> out;
    for (auto& [internal, d] : q.sinks) {
        d.is_default = !q.default_sink.empty() && internal == q.default_sink;
        out.push_back(d);
    }
    return out;
}

namespace {

struct Change {
    pa_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    bool ready = false;
    bool failed = false;
};

void on_change_state(pa_context* c, void* user) {
    auto* ch = static_cast<Change*>(user);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: ch->ready = true; break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: ch->failed = true; break;
        default: break;
    }
}

// Runs the loop until `done` holds, the connection fails or the bound passes.
template <class Done>
bool run_until(Change& ch, std::chrono::steady_clock::time_point end, Done done) {
    while (!done() && !ch.failed && std::chrono::steady_clock::now() < end) {
        if (pa_mainloop_prepare(ch.loop, 50'000) < 0 || pa_mainloop_poll(ch.loop) < 0 || pa_mainloop_dispatch(ch.loop) < 0)
            return false;
    }
    return done();
}

void on_done(pa_context*, int, void* user) { --*static_cast<int*>(user); }

}  // namespace

void raise_to_full_volume(const std::vector<OutputDevice>& devices) {
    if (devices.empty()) return;
    Change ch;
    ch.loop = pa_mainloop_new();
    if (!ch.loop) return;
    ch.ctx = pa_context_new(pa_mainloop_get_api(ch.loop), "quibex-volume-fix");
    if (!ch.ctx) {
        pa_mainloop_free(ch.loop);
        return;
    }
    pa_context_set_state_callback(ch.ctx, on_change_state, &ch);
    // Bounded like the query: a server that does not answer changes nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (pa_context_connect(ch.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        run_until(ch, end, [&] { return ch.ready; })) {
        int pending = 0;
        auto track = [&pending](pa_operation* op) {
            if (!op) return;
            ++pending;
            pa_operation_unref(op);
        };
        for (const auto& d : devices) {
            // A sink boosted above full volume is left as it is: "Fix it" only raises.
            if (d.channels > 0 && d.volume < 1.0f) {
                pa_cvolume full;
                pa_cvolume_set(&full, d.channels, PA_VOLUME_NORM);
                track(pa_context_set_sink_volume_by_index(ch.ctx, d.device_id, &full, on_done, &pending));
            }
            track(pa_context_set_sink_mute_by_index(ch.ctx, d.device_id, 0, on_done, &pending));
        }
        run_until(ch, end, [&] { return pending <= 0; });
    }
    pa_context_disconnect(ch.ctx);
    pa_context_unref(ch.ctx);
    pa_mainloop_free(ch.loop);
}

bool fix_volume(const std::optional<std::string>& main_device,
                const std::vector<std::optional<std::string>>& output_devices) {
    auto r = query_output_devices();
    if (auto* list = std::get_if<std::vector<OutputDevice>>(&r))
        raise_to_full_volume(devices_to_raise(main_device, output_devices, *list));
    return check_volume_warning(main_device, output_devices);
}

bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices) {
    auto r = query_output_devices();
    if (auto* list = std::get_if<std::vector<OutputDevice>>(&r)) return check_volume_warning(main_device, output_devices, *list);
    return false;
}

}  // namespace velko_quibex::volume_monitor
