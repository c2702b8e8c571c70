// Stream Deck key pictures for support and tests:
//   deck render --model <model> [--db <file> --project <id>] [--page N] [--orientation D] --out <dir>
// draws one page of a project's keys (empty keys without a project) through the same
// composition as the decks, and writes key_<index>.png at the model's key side.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "probe.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/replace_file.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/models.hpp"
#include "quibex_core/streamdeck_display/compose.hpp"

namespace {

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;

// Prints the message and returns 1, so that a caller can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "quibex-probe: %s\n", message.c_str());
    return 1;
}

// The target type sets the range: for a 16-bit unsigned target "70000" fails as out of range and
// "-1" fails because from_chars takes a minus only for signed types. Empty text fails as well, and
// "3x" fails because parsing stops before the end.
template <class T>
bool parse_number(const std::string& text, T& out) {
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Works in four stages: read the options, fill a PageSource from the project or from defaults,
// turn it into a page view, then render the view and write one PNG per key. Nothing is written to
// disk for the pictures until the options, fonts and project have all been accepted.
int run_deck(const quibex_probe::Args& args) {
    if (args.empty() || args[0] != "render") return -1;
    std::optional<sd::DeckKind> kind;
    std::optional<std::string> db_file, out_dir;
    std::optional<std::int64_t> project;
    std::size_t page = 0;
    std::optional<std::uint16_t> orientation;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each option takes a value, so names and values are consumed in pairs; a name left alone
        // at the end is a usage error.
        if (i + 1 >= args.size()) return -1;
        const std::string& v = args[++i];
        if (a == "--model") {
            // Only a model that has a layout can match. The code further down dereferences the
            // layout of *kind without testing it and depends on this condition.
            for (const auto& m : sd::all_models())
                if (m.name == v && m.layout) kind = m.kind;
            if (!kind) return fail("unknown or unsupported model: " + v);
        } else if (a == "--db") {
            db_file = v;
        } else if (a == "--project") {
            std::int64_t id = 0;
            if (!parse_number(v, id)) return fail("not a project id: " + v);
            project = id;
        } else if (a == "--page") {
            if (!parse_number(v, page) || page > 100000) return fail("not a page number: " + v);
        } else if (a == "--orientation") {
            std::uint16_t d = 0;
            if (!parse_number(v, d)) return fail("not an orientation: " + v);
            orientation = d;
        } else if (a == "--out") {
            out_dir = v;
        } else {
            return -1;
        }
    }
    // The comparison of the two has_value results requires --db and --project to be given together
    // or not at all.
    if (!kind || !out_dir || db_file.has_value() != project.has_value()) return -1;
    auto fonts = sdd::load_embedded_fonts();
    // The result holds either an error text or the fonts. Leaving here on the text is what allows
    // the plain std::get<sdd::Fonts> at the rendering step.
    if (auto* e = std::get_if<std::string>(&fonts)) return fail(*e);

    // Without a database both stay at their defaults, and the code below reads them in the same
    // way.
    quibex_core::button::SessionData session;
    quibex_core::global_settings::GlobalSettings settings;
    if (db_file) {
        auto r = quibex_core::database::AppDatabase::open_with_recovery(*db_file);
        if (!r.ok()) return fail(r.error);
        auto loaded = r.db->load_project(*project);
        if (!loaded) return fail("no project " + std::to_string(*project));
        session = std::move(*loaded);
        settings = r.db->load_global_settings();
    }
    std::vector<quibex_core::button::SoundButton> buttons;
    for (const auto& b : session.buttons)
        buttons.push_back(quibex_core::button::SoundButton::from_data(b, session.playlists));
    // The source holds bare pointers to buttons and to members of session, so those locals must
    // stay alive and in place while it is in use.
    sdd::PageSource src;
    src.buttons = &buttons;
    src.playlists = &session.playlists;
    src.gangs = &session.gangs;
    src.cues = &session.timecode_cues;
    src.mappings = &session.midi_mappings;
    src.gang_colour = settings.gang_members_use_gang_color;
    // A project whose layout text is not recognised falls back to the layout of the chosen model.
    src.layout = quibex_core::layout::layout_from_string(session.active_layout)
                     .value_or(*sd::model_info(*kind).layout);
    // The limit is applied in 64 bits before narrowing, so a huge stored value cannot wrap to a
    // small one: 5000 becomes 1000, and 8 stays 8.
    src.custom_cols = static_cast<std::size_t>(std::min<std::uint64_t>(session.custom_layout_cols, 1000));
    src.custom_rows = static_cast<std::size_t>(std::min<std::uint64_t>(session.custom_layout_rows, 1000));
    src.text_effect = settings.streamdeck_text_effect;
    src.animation_ms = settings.streamdeck_text_animation_ms;
    // The command line wins over the stored setting. Since the option is an optional,
    // --orientation 0 overrides a stored 90 instead of counting as not given.
    src.orientation = orientation.value_or(settings.streamdeck_orientation_degrees);
    src.show_page_marks = settings.streamdeck_show_page_turn_buttons;
    src.time_resolution = static_cast<std::uint8_t>(settings.time_display_resolution);
    auto view = sdd::gather_page(src, *kind, page);
    if (!db_file) {
        // No project: one empty key per position of the deck's own layout.
        const auto grid = sd::page_grid(*sd::model_info(*kind).layout, 6, 3);
        // Replaces the gathered view as a whole, so only the kind, grid and orientation set here
        // carry over. A grid of 5 columns and 3 rows gets keys at positions 0 to 14.
        view = sdd::DeckPageView{};
        view.kind = *kind;
        view.grid = grid;
        view.orientation = src.orientation;
        for (std::size_t p = 0; p < grid.cols * grid.rows; ++p) {
            sdd::KeyValues k;
            k.position = p;
            view.keys.push_back(k);
        }
    }
    std::error_code ec;
    // A directory that already exists is not an error, so the command can be run again into the
    // same place.
    std::filesystem::create_directories(*out_dir, ec);
    if (ec) return fail("cannot create " + *out_dir + ": " + ec.message());
    for (const auto& img : sdd::render_deck_page(view, std::get<sdd::Fonts>(fonts), sdd::wall_clock_ms())) {
        const auto png = sd::encode_png(img.image);
        const auto path = std::filesystem::path(*out_dir) / ("key_" + std::to_string(img.key) + ".png");
        // A picture of an earlier run stays whole if this one cannot be written.
        if (auto failed = quibex_core::replace_file::write_file(
                path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
            return fail(failed->describe(path));
        // The path is printed only after its file has been written, so if a later key fails the
        // output still lists exactly the files that were completed.
        std::printf("%s\n", path.string().c_str());
    }
    return 0;
}

}  // namespace

QUIBEX_PROBE_COMMAND("deck",
                     "deck render --model <model> [--db <file> --project <id>] [--page N] [--orientation D] "
                     "--out <dir>   (key pictures as PNG files)",
                     run_deck);
