// Project database and settings commands:
//   db open <file>             open as start-up does; "user_version=<n>", then any recovery notice
//   db projects <file>         "<id>\t<project_number>\t<name>" per project
//   db load <file> <id>        the project as compact SessionData JSON
//   db save <file> <id>        SessionData JSON on stdin, saved as that project
//   db create <file> <name>    creates a project, prints its id
//   settings <file>            the stored GlobalSettings as compact JSON
//   record GlobalSettings [--pretty]

#include <charconv>
#include <cstdio>
#include <string>

#include "probe.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_json/codec.hpp"

namespace {

using quibex_core::database::AppDatabase;

// Writes by length rather than as a C string, so a zero byte inside a project name or JSON text
// does not cut the line short.
void print_line(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// The whole text must be a number: "12x" stops from_chars before end, and a value beyond 64 bits
// sets ec. Leading spaces and a plus sign are refused too, while a minus sign is accepted. For
// "12x" out has already been set to 12, so callers may use it only when this returns true.
bool parse_id(const std::string& text, std::int64_t& out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

// Opens as start-up does; a recovery notice goes to standard error for the commands whose
// standard output is data.
std::optional<AppDatabase> open_db(const std::string& file, bool notice_on_stdout) {
    auto r = AppDatabase::open_with_recovery(file);
    if (!r.ok()) {
        fail(r.error);
        return std::nullopt;
    }
    if (r.recovery_notice && !notice_on_stdout) std::fprintf(stderr, "%s\n", r.recovery_notice->c_str());
    return std::move(r.db);
}

// Picks the action from the verb together with the exact argument count. Failures print their
// message on standard error and return 1; data goes to standard output.
int run_db(const quibex_probe::Args& args) {
    if (args.size() < 2) return -1;
    const std::string& verb = args[0];
    const std::string& file = args[1];

    if (verb == "open" && args.size() == 2) {
        // Opens directly instead of through open_db, because the recovery notice is part of this
        // command's output and open_db hands back only the database.
        auto r = AppDatabase::open_with_recovery(file);
        if (!r.ok()) return fail(r.error);
        print_line("user_version=" + std::to_string(r.db->user_version()));
        if (r.recovery_notice) print_line(*r.recovery_notice);
        return 0;
    }
    if (verb == "projects" && args.size() == 2) {
        auto db = open_db(file, false);
        // open_db has already printed the reason, so only the exit code is left to give.
        if (!db) return 1;
        auto list = db->list_projects();
        if (!list) return fail(list.error().text());
        for (const auto& p : list.value()) {
            // A project without a number still gets both tabs, as in "7", tab, tab, "Name", so
            // each line keeps its fields in the same columns.
            print_line(std::to_string(p.id) + "\t" + (p.project_number ? std::to_string(*p.project_number) : "") + "\t" +
                       p.name);
        }
        return 0;
    }
    if (verb == "create" && args.size() == 3) {
        auto db = open_db(file, false);
        if (!db) return 1;
        auto id = db->create_project(args[2]);
        if (!id) return fail(id.error().text());
        print_line(std::to_string(id.value()));
        return 0;
    }
    if ((verb == "load" || verb == "save") && args.size() == 3) {
        std::int64_t id = 0;
        // The id is checked before the database is opened, since opening may run a recovery; a
        // mistyped id leaves the file alone.
        if (!parse_id(args[2], id)) return fail("invalid project id: " + args[2]);
        if (verb == "load") {
            auto db = open_db(file, false);
            if (!db) return 1;
            auto project = db->load_project(id);
            // load_project gives no error text, so the message cannot tell a missing project from
            // an unreadable one.
            if (!project) return fail("project " + args[2] + " could not be loaded");
            print_line(quibex_json::to_json(*project));
            return 0;
        }
        quibex_core::button::SessionData session;
        std::string error;
        // Standard input is read and decoded before the database is opened, so malformed JSON ends
        // the command without touching the file.
        if (!quibex_json::try_from_json(quibex_probe::read_stdin(), session, &error)) return fail(error);
        auto db = open_db(file, false);
        if (!db) return 1;
        // Looking up the name first turns an unknown id into a clear error, before save_project is
        // called with it.
        if (!db->get_project_name(id)) return fail("no project with id " + args[2]);
        auto saved = db->save_project(id, session);
        if (!saved) return fail(saved.error().text());
        return 0;
    }
    // Reached by an unknown verb and also by a known one with the wrong number of arguments, such
    // as "create" without a name.
    return -1;
}

int run_settings(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    auto db = open_db(args[0], false);
    if (!db) return 1;
    print_line(quibex_json::to_json(db->load_global_settings()));
    return 0;
}

int run_record_settings(const quibex_probe::Args& args) {
    // The second argument is optional, but when present it must be exactly --pretty, which the
    // check below enforces.
    if (args.empty() || args.size() > 2 || args[0] != "GlobalSettings") return -1;
    const bool pretty = args.size() == 2;
    if (pretty && args[1] != "--pretty") return -1;
    quibex_core::global_settings::GlobalSettings settings;
    std::string error;
    // Decoding into the struct and encoding it again shows the settings as the codec understands
    // them, not the input text as it was typed.
    if (!quibex_json::try_from_json(quibex_probe::read_stdin(), settings, &error)) return fail(error);
    print_line(quibex_json::to_json(settings, pretty ? quibex_json::Layout::Pretty
                                                           : quibex_json::Layout::Compact));
    return 0;
}

}  // namespace

QUIBEX_PROBE_COMMAND("db",
                     "db open|projects <file> | db load|save <file> <project id> | db create <file> <name>   "
                     "(save: SessionData JSON on stdin)",
                     run_db);
QUIBEX_PROBE_COMMAND("settings", "settings <file>   print the stored global settings as compact JSON", run_settings);
QUIBEX_PROBE_COMMAND("record", "record GlobalSettings [--pretty]   (JSON on stdin)", run_record_settings);
