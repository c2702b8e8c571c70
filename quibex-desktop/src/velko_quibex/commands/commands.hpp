#pragma once

// The plain command functions through which every view, the remote servers and the Stream
// Deck reach the show. Each locks the shared state for its one operation (a few twice,
// briefly) and answers with a record, nothing, or an error text shown to the user as it
// stands. The non-blocking ones hand their operation to the action runner and return at once.
//
// This header brings in every group. The groups with a header of their own (playback, triggers
// by reference, slot edits, action slots, layout, playlists and gangs, projects) are included
// below; the others are declared here.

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
#include "velko_quibex/commands/command_base.hpp"
#include "velko_quibex/commands/playback_commands.hpp"
#include "velko_quibex/commands/trigger_commands.hpp"
#include "velko_quibex/commands/slot_edit_commands.hpp"
#include "velko_quibex/commands/action_slot_commands.hpp"
#include "velko_quibex/commands/layout_commands.hpp"
#include "velko_quibex/commands/playlist_gang_commands.hpp"
#include "velko_quibex/commands/project_commands.hpp"

namespace velko_quibex::commands {

// ---- clip grid edits (grid_commands.cpp) -------------------------------------------------------
// Exchanges two slots whole and moves their playing instances with them; false when nothing
// changed (an index out of range, the same slot, a reserved slot). A playlist that would land on
// a Stream Deck page-turn key is refused with kPlaylistOnPageTurn.
Outcome<bool> swap_buttons(const StateHandle& h, std::size_t a, std::size_t b);
// What a playlist dropped, pasted or assigned onto a Stream Deck page-turn key is told.
inline constexpr const char* kPlaylistOnPageTurn = "Playlists cannot be placed on Stream Deck page-turn buttons";
// Puts a copy of the source slot's whole record (its function included) into the target slot;
// a playlist is never copied onto a Stream Deck page-turn key.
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
// The main mix's stream opened again with the stored buffer size: the global device by name,
// or the default device when it has none or cannot be opened. Under the lock.
std::optional<quibex_core::audio_backend::OutputStreamPtr> open_main(AppState& s);
// Ends every playing clip at once, without fades or audit entries (a routing change takes
// their mixers away). Under the lock.
void stop_all_playing(AppState& s);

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
// Throws the recorder away and frees its slot. With a slot given, only a recorder for that slot:
// a page closing its dialog never ends a recorder another page armed for another slot.
void cancel_recording(const StateHandle& h, std::optional<std::size_t> slot = std::nullopt);
// The record dialog's input change: in one hold of the lock the armed recorder of the slot
// is ended and a new one armed on the input (a given name replaces the stored one), so no view
// ever sees the slot without its recorder, and no recorder is left behind. Refused once a
// count-in or a recording has begun. When the new one cannot start, none is left and the slot
// is free again.
Done switch_recording_input(const StateHandle& h, const Services& sv, std::size_t slot,
                            std::optional<std::string> input_device);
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
// True when the sweep changed the set of missing files.
bool refresh_media_presence(const StateHandle& h, const Services& sv);
bool media_presence_sweep_active();
// The two above in sequence on the action runner, after the show's media changed.
void start_media_follow_up(const StateHandle& h, const Services& sv);

// ---- registration ------------------------------------------------------------------------------
// Adds every command of this layer to the registry, each under its name, callable with a JSON
// object of arguments.
void register_commands(Registry& registry, StateHandle handle, Services services);

}  // namespace velko_quibex::commands
