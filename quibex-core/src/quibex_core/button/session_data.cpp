/*
 * Defines the JSON form of a whole project, along with the defaults and lenient conversions around
 * it. The field table pairs each JSON key with a SessionData member, and the record codec at the
 * end is built on that table. The default functions serve twice: they initialise members in the
 * header and are handed to the table here, so both places share one value.
 */
#include "quibex_core/button/session_data.hpp"

namespace quibex_core::button {

// The comparison is exact, so "three" or " 3" also ends up as Six, as does an empty text.
OutputCount output_count_from_str(std::string_view text) {
    if (text == "3" || text == "Three") return OutputCount::Three;
    if (text == "9" || text == "Nine") return OutputCount::Nine;
    if (text == "12" || text == "Twelve") return OutputCount::Twelve;
    return OutputCount::Six;
}

// Relies on the enumerators running 0 to 3 in steps of three outputs: Nine has the value 2, and 3
// * (2 + 1) is 9. Reordering them, or adding a count that breaks the steps, breaks this formula.
std::size_t output_count_number(OutputCount count) {
    return 3 * (static_cast<std::size_t>(count) + 1);
}

// Gives the word form, such as "Nine". output_count_from_str takes these words back, so a changed
// word must change there too.
std::string_view output_count_name(OutputCount count) { return quibex_json::enum_text(count); }

std::string default_layout() { return "Desktop"; }
std::string default_cart_mode() { return "Default"; }
std::string default_vocal_separation_engine() { return "Demucs"; }
std::string default_vocal_separation_model() { return "htdemucs"; }

// The range is tested before the cast, so a large value cannot wrap: 300 gives 4, not 44. Zero and
// negative values give 2, and 3 gives 4.
std::uint8_t normalize_stem_count(std::int64_t stored) {
    if (stored == 1 || stored == 2) return static_cast<std::uint8_t>(stored);
    return stored > 2 ? 4 : 2;
}

}  // namespace quibex_core::button

namespace {
// The stem count in a stored record: a number, or the yes/no of older records (true reads as
// four stems, false as two).
struct StemCountCodec {
    // Writes the number form whatever was read, so a record that held true is saved again as 4.
    static void write(quibex_json::Writer& w, std::uint8_t v) { w.u64(v); }
    static std::uint8_t read(quibex_json::Reader& r) {
        const auto c = r.peek_ws();
        // One character is enough to tell the forms apart: the JSON literals true and false start
        // with these letters and no JSON number does.
        if (c == 't' || c == 'f') return r.read_bool() ? 4 : 2;
        return quibex_json::Codec<std::uint8_t>::read(r);
    }
};
}  // namespace

using quibex_core::button::SessionData;
using quibex_json::field;

// The key strings are the stored names, so renaming one changes the format of saved projects,
// while renaming a member does not.
template <>
struct quibex_json::RecordDesc<SessionData> {
    using S = SessionData;
    static constexpr std::string_view name = "SessionData";
    // The defaults written as lambdas repeat the member initialisers of SessionData (6 columns, 3
    // rows, 2 stems and so on); change both together.
    static constexpr auto fields = std::make_tuple(
        field("buttons", &S::buttons),
        field("auto_apply_default_fades", &S::auto_apply_default_fades).empty(),
        field("default_fade_in_secs", &S::default_fade_in_secs).empty(),
        field("default_fade_out_secs", &S::default_fade_out_secs).empty(),
        field("auto_apply_normalization", &S::auto_apply_normalization).empty(),
        field("normalization_method", &S::normalization_method).empty(),
        field("cart_mode", &S::cart_mode).dflt(quibex_core::button::default_cart_mode),
        field("output_count", &S::output_count).dflt([] { return quibex_core::button::OutputCount::Six; }),
        field("cart_descriptions", &S::cart_descriptions).empty(),
        field("carts_exclusive", &S::carts_exclusive).empty(),
        field("output_exclusive", &S::output_exclusive).empty(),
        field("output_exclusive_mode", &S::output_exclusive_mode).empty(),
        field("show_cart_strip", &S::show_cart_strip).dflt([] { return true; }),
        field("clips_fill_area", &S::clips_fill_area).empty(),
        field("show_grid_lines", &S::show_grid_lines).empty(),
        field("require_output_assignment", &S::require_output_assignment).empty(),
        field("single_output_quick_fire_all", &S::single_output_quick_fire_all).empty(),
        field("single_output_one_at_a_time", &S::single_output_one_at_a_time).empty(),
        field("playlists", &S::playlists).empty(),
        field("gangs", &S::gangs).empty(),
        field("next_playlist_id", &S::next_playlist_id).empty(),
        field("active_layout", &S::active_layout).dflt(quibex_core::button::default_layout),
        field("custom_layout_cols", &S::custom_layout_cols).dflt([] { return std::uint64_t{6}; }),
        field("custom_layout_rows", &S::custom_layout_rows).dflt([] { return std::uint64_t{3}; }),
        field("custom_layouts", &S::custom_layouts).empty(),
        field("active_custom_layout", &S::active_custom_layout).empty(),
        field("vocal_separation_engine", &S::vocal_separation_engine)
            .dflt(quibex_core::button::default_vocal_separation_engine),
        field("vocal_separation_model", &S::vocal_separation_model)
            .dflt(quibex_core::button::default_vocal_separation_model),
        field<StemCountCodec>("vocal_separation_stems", &S::vocal_separation_stems).dflt([] { return std::uint8_t{2}; }),
        field("playback_audit_log", &S::playback_audit_log).empty(),
        field("non_wav_import_action", &S::non_wav_import_action)
            .dflt([] { return quibex_core::button::NonWavImportAction::Ask; }),
        field("timecode_cues", &S::timecode_cues).empty(),
        field("midi_mappings", &S::midi_mappings).empty());
};

// Must follow the specialisation above, since a template has to be specialised before its first
// use.
QUIBEX_JSON_RECORD_CODEC(SessionData)
