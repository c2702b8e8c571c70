#pragma once

// The read-only records the views, the remote servers and the Stream Deck see of the show:
// one slot (ButtonInfo), the open project (SessionInfo) and one playing instance or idle
// output (CartStatusInfo). Each is a plain value copied out of the locked state; it holds no
// reference into it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/button/gang.hpp"
#include "quibex_core/button/pre_post.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/state/app_state.hpp"

namespace velko_quibex::commands {

using quibex_core::state::AppState;
using quibex_core::state::StateHandle;
using Rgb = std::array<std::uint8_t, 3>;

struct ButtonInfo {
    std::size_t index = 0;
    std::string clip_ref;
    std::optional<std::string> event_ref;
    std::string name;
    std::optional<std::string> file_path;
    std::string button_function;
    Rgb color{};
    std::optional<std::string> custom_color_hex;
    std::optional<Rgb> gradient_end_color;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
    std::optional<std::string> shortcut;
    float gain = 1.0f;
    float speed = 1.0f;
    std::optional<float> duration_secs;
    std::optional<std::size_t> output_letter;
    std::optional<std::size_t> output_number;
    std::optional<std::size_t> stop_output_letter;
    std::string retrigger_mode;
    std::optional<std::uint32_t> playlist_id;
    std::optional<std::size_t> playlist_track_count;
    bool has_loop = false;
    bool quick_fire = false;
    bool has_timecode_trigger = false;
    std::optional<std::string> gang_id;
    std::optional<std::string> fire_gang_id;
    std::optional<std::string> stop_gang_id;
    std::optional<std::string> stem_label;
    bool reserved_for_stem = false;
    bool reserved_for_conversion = false;
    quibex_core::button::PrePostActions pre_post_actions;
    std::optional<std::string> midi_note_label;
    bool has_midi_mapping = false;
    bool is_previewing = false;
    bool protected_from_stop_all = false;
    bool media_missing = false;

    // Field by field; a NaN never equals itself, so such a record is always a change.
    bool operator==(const ButtonInfo&) const = default;
};

struct CustomLayoutInfo {
    std::string name;
    std::size_t cols = 0;
    std::size_t rows = 0;

    bool operator==(const CustomLayoutInfo&) const = default;
};

struct SessionInfo {
    std::int64_t project_id = 0;
    std::string project_ref;
    std::string project_name;
    std::size_t current_page = 0;
    std::size_t total_pages = 1;
    std::size_t buttons_per_page = 1;
    std::size_t total_clips = 0;
    std::string layout;
    std::size_t custom_layout_cols = 0;
    std::size_t custom_layout_rows = 0;
    std::vector<CustomLayoutInfo> custom_layouts;
    std::size_t active_custom_layout = 0;
    std::string ui_orientation;
    bool monitor_is_portrait = false;
    std::string cart_mode;
    std::string output_count;
    std::vector<bool> output_exclusive;
    std::vector<std::string> output_exclusive_mode;
    bool show_cart_strip = false;
    bool clips_fill_area = false;
    bool show_grid_lines = false;
    bool require_output_assignment = false;
    bool single_output_quick_fire_all = false;
    bool single_output_one_at_a_time = false;
    float master_volume = 1.0f;
    std::vector<quibex_core::playlist::PlaylistData> playlists;
    std::vector<quibex_core::button::GangData> gangs;
    std::string timecode_display;
    std::string timecode_source;
    std::string timecode_effective_source;
    std::string timecode_color_hex;
    bool timecode_faulty = false;
    bool ltc_locked = false;
    bool gang_members_use_gang_color = false;

    bool operator==(const SessionInfo&) const = default;
};

struct CartStatusInfo {
    std::string letter;
    bool is_active = false;
    bool is_iding = false;
    std::optional<std::size_t> button_index;
    std::string button_name;
    Rgb color{38, 38, 58};
    float elapsed_secs = 0.0f;
    std::optional<float> duration_secs;
    std::optional<float> remaining_secs;
    bool is_warning = false;
    bool is_paused = false;
    bool in_loop = false;
    std::string phase_label;
    std::optional<float> phase_countdown_secs;
    bool is_playlist = false;
    std::optional<std::string> playlist_name;
    std::optional<std::size_t> track_number;
    std::optional<std::size_t> track_total;
    std::optional<std::string> current_track_name;
    std::optional<float> playlist_remaining_secs;
    std::optional<std::string> loop_label;
    std::size_t stack_count = 0;
    std::string description;
    std::optional<std::string> gang_id;
    std::optional<std::string> fire_gang_id;
    std::optional<std::string> stop_gang_id;
    std::optional<std::size_t> stop_output_letter;

    // Field by field; a NaN never equals itself, so such a record is always a change.
    bool operator==(const CartStatusInfo&) const = default;
};

// ---- slots ----------------------------------------------------------------------------------
// `index` must be below the slot count.
ButtonInfo button_to_info(const AppState& s, std::size_t index);
// Keys per page of the state's layout (a custom product saturates; 0 counts as 1).
std::size_t page_size(const AppState& s);
std::vector<ButtonInfo> build_buttons(const AppState& s);
std::vector<ButtonInfo> get_buttons(const StateHandle& h);

// ---- the project summary ----------------------------------------------------------------------
// Not const: the project number comes from a query on the state's connection.
SessionInfo state_to_session_info(AppState& s);
SessionInfo get_session_info(const StateHandle& h);
std::string format_timecode(std::uint64_t hundredths);
// The summary's clock fields (the time, its source and whether it is faulty): the only part
// that the engine pass changes by itself.
void set_timecode_info(SessionInfo& info, const AppState& s);

// ---- carts ----------------------------------------------------------------------------------
std::vector<std::string> cart_letters(bool single_output, std::size_t output_count);
CartStatusInfo empty_cart(const std::string& letter, const AppState& s);
CartStatusInfo cart_to_status(AppState& s, const std::string& letter, const quibex_core::playback::ActiveCart& cart);
std::vector<CartStatusInfo> build_cart_status(AppState& s);
std::vector<CartStatusInfo> build_all_active_carts(AppState& s);
std::vector<CartStatusInfo> get_cart_status(const StateHandle& h);
std::vector<CartStatusInfo> get_all_active_carts(const StateHandle& h);

// ---- JSON forms: objects with their keys in ascending byte order ------------------------------
quibex_json::Value to_json(const ButtonInfo& info);
quibex_json::Value to_json(const SessionInfo& info);
quibex_json::Value to_json(const CartStatusInfo& info);
quibex_json::Value to_json(const quibex_core::button::GangData& gang);
quibex_json::Value to_json(const quibex_core::playlist::PlaylistData& playlist);
quibex_json::Value to_json(const quibex_core::button::PrePostActions& actions);
// The same text as `to_json(record).dump()`, written straight from the record (no document in
// between): what the servers send for the records they are asked for most.
void write_json(quibex_json::Writer& w, const ButtonInfo& info);
void write_json(quibex_json::Writer& w, const SessionInfo& info);
void write_json(quibex_json::Writer& w, const CartStatusInfo& info);

// Helpers shared by the other record writers.
quibex_json::Value f32_value(float v);  // the nearest double; null when not finite
quibex_json::Value sorted_keys(quibex_json::Value v);
std::string lossy_text(const std::filesystem::path& p);  // invalid UTF-8 becomes U+FFFD

}  // namespace velko_quibex::commands
