/*
 * Reads and writes the JSON form of a clip slot, accepting more on reading than it writes. Reading
 * fills a ButtonDataRaw through its field table, with the shortcut going through
 * deserialize_shortcut, and convert then turns that record into a ButtonData. Writing skips the
 * raw record and uses ButtonData's own table, which has no locked_cart key. A slot read from an
 * older form is therefore written back in the current one.
 */
#include "quibex_core/button/button_data.hpp"

namespace qb = quibex_core::button;
namespace qj = quibex_json;

namespace quibex_core::button {

namespace {

// One body serves both to_button_data overloads: Raw is deduced as a const reference for the
// copying one and as a plain type for the moving one. Forwarding raw repeatedly is fine because
// each use takes a different member. A member left out here would compile and silently keep its
// ButtonData default.
template <class Raw>
ButtonData convert(Raw&& raw) {
    ButtonData d;
    d.file_path = std::forward<Raw>(raw).file_path;
    d.name = std::forward<Raw>(raw).name;
    d.color = raw.color;
    d.custom_color_hex = std::forward<Raw>(raw).custom_color_hex;
    d.gradient_end_color = raw.gradient_end_color;
    d.fade_in_secs = raw.fade_in_secs;
    d.fade_out_secs = raw.fade_out_secs;
    d.shortcut = std::forward<Raw>(raw).shortcut;
    d.gain = raw.gain;
    d.stem_metadata = std::forward<Raw>(raw).stem_metadata;
    // The test is for presence, not for a nonzero value: output_letter 0 with locked_cart 3 gives
    // 0, and only an absent output_letter with locked_cart 3 gives 3. With both absent the result
    // stays absent.
    d.output_letter = raw.output_letter ? raw.output_letter : raw.locked_cart;
    d.output_number = raw.output_number;
    d.retrigger_mode = raw.retrigger_mode;
    d.playlist_id = raw.playlist_id;
    d.button_function = raw.button_function;
    d.quick_fire = raw.quick_fire;
    d.editor_metadata = std::forward<Raw>(raw).editor_metadata;
    d.event_chain = std::forward<Raw>(raw).event_chain;
    d.gang_id = std::forward<Raw>(raw).gang_id;
    d.fire_gang_id = std::forward<Raw>(raw).fire_gang_id;
    d.stop_gang_id = std::forward<Raw>(raw).stop_gang_id;
    d.stop_output_letter = raw.stop_output_letter;
    d.protected_from_stop_all = raw.protected_from_stop_all;
    return d;
}

}  // namespace

ButtonData ButtonDataRaw::to_button_data() const& { return convert(*this); }
// Moves the strings and nested records out, so the raw record should not be read for them
// afterwards.
ButtonData ButtonDataRaw::to_button_data() && { return convert(std::move(*this)); }

std::optional<std::string> deserialize_shortcut(quibex_json::Reader& r) {
    static const std::string kNoVariant = "data did not match any variant of untagged enum ShortcutCompat";
    if (r.try_null()) return std::nullopt;
    auto c = r.peek_ws();
    if (c == '"') {
        std::string s = r.read_string();
        if (s.empty()) return std::nullopt;
        return s;
    }
    // The first test covers a peek that found no character, which must not be dereferenced. A
    // minus sign is let in here so that negative numbers meet the range check below.
    if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
        quibex_json::Number n = r.read_number("u8");
        // Signed and fractional kinds are refused along with unsigned values over 255: 255 passes
        // this line and ends as no shortcut, 256 fails.
        if (n.kind != quibex_json::Number::Kind::Unsigned || n.u > 255) r.fail(kNoVariant);
        // Only one digit can be built by adding to '0', hence the 1 to 9 range: 7 gives "7", while
        // 10 would give ':'.
        if (n.u >= 1 && n.u <= 9) return std::string(1, static_cast<char>('0' + n.u));
        return std::nullopt;
    }
    // The whole value is read before the forms are tried, as for every untagged value.
    r.skip_value();
    // Has to leave the function by itself, since no return follows it.
    r.fail(kNoVariant);
}

// The value goes out as it is held, without the reader's rules: a shortcut read from the number 5
// is held as "5" and written as a string.
void ShortcutCodec::write(quibex_json::Writer& w, const std::optional<std::string>& v) {
    quibex_json::Codec<std::optional<std::string>>::write(w, v);
}

std::optional<std::string> ShortcutCodec::read(quibex_json::Reader& r) { return deserialize_shortcut(r); }

}  // namespace quibex_core::button

template <>
struct qj::RecordDesc<qb::ButtonDataRaw> {
    using T = qb::ButtonDataRaw;
    static constexpr std::string_view name = "ButtonDataRaw";
    // The keys accepted on reading. locked_cart appears only in this table, and its value reaches
    // a ButtonData solely through convert.
    static constexpr auto fields = std::make_tuple(
        field("file_path", &T::file_path).opt_key(),
        field("name", &T::name),
        field("color", &T::color),
        field("custom_color_hex", &T::custom_color_hex).empty(),
        field("gradient_end_color", &T::gradient_end_color).empty(),
        field("fade_in_secs", &T::fade_in_secs),
        field("fade_out_secs", &T::fade_out_secs),
        field<qb::ShortcutCodec>("shortcut", &T::shortcut).empty(),
        field("gain", &T::gain).dflt([] { return 1.0f; }),
        field("stem_metadata", &T::stem_metadata).empty(),
        field("locked_cart", &T::locked_cart).empty(),
        field("output_letter", &T::output_letter).empty(),
        field("output_number", &T::output_number).empty(),
        field("retrigger_mode", &T::retrigger_mode).dflt([] { return qb::RetriggerMode::PlayStop; }),
        field("playlist_id", &T::playlist_id).empty(),
        field("button_function", &T::button_function).dflt([] { return qb::ButtonFunction::Clip; }),
        field("quick_fire", &T::quick_fire).empty(),
        field("editor_metadata", &T::editor_metadata).empty(),
        field("event_chain", &T::event_chain).empty(),
        field("gang_id", &T::gang_id).empty(),
        field("fire_gang_id", &T::fire_gang_id).empty(),
        field("stop_gang_id", &T::stop_gang_id).empty(),
        field("stop_output_letter", &T::stop_output_letter).empty(),
        field("protected_from_stop_all", &T::protected_from_stop_all).empty());
};

// The written form; reading goes through ButtonDataRaw.
template <>
struct qj::RecordDesc<qb::ButtonData> {
    using T = qb::ButtonData;
    static constexpr std::string_view name = "ButtonData";
    // A new key needs an entry here, one in the ButtonDataRaw table and a line in convert; with
    // this entry alone it would be written but its value never carried back on reading.
    static constexpr auto fields = std::make_tuple(
        field("file_path", &T::file_path).opt_key(),
        field("name", &T::name),
        field("color", &T::color),
        field("custom_color_hex", &T::custom_color_hex).empty(),
        field("gradient_end_color", &T::gradient_end_color).empty(),
        field("fade_in_secs", &T::fade_in_secs),
        field("fade_out_secs", &T::fade_out_secs),
        field<qb::ShortcutCodec>("shortcut", &T::shortcut).empty(),
        field("gain", &T::gain).dflt([] { return 1.0f; }),
        field("stem_metadata", &T::stem_metadata).empty(),
        field("output_letter", &T::output_letter).empty(),
        field("output_number", &T::output_number).empty(),
        field("retrigger_mode", &T::retrigger_mode).dflt([] { return qb::RetriggerMode::PlayStop; }),
        field("playlist_id", &T::playlist_id).empty(),
        field("button_function", &T::button_function).dflt([] { return qb::ButtonFunction::Clip; }),
        field("quick_fire", &T::quick_fire).empty(),
        field("editor_metadata", &T::editor_metadata).empty(),
        field("event_chain", &T::event_chain).empty(),
        field("gang_id", &T::gang_id).empty(),
        field("fire_gang_id", &T::fire_gang_id).empty(),
        field("stop_gang_id", &T::stop_gang_id).empty(),
        field("stop_output_letter", &T::stop_output_letter).empty(),
        field("protected_from_stop_all", &T::protected_from_stop_all).empty());
};

// Only the raw record takes the stock codec; ButtonData's functions are spelled out below because
// it is read through another type than it is written from.
QUIBEX_JSON_RECORD_CODEC(qb::ButtonDataRaw)

void qj::Codec<qb::ButtonData>::write(Writer& w, const qb::ButtonData& v) { write_record<qb::ButtonData>(w, v); }

qb::ButtonData qj::Codec<qb::ButtonData>::read(Reader& r) {
    // The record is a temporary, so the moving overload is chosen and its strings are not copied.
    return read_record<qb::ButtonDataRaw>(r).to_button_data();
}

// Replaces the whole of out, so nothing it held before survives for keys absent from the input.
void qj::Codec<qb::ButtonData>::read_into(Reader& r, qb::ButtonData& out) { out = read(r); }
