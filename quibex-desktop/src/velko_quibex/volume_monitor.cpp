#include "velko_quibex/volume_monitor.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

// A sink as the check sees it (the default flag is set once the server's default is known).
OutputDevice device_of(const pa_sink_info& info) {
    OutputDevice d;
    d.device_id = info.index;
    if (info.description) d.name = info.description;
    else if (info.name) d.name = info.name;
    const pa_volume_t avg = pa_cvolume_avg(&info.volume);
    d.volume = info.volume.channels == 0 ? 1.0f : static_cast<float>(avg) / static_cast<float>(PA_VOLUME_NORM);
    if (info.mute) d.volume = 0.0f;
    d.channels = info.volume.channels;
    return d;
}

// The sinks in the server's order, each marked when its internal name is the default sink's.
std::vector<OutputDevice> with_default(std::vector<std::pair<std::string, OutputDevice>> sinks,
                                       const std::string& default_sink) {
    std::vector<OutputDevice> out;
    for (auto& [internal, d] : sinks) {
        d.is_default = !default_sink.empty() && internal == default_sink;
        out.push_back(d);
    }
    return out;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    if (eol != 0) {
        if (eol < 0) q->error = -1;
        --q->pending;
        return;
    }
    q->sinks.emplace_back(info->name ? info->name : "", device_of(*info));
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
    return with_default(std::move(q.sinks), q.default_sink);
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
    // Checked again on a query of its own: what the change did is there once its answer came.
    auto after = query_output_devices();
    if (auto* list = std::get_if<std::vector<OutputDevice>>(&after))
        return check_volume_warning(main_device, output_devices, *list);
    return false;
}

bool check_volume_warning(const std::optional<std::string>& main_device,
                          const std::vector<std::optional<std::string>>& output_devices) {
    if (auto sinks = ServerWatch::instance().sinks(quibex_core::audio_backend::kDeviceCallLimit))
        return check_volume_warning(main_device, output_devices, *sinks);
    return false;
}

// ---- the kept connection ------------------------------------------------------------------------

struct ServerWatch::Impl {
    pa_threaded_mainloop* loop = nullptr;
    // Under the loop's lock.
    pa_context* ctx = nullptr;
    bool ever_ready = false;
    bool ever_missed = false;  // an attempt found no server
    bool ready_now = false;
    pa_time_event* retry = nullptr;

    // What callers wait on: the connection's state and the sink queries' answers.
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> ready{false};
    std::uint64_t attempts_ended = 0;  // connection attempts that ended (ready or failed)

    std::mutex listeners_m;
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next_listener = 1;

    void tell_listeners() {
        std::lock_guard l(listeners_m);
        for (auto& [id, fn] : listeners) fn();
    }
    bool listened() {
        std::lock_guard l(listeners_m);
        return !listeners.empty();
    }
    void attempt_ended() {
        std::lock_guard l(m);
        ++attempts_ended;
        cv.notify_all();
    }

    // Under the loop's lock: a connection is open or on its way.
    void connect() {
        if (ctx) {
            if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return;
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "quibex");
        if (!ctx) return;
        pa_context_set_state_callback(ctx, &Impl::on_state, this);
        pa_context_set_subscribe_callback(ctx, &Impl::on_event, this);
        if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
    }

    // Under the loop's lock: the connection failed or ended. The context goes at once: each
    // holds the client library's memory pool (64 MiB, all of it resident where the process's
    // memory is locked), and one that failed is never used again. (The library holds a
    // reference of its own while it tells of a state, so this may run from that callback.)
    void lost() {
        if (ctx) {
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            pa_context_unref(ctx);
            ctx = nullptr;
        }
        ready.store(false);
        const bool was_ready = ready_now;
        ready_now = false;
        attempt_ended();
        if (was_ready) tell_listeners();
        ever_missed = true;
        // While the server's return matters to someone, it is looked for every second.
        if (!retry && listened()) {
            timeval tv{};
            pa_timeval_add(pa_gettimeofday(&tv), 1'000'000);
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            retry = api->time_new(api, &tv, &Impl::on_retry, this);
        }
    }

    static void on_retry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* user) {
        auto* self = static_cast<Impl*>(user);
        api->time_free(e);
        self->retry = nullptr;
        self->connect();
    }

    static void on_state(pa_context* c, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (c != self->ctx) return;
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                pa_operation* op = pa_context_subscribe(
                    c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                           PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr);
                if (op) pa_operation_unref(op);
                // The server is back, or came after an attempt that found none: its devices
                // are new to whoever listed them meanwhile.
                const bool again = self->ever_ready || self->ever_missed;
                self->ever_ready = true;
                self->ready_now = true;
                self->ready.store(true);
                self->attempt_ended();
                if (again) self->tell_listeners();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: self->lost(); break;
            default: break;
        }
    }

    // Sinks or sources that came or went, or the server's defaults changed. A volume change
    // is no change of devices: it is read by the next check.
    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* user) {
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind == PA_SUBSCRIPTION_EVENT_NEW ||
            kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            static_cast<Impl*>(user)->tell_listeners();
    }

    // One sink listing on the kept connection.
    struct SinkQuery {
        Impl* impl = nullptr;
        std::string default_sink;
        std::vector<std::pair<std::string, OutputDevice>> sinks;
        int pending = 2;
        bool failed = false;
        bool done = false;  // under impl->m
        pa_operation* ops[2] = {nullptr, nullptr};

        void one_done() {
            if (--pending > 0) return;
            std::lock_guard l(impl->m);
            done = true;
            impl->cv.notify_all();
        }
        static void on_server(pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<SinkQuery*>(user);
            if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
            q->one_done();
        }
        static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<SinkQuery*>(user);
            if (eol == 0) {
                q->sinks.emplace_back(info->name ? info->name : "", device_of(*info));
                return;
            }
            if (eol < 0) q->failed = true;
            q->one_done();
        }
    };
};

ServerWatch::ServerWatch() : impl_(std::make_unique<Impl>()) {
    impl_->loop = pa_threaded_mainloop_new();
    if (impl_->loop && pa_threaded_mainloop_start(impl_->loop) < 0) {
        pa_threaded_mainloop_free(impl_->loop);
        impl_->loop = nullptr;
    }
}

ServerWatch::~ServerWatch() = default;

ServerWatch& ServerWatch::instance() {
    // Lives as long as the process: its loop thread may be inside a callback at any time.
    static ServerWatch* const watch = new ServerWatch();
    return *watch;
}

bool ServerWatch::connected() const { return impl_->ready.load(); }

std::uint64_t ServerWatch::listen(std::function<void()> changed) {
    std::uint64_t id = 0;
    {
        std::lock_guard l(impl_->listeners_m);
        id = impl_->next_listener++;
        impl_->listeners.emplace(id, std::move(changed));
    }
    if (impl_->loop) {
        // From now on the server is looked for while it is away.
        pa_threaded_mainloop_lock(impl_->loop);
        impl_->connect();
        pa_threaded_mainloop_unlock(impl_->loop);
    }
    return id;
}

void ServerWatch::unlisten(std::uint64_t id) {
    std::lock_guard l(impl_->listeners_m);
    impl_->listeners.erase(id);
}

std::optional<std::vector<OutputDevice>> ServerWatch::sinks(std::chrono::milliseconds limit) {
    Impl& w = *impl_;
    if (!w.loop) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t attempts = 0;
    {
        std::lock_guard l(w.m);
        attempts = w.attempts_ended;
    }
    pa_threaded_mainloop_lock(w.loop);
    w.connect();
    pa_threaded_mainloop_unlock(w.loop);
    {
        std::unique_lock l(w.m);
        w.cv.wait_until(l, deadline, [&] { return w.ready.load() || w.attempts_ended != attempts; });
    }
    if (!w.ready.load()) return std::nullopt;

    auto q = std::make_shared<Impl::SinkQuery>();
    q->impl = &w;
    pa_threaded_mainloop_lock(w.loop);
    if (w.ctx && pa_context_get_state(w.ctx) == PA_CONTEXT_READY) {
        q->ops[0] = pa_context_get_server_info(w.ctx, &Impl::SinkQuery::on_server, q.get());
        q->ops[1] = pa_context_get_sink_info_list(w.ctx, &Impl::SinkQuery::on_sink, q.get());
    }
    const bool asked = q->ops[0] && q->ops[1];
    if (!asked) {
        for (auto*& op : q->ops)
            if (op) pa_operation_cancel(op);
    }
    pa_threaded_mainloop_unlock(w.loop);
    bool done = false;
    if (asked) {
        std::unique_lock l(w.m);
        done = w.cv.wait_until(l, deadline, [&] { return q->done || !w.ready.load(); }) && q->done;
    }
    // What has not answered is called off under the loop's lock, so no callback can come late.
    pa_threaded_mainloop_lock(w.loop);
    for (auto*& op : q->ops) {
        if (!op) continue;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        op = nullptr;
    }
    pa_threaded_mainloop_unlock(w.loop);
    if (!done || q->failed) return std::nullopt;
    return with_default(std::move(q->sinks), q->default_sink);
}

namespace {

class PulseDeviceWatch : public quibex_core::audio_backend::DeviceWatch {
public:
    explicit PulseDeviceWatch(std::function<void()> changed) : id_(ServerWatch::instance().listen(std::move(changed))) {}
    ~PulseDeviceWatch() override { ServerWatch::instance().unlisten(id_); }
    bool live() const override { return ServerWatch::instance().connected(); }

private:
    std::uint64_t id_;
};

}  // namespace

std::unique_ptr<quibex_core::audio_backend::DeviceWatch> make_pulse_watch(std::function<void()> changed) {
    return std::make_unique<PulseDeviceWatch>(std::move(changed));
}

}  // namespace velko_quibex::volume_monitor
