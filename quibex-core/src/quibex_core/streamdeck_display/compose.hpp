#pragma once

// What every deck key shows: the slot's tile, name, time, indicators, output letter, state
// ring and page mark, turned to the deck's mounting. The values of a page are copied out of
// the show state under its lock (`gather_deck_page`); the pictures are drawn afterwards,
// without the lock (`render_deck_page`).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/gang.hpp"
#include "quibex_core/button/sound_button.hpp"
#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_core/midi.hpp"
#include "quibex_core/playback/active_cart.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/keymap.hpp"
#include "quibex_core/streamdeck/models.hpp"
#include "quibex_core/streamdeck/monitor.hpp"
#include "quibex_core/streamdeck_display/draw.hpp"
#include "quibex_core/streamdeck_display/fonts.hpp"

namespace quibex_core::state {
struct AppState;
}

namespace quibex_core::streamdeck_display {

struct KeyValues {
    std::size_t position = 0;
    button::ButtonFunction function = button::ButtonFunction::Clip;
    bool playing = false;
    std::optional<std::chrono::nanoseconds> remaining;
    std::optional<std::pair<std::size_t, std::size_t>> playlist_position;  // (n, m)
    std::string name;
    Rgb colour;
    bool assigned = false;
    std::optional<std::chrono::nanoseconds> duration;
    std::optional<std::uint64_t> output;
    bool quick_fire = false;
    bool is_protected = false;
    bool in_playlist = false;
    bool has_loop = false;
    bool timecode_trigger = false;
    bool midi_note = false;
};

struct DeckPageView {
    streamdeck::DeckKind kind = streamdeck::DeckKind::Original;
    std::size_t page = 0;
    std::size_t page_count = 1;
    streamdeck::PageGrid grid;
    TextEffect effect = TextEffect::Scroll;
    std::uint16_t animation_ms = 800;
    std::uint16_t orientation = 0;
    bool show_page_marks = true;
    std::uint8_t time_resolution = 0;
    std::vector<KeyValues> keys;  // in position order; stops at the last slot
};

// What a page is drawn from: the show's slots and settings, live or as stored.
struct PageSource {
    const std::vector<button::SoundButton>* buttons = nullptr;
    const std::vector<playlist::PlaylistData>* playlists = nullptr;
    const std::vector<button::GangData>* gangs = nullptr;
    const std::vector<button::TimecodeCue>* cues = nullptr;
    const std::vector<midi::MidiMapping>* mappings = nullptr;
    // The playing instances (none for a stored project).
    const std::vector<playback::ActiveCart>* cart_a = nullptr;
    const std::vector<std::vector<playback::ActiveCart>>* exclusive = nullptr;
    bool gang_colour = false;
    layout::Layout layout = layout::Layout::Desktop;
    std::size_t custom_cols = 6;
    std::size_t custom_rows = 3;
    std::string text_effect;
    std::uint16_t animation_ms = 800;
    std::uint16_t orientation = 0;
    bool show_page_marks = true;
    std::uint8_t time_resolution = 0;
};

DeckPageView gather_page(const PageSource& src, streamdeck::DeckKind kind, std::size_t page);

// Key side by model: 80 for the Minis, 96 for the XLs, 72 otherwise.
int key_side(streamdeck::DeckKind kind);

// Under the show-state lock: copies what the deck's page shows.
DeckPageView gather_deck_page(const state::AppState& s, streamdeck::DeckKind kind, std::size_t page);
// Without the lock: draws every key of the page.
std::vector<streamdeck::SetImage> render_deck_page(const DeckPageView& view, const Fonts& fonts, double now_ms);
// One key's picture before turning (for tests and the probe).
RgbImage render_key(const DeckPageView& view, const KeyValues& key, const Fonts& fonts, double now_ms);

// What one key's picture depends on at `now_ms`: equal signatures draw equal pictures.
std::string key_signature(const DeckPageView& view, const KeyValues& key, const Fonts& fonts, double now_ms);

// One deck's pictures as last handed out: a page pass draws and returns only the keys whose
// picture changed, so an unchanged key is neither drawn nor sent again.
class DeckPictures {
public:
    std::vector<streamdeck::SetImage> changed(const DeckPageView& view, const Fonts& fonts, double now_ms);
    // After the deck was reset or its monitor restarted: every key is sent again.
    void forget();

private:
    std::map<std::uint8_t, std::string> sent_;  // key index -> signature
};

// The exit-logo tiles of a deck: the image file (else the built-in logo) fitted into the
// active layout's panel, turned, cut into key tiles.
std::vector<streamdeck::SetImage> compose_exit_logo_tiles(streamdeck::DeckKind kind,
                                                          const std::optional<std::string>& logo_path,
                                                          layout::Layout active, std::uint16_t orientation);

}  // namespace quibex_core::streamdeck_display
