/*
 * Drives the update manager from a background thread and from UI commands, with one mutex around
 * both. After each step the status is turned into JSON and sent to the event hub if its text
 * differs from the last one sent. Commands also return the fresh status, so the caller need not
 * wait for the event. When updates are unavailable, checking and installing return that reason
 * before they reach the manager.
 */
#include "velko_quibex/app/updates.hpp"

#include "velko_quibex/app/startup.hpp"
#include "velko_quibex/commands/program_commands.hpp"

#ifndef QUIBEX_UPDATE_ENDPOINT
#error "QUIBEX_UPDATE_ENDPOINT must name the update feed"
#endif
#ifndef QUIBEX_UPDATE_PUBKEY
#error "QUIBEX_UPDATE_PUBKEY must hold the update-signing public key"
#endif

namespace velko_quibex::app {

using quibex_json::Value;
namespace updates = zo_vank_core::updates;
namespace updater = zo_vank_core::updater;

updater::UpdaterConfig product_update_config() {
    updater::UpdaterConfig c;
    c.endpoints = {QUIBEX_UPDATE_ENDPOINT};
    c.pubkey = QUIBEX_UPDATE_PUBKEY;
    c.current_version = VERSION;
    return c;
}

Value update_status_json(const updates::UpdateManager& m) {
    Value v = Value::object();
    const auto& s = m.status();
    // Indexed by the status variant's position, so the order must match its alternatives: adding
    // or moving one there means changing this list too.
    static const char* names[] = {"Idle", "Checking", "Available", "UpToDate", "CheckFailed", "InProgress", "Installed", "InstallFailed"};
    v.set("status", names[s.index()]);
    v.set("show_window", m.show_window());
    if (const auto* a = std::get_if<updates::Available>(&s)) {
        v.set("version", a->info.version);
        v.set("pub_date", a->info.pub_date ? Value(*a->info.pub_date) : Value());
        v.set("notes", a->info.notes ? Value(*a->info.notes) : Value());
    } else if (const auto* f = std::get_if<updates::CheckFailed>(&s)) {
        v.set("error", f->error);
    } else if (const auto* f2 = std::get_if<updates::InstallFailed>(&s)) {
        v.set("error", f2->error);
    } else if (const auto* p = std::get_if<updates::InProgress>(&s)) {
        v.set("phase", static_cast<int>(p->progress.phase));
        v.set("downloaded", static_cast<std::uint64_t>(p->progress.downloaded));
        v.set("total", p->progress.total ? Value(static_cast<std::uint64_t>(*p->progress.total)) : Value());
        if (p->progress.elapsed) {
            // The count is split as nanoseconds: 1500000000 becomes secs 1 and nanos 500000000.
            const auto ns = p->progress.elapsed->count();
            Value e = Value::object();
            e.set("secs", static_cast<std::uint64_t>(ns / 1000000000));
            e.set("nanos", static_cast<std::uint64_t>(ns % 1000000000));
            v.set("elapsed", e);
        } else {
            v.set("elapsed", Value());
        }
    }
    return v;
}

// manager_ is declared after unavailable_ and so is built after it; the flag it gets reads the
// member already filled, not the moved-from parameter.
Updates::Updates(bridge::EventHub& hub, updater::UpdaterConfig config, std::optional<std::string> unavailable)
    : hub_(hub), unavailable_(std::move(unavailable)), manager_(std::move(config), !unavailable_) {}

void Updates::start() {
    // The thread is detached and loops without end while using this object, so the object must
    // live as long as the process.
    std::thread([this] {
        {
            // The inner block frees the mutex before the loop; pass() takes it again by itself,
            // and std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(m_);
            manager_.maybe_startup_check();
            push_locked();
        }
        for (;;) {
            std::this_thread::sleep_for(UPDATE_POLL_INTERVAL);
            pass();
        }
    }).detach();
}

// The caller must hold m_, which guards both the manager and last_pushed_. The first call pushes
// in any case, since the dumped object is never empty text. Pushing under the lock keeps events in
// the order of the changes.
void Updates::push_locked() {
    const Value v = update_status_json(manager_);
    std::string text = v.dump();
    if (text == last_pushed_) return;
    last_pushed_ = std::move(text);
    hub_.push_event("update_status", v);
}

void Updates::pass() {
    std::lock_guard lock(m_);
    manager_.poll();
    push_locked();
}

Value Updates::status() {
    std::lock_guard lock(m_);
    return update_status_json(manager_);
}

commands::Result Updates::check_now() {
    // Read without the lock, since unavailable_ is not changed after construction.
    if (unavailable_) return commands::Error{*unavailable_};
    std::lock_guard lock(m_);
    manager_.check_now();
    push_locked();
    return update_status_json(manager_);
}

commands::Result Updates::install() {
    if (unavailable_) return commands::Error{*unavailable_};
    std::lock_guard lock(m_);
    manager_.start_install();
    push_locked();
    return update_status_json(manager_);
}

// Works even when updates are unavailable, as it only closes the window.
commands::Result Updates::close_window() {
    std::lock_guard lock(m_);
    manager_.close_window();
    push_locked();
    return update_status_json(manager_);
}

// The callbacks keep a reference to u, so it must outlive their use by the registry.
void register_update_commands(commands::Registry& registry, Updates& u) {
    commands::register_update_commands(registry, {[&u] { return u.status(); }, [&u] { return u.check_now(); },
                                                  [&u] { return u.install(); }, [&u] { return u.close_window(); }});
}

}  // namespace velko_quibex::app
