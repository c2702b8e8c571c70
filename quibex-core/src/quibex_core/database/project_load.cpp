// Reading a whole project: its row, its slots, playlists and gangs.
//
// Rows are read with SELECT * and each column is found by name (once per statement, not per
// row), so a file written before a column existed still loads with that column's default.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_core/database/slot_records.hpp"
#include "quibex_json/value.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::database {

using button::ButtonData;
using button::GangData;
using button::SessionData;
using playlist::PlaylistData;

namespace {

// A stored double narrowed to a stored record's float: never non-finite.
float finite_f32(double v, float fallback) {
    const float f = static_cast<float>(v);
    return std::isfinite(f) ? f : fallback;
}

std::uint8_t low8(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xff); }

// Reads the columns of one row, each at the position its name was found at (none: the file
// has no such column and its default is used). A strict reader (the project row) marks the
// whole read failed when a present column holds another kind of value; a lenient one (slot
// rows) gives the default instead.
class RowReader {
public:
    using Col = std::optional<int>;
    RowReader(sqlite::Statement& q, bool strict) : q_(q), strict_(strict) {}

    bool failed() const { return failed_; }

    std::int64_t integer(Col i, std::int64_t dflt) {
        if (!i) return dflt;
        if (auto v = q_.get_i64(*i)) return *v;
        if (strict_) failed_ = true;
        return dflt;
    }
    double real(Col i, double dflt) {
        if (!i) return dflt;
        if (auto v = q_.get_f64(*i)) return *v;
        if (strict_) failed_ = true;
        return dflt;
    }
    std::string text(Col i, std::string_view dflt) {
        if (!i) return std::string(dflt);
        if (auto v = q_.get_text(*i)) return std::move(*v);
        if (strict_) failed_ = true;
        return std::string(dflt);
    }
    // Lenient reads of optional values: absent, NULL or another kind give nothing.
    std::optional<std::int64_t> opt_integer(Col i) { return i ? q_.get_i64(*i) : std::nullopt; }
    std::optional<std::string> opt_text(Col i) { return i ? q_.get_text(*i) : std::nullopt; }

private:
    sqlite::Statement& q_;
    bool strict_;
    bool failed_ = false;
};

// One of the project row's JSON list columns. When the list as a whole does not read, each
// element is read on its own: one unreadable entry (a cue or audit entry written by a newer
// version, say) is dropped with a line of its own instead of emptying the whole list, which
// the next save would make permanent. A text that is not a JSON array gives an empty list.
template <class T>
std::vector<T> read_list(const std::string& text, std::int64_t project_id, const char* column) {
    std::vector<T> out;
    std::string error;
    if (quibex_json::try_from_json(text, out, &error)) return out;
    quibex_json::Value whole;
    try {
        whole = quibex_json::Value::parse(text);
    } catch (const quibex_json::JsonError&) {
    }
    if (!whole.is_array()) {
        std::fprintf(stderr, "[quibex] project %lld: could not read %s (%s); using an empty list\n",
                     static_cast<long long>(project_id), column, error.c_str());
        return {};
    }
    out.clear();
    const auto& elements = whole.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        T item{};
        std::string item_error;
        if (quibex_json::try_from_json(elements[i].dump(), item, &item_error)) {
            out.push_back(std::move(item));
        } else {
            std::fprintf(stderr, "[quibex] project %lld: dropped entry %zu of %s (%s)\n",
                         static_cast<long long>(project_id), i, column, item_error.c_str());
        }
    }
    return out;
}

// The lenient reads of a slot row, straight from the statement: each column at the position
// its name was found at (none: the file has no such column), and an absent column, NULL or a
// value of another kind gives nothing. Text that is not UTF-8 counts as another kind. Texts
// are views into the row, valid until the next step.
//
// Each column is taken as one value and its kind and contents read from that, instead of
// asking the statement two or three times. Such a value is only safe while no other thread
// uses the statement's connection; a load's connection is used by one thread at a time.
class SlotRow {
public:
    using Col = std::optional<int>;
    explicit SlotRow(sqlite3_stmt* st) : st_(st) {}

    std::optional<std::int64_t> integer(Col i) const {
        if (!i) return std::nullopt;
        sqlite3_value* v = sqlite3_column_value(st_, *i);
        if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
        return sqlite3_value_int64(v);
    }
    // REAL, or INTEGER widened.
    std::optional<double> real(Col i) const {
        if (!i) return std::nullopt;
        sqlite3_value* v = sqlite3_column_value(st_, *i);
        switch (sqlite3_value_type(v)) {
            case SQLITE_FLOAT: return sqlite3_value_double(v);
            case SQLITE_INTEGER: return static_cast<double>(sqlite3_value_int64(v));
            default: return std::nullopt;
        }
    }
    std::optional<std::string_view> text(Col i) const {
        const auto v = raw_text(i);
        if (!v || !quibex_json::is_valid_utf8(*v)) return std::nullopt;
        return v;
    }
    std::optional<std::string> owned_text(Col i) const {
        if (auto v = text(i)) return std::string(*v);
        return std::nullopt;
    }
    // A JSON record column, read in place from the row's text into `out`: an unreadable
    // record gives nothing. The reader refuses text that is not UTF-8 as the check would.
    template <class T>
    void record(Col i, std::optional<T>& out) const {
        out.reset();
        const auto v = raw_text(i);
        if (!v) return;
        try {
            out = quibex_json::from_json<T>(*v);
        } catch (const quibex_json::JsonError&) {
            out.reset();
        }
    }

    // A TEXT value as it is stored, unchecked.
    std::optional<std::string_view> raw_text(Col i) const {
        if (!i) return std::nullopt;
        sqlite3_value* v = sqlite3_column_value(st_, *i);
        if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
        const unsigned char* p = sqlite3_value_text(v);
        if (!p) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }

private:
    sqlite3_stmt* st_;
};

// Legacy cart-mode names that meant exclusive outputs; every other name has no opinion.
std::optional<bool> legacy_cart_mode_exclusive(std::string_view cart_mode) {
    if (cart_mode == "Carts" || cart_mode == "SixCarts" || cart_mode == "ThreeCarts") return true;
    return std::nullopt;
}

std::uint64_t clamp_grid(std::int64_t v) { return static_cast<std::uint64_t>(std::clamp<std::int64_t>(v, 1, 12)); }

button::RetriggerMode retrigger_from_column(std::string_view t) {
    using button::RetriggerMode;
    if (t == "pause_resume") return RetriggerMode::PauseResume;
    if (t == "restart") return RetriggerMode::Restart;
    if (t == "ignore") return RetriggerMode::Ignore;
    return RetriggerMode::PlayStop;  // "play_stop", the older "stop_restart" and anything else
}

button::ButtonFunction function_from_column(std::string_view t) {
    using button::ButtonFunction;
    if (t == "stop_all") return ButtonFunction::StopAll;
    if (t == "fire_gang") return ButtonFunction::FireGang;
    if (t == "stop_gang") return ButtonFunction::StopGang;
    if (t == "stop_output") return ButtonFunction::StopOutput;
    return ButtonFunction::Clip;
}

}  // namespace

namespace {
std::mutex g_load_hook_mutex;
std::shared_ptr<const std::function<void(std::int64_t)>> g_load_hook;
}  // namespace

void set_project_load_hook(std::function<void(std::int64_t)> hook) {
    std::lock_guard lock(g_load_hook_mutex);
    g_load_hook = hook ? std::make_shared<const std::function<void(std::int64_t)>>(std::move(hook)) : nullptr;
}

namespace {

// The statements of one load read one state of the file, and the file's read lock is taken
// once for all of them instead of once per statement. Inside a transaction of the caller the
// load is part of it.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite::Connection& conn) : conn_(conn) {
        if (!conn_.autocommit()) return;
        try {
            auto q = conn_.prepare_cached("BEGIN");
            q.run();
            open_ = true;
        } catch (const sqlite::Error&) {
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        if (!open_ || conn_.autocommit()) return;
        try {
            auto q = conn_.prepare_cached("COMMIT");
            q.run();
        } catch (const sqlite::Error&) {
            sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

private:
    sqlite::Connection& conn_;
    bool open_ = false;
};

}  // namespace

std::optional<SessionData> AppDatabase::load_project(std::int64_t project_id, std::optional<std::size_t> audit_newest) {
    std::shared_ptr<const std::function<void(std::int64_t)>> hook;
    {
        std::lock_guard lock(g_load_hook_mutex);
        hook = g_load_hook;
    }
    if (hook) (*hook)(project_id);
    const ReadTransaction read(conn_);
    sqlite::Statement q;
    try {
        // Kept prepared between loads; a column added since (the column repair) makes SQLite
        // prepare it again at its step, and the columns are looked up after that step.
        q = conn_.prepare_cached("SELECT * FROM projects WHERE id = ?1");
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] failed to prepare project load: %s\n", e.what());
        return std::nullopt;
    }
    try {
        q.bind(1, project_id);
        if (!q.step()) return std::nullopt;
    } catch (const sqlite::Error&) {
        return std::nullopt;
    }

    RowReader r(q, true);
    const bool auto_fades = r.integer(q.column_index("auto_apply_default_fades"), 0) != 0;
    const double fade_in = r.real(q.column_index("default_fade_in_secs"), 0.0);
    const double fade_out = r.real(q.column_index("default_fade_out_secs"), 0.0);
    const bool auto_norm = r.integer(q.column_index("auto_apply_normalization"), 0) != 0;
    std::string normalization_method = r.text(q.column_index("normalization_method"), "Rms");
    std::string cart_mode = r.text(q.column_index("cart_mode"), "Default");
    const std::string cart_descriptions = r.text(q.column_index("cart_descriptions"), "[]");
    const std::int64_t next_playlist_id = r.integer(q.column_index("next_playlist_id"), 1);
    std::string active_layout = r.text(q.column_index("active_layout"), "Desktop");
    const std::int64_t cols = r.integer(q.column_index("custom_layout_cols"), 6);
    const std::int64_t rows = r.integer(q.column_index("custom_layout_rows"), 3);
    std::string engine = r.text(q.column_index("vocal_separation_engine"), "Demucs");
    std::string model = r.text(q.column_index("vocal_separation_model"), "htdemucs");
    const std::int64_t stems = r.integer(q.column_index("vocal_separation_stems"), 2);
    const std::string audit_log = r.text(q.column_index("playback_audit_log"), "[]");
    const std::string import_action = r.text(q.column_index("non_wav_import_action"), "ask");
    const std::string cues = r.text(q.column_index("timecode_cues"), "[]");
    const std::string mappings = r.text(q.column_index("midi_mappings"), "[]");
    const bool carts_exclusive = r.integer(q.column_index("carts_exclusive"), 0) != 0;
    const std::string output_count = r.text(q.column_index("output_count"), "Six");
    const bool show_cart_strip = r.integer(q.column_index("show_cart_strip"), 1) != 0;
    const bool require_output = r.integer(q.column_index("require_output_assignment"), 0) != 0;
    const bool quick_fire_all = r.integer(q.column_index("single_output_quick_fire_all"), 0) != 0;
    const bool one_at_a_time = r.integer(q.column_index("single_output_one_at_a_time"), 0) != 0;
    const std::string output_exclusive = r.text(q.column_index("output_exclusive"), "[]");
    const std::string output_exclusive_mode = r.text(q.column_index("output_exclusive_mode"), "[]");
    const std::string custom_layouts = r.text(q.column_index("custom_layouts"), "[]");
    const std::int64_t active_custom_layout = r.integer(q.column_index("active_custom_layout"), 0);
    const bool clips_fill_area = r.integer(q.column_index("clips_fill_area"), 0) != 0;
    const bool show_grid_lines = r.integer(q.column_index("show_grid_lines"), 0) != 0;
    if (r.failed()) return std::nullopt;
    q = sqlite::Statement();  // the row is read

    SessionData s;
    s.auto_apply_default_fades = auto_fades;
    s.default_fade_in_secs = finite_f32(fade_in, 0.0f);
    s.default_fade_out_secs = finite_f32(fade_out, 0.0f);
    s.auto_apply_normalization = auto_norm;
    s.normalization_method = std::move(normalization_method);
    s.cart_mode = std::move(cart_mode);
    s.cart_descriptions = read_list<std::string>(cart_descriptions, project_id, "cart_descriptions");
    s.next_playlist_id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(next_playlist_id));
    s.active_layout = std::move(active_layout);
    s.custom_layout_cols = clamp_grid(cols);
    s.custom_layout_rows = clamp_grid(rows);
    s.vocal_separation_engine = std::move(engine);
    s.vocal_separation_model = std::move(model);
    s.vocal_separation_stems = button::normalize_stem_count(stems);
    s.playback_audit_log = read_list<audit::AuditLogEntry>(audit_log, project_id, "playback_audit_log");
    audit_store::read(conn_, project_id, s.playback_audit_log, audit_newest);
    s.non_wav_import_action = import_action == "always_convert"    ? button::NonWavImportAction::AlwaysConvert
                              : import_action == "leave_as_native" ? button::NonWavImportAction::LeaveAsNative
                                                                   : button::NonWavImportAction::Ask;
    s.timecode_cues = read_list<button::TimecodeCue>(cues, project_id, "timecode_cues");
    s.midi_mappings = read_list<midi::MidiMapping>(mappings, project_id, "midi_mappings");
    s.carts_exclusive = carts_exclusive;
    s.output_count = button::output_count_from_str(output_count);
    s.show_cart_strip = show_cart_strip;
    s.require_output_assignment = require_output;
    s.single_output_quick_fire_all = quick_fire_all;
    s.single_output_one_at_a_time = one_at_a_time;
    s.clips_fill_area = clips_fill_area;
    s.show_grid_lines = show_grid_lines;

    const std::size_t n = button::output_count_number(s.output_count);
    s.output_exclusive = read_list<bool>(output_exclusive, project_id, "output_exclusive");
    if (s.output_exclusive.empty()) {
        const bool exclusive = legacy_cart_mode_exclusive(s.cart_mode).value_or(carts_exclusive);
        s.output_exclusive.assign(n, exclusive);
        s.output_exclusive[0] = false;
    }
    s.output_exclusive_mode =
        read_list<button::OutputExclusiveMode>(output_exclusive_mode, project_id, "output_exclusive_mode");
    while (s.output_exclusive_mode.size() < n) s.output_exclusive_mode.push_back(button::OutputExclusiveMode::Stop);

    s.custom_layouts = read_list<layout::CustomLayout>(custom_layouts, project_id, "custom_layouts");
    if (s.custom_layouts.empty()) {
        s.custom_layouts.push_back(layout::CustomLayout::create("Custom", s.custom_layout_cols, s.custom_layout_rows));
    }
    const auto last = static_cast<std::int64_t>(s.custom_layouts.size()) - 1;
    s.active_custom_layout = static_cast<std::uint64_t>(std::clamp<std::int64_t>(active_custom_layout, 0, last));

    s.buttons = load_buttons(project_id);
    s.playlists = load_playlists(project_id);
    s.gangs = load_gangs(project_id);
    return s;
}

namespace {

// Where each column of a slot row is, found by name once per load: `SELECT *` keeps whatever
// columns the file has, so an older file loads with defaults for the columns it lacks.
struct ButtonColumns {
    using Col = std::optional<int>;
    Col slot, file_path, name, color_r, color_g, color_b, custom_color_hex, gradient_r, gradient_g, gradient_b,
        fade_in_secs, fade_out_secs, shortcut, gain, quick_fire, stem_metadata, output_letter, output_number,
        retrigger_mode, playlist_id, button_function, editor_metadata, event_chain, gang_id, fire_gang_id,
        stop_gang_id, stop_output_letter, protected_from_stop_all;

    explicit ButtonColumns(sqlite::Statement& q)
        : slot(q.column_index("slot")), file_path(q.column_index("file_path")), name(q.column_index("name")),
          color_r(q.column_index("color_r")), color_g(q.column_index("color_g")), color_b(q.column_index("color_b")),
          custom_color_hex(q.column_index("custom_color_hex")), gradient_r(q.column_index("gradient_end_color_r")),
          gradient_g(q.column_index("gradient_end_color_g")), gradient_b(q.column_index("gradient_end_color_b")),
          fade_in_secs(q.column_index("fade_in_secs")), fade_out_secs(q.column_index("fade_out_secs")),
          shortcut(q.column_index("shortcut")), gain(q.column_index("gain")), quick_fire(q.column_index("quick_fire")),
          stem_metadata(q.column_index("stem_metadata")), output_letter(q.column_index("output_letter")),
          output_number(q.column_index("output_number")), retrigger_mode(q.column_index("retrigger_mode")),
          playlist_id(q.column_index("playlist_id")), button_function(q.column_index("button_function")),
          editor_metadata(q.column_index("editor_metadata")), event_chain(q.column_index("event_chain")),
          gang_id(q.column_index("gang_id")), fire_gang_id(q.column_index("fire_gang_id")),
          stop_gang_id(q.column_index("stop_gang_id")), stop_output_letter(q.column_index("stop_output_letter")),
          protected_from_stop_all(q.column_index("protected_from_stop_all")) {}
};

}  // namespace

std::vector<ButtonData> AppDatabase::load_buttons(std::int64_t project_id) {
    std::vector<ButtonData> grid(kSlotsPerProject);
    sqlite::Statement q;
    try {
        // Kept prepared between loads. A column added since (the column repair) makes SQLite
        // prepare it again at its first step, so the columns are found after that step.
        q = conn_.prepare_cached("SELECT * FROM buttons WHERE project_id = ?1 ORDER BY slot");
        q.bind(1, project_id);
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "[quibex] failed to prepare buttons load: %s\n", e.what());
        return grid;
    }
    std::optional<ButtonColumns> c;
    // Slots a row has filled: a second row for the same slot replaces the first one whole.
    std::vector<bool> filled(grid.size());
    const SlotRow row(q.handle());
    // The file paths, editing data and event chains are made beside the read, and put in their
    // slots once every row is read.
    SlotRecords::Load load;
    SlotRecords& records = *load;
    while (true) {
        try {
            if (!q.step()) break;
        } catch (const sqlite::Error& e) {
            // A statement kept from an earlier load is prepared again at its first step when
            // the table changed since, and fails there as a fresh prepare would.
            if (!c) std::fprintf(stderr, "[quibex] failed to prepare buttons load: %s\n", e.what());
            break;
        }
        if (!c) {
            c.emplace(q);
            if (!c->slot) {
                std::fprintf(stderr, "[quibex] buttons table has no slot column; returning empty grid\n");
                return grid;
            }
        }
        auto slot = row.integer(c->slot);
        if (!slot || *slot < 0) continue;
        if (*slot >= static_cast<std::int64_t>(kMaxSlotsPerProject)) {
            std::fprintf(stderr, "[quibex] ignoring button row with out-of-range slot %lld\n",
                         static_cast<long long>(*slot));
            continue;
        }
        const auto index = static_cast<std::size_t>(*slot);
        if (index >= grid.size()) {
            grid.resize(index + 1);
            filled.resize(index + 1);
        }
        // Read into its place in the grid, which holds a default slot until a row fills it.
        ButtonData& b = grid[index];
        if (filled[index]) b = ButtonData{};
        filled[index] = true;
        if (auto v = row.text(c->name)) b.name.append(*v);  // empty until now
        b.color = {low8(row.integer(c->color_r).value_or(38)), low8(row.integer(c->color_g).value_or(38)),
                   low8(row.integer(c->color_b).value_or(58))};
        b.custom_color_hex = row.owned_text(c->custom_color_hex);
        auto gr = row.integer(c->gradient_r);
        auto gg = row.integer(c->gradient_g);
        auto gb = row.integer(c->gradient_b);
        if (gr && gg && gb) b.gradient_end_color = button::Rgb{low8(*gr), low8(*gg), low8(*gb)};
        b.fade_in_secs = finite_f32(row.real(c->fade_in_secs).value_or(0.0), 0.0f);
        b.fade_out_secs = finite_f32(row.real(c->fade_out_secs).value_or(0.0), 0.0f);
        b.shortcut = row.owned_text(c->shortcut);
        b.gain = finite_f32(row.real(c->gain).value_or(1.0), 1.0f);
        b.quick_fire = row.integer(c->quick_fire).value_or(0) != 0;
        row.record(c->stem_metadata, b.stem_metadata);
        if (auto v = row.integer(c->output_letter)) b.output_letter = static_cast<std::uint64_t>(*v);
        if (auto v = row.integer(c->output_number)) b.output_number = static_cast<std::uint64_t>(*v);
        b.retrigger_mode = retrigger_from_column(row.text(c->retrigger_mode).value_or(""));
        if (auto v = row.integer(c->playlist_id)) b.playlist_id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));
        b.button_function = function_from_column(row.text(c->button_function).value_or(""));
        records.add(index, row.raw_text(c->file_path), row.raw_text(c->editor_metadata), row.raw_text(c->event_chain));
        b.gang_id = row.owned_text(c->gang_id);
        b.fire_gang_id = row.owned_text(c->fire_gang_id);
        b.stop_gang_id = row.owned_text(c->stop_gang_id);
        if (auto v = row.integer(c->stop_output_letter)) b.stop_output_letter = static_cast<std::uint64_t>(*v);
        b.protected_from_stop_all = row.integer(c->protected_from_stop_all).value_or(0) != 0;
    }
    records.finish([&](SlotRecords::Row& r) {
        ButtonData& b = grid[r.slot];
        b.file_path = std::move(r.path);
        b.editor_metadata = std::move(r.editor);
        b.event_chain = std::move(r.chain);
    });
    return grid;
}

std::vector<PlaylistData> AppDatabase::load_playlists(std::int64_t project_id) {
    std::vector<PlaylistData> out;
    {
        sqlite::Statement q;
        try {
            q = conn_.prepare_cached(
                "SELECT playlist_id, name, color_r, color_g, color_b, custom_color_hex, mode, crossfade_secs, on_replay\n"
                " FROM playlists WHERE project_id = ?1 ORDER BY playlist_id");
            q.bind(1, project_id);
        } catch (const sqlite::Error&) {
            return out;
        }
        while (true) {
            try {
                if (!q.step()) break;
            } catch (const sqlite::Error&) {
                break;
            }
            auto id = q.get_i64(0);
            auto name = q.get_text(1);
            auto mode = q.get_text(6);
            auto crossfade = q.get_f64(7);
            auto on_replay = q.get_text(8);
            if (!id || !name || !mode || !crossfade || !on_replay) continue;
            PlaylistData p;
            p.id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*id));
            p.name = std::move(*name);
            p.color = {low8(q.get_i64(2).value_or(38)), low8(q.get_i64(3).value_or(38)), low8(q.get_i64(4).value_or(58))};
            p.custom_color_hex = q.get_text(5);
            if (!quibex_json::try_from_json(*mode, p.mode)) p.mode = playlist::PlaylistMode::Sequential;
            p.crossfade_secs = finite_f32(*crossfade, 0.0f);
            if (!quibex_json::try_from_json(*on_replay, p.on_replay)) p.on_replay = playlist::PlaylistReplayAction::Stop;
            out.push_back(std::move(p));
        }
    }
    for (auto& p : out) {
        p.tracks = load_playlist_tracks(project_id, p.id);
        float total = 0.0f;
        for (const auto& t : p.tracks) {
            if (auto d = get_cached_duration(t)) total += static_cast<float>(*d);
        }
        if (total > 0.0f && std::isfinite(total)) p.total_duration_secs = total;
    }
    return out;
}

std::vector<std::filesystem::path> AppDatabase::load_playlist_tracks(std::int64_t project_id, std::uint32_t playlist_id) {
    std::vector<std::filesystem::path> out;
    sqlite::Statement q;
    try {
        q = conn_.prepare_cached(
            "SELECT file_path FROM playlist_tracks\n WHERE project_id = ?1 AND playlist_id = ?2\n ORDER BY track_index");
        q.bind(1, project_id).bind(2, static_cast<std::int64_t>(playlist_id));
    } catch (const sqlite::Error&) {
        return out;
    }
    while (true) {
        try {
            if (!q.step()) break;
        } catch (const sqlite::Error&) {
            break;
        }
        if (auto t = q.get_text(0)) out.emplace_back(*t);
    }
    return out;
}

std::vector<GangData> AppDatabase::load_gangs(std::int64_t project_id) {
    std::vector<GangData> out;
    sqlite::Statement q;
    try {
        q = conn_.prepare_cached(
            "SELECT gang_id, name, color_r, color_g, color_b, custom_color_hex, members\n"
            " FROM gangs WHERE project_id = ?1 ORDER BY gang_id");
        q.bind(1, project_id);
    } catch (const sqlite::Error&) {
        return out;
    }
    while (true) {
        try {
            if (!q.step()) break;
        } catch (const sqlite::Error&) {
            break;
        }
        auto id = q.get_text(0);
        auto name = q.get_text(1);
        auto members = q.get_text(6);
        if (!id || !name || !members) continue;
        GangData g;
        g.id = std::move(*id);
        g.name = std::move(*name);
        g.color = {low8(q.get_i64(2).value_or(38)), low8(q.get_i64(3).value_or(38)), low8(q.get_i64(4).value_or(58))};
        g.custom_color_hex = q.get_text(5);
        try {
            g.members = button::read_gang_members(*members);
        } catch (const quibex_json::JsonError& e) {
            std::fprintf(stderr, "[quibex] project %lld: could not read the members of gang '%s' (%s); no members\n",
                         static_cast<long long>(project_id), g.id.c_str(), e.what());
        }
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace quibex_core::database
