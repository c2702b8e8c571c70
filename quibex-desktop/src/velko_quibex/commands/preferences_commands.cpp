/*
 * Applies the Preferences dialog's choices to the shared AppState and registers the commands that
 * carry them. Plain values go through tables of switches, numbers and names: each row becomes a
 * command that reads its argument, locks, writes one field and saves. Choices that touch several
 * fields, such as grids, play mode, output count and devices, have functions of their own, which
 * bring the dependent lists, the page or the audio streams into line under the lock before saving.
 * Command arguments are read before the lock is taken, and sound is stopped before the streams it
 * plays on are opened again.
 */
#include "velko_quibex/commands/preferences_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "quibex_core/constants.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/replace_file.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/combined_commands.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace qb = quibex_core::button;
namespace ql = quibex_core::layout;
using quibex_json::Value;
using namespace arguments;

namespace {

// A grid name keeps its first 40 characters (code points, never a cut inside one).
constexpr std::size_t kGridNameChars = 40;
constexpr std::size_t kDescriptionChars = 256;
// Bounds the index in set_output_description, where the list itself may be shorter: indexes 0 to
// 11 may make it grow, 12 and above are ignored.
constexpr std::size_t kMaxOutputs = 12;

// Strips ASCII blanks only; a Unicode space stays. For "  A \n" both searches stop at index 2, so
// one character is kept.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    // Text of blanks only has to leave here: substr with npos as its start would throw.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Counts characters by their UTF-8 lead bytes, since continuation bytes have the form 10xxxxxx and
// are skipped. For "aéb" with n = 2 the bytes are a, two for é, then b; b is the third lead byte,
// so the cut falls at index 3 and é stays whole.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested when the next character begins, not when the nth is counted, so that the nth
            // character keeps its continuation bytes.
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    // Reached when the text has n characters or fewer; it is returned unchanged.
    return s;
}

// The project's page clamp for a fixed page size (a new grid is always 5 × 3).
std::size_t clamp_page_for(const AppState& s, std::size_t page, std::size_t per_page) {
    // At least one slot is assumed, so that an empty project still has one page and pages - 1
    // below cannot wrap round.
    const std::size_t n = std::max<std::size_t>(s.buttons.size(), 1);
    // Division rounded up; per_page must not be 0. With 31 slots and 15 per page this is 45 / 15 =
    // 3 pages, so a wanted page 5 becomes page 2, counted from 0.
    const std::size_t pages = (n + per_page - 1) / per_page;
    return std::min(page, pages - 1);
}

// The start-up check of a port as it reads it from text: a formatted number fails only at 0.
std::optional<std::string> port_error(std::uint64_t port, const char* env_name) {
    // The port arrives in 64 bits so that a number above 65535 is still seen as such here, before
    // save_control_ports narrows it. An empty result means the port is usable.
    if (port == 0 || port > 65535) return "Invalid port in " + std::string(env_name) + ": " + std::to_string(port);
    return std::nullopt;
}

// Writes the whole text next to its final place and renames it there, so that a failure or a
// crash leaves the old file or the new one, never a cut one that start-up would ignore.
std::optional<std::string> write_replacing(const fs::path& path, const std::string& text) {
    if (auto failed = quibex_core::replace_file::write_file(path, text))
        return "failed to write " + path.string() + ": " + failed->reason();
    return std::nullopt;
}

// One switch of the dialog: its command name and the live field it writes.
struct Switch {
    const char* command;
    // A pointer to member names the field without an object; the registered command applies it to
    // the locked state, so one lambda serves the whole table.
    bool AppState::*field;
};

// A row is all a new on/off setting needs: register_preferences_commands turns each into a command
// that takes a boolean "value".
constexpr Switch kSwitches[] = {
    {"set_always_fullscreen_on_load", &AppState::always_fullscreen_on_load},
    {"set_large_menus", &AppState::large_menus},
    {"set_gang_members_use_gang_color", &AppState::gang_members_use_gang_color},
    {"set_streamdeck_latch_pages", &AppState::streamdeck_latch_pages},
    {"set_streamdeck_show_page_turn_buttons", &AppState::streamdeck_show_page_turn_buttons},
    {"set_streamdeck_match_layout_on_connect", &AppState::streamdeck_match_layout_on_connect},
    {"set_show_cart_strip", &AppState::show_cart_strip},
    {"set_require_output_assignment", &AppState::require_output_assignment},
    {"set_single_output_quick_fire_all", &AppState::single_output_quick_fire_all},
    {"set_single_output_one_at_a_time", &AppState::single_output_one_at_a_time},
    {"set_clips_fill_area", &AppState::clips_fill_area},
    {"set_show_grid_lines", &AppState::show_grid_lines},
};

// One number of the dialog: its command and argument, the live field it writes (the argument is
// read at the field's width, so a wider number is refused), and the rule that brings it into range.
template <class T>
struct Number {
    using value_type = T;
    const char* command;
    const char* arg;
    T AppState::*field;
    // Takes 64 bits for all widths, so one signature fits both tables; its result must already fit
    // T.
    T (*rule)(std::uint64_t);
};

constexpr Number<std::uint16_t> kWideNumbers[] = {
    {"set_debounce_ms", "ms", &AppState::debounce_ms, clamp_debounce_ms},
    {"set_streamdeck_text_animation_ms", "ms", &AppState::streamdeck_text_animation_ms, clamp_streamdeck_animation_ms},
    {"set_streamdeck_orientation", "degrees", &AppState::streamdeck_orientation_degrees, snap_streamdeck_orientation},
};

// A table of its own because the field width is part of the row's type. A brightness of 200 fits 8
// bits and is clamped to 100, while 300 is refused before the rule sees it.
constexpr Number<std::uint8_t> kByteNumbers[] = {
    {"set_streamdeck_brightness", "percent", &AppState::streamdeck_brightness, clamp_streamdeck_brightness},
};

// One device or port name of the dialog; an empty name means none.
struct Name {
    const char* command;
    const char* arg;
    std::optional<std::string> AppState::*field;
};

constexpr Name kNames[] = {
    {"set_record_input_device", "device", &AppState::record_input_device_name},
    {"set_midi_input_port", "port", &AppState::selected_midi_input_port},
};

// Stores one value of a per-output list; an output past the list's end changes nothing and
// the save still runs.
template <class T, class V>
void set_output_entry(const StateHandle& h, std::vector<T> AppState::*list, std::size_t index, V value) {
    // Callers pass the value already read, so a bad argument is refused before this lock is taken.
    auto g = h.lock();
    auto& l = (*g).*list;
    if (index < l.size()) l[index] = std::move(value);
    g->save_session();
}

}  // namespace

// The minimum is taken in 64 bits and narrowed afterwards: 70000 gives 500, where narrowing first
// would give 4464. 0 is kept.
std::uint16_t clamp_debounce_ms(std::uint64_t ms) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(ms, 500)); }

// 0 becomes 100, so the limit can neither switch the audit off nor remove its bound.
std::size_t clamp_audit_retention(std::uint64_t limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 100, 100000));
}

// The lower end is 20, not 0: a request for 0 percent is stored as 20.
std::uint8_t clamp_streamdeck_brightness(std::uint64_t percent) {
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(percent, 20, 100));
}

// Both ends are enforced: 0 becomes 80 and 5000 becomes 2000. Clamping before the cast keeps the
// result within 16 bits.
std::uint16_t clamp_streamdeck_animation_ms(std::uint64_t ms) {
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(ms, 80, 2000));
}

// Rounds to a quarter turn with the borders halfway between: up to 45 gives 0, 46 to 135 gives 90,
// 136 to 225 gives 180, and everything from 226 up gives 270.
std::uint16_t snap_streamdeck_orientation(std::uint64_t v) {
    if (v < 46) return 0;
    if (v < 136) return 90;
    if (v < 226) return 180;
    return 270;
}

// Both values are plain integers, so the JSON can be joined by hand with nothing to escape. The
// text ends at the closing brace, without a newline.
std::string control_ports_text(std::uint16_t web_api_port, std::uint16_t osc_port) {
    return "{\n  \"web_api_port\": " + std::to_string(web_api_port) + ",\n  \"osc_port\": " + std::to_string(osc_port) +
           "\n}";
}

Done save_control_ports(const StateHandle& h, std::uint64_t web, std::uint64_t osc) {
    // The guard is a temporary that ends with this statement: the folder is copied under the lock,
    // and the file below is written without holding up the show.
    const fs::path folder = h.lock()->data_dir;
    // The first failing check decides the answer, so with two bad ports only the web one is named.
    if (auto e = port_error(web, "QUIBEX_WEB_API_PORT")) return Error{*e};
    if (auto e = port_error(osc, "QUIBEX_OSC_PORT")) return Error{*e};
    if (web == osc) return Error{"Web API and OSC must use different ports (both were " + std::to_string(web) + ")"};
    // Both numbers passed port_error, so they are at most 65535 and the casts lose nothing.
    const auto w = static_cast<std::uint16_t>(web), o = static_cast<std::uint16_t>(osc);
    // The file comes before the live state: if writing fails, the function returns while the state
    // still holds the old ports.
    if (auto e = write_replacing(folder / "quibex_control_endpoints.json", control_ports_text(w, o))) return Error{*e};
    // The second lock of this function, taken only once the file is in place; it covers both ports
    // and the save, so no other thread sees one new port beside one old.
    auto g = h.lock();
    g->web_api_port = w;
    g->osc_port = o;
    g->save_session();
    return std::nullopt;
}

void set_ui_orientation(const StateHandle& h, const std::string& orientation) {
    // Any text other than the two named ones, "Auto" included, gives mode 0.
    const std::uint8_t mode = orientation == "Landscape" ? 1 : orientation == "Portrait" ? 2 : 0;
    auto g = h.lock();
    AppState& s = *g;
    // The order matters: effective_portrait is handed the whole state, so the new mode must be in
    // it before the twin layout is chosen, and the page is clamped last, against the layout that
    // results.
    s.ui_orientation = mode;
    s.active_layout = twin_for(s.active_layout, effective_portrait(s));
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

void add_custom_layout(const StateHandle& h, const std::string& wanted) {
    auto g = h.lock();
    AppState& s = *g;
    // Blanks go first so that leading ones do not use up the 40 characters. A name of blanks only
    // ends up empty and gets a number below.
    std::string name = first_chars(trim(wanted), kGridNameChars);
    if (name.empty()) {
        // Only generated names are compared with the existing ones; a typed name may repeat
        // another grid's.
        auto taken = [&](const std::string& n) {
            return std::any_of(s.custom_layouts.begin(), s.custom_layouts.end(),
                               [&](const ql::CustomLayout& c) { return c.name == n; });
        };
        // Starts one past the current count and moves on while the name is in use. With two grids,
        // one of them called "Custom 3", the first try is 3 and the result is "Custom 4".
        std::size_t n = s.custom_layouts.size() + 1;
        while (taken("Custom " + std::to_string(n))) ++n;
        name = "Custom " + std::to_string(n);
    }
    s.custom_layouts.push_back(ql::CustomLayout::create(name, 5, 3));
    // The new grid was appended, so it is the last one. The column and row fields below repeat the
    // active grid's shape and have to change together with this index.
    s.active_custom_layout = s.custom_layouts.size() - 1;
    s.custom_layout_cols = 5;
    s.custom_layout_rows = 3;
    s.active_layout = ql::Layout::Custom;
    // 15 is the 5 by 3 slots of the new grid. With 40 slots there are 3 pages, so page 9 becomes
    // page 2.
    s.current_page = clamp_page_for(s, s.current_page, 15);
    s.save_session();
}

void rename_custom_layout(const StateHandle& h, std::size_t index, const std::string& wanted) {
    const std::string name = first_chars(trim(wanted), kGridNameChars);
    auto g = h.lock();
    // A name with nothing left, or an index past the list, leaves quietly with no save. The index
    // has to be checked under the lock, because the list may change until then.
    if (name.empty() || index >= g->custom_layouts.size()) return;
    g->custom_layouts[index].name = name;
    g->save_session();
}

void delete_custom_layout(const StateHandle& h, std::size_t d) {
    auto g = h.lock();
    AppState& s = *g;
    // The last grid is never deleted: an open project always has one.
    if (d >= s.custom_layouts.size() || s.custom_layouts.size() < 2) return;
    // Taken before the erase, because the index refers to the old list; the cases below translate
    // it to the shortened one.
    const std::size_t a = s.active_custom_layout;
    s.custom_layouts.erase(s.custom_layouts.begin() + static_cast<std::ptrdiff_t>(d));
    const std::size_t c = s.custom_layouts.size();
    std::size_t next = a;
    // Covers an active grid that was last, whose index has just fallen off the end. Otherwise,
    // deleting an earlier grid moves the active one down by one: with four grids, active 2 and 0
    // deleted, it becomes 1. Deleting the active grid picks the one before it, or the new first
    // one. Deleting a later grid changes nothing.
    if (a >= c) next = c - 1;
    else if (d < a) next = a - 1;
    else if (d == a) next = d == 0 ? 0 : d - 1;
    s.active_custom_layout = next;
    // The shape is copied again even if the same grid stays active, so that these two fields agree
    // with it before the page is clamped.
    s.custom_layout_cols = static_cast<std::size_t>(s.custom_layouts[next].cols);
    s.custom_layout_rows = static_cast<std::size_t>(s.custom_layouts[next].rows);
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

void set_play_mode(const StateHandle& h, const std::string& mode) {
    auto g = h.lock();
    AppState& s = *g;
    // The two current names are matched directly; other text goes through the parser for older
    // names, and only its SingleOutput result counts as single.
    const bool single = mode == "SingleOutput"  ? true
                        : mode == "Default"     ? false
                                                : quibex_core::state::LegacyCartMode::parse_legacy(mode).mode ==
                                                      quibex_core::state::CartMode::SingleOutput;
    // Playback stops only on a real change of mode, so choosing the current mode again does not
    // interrupt the show. It must happen before exclusive_carts is cut below, as that destroys the
    // entries of the clips.
    if (single != s.single_output())
        s.stop_all_with_source_impl(quibex_core::state::TriggerSource::Ui, "stop_all", false);
    s.cart_mode = single ? quibex_core::state::CartMode::SingleOutput : quibex_core::state::CartMode::Default;
    // Read after the new mode is stored, so the lists below are sized for the total under that
    // mode.
    const std::size_t n = s.output_total();
    // Outside single-output mode a slot with an output letter also needs a number. Each number is
    // written into s.buttons before the next slot asks, so later slots with the same letter see it
    // as used.
    if (!single) {
        for (std::size_t i = 0; i < s.buttons.size(); ++i) {
            auto& b = s.buttons[i];
            if (b.output_letter && !b.output_number)
                b.output_number = AppState::lowest_available_output_number(s.buttons, *b.output_letter);
        }
    }
    // Output 0 keeps its clips in cart_a, so this list holds one entry fewer than there are
    // outputs: 6 outputs give 5 entries, and output i is found at i - 1. In single-output mode it
    // is empty.
    s.exclusive_carts.resize(single ? 0 : n - 1);
    // Resizing keeps the choices of the outputs that remain; only added outputs get the defaults,
    // not exclusive and Stop.
    s.output_exclusive.resize(n, false);
    s.output_exclusive_mode.resize(n, qb::OutputExclusiveMode::Stop);
    s.save_session();
}

void set_output_count(const StateHandle& h, const std::string& count) {
    auto g = h.lock();
    AppState& s = *g;
    s.output_count = qb::output_count_from_str(count);
    // Taken after the new count is stored. The lists below are cut or extended at the end, so the
    // lower outputs keep their devices, streams and options; cart_descriptions is left alone here.
    const std::size_t n = s.output_total();
    s.exclusive_carts.resize(s.single_output() ? 0 : n - 1);
    s.cart_device_names.resize(n);
    s.cart_mc_device_names.resize(n);
    s.cart_streams.resize(n);
    s.output_exclusive.resize(n, false);
    s.output_exclusive_mode.resize(n, qb::OutputExclusiveMode::Stop);
    // The multi-channel streams are shared between outputs and have to be built anew for the new
    // count, so everything stops first. In the other mode the streams of the remaining outputs
    // carry on.
    if (s.audio_backend == quibex_core::global_settings::AudioBackend::MultiChannel) {
        s.stop_all_with_source_impl(quibex_core::state::TriggerSource::Ui, "stop_all", false);
        s.rebuild_multichannel_streams();
    }
    s.save_session();
}

bool set_audio_buffer_ms(const StateHandle& h, std::uint64_t wanted) {
    // Capped before narrowing, so a number beyond 32 bits becomes 1000 instead of wrapping to
    // something small.
    const auto ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, 1000));
    auto g = h.lock();
    AppState& s = *g;
    // Compared after the cap: asking for 5000 when 1000 is stored counts as no change, and nothing
    // stops, opens or saves.
    if (s.settings.audio_buffer_ms == ms) return false;
    // Stored before any stream opens, because open_main receives only the state and has no other
    // way to learn the new size.
    s.settings.audio_buffer_ms = ms;
    // The test sound and the clips play on the streams that are about to be replaced, so both end
    // first.
    stop_test_sound(s);
    stop_all_playing(s);
    s.main_stream = open_main(s);
    if (s.audio_backend == quibex_core::global_settings::AudioBackend::MultiChannel) {
        s.rebuild_multichannel_streams();
    } else {
        // Holds one entry per device name, empty where the output has no device of its own or
        // there is no host, so that positions still match outputs: names A, none, B give stream,
        // empty, stream.
        std::vector<std::optional<quibex_core::audio_backend::OutputStreamPtr>> streams;
        for (const auto& name : s.cart_device_names) {
            if (name && s.host) streams.push_back(quibex_core::audio_backend::open_named_stream(*s.host, *name, ms));
            else streams.emplace_back();
        }
        // The old list stays in the state until the new one is complete, then is replaced in one
        // step.
        s.cart_streams = std::move(streams);
    }
    s.save_session();
    return true;
}

void set_global_output_device(const StateHandle& h, std::optional<std::string> device) {
    if (device && device->empty()) device.reset();
    auto g = h.lock();
    AppState& s = *g;
    s.stop_test_tone();
    if (s.audio_backend == quibex_core::global_settings::AudioBackend::MultiChannel) {
        // The outputs keep their own device streams; only the previews play on this one.
        if (s.slot_preview && s.slot_preview->sink) s.slot_preview->sink->stop();
        if (s.editor_preview && s.editor_preview->sink) s.editor_preview->sink->stop();
        // Each preview is cleared together with its slot, so that no slot stays marked for a
        // preview that has ended.
        s.slot_preview.reset();
        s.editor_preview.reset();
        s.slot_preview_slot.reset();
        s.editor_preview_slot.reset();
    } else {
        // An output without its own device follows the global one, so its clips cannot go on once
        // the main stream is replaced.
        stop_all_playing(s);
    }
    // Has to precede open_main, which finds the chosen device in the state.
    s.selected_device_name = std::move(device);
    s.main_stream = open_main(s);
    s.save_session();
}

bool set_output_device(const StateHandle& h, std::size_t index, std::optional<std::string> device) {
    if (device && device->empty()) device.reset();
    auto g = h.lock();
    AppState& s = *g;
    s.stop_test_tone();
    const std::size_t n = s.output_total();
    if (index >= n) return false;
    // The lists may be shorter than the output total, for instance after a change of play mode,
    // which does not resize them; growing them here makes the writes at index below valid.
    s.cart_device_names.resize(n);
    s.cart_streams.resize(n);
    // The output's own clips lose their mixer: they end at once.
    auto stop_list = [](std::vector<AppState::ActiveCart>& list) {
        // The sinks are stopped explicitly before the entries are dropped; the clips of other
        // outputs play on.
        for (auto& c : list)
            if (c.state.sink) c.state.sink->stop();
        list.clear();
    };
    // Output 0 lives in cart_a and output i in exclusive_carts[i - 1]; the bound also covers
    // single-output mode, where that list is empty.
    if (index == 0) stop_list(s.cart_a);
    else if (index - 1 < s.exclusive_carts.size()) stop_list(s.exclusive_carts[index - 1]);
    // Stays empty when no device is chosen or there is no host. The name is stored all the same,
    // so the choice is kept with the session.
    std::optional<quibex_core::audio_backend::OutputStreamPtr> stream;
    if (device && s.host) stream = quibex_core::audio_backend::open_named_stream(*s.host, *device, s.settings.audio_buffer_ms);
    s.cart_streams[index] = std::move(stream);
    // Moved last, because the name is still needed to open the stream above.
    s.cart_device_names[index] = std::move(device);
    s.save_session();
    return true;
}

bool set_output_mc_device(const StateHandle& h, std::size_t index, std::optional<std::string> device) {
    if (device && device->empty()) device.reset();
    auto g = h.lock();
    AppState& s = *g;
    s.stop_test_tone();
    const std::size_t n = s.output_total();
    if (index >= n) return false;
    // All clips stop, not just this output's, because the rebuild below replaces the shared
    // streams as a whole.
    stop_all_playing(s);
    s.cart_mc_device_names.resize(n);
    s.cart_mc_device_names[index] = std::move(device);
    // Must follow the name's storage: the rebuild takes no arguments and works from the state.
    s.rebuild_multichannel_streams();
    s.save_session();
    return true;
}

namespace {
// The play modes the Play Mode tab offers, and the older mode names a stored project may carry.
const std::vector<std::string> kPlayModes = {"Default",   "SingleOutput", "NoCarts",    "QuickFire",
                                             "Carts",     "SixCarts",     "ThreeCarts", "PatchMode"};
}  // namespace

void register_preferences_commands(Registry& r, const StateHandle& h, const Services& sv) {
    // Used only while registering, so holding the registry by reference is fine. The command
    // bodies outlive this call, which is why they capture the state handle, the table rows and the
    // services by value.
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    // Given to the commands that save the session and to the MIDI port listing; the getters and
    // the one-shot deck clear are Quick.
    const Kind B = Kind::Blocking;

    for (const Switch& sw : kSwitches) {
        add(sw.command, B, [h, field = sw.field](const Value& a) -> Result {
            const bool on = bool_arg(a, "value");
            auto g = h.lock();
            (*g).*field = on;
            g->save_session();
            return Value();
        });
    }

    // Generic because the two number tables have different row types; the value type is taken from
    // the row itself.
    auto add_numbers = [&](const auto& list) {
        for (const auto& n : list) {
            add(n.command, B, [h, n](const Value& a) -> Result {
                using T = typename std::remove_cvref_t<decltype(n)>::value_type;
                // Two steps: the reader refuses what does not fit the field, then the rule brings
                // the rest into range. For set_debounce_ms 800 is stored as 500, while 70000 does
                // not fit 16 bits and is refused.
                const T v = n.rule(int_arg<T>(a, n.arg));
                auto g = h.lock();
                (*g).*n.field = v;
                g->save_session();
                return Value();
            });
        }
    };
    add_numbers(kWideNumbers);
    add_numbers(kByteNumbers);

    for (const Name& n : kNames) {
        // Only the choice is stored here; no device or port is opened by this command.
        add(n.command, B, [h, n](const Value& a) -> Result {
            auto name = opt_text_arg(a, n.arg);
            if (name && name->empty()) name.reset();
            auto g = h.lock();
            (*g).*n.field = std::move(name);
            g->save_session();
            return Value();
        });
    }

    add("set_audit_retention_limit", B, [h](const Value& a) -> Result {
        // Entries are counted in 32 bits here: anything above the top of the range is a mistake.
        const auto limit = clamp_audit_retention(int_arg<std::uint32_t>(a, "limit"));
        auto g = h.lock();
        // The limit is held both in the live state and in the settings; writing the two under one
        // lock keeps them equal.
        g->audit_retention_limit = limit;
        g->settings.audit_retention_limit = limit;
        g->save_session();
        return Value();
    });
    // A one-shot request to the deck manager to blank every key; it is not a setting, so it is
    // not saved, and several requests before the manager's next pass give one clear.
    add("clear_streamdeck_buttons", Kind::Quick, [h](const Value&) -> Result {
        h.lock()->streamdeck_refresh_requested = true;
        return Value();
    });
    add("set_time_display_resolution", B, [h](const Value& a) -> Result {
        const auto res = choice_arg<quibex_core::global_settings::TimeDisplayResolution>(a, "resolution");
        auto g = h.lock();
        g->time_display_resolution = res;
        g->save_session();
        return Value();
    });
    add("set_ui_orientation", B, [h](const Value& a) -> Result {
        set_ui_orientation(h, text_choice_arg(a, "orientation", {"Auto", "Landscape", "Portrait"}));
        return Value();
    });
    add("save_control_ports", B, [h](const Value& a) -> Result {
        const auto web = int_arg<std::uint16_t>(a, "web_api_port");
        const auto osc = int_arg<std::uint16_t>(a, "osc_port");
        // Both ports were read at 16 bits, so from here the checks can still fail on a 0 or on
        // equal ports. The error text is passed on as the command's answer.
        if (auto e = save_control_ports(h, web, osc)) return *e;
        return Value();
    });

    // ---- custom grids ---------------------------------------------------------------------------
    add("add_custom_layout", B, [h](const Value& a) -> Result {
        // A missing name becomes empty text, which makes add_custom_layout choose a numbered one.
        add_custom_layout(h, opt_text_arg(a, "name").value_or(""));
        return Value();
    });
    add("rename_custom_layout", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        rename_custom_layout(h, index, text_arg(a, "name"));
        return Value();
    });
    add("delete_custom_layout", B, [h](const Value& a) -> Result {
        delete_custom_layout(h, index_arg(a, "index"));
        return Value();
    });

    // ---- per-output options ------------------------------------------------------------------
    add("set_output_description", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        std::string text = text_arg(a, "description", kDescriptionChars);
        auto g = h.lock();
        // The list may be shorter than the outputs and grows to the entry; never past the
        // twelve outputs a project can have.
        if (index < kMaxOutputs) {
            // Grows only, never cuts: index 4 with two entries makes five, and entries 2 and 3 are
            // empty descriptions.
            if (g->cart_descriptions.size() <= index) g->cart_descriptions.resize(index + 1);
            g->cart_descriptions[index] = std::move(text);
        }
        g->save_session();
        return Value();
    });
    add("set_output_exclusive", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        const bool on = bool_arg(a, "value");
        auto g = h.lock();
        // Unlike the descriptions, this list is not extended here; its length is set by the play
        // mode and output count, and an index past it stores nothing.
        if (index < g->output_exclusive.size()) g->output_exclusive[index] = on;
        g->save_session();
        return Value();
    });
    add("set_output_exclusive_mode", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        // The mode is read while the call's arguments are evaluated, before set_output_entry takes
        // the lock.
        set_output_entry(h, &AppState::output_exclusive_mode, index, choice_arg<qb::OutputExclusiveMode>(a, "mode"));
        return Value();
    });

    add("set_play_mode", B, [h](const Value& a) -> Result {
        set_play_mode(h, text_choice_arg(a, "mode", kPlayModes));
        return Value();
    });
    add("set_output_count", B, [h](const Value& a) -> Result {
        set_output_count(h, text_choice_arg(a, "count", {"3", "6", "9", "12", "Three", "Six", "Nine", "Twelve"}));
        return Value();
    });

    // ---- devices ---------------------------------------------------------------------------------
    add("set_audio_buffer_ms", B, [h](const Value& a) -> Result {
        // The result is dropped: the caller gets the same empty answer whether the streams were
        // opened again or the size was already in use.
        set_audio_buffer_ms(h, int_arg<std::uint32_t>(a, "ms"));
        return Value();
    });
    add("set_global_output_device", B, [h](const Value& a) -> Result {
        set_global_output_device(h, opt_text_arg(a, "device"));
        return Value();
    });
    add("set_output_device", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        set_output_device(h, index, opt_text_arg(a, "device"));
        return Value();
    });

    add("set_ltc_input_gain", B, [h](const Value& a) -> Result {
        const float gain = f32_arg(a, "gain");
        auto g = h.lock();
        // A gain of 0 is raised to 0.1, so this setting cannot silence the input entirely.
        g->ltc_input_gain = std::clamp(gain, 0.1f, 4.0f);
        g->save_session();
        return Value();
    });

    add("set_output_mc_device", B, [h](const Value& a) -> Result {
        const std::size_t index = index_arg(a, "index");
        set_output_mc_device(h, index, opt_text_arg(a, "device"));
        return Value();
    });
    // Per output, the channel count of the multi-channel stream that serves it (null: none).
    add("get_output_routes", Kind::Quick, [h](const Value&) -> Result {
        auto g = h.lock();
        const AppState& s = *g;
        Value list = Value::array();
        // Adds one entry per route, null included, so that positions in the answer match the
        // outputs. A route holds an index into multichannel_groups, which is checked against the
        // list before use.
        for (const auto& route : s.output_mc_routes) {
            if (route && route->first < s.multichannel_groups.size())
                list.push_back(Value(static_cast<std::uint64_t>(s.multichannel_groups[route->first].state.channels)));
            else
                list.push_back(Value());
        }
        return list;
    });

    // ---- library ---------------------------------------------------------------------------------
    add("get_import_copy_mode", Kind::Quick, [h](const Value&) -> Result {
        using M = quibex_core::global_settings::ImportCopyMode;
        // The mode is copied and the lock released within this statement; the text is chosen
        // without it. Any mode other than the two named ones answers "ask_each_time".
        const M m = h.lock()->settings.import_copy_to_library;
        return Value(m == M::Never ? "never" : m == M::AlwaysCopy ? "always_copy" : "ask_each_time");
    });
    add("get_default_app_data_dir", Kind::Quick,
        [](const Value&) -> Result { return Value(quibex_core::constants::default_app_data_dir().string()); });

    // ---- MIDI trigger input --------------------------------------------------------------------
    add("list_midi_input_ports", B, [sv](const Value&) -> Result {
        // Without a port-listing service the answer is an empty list, not an error. The show is
        // not locked while the ports are being asked for.
        Value list = Value::array();
        if (sv.midi_input_ports)
            for (const auto& p : sv.midi_input_ports()) list.push_back(Value(p));
        return list;
    });
    // The Triggers tab's diagnostics, polled while it is shown: the listener's message count and
    // last message (or learn outcome), the learn countdown and the LTC reader's state.
    add("get_trigger_diagnostics", Kind::Quick, [h](const Value&) -> Result {
        // One lock covers the whole answer, so the count, the message and the LTC values belong to
        // the same moment.
        auto g = h.lock();
        const AppState& s = *g;
        Value v = Value::object();
        v.set("last_message", s.midi_learn_message ? Value(*s.midi_learn_message) : Value());
        v.set("message_count", Value(s.midi_message_count));
        v.set("learn", to_json(midi_learn_status(s)));
        v.set("ltc_locked", s.ltc_locked);
        v.set("ltc_detected_fps", f32_value(s.ltc_detected_fps));
        v.set("ltc_input_level", f32_value(s.ltc_input_level));
        return v;
    });
}

}  // namespace velko_quibex::commands
