// Triggers by reference, as the remote controls send them (a clip, an event, a gang, a
// project), and play by keyboard shortcut.
#include "velko_quibex/commands/trigger_commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "quibex_core/control_ids.hpp"
#include "velko_quibex/commands/output_status.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qs = quibex_core::state;

namespace {

// How long a caller that answers with the slot's state waits for the start it set off (its
// file opened and first block decoded without the lock) at most: a little past the ceiling
// after which the state gives the start up whatever holds it, so that a start still waiting
// then is answered as given up. A start whose storage stalls is given up far sooner (its bound
// counts the time its thread sleeps): the caller looks every kStartAnswerLook whether the
// state has given it up, and answers then.
constexpr std::chrono::milliseconds kStartAnswerBound = AppState::kStartWallCeiling + std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kStartAnswerLook{20};

// Adds to `starts` what those committed set off in turn on their own threads (the rest of a
// gang, fired by its first member's commit), each start's once; `taken` holds the tokens whose
// follow-ons are in. Called with the lock held (the outcomes are filled in under it); whether
// any were added.
bool take_follow_ons(std::vector<AppState::StartWait>& starts, std::set<std::uint64_t>& taken) {
    bool added = false;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto out = starts[i].outcome;
        if (!out || !out->committed || !taken.insert(starts[i].token).second) continue;
        starts.insert(starts.end(), out->follow_ons.begin(), out->follow_ons.end());
        added = added || !out->follow_ons.empty();
    }
    return added;
}

// Waits, without the lock, for the starts a trigger set off to be committed, and for those
// their commits set off in turn (added to `starts`), for at most the bound of a trigger's
// answer; no start left on its way ends the wait.
void await_committed(const StateHandle& h, std::vector<AppState::StartWait>& starts) {
    const auto until = std::chrono::steady_clock::now() + kStartAnswerBound;
    std::set<std::uint64_t> taken;
    for (;;) {
        const auto look = std::min(until, std::chrono::steady_clock::now() + kStartAnswerLook);
        (void)std::all_of(starts.begin(), starts.end(), [&](const AppState::StartWait& w) {
            return w.done.wait_until(look) == std::future_status::ready;
        });
        {
            auto g = h.lock();
            const bool more = take_follow_ons(starts, taken);
            if (!more && !g->starts_on_their_way(starts)) break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
}

// What the caller answers for, read under the lock once the starts are committed: the starts to
// be heard (a device paces their outputs), and those that cannot be (refused at once or given up).
struct StartsToHear {
    struct Start {
        std::shared_ptr<quibex_core::playback::PlayerCore> player;
        std::chrono::steady_clock::time_point until;
        std::string clip_ref;
    };
    std::vector<Start> paced;
    std::vector<std::string> not_heard;
    bool heard = false;  // a start made on an output no device paces (nothing to wait for)
};

StartsToHear settle(AppState& s, const std::vector<AppState::StartWait>& starts) {
    StartsToHear out;
    out.not_heard = s.settle_awaited_starts(starts);
    for (const auto& w : starts) {
        const auto& o = w.outcome;
        if (!o || !o->committed) continue;
        out.not_heard.insert(out.not_heard.end(), o->refused.begin(), o->refused.end());
        if (!o->started) continue;
        if (o->player) out.paced.push_back({o->player, o->committed_at + AppState::kStartReachBound, o->clip_ref});
        else out.heard = true;
    }
    return out;
}

// Waits, without the lock, until each start that a device's output paces has reached that
// output (its callback has taken the start's first block), at most AppState::kStartReachBound
// after its own commit: one wait for all of them, whatever their number. One that has not by
// then is taken back and never plays: an ok is a sound (the engine pass ends its instance with
// the playback log's entry). What was not heard, and whether anything was.
struct Heard {
    std::vector<std::string> not_heard;
    bool any = false;
};
Heard await_heard(StartsToHear starts) {
    using PC = quibex_core::playback::PlayerCore;
    Heard out{std::move(starts.not_heard), starts.heard};
    auto& waiting = starts.paced;
    while (!waiting.empty()) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(waiting, [&](const StartsToHear::Start& p) {
            if (p.player->reach.load(std::memory_order_acquire) == PC::kWaiting && now < p.until) return false;
            if (p.player->withdraw()) out.not_heard.push_back(AppState::unreached_text(p.clip_ref));
            else out.any = true;
            return true;
        });
        if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
}

// Waits, without the lock, for the starts a trigger set off to be committed, then for them to
// be heard. The answer: none when every start was heard; else the error naming each start not
// heard, "Nothing to play: " before it when nothing was heard at all, and "Only part of it
// plays: " when the rest of it plays (a gang with a member on an output that does not play).
// Then the page is told as well of each start not heard: something plays there, without a part
// of it.
std::optional<std::string> await_starts(const StateHandle& h, std::vector<AppState::StartWait>& starts) {
    if (starts.empty()) return std::nullopt;
    await_committed(h, starts);
    StartsToHear to_hear = settle(*h.lock(), starts);
    const Heard heard = await_heard(std::move(to_hear));
    if (heard.not_heard.empty()) return std::nullopt;
    std::string text = heard.any ? "Only part of it plays: " : "Nothing to play: ";
    for (std::size_t i = 0; i < heard.not_heard.size(); ++i) text += (i ? "; " : "") + heard.not_heard[i];
    if (heard.any) {
        auto g = h.lock();
        for (const auto& why : heard.not_heard) g->tell_unheard(why);
    }
    return text;
}

// While it lives, the starts the trigger calls of the state set off are collected.
struct CollectStarts {
    CollectStarts(AppState& s, std::vector<AppState::StartWait>& into) : s(s) { s.start_waits = &into; }
    ~CollectStarts() { s.start_waits = nullptr; }
    CollectStarts(const CollectStarts&) = delete;
    CollectStarts& operator=(const CollectStarts&) = delete;
    AppState& s;
};

}  // namespace

// ---- references and shortcut play --------------------------------------------------------------

Outcome<ButtonInfo> trigger_clip_ref_with_source(const StateHandle& h, const std::string& reference,
                                                 TriggerSource source, bool wait_for_start) {
    auto n = quibex_core::control_ids::parse_ref_value(reference, "ID");
    if (!n || *n == 0) return Error{"Invalid clip reference"};
    const std::size_t slot = static_cast<std::size_t>(*n - 1);
    std::vector<AppState::StartWait> starts;
    {
        auto g = h.lock();
        AppState& s = *g;
        if (slot >= s.buttons.size()) return Error{"clip index out of range"};
        quibex_core::audit::AuditLogEntry e;
        e.timestamp_unix_ms = s.clock ? s.clock->unix_ms() : quibex_core::audit::now_unix_ms();
        e.kind = quibex_core::audit::AuditEventKind::EventTriggered;
        e.source = std::string(qs::trigger_source_text(source));
        e.message = "clip reference triggered";
        e.button_idx = slot;
        e.clip_ref = reference;
        e.button_name = s.buttons[slot].name;
        e.playlist_id = s.buttons[slot].playlist_id;
        e.gang_names = AppState::gang_targets_for_button(s.buttons, slot);
        s.append_audit(std::move(e));
        struct Collect {
            AppState& s;
            ~Collect() { s.start_waits = nullptr; }
        } collect{s};
        if (wait_for_start) s.start_waits = &starts;
        // A clip that cannot start for want of an output must not be answered as started. A start
        // whose file is still being opened has an output, so it is not taken for one.
        const auto& b = s.buttons[slot];
        if (b.button_function == qb::ButtonFunction::Clip && !b.file_path && !b.playlist_id) {
            // The trigger still runs (its actions, the audit line), but nothing can sound: the
            // caller is told so rather than answered as if a clip had started.
            s.play_or_stop_with_source_inner(slot, source, 0);
            return Error{"Nothing to play: " + reference + " has no audio file"};
        }
        // Nobody waits for an answer without a wait for the start: the page is told then.
        if (auto missing = trigger_needing_output(
                s, slot, [&] { s.play_or_stop_with_source_inner(slot, source, 0); }, wait_for_start))
            return Error{*missing};
        if (!wait_for_start) return button_to_info(s, slot);
        // This caller answers for its slot's start: should it be given up, the caller says so,
        // not the page.
        s.await_starts(starts);
    }
    // The answer tells the slot as the trigger left it: the start it set off opens its file
    // without the lock and is waited for here, for a bounded time, with the rest of its gang
    // that its commit set off. A start whose file has not opened by then is given up (storage
    // that stopped answering), or was given up meanwhile by the engine pass: it never plays,
    // and the caller is told so. A start committed must also be heard: it is waited for,
    // without the lock, until its output has taken it, or taken back and answered so.
    if (auto unheard = await_starts(h, starts)) return Error{*unheard};
    auto g = h.lock();
    if (slot >= g->buttons.size()) return Error{"clip index out of range"};
    const auto& b = g->buttons[slot];
    // A start that marked the clip's file as unreadable could not open or decode it.
    if (!starts.empty() && b.button_function == qb::ButtonFunction::Clip && b.file_path && !b.playlist_id &&
        g->missing_media.contains(*b.file_path))
        return Error{"Nothing to play: the audio file of " + reference + " cannot be played"};
    return button_to_info(*g, slot);
}

Done trigger_event_ref_with_source(const StateHandle& h, const std::string& reference, TriggerSource source,
                                   bool answered) {
    // Every event reference stops something: it goes before what queues for the lock after it.
    std::vector<AppState::StartWait> starts;
    {
        auto g = h.lock_urgent();
        std::optional<CollectRefusals> collect;
        std::optional<CollectStarts> collect_starts;
        if (answered) collect.emplace(*g), collect_starts.emplace(*g, starts);
        if (auto err = g->trigger_event_ref_with_source(reference, source)) return Error{*err};
        if (collect)
            if (auto refused = collect->first()) return Error{*refused};
        g->await_starts(starts);
    }
    // The starts it set off are heard before it is answered ok.
    if (auto unheard = await_starts(h, starts)) return Error{*unheard};
    return std::nullopt;
}

Done trigger_gang_ref(const StateHandle& h, const std::string& reference, bool answered) {
    std::vector<AppState::StartWait> starts;
    {
        auto g = h.lock();
        std::optional<CollectRefusals> collect;
        std::optional<CollectStarts> collect_starts;
        if (answered) collect.emplace(*g), collect_starts.emplace(*g, starts);
        auto n = quibex_core::control_ids::parse_ref_value(reference, "GNG");
        if (!n) return Error{"gang not found"};
        const std::string id = quibex_core::control_ids::gang_ref(*n);
        auto first = std::find_if(g->buttons.begin(), g->buttons.end(),
                                  [&](const quibex_core::button::SoundButton& b) { return b.gang_id == id; });
        if (first == g->buttons.end()) return Error{"gang not found"};
        g->play_or_stop_with_source_inner(static_cast<std::size_t>(first - g->buttons.begin()),
                                          TriggerSource::OpenControlApi, 0);
        if (collect)
            if (auto refused = collect->first()) return Error{*refused};
        g->await_starts(starts);
    }
    // The start it set off is heard before it is answered ok, and so is the rest of the gang
    // that its commit sets off.
    if (auto unheard = await_starts(h, starts)) return Error{*unheard};
    return std::nullopt;
}

Outcome<SessionInfo> switch_project_ref(const StateHandle& h, const std::string& reference) {
    auto n = quibex_core::control_ids::parse_ref_value(reference, "PRJ");
    if (!n) return Error{"Invalid project reference"};
    std::optional<std::int64_t> id;
    {
        auto g = h.lock();
        try {
            auto st = g->db.connection().prepare("SELECT id FROM projects WHERE project_number = ?1");
            st.bind(1, static_cast<std::int64_t>(*n));
            if (st.step()) id = st.get_i64(0);
        } catch (const std::exception&) {
            id.reset();
        }
    }
    // The project is read without the lock; only the swap holds it.
    if (!id || !quibex_core::state::switch_project(h, *id)) return Error{"Project reference not found"};
    return state_to_session_info(*h.lock());
}

bool play_by_shortcut(const StateHandle& h, const std::string& key_text) {
    std::string key = key_text;
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    key.erase(key.begin(), std::find_if(key.begin(), key.end(), not_space));
    key.erase(std::find_if(key.rbegin(), key.rend(), not_space).base(), key.end());
    if (key.empty()) return false;
    auto upper = [](std::string t) {
        for (auto& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    };
    key = upper(key);
    auto g = h.lock();
    for (std::size_t i = 0; i < g->buttons.size(); ++i) {
        const auto& sc = g->buttons[i].shortcut;
        if (sc && upper(*sc) == key) {
            g->play_or_stop_with_source_inner(i, TriggerSource::Hotkey, 0);
            return true;
        }
    }
    return false;
}

}  // namespace velko_quibex::commands
