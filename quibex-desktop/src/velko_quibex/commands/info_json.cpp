// The records' JSON forms, as a document or straight as text, and the helpers the other record
// writers share.
#include "velko_quibex/commands/info.hpp"

#include <algorithm>
#include <cmath>

#include "quibex_json/codec.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
namespace json = quibex_json;
using quibex_json::Value;

// ---- shared helpers -------------------------------------------------------------------------

Value f32_value(float v) {
    // JSON has no spelling for NaN or an infinity, so those become null here and every finite
    // value, zero included, stays a number.
    if (!std::isfinite(v)) return Value();
    return Value(v);
}

// Works on its own copy: each child is moved out, sorted by the recursive call and moved back into
// its place. Array elements keep their order, since position carries meaning there; only object
// members are reordered. Any other kind of value comes back as it was.
Value sorted_keys(Value v) {
    if (v.is_array()) {
        for (auto& e : v.as_array()) e = sorted_keys(std::move(e));
    } else if (v.is_object()) {
        auto& members = v.as_object();
        for (auto& [k, m] : members) m = sorted_keys(std::move(m));
        // The children are already done, so this orders just this level. std::string compares as
        // unsigned bytes, which puts "Z" before "_" and "_" before "a". A stable sort keeps
        // members with equal keys in their former relative order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return v;
}

std::string lossy_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // The usual case: text that is valid as a whole is returned unchanged, and the loop below runs
    // only when at least one byte needs replacing.
    if (quibex_json::is_valid_utf8(s)) return s;
    // Replace each byte that does not start a valid sequence with U+FFFD.
    std::string out;
    // Everything before i has been copied or replaced. Each pass advances i by at least one byte,
    // so the loop ends.
    std::size_t i = 0;
    while (i < s.size()) {
        // The lead byte gives the expected sequence length. It stays 0 for a byte that cannot
        // start a sequence, such as a continuation byte (0x80 to 0xBF) or 0xF8 and above.
        std::size_t len = 0;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        // The lead byte only promises a length, so the sequence must also fit in the text and pass
        // the full check. The bounds test matters because substr would silently shorten a cut-off
        // sequence at the end.
        if (len > 0 && i + len <= s.size() && quibex_json::is_valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so a valid character right after a broken lead byte
            // survives. For 41 C3 28, "A" is copied, C3 is replaced because C3 28 is not a valid
            // pair, and 28 is then read afresh as "(". A cut-off E2 82 at the end gives two
            // replacement characters, one for each byte.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}
// ---- JSON forms --------------------------------------------------------------------------------
//
// Each record is written by one field list, in ascending key order, into either of two sinks:
// straight into JSON text (what the servers send), or into a document (for the callers that
// add to it). Both give the same text, byte for byte.

namespace {

// JSON text, written as it goes.
class TextSink {
public:
    // Keeps a reference to the caller's writer, which must outlive the sink.
    explicit TextSink(quibex_json::Writer& w) : w_(w) {}
    void begin_object() { w_.begin_object(); }
    void end_object() { w_.end_object(); }
    void begin_array() { w_.begin_array(); }
    void end_array() { w_.end_array(); }
    // Returning the sink lets a key and its value stand in one expression, and lets s.key(...) be
    // passed directly to helpers such as opt_text and rgb. Both sinks need the same set of
    // members, as emit is compiled against each.
    TextSink& key(std::string_view k) {
        w_.key(k);
        return *this;
    }
    void null() { w_.null(); }
    void boolean(bool v) { w_.boolean(v); }
    void u64(std::uint64_t v) { w_.u64(v); }
    void i64(std::int64_t v) { w_.i64(v); }
    // A float with the shortest text that reads back as the same float; null when not finite.
    void f32(float v) { w_.f32(v); }
    void string(std::string_view v) { w_.string(v); }
    void actions(const qb::PrePostActions& a) { quibex_json::Codec<qb::PrePostActions>::write(w_, a); }

private:
    quibex_json::Writer& w_;
};

// A document, members appended in the order written (no key search, no sorting).
class TreeSink {
public:
    // The new container is first placed in its parent, then its address becomes the top of the
    // stack, so what follows is appended inside it. Each begin needs its matching end.
    void begin_object() { stack_.push_back(&place(Value::object())); }
    void begin_array() { stack_.push_back(&place(Value::array())); }
    void end_object() { stack_.pop_back(); }
    void end_array() { stack_.pop_back(); }
    TreeSink& key(std::string_view k) {
        // Held until the next place() call, because the document needs key and value together. The
        // text is copied, so the caller's view need not last that long.
        key_ = std::string(k);
        return *this;
    }
    void null() { place(Value()); }
    void boolean(bool v) { place(Value(v)); }
    void u64(std::uint64_t v) { place(Value(v)); }
    void i64(std::int64_t v) { place(Value(v)); }
    void f32(float v) { place(f32_value(v)); }
    void string(std::string_view v) { place(Value(std::string(v))); }
    // The action forms hold no floats, so their text reads back exactly.
    void actions(const qb::PrePostActions& a) { place(Value::parse(quibex_json::to_json(a))); }

    // Moves the finished document out, so call it once, after the outermost container has been
    // closed.
    Value take() { return std::move(root_); }

private:
    Value& place(Value v) {
        // With no container open the value becomes the root; a second value at this level would
        // replace the first.
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        Value& top = *stack_.back();
        // Elements of an array have no key, so key_ is left alone here.
        if (top.is_array()) {
            top.as_array().push_back(std::move(v));
            return top.as_array().back();
        }
        // The pending key is moved away, so every object member needs its own key() call first.
        // Keys are not checked for duplicates: the same key written twice would give two members.
        top.as_object().emplace_back(std::move(key_), std::move(v));
        return top.as_object().back().second;
    }

    Value root_;
    // The open containers, outermost first, as pointers into root_. Only the innermost one grows,
    // so its ancestors stay where they are. A parent may move its children when it grows, but by
    // then the closed child's pointer has been popped. The sink itself must not be copied or moved
    // while a container is open, since the first pointer refers to its own root_.
    std::vector<Value*> stack_;
    std::string key_;
};

// An absent value is written as null, not left out, so a record has the same keys every time. A
// present but empty string is written as "", which readers can tell from null.
template <class S>
void opt_text(S& s, const std::optional<std::string>& v) {
    if (v) s.string(*v);
    else s.null();
}

// One template serves both std::size_t and std::uint32_t fields by widening to 64 bits. A present
// 0 is written as 0, so index 0 stays distinct from no index.
template <class S, class T>
void opt_uint(S& s, const std::optional<T>& v) {
    if (v) s.u64(static_cast<std::uint64_t>(*v));
    else s.null();
}

// Null has two sources here: no value, or a value that is not finite, which the sink's f32 turns
// into null.
template <class S>
void opt_f32(S& s, const std::optional<float>& v) {
    if (v) s.f32(*v);
    else s.null();
}

// Three numbers in stored order, so the idle cart colour {38, 38, 58} becomes [38,38,58]. Inside
// an object the key must already have been written.
template <class S>
void rgb(S& s, const Rgb& c) {
    s.begin_array();
    for (auto b : c) s.u64(b);
    s.end_array();
}

// Neither sink sorts, so the order of these lines is the order of the output. A new field has to
// be inserted at its place in byte order, not added at the end.
template <class S>
void emit(S& s, const ButtonInfo& i) {
    s.begin_object();
    s.key("button_function").string(i.button_function);
    s.key("clip_ref").string(i.clip_ref);
    rgb(s.key("color"), i.color);
    opt_text(s.key("custom_color_hex"), i.custom_color_hex);
    opt_f32(s.key("duration_secs"), i.duration_secs);
    opt_text(s.key("event_ref"), i.event_ref);
    s.key("fade_in_secs").f32(i.fade_in_secs);
    s.key("fade_out_secs").f32(i.fade_out_secs);
    opt_text(s.key("file_path"), i.file_path);
    opt_text(s.key("fire_gang_id"), i.fire_gang_id);
    s.key("gain").f32(i.gain);
    opt_text(s.key("gang_id"), i.gang_id);
    // The key comes before the test, so both branches supply exactly one value for it.
    s.key("gradient_end_color");
    if (i.gradient_end_color) rgb(s, *i.gradient_end_color);
    else s.null();
    s.key("has_loop").boolean(i.has_loop);
    s.key("has_midi_mapping").boolean(i.has_midi_mapping);
    s.key("has_timecode_trigger").boolean(i.has_timecode_trigger);
    s.key("index").u64(i.index);
    s.key("is_previewing").boolean(i.is_previewing);
    s.key("media_missing").boolean(i.media_missing);
    opt_text(s.key("midi_note_label"), i.midi_note_label);
    s.key("name").string(i.name);
    opt_uint(s.key("output_letter"), i.output_letter);
    opt_uint(s.key("output_number"), i.output_number);
    opt_uint(s.key("playlist_id"), i.playlist_id);
    opt_uint(s.key("playlist_track_count"), i.playlist_track_count);
    s.key("pre_post_actions").actions(i.pre_post_actions);
    s.key("protected_from_stop_all").boolean(i.protected_from_stop_all);
    s.key("quick_fire").boolean(i.quick_fire);
    s.key("reserved_for_conversion").boolean(i.reserved_for_conversion);
    s.key("reserved_for_stem").boolean(i.reserved_for_stem);
    s.key("retrigger_mode").string(i.retrigger_mode);
    opt_text(s.key("shortcut"), i.shortcut);
    s.key("speed").f32(i.speed);
    opt_text(s.key("stem_label"), i.stem_label);
    opt_text(s.key("stop_gang_id"), i.stop_gang_id);
    opt_uint(s.key("stop_output_letter"), i.stop_output_letter);
    s.end_object();
}

// Used both for a gang on its own and for each entry of the session's list, so a field added here
// shows up in both.
template <class S>
void emit(S& s, const qb::GangData& g) {
    s.begin_object();
    rgb(s.key("color"), g.color);
    opt_text(s.key("custom_color_hex"), g.custom_color_hex);
    s.key("id").string(g.id);
    s.key("members");
    s.begin_array();
    for (const auto& m : g.members) {
        s.begin_object();
        s.key("button_idx").u64(m.button_idx);
        s.key("output_letter").u64(m.output_letter);
        s.end_object();
    }
    s.end_array();
    s.key("name").string(g.name);
    s.end_object();
}

template <class S>
void emit(S& s, const qp::PlaylistData& p) {
    s.begin_object();
    rgb(s.key("color"), p.color);
    s.key("crossfade_secs").f32(p.crossfade_secs);
    opt_text(s.key("custom_color_hex"), p.custom_color_hex);
    s.key("id").u64(p.id);
    s.key("mode").string(quibex_json::enum_text(p.mode));
    s.key("name").string(p.name);
    s.key("on_replay").string(quibex_json::enum_text(p.on_replay));
    s.key("tracks");
    s.begin_array();
    // One unreadable track path fails the whole record, and the session record with it. When
    // writing text, the writer has by then received the part before this track, so a caller that
    // catches the exception must discard that output.
    for (const auto& t : p.tracks) {
        // A track that is not valid text cannot be a JSON string: the conversion fails.
        if (!quibex_json::is_valid_utf8(t.native())) throw std::runtime_error("path contains invalid UTF-8 characters");
        s.string(t.native());
    }
    s.end_array();
    s.end_object();
}

// Same ordering rule as for the slots. The underscore sorts before lowercase letters, which is why
// "custom_layout_rows" precedes "custom_layouts" and "gang_members_use_gang_color" precedes
// "gangs".
template <class S>
void emit(S& s, const SessionInfo& i) {
    s.begin_object();
    s.key("active_custom_layout").u64(i.active_custom_layout);
    s.key("buttons_per_page").u64(i.buttons_per_page);
    s.key("cart_mode").string(i.cart_mode);
    s.key("clips_fill_area").boolean(i.clips_fill_area);
    s.key("current_page").u64(i.current_page);
    s.key("custom_layout_cols").u64(i.custom_layout_cols);
    s.key("custom_layout_rows").u64(i.custom_layout_rows);
    s.key("custom_layouts");
    s.begin_array();
    for (const auto& c : i.custom_layouts) {
        s.begin_object();
        s.key("cols").u64(c.cols);
        s.key("name").string(c.name);
        s.key("rows").u64(c.rows);
        s.end_object();
    }
    s.end_array();
    s.key("gang_members_use_gang_color").boolean(i.gang_members_use_gang_color);
    s.key("gangs");
    s.begin_array();
    for (const auto& g : i.gangs) emit(s, g);
    s.end_array();
    s.key("layout").string(i.layout);
    s.key("ltc_locked").boolean(i.ltc_locked);
    s.key("master_volume").f32(i.master_volume);
    s.key("monitor_is_portrait").boolean(i.monitor_is_portrait);
    s.key("output_count").string(i.output_count);
    s.key("output_exclusive");
    s.begin_array();
    for (bool b : i.output_exclusive) s.boolean(b);
    s.end_array();
    s.key("output_exclusive_mode");
    s.begin_array();
    for (const auto& m : i.output_exclusive_mode) s.string(m);
    s.end_array();
    s.key("playlists");
    s.begin_array();
    for (const auto& p : i.playlists) emit(s, p);
    s.end_array();
    // The one signed number in the record, hence i64 where the counts use u64.
    s.key("project_id").i64(i.project_id);
    s.key("project_name").string(i.project_name);
    s.key("project_ref").string(i.project_ref);
    s.key("require_output_assignment").boolean(i.require_output_assignment);
    s.key("show_cart_strip").boolean(i.show_cart_strip);
    s.key("show_grid_lines").boolean(i.show_grid_lines);
    s.key("single_output_one_at_a_time").boolean(i.single_output_one_at_a_time);
    s.key("single_output_quick_fire_all").boolean(i.single_output_quick_fire_all);
    s.key("timecode_color_hex").string(i.timecode_color_hex);
    s.key("timecode_display").string(i.timecode_display);
    s.key("timecode_effective_source").string(i.timecode_effective_source);
    s.key("timecode_faulty").boolean(i.timecode_faulty);
    s.key("timecode_source").string(i.timecode_source);
    s.key("total_clips").u64(i.total_clips);
    s.key("total_pages").u64(i.total_pages);
    s.key("ui_orientation").string(i.ui_orientation);
    s.end_object();
}

// Idle and playing outputs share this list; what an idle one lacks appears as null, not as a
// missing key.
template <class S>
void emit(S& s, const CartStatusInfo& c) {
    s.begin_object();
    opt_uint(s.key("button_index"), c.button_index);
    s.key("button_name").string(c.button_name);
    rgb(s.key("color"), c.color);
    opt_text(s.key("current_track_name"), c.current_track_name);
    s.key("description").string(c.description);
    opt_f32(s.key("duration_secs"), c.duration_secs);
    s.key("elapsed_secs").f32(c.elapsed_secs);
    opt_text(s.key("fire_gang_id"), c.fire_gang_id);
    opt_text(s.key("gang_id"), c.gang_id);
    s.key("in_loop").boolean(c.in_loop);
    s.key("is_active").boolean(c.is_active);
    s.key("is_iding").boolean(c.is_iding);
    s.key("is_paused").boolean(c.is_paused);
    s.key("is_playlist").boolean(c.is_playlist);
    s.key("is_warning").boolean(c.is_warning);
    s.key("letter").string(c.letter);
    opt_text(s.key("loop_label"), c.loop_label);
    opt_f32(s.key("phase_countdown_secs"), c.phase_countdown_secs);
    s.key("phase_label").string(c.phase_label);
    opt_text(s.key("playlist_name"), c.playlist_name);
    opt_f32(s.key("playlist_remaining_secs"), c.playlist_remaining_secs);
    opt_f32(s.key("remaining_secs"), c.remaining_secs);
    s.key("stack_count").u64(c.stack_count);
    opt_text(s.key("stop_gang_id"), c.stop_gang_id);
    opt_uint(s.key("stop_output_letter"), c.stop_output_letter);
    opt_uint(s.key("track_number"), c.track_number);
    opt_uint(s.key("track_total"), c.track_total);
    s.end_object();
}

// A fresh sink for each record, because take() empties it.
template <class R>
Value tree_of(const R& record) {
    TreeSink s;
    emit(s, record);
    return s.take();
}

// Appends at the writer's current position and closes only what it opened, so the caller decides
// what surrounds the record.
template <class R>
void text_of(quibex_json::Writer& w, const R& record) {
    TextSink s(w);
    emit(s, record);
}

}  // namespace

Value to_json(const ButtonInfo& i) { return tree_of(i); }
Value to_json(const SessionInfo& i) { return tree_of(i); }
Value to_json(const CartStatusInfo& c) { return tree_of(c); }
Value to_json(const qb::GangData& g) { return tree_of(g); }
Value to_json(const qp::PlaylistData& p) { return tree_of(p); }
// The actions have no field list here: their codec writes the text and that is parsed back, the
// same route TreeSink::actions takes.
Value to_json(const qb::PrePostActions& actions) { return Value::parse(quibex_json::to_json(actions)); }

// Gangs and playlists have no overload of their own; they reach the text as part of the session
// record.
void write_json(quibex_json::Writer& w, const ButtonInfo& i) { text_of(w, i); }
void write_json(quibex_json::Writer& w, const SessionInfo& i) { text_of(w, i); }
void write_json(quibex_json::Writer& w, const CartStatusInfo& c) { text_of(w, c); }

}  // namespace velko_quibex::commands
