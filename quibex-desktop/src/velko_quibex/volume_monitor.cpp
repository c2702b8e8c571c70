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

bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices,
                          const std::vector<OutputDevice>& devices) {
    std::vector<std::optional<std::string>> wanted{main_device};
    for (const auto& n : output_devices) {
        if (!n) continue;
        if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
    }
    for (const auto& want : wanted) {
        const OutputDevice* match = nullptr;
        for (const auto& d : devices) {
            if (want ? (d.name && same_device_name(*d.name, *want)) : d.is_default) {
                match = &d;
                break;
            }
        }
        if (match && match->volume < 1.0f) return true;
    }
    return false;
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

bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices) {
    auto r = query_output_devices();
    if (auto* list = std::get_if<std::vector<OutputDevice>>(&r)) return check_volume_warning(main_device, output_devices, *list);
    return false;
}

}  // namespace velko_quibex::volume_monitor
