/*
 * Composes the pictures for a deck's keys from the show state. gather_deck_page points a
 * PageSource at the state, gather_page turns one page of slots into a DeckPageView, and render_key
 * draws a key from that view, the fonts and a time. DeckPictures::changed compares each key's
 * key_signature with the last one recorded and renders only on a difference, so whatever changes
 * the drawing in render_key must also enter key_signature. compose_exit_logo_tiles stands apart:
 * it fits one logo to the whole panel and cuts it into key-sized tiles.
 */
#include "quibex_core/streamdeck_display/compose.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>

#include "quibex_core/duration_format.hpp"
#include "quibex_core/midi.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::streamdeck_display {

using button::ButtonFunction;
using streamdeck::DeckKind;

// The side in pixels a key is composed at, from which geometry scales the rest. A kind without its
// own case, a newly added one included, gets 72.
int key_side(DeckKind kind) {
    switch (kind) {
        case DeckKind::Mini:
        case DeckKind::MiniMk2:
        case DeckKind::MiniDiscord:
        case DeckKind::MiniMk2Module: return 80;
        case DeckKind::Xl:
        case DeckKind::XlV2:
        case DeckKind::XlV2Module: return 96;
        default: return 72;
    }
}

namespace {

Rgb rgb(const button::Rgb& c) { return Rgb{c[0], c[1], c[2]}; }

// The first playing instance of the slot whose remaining time is known.
const playback::ActiveCart* playing_instance(const PageSource& s, std::size_t slot) {
    // An instance with no known remaining time is passed over, so its slot is drawn as not
    // playing. gather_key relies on this when it dereferences time_remaining(). cart_a is searched
    // first and wins if a slot plays in both places.
    auto known = [&](const playback::ActiveCart& c) { return c.button_idx == slot && c.state.time_remaining(); };
    if (s.cart_a)
        for (const auto& c : *s.cart_a)
            if (known(c)) return &c;
    if (s.exclusive)
        for (const auto& list : *s.exclusive)
            for (const auto& c : list)
                if (known(c)) return &c;
    return nullptr;
}

// Needs slot to be below the button count and buttons, cues and mappings to be set. playlists and
// gangs are read only for a button that refers to one, while cart_a and exclusive may be null.
KeyValues gather_key(const PageSource& s, std::size_t slot, std::size_t position) {
    const auto& b = (*s.buttons)[slot];
    KeyValues k;
    k.position = position;
    k.function = b.button_function;
    if (const auto* inst = playing_instance(s, slot)) {
        k.playing = true;
        k.remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*inst->state.time_remaining());
        if (inst->playlist) {
            // The pointer form of any_cast gives null for another type, and the key is then drawn
            // like a plain clip. The index counts from zero: current_index 2 in an order of 7
            // shows as 3/7.
            if (const auto* rt = std::any_cast<playlist::PlaylistRuntimeState>(&*inst->playlist))
                k.playlist_position = std::pair{rt->current_index + 1, rt->play_order.size()};
        }
    }
    k.name = b.name;
    // The button's own name wins; the playlist's name only fills an empty one. If the playlist is
    // not found the name stays empty, and render_key then draws no text.
    if (k.name.empty() && b.playlist_id) {
        for (const auto& p : *s.playlists)
            if (p.id == *b.playlist_id) {
                k.name = p.name;
                break;
            }
    }
    k.colour = rgb(b.color);
    // The gang's colour replaces the button's own only for clips and only with the setting on. An
    // id that matches no gang leaves the button's colour in place.
    if (b.button_function == ButtonFunction::Clip && s.gang_colour && b.gang_id) {
        for (const auto& g : *s.gangs)
            if (g.id == *b.gang_id) {
                k.colour = rgb(g.color);
                break;
            }
    }
    // A button with any function other than Clip counts as assigned by itself; a clip needs a file
    // or a playlist.
    k.assigned = b.button_function != ButtonFunction::Clip || b.file_path || b.playlist_id;
    k.duration = b.duration;
    k.output = b.button_function == ButtonFunction::StopOutput ? b.stop_output_letter : b.output_letter;
    k.quick_fire = b.quick_fire;
    k.is_protected = b.protected_from_stop_all;
    k.in_playlist = b.playlist_id.has_value();
    if (b.editor_metadata)
        k.has_loop = std::any_of(b.editor_metadata->loop_blocks.begin(), b.editor_metadata->loop_blocks.end(),
                                 [](const auto& l) { return l.end_secs > l.start_secs; });
    // An enabled cue marks the key if it fires this very button or the gang the button belongs to.
    // A button without a gang can only match the first way.
    for (const auto& cue : *s.cues) {
        if (!cue.enabled) continue;
        if (const auto* f = std::get_if<button::TimecodeCueAction::FireButton>(&cue.action.value))
            k.timecode_trigger = k.timecode_trigger || f->button_idx == slot;
        if (const auto* g = std::get_if<button::TimecodeCueAction::FireGang>(&cue.action.value))
            k.timecode_trigger = k.timecode_trigger || (b.gang_id && g->gang_id == *b.gang_id);
    }
    for (const auto& m : *s.mappings) {
        if (!m.enabled || m.filter.kind != midi::MidiMessageKind::NoteOn) continue;
        if (const auto* f = std::get_if<midi::MidiMappingAction::FireButton>(&m.action.value))
            k.midi_note = k.midi_note || f->button_idx == slot;
    }
    return k;
}

// Lengths in pixels derived from the key side S. i is the inset of the tile on each side, N the
// tile's side, R the corner radius of the ring and of the finished key. F1 and F2 size the
// two-line stop texts, F3 a name and F4 the time below it, F5 a playing playlist's name and the
// output letter, F6 that playlist's position and time, F7 the indicator icons.
struct Geometry {
    int S, i, N, R, tile_radius;
    float F1, F2, F3, F4, F5, F6, F7;
};

// For S = 72: i = 4, N = 64, R = lround(7.92) = 8, tile_radius = 4, F1 = 20.16 and F3 = 18. The
// lower limits on the F sizes do not come into play at 72, 80 or 96 pixels, only below about 62.
Geometry geometry(int S) {
    Geometry g{};
    const float s = static_cast<float>(S);
    g.S = S;
    g.i = S / 16;
    g.N = S - 2 * g.i;
    g.R = static_cast<int>(std::lround(0.11f * s));
    g.tile_radius = g.R - g.i < 3 ? 2 : g.R - g.i;
    g.F1 = std::max(0.28f * s, 17.0f);
    g.F2 = std::max(0.24f * s, 15.0f);
    g.F3 = std::max(0.25f * s, 14.0f);
    g.F4 = 0.8f * g.F3;
    g.F5 = std::max(0.2f * s, 12.0f);
    g.F6 = std::max(0.17f * s, 10.0f);
    g.F7 = std::max(0.16f * s, 10.0f);
    return g;
}

constexpr Rgb kEmptyTile{0x1E, 0x1E, 0x23};
constexpr Rgb kStopStart{0xD6, 0x4E, 0x4E};
constexpr Rgb kStopEnd{0x9C, 0x22, 0x22};
constexpr Rgb kStopText{0xFF, 0xF5, 0xF5};
constexpr Rgb kStopRing{0xF8, 0x71, 0x71};
constexpr Rgb kPageMark{0xD0, 0x5D, 0x28};

// t = 0 gives a and t = 1 gives b: from 0xD6 (214) to 0x9C (156) at 0.5 the result is 214 - 29 =
// 185.
std::uint8_t lerp(std::uint8_t a, std::uint8_t b, float t) {
    return static_cast<std::uint8_t>(std::clamp<long>(a + std::lround(t * (static_cast<int>(b) - a)), 0, 255));
}

Rgb lighter(Rgb c) {
    auto up = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(v + 38, 255)); };
    return Rgb{up(c.r), up(c.g), up(c.b)};
}

RgbImage fill_tile(const KeyValues& k, int N) {
    RgbImage t = RgbImage::filled(N, N, kEmptyTile);
    switch (k.function) {
        case ButtonFunction::StopAll:
        case ButtonFunction::StopOutput: {
            // Sine and cosine of 20 degrees. q grows mostly downwards and a little to the right,
            // so the gradient starts in the top left corner and ends in the bottom right. The
            // first pass finds the range of q, the second colours by it.
            const float sn = 0.3420202f, cs = 0.9396926f;
            float qmin = 1e30f, qmax = -1e30f;
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const float q = x * sn - (N - 1 - y) * cs;
                    qmin = std::min(qmin, q);
                    qmax = std::max(qmax, q);
                }
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const float q = x * sn - (N - 1 - y) * cs;
                    // Dividing by 0.58 makes the end colour arrive after 58 % of the range and
                    // stay flat from there. The lower limit of 1 avoids a division by zero on a
                    // one-pixel tile.
                    const float tt = std::clamp((q - qmin) / std::max(qmax - qmin, 1.0f) / 0.58f, 0.0f, 1.0f);
                    t.set(x, y, Rgb{lerp(kStopStart.r, kStopEnd.r, tt), lerp(kStopStart.g, kStopEnd.g, tt),
                                    lerp(kStopStart.b, kStopEnd.b, tt)});
                }
            break;
        }
        case ButtonFunction::StopGang:
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    // A hard diagonal split, not a gradient: pixels with x + y below N - 1 are
                    // red, the diagonal itself and everything past it take the gang's colour.
                    const float tt = std::min(static_cast<float>(x + y) / std::max(2 * N - 2, 1), 1.0f);
                    t.set(x, y, tt < 0.5f ? kStopStart : k.colour);
                }
            break;
        case ButtonFunction::FireGang: {
            // The far end of the gradient has 65 % of each channel, so 200 becomes 130. Because
            // the divisor is 2 * N, the last pixel of a 64-pixel tile stops at 126/128, just short
            // of that end.
            auto dark = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v * 0.65f), 0, 255)); };
            const Rgb end{dark(k.colour.r), dark(k.colour.g), dark(k.colour.b)};
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const float tt = std::min(static_cast<float>(x + y) / static_cast<float>(2 * N), 1.0f);
                    t.set(x, y, Rgb{lerp(k.colour.r, end.r, tt), lerp(k.colour.g, end.g, tt), lerp(k.colour.b, end.b, tt)});
                }
            break;
        }
        default:
            if (k.playing || k.assigned) t = RgbImage::filled(N, N, k.colour);
            break;
    }
    return t;
}

void place(RgbImage& canvas, const RgbImage& tile, int ox, int oy) {
    for (int y = 0; y < tile.height; ++y)
        for (int x = 0; x < tile.width; ++x) canvas.set(ox + x, oy + y, tile.at(x, y));
}

// Text too wide to centre starts at x = 2, so its beginning stays visible and its end runs off.
// With S = 72, a width of 40 gives x = 16 and a width of 80 gives -4, hence 2.
int centred_x(const Font& f, std::string_view t, float scale, int S) {
    const int x = (S - f.measure(t, scale)) / 2;
    return x < 3 ? 2 : x;
}

// Boldness comes from drawing the text three times: in place, one pixel to the right and one pixel
// down.
void bold_centred(RgbImage& img, const Font& f, std::string_view t, float scale, int y, int S, Rgb c) {
    const int x = centred_x(f, t, scale, S);
    f.draw(img, c, x, y, scale, scale, t);
    f.draw(img, c, x + 1, y, scale, scale, t);
    f.draw(img, c, x, y + 1, scale, scale, t);
}

// Centres two lines of height F with a gap of 8 % of F between them. For F = 20.16 and S = 72 the
// gap is 1.61, and the lines start at 15 and 36 after truncation.
std::pair<int, int> stop_lines(float F, int S) {
    const float g = std::max(0.08f * F, 1.0f);
    const float y1 = (static_cast<float>(S) - (2 * F + g)) / 2;
    const float y2 = y1 + F + g;
    return {std::max(static_cast<int>(y1), 0), std::max(static_cast<int>(y2), 0)};
}

std::string format_time(std::chrono::nanoseconds d, std::uint8_t resolution) {
    const auto ns = std::max<std::int64_t>(d.count(), 0);
    const std::uint64_t ms = static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 +
                             static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
    return format_duration_millis_with_resolution(ms, resolution);
}

Rgb letter_colour(char32_t letter) {
    static constexpr Rgb kColours[12] = {{0xE6, 0x52, 0x52}, {0x50, 0xD2, 0x50}, {0x50, 0x8C, 0xF0}, {0x46, 0xC3, 0xD7},
                                         {0xE6, 0x50, 0xE6}, {0xF0, 0xE6, 0x00}, {0xA8, 0x55, 0xF7}, {0xEC, 0x48, 0x99},
                                         {0x14, 0xB8, 0xA6}, {0xF9, 0x73, 0x16}, {0x84, 0xCC, 0x16}, {0x06, 0xB6, 0xD4}};
    if (letter >= U'A' && letter <= U'L') return kColours[letter - U'A'];
    return Rgb{0x80, 0x80, 0x80};
}

// The signed distance of pixel (x, y) from the rounded square of inset i, side N, radius R.
float outline_distance(int x, int y, int i, int N, int R) {
    const float r = static_cast<float>(R);
    const float u = static_cast<float>(x - i), v = static_cast<float>(y - i);
    const float n = static_cast<float>(N);
    // How far the pixel lies beyond the inner square whose sides are R in from the outline; zero
    // within it. With i = 4, N = 64, R = 8, pixel (4, 36) has dx = 8, dy = 0 and distance 0, on
    // the outline, while corner pixel (4, 4) has sqrt(128) - 8 = 3.3, outside.
    const float dx = std::max({r - u, u - (n - 1 - r), 0.0f});
    const float dy = std::max({r - v, v - (n - 1 - r), 0.0f});
    if (dx > 0 || dy > 0) return std::sqrt(dx * dx + dy * dy) - r;
    // Inside the straight part: the distance to the nearest edge, negative.
    return -std::min({u + 0.0f, v + 0.0f, n - 1 - u, n - 1 - v});
}

void blend_pixel(RgbImage& img, int x, int y, Rgb c, float w) {
    const Rgb o = img.at(x, y);
    auto ch = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(b * w + a * (1.0f - w)), 0L, 255L));
    };
    img.set(x, y, Rgb{ch(o.r, c.r), ch(o.g, c.g), ch(o.b, c.b)});
}

void draw_ring(RgbImage& img, const KeyValues& k, const Geometry& g) {
    Rgb ring;
    float a = 0;
    bool glow = false;
    // Picks the ring's colour and its peak strength. Stop and gang functions come first, so a
    // playing state changes the ring only for the remaining functions, where it also adds the
    // glow.
    switch (k.function) {
        case ButtonFunction::StopAll:
        case ButtonFunction::StopOutput: ring = kStopRing; a = 0.62f; break;
        case ButtonFunction::FireGang:
        case ButtonFunction::StopGang: ring = lighter(k.colour); a = 0.55f; break;
        default:
            if (k.playing) {
                ring = k.colour;
                a = 0.75f;
                glow = true;
            } else if (k.assigned) {
                ring = lighter(k.colour);
                a = 0.55f;
            } else {
                ring = kWhite;
                a = 0.09f;
            }
    }
    for (int y = g.i; y <= g.S - g.i - 1; ++y)
        for (int x = g.i; x <= g.S - g.i - 1; ++x) {
            const float d = outline_distance(x, y, g.i, g.N, g.R);
            // The line fades evenly to nothing 0.8 pixels either side of the outline: strength
            // 0.55 at a distance of 0.4 blends with 0.275.
            if (std::fabs(d) < 0.8f) blend_pixel(img, x, y, ring, std::clamp(a * (0.8f - std::fabs(d)) / 0.8f, 0.0f, 1.0f));
            // The glow lies only inside the ring, from 0.45 next to the line down to nothing 4
            // pixels in; at d = -2.4 it is half, 0.225.
            if (glow && d > -4.0f && d < -0.8f) blend_pixel(img, x, y, ring, std::clamp((d + 4.0f) / 3.2f, 0.0f, 1.0f) * 0.45f);
            // Protected keys get a dashed band over the ring. The fraction of (x + y) / 3, counted
            // from the inset, is 0, 0.33 or 0.67, so two diagonals in the key's colour alternate
            // with one in white.
            if (k.is_protected && std::fabs(d) < 1.5f) {
                const float p = static_cast<float>((x - g.i) + (y - g.i)) / 3.0f;
                const float f = p - std::trunc(p);
                if (f < 0.5f)
                    blend_pixel(img, x, y, k.colour, 0.85f);
                else
                    blend_pixel(img, x, y, kWhite, 0.8f);
            }
        }
}

// Draws a right-angled triangle into a lower corner, the right one for the next page and the left
// one for the previous. For a 72-pixel key it is inset by 4, and its rows shrink from 10 pixels at
// the bottom to 1 at the top.
void page_mark(RgbImage& img, bool next) {
    const int M = std::min(img.width, img.height);
    int j = M / 16;
    if (j < 4) j = 3;
    const int T = static_cast<int>(0.14f * static_cast<float>(M));
    for (int r = 0; r < T; ++r) {
        const int y = img.height - j - 1 - r;
        for (int n = 0; n < T - r; ++n) img.set(next ? img.width - j - 1 - n : j + n, y, kPageMark);
    }
    const int R = static_cast<int>(std::lround(0.11f * static_cast<float>(M)));
    clip_to_rounded_rect(img, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(std::max(R - j, 1) + j));
}

}  // namespace

DeckPageView gather_page(const PageSource& s, DeckKind kind, std::size_t page) {
    DeckPageView v;
    v.kind = kind;
    v.page = page;
    v.grid = streamdeck::page_grid(s.layout, s.custom_cols, s.custom_rows);
    const std::size_t count = s.buttons ? s.buttons->size() : 0;
    const std::size_t slots = std::max<std::size_t>(count, 1);
    // Rounds up: 20 slots at 15 per page make 2 pages. With no buttons `slots` is still 1, so
    // there is one page and the count never reaches zero.
    v.page_count = (slots + v.grid.per_page - 1) / v.grid.per_page;
    v.effect = text_effect_from_setting(s.text_effect);
    v.animation_ms = s.animation_ms;
    v.orientation = s.orientation;
    v.show_page_marks = s.show_page_marks;
    v.time_resolution = s.time_resolution;
    const std::size_t positions = v.grid.cols * v.grid.rows;
    // Testing by division also bounds positions * page by count, so the product below cannot
    // overflow. With 30 slots and 15 positions page 2 gets past this test, but the loop stops at
    // slot 30 and the page has no keys.
    if (positions == 0 || page > count / positions) return v;  // past the last slot
    for (std::size_t p = 0; p < positions; ++p) {
        const std::size_t slot = positions * page + p;
        if (slot >= count) break;
        v.keys.push_back(gather_key(s, slot, p));
    }
    return v;
}

// The source holds plain pointers into the state, so the state must stay unchanged until
// gather_page returns.
DeckPageView gather_deck_page(const state::AppState& s, DeckKind kind, std::size_t page) {
    PageSource src;
    src.buttons = &s.buttons;
    src.playlists = &s.playlists;
    src.gangs = &s.gangs;
    src.cues = &s.timecode_cues;
    src.mappings = &s.midi_mappings;
    src.cart_a = &s.cart_a;
    src.exclusive = &s.exclusive_carts;
    src.gang_colour = s.gang_members_use_gang_color;
    src.layout = s.active_layout;
    src.custom_cols = s.custom_layout_cols;
    src.custom_rows = s.custom_layout_rows;
    src.text_effect = s.streamdeck_text_effect;
    src.animation_ms = s.streamdeck_text_animation_ms;
    src.orientation = s.streamdeck_orientation_degrees;
    src.show_page_marks = s.streamdeck_show_page_turn_buttons;
    src.time_resolution = static_cast<std::uint8_t>(s.time_display_resolution);
    return gather_page(src, kind, page);
}

// Everything is drawn upright and turned once at the very end. Later layers cover earlier ones:
// tile, background icon, text, indicator icons, output letter, ring, page mark. fonts.label and
// fonts.time must be set for keys that show text or a time; without fonts.icons the icons are left
// out.
RgbImage render_key(const DeckPageView& v, const KeyValues& k, const Fonts& fonts, double now_ms) {
    const Geometry g = geometry(key_side(v.kind));
    const int S = g.S;
    RgbImage tile = fill_tile(k, g.N);
    apply_rounded_mask(tile, static_cast<std::uint32_t>(g.tile_radius));
    RgbImage canvas = RgbImage::filled(S, S, kBackground);
    place(canvas, tile, g.i, g.i);
    // A key without a name gets only tile, ring and page mark, even if it is a stop key whose text
    // does not use the name.
    if (k.assigned && !k.name.empty()) {
        const Font& label = *fonts.label;
        if (fonts.icons) {
            if (k.function == ButtonFunction::StopAll || k.function == ButtonFunction::StopGang ||
                k.function == ButtonFunction::StopOutput)
                render_action_background_icon(canvas, *fonts.icons, 0xE002);
            else if (k.function == ButtonFunction::FireGang)
                render_action_background_icon(canvas, *fonts.icons, 0xF233);
        }
        const NameRecord rec{k.name, v.effect, v.animation_ms};
        if (k.function == ButtonFunction::StopAll) {
            const auto [y1, y2] = stop_lines(g.F1, S);
            bold_centred(canvas, label, "STOP", g.F1, y1, S, kStopText);
            bold_centred(canvas, label, "ALL", g.F1, y2, S, kStopText);
        } else if (k.function == ButtonFunction::StopGang || k.function == ButtonFunction::StopOutput) {
            std::string name = k.name;
            // STOP already stands on the first line, so a name such as "Stop Music" gives "Music"
            // on the second.
            if (name.rfind("Stop ", 0) == 0) name = name.substr(5);
            name = truncate(name, 8);
            const auto [y1, y2] = stop_lines(g.F2, S);
            bold_centred(canvas, label, "STOP", g.F2, y1, S, kStopText);
            bold_centred(canvas, label, name, g.F2, y2, S, kStopText);
        } else if (k.playing && k.playlist_position) {
            // Name, position and time stand at 10, 38 and 63 % of the height. Dereferencing
            // `remaining` relies on gather_key, which sets a playlist position only after it has
            // set the remaining time.
            draw_name(canvas, label, S, rec, false, 0.1f * S, g.F5, g.F5, now_ms);
            const std::string pos =
                std::to_string(k.playlist_position->first) + "/" + std::to_string(k.playlist_position->second);
            label.draw(canvas, kWhite, centred_x(label, pos, g.F6, S), static_cast<int>(0.38f * S), g.F6, g.F6, pos);
            const std::string t = format_time(*k.remaining, v.time_resolution);
            fonts.time->draw(canvas, kWhite, centred_x(*fonts.time, t, g.F6, S), static_cast<int>(0.63f * S), g.F6,
                             g.F6, t);
        } else {
            // A playing key counts down, an idle one shows its full length. With no time to show,
            // the name moves down from 25 to 35 % of the height.
            std::optional<std::string> t;
            if (k.playing && k.remaining)
                t = format_time(*k.remaining, v.time_resolution);
            else if (k.duration)
                t = format_time(*k.duration, v.time_resolution);
            draw_name(canvas, label, S, rec, k.function == ButtonFunction::FireGang, (t ? 0.25f : 0.35f) * S, g.F3,
                      g.F3, now_ms);
            if (t)
                fonts.time->draw(canvas, kWhite, centred_x(*fonts.time, *t, g.F4, S), static_cast<int>(0.55f * S),
                                 g.F4, g.F4, *t);
        }
        // The clip comes before the indicator icons and the output letter, so it affects only what
        // has been drawn up to here, such as a long name reaching the key's edge.
        clip_to_rounded_rect(canvas, static_cast<std::uint32_t>(g.i),
                             static_cast<std::uint32_t>(std::max(g.R - g.i, 1) + g.i));
        if (fonts.icons && (k.function == ButtonFunction::Clip || k.function == ButtonFunction::StopOutput)) {
            const int F7 = static_cast<int>(g.F7);
            int x = g.i + 2;
            const int y = std::max(S - g.i - F7 - 2, g.i);
            const int gap = static_cast<int>(0.35f * g.F7);
            // Each call returns where the next icon starts, so an icon that does not apply leaves
            // no hole in the row. The order of these lines is the order from left to right.
            if (k.quick_fire) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xE80E, {0xFB, 0x92, 0x3C});
            if (k.timecode_trigger) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xEFD6, {0x2D, 0xD4, 0xBF});
            if (k.is_protected) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xE899, {0xFA, 0xCC, 0x15});
            if (k.has_loop) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xE040, {0xFA, 0xCC, 0x15});
            if (k.in_playlist) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xE03D, kPageMark);
            if (k.midi_note) x = render_indicator_icon(canvas, *fonts.icons, x, y, g.F7, F7, gap, 0xE405, kWhite);
        }
        if (k.output) {
            // Output 0 becomes A and 2 becomes C. The cap keeps a huge number within the Unicode
            // range before it is encoded.
            const char32_t letter = static_cast<char32_t>(U'A' + std::min<std::uint64_t>(*k.output, 0x10FFFF - 'A'));
            const std::string text = encode_utf8(letter);
            const int w = label.measure(text, g.F5);
            if (w > 0) {
                int x = S - 8 - g.i - w;
                if (x < 3) x = 2;
                label.draw(canvas, Rgb{0, 0, 0}, x + 1, g.i + 3, g.F5, g.F5, text);
                label.draw(canvas, letter_colour(letter), x, g.i + 2, g.F5, g.F5, text);
            }
        }
    }
    draw_ring(canvas, k, g);
    apply_rounded_mask(canvas, static_cast<std::uint32_t>(g.R));
    if (v.show_page_marks) {
        // The first page gets no previous mark and the last no next mark. If both positions fall
        // on the same key, the previous mark wins where it applies; key_signature tests in the
        // same order and has to keep doing so.
        const std::size_t prev = streamdeck::previous_page_position(v.grid, v.orientation);
        const std::size_t next = streamdeck::next_page_position(v.grid);
        if (k.position == prev && v.page > 0)
            page_mark(canvas, false);
        else if (k.position == next && v.page + 1 < v.page_count)
            page_mark(canvas, true);
    }
    return rotate_image(std::move(canvas), v.orientation);
}

std::vector<streamdeck::SetImage> render_deck_page(const DeckPageView& v, const Fonts& fonts, double now_ms) {
    std::vector<streamdeck::SetImage> out;
    const auto grid = streamdeck::deck_key_grid(v.kind);
    for (const auto& k : v.keys) {
        // A view counts positions as the viewer sees them; this maps one to the deck's own key
        // number for the given orientation.
        const auto key = streamdeck::key_for_position(k.position, grid, v.orientation);
        out.push_back(streamdeck::SetImage{static_cast<std::uint8_t>(key), render_key(v, k, fonts, now_ms)});
    }
    return out;
}

namespace {

template <class T>
void put(std::string& out, const T& v) {
    // Takes the value's raw bytes, so T must be trivially copyable and free of padding and
    // pointers; otherwise equal values could give different signatures and needless redraws.
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& out, std::string_view t) {
    // The length in front keeps neighbouring texts apart: "ab" then "c" must not read the same as
    // "a" then "bc".
    put(out, t.size());
    out.append(t);
}

}  // namespace

std::string key_signature(const DeckPageView& v, const KeyValues& k, const Fonts& fonts, double now_ms) {
    // Everything render_key reads, in the form it is drawn: the time as its text, a moving
    // name as its shift at this moment.
    const Geometry g = geometry(key_side(v.kind));
    std::string sig;
    put(sig, v.kind);
    put(sig, static_cast<std::uint16_t>(v.orientation % 360));
    put(sig, k.position);
    int mark = 0;
    if (v.show_page_marks) {
        if (k.position == streamdeck::previous_page_position(v.grid, v.orientation) && v.page > 0)
            mark = 1;
        else if (k.position == streamdeck::next_page_position(v.grid) && v.page + 1 < v.page_count)
            mark = 2;
    }
    put(sig, mark);
    put(sig, k.function);
    put(sig, k.playing);
    put(sig, k.assigned);
    put(sig, k.colour);
    put(sig, k.is_protected);
    if (!k.assigned || k.name.empty()) return sig;  // tile and ring only
    put_text(sig, k.name);
    put(sig, v.effect);
    // Presence is stored separately from the value, since no output and output 0, the letter A,
    // would otherwise look alike.
    put(sig, k.output.has_value());
    put(sig, k.output.value_or(0));
    for (bool flag : {k.quick_fire, k.timecode_trigger, k.has_loop, k.in_playlist, k.midi_note}) put(sig, flag);
    // Stop keys draw neither a time nor a moving name, so a running clock must not make them count
    // as changed.
    if (k.function != ButtonFunction::Clip && k.function != ButtonFunction::FireGang) return sig;
    // Has to be the scale render_key hands to draw_name, F5 for a playing playlist and F3
    // otherwise, or the shift computed here would not match the drawn one.
    float scale = g.F3;
    if (k.playing && k.playlist_position) {
        scale = g.F5;
        put(sig, *k.playlist_position);
        put_text(sig, format_time(*k.remaining, v.time_resolution));
    } else if (k.playing && k.remaining) {
        put_text(sig, format_time(*k.remaining, v.time_resolution));
    } else if (k.duration) {
        put_text(sig, format_time(*k.duration, v.time_resolution));
    } else {
        put(sig, '-');
    }
    const auto shift = name_shift(*fonts.label, g.S, NameRecord{k.name, v.effect, v.animation_ms}, scale, now_ms);
    put(sig, shift.has_value());
    if (shift) put(sig, *shift);
    return sig;
}

// A picture is recorded as sent as soon as it is returned, so the caller must deliver every one or
// call forget(). A signature always contains the kind and is never empty, so an empty record
// cannot match and the key is drawn.
std::vector<streamdeck::SetImage> DeckPictures::changed(const DeckPageView& v, const Fonts& fonts, double now_ms) {
    std::vector<streamdeck::SetImage> out;
    const auto grid = streamdeck::deck_key_grid(v.kind);
    for (const auto& k : v.keys) {
        const auto key = static_cast<std::uint8_t>(streamdeck::key_for_position(k.position, grid, v.orientation));
        std::string sig = key_signature(v, k, fonts, now_ms);
        auto& last = sent_[key];
        if (last == sig) continue;
        out.push_back(streamdeck::SetImage{key, render_key(v, k, fonts, now_ms)});
        last = std::move(sig);
    }
    return out;
}

// Needed whenever the deck no longer shows what was sent, for example after a Clear; otherwise
// unchanged keys would stay blank.
void DeckPictures::forget() { sent_.clear(); }

namespace {

// The built-in exit logo, drawn here at 16:9 (the shape of a screen-sized logo file) and
// fitted to the panel like one: six cart keys, the middle one of the top row lit in the
// program's orange with a white play mark, the others dimmed. Edges are smoothed by coverage
// of their signed distance.
RgbImage builtin_logo() {
    constexpr int W = 960, H = 540;
    constexpr float kTile = 150, kGap = 30, kRadius = 26;
    RgbImage img = RgbImage::filled(W, H, kBackground);
    // Centres the 3 by 2 block: it is 510 by 330 pixels, so it starts at (225, 105), and the lit
    // key t = 1 has its centre at (480, 180).
    const float x0 = (W - (3 * kTile + 2 * kGap)) / 2, y0 = (H - (2 * kTile + kGap)) / 2;
    const Rgb colours[6] = {{0xE6, 0x52, 0x52}, kPageMark,          {0x50, 0x8C, 0xF0},
                            {0x50, 0xD2, 0x50}, {0xF0, 0xE6, 0x00}, {0xA8, 0x55, 0xF7}};
    // Turns a signed distance into a blend weight: full from half a pixel inside, one half on the
    // edge, nothing from half a pixel outside.
    auto cover = [](float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); };
    for (int t = 0; t < 6; ++t) {
        const bool lit = t == 1;
        const float cx = x0 + (t % 3) * (kTile + kGap) + kTile / 2, cy = y0 + (t / 3) * (kTile + kGap) + kTile / 2;
        Rgb c = colours[t];
        if (!lit) {
            // Dimmed: a third of the way from the background to the colour.
            auto dim = [](std::uint8_t bg, std::uint8_t v) { return static_cast<std::uint8_t>(bg + (v - bg) / 3); };
            c = Rgb{dim(kBackground.r, c.r), dim(kBackground.g, c.g), dim(kBackground.b, c.b)};
        }
        for (int y = static_cast<int>(cy - kTile / 2) - 1; y <= static_cast<int>(cy + kTile / 2) + 1; ++y)
            for (int x = static_cast<int>(cx - kTile / 2) - 1; x <= static_cast<int>(cx + kTile / 2) + 1; ++x) {
                const float px = x + 0.5f - cx, py = y + 0.5f - cy;
                // Signed distance to a rounded square, measured from the inner square of half side
                // 75 - 26 = 49. At px = 75, py = 0 qx is 26, so d = 26 - 26 = 0, exactly on the
                // edge.
                const float qx = std::fabs(px) - (kTile / 2 - kRadius), qy = std::fabs(py) - (kTile / 2 - kRadius);
                const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
                const float d = outside + std::min(std::max(qx, qy), 0.0f) - kRadius;
                if (const float w = cover(d); w > 0) blend_pixel(img, x, y, c, w);
                if (!lit) continue;
                // The play mark: a triangle pointing right, its edges as signed distances.
                const float ax = -26, ay = -42, bx = -26, by = 42, ex = 46, ey = 0;
                // Distance to the line through two points, negative on the inner side for the
                // point order used below; swapping the points would flip the sign. The largest of
                // the three distances is therefore negative only inside the triangle.
                auto edge = [&](float x1, float y1, float x2, float y2) {
                    const float nx = y2 - y1, ny = x1 - x2, len = std::hypot(nx, ny);
                    return ((px - x1) * nx + (py - y1) * ny) / len;
                };
                const float dt = std::max({edge(ax, ay, ex, ey), edge(ex, ey, bx, by), edge(bx, by, ax, ay)});
                if (const float w = cover(dt); w > 0) blend_pixel(img, x, y, kWhite, w);
            }
    }
    return img;
}

std::optional<RgbImage> load_logo_file(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // The last path component must contain a dot: "/a.b/logo" is refused because its only dot
    // belongs to the directory.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    // The user names the file: a FIFO or a device there is refused, never waited on (the
    // logo is read at quit, and quitting must not hang on it).
    const auto opened = regular_file::open(path, regular_file::Mode::Read);
    if (!opened) return std::nullopt;
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(opened.fd.get(), &st) != 0) return std::nullopt;
    // A logo file is read whole once at quit; anything past 64 MiB is refused.
    if (st.st_size <= 0 || st.st_size > (64 << 20)) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may deliver less than asked, so it is repeated until the buffer is full. An interrupted
    // call is retried; an early end, as when the file shrinks, refuses the logo.
    while (got < bytes.size()) {
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return streamdeck::decode_image(bytes, 16u << 20);
}

}  // namespace

std::vector<streamdeck::SetImage> compose_exit_logo_tiles(DeckKind kind, const std::optional<std::string>& logo_path,
                                                          layout::Layout active, std::uint16_t orientation) {
    const int S = key_side(kind);
    const auto shape = layout::fixed_grid_shape(active);
    int cols = static_cast<int>(shape.cols), rows = static_cast<int>(shape.rows);
    const unsigned o = orientation % 360;
    // The panel is composed as the viewer sees it. A 5 by 3 grid turned by 90 degrees is laid out
    // as 3 by 5, and the rotation further down brings it back to 5 by 3 for cutting.
    if (o == 90 || o == 270) std::swap(cols, rows);
    const int pw = std::max(cols * S, S), ph = std::max(rows * S, S);
    std::optional<RgbImage> src;
    if (logo_path) src = load_logo_file(*logo_path);
    // No path, a refused file and a picture that cannot be decoded all end up at the built-in
    // logo.
    if (!src) src = builtin_logo();
    RgbImage pic = *src;
    if (pic.width != pw || pic.height != ph) {
        // The smaller ratio keeps the whole logo visible. 960 by 540 on a 360 by 216 panel gives
        // 0.375, so 360 by 203, placed 6 pixels down with background above and below.
        const double ratio = std::min(static_cast<double>(pw) / pic.width, static_cast<double>(ph) / pic.height);
        const int w = std::max(static_cast<int>(std::lround(pic.width * ratio)), 1);
        const int h = std::max(static_cast<int>(std::lround(pic.height * ratio)), 1);
        pic = streamdeck::resize_lanczos3(pic, w, h);
    }
    RgbImage panel = RgbImage::filled(pw, ph, kBackground);
    place(panel, pic, std::max((pw - pic.width) / 2, 0), std::max((ph - pic.height) / 2, 0));
    panel = rotate_image(std::move(panel), orientation);
    std::vector<streamdeck::SetImage> out;
    if (panel.width < S || panel.height < S) return out;
    const int across = panel.width / S;
    for (int r = 0; r < panel.height / S; ++r)
        for (int c = 0; c < across; ++c) {
            RgbImage t = RgbImage::filled(S, S, kBackground);
            for (int y = 0; y < S; ++y)
                for (int x = 0; x < S; ++x) t.set(x, y, panel.at(c * S + x, r * S + y));
            // Tiles are numbered row by row on the turned panel: column 1 of row 2 with 5 across
            // is key 11. The cap keeps the number within its single byte.
            out.push_back(streamdeck::SetImage{static_cast<std::uint8_t>(std::min(c + r * across, 255)), std::move(t)});
        }
    return out;
}

}  // namespace quibex_core::streamdeck_display
