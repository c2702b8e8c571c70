#pragma once

// The one live show: the open project, its outputs and device streams, the clips that play,
// the meters, run-time timecode and MIDI-learn values, the job queues, a copy of the global
// settings with live copies of many of its values, the shutdown flags and the main database
// connection. Built once by AppState::init and reached only through StateHandle::lock();
// every operation below is called with that lock held and runs to its end under it.

#include <chrono>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/audio_backend/multichannel.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/audit.hpp"
#include "quibex_core/button/session_data.hpp"
#include "quibex_core/button/sound_button.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/global_settings.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/loop_buffer.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/playback/active_cart.hpp"
#include "quibex_core/playback/meter.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/state/action_runner.hpp"
#include "quibex_core/state/clip_start.hpp"
#include "quibex_core/state/import_defaults.hpp"
#include "quibex_core/state/clock.hpp"
#include "quibex_core/state/disk_writer.hpp"
#include "quibex_core/state/handle.hpp"
#include "quibex_core/state/jobs.hpp"
#include "quibex_core/state/peak_cache_adapter.hpp"
#include "quibex_core/state/recorder_interface.hpp"

namespace quibex_core::state {

// Who fired or stopped something; the text goes into audit entries.
enum class TriggerSource : std::uint8_t {
    Ui = 0,
    Hotkey = 1,
    StreamDeck = 2,
    OpenControlApi = 3,
    Osc = 4,
    Midi = 5,
    Timecode = 6,
    Reference = 7,
    Internal = 8,
    Gang = 9,
};

// "ui", "hotkey", "streamdeck", "open_control_api", "osc", "midi", "timecode", "reference",
// "internal", "gang".
std::string_view trigger_source_text(TriggerSource source);
// Debounce applies to the human and remote sources (codes 0 to 5).
bool debounce_applies(TriggerSource source);

enum class CartMode : std::uint8_t { Default = 0, SingleOutput = 1 };

// The stored cart-mode text, including the older names, with the project options they imply.
struct LegacyCartMode {
    CartMode mode = CartMode::Default;
    std::optional<bool> carts_exclusive;
    std::optional<bool> require_output_assignment;
    std::optional<bool> single_output_quick_fire_all;
    std::optional<bool> single_output_one_at_a_time;
    std::optional<button::OutputCount> output_count;

    static LegacyCartMode parse_legacy(std::string_view text);
};

enum class LtcInputMode : std::uint8_t { Audio = 0, Serial = 1 };
std::string_view ltc_input_mode_text(LtcInputMode mode);

// Custom layouts of a project as the state keeps them.
struct ResolvedCustomLayouts {
    std::vector<layout::CustomLayout> layouts;
    std::size_t active = 0;
    std::size_t cols = 1;
    std::size_t rows = 1;
};
ResolvedCustomLayouts resolve_custom_layouts(const button::SessionData& session);

// Trimmed "#rrggbb" in small letters, else "#ff3b30".
std::string sanitize_timecode_color(std::string_view text);

struct LoopXfadeCacheEntry {
    LoopXfadeBufferPtr buffer;
    float start_secs = 0.0f;
    float end_secs = 0.0f;
    float crossfade_secs = 0.0f;
};

// The crossfade a loop block gets: absent when it has none usable.
std::optional<float> loop_crossfade_secs(const button::LoopBlock& block);

// What the state needs from the platform besides the database.
struct StateServices {
    std::shared_ptr<audio_backend::AudioHost> host;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ActionRunner> runner;
    // Where clip starts are prepared (inline, inside the caller's hold of the lock, when absent).
    std::shared_ptr<StartRunner> starts;
    // The media library's content hash of a file (lower-case hex) or the system's error text.
    // Until the media scan subsystem provides it, a state without one cannot hash.
    std::function<audio_backend::Result<std::string>(const std::string& path)> hash_file_contents;
};

// A project read into a record of its own, away from the state.
struct DetachedProject {
    std::int64_t id = 0;
    button::SessionData session;
    std::string name;
    // The duration cache's lengths of the slots' files by path, when they were looked up with
    // the project's read (each a look at its file, so never under the lock).
    std::optional<std::map<std::string, double>> cached_lengths;
};

// A file on its way into a slot or a playlist, made ready without the lock (see
// ready_incoming_files): what takes it in then only changes memory.
struct IncomingFile {
    std::string given;  // as it was named (a slot is named after this spelling)
    std::string path;   // the spelling it is stored in
    // The length a playability probe measured, and whether it is in the duration cache's file
    // already (else whoever takes the file in writes it there, with the lock held).
    std::optional<playback::Duration> measured;
    bool measure_stored = false;
};

class AppState;
// The project switches asked for and not yet made (see switch_project below).
struct ProjectSwitchLane;
std::shared_ptr<ProjectSwitchLane> make_project_switch_lane();
using StateHandle = SharedHandle<AppState>;
using StateGuard = StateHandle::Guard;

class AppState {
public:
    using Instant = state::Instant;
    using ActiveCart = playback::ActiveCart;
    using PlaybackState = playback::PlaybackState;

    AppState(database::AppDatabase db, StateServices services);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // The drop routine finalises the session with the reason "app_state_drop".
    ~AppState();

    // Builds the state at start-up. Never fails: each failing step falls back.
    static std::unique_ptr<AppState> init(database::AppDatabase db, std::optional<std::string> recovery_notice,
                                          StateServices services);

    // ---- platform -----------------------------------------------------------------------
    std::shared_ptr<audio_backend::AudioHost> host;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ActionRunner> runner;
    std::shared_ptr<StartRunner> starts;
    std::function<audio_backend::Result<std::string>(const std::string& path)> hash_file_contents;

    // ---- database, project identity and folders ----------------------------------------
    database::AppDatabase db;
    std::optional<peak_cache::PeakCacheDb> peak_cache;
    std::int64_t project_id = 0;
    std::string project_name;
    std::filesystem::path data_dir;
    // The data folder the preferences chose during this run: every save that writes the
    // settings writes it into the file's meta row too (where the next start reads it), so that a
    // save the file refused writes it later like every other part of the show. Nothing: the
    // row is left as the file has it.
    std::optional<std::filesystem::path> chosen_data_dir;
    global_settings::GlobalSettings settings;
    std::optional<std::string> db_recovery_notice;
    // Copies of the show beside the database that were newer than it when the program started
    // (newest first): offered on the page to go on with.
    std::vector<std::filesystem::path> newer_copies;
    // The database was rebuilt at start-up from what could be read: rows may be lost, so a
    // file no row names may still be a lost slot's (kept for the whole run, unlike the notice).
    bool recovered_at_start = false;
    std::optional<std::string> pending_save_notice;
    // Saves that have failed since the program started, each counted once: the UI asks again
    // about each new failure while the notice is pending.
    std::uint64_t save_failures = 0;
    bool session_finalized = false;

    // ---- project content ----------------------------------------------------------------
    std::vector<button::SoundButton> buttons;
    std::vector<playlist::PlaylistData> playlists;
    std::vector<button::GangData> gangs;
    // The highest gang number handed out in a project (its id) during this run.
    std::pair<std::int64_t, std::uint64_t> gang_number_issued{0, 0};
    std::vector<layout::CustomLayout> custom_layouts;
    std::size_t active_custom_layout = 0;
    std::size_t custom_layout_cols = 6;
    std::size_t custom_layout_rows = 3;
    layout::Layout active_layout = layout::Layout::Desktop;
    std::size_t current_page = 0;
    CartMode cart_mode = CartMode::Default;
    button::OutputCount output_count = button::OutputCount::Six;
    std::vector<bool> output_exclusive;
    std::vector<button::OutputExclusiveMode> output_exclusive_mode;
    std::vector<std::string> cart_descriptions;
    bool show_cart_strip = true;
    bool clips_fill_area = false;
    bool show_grid_lines = false;
    bool require_output_assignment = false;
    bool single_output_quick_fire_all = false;
    bool single_output_one_at_a_time = false;
    bool auto_apply_default_fades = false;
    float default_fade_in_secs = 0.0f;
    float default_fade_out_secs = 0.0f;
    bool auto_apply_normalization = false;
    std::string normalization_method;
    button::NonWavImportAction non_wav_import_action = button::NonWavImportAction::Ask;
    std::string vocal_separation_engine;
    std::string vocal_separation_model;
    std::uint8_t vocal_separation_stems = 2;
    std::uint32_t next_playlist_id = 0;
    std::vector<button::TimecodeCue> timecode_cues;
    std::vector<midi::MidiMapping> midi_mappings;
    // The newest entries of the project's audit log (at most kAuditMemory), oldest first; the
    // whole log is in the database (database/audit_store.hpp), where the viewer and the exports
    // read it. A deque, so that dropping the oldest entry costs the same at any length.
    std::deque<audit::AuditLogEntry> playback_audit_log;
    static constexpr std::size_t kAuditMemory = 200;

    // ---- outputs and streams -------------------------------------------------------------
    std::optional<audio_backend::OutputStreamPtr> main_stream;
    std::vector<std::optional<audio_backend::OutputStreamPtr>> cart_streams;
    std::vector<std::optional<std::string>> cart_device_names;
    std::vector<std::optional<std::uint64_t>> cart_asio_channel_offsets;
    std::vector<std::optional<std::string>> cart_mc_device_names;
    std::vector<audio_backend::multichannel::MultiChannelStreamGroup> multichannel_groups;
    std::vector<audio_backend::multichannel::Route> output_mc_routes;
    std::vector<playback::SharedMeter> meters;
    std::optional<std::string> selected_device_name;
    std::optional<std::string> asio_device_name;
    global_settings::AudioBackend audio_backend = global_settings::AudioBackend::DevicePerOutput;

    // ---- playing instances --------------------------------------------------------------
    std::vector<ActiveCart> cart_a;
    std::vector<std::vector<ActiveCart>> exclusive_carts;
    std::vector<PlaybackState> fading;
    std::optional<PlaybackState> editor_preview;
    std::optional<std::size_t> editor_preview_slot;
    std::optional<button::ClipPlaybackEditor> editor_preview_draft;
    std::optional<std::size_t> editor_preview_draft_slot;
    std::optional<float> editor_preview_start_secs;
    std::optional<std::size_t> editor_preview_audition_slot;
    struct Audition {
        bool active = false;
        std::array<float, 4> ranges{};  // two time ranges, seconds
    };
    std::optional<Audition> editor_preview_audition;
    std::uint8_t editor_preview_boundary = 2;  // 0 loop, 1 skip, 2 none
    std::optional<PlaybackState> slot_preview;
    std::optional<std::size_t> slot_preview_slot;
    std::optional<PlaybackState> test_tone;
    std::optional<std::size_t> test_tone_output;
    float master_volume = 1.0f;
    std::optional<std::size_t> pending_no_output_alert;
    std::map<std::size_t, Instant> play_debounce;
    std::map<std::size_t, Instant> stop_debounce;
    std::map<std::string, Instant> event_rule_last_fired;
    std::map<std::pair<std::size_t, std::string>, LoopXfadeCacheEntry> loop_xfade_cache;
    // Plain loop passes, decoded once (with their short fade-in) and then queued from memory.
    std::map<std::pair<std::size_t, std::string>, LoopXfadeCacheEntry> loop_pass_cache;
    playlist::PathSet missing_media;
    // The latest media scan: the only duplicate groups consolidation takes and the only files
    // orphan deletion removes.
    std::optional<media_scan::LatestScan> latest_media_scan;

    // ---- timecode run time ----------------------------------------------------------------
    std::uint64_t timecode_hundredths = 0;
    std::optional<std::uint64_t> external_timecode_hundredths;
    std::optional<std::uint64_t> timecode_anchor_hundredths;
    std::optional<Instant> timecode_anchor_at;
    std::optional<std::uint64_t> timecode_cue_position;
    std::optional<Instant> ltc_signal_lost_at;
    std::optional<Instant> mtc_last_frame_at;
    bool mtc_running = false;
    bool timecode_faulty = false;
    bool timecode_on_fallback = false;

    // ---- live copies of global settings ---------------------------------------------------
    std::uint16_t debounce_ms = 50;
    std::uint8_t timecode_source = 0;  // 0 SystemClock, 1 Midi, 2 Ltc
    float timecode_frame_rate = 30.0f;
    std::int32_t timecode_offset_hundredths = 0;
    bool timecode_fallback_to_system = false;
    std::string timecode_color_hex;
    LtcInputMode ltc_input_mode = LtcInputMode::Audio;
    float ltc_input_gain = 1.0f;
    float ltc_detected_fps = 0.0f;
    float ltc_input_level = 0.0f;
    bool ltc_locked = false;
    std::optional<std::string> selected_ltc_device_name;
    std::optional<std::string> selected_mtc_port_name;
    std::optional<std::string> selected_midi_input_port;
    std::optional<std::string> record_input_device_name;
    float record_input_gain = 1.0f;
    bool record_count_in = true;
    std::size_t audit_retention_limit = 5000;
    global_settings::LockOutMode lock_out_mode = global_settings::LockOutMode::NoLockOut;
    global_settings::TimeDisplayResolution time_display_resolution =
        global_settings::TimeDisplayResolution::Milliseconds;
    std::uint8_t ui_orientation = 0;  // 0 Auto, 1 Landscape, 2 Portrait
    bool truncate_button_names = false;
    bool always_fullscreen_on_load = false;
    bool gang_members_use_gang_color = false;
    bool large_menus = false;
    std::uint8_t streamdeck_brightness = 75;
    std::vector<std::uint64_t> streamdeck_pages;
    std::string streamdeck_text_effect;
    std::uint16_t streamdeck_text_animation_ms = 800;
    std::uint16_t streamdeck_orientation_degrees = 0;
    bool streamdeck_latch_pages = false;
    bool streamdeck_show_page_turn_buttons = true;
    bool streamdeck_match_layout_on_connect = true;
    std::optional<std::string> streamdeck_exit_logo_path;
    std::uint16_t web_api_port = 8000;
    std::uint16_t osc_port = 9000;
    bool monitor_is_portrait = false;

    // ---- flags ---------------------------------------------------------------------------
    bool close_requested = false;
    bool app_closing = false;
    bool streamdeck_released = false;
    bool streamdeck_connected = false;
    std::optional<std::string> streamdeck_notice;
    std::optional<Instant> streamdeck_notice_until;
    // Blank every key of every deck: set by the Preferences dialog and on the first deck
    // connection, taken (read and reset) by the deck manager.
    bool streamdeck_refresh_requested = false;
    bool updates_unavailable = false;

    // ---- MIDI learn ----------------------------------------------------------------------
    std::optional<std::size_t> midi_learn_target;
    std::optional<Instant> midi_learn_started_at;
    std::optional<std::string> midi_learn_event_ref;
    std::optional<std::string> midi_learn_message;
    // Every message the MIDI trigger listener has processed since the program started.
    std::uint64_t midi_message_count = 0;
    std::optional<MidiLearnConflict> midi_learn_conflict;

    // ---- recording and jobs ----------------------------------------------------------------
    std::optional<RecorderHandle> recorder;
    std::optional<std::size_t> recording_target_slot;
    std::optional<std::string> recording_error;
    AiQueue ai_queue;
    ConversionQueue conversion_queue;
    // How long finalisation waits for a cancelled recording's thread before letting it go.
    std::chrono::milliseconds recorder_join_bound{5000};
    // How long finalisation waits for the disk writer to write the last save.
    std::chrono::milliseconds final_write_bound{10000};

    // ==== operations (state lock held) =======================================================

    std::size_t output_total() const { return button::output_count_number(output_count); }
    bool single_output() const { return cart_mode == CartMode::SingleOutput; }

    // Session snapshot, hash and save. The save compares the state with what the last save
    // took, copies only the records that changed (a slot, the gangs, the playlists, the project
    // options, the settings) and queues them for the disk writer (written a moment later, off
    // the lock); the audit log is not part of it (its entries are written as they come). What
    // became of a save is taken in by the next save or engine pass (collect_save_reports): a
    // failure sets the notice and makes the next save write everything again.
    button::SessionData build_session_data() const;
    // The project record without its slots, playlists, gangs and audit log.
    button::SessionData build_project_options() const;
    global_settings::GlobalSettings build_global_settings() const;
    std::uint64_t session_save_hash() const;
    void save_session();
    void collect_save_reports();
    // True when the state as it is now is in the file: saved, the save written and not failed.
    bool session_stored();
    // True while the state holds something that no save has taken yet, or a save failed.
    bool has_unsaved_changes() const;
    // The file holds the state as it is now (a file just built from it): nothing to save.
    void mark_session_saved();
    // What the file holds is not known: the next save writes everything.
    void mark_session_unsaved();
    // The next save writes the settings (and the chosen data folder) even when they are the
    // same as the last save's.
    void mark_settings_unsaved() { settings_forced_ = true; }
    // The number of the last audit entry appended: it moves with every entry.
    std::uint64_t audit_seq() const { return audit_seq_; }
    // What is queued for the file now; its wait() returns once that is written. Taken under
    // the lock and waited for after releasing it.
    class QueuedWrites {
    public:
        void wait() const {
            if (writer_) writer_->wait_for(mark_);
        }
        // The same, at most `bound`: false when the writer had not got there by then.
        bool wait_for(std::chrono::milliseconds bound) const {
            return !writer_ || writer_->wait_for(mark_, bound);
        }

    private:
        friend class AppState;
        std::shared_ptr<DiskWriter> writer_;
        std::uint64_t mark_ = 0;
    };
    // What is queued now, and a look at the database file's path after it (a reader of the
    // file waits for both).
    QueuedWrites queued_writes();
    // The disk writer moved the show to a copy of the database file (its path named another
    // file, or none): the state's connection moves there too, and the page is told. Cheap when
    // nothing moved; called where the state's connection is about to be used for the file.
    void follow_show_file();
    // Writes what the disk writer holds and closes its connection to the file, before the file
    // is copied, moved or replaced (a connection left open on a replaced file would fold its
    // log into the old file and delete the new file's log by name). The next save opens a writer
    // on the connection in place then.
    void retire_disk_writer();

    // Finalisation and project switch. The switch here reads the project under the lock;
    // the free switch_project below reads it without.
    void finalize_session(std::string_view reason);
    bool switch_project(std::int64_t project_id);
    // Makes a project read beforehand the open one (the open project must be saved already):
    // what plays stops, the slots and options are the project's. Refused while recording.
    bool adopt_project(DetachedProject project);
    // Counts the projects made open (every switch, reopen and import): work that began before
    // another project was opened can tell that the operator has chosen since.
    std::uint64_t project_opens = 0;
    // Where the switches of this show wait their turn; set once, read without the lock.
    const std::shared_ptr<ProjectSwitchLane> project_switch_lane = make_project_switch_lane();
    // Counts every row this state's connection has written and every save queued for the disk
    // writer; while it stays the same, nothing the state wrote can have changed the file.
    std::int64_t db_write_mark() const;
    // The open project's number in the catalogue (nothing when it cannot be read). Read from
    // the file again only after this connection has written something, so the engine pass
    // that shows it does not query the database each time.
    std::optional<std::int64_t> project_number();
    // The figures of a project's media, counted with the lock held (each file is looked at on
    // disk); `exclusive` false leaves the exclusive figures at 0 and the other projects unread.
    ProjectAssetStats project_asset_stats(std::int64_t project_id, bool exclusive = true);
    // The texts those figures come from, for counting them without the lock.
    ProjectAssetTexts project_asset_texts(std::int64_t project_id, bool exclusive);
    void fail_active_stem_split(std::string error);

    // Audit. The entry goes into the log at once and to the database file a moment later,
    // on the disk writer's own thread: nothing here waits for the disk.
    void append_audit(audit::AuditLogEntry entry);
    // Waits until every save, audit entry and duration queued so far is in the database file,
    // and takes in what became of the saves. It waits with the lock held: for tests and
    // benches; the program waits without it (wait_for_saves).
    void flush_disk_writes();
    // The open project's stored log was written whole by the state's own connection (a record
    // stored into it): the disk writer counts its rows again before it trims them.
    void stored_log_replaced();
    // Writes a file's duration into the media cache on the disk writer (at once without one).
    void cache_duration(const std::string& path, double secs);
    // A length a probe measured as the file came in: written at once, for a start right after
    // to read over the container's claim, and queued once more on the disk writer behind any
    // claim a start queued for that file before.
    void cache_measured_duration(const std::string& path, double secs);
    // The same for a file made ready without the lock: written already, it is only queued
    // once more on the disk writer.
    void cache_measured_duration(const IncomingFile& file);
    const DiskWriter* disk_writer() const { return disk_writer_.get(); }

    // The line-up tone on an output (absent: the main mix), replacing a tone or bark that
    // plays; stop ends either. Called with the lock held; neither waits for audio.
    void play_test_tone(std::optional<std::size_t> output);
    void stop_test_tone();
    // The built-in bark "quibex-bark.wav" on the same road and in the same slot as the tone;
    // prints "[quibex] no mixer available for bark" without a route.
    void play_bark(std::optional<std::size_t> output);

    // The clip-editor preview of a slot on the main mix: starts it (the draft or
    // the stored editing data, from editor_preview_start_secs; an armed boundary audition of
    // the slot plays its two segments back to back), restarts a finished one, stops a
    // running one. An index out of range or a slot without a file starts nothing.
    void play_or_stop_editor_preview(std::size_t slot);
    // The grid's preview of a slot (its file, or its playlist's first track, from its in point
    // to its out point at the master volume) on the main mix: starts it, or stops the slot's.
    void play_or_stop_slot_preview(std::size_t slot);

    // Trigger.
    void play_or_stop_with_source_inner(std::size_t slot, TriggerSource source, std::uint8_t depth);
    bool is_debounced(std::size_t slot, TriggerSource source, bool for_stop);
    bool release_loops_for_button(std::size_t slot);
    // Ends every instance of the slot, each with its own fade and its "retrigger" entry.
    void stop_button_instances_for_retrigger(std::size_t slot, TriggerSource source);
    void pause_button_instances(std::size_t slot);
    static std::string cart_label_for_slot(bool has_output, std::size_t output_index);
    bool try_skip_playlist_on_replay(std::size_t slot, TriggerSource source);

    // Preparing an instance: at once (files opened under the lock; for callers that need the
    // instance now), or in the three steps of a clip start (see clip_start.hpp).
    std::optional<ActiveCart> prepare_active_cart(std::size_t slot, std::size_t route);
    std::optional<InstancePlan> plan_instance(std::size_t slot, std::size_t route);
    std::optional<ActiveCart> take_prepared(PreparedInstance prepared);
    // The commit of a start job (the lock held): the rest of the trigger, or nothing when the
    // start was called off meanwhile; then the triggers of the slot that waited for it.
    void commit_start(StartJob job, PreparedInstance prepared);
    // Starts still opening their files, and how long one may wait on its storage before it is
    // given up: the start is called off with the line "[quibex] the audio file of ID:nnn cannot
    // be read: the storage does not answer" and never plays, whenever its file opens; the
    // engine pass, a new trigger of its slot and a caller waiting for it give it up. The bound
    // counts only the time the thread preparing the start spends blocked on its file (see
    // StartProgress): a start slow because the machine is busy (waiting for a thread, a CPU or
    // a lock) or whose file the page cache holds is not taken for stalled storage.
    std::size_t pending_start_count() const { return pending_starts_.size(); }
    static constexpr std::chrono::milliseconds kStartOpenBound{500};
    // Whatever holds a start up, it is given up once this much real time has passed since its
    // trigger: a caller waiting for its answer gets one that a person still waits for, and a
    // sound this late in a show would be heard as a fault anyway. Unless its time blocked on the
    // file reached the bound, it is not said to be the storage's fault: "ID:nnn was not ready to
    // play within 3000 ms" (start_not_ready).
    static constexpr std::chrono::milliseconds kStartWallCeiling{3000};
    // A start that has not reached its output this long after its trigger, plus two of the
    // device's buffers (the output's stream stopped asking for audio), is given up by the engine
    // pass, with a notice, and never plays, however late the output asks again. A caller that
    // answers for a start waits this long at most after its commit for it to reach its output,
    // and takes it back when it has not (unreached_text): it is then answered, not noticed.
    static constexpr std::chrono::milliseconds kStartReachBound{500};
    void give_up_unreached_starts();
    static std::string unreached_text(const std::string& clip_ref);
    // The text a press ignored by the debounce answers with.
    std::string debounced_text(std::size_t slot);
    // Why a start on `route` cannot be heard now: its output has no stream, or its stream is
    // failing (it stopped asking for audio, or is being opened again). Such a start opens no
    // file: "no audio output is open for output A", told to the page with "Nothing to play: "
    // before it, or to the caller collecting the refusals (refused_starts).
    std::optional<std::string> route_unheard(std::size_t route) const;
    // While set, the trigger calls of the current operation put here the refusals above rather
    // than tell the page: the caller answers with them.
    std::vector<std::string>* refused_starts = nullptr;
    // Tells a refusal as above: to the collecting caller, else to the page.
    void tell_unheard(const std::string& why);
    // The engine pass, for every output whose stream is failing: players released since it
    // stopped asking for audio are freed with their voices and files, not when it asks again.
    void drop_unheard_players();
    // Gives up the starts (of `slot`, or of every slot) that have waited for their files past
    // the bound; returns the slots given up.
    std::vector<std::size_t> give_up_stalled_starts(std::optional<std::size_t> slot = std::nullopt);
    // The text a start given up for its storage answers with.
    static std::string storage_not_answering(const std::string& clip_ref);
    // The text of a start given up at the ceiling for anything else (a busy machine).
    static std::string start_not_ready(const std::string& clip_ref);
    // Starts given up that no caller answers for (a page's play, an OSC trigger, a chain): the
    // text the page shows for each, "Nothing to play: " and the text above, one per start,
    // taken out by the engine pass. A start stopped meanwhile (it is no longer opening) or
    // whose slot holds something else by now (it would not have played) has none. At most
    // kMaxStartNotices wait; the oldest goes first.
    std::vector<std::string> start_notices;
    static constexpr std::size_t kMaxStartNotices = 64;
    // A start set off for a caller that answers only once it is done.
    using StartWait = quibex_core::state::StartWait;
    // While set, the trigger calls of the current operation collect here the starts they set
    // off. A commit that comes after the caller let the lock go collects what it sets off in
    // turn into its own outcome (StartOutcome::follow_ons).
    std::vector<StartWait>* start_waits = nullptr;
    // The caller answers for the starts among `waits` still on their way (taken in the same
    // hold of the lock as the trigger): should one be given up, the caller is told
    // (settle_awaited_starts) instead of the page.
    void await_starts(const std::vector<StartWait>& waits);
    // Gives up the starts past their bound, then tells whether any start among `waits` is still
    // on its way (neither committed, dropped nor given up): a caller waits on while one is.
    bool starts_on_their_way(const std::vector<StartWait>& waits);
    // The caller's answer is due: its starts among `waits` are given up if past the bound; the
    // reasons (as storage_not_answering or start_not_ready) of those given up, now or meanwhile
    // (by the engine pass, a new trigger of the slot). One still opening is no longer answered
    // for: its give-up then goes to the page, as does its not reaching its output.
    std::vector<std::string> settle_awaited_starts(const std::vector<StartWait>& waits);
    // `measured`: the length a playability probe found (the file is then not opened here);
    // without it the duration comes from the cache or the container's claim. The form with a
    // path looks at the disk (a ".." step, the cache write) with the lock held: a command makes
    // the file ready without it first (ready_incoming_file) and loads the IncomingFile.
    void load_file_into_button(std::size_t slot, const std::string& path,
                               std::optional<playback::Duration> measured = std::nullopt);
    void load_file_into_button(std::size_t slot, const IncomingFile& file);
    // The form background jobs use: refused when the job's project is no longer open.
    bool load_job_result_into_button(std::int64_t job_project_id, std::size_t slot, const std::string& path,
                                     std::optional<playback::Duration> measured = std::nullopt);
    bool load_job_result_into_button(std::int64_t job_project_id, std::size_t slot, const IncomingFile& file);
    // The project's import defaults: only a clip that comes into a slot holding no file is new
    // and takes them. Every road that adds a clip asks before its load (prepare_new_clip_defaults
    // measures the level without the lock) and applies them after it.
    bool takes_new_clip(std::size_t slot) const;
    // The default fades, and the normalised gain when levels were measured, for the clip now in
    // the slot; nothing when `prepared` says the clip is not new or the slot holds no file.
    void apply_new_clip_defaults(std::size_t slot, const NewClipDefaults& prepared);
    // For a road that loads under the lock (a finished recording): the fades at once; the level
    // is measured without the lock and the gain set and saved once in, while the slot still
    // holds that file at the level it had.
    void apply_new_clip_defaults_later(std::size_t slot);
    // File work without the lock (see clip_start.hpp), one of each `key` at a time: false when
    // that one is on its way already.
    bool run_file_work(const std::string& key, FileWork work);
    bool file_work_pending(const std::string& key) const { return file_work_in_flight_.contains(key); }
    // The loop buffers below are built without the lock: absent while on their way (`pending`
    // then set), and absent for good when they cannot be built.
    LoopXfadeBufferPtr ensure_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block,
                                                const std::string& path, bool* pending = nullptr);
    LoopXfadeBufferPtr cached_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block,
                                                const std::string& path) const;
    // Keeps the crossfade buffer of every slot whose first loop has a crossfade built before the
    // slot is fired (the first fire is the one made on air), one build at a time and without
    // the lock, within kLoopBufferBudget bytes; drops the buffers of slots that no longer play
    // that file. Called by the engine pass; does nothing while nothing has changed.
    void keep_loop_buffers_ready();
    static constexpr std::size_t kLoopBufferBudget = std::size_t{64} << 20;
    // Loops up to this long play from memory once read: a pass of one so short comes round
    // often, and reading it again each time on a busy machine could leave a gap. Held per
    // slot, 11 MB for 30 s of stereo at 48 kHz.
    static constexpr float kMaxHeldLoopSecs = 30.0f;
    // Measures the files of slots whose length is not known (no cached row described the file
    // when the project was read: a repaired database, a file changed on disk), a few at a time
    // and without the lock, and caches what it measures; a slot shows its length as soon as its
    // batch is in. Called by the engine pass: at once after a project was opened, otherwise a
    // look now and then; a file that could not be measured is tried again only after a while.
    void keep_slot_lengths_known();
    // The bytes the loop buffers held by the state take.
    std::size_t loop_buffer_bytes() const;
    void store_loop_xfade_buffer(std::size_t slot, const button::LoopBlock& block, const std::string& path,
                                 LoopXfadeBufferPtr buffer, float crossfade);
    // The samples a plain pass of S..S+L plays (fade-in included); null when it is too long
    // to hold or cannot be decoded, and the pass is then read from the file. The first pass an
    // instance played is taken when it kept its samples (the file is then not read again);
    // `pending` while it is still being played in.
    LoopXfadeBufferPtr ensure_loop_pass_buffer(std::size_t slot, const std::string& path, float start_secs,
                                               float len_secs, float fade_in_secs, bool* pending = nullptr);

    // Stops.
    void stop_button(std::size_t slot, TriggerSource source);
    void stop_cart_a_clip(std::size_t index, float fade_secs);
    void stop_exclusive_cart(std::size_t list, std::size_t index, float fade_secs);
    void stop_output_with_source_impl(std::size_t cart, TriggerSource source, std::string_view reason, bool forced);
    void stop_all_with_source_impl(TriggerSource source, std::string_view reason, bool forced);

    // Gangs.
    void fire_gang_by_id(const std::string& gang_id, TriggerSource source);
    void fire_gang_members(std::size_t slot, TriggerSource source);
    void stop_gang_by_id(const std::string& gang_id, TriggerSource source, std::string_view reason);
    static std::vector<std::string> gang_targets_for_button(const std::vector<button::SoundButton>& buttons,
                                                            std::size_t slot);
    static std::optional<std::string> validate_gang_name(const std::vector<button::GangData>& gangs,
                                                         std::string_view name,
                                                         const std::optional<std::string>& editing_id);
    static std::uint64_t lowest_available_output_number(const std::vector<button::SoundButton>& buttons,
                                                        std::uint64_t cart);
    static void sync_gang_action_buttons(std::vector<button::SoundButton>& buttons,
                                         const std::vector<button::GangData>& gangs);
    // The id for a new gang: one more than the highest gang number the project has used, in
    // a gang or in anything that names one (slots, rules, cues, mappings), or that this run
    // has handed out in this project; a deleted gang's id is never given to another gang.
    std::string next_gang_id();
    // Gang membership follows two slots that traded places.
    static void swap_gang_members(std::vector<button::GangData>& gangs, std::size_t a, std::size_t b);

    // Slot housekeeping.
    void clear_button(std::size_t slot);
    bool is_slot_reserved_for_stem_split(std::size_t slot) const;
    bool is_slot_reserved(std::size_t slot) const;
    static bool is_streamdeck_page_turn_slot(layout::Layout layout, std::size_t slot);

    // Event chains and references.
    void execute_event_chain(std::size_t slot, button::EventSource key, TriggerSource source, std::uint8_t depth,
                             const std::optional<std::string>& marker_id);
    std::optional<std::string> trigger_event_ref_with_source(const std::string& reference, TriggerSource source);
    void jump_button_to_secs(std::size_t slot, float secs);
    void jump_button_to_marker_and_pause(std::size_t slot, const std::string& marker_id);

    // The engine pass.
    void tick_playback();
    // Timecode clock step (run by the pass and after a project switch).
    void tick_timecode();

    // Streams.
    void rebuild_multichannel_streams();
    std::filesystem::path media_library_dir() const;
    // The content hash from the database cache (matched on path, size and modification
    // time), else computed and cached; the error is "Could not hash <path>: <error>".
    audio_backend::Result<std::string> hash_for_compare(const std::string& path);
    // Keeps one verified copy of a duplicate group in the consolidated folder, points every
    // reference of every project at it and moves the other copies into the orphaned folder.
    audio_backend::Result<media_scan::ConsolidateResult> consolidate_duplicate_group(
        const std::vector<std::string>& paths);

    // External time from the LTC and MTC readers, and the LTC reader's loss of signal.
    void set_external_timecode_from_frames(std::uint64_t frames, float rate);
    void clear_external_timecode();

    // Loop passes and exits (run by the pass), and arming an exit from a press or a rule.
    void manage_loop_queues();
    bool arm_loop_exit_for_cart_a(std::size_t index);
    bool arm_loop_exit_for_exclusive_cart(std::size_t list, std::size_t index);

    // Playlists: the totals.
    void recalculate_playlist_totals();
    // The skip the interface asks for: the same as a skip on replay, audited as "ui".
    void skip_playlist_track(std::size_t slot);

private:
    // Shared building of a project's slots and per-project options (start-up and switch).
    void apply_project_options(const button::SessionData& session);
    // At start-up: the takes a crash cut off, kept and put in their slots (see
    // recorder/interrupted_takes.hpp); the start-up notice's sentences on them.
    std::optional<std::string> keep_interrupted_takes();
    // The slots of a session, with their lengths from `cached_lengths` when given, else from
    // the duration cache (a look at each file: only where the lock is not held yet).
    std::vector<button::SoundButton> build_buttons(const button::SessionData& session,
                                                   const std::optional<std::map<std::string, double>>& cached_lengths = {});
    void assign_missing_output_numbers();
    void resize_per_output_lists();
    std::vector<ActiveCart>* route_list(std::size_t route);
    audit::AuditLogEntry stop_entry(const ActiveCart& cart, const std::string& label, TriggerSource source,
                                    std::string_view reason) const;
    // Adds the instance's stop entry to `out` unless its end is logged already, and marks it
    // logged: every end of an instance is in the log once.
    void collect_stop(std::vector<audit::AuditLogEntry>& out, ActiveCart& cart, const std::string& label,
                      TriggerSource source, std::string_view reason) const;
    // Takes the instance out of its list: faded out over `fade_secs`, or at once when that is 0
    // or the instance is paused (a paused sink never plays its fade, so it would never end).
    void end_instance(std::vector<ActiveCart>& list, std::size_t index, float fade_secs);
    // Stop of everything or of a gang: the instances it ends start their fade where they
    // stand, except a paused one, which ends at once.
    void fade_out_in_place(std::vector<ActiveCart>& list, const std::function<bool(const ActiveCart&)>& which);
    bool arm_loop_exit(ActiveCart& cart);
    void serve_loop(ActiveCart& cart, const std::string& label);
    struct Continuation {
        playlist::PlaylistRuntimeState runtime;
        std::size_t slot = 0;
        std::size_t route = 0;
    };
    std::vector<Continuation> playlist_steps();
    void markers_and_skips();
    bool skip_playlist(std::size_t slot, TriggerSource source);
    audit::AuditLogEntry playlist_start_entry(std::size_t slot, std::size_t route, TriggerSource source,
                                              std::string message) const;
    std::uint64_t wall_ms() const { return clock->unix_ms(); }

    // The audit journal's writer (none when the file could not be opened a second time; the
    // entries then reach the file with the next save) and the last entry number it was given.
    std::shared_ptr<DiskWriter> disk_writer_;
    std::uint64_t audit_seq_ = 0;
    // The state's connection the writer was opened beside: a repair that replaces that
    // connection (and maybe the file) gets a writer of the new one.
    std::uint64_t disk_writer_serial_ = 0;
    // The saves queued, and the last one the writer has finished.
    std::uint64_t save_generation_ = 0;
    std::uint64_t saves_finished_through_ = 0;
    void bind_disk_writer();
    DiskWriter* writer();
    // Saves of other projects that a retired writer's file refused, for the next writer.
    std::vector<std::shared_ptr<const SessionSave>> handed_on_;
    // The show is saved beside its database path, which names another file now: said again at
    // quit.
    std::optional<std::string> saved_beside_;
    // The save on the state's own connection, for a state without a writer; the notice of
    // its failure.
    std::optional<std::string> write_session_here(const SessionSave& save);
    // The token of the last save queued: an edit that changes nothing new still answers only
    // once the save holding the same state is written.
    std::weak_ptr<SaveTicket> last_save_ticket_;
    // What the last save took: its parts, for the project and the connection it was made for
    // (nothing: the next save writes everything); and whether the next save must be made even
    // with nothing changed (the last one failed).
    struct SavedParts {
        std::int64_t project_id = 0;
        std::uint64_t connection = 0;
        std::shared_ptr<const button::SessionData> options;
        std::shared_ptr<const SlotList> slots;
        std::shared_ptr<const std::vector<button::GangData>> gangs;
        std::shared_ptr<const std::vector<playlist::PlaylistData>> playlists;
        std::shared_ptr<const global_settings::GlobalSettings> settings;
    };
    std::optional<SavedParts> saved_;
    bool save_forced_ = false;
    bool settings_forced_ = false;
    // The next save checks that the file holds every slot's row (the save at quit).
    bool check_rows_next_save_ = false;
    // What changed since the last save; with `next`, the parts of a save of the state as it is
    // now (those that did not change shared with the last save).
    SaveChanges changes_since_save(SessionSave* next) const;
    void take_as_saved(const SessionSave& save);

    // The last project number read: for which project, at which count of the connection's
    // changes.
    struct ProjectNumberCache {
        std::int64_t project_id = 0;
        std::int64_t changes = -1;
        std::optional<std::int64_t> number;
    };
    ProjectNumberCache project_number_cache_;

    // Clip starts decided but not yet committed, by slot; a trigger of a slot with one waits
    // for it (deferred) so that two presses act in the order they came, as if in one go.
    struct DeferredTrigger {
        TriggerSource source;
        std::uint8_t depth;
    };
    struct PendingStart {
        std::uint64_t token = 0;
        std::size_t route = 0;
        TriggerSource source = TriggerSource::Ui;
        std::uint8_t depth = 0;
        Instant since{};
        std::chrono::steady_clock::time_point opening_since{};  // real time, for the ceiling
        std::shared_ptr<const StartProgress> progress;         // its thread's file waits, for the bound
        std::vector<DeferredTrigger> deferred;
        bool awaited = false;  // a caller answers for it (await_starts)
        std::shared_ptr<StartOutcome> outcome;  // a caller waits for it to reach its output
        // What the slot held when the start was decided.
        std::optional<std::filesystem::path> slot_file;
        std::optional<std::uint32_t> slot_playlist;
    };
    std::map<std::size_t, PendingStart> pending_starts_;
    // Awaited starts given up before their callers came back for the answer, with the reason;
    // each caller takes its own (bounded all the same).
    std::vector<std::pair<std::uint64_t, std::string>> given_up_awaited_;
    // Tells the give-up of a start, for `reason`, to whoever waits for it: its caller or the page.
    void tell_given_up(std::size_t slot, const PendingStart& start, const std::string& reason);
    std::uint64_t next_start_token_ = 0;
    std::shared_ptr<StartRunner> starts_;
    void continue_clip_trigger(std::size_t slot, TriggerSource source, std::uint8_t depth);
    // Steps 9 to 13 of a trigger once the instance is prepared (or could not be).
    void finish_clip_start(std::size_t slot, std::size_t route, TriggerSource source, std::uint8_t depth,
                           std::optional<ActiveCart> prepared);
    // Calls off the starts still opening whose slot matches; their waiting triggers go with them.
    void cancel_pending_starts(const std::function<bool(std::size_t slot, const PendingStart&)>& which);
    // The mixer of a route as preparing an instance picks it; none when the route has none.
    std::optional<playback::Mixer> route_mixer(std::size_t route) const;

    // File work on its way, by key; chains read without the lock for an instance (its volume
    // names it), taken by the engine pass; playlist tracks whose file is being opened.
    std::set<std::string> file_work_in_flight_;
    struct PreparedChain {
        std::weak_ptr<playback::SharedVolume> owner;
        playback::SourcePtr chain;  // none when it could not be read
    };
    std::map<std::string, PreparedChain> prepared_chains_;
    // Loop buffers that could not be built, by work key: asked for again only after a while.
    std::map<std::string, Instant> loop_buffer_failed_;
    // First passes keeping their samples as they play, by slot and file.
    struct PassCaptureEntry {
        loop_buffer::PassCapturePtr capture;
        float start_secs = 0.0f;
        float len_secs = 0.0f;
    };
    std::map<std::pair<std::size_t, std::string>, PassCaptureEntry> loop_pass_captures_;
    // What the loop buffers were last made ready for (the project and its saves), when, and
    // whether builds were left for a later pass.
    std::pair<std::int64_t, std::uint64_t> loop_ready_for_{-1, ~std::uint64_t{0}};
    std::optional<Instant> loop_ready_at_;
    bool loop_ready_more_ = false;
    // The slot lengths still to measure: asked for at once when slots came in wholesale, or by
    // the last batch; when the slots were last looked at; files that could not be measured.
    bool lengths_wanted_ = true;
    std::optional<Instant> lengths_looked_at_;
    std::map<std::string, Instant> length_failed_;
    bool chain_ready(const ActiveCart& cart, const std::string& path, float from, std::optional<float> length,
                     float fade_in_secs, playback::SourcePtr* take);
    struct PendingTrack {
        std::uint64_t token = 0;
        std::size_t slot = 0;
        std::size_t route = 0;
    };
    std::vector<PendingTrack> pending_tracks_;
    // The previews whose file is being opened (0: none), and of which slot.
    std::uint64_t editor_preview_pending_ = 0;
    std::size_t editor_preview_pending_slot_ = 0;
    std::uint64_t slot_preview_pending_ = 0;
    std::size_t slot_preview_pending_slot_ = 0;
    void continue_playlist(std::size_t slot, playlist::PlaylistRuntimeState runtime, std::size_t route,
                           TriggerSource source, std::string message);

    // Chain runs that are in progress on the stack, by slot and event; a chain never
    // re-enters itself, so a rule that stops or fires its own slot cannot recurse.
    std::set<std::pair<std::size_t, std::uint8_t>> running_chains_;
    std::size_t chain_nesting_ = 0;
};

// Switches the open project: the open one is saved under the lock, the new one read on a
// connection of its own without the lock (a large project never holds up stop-all or the
// engine pass), then swapped in under a short hold. False when it cannot be read or while a
// recording runs. One switch runs at a time; the switches asked for meanwhile are made as one,
// to the project asked for last (a controller switching back and forth makes one switch per
// round, not a queue of them): a switch overtaken so answers true, the project open then being
// the one asked for last.
bool switch_project(const StateHandle& handle, std::int64_t project_id);

// Files about to come into slots or playlists, made ready without the lock: each in the
// spelling it is stored in (a path with a ".." step is looked at on disk for it), and each
// measured length written to the duration cache's file (queued under a short hold, waited for
// without the lock), so that a start right after the load goes by it.
std::vector<IncomingFile> ready_incoming_files(
    const StateHandle& handle, const std::vector<std::pair<std::string, std::optional<playback::Duration>>>& files);
IncomingFile ready_incoming_file(const StateHandle& handle, const std::string& given,
                                 std::optional<playback::Duration> measured = std::nullopt);

// Before a file comes into the slot: whether the clip will be new and, when the project
// normalises new clips, the file's levels (decoded without the lock; a file that cannot be
// measured is logged and keeps its gain).
NewClipDefaults prepare_new_clip_defaults(const StateHandle& handle, std::size_t slot, const std::string& path);

// The duration cache's rows of `paths` by their text, as they stand (no file is looked at),
// read on a connection of their own without the lock (under it only for a database without a
// file). Nothing when no second connection to the file can be had.
using DurationRows = std::map<std::string, std::optional<database::AppDatabase::CachedDuration>>;
std::optional<DurationRows> read_duration_rows(const StateHandle& handle, const std::vector<std::filesystem::path>& paths);

// The playlists' shown totals, summed from the duration cache's rows read on a connection of
// their own without the lock (under it only for a database without a file). A playlist whose
// tracks changed meanwhile is summed again.
void recalculate_playlist_totals(const StateHandle& handle);

// The library path a slot is to use for an imported file: the source itself when it lies in
// the library, an identical same-named library file, else a new (numbered) copy. The lock is
// held only to read the library folder and the hash cache: every file is opened (never waiting
// on one that is not a regular file), hashed and copied without it.
audio_backend::Result<std::string> copy_to_media_library(const StateHandle& handle, const std::string& source);

// Waits, without the state lock, until what was queued for the file when it was called (saves,
// audit entries) is written: for whoever then reads the saved project back from the file or
// writes the open project's rows itself.
void wait_for_saves(const StateHandle& handle);

// Counts a project's media on disk, without the state lock: each file once however often and
// however spelt, a file that is not there as missing, and as exclusive a file that nothing of
// `texts.elsewhere` reaches (none without it).
ProjectAssetStats count_project_assets(const ProjectAssetTexts& texts);

// The audit clip reference: "ID:" and the one-based slot number, at least three digits.
std::string clip_ref_for_slot(std::size_t slot);

// The playlist position a playing instance carries, when it plays a playlist.
playlist::PlaylistRuntimeState* playlist_runtime(playback::ActiveCart& cart);
const playlist::PlaylistRuntimeState* playlist_runtime(const playback::ActiveCart& cart);
// One track on: position + 1, wrapping to the first track (a Random order is shuffled again
// then); true when it wrapped.
bool advance_playlist(playlist::PlaylistRuntimeState& runtime, Instant now);
// The body of the interface's short-lived skip thread: locks the state for the whole skip.
void run_playlist_skip_thread(const StateHandle& handle, std::size_t slot);

}  // namespace quibex_core::state
