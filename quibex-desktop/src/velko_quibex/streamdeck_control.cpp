/*
 * Runs the decks from one background thread: it finds attached decks, keeps a monitor going for
 * each, turns key releases into page turns or cart playback, and sends changed key pictures back.
 * run_streamdeck_thread builds a Manager, whose run loop repeats rescan, drain and render_tick on
 * separate timers until closing is signalled or the running flag drops, then quit shows the exit
 * logo and joins the monitors. Pages, layout, brightness and notices live in the shared AppState,
 * which is locked for short spells and released before monitors are started or pictures drawn.
 * Manager's slots tie a deck's monitor, channels and page index together.
 */
#include "velko_quibex/streamdeck_control.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "quibex_core/streamdeck/keymap.hpp"
#include "quibex_core/streamdeck_display/compose.hpp"

// Handed to posix_spawnp so that pgrep runs with this process's own environment.
extern char** environ;

namespace velko_quibex {

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;
using quibex_core::layout::Layout;
using quibex_core::state::StateHandle;
using Steady = std::chrono::steady_clock;

namespace {

// Sleep at the top of each pass, so it also bounds how long a key release or a stop request waits
// before the loop notices it.
constexpr auto kPass = std::chrono::milliseconds(50);
constexpr auto kRescan = std::chrono::seconds(3);
constexpr auto kVendorCheck = std::chrono::seconds(30);
constexpr auto kRender = std::chrono::milliseconds(100);
// Holds of at least this length on a page key turn the page; shorter ones act as an ordinary key.
constexpr auto kShortPress = std::chrono::milliseconds(500);
// Longer than kShortPress on purpose of order: the page-turn test runs first, so a one-second hold
// on a working page key turns the page and never reaches the stop test.
constexpr auto kLongHold = std::chrono::seconds(1);
constexpr const char* kVendorNotice = "The Stream Deck application is running";

void log_line(const StreamDeckDeps& deps, const std::string& line) { sd::write_log(deps.log, line); }

// The vendor-flag rule, under the lock.
void apply_vendor_flag(quibex_core::state::AppState& s, bool running) {
    if (running) {
        const auto now = s.clock->now();
        if (!s.streamdeck_notice_until || *s.streamdeck_notice_until <= now) s.streamdeck_notice = kVendorNotice;
    } else {
        s.streamdeck_notice.reset();
        s.streamdeck_notice_until.reset();
    }
}

// One usable deck from a scan. The layout is not optional because discover drops models that have
// none.
struct Record {
    std::string serial;
    sd::DeckKind kind;
    Layout layout;
};

// Owns the decks for the life of the thread. Slots are addressed by index, and the same index
// selects the deck's entry in streamdeck_pages, so reordering or erasing slots belongs in rescan,
// which resizes the pages afterwards. No state lock is held while mgr_ is asked to start monitors
// or set brightness.
class Manager {
public:
    Manager(StateHandle state, std::shared_ptr<std::atomic<bool>> running, StreamDeckDeps deps, sdd::Fonts fonts)
        : state_(std::move(state)), running_(std::move(running)), deps_(std::move(deps)), fonts_(std::move(fonts)),
          mgr_(sd::MonitorEnv{deps_.backend, deps_.monitor_sleep, deps_.log, deps_.monitor_clock}) {}

    void run() {
        const auto start = Steady::now();
        // Backdating each timer by its own interval makes the first pass do every job at once
        // instead of waiting, for example, three seconds for the first scan.
        last_rescan_ = start - kRescan;
        last_vendor_ = start - kVendorCheck;
        last_render_ = start - kRender;
        vendor_running_ = vendor_check();
        // If the flag is already down, the loop is skipped and control goes straight to quit.
        if (running_->load()) {
            for (;;) {
                // A supplied closing callback replaces the app_closing flag entirely, and the
                // state is then not locked for this test.
                if (deps_.closing ? deps_.closing() : state_.lock()->app_closing) break;
                std::this_thread::sleep_for(kPass);
                const auto now = Steady::now();
                // The rescan comes first in the pass so that drain and render_tick work on the
                // slots it has just settled.
                if (now - last_rescan_ >= kRescan) {
                    rescan();
                    last_rescan_ = now;
                }
                if (now - last_vendor_ >= kVendorCheck) {
                    vendor_running_ = vendor_check();
                    apply_vendor_flag(*state_.lock(), vendor_running_);
                    last_vendor_ = now;
                }
                // Draining before rendering lets a page turned by a key show up in the same pass
                // if a render is due.
                for (std::size_t d = 0; d < mgr_.slots.size(); ++d) drain(d);
                if (now - last_render_ >= kRender) {
                    render_tick();
                    last_render_ = now;
                }
                if (!running_->load()) break;
            }
        }
        quit();
    }

private:
    bool vendor_check() { return deps_.vendor_app_running ? deps_.vendor_app_running() : check_elgato_running(); }

    // Returns the decks attached right now, in enumeration order. If the HID layer can't be opened
    // the result is empty, which rescan treats as every listed deck being absent; slots whose
    // monitor still runs survive that.
    std::vector<Record> discover() {
        std::vector<Record> records;
        auto ctx = deps_.backend ? deps_.backend->create_context()
                                 : sd::DeviceResult<std::unique_ptr<sd::HidContext>>(sd::DeviceError::make("no HID layer"));
        if (auto* e = sd::error_of(ctx)) {
            log_line(deps_, "[quibex-sd] HID init failed: " + e->display);
            return records;
        }
        std::set<std::pair<sd::DeckKind, std::string>> seen;
        for (const auto& info : std::get<std::unique_ptr<sd::HidContext>>(ctx)->enumerate(sd::kElgatoVendorId)) {
            // Serial-less entries are dropped because slots are matched to hardware by serial.
            if (info.vendor_id != sd::kElgatoVendorId || !info.serial) continue;
            const auto* model = sd::model_for_product(info.product_id);
            if (!model) continue;
            // HID enumeration can list one device several times, once per interface or usage.
            // Doing this before the checks below also keeps an unknown kind from being logged
            // twice in one scan.
            if (!seen.insert({model->kind, *info.serial}).second) continue;
            if (!sd::is_serial_usable(*info.serial)) continue;
            if (!model->layout) {
                log_line(deps_, "[quibex-sd] Unknown device kind: " + std::string(model->name));
                continue;
            }
            records.push_back(Record{*info.serial, model->kind, *model->layout});
        }
        return records;
    }

    // Reconciles the slots with the hardware. Order matters: presence is updated and new decks
    // added, then the slots are sorted, finished monitors cleared and dead slots erased, and only
    // then are monitors started and the shared state told. streamdeck_connected is written last,
    // so the layout match still sees the value from the previous scan.
    void rescan() {
        mgr_.poll_serial_updates();
        const auto records = discover();
        auto& slots = mgr_.slots;
        for (auto& slot : slots) {
            if (!slot.descriptor_serial) continue;
            slot.present = sd::is_serial_usable(*slot.descriptor_serial) &&
                           std::any_of(records.begin(), records.end(),
                                       [&](const Record& r) { return r.serial == *slot.descriptor_serial; });
        }
        for (const auto& r : records) {
            if (std::any_of(slots.begin(), slots.end(), [&](const sd::DeviceSlot& s) { return s.descriptor_serial == r.serial; }))
                continue;
            sd::DeviceSlot slot;
            slot.descriptor_serial = r.serial;
            slot.present = true;
            slot.kind = r.kind;
            slot.layout = r.layout;
            slots.push_back(std::move(slot));
        }
        // Deck order: the order in which the decks first reported their serials.
        std::vector<sd::DeviceSlot> ordered;
        // Known decks are moved out in known_serials order and the rest follow in their present
        // order: with known B, A and slots A, C, B the result is B, A, C. The moved-from slot must
        // be erased at once, or the loop below would append an empty copy.
        for (const auto& known : mgr_.known_serials) {
            auto it = std::find_if(slots.begin(), slots.end(), [&](const sd::DeviceSlot& s) {
                return s.device_serial == known || s.descriptor_serial == known;
            });
            if (it == slots.end()) continue;
            ordered.push_back(std::move(*it));
            slots.erase(it);
        }
        for (auto& s : slots) ordered.push_back(std::move(s));
        slots = std::move(ordered);
        for (const auto& s : slots)
            if (s.device_serial && std::find(mgr_.known_serials.begin(), mgr_.known_serials.end(), *s.device_serial) ==
                                       mgr_.known_serials.end())
                mgr_.known_serials.push_back(*s.device_serial);
        for (auto& s : slots) {
            // Clearing the channels with the monitor returns the slot to its unstarted form, so
            // the start step below can pick it up if the deck is still present.
            if (s.monitor_running && s.monitor && s.monitor->finished()) {
                s.monitor_running = false;
                s.monitor.reset();
                s.display_tx.reset();
                s.button_rx.reset();
                s.serial_rx.reset();
            }
        }
        // An unplugged deck keeps its slot until its monitor has ended, since the slot owns the
        // monitor and its channels.
        std::erase_if(slots, [](const sd::DeviceSlot& s) { return !s.present && !s.monitor_running; });
        // Forgetting the pictures of a removed deck means that it gets every key drawn afresh if
        // it comes back.
        std::erase_if(pictures_, [&](const auto& entry) {
            return std::none_of(slots.begin(), slots.end(),
                                [&](const sd::DeviceSlot& s) { return s.descriptor_serial == entry.first; });
        });

        // Layout match on the first connection.
        const std::optional<Layout> first = slots.empty() ? std::nullopt : std::optional<Layout>(slots[0].layout);
        {
            auto g = state_.lock();
            // Runs only on the change from no decks to some, so plugging in a second deck leaves
            // the user's layout and page alone. The first slot decides the layout.
            if (!slots.empty() && !g->streamdeck_connected) {
                g->streamdeck_refresh_requested = true;
                if (first && g->streamdeck_match_layout_on_connect) {
                    Layout chosen = *first;
                    // Orientation 2 swaps to the twin regardless of the monitor; 0 does so only
                    // when the monitor is portrait; other values keep the deck's own layout.
                    if (g->ui_orientation == 2 || (g->ui_orientation == 0 && g->monitor_is_portrait))
                        chosen = portrait_twin(*first);
                    g->active_layout = chosen;
                    g->current_page = 0;
                    g->save_session();
                }
            }
        }
        // Start the monitors of decks that have none.
        if (std::any_of(slots.begin(), slots.end(), [](const sd::DeviceSlot& s) { return s.present && !s.monitor_running; })) {
            // Read in a statement of its own so that the lock is gone before the monitors start.
            const std::uint8_t brightness = state_.lock()->streamdeck_brightness;
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (!slots[i].present || slots[i].monitor_running) continue;
                // A truthy result ends the loop, leaving this deck's remembered pictures as they
                // are; decks still without a monitor are tried again on the next scan.
                if (mgr_.start_slot(i)) break;
                pictures_for(slots[i]).forget();  // a new monitor starts from a reset deck
            }
            (void)mgr_.set_brightness(brightness);
        }
        auto g = state_.lock();
        g->streamdeck_connected = !slots.empty();
        apply_vendor_flag(*g, vendor_running_);
        // Existing entries keep their page and added ones open on the current page.
        g->streamdeck_pages.resize(slots.size(), g->current_page);
    }

    // Handles queued events of one deck until its channel is empty or gone. The slot is looked up
    // anew on each turn, after the serial updates have been taken in.
    void drain(std::size_t d) {
        for (;;) {
            mgr_.poll_serial_updates();
            auto& slot = mgr_.slots[d];
            if (!slot.button_rx) return;
            auto got = slot.button_rx->try_recv();
            if (auto* err = std::get_if<sd::RecvError>(&got)) {
                // Empty just means nothing more for now. Any other error means that the monitor's
                // end of the channel has closed, so the slot is marked stopped and a later rescan
                // restarts or removes it.
                if (*err == sd::RecvError::Empty) return;
                const std::string who = slot.device_serial     ? *slot.device_serial
                                        : slot.descriptor_serial ? *slot.descriptor_serial
                                                                 : std::string("?");
                log_line(deps_, "[quibex-sd] Monitoring thread for deck " + std::to_string(d + 1) + " (" + who +
                                    ") exited \u2014 will restart on next refresh");
                slot.monitor_running = false;
                slot.display_tx.reset();
                slot.button_rx.reset();
                slot.serial_rx.reset();
                return;
            }
            const auto& ev = std::get<sd::ButtonEvent>(got);
            // Only releases act, because the choice between actions depends on how long the key
            // was held. Other events are taken off the queue and dropped.
            if (const auto* rel = std::get_if<sd::Released>(&ev))
                handle_key_release(state_, deps_, d, slot.kind, rel->key, rel->held);
        }
    }

    void render_tick() {
        // Without a deck that shows pictures there is nothing to draw, brighten or clear: a
        // refresh asked for meanwhile is done when one comes.
        if (std::none_of(mgr_.slots.begin(), mgr_.slots.end(), [](const auto& s) { return s.display_tx.has_value(); }))
            return;
        bool refresh = false;
        {
            auto g = state_.lock();
            // Reading and clearing under one lock means that a request made after this point stays
            // set for the next tick.
            refresh = std::exchange(g->streamdeck_refresh_requested, false);
        }
        if (refresh) {
            // The reset blanks the keys: every picture goes out again.
            for (auto& [serial, pictures] : pictures_) pictures.forget();
            for (auto& s : mgr_.slots) {
                if (!s.display_tx) continue;
                if (s.display_tx->send(sd::Clear{})) break;
            }
        }
        const std::uint8_t brightness = state_.lock()->streamdeck_brightness;
        if (!last_brightness_ || *last_brightness_ != brightness) {
            (void)mgr_.set_brightness(brightness);
            // Remembered so that brightness goes out only when the setting changes, not on every
            // tick.
            last_brightness_ = brightness;
        }
        for (std::size_t d = 0; d < mgr_.slots.size(); ++d) {
            auto& slot = mgr_.slots[d];
            if (!slot.display_tx) continue;  // no monitor to take the pictures
            sdd::DeckPageView view;
            {
                // Only the page's values are copied under the lock; drawing happens after.
                auto g = state_.lock();
                // Latched decks all show current_page; otherwise each has its own entry, and a
                // deck without one shows page 0.
                std::size_t page = 0;
                if (g->streamdeck_latch_pages)
                    page = g->current_page;
                else if (d < g->streamdeck_pages.size())
                    page = static_cast<std::size_t>(g->streamdeck_pages[d]);
                view = sdd::gather_deck_page(*g, slot.kind, page);
            }
            // Only the keys whose picture changed are drawn and sent; the monitor keeps
            // retrying a key until its picture is written.
            auto images = pictures_for(slot).changed(view, fonts_, sdd::wall_clock_ms());
            for (auto& img : images) (void)slot.display_tx->send(std::move(img));
        }
    }

    // Says goodbye to the decks. Settings are copied under the lock first, because composing tiles
    // and joining take time. Every sender is dropped before the first join, so the monitors can
    // finish side by side and none is waited for while its channel is still held open here.
    void quit() {
        std::optional<std::string> logo;
        std::uint16_t orientation = 0;
        Layout active = Layout::Desktop;
        {
            auto g = state_.lock();
            logo = g->streamdeck_exit_logo_path;
            orientation = g->streamdeck_orientation_degrees;
            active = g->active_layout;
        }
        for (auto& s : mgr_.slots) {
            if (s.display_tx) {
                for (auto& tile : sdd::compose_exit_logo_tiles(s.kind, logo, active, orientation))
                    (void)s.display_tx->send(std::move(tile));
            }
            s.display_tx.reset();
            s.monitor_running = false;
        }
        for (auto& s : mgr_.slots)
            if (s.monitor) s.monitor->join();
    }

    // Creates an empty entry on first use; slots without a descriptor serial share one.
    sdd::DeckPictures& pictures_for(const sd::DeviceSlot& slot) {
        return pictures_[slot.descriptor_serial.value_or(std::string())];
    }

    StateHandle state_;
    std::shared_ptr<std::atomic<bool>> running_;
    StreamDeckDeps deps_;
    sdd::Fonts fonts_;
    // Must stay declared after deps_: members are initialised in declaration order, and this one's
    // initialiser reads deps_.
    sd::StreamDeckManager mgr_;
    Steady::time_point last_rescan_, last_vendor_, last_render_;
    bool vendor_running_ = false;
    std::optional<std::uint8_t> last_brightness_;
    // What each deck's keys were last sent, by descriptor serial.
    std::map<std::string, sdd::DeckPictures> pictures_;
};

}  // namespace

// Swaps a layout with its rotated partner. The mapping is its own inverse, so applying it twice
// gives the original back, and Custom maps to itself. There is no default case, which lets
// compiler switch warnings point out a newly added layout; the final return covers values outside
// the enumerators.
Layout portrait_twin(Layout l) {
    switch (l) {
        case Layout::Desktop: return Layout::DesktopPortrait;
        case Layout::DesktopPortrait: return Layout::Desktop;
        case Layout::Desktop43: return Layout::Desktop43Portrait;
        case Layout::Desktop43Portrait: return Layout::Desktop43;
        case Layout::StreamDeckXL: return Layout::StreamDeckXLPortrait;
        case Layout::StreamDeckXLPortrait: return Layout::StreamDeckXL;
        case Layout::StreamDeckStandard: return Layout::StreamDeckStandardPortrait;
        case Layout::StreamDeckStandardPortrait: return Layout::StreamDeckStandard;
        case Layout::StreamDeckMini: return Layout::StreamDeckMiniPortrait;
        case Layout::StreamDeckMiniPortrait: return Layout::StreamDeckMini;
        case Layout::StreamDeckPlus: return Layout::StreamDeckPlusPortrait;
        case Layout::StreamDeckPlusPortrait: return Layout::StreamDeckPlus;
        case Layout::Custom: return Layout::Custom;
    }
    return l;
}

// Turns one finished key press into a page turn or a cart action. The state is copied under a
// first lock, the key is worked out without it, and a second lock is taken to act. Page keys are
// special only on a long press that has a page to go to; otherwise they fall through as ordinary
// keys.
void handle_key_release(const StateHandle& state, const StreamDeckDeps& deps, std::size_t d, sd::DeckKind kind,
                        std::uint8_t key, std::chrono::nanoseconds held) {
    std::size_t page = 0, slots = 0;
    sd::PageGrid grid;
    unsigned theta = 0;
    {
        auto g = state.lock();
        if (g->streamdeck_latch_pages)
            page = g->current_page;
        else if (d < g->streamdeck_pages.size())
            page = static_cast<std::size_t>(g->streamdeck_pages[d]);
        else
            page = g->current_page;
        grid = sd::page_grid(g->active_layout, g->custom_layout_cols, g->custom_layout_rows);
        slots = g->buttons.size();
        theta = g->streamdeck_orientation_degrees % 360;
    }
    // Rounds up: 100 slots at 30 per page give (100 + 29) / 30 = 4 pages. An empty button list
    // still counts as one page. per_page must not be zero.
    const std::size_t pages = (std::max<std::size_t>(slots, 1) + grid.per_page - 1) / grid.per_page;
    const std::size_t L = sd::logical_key(key, sd::deck_key_grid(kind), theta);
    const bool long_press = held >= kShortPress;
    std::optional<std::size_t> turn;
    // On page 0 there is nothing before, so the key keeps its normal action; this test also
    // prevents page - 1 from wrapping round.
    if (long_press && page > 0 && L == sd::previous_page_position(grid, theta))
        turn = page - 1;
    else if (long_press && L == sd::next_page_position(grid) && page + 1 < pages)
        turn = page + 1;
    if (turn) {
        auto g = state.lock();
        if (d < g->streamdeck_pages.size()) g->streamdeck_pages[d] = *turn;
        // With latching on, moving the shared page makes all decks follow.
        if (g->streamdeck_latch_pages) g->current_page = *turn;
        return;
    }
    const std::size_t positions = grid.cols * grid.rows;
    // Rejects a page for which positions * page + L would overflow and wrap round to a valid slot.
    if (positions != 0 && page > (SIZE_MAX - L) / positions) return;  // no such slot
    // For a grid of 8 by 4, key 5 on page 2 is slot 32 * 2 + 5 = 69.
    const std::size_t slot = positions * page + L;
    bool playing = false, in_playlist = false;
    {
        auto g = state.lock();
        // The lock was released since the size was read, and the last page may be only partly
        // filled, so the index is checked against the current list.
        if (slot >= g->buttons.size()) return;
        auto is_slot = [&](const quibex_core::playback::ActiveCart& c) { return c.button_idx == slot; };
        playing = std::any_of(g->cart_a.begin(), g->cart_a.end(), is_slot);
        for (const auto& list : g->exclusive_carts) playing = playing || std::any_of(list.begin(), list.end(), is_slot);
        in_playlist = g->buttons[slot].playlist_id.has_value();
    }
    // The lock is released by now, so the callbacks can take it themselves. Only a playing
    // playlist slot has the long-hold stop; a 1.2 second hold on an idle slot goes to play_or_stop
    // like a tap.
    if (playing && in_playlist && held >= kLongHold) {
        if (deps.stop_slot) deps.stop_slot(slot);
    } else if (deps.play_or_stop) {
        deps.play_or_stop(slot);
    }
}

// Asks pgrep for a process with exactly this name and reads the answer from its exit status, where
// 0 means a match. A failure to start or wait for pgrep counts as not running. It blocks until
// pgrep exits.
bool check_elgato_running() {
    const char* argv[] = {"pgrep", "-x", "Stream Deck", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the matched process ids and any error text to /dev/null instead of this program's own
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "pgrep", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r == -1 && errno == EINTR);
    // The r == pid test is needed because status starts at 0: if waitpid failed, the untouched
    // value would read as a normal exit with a match.
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Thread entry point. Without fonts it logs the reason and returns before any deck is touched. An
// exception out of the Manager is reported on stderr and ends deck control without passing on;
// quit is then not run unless it was the part that threw.
void run_streamdeck_thread(StateHandle state, std::shared_ptr<std::atomic<bool>> running, StreamDeckDeps deps) {
    // Whatever ends the thread, the decks count as released so the window can close.
    struct Release {
        StateHandle& h;
        // Runs after the Manager is destroyed, on early return as well. A poisoned state is left
        // alone rather than locked.
        ~Release() {
            if (!h.is_poisoned()) h.lock()->streamdeck_released = true;
        }
    } release{state};
    auto fonts = deps.load_fonts ? deps.load_fonts() : sdd::load_embedded_fonts(deps.log);
    if (auto* e = std::get_if<std::string>(&fonts)) {
        sd::write_log(deps.log, *e);
        return;
    }
    if (!deps.backend) deps.backend = sd::hidapi_backend();
    try {
        // state is copied, not moved, because the release guard refers to it and still needs it
        // when the function ends.
        Manager m(state, std::move(running), std::move(deps), std::get<sdd::Fonts>(std::move(fonts)));
        m.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quibex-sd] Stream Deck manager stopped: %s\n", e.what());
    }
}

}  // namespace velko_quibex
