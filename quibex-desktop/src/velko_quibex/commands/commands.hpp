#pragma once

// The plain command functions through which every view, the remote servers and the Stream
// Deck reach the show. Each locks the shared state for its one operation (a few twice,
// briefly) and answers with a record, nothing, or an error text shown to the user as it
// stands. The non-blocking ones hand their operation to the action runner and return at once.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_core/midi.hpp"
#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

using quibex_core::state::TriggerSource;

template <class T>
using Outcome = std::variant<T, Error>;
// Success, or the error text.
using Done = std::optional<Error>;

// What start_recording_monitor hands to the recorder once its checks have passed:
// the recording path is built from the data folder, the project name and the local time of
// `unix_ms`, then the recorder is started armed with the rest.
struct RecordingStart {
    std::size_t slot = 0;
    std::optional<std::string> input_device;  // absent: the system's default input
    std::filesystem::path data_dir;
    std::string project_name;
    std::uint64_t unix_ms = 0;  // now, by the show's clock
    bool count_in = true;
    float gain = 1.0f;
    // The show's audio host, whose input devices the recorder chooses from.
    std::shared_ptr<quibex_core::audio_backend::AudioHost> host;
};

template <class T>
bool failed(const Outcome<T>& o) {
    return std::holds_alternative<Error>(o);
}

// In the extensions of an open picker: offer "All files" after the named filter too.
inline constexpr const char* kAllFilesExtension = "*";

// What the command layer needs beside the state itself. Work that belongs to the engine's
// sound operations or to the media-ingest and stem subsystems goes through these hooks; an
// absent hook makes the command answer that the feature is not available.
struct Services {
    // Where short actions run (a detached thread each in the program, inline in tests).
    std::shared_ptr<quibex_core::state::ActionRunner> runner;
    // The line-up tone and the bark on an output's route (none: the main mix), under the lock.
    std::function<void(AppState&, std::optional<std::size_t>)> play_test_tone;
    std::function<void(AppState&, std::optional<std::size_t>)> play_bark;
    // Starts the conversion task for a job that queue_conversion appended (media ingest).
    std::function<void(const StateHandle&, std::size_t slot, std::string source)> start_conversion;
    // Starts a program (an argument vector, never a shell), such as the desktop's opener of a
    // file's folder, and waits up to `wait` for it: its exit status when it ended by then, -1
    // when it could not be started, none while it still runs (it runs on, detached).
    std::function<std::optional<int>(const std::vector<std::string>& argv, std::chrono::milliseconds wait)>
        spawn_detached;
    // The MIDI input ports by display name; absent: MIDI ports are not checked for presence
    // (a show without the MIDI layer must not report its configured ports as missing).
    std::function<std::vector<std::string>()> midi_input_ports;
    // The serial ports; absent: the system's ports are listed (get_serial_ports).
    std::function<std::vector<std::string>()> serial_ports;
    // Progress of a long job: its name, items done, items in all. Absent: not reported.
    std::function<void(const std::string& job, std::uint64_t done, std::uint64_t total)> job_progress;
    // The recording path rule and the recorder start (media ingest), run under the state lock;
    // the recorder thread never takes that lock. Answers the armed recorder or the error text
    // of the path rule or of the start. Absent: "Recording is not available".
    std::function<Outcome<quibex_core::state::RecorderHandle>(const RecordingStart&)> start_recorder;
    // The native open-file dialog with one named filter of extensions (without dots; the
    // extension kAllFilesExtension adds an "All files" filter after it), a child of the main
    // window once there is one; blocks until it is closed and answers the chosen path, or none
    // when dismissed. Absent: there is no picker and it answers none.
    std::function<std::optional<std::string>(const std::string& filter_name,
                                             const std::vector<std::string>& extensions)>
        pick_open_file;
    // The native save dialog, the same way (a child of the main window; none when dismissed).
    std::function<std::optional<std::string>(const std::string& filter_name,
                                             const std::vector<std::string>& extensions)>
        pick_save_file;
    // The same dialog choosing several files; empty when dismissed. Absent: no picker.
    std::function<std::vector<std::string>(const std::string& filter_name, const std::vector<std::string>& extensions)>
        pick_open_files;
};

// ---- non-blocking triggers, stops, test tone and bark ----------------------------------------
void play_or_stop_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                          TriggerSource source);
void stop_button_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                         TriggerSource source);
void stop_all(const StateHandle& h);
void stop_all_force_nonblocking(const StateHandle& h, const Services& sv);
void stop_output_force_nonblocking(const StateHandle& h, const Services& sv, std::size_t output);
void play_test_tone(const StateHandle& h, const Services& sv, std::size_t output);
void stop_test_tone(const StateHandle& h, const Services& sv);
void toggle_test_tone(const StateHandle& h, const Services& sv, std::size_t output);
void play_bark(const StateHandle& h, const Services& sv, std::size_t output);
// Takes the test sound out of the state and stops its player.
void stop_test_sound(AppState& s);
// The main mix's stream opened again with the stored buffer size: the global device by name,
// or the default device when it has none or cannot be opened. Under the lock.
std::optional<quibex_core::audio_backend::OutputStreamPtr> open_main(AppState& s);
// Ends every playing clip at once, without fades or audit entries (a routing change takes
// their mixers away). Under the lock.
void stop_all_playing(AppState& s);

// ---- references and shortcut play --------------------------------------------------------------
// Answers with the slot as the trigger left it: the start it set off (its file opened off the
// lock) is waited for, up to two seconds, unless the caller has no answer to give.
Outcome<ButtonInfo> trigger_clip_ref_with_source(const StateHandle& h, const std::string& reference,
                                                 TriggerSource source, bool wait_for_start = true);
Done trigger_event_ref_with_source(const StateHandle& h, const std::string& reference, TriggerSource source);
Done trigger_gang_ref(const StateHandle& h, const std::string& reference);
Outcome<SessionInfo> switch_project_ref(const StateHandle& h, const std::string& reference);
bool play_by_shortcut(const StateHandle& h, const std::string& key);

// ---- slot editing ------------------------------------------------------------------------------
Outcome<ButtonInfo> set_button_fades(const StateHandle& h, std::size_t slot, float fade_in, float fade_out);
Outcome<ButtonInfo> set_active_clip_gain(const StateHandle& h, std::size_t slot, float gain);
Outcome<ButtonInfo> set_button_retrigger_mode(const StateHandle& h, std::size_t slot,
                                              quibex_core::button::RetriggerMode mode);
Outcome<ButtonInfo> set_button_protected_from_stop_all(const StateHandle& h, std::size_t slot, bool on);
Outcome<ButtonInfo> clear_button(const StateHandle& h, std::size_t slot);
void clear_all_clips(const StateHandle& h);
std::optional<quibex_core::button::ButtonData> copy_button_data(const StateHandle& h, std::size_t slot);
Done can_paste_to_slot(const StateHandle& h, std::size_t slot);
Outcome<ButtonInfo> paste_button_data(const StateHandle& h, std::size_t slot, quibex_core::button::ButtonData data,
                                      bool clip_only, std::optional<float> duration_secs);
Done ensure_slot_not_reserved(const StateHandle& h, std::size_t slot);
Done ensure_slot_not_reserved(const AppState& s, std::size_t slot);
Outcome<ButtonInfo> set_button_output_letter(const StateHandle& h, std::size_t slot, std::optional<std::size_t> output);
Outcome<ButtonInfo> set_button_action_stop_all(const StateHandle& h, std::size_t slot);
Outcome<ButtonInfo> set_button_action_fire_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name);
Outcome<ButtonInfo> set_button_action_stop_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name);
Outcome<ButtonInfo> set_button_action_stop_output(const StateHandle& h, std::size_t slot, std::size_t output);
// Keeps each (output, number) pair with one slot after the slot's output changed.
void apply_output_number_rule(AppState& s, std::size_t slot);
// After a slot was replaced by a copied record: the gang lists follow the slot's gang id (the
// membership the engine goes by), so the copy is listed in its gang and no other gang lists it.
void settle_gang_membership(AppState& s, std::size_t slot);

// ---- clip grid edits (grid_commands.cpp) -------------------------------------------------------
// Exchanges two slots whole and moves their playing instances with them; false when nothing
// changed (an index out of range, the same slot, a reserved slot, or a playlist that would land
// on a Stream Deck page-turn key).
bool swap_buttons(const StateHandle& h, std::size_t a, std::size_t b);
// Puts a copy of the source slot's whole record (its function included) into the target slot.
Done copy_button_to_slot(const StateHandle& h, std::size_t source, std::size_t target);
// Appends kSlotsAddedAtOnce empty slots to the slot list and saves.
inline constexpr std::size_t kSlotsAddedAtOnce = 50;
void add_empty_slots(const StateHandle& h);
// Skips the playlist that plays from the slot to its next track, on the action runner.
void skip_playlist_nonblocking(const StateHandle& h, const Services& sv, std::size_t slot);
// The preview of a slot's audio on the main mix: starts it, or ends it when it already plays
// that slot (a preview of another slot ends first). The second form runs on the action runner.
void clip_preview_thread(const StateHandle& h, std::size_t slot);
void clip_preview_nonblocking(const StateHandle& h, const Services& sv, std::size_t slot);
// Adds the grid's commands above to the registry.
void register_grid_commands(Registry& r, const StateHandle& h, const Services& sv);

// ---- gangs and playlists -----------------------------------------------------------------------
Outcome<quibex_core::button::GangData> create_gang(const StateHandle& h, const std::string& name,
                                                  const std::vector<quibex_core::button::GangMember>& members);
Outcome<ButtonInfo> set_button_gang_id(const StateHandle& h, std::size_t slot, std::optional<std::string> gang_id);
Outcome<ButtonInfo> set_button_playlist_id(const StateHandle& h, std::size_t slot,
                                           std::optional<std::uint32_t> playlist_id);
Outcome<SessionInfo> set_playlist_mode(const StateHandle& h, std::uint32_t playlist_id,
                                       quibex_core::playlist::PlaylistMode mode);
Outcome<SessionInfo> set_playlist_replay_action(const StateHandle& h, std::uint32_t playlist_id,
                                                quibex_core::playlist::PlaylistReplayAction action);
void clear_all_cart_assignments(const StateHandle& h);

// ---- layout and page ---------------------------------------------------------------------------
// The current page kept within the page count of the layout in use; whether the grid is drawn
// in portrait (the orientation setting, or the monitor when it is Auto); a layout's twin for
// that orientation (Custom and a layout that fits stay). Callers hold the lock.
std::size_t clamp_page(const AppState& s, std::size_t page);
bool effective_portrait(const AppState& s);
quibex_core::layout::Layout twin_for(quibex_core::layout::Layout l, bool portrait);
void set_layout(const StateHandle& h, const std::string& name);
void set_custom_layout(const StateHandle& h, std::size_t cols, std::size_t rows);
void select_custom_layout(const StateHandle& h, std::size_t index);
std::size_t set_page(const StateHandle& h, std::size_t page);

// ---- projects ----------------------------------------------------------------------------------
struct ProjectEntry {
    std::int64_t id = 0;
    std::size_t slot = 0;
    std::string project_ref;
    std::string name;
    std::uint64_t asset_file_count = 0;
    std::uint64_t asset_bytes = 0;
};
struct DeleteProjectResult {
    SessionInfo session;
    std::uint64_t deleted_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t kept_shared_files = 0;
};
// What a project command answers when the database reports damage: the way out is the repair.
inline constexpr const char* kCorruptDatabaseText =
    "Database file is corrupted. Use the Repair Database option in the Projects dialog to rebuild it "
    "from the projects that can still be read.";
std::vector<ProjectEntry> list_projects(const StateHandle& h);
Outcome<DeleteProjectResult> delete_project(const StateHandle& h, std::int64_t project_id, bool renumber,
                                            bool delete_media);
void save_session(const StateHandle& h);
void finalize_session(const StateHandle& h, const std::string& reason);
// True when `path` lies inside `root`, both taken canonically, compared case-sensitively.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// ---- preferences -------------------------------------------------------------------------------
quibex_json::Value get_preferences(const StateHandle& h);
void set_import_settings(const StateHandle& h, bool auto_fades, float fade_in, float fade_out, bool auto_normalize,
                         const std::string& method);
void set_import_copy_mode(const StateHandle& h, const std::string& mode);
void set_non_wav_import_action(const StateHandle& h, const std::string& action);
void set_truncate_button_names(const StateHandle& h, bool on);
void set_streamdeck_text_effect(const StateHandle& h, const std::string& effect);
void set_streamdeck_exit_logo(const StateHandle& h, std::optional<std::string> path);
void set_timecode_preferences(const StateHandle& h, const std::string& source, std::int32_t offset, bool fallback,
                              const std::string& color, float frame_rate);
void set_timecode_device_config(const StateHandle& h, std::optional<std::string> ltc_device,
                                const std::string& ltc_mode, std::optional<std::string> mtc_port);
Outcome<std::string> set_app_data_dir(const StateHandle& h, const std::string& folder);

// ---- status ------------------------------------------------------------------------------------
quibex_json::Value get_ai_split_status(const StateHandle& h);
quibex_json::Value get_conversion_status(const StateHandle& h);
std::pair<bool, bool> get_streamdeck_status(const StateHandle& h);

// ---- lock-out ----------------------------------------------------------------------------------
// Sets the show's lock-out mode and its stored setting together, then saves.
void set_lock_out_mode(const StateHandle& h, quibex_core::global_settings::LockOutMode mode);

// ---- clip editor preview -----------------------------------------------------------------------
quibex_json::Value get_editor_preview_status(const StateHandle& h);
void set_editor_preview_draft(const StateHandle& h, std::size_t slot, std::optional<float> in_secs,
                              std::optional<float> out_secs, std::optional<float> loop_start,
                              std::optional<float> loop_end, float start_secs);
void clear_editor_preview_draft(const StateHandle& h, std::size_t slot);
void stop_editor_preview_for_button(const StateHandle& h, std::size_t slot);
// Starts, restarts (a finished preview) or stops the slot's preview so that it plays as wanted.
void set_editor_preview_playing(const StateHandle& h, std::size_t slot, bool playing);
enum class PreviewBoundaryKind : std::uint8_t { Loop = 0, Skip = 1 };
// Auditions one loop or skip join: the lead-in (lead_in_start..boundary), then the lead-out
// (jump_target..lead_out_end). The same kind asked for again while it plays stops it.
void play_editor_preview_boundary(const StateHandle& h, std::size_t slot, float lead_in_start, float boundary,
                                  float jump_target, float lead_out_end, PreviewBoundaryKind kind);
// Replaces the markers of `kind` in the list by one marker at `time_secs`, or by none.
void sync_editor_marker(std::vector<quibex_core::button::PlaybackMarker>& markers, quibex_core::button::MarkerKind kind,
                        const std::string& id, const std::string& label, std::optional<float> time_secs);

// ---- media -------------------------------------------------------------------------------------
void queue_conversion(const StateHandle& h, const Services& sv, std::size_t slot, const std::string& source);
quibex_json::Value get_missing_media(const StateHandle& h);
// Shows the file's folder in the desktop's file manager. {"revealed":true} when the opener
// started (and did not fail within two seconds); {"revealed":false,"path":<absolute path>}
// when there is none or it failed, for the page to show the path instead.
quibex_json::Value reveal_file(const Services& sv, const std::string& path);

// ---- devices -----------------------------------------------------------------------------------
quibex_json::Value get_device_config(const StateHandle& h);

// One entry of the device selects: the name the settings store, the host's display name, the
// largest output channel count when known, and whether it is the system's default output.
struct DeviceInfo {
    std::string name;
    std::string host_name;
    std::optional<std::uint16_t> max_channels;
    bool is_default = false;
};
// A configured device that is not there now, with the role it is configured for.
struct MissingDevice {
    std::string label;
    std::string name;
};
std::string format_host_name(std::string_view host_id);
// Output devices plus the open multi-channel group devices; by host name, then name.
std::vector<DeviceInfo> get_audio_devices(const StateHandle& h);
// Output devices only, by name.
std::vector<DeviceInfo> get_multichannel_devices(quibex_core::audio_backend::AudioHost& host);
// Input devices, by host name, then name; never a channel count or a default mark.
std::vector<DeviceInfo> get_audio_input_devices(quibex_core::audio_backend::AudioHost& host);
// The device paths of the ttys that have a device behind them; empty when the folder cannot be read.
std::vector<std::string> get_serial_ports(const std::filesystem::path& tty_class = "/sys/class/tty");
void set_audio_backend(const StateHandle& h, const std::string& mode, std::optional<std::string> device);
void set_cart_asio_channel_offset(const StateHandle& h, std::size_t output, std::uint64_t offset);
std::vector<MissingDevice> check_missing_devices(const StateHandle& h, const Services& sv);
quibex_json::Value to_json(const DeviceInfo& d);
quibex_json::Value to_json(const MissingDevice& d);

// ---- recording and MIDI learn -------------------------------------------------------------------
// Arms a recorder for an empty slot (an input device given replaces the stored one).
Done start_recording_monitor(const StateHandle& h, const Services& sv, std::size_t slot,
                             std::optional<std::string> input_device);
void cancel_recording(const StateHandle& h);
// The record dialog's Record and Stop & Save: a command to the armed recorder's thread.
Done start_recording(const StateHandle& h);
Done stop_recording(const StateHandle& h);
float get_record_input_gain(const StateHandle& h);
bool get_record_count_in(const StateHandle& h);
// Stored (gain clamped to 0..2; a non-finite one refused) and handed to a running recorder
// at once; both save.
Done set_record_input_gain(const StateHandle& h, float gain);
void set_record_count_in(const StateHandle& h, bool on);
void clear_recording_error(const StateHandle& h);
std::optional<std::string> get_record_input_device(const StateHandle& h);
Done start_midi_learn_button(const StateHandle& h, std::size_t slot);
void cancel_midi_learn_rebind(const StateHandle& h);
void cancel_midi_learn(const StateHandle& h);
void set_midi_mappings(const StateHandle& h, std::vector<quibex_core::midi::MidiMapping> mappings);
Done confirm_midi_learn_rebind(const StateHandle& h);

// ---- the Stream Deck vendor's desktop application ---------------------------------------------------
// The application holds the decks while it runs (process name "Stream Deck"). On Linux there
// is no scripting host: asking it to quit is SIGTERM, killing it SIGKILL, both through pkill.
namespace kill_elgato {
// Runs a program from an argument vector (looked up on PATH, never through a shell) with its
// output discarded, and waits for it: its exit status, or none when it could not be started
// or did not exit by itself.
using ProcessRunner = std::function<std::optional<int>(const std::vector<std::string>& argv)>;
std::optional<int> run_process(const std::vector<std::string>& argv);
// What the steps run and how they sleep; the defaults are the real ones.
struct Platform {
    ProcessRunner run = run_process;
    std::function<void(std::chrono::milliseconds)> sleep;  // absent: the thread sleeps
};
// pgrep -x "Stream Deck" exits with 0; a pgrep that cannot start means not running.
bool elgato_still_running(const Platform& p = Platform{});
// Checks, then up to five times sleeps 200 ms and checks again; true once it has gone.
bool wait_for_exit(const Platform& p = Platform{});
// The command: ask to quit, wait, kill when needed; true when the application is gone, and
// then the notice is cleared and held back for 10 seconds.
bool kill_elgato(const StateHandle& h, const Platform& p = Platform{});
}  // namespace kill_elgato

// ---- clip editor and trigger-tab reads -----------------------------------------------------------
// The UI runs these as the one-job reads of combined_commands.hpp.
// Cues and mappings that fire this slot, enabled or not, in the project's order.
std::vector<quibex_core::button::TimecodeCue> get_button_timecode_cues(const StateHandle& h, std::size_t slot);
std::vector<quibex_core::midi::MidiMapping> get_button_midi_mappings(const StateHandle& h, std::size_t slot);
std::vector<quibex_core::midi::MidiMapping> get_midi_mappings(const StateHandle& h);
std::vector<std::pair<std::uint32_t, std::string>> get_playlist_options(const StateHandle& h);
std::vector<std::pair<std::string, std::string>> get_gang_options(const StateHandle& h);
// Event references the slots' rules target, first occurrence first, then "EVN:000".
std::vector<std::string> get_event_ref_options(const StateHandle& h);

// ---- normalise and waveform ----------------------------------------------------------------------
struct Levels {
    float peak_db = 0.0f;
    float rms_db = 0.0f;
};
// Decodes the whole file; -96 dB stands for silence.
std::variant<Levels, Error> measure_levels(const std::string& path);
struct NormalizeGainResult {
    std::string method;  // "Peak" or "Rms"
    std::string message;
    float gain = 1.0f;
    float peak_db = 0.0f;
    float rms_db = 0.0f;
    float target_db = 0.0f;
};
// Measures with the lock released, then stores the gain, moves playing instances and saves.
Outcome<NormalizeGainResult> normalize_button_gain(const StateHandle& h, std::size_t slot,
                                                   std::optional<std::string> method);
// The slot's peaks: through the peak cache when the clip's length is known, else decoded.
Outcome<std::vector<float>> get_button_waveform(const StateHandle& h, std::size_t slot, std::size_t bins);
quibex_json::Value to_json(const NormalizeGainResult& r);

// ---- durations and media presence ------------------------------------------------------------------
// The length that decodes (the playability probe's: first and last second decoded, never the
// whole file); none when the file cannot play.
std::optional<std::chrono::nanoseconds> probe_duration(const std::filesystem::path& path);
// Measures media without a valid cached length; fills the cache and slots without a length.
void scan_missing_durations(const StateHandle& h, const Services& sv);
// Replaces the missing-media set; a sweep that finds another running returns at once.
void refresh_media_presence(const StateHandle& h, const Services& sv);
bool media_presence_sweep_active();
// The two above in sequence on the action runner, after the show's media changed.
void start_media_follow_up(const StateHandle& h, const Services& sv);

// ---- registration ------------------------------------------------------------------------------
// Adds every command of this layer to the registry, each under its name, callable with a JSON
// object of arguments.
void register_commands(Registry& registry, StateHandle handle, Services services);

}  // namespace velko_quibex::commands
