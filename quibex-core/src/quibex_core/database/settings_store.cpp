// The global settings record as one JSON text in row 1 of `global_settings`.

#include <cstdio>

#include "quibex_core/database/app_database.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::database {

using global_settings::GlobalSettings;

// Settings are normalized both after reading and before writing, so a row stored in another form
// still loads in normal form. A load never hands a database error to its caller, while a save
// returns it as a Status, after one schema repair and retry if a column was missing.
GlobalSettings AppDatabase::load_global_settings() {
    // Stays in place when the row is absent, holds no text or the query throws, so parsing below
    // still gets a valid object.
    std::string text = "{}";
    try {
        auto q = conn_.prepare_cached("SELECT settings_json FROM global_settings WHERE id = 1");
        if (q.step()) {
            if (auto t = q.get_text(0)) text = std::move(*t);
        }
    } catch (const sqlite::Error&) {
    }
    // One value that does not read costs that setting only, never the others.
    std::vector<std::string> problems;
    GlobalSettings settings = global_settings::read_stored(text, problems);
    for (const auto& p : problems) std::fprintf(stderr, "[quibex] %s\n", p.c_str());
    global_settings::normalize(settings);
    return settings;
}

Status AppDatabase::save_global_settings_impl(const GlobalSettings& settings) {
    std::string text;
    try {
        text = quibex_json::to_json(global_settings::normalized(settings));
    } catch (const quibex_json::WriteError&) {
        text = "{}";
    }
    return capture([&] {
        // The first save inserts row 1; later ones hit the id conflict and replace its text.
        auto q = conn_.prepare_cached(
            "INSERT INTO global_settings (id, settings_json)\n VALUES (1, ?1)\n"
            " ON CONFLICT(id) DO UPDATE SET settings_json = excluded.settings_json");
        q.bind(1, text);
        q.run();
    });
}

Status AppDatabase::save_global_settings(const GlobalSettings& settings) {
    Status first = save_global_settings_impl(settings);
    // Success and errors a repair cannot cure return here.
    if (first || !is_missing_column_error(first.error())) return first;
    Status repaired = ensure_schema_columns();
    if (!repaired) return repaired;
    // Runs once, so a second failure goes to the caller instead of looping.
    return save_global_settings_impl(settings);
}

}  // namespace quibex_core::database
