/*
 * Turns a stored project and the global settings into the live state the program runs on.
 * AppState::init does the start-up in a fixed order: it picks the project, applies its options,
 * builds the slots, opens the output streams and the peak cache, copies the settings, and then
 * repairs what the last run left unfinished. The output count that the project options give sizes
 * the per-output lists, so the options come before streams and meters. The free functions turn
 * stored text and older record forms into values the rest can use. Missing or unreadable values
 * get defaults, so a damaged record still opens.
 */
#include "quibex_core/state/app_state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "quibex_core/constants.hpp"
#include "quibex_core/control_ids.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/pack/import_folder.hpp"
#include "quibex_core/recorder/interrupted_takes.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/import_defaults.hpp"

namespace quibex_core::state {

namespace {
// The least number of slots build_buttons returns. It is a floor and not a limit: a project with
// more stored slots keeps them all.
constexpr std::size_t kMinSlots = 100;
}

// A value that matches no case falls through to the last return and reads as "internal", so the
// caller always gets a text.
std::string_view trigger_source_text(TriggerSource source) {
    switch (source) {
        case TriggerSource::Ui: return "ui";
        case TriggerSource::Hotkey: return "hotkey";
        case TriggerSource::StreamDeck: return "streamdeck";
        case TriggerSource::OpenControlApi: return "open_control_api";
        case TriggerSource::Osc: return "osc";
        case TriggerSource::Midi: return "midi";
        case TriggerSource::Timecode: return "timecode";
        case TriggerSource::Reference: return "reference";
        case TriggerSource::Internal: return "internal";
        case TriggerSource::Gang: return "gang";
    }
    return "internal";
}

// The test is on the enumerator's number, not its name: values 0 to 5 are debounced, higher ones
// are not. Adding or moving an enumerator before that border changes which sources are debounced.
bool debounce_applies(TriggerSource source) { return static_cast<std::uint8_t>(source) <= 5; }

// Splits an older one-word cart mode into the separate options that replaced it. The fields are
// overrides: one left unset lets apply_project_options take the project's own value. "SixCarts",
// for example, sets the exclusive flag and an output count of six but says nothing on output
// assignment. The match is exact, and an unknown text sets nothing.
LegacyCartMode LegacyCartMode::parse_legacy(std::string_view text) {
    LegacyCartMode m;
    if (text == "SingleOutput") {
        m.mode = CartMode::SingleOutput;
    } else if (text == "NoCarts") {
        m.mode = CartMode::SingleOutput;
        m.single_output_one_at_a_time = true;
    } else if (text == "QuickFire") {
        m.mode = CartMode::SingleOutput;
        m.single_output_quick_fire_all = true;
    } else if (text == "Carts") {
        m.carts_exclusive = true;
    } else if (text == "SixCarts") {
        m.carts_exclusive = true;
        m.output_count = button::OutputCount::Six;
    } else if (text == "ThreeCarts") {
        m.carts_exclusive = true;
        m.output_count = button::OutputCount::Three;
    } else if (text == "PatchMode") {
        m.require_output_assignment = true;
    }
    return m;
}

// init reads the setting back by comparing it with "Serial" and takes any other text as Audio, so
// this spelling and that comparison must change together.
std::string_view ltc_input_mode_text(LtcInputMode mode) { return mode == LtcInputMode::Serial ? "Serial" : "Audio"; }

// Gives a list with at least one layout and an active index that lies within it, which the lookups
// of columns and rows below rely on.
ResolvedCustomLayouts resolve_custom_layouts(const button::SessionData& session) {
    ResolvedCustomLayouts r;
    r.layouts = session.custom_layouts;
    if (r.layouts.empty()) {
        // A project without a layout list gets one layout made from its single column and row
        // pair. Each side is held to 1 to 12, so a stored 0 by 20 becomes 1 by 12.
        auto clamp = [](std::uint64_t v) { return std::clamp<std::uint64_t>(v, 1, 12); };
        r.layouts.push_back(layout::CustomLayout{"Custom", clamp(session.custom_layout_cols),
                                                 clamp(session.custom_layout_rows)});
    }
    // The list cannot be empty here, so size() - 1 does not wrap. An index past the end picks the
    // last layout: with three layouts, a stored 7 becomes 2.
    r.active = static_cast<std::size_t>(std::min<std::uint64_t>(session.active_custom_layout, r.layouts.size() - 1));
    r.cols = static_cast<std::size_t>(r.layouts[r.active].cols);
    r.rows = static_cast<std::size_t>(r.layouts[r.active].rows);
    return r;
}

// Accepts only "#" and six hex digits, with white space around them dropped, and returns them in
// lower case. " #FF8800 " gives "#ff8800", while "#f80" has four characters and gives the default
// colour.
std::string sanitize_timecode_color(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // The length is tested first, so text[0] is not read from an empty text. The cast to unsigned
    // char is needed because isxdigit is undefined for negative char values.
    if (text.size() == 7 && text[0] == '#' &&
        std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    return "#ff3b30";
}

// Slots count from 0 inside the program and clip references from 1, so slot 0 is asked for as
// number 1.
std::string clip_ref_for_slot(std::size_t slot) { return control_ids::clip_ref(static_cast<std::uint64_t>(slot) + 1); }

// A missing clock or runner gets a default because later code uses them without a test; init reads
// the clock directly. The host and the hash function may stay empty: open_output,
// rebuild_multichannel_streams and hash_for_compare test for that themselves.
AppState::AppState(database::AppDatabase database, StateServices services)
    : host(std::move(services.host)), clock(std::move(services.clock)), runner(std::move(services.runner)),
      hash_file_contents(std::move(services.hash_file_contents)), db(std::move(database)),
      starts_(std::move(services.starts)) {
    if (!clock) clock = std::make_shared<SystemClock>();
    if (!runner) runner = std::make_shared<ThreadActionRunner>();
    bind_disk_writer();
}

AppState::~AppState() {
    try {
        finalize_session("app_state_drop");
    } catch (...) {
        // The drop routine must not throw; a failed final save has printed its own line.
    }
}

// Builds one slot per stored record in the same order, so the position in the list is the slot
// number, and pads with empty slots: 3 records give 97 empty ones. When `cached_lengths` is given,
// only that map is asked for missing lengths and the database is not; a path absent from it leaves
// the clip without a duration.
std::vector<button::SoundButton> AppState::build_buttons(
    const button::SessionData& session, const std::optional<std::map<std::string, double>>& cached_lengths) {
    std::vector<button::SoundButton> out;
    out.reserve(std::max(session.buttons.size(), kMinSlots));
    for (const auto& data : session.buttons) {
        auto b = button::SoundButton::from_data(data, session.playlists);
        // A duration that came with the record wins; the cached length only fills a gap.
        if (b.file_path && !b.duration) {
            std::optional<double> secs;
            if (!cached_lengths) {
                secs = db.get_cached_duration(*b.file_path);
            } else if (auto it = cached_lengths->find(b.file_path->string()); it != cached_lengths->end()) {
                secs = it->second;
            }
            if (secs)
                b.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(playback::duration_from_secs(*secs));
        }
        out.push_back(std::move(b));
    }
    while (out.size() < kMinSlots) out.push_back(button::SoundButton::empty());
    // Runs on the padded list, so it sees the empty slots too.
    sync_gang_action_buttons(out, session.gangs);
    return out;
}

// Copies the project's options into the live fields. Where the older cart mode text gives a value,
// it wins over the record's own field. Mode and output count are set before output_total() is
// asked, as its result sizes the lists below. Streams, meters and playing instances are not
// touched; init and resize_per_output_lists size those.
void AppState::apply_project_options(const button::SessionData& s) {
    const auto legacy = LegacyCartMode::parse_legacy(s.cart_mode);
    cart_mode = legacy.mode;
    output_count = legacy.output_count.value_or(s.output_count);
    const std::size_t n = output_total();
    require_output_assignment = legacy.require_output_assignment.value_or(s.require_output_assignment);
    single_output_quick_fire_all = legacy.single_output_quick_fire_all.value_or(s.single_output_quick_fire_all);
    single_output_one_at_a_time = legacy.single_output_one_at_a_time.value_or(s.single_output_one_at_a_time);

    // A stored list per output wins over the single older flag. With six outputs, no list and the
    // flag set, the result is false for the first output and true for the other five.
    if (!s.output_exclusive.empty()) {
        output_exclusive = s.output_exclusive;
    } else {
        const bool e = legacy.carts_exclusive.value_or(s.carts_exclusive);
        output_exclusive.assign(n, e);
        if (n > 0) output_exclusive[0] = false;  // output A is never exclusive in the legacy form
    }
    // The stored list may come from another output count: a shorter one is filled with false, a
    // longer one loses its tail. The mode list below is treated the same way, with Stop as the
    // filler.
    output_exclusive.resize(n, false);
    output_exclusive_mode = s.output_exclusive_mode;
    output_exclusive_mode.resize(n, button::OutputExclusiveMode::Stop);

    show_cart_strip = s.show_cart_strip;
    clips_fill_area = s.clips_fill_area;
    show_grid_lines = s.show_grid_lines;

    // A layout name that is not recognised opens as Desktop.
    active_layout = layout::layout_from_string(s.active_layout).value_or(layout::Layout::Desktop);
    auto resolved = resolve_custom_layouts(s);
    custom_layouts = std::move(resolved.layouts);
    // The active index, columns and rows come from the same resolved result as the list, so they
    // agree with it even when the stored index was out of range.
    active_custom_layout = resolved.active;
    custom_layout_cols = resolved.cols;
    custom_layout_rows = resolved.rows;

    auto_apply_default_fades = s.auto_apply_default_fades;
    default_fade_in_secs = s.default_fade_in_secs;
    default_fade_out_secs = s.default_fade_out_secs;
    auto_apply_normalization = s.auto_apply_normalization;
    normalization_method = s.normalization_method;
    non_wav_import_action = s.non_wav_import_action;
    cart_descriptions = s.cart_descriptions;
    vocal_separation_engine = s.vocal_separation_engine;
    vocal_separation_model = s.vocal_separation_model;
    vocal_separation_stems = s.vocal_separation_stems;
    // The newest entries only: a record read whole (a pack) keeps the rest in the database.
    const std::size_t kept = std::min(s.playback_audit_log.size(), kAuditMemory);
    // `kept` is at most the size of the log, so the start iterator stays within it. The last entry
    // is kept last, and init relies on this when it looks at back() to see how the previous
    // session ended.
    playback_audit_log.assign(s.playback_audit_log.end() - static_cast<std::ptrdiff_t>(kept), s.playback_audit_log.end());
    timecode_cues = s.timecode_cues;
    midi_mappings = s.midi_mappings;
    next_playlist_id = s.next_playlist_id;
    playlists = s.playlists;
    gangs = s.gangs;
}

// Goes through the slots in order and writes each number into `buttons` before the next search, so
// a later clip on the same output sees the numbers given before it. Numbers already set are left
// alone, and in single-output mode nothing is assigned.
void AppState::assign_missing_output_numbers() {
    if (single_output()) return;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto& b = buttons[i];
        if (b.output_letter && !b.output_number)
            b.output_number = lowest_available_output_number(buttons, *b.output_letter);
    }
}

// Fits the lists to the current output count. Outputs that remain keep their devices, streams and
// meters; those past the new count are dropped.
void AppState::resize_per_output_lists() {
    const std::size_t n = output_total();
    // This list has one entry fewer than there are outputs, and none in single-output mode. The
    // subtraction needs a count of at least 1.
    exclusive_carts.resize(single_output() ? 0 : n - 1);
    cart_device_names.resize(n);
    cart_mc_device_names.resize(n);
    output_mc_routes.resize(n);
    cart_streams.resize(n);
    while (meters.size() < n) meters.push_back(std::make_shared<playback::MeterState>());
    // Only cuts off meters past the count. The loop above has already made the missing ones, since
    // a resize alone would fill the list with null pointers.
    meters.resize(n);
}

namespace {

// Clamps a float that may be NaN. Every ordering comparison with NaN is false, so std::clamp would
// hand it back unchanged; here it becomes the lower bound, for example 23 for the timecode frame
// rate.
template <class T>
T clamp_f(T v, T lo, T hi) {
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

// Opens the named device, if a name is given. When that fails or there is no name, the default
// device is tried only if `fallback_default` is set. init sets it for the main stream but not for
// the single outputs, so an output whose device is absent stays without a stream instead of
// playing on the default one.
std::optional<audio_backend::OutputStreamPtr> open_output(audio_backend::AudioHost* host,
                                                          const std::optional<std::string>& name,
                                                          std::uint32_t buffer_ms, bool fallback_default) {
    if (!host) return std::nullopt;
    if (name && !name->empty()) {
        if (auto s = audio_backend::open_named_stream(*host, *name, buffer_ms)) return s;
    }
    if (fallback_default) return audio_backend::open_default_stream(*host, buffer_ms);
    return std::nullopt;
}

}  // namespace

std::unique_ptr<AppState> AppState::init(database::AppDatabase database, std::optional<std::string> recovery_notice,
                                         StateServices services) {
    auto st = std::make_unique<AppState>(std::move(database), std::move(services));
    AppState& s = *st;

    // 1-2: the active project, else a new "Default" made active.
    std::optional<std::int64_t> pid;
    if (auto active = s.db.get_active_project_id()) {
        // The record is loaded only to find out whether the stored id still leads to a project;
        // the session itself is read further down. An id that leads nowhere is treated like no
        // active project.
        if (s.db.load_project(*active, kAuditMemory)) pid = *active;
    }
    if (!pid) {
        auto created = s.db.create_project("Default");
        // If even the new project cannot be created, start-up goes on with id 1. Should that not
        // load either, the fallback session below is used.
        pid = created.ok() ? created.value() : 1;
        // Failing to store the active id does not stop the start; this run uses the id held in
        // `pid` anyway.
        database::ignore_failure([&] {
            s.db.connection().prepare("UPDATE meta SET active_project_id = ?1 WHERE id = 1").bind(1, *pid).step();
        });
    }
    s.project_id = *pid;

    // 3-5: project record, settings, name.
    button::SessionData session;
    if (auto loaded = s.db.load_project(s.project_id, kAuditMemory)) {
        session = std::move(*loaded);
    } else {
        // Stands in for a record that cannot be loaded. Several fields are cleared on purpose
        // instead of keeping the defaults of SessionData, and apply_project_options then resolves
        // them: 0 columns and rows, for example, become a 1 by 1 layout when there is no layout
        // list.
        session = button::SessionData{};
        session.cart_mode.clear();
        session.show_cart_strip = false;
        session.normalization_method.clear();
        session.active_layout.clear();
        session.custom_layout_cols = 0;
        session.custom_layout_rows = 0;
        session.vocal_separation_engine.clear();
        session.vocal_separation_model.clear();
        session.vocal_separation_stems = 0;
        session.output_count = button::OutputCount::Six;
    }
    global_settings::GlobalSettings gs = s.db.load_global_settings();
    s.project_name = s.db.get_project_name(s.project_id).value_or("Default");

    // 6-10: project options.
    s.apply_project_options(session);
    const std::size_t n = s.output_total();

    // 11: data folder.
    s.data_dir = s.db.get_app_data_dir().value_or(constants::default_app_data_dir());
    // Filled in so that the settings kept in `settings` further down name the folder really in
    // use.
    if (!gs.app_data_dir) gs.app_data_dir = database::path_text(s.data_dir);
    {
        std::error_code ec;
        // The form with an error code does not throw for a file system error, so a folder that
        // cannot be made does not stop the start.
        std::filesystem::create_directories(s.data_dir, ec);
        // Marked as this database's, unless another database owns it (then its media is never
        // listed for clean-up here).
        if (auto foreign = media_scan::claim_data_folder(s.data_dir, s.db.connection().filename()))
            log_line("[quibex] " + *foreign);
    }

    // 12: slots.
    s.buttons = s.build_buttons(session);

    // 13: playing instances and meters.
    s.exclusive_carts.clear();
    s.exclusive_carts.resize(s.single_output() ? 0 : n - 1);
    s.meters.clear();
    for (std::size_t i = 0; i < n; ++i) s.meters.push_back(std::make_shared<playback::MeterState>());

    // 14: output routing and streams.
    s.asio_device_name = gs.asio_device_name;
    s.selected_device_name = gs.selected_device_name;
    s.audio_backend = gs.audio_backend;
    s.cart_device_names = gs.cart_device_names;
    s.cart_device_names.resize(n);
    s.cart_mc_device_names = gs.cart_mc_device_names;
    s.cart_mc_device_names.resize(n);
    s.cart_asio_channel_offsets = gs.cart_asio_channel_offsets;
    s.cart_asio_channel_offsets.resize(n);
    // An output without a stored offset gets its own channel pair: 0 for the first output, 2 for
    // the second, 4 for the third. Stored offsets are kept, even if they overlap.
    for (std::size_t i = 0; i < n; ++i)
        if (!s.cart_asio_channel_offsets[i]) s.cart_asio_channel_offsets[i] = 2 * static_cast<std::uint64_t>(i);
    s.main_stream = open_output(s.host.get(), s.selected_device_name, gs.audio_buffer_ms, true);
    s.cart_streams.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (s.audio_backend == global_settings::AudioBackend::MultiChannel) {
            // An empty place keeps the index equal to the output number. In this mode the outputs
            // play through the groups built in step 17.
            s.cart_streams.emplace_back();
        } else {
            s.cart_streams.push_back(open_output(s.host.get(), s.cart_device_names[i], gs.audio_buffer_ms, false));
        }
    }
    s.output_mc_routes.assign(n, std::nullopt);
    s.multichannel_groups.clear();

    // 15: peak cache beside the database, named after the project.
    const std::string db_file = s.db.connection().filename();
    auto open_memory_cache = [&] {
        // The last resort for the peak cache. There is nothing left to fall back on, so a failure
        // here ends in fatal_error.
        auto memory = peak_cache::PeakCacheDb::open_or_create(":memory:");
        if (!memory) fatal_error("in-memory peak cache");
        s.peak_cache = memory.take();
    };
    // A database without a file has no folder to put the cache beside, so its cache lives in
    // memory. A cache file that cannot be opened ends the same way, with a log line.
    if (!db_file.empty()) {
        const auto path = std::filesystem::path(db_file).parent_path() / peak_cache_file_name(s.project_name);
        auto opened = peak_cache::PeakCacheDb::open_or_create(path.string());
        if (opened) {
            s.peak_cache = opened.take();
        } else {
            log_line("[quibex] failed to open peak cache at " + debug_quote(path.string()) + ": " + opened.error() +
                     "; using in-memory cache");
            open_memory_cache();
        }
    } else {
        open_memory_cache();
    }

    // 16: live copies of the settings and run-time values.
    s.debounce_ms = gs.debounce_ms;
    // The stored text becomes a small number: 2 for "Ltc", 1 for "Midi", and 0 for anything else.
    // The orientation below is read in the same manner.
    s.timecode_source = gs.timecode_source == "Ltc" ? 2 : gs.timecode_source == "Midi" ? 1 : 0;
    s.timecode_frame_rate = clamp_f(gs.timecode_frame_rate, 23.0f, 120.0f);
    // The bound is one day in hundredths of a second, 24 times 360'000, in either direction.
    s.timecode_offset_hundredths = std::clamp<std::int32_t>(gs.timecode_offset_hundredths, -8'640'000, 8'640'000);
    s.timecode_fallback_to_system = gs.timecode_fallback_to_system;
    s.timecode_color_hex = sanitize_timecode_color(gs.timecode_color_hex);
    s.ltc_input_mode = gs.ltc_input_mode == "Serial" ? LtcInputMode::Serial : LtcInputMode::Audio;
    s.ltc_input_gain = clamp_f(gs.ltc_input_gain, 0.1f, 4.0f);
    s.ltc_detected_fps = gs.ltc_detected_fps;
    s.ltc_input_level = gs.ltc_input_level;
    s.ltc_locked = gs.ltc_locked;
    s.selected_ltc_device_name = gs.selected_ltc_device_name;
    s.selected_mtc_port_name = gs.selected_mtc_port_name;
    s.selected_midi_input_port = gs.selected_midi_input_port;
    s.record_input_device_name = gs.record_input_device_name;
    s.record_input_gain = clamp_f(gs.record_input_gain, 0.0f, 2.0f);
    s.record_count_in = gs.record_count_in;
    s.audit_retention_limit =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(gs.audit_retention_limit, 100, 100'000));
    s.lock_out_mode = gs.lock_out_mode;
    s.time_display_resolution = gs.time_display_resolution;
    s.ui_orientation = gs.ui_orientation == "Portrait" ? 2 : gs.ui_orientation == "Landscape" ? 1 : 0;
    s.truncate_button_names = gs.truncate_button_names;
    s.always_fullscreen_on_load = gs.always_fullscreen_on_load;
    s.gang_members_use_gang_color = gs.gang_members_use_gang_color;
    s.large_menus = gs.large_menus;
    s.streamdeck_brightness = gs.streamdeck_brightness;
    s.streamdeck_pages = gs.streamdeck_pages;
    s.streamdeck_text_effect = gs.streamdeck_text_effect;
    s.streamdeck_text_animation_ms = gs.streamdeck_text_animation_ms;
    s.streamdeck_orientation_degrees = gs.streamdeck_orientation_degrees;
    s.streamdeck_latch_pages = gs.streamdeck_latch_pages;
    s.streamdeck_show_page_turn_buttons = gs.streamdeck_show_page_turn_buttons;
    s.streamdeck_match_layout_on_connect = gs.streamdeck_match_layout_on_connect;
    s.streamdeck_exit_logo_path = gs.streamdeck_exit_logo_path;
    s.web_api_port = gs.web_api_port;
    s.osc_port = gs.osc_port;
    // `gs` is moved from here, so whatever needs it must be copied out above; the steps below read
    // the live fields or `settings`.
    s.settings = std::move(gs);
    s.master_volume = 1.0f;
    s.current_page = 0;
    s.editor_preview_boundary = 2;
    const LocalTimeOfDay t = s.clock->local_time_of_day();
    // Hundredths of a second since midnight. 01:02:03.5 gives 360'000 + 12'000 + 300 + 50 =
    // 372'350.
    s.timecode_hundredths = static_cast<std::uint64_t>(t.hours) * 360'000 + static_cast<std::uint64_t>(t.minutes) * 6'000 +
                            static_cast<std::uint64_t>(t.seconds) * 100 + t.nanoseconds / 10'000'000;
    // A file whose slot table is gone (made again, empty, by the open) or empty, although its
    // projects were saved before (every save writes a row for each slot): the show opens
    // without its clips, and the notice says so rather than showing an empty grid unexplained.
    bool slots_lost = false;
    database::ignore_failure([&] {
        // Both halves must hold: no slot row at all, and at least one project changed after it was
        // made. A new database has no slot rows either, but its project has not been changed yet,
        // so no notice appears.
        auto q = s.db.connection().prepare(
            "SELECT NOT EXISTS (SELECT 1 FROM buttons) AND EXISTS (SELECT 1 FROM projects WHERE last_modified > created_at)");
        // No row or a null counts as not lost, and a query that fails leaves the flag false: the
        // notice is shown only on a clear answer.
        slots_lost = q.step() && q.get_i64(0).value_or(0) != 0;
    });
    if (slots_lost) {
        const std::string lost = "The database's slot table (buttons) was missing or empty when Quibex started, so \u201c" +
                                 s.project_name +
                                 "\u201d opened without its clips. Restore the database from a backup to get them back.";
        log_line("[quibex] " + lost);
        recovery_notice = recovery_notice ? *recovery_notice + "\n\n" + lost : lost;
    }
    // A show that opened short of rows (a recovery, a lost slot table) may leave the files of
    // the missing slots looking unused: clean-up then chooses none of them by itself.
    s.recovered_at_start = recovery_notice.has_value();
    // Moved only after `recovered_at_start` was taken from it, since that flag asks whether there
    // was a notice.
    s.db_recovery_notice = std::move(recovery_notice);

    // 17: multi-channel groups.
    if (s.audio_backend == global_settings::AudioBackend::MultiChannel) s.rebuild_multichannel_streams();

    // 18-20: nothing is taken as saved yet, so the first save writes the whole project; the
    // session entries below go to the stored log as they are appended.
    if (!s.playback_audit_log.empty() && s.playback_audit_log.back().kind != audit::AuditEventKind::SessionClose) {
        // The last entry is not a close, so the previous run ended without one. The missing close
        // is added before the new start entry, which keeps the two sessions apart in the log. Its
        // time is that of this start, not of the crash.
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = s.wall_ms();
        e.kind = audit::AuditEventKind::SessionClose;
        e.source = "internal";
        e.message = "previous session recovered without close";
        e.stop_reason = "recovered_on_startup";
        s.append_audit(std::move(e));
    }
    {
        audit::AuditLogEntry e;
        e.timestamp_unix_ms = s.wall_ms();
        e.kind = audit::AuditEventKind::SessionStart;
        e.source = "internal";
        e.message = "session opened";
        s.append_audit(std::move(e));
    }

    // 21: clips that name an output get a number within it.
    s.assign_missing_output_numbers();

    // 22: takes cut off by a crash while recording are kept, each in its slot when that is
    // still free; the start-up notice names them.
    if (auto kept = s.keep_interrupted_takes()) {
        // Added after `recovered_at_start` was set, so a kept take alone does not mark the project
        // as recovered.
        s.db_recovery_notice = s.db_recovery_notice ? *s.db_recovery_notice + "\n\n" + *kept : *kept;
    }
    // 23: pack and package imports cut off by the end of the program leave their hidden folder
    // and the empty name they reserved; no project refers to either.
    if (!s.data_dir.empty()) pack::sweep_abandoned_imports(s.data_dir / "imported_audio");
    return st;
}

// Goes through the takes the recorder module found and builds one sentence for each that still has
// a file. Every sentence goes to the log and into the returned notice; the result is none when
// there is nothing to tell. It needs the slots, the data folder and the import defaults, so init
// calls it near its end.
std::optional<std::string> AppState::keep_interrupted_takes() {
    std::string notice;
    bool loaded = false;
    for (const auto& take : recorder::keep_interrupted_takes(data_dir)) {
        const std::string found = database::path_text(take.found);
        // An empty recording is only logged. There is nothing for the user to look for, so the
        // notice leaves it out.
        if (take.removed) {
            log_line("[quibex-rec] A recording cut off before any sound was written was removed: " + found);
            continue;
        }
        std::string sentence;
        if (!take.error.empty()) {
            sentence = "A recording cut off by a crash could not be kept under its own name (" + take.error +
                       "); it is still at " + found + ".";
        } else {
            const std::string kept = database::path_text(take.kept);
            const auto& owner = take.owner;
            // Each test builds on the one before: `ours` holds only with an owner in this project
            // and a slot that exists, which is why the branches below may use `owner` without
            // testing it again.
            const bool this_project = owner && owner->project_id == project_id;
            const bool ours = this_project && owner->slot < buttons.size();
            const bool free = ours && takes_new_clip(owner->slot) && !buttons[owner->slot].playlist_id &&
                              buttons[owner->slot].button_function == button::ButtonFunction::Clip;
            if (free) {
                // A new clip like any take: it gets the project's import defaults, the level
                // measured now (nothing else runs yet).
                NewClipDefaults defaults;
                defaults.applies = true;
                // Measured only when the project normalises new clips. If the measuring fails, the
                // levels stay unset and the clip is still put in its slot.
                if (auto_apply_normalization) {
                    const auto measured = measure_clip_levels(take.kept.native());
                    if (const auto* levels = std::get_if<ClipLevels>(&measured)) defaults.levels = *levels;
                }
                // The clip must be in the slot before the defaults are applied, as they are
                // applied by slot number.
                load_file_into_button(owner->slot, take.kept.native());
                apply_new_clip_defaults(owner->slot, defaults);
                loaded = true;
                sentence = "A recording cut off by a crash was kept as " + kept + " and put in its slot " +
                           clip_ref_for_slot(owner->slot) + ".";
            } else if (ours) {
                sentence = "A recording cut off by a crash was kept as " + kept + "; its slot " +
                           clip_ref_for_slot(owner->slot) + " holds something else now.";
            } else {
                // Also reached when the take has no known owner, or when its slot number lies past
                // the end of this project's slots; only a take from another project gets the added
                // remark.
                sentence = "A recording cut off by a crash was kept as " + kept +
                           (owner && !this_project ? " (it was made in another project)." : ".");
            }
        }
        log_line("[quibex-rec] " + sentence);
        notice += (notice.empty() ? "" : " ") + sentence;
    }
    // One save after the loop covers all the takes put in slots. When none was loaded the project
    // is unchanged and nothing is written.
    if (loaded) {
        // In the file before anything else happens: a crash now must not leave the take out of
        // its slot again.
        save_session();
        (void)take_save_ticket();
        flush_disk_writes();
    }
    if (notice.empty()) return std::nullopt;
    return notice;
}

// Gathers the live routing fields and passes the group and route lists along to be rebuilt. The
// buffer length comes from `settings`, so init must have stored the settings before it calls this.
// Without an audio host the lists stay as they are.
void AppState::rebuild_multichannel_streams() {
    if (!host) return;
    audio_backend::multichannel::MultiChannelRouting routing;
    routing.use_multichannel = audio_backend == global_settings::AudioBackend::MultiChannel;
    routing.output_count = output_total();
    routing.asio_device_name = asio_device_name;
    routing.cart_mc_device_names = cart_mc_device_names;
    routing.cart_asio_channel_offsets = cart_asio_channel_offsets;
    routing.audio_buffer_ms = settings.audio_buffer_ms;
    audio_backend::multichannel::rebuild_multichannel_streams(*host, routing, multichannel_groups, output_mc_routes);
}

// White space around the configured path is ignored, and a setting of nothing but white space
// counts as not set. The folder is then "library" within the data folder.
std::filesystem::path AppState::media_library_dir() const {
    if (settings.media_library_dir) {
        std::string_view t = *settings.media_library_dir;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        if (!t.empty()) return std::filesystem::path(std::string(t));
    }
    return data_dir / "library";
}

// Asks the cache before anything else, so a known path gets its hash even when no hash function
// was supplied. Only a successful hash is stored; after a failure the next call tries the file
// again.
audio_backend::Result<std::string> AppState::hash_for_compare(const std::string& path) {
    if (auto cached = db.get_cached_hash(path)) return *cached;
    auto fail = [&](const std::string& error) {
        return audio_backend::Result<std::string>::failure("Could not hash " + path + ": " + error);
    };
    if (!hash_file_contents) return fail("content hashing is not available");
    auto hashed = hash_file_contents(path);
    if (!hashed) return fail(hashed.error());
    db.set_cached_hash(path, hashed.value());
    return hashed.value();
}

}  // namespace quibex_core::state
