/*
 * Turns seven named commands into calls on the shared application state or the disk, and their
 * results into JSON. Each handler reads its arguments, calls one function defined above it and
 * converts the answer or the Error. The functions that use the state take its lock themselves, and
 * the two that end in save_session still hold the lock while saving. list_folder uses no state and
 * works from its arguments, the HOME variable and the file system. Removing and showing MIDI
 * bindings share triggers_event, so both agree on which mappings belong to an event reference.
 */
#include "velko_quibex/commands/menu_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/database/app_database.hpp"
#include "velko_quibex/commands/arguments.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace qb = quibex_core::button;
namespace qm = quibex_core::midi;
using quibex_json::Value;

namespace {

// A mapping with any other kind of action yields a null pointer here and so never matches.
bool triggers_event(const qm::MidiMapping& m, const std::string& event_ref) {
    const auto* e = m.action.get_if<qm::MidiMappingAction::TriggerEvent>();
    return e && e->event_ref == event_ref;
}

// Note 61 gives 61 % 12 = 1, "C#", and 61 / 12 - 1 = 4, so "C#4 · 61"; the lowest octave is -1,
// with note 0 as "C-1 · 0".
std::string note_label(std::uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // "C4 · 60": the name with its octave, a middle dot, the number.
    return std::string(names[note % 12]) + std::to_string(static_cast<int>(note / 12) - 1) + " \xC2\xB7 " +
           std::to_string(static_cast<int>(note));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of non-ASCII names can be where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Listing a folder needs the read permission, reaching its entries the execute permission, so both
// are asked for.
bool readable_folder(const fs::path& p) { return ::access(p.c_str(), R_OK | X_OK) == 0; }

}  // namespace

// Resets a slot to the Clip function in place: the gang and stop references go, while a loaded
// file stays with the slot. The answer is built under the same lock, so it shows exactly the state
// that was saved.
Outcome<ButtonInfo> convert_to_clip(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return Error{"button index out of range"};
    qb::SoundButton& b = s.buttons[slot];
    b.button_function = qb::ButtonFunction::Clip;
    b.fire_gang_id.reset();
    b.stop_gang_id.reset();
    b.stop_output_letter.reset();
    // The name survives only beside a file; without one, a leftover name would make
    // count_filled_slots count the slot as filled.
    if (!b.file_path) b.name.clear();
    s.save_session();
    return button_to_info(s, slot);
}

// Arms learning for an event reference after checking it; a refused reference leaves a learn
// already in progress untouched, because nothing is assigned before the last check.
Done start_midi_learn_event(const StateHandle& h, const std::string& event_ref) {
    const auto number = quibex_core::control_ids::parse_event_ref(event_ref);
    if (!number) return Error{"Invalid event reference"};
    auto g = h.lock();
    AppState& s = *g;
    // Number 0 needs no gang; 1 to 99 must name one that exists.
    if (*number != 0) {
        if (*number > 99) return Error{"Unsupported event reference"};
        char id[16];
        // Gang ids carry three padded digits, so number 12 is looked up as "GNG:012".
        std::snprintf(id, sizeof id, "GNG:%03u", static_cast<unsigned>(*number));
        const bool exists = std::any_of(s.gangs.begin(), s.gangs.end(), [&](const qb::GangData& gang) { return gang.id == id; });
        if (!exists) return Error{"Unsupported event reference"};
    }
    // The target and the previous conflict and message are cleared along with setting the
    // reference, all under one lock, so no reader sees a mix of two learns.
    s.midi_learn_event_ref = event_ref;
    s.midi_learn_target.reset();
    s.midi_learn_started_at = s.clock->now();
    s.midi_learn_conflict.reset();
    s.midi_learn_message.reset();
    return std::nullopt;
}

std::size_t remove_event_midi_mappings(const StateHandle& h, const std::string& event_ref) {
    auto g = h.lock();
    AppState& s = *g;
    // Matches by event reference alone, so disabled mappings and those for other message kinds go
    // too, although get_quick_midi_state shows neither.
    const std::size_t removed =
        std::erase_if(s.midi_mappings, [&](const qm::MidiMapping& m) { return triggers_event(m, event_ref); });
    // An unchanged project is not written again.
    s.save_session();
    return removed;
}

QuickMidiState get_quick_midi_state(const StateHandle& h, const std::string& event_ref) {
    auto g = h.lock();
    const AppState& s = *g;
    QuickMidiState out;
    out.port_selected = s.selected_midi_input_port.has_value();
    if (event_ref.empty()) return out;
    // The first enabled note-on mapping in list order supplies the label; later ones for the same
    // event are not shown.
    for (const auto& m : s.midi_mappings) {
        if (m.enabled && m.filter.kind == qm::MidiMessageKind::NoteOn && triggers_event(m, event_ref)) {
            out.bound_label = note_label(m.filter.number.value_or(0));
            break;
        }
    }
    return out;
}

std::string get_media_library_dir(const StateHandle& h) {
    // The lock is a temporary that ends with this statement, so the text conversion below runs
    // without it.
    const fs::path dir = h.lock()->media_library_dir();
    return quibex_core::database::lossy_utf8(dir.string());
}

// One sign of use is enough: a Clip slot with no file and no playlist still counts if it has a
// name.
std::size_t count_filled_slots(const StateHandle& h) {
    auto g = h.lock();
    return static_cast<std::size_t>(std::count_if(g->buttons.begin(), g->buttons.end(), [](const qb::SoundButton& b) {
        return b.file_path || b.playlist_id || b.button_function != qb::ButtonFunction::Clip || !b.name.empty();
    }));
}

// Lists one folder level, with subfolders and the files whose extension is wanted. An empty path
// means the home folder, or "/" when HOME is unset or empty. Errors quote the path as asked for,
// while the listing carries the resolved one.
Outcome<FolderListing> list_folder(const std::string& path, const std::vector<std::string>& extensions) {
    std::string wanted = path;
    if (wanted.empty()) {
        const char* home = std::getenv("HOME");
        wanted = home && *home ? home : "/";
    }
    const fs::path given(wanted);
    if (!given.is_absolute()) return Error{"Folder path must be absolute"};
    std::error_code ec;
    // Resolves symbolic links and ".." parts, and fails if the path does not exist, so the parent
    // worked out below is the real one.
    const fs::path folder = fs::canonical(given, ec);
    if (ec) return Error{"Folder not found: " + wanted};
    if (!fs::is_directory(folder, ec)) return Error{"Not a folder: " + wanted};
    if (!readable_folder(folder)) return Error{"Folder cannot be read: " + wanted};
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Error{"Folder cannot be read: " + wanted};

    std::vector<std::string> wanted_ext;
    // path::extension() includes the dot, so "WAV" becomes ".wav" here and matches "kick.Wav" once
    // that is lowered too.
    for (const auto& e : extensions) wanted_ext.push_back("." + lower(e));

    FolderListing out;
    out.path = quibex_core::database::lossy_utf8(folder.string());
    // The root has no relative part and therefore gets no parent, which ends the way upwards.
    if (folder.has_relative_path()) out.parent = quibex_core::database::lossy_utf8(folder.parent_path().string());
    std::size_t seen = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Hidden and filtered entries count as well, so the limit bounds the work and not just the
        // result. A folder with exactly kMaxFolderEntries entries is still complete; one more sets
        // truncated.
        if (++seen > kMaxFolderEntries) {
            out.truncated = true;
            break;
        }
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.') continue;
        // A separate error code keeps one entry whose type cannot be read from ending the loop; it
        // tests as neither folder nor file and is left out.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) {
            if (readable_folder(entry)) out.entries.push_back({quibex_core::database::lossy_utf8(name), true});
        } else if (it->is_regular_file(kind_ec)) {
            const std::string ext = lower(entry.extension().string());
            if (wanted_ext.empty() || std::find(wanted_ext.begin(), wanted_ext.end(), ext) != wanted_ext.end())
                out.entries.push_back({quibex_core::database::lossy_utf8(name), false});
        }
    }
    // Folders come first, then names regardless of case. Names differing only in case, such as
    // "Beat" and "beat", fall back to a byte comparison, so their order does not depend on the
    // disk's.
    std::sort(out.entries.begin(), out.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.folder != b.folder) return a.folder;
        const std::string la = lower(a.name), lb = lower(b.name);
        return la != lb ? la < lb : a.name < b.name;
    });
    return out;
}

void register_menu_commands(Registry& r, const StateHandle& handle) {
    using namespace arguments;
    const StateHandle h = handle;
    // The commands that save the session or read a folder are registered as Blocking, the other
    // four as Quick.
    const Kind Q = Kind::Quick, B = Kind::Blocking;
    // An event reference is short ("EVN:012"); a longer text is refused before any lock.
    auto event_ref_arg = [](const Value& a) { return text_arg(a, "event_ref", 64); };
    add_checked(r, "convert_to_clip", B, [h](const Value& a) -> Result {
        auto o = convert_to_clip(h, index_arg(a, "slot"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<ButtonInfo>(o));
    });
    add_checked(r, "start_midi_learn_event", Q, [h, event_ref_arg](const Value& a) -> Result {
        if (auto e = start_midi_learn_event(h, event_ref_arg(a))) return *e;
        return Value();
    });
    add_checked(r, "remove_event_midi_mappings", B, [h, event_ref_arg](const Value& a) -> Result {
        return Value(static_cast<std::uint64_t>(remove_event_midi_mappings(h, event_ref_arg(a))));
    });
    add_checked(r, "get_quick_midi_state", Q, [h](const Value& a) -> Result {
        // A missing event_ref becomes an empty text, for which only port_selected is filled in and
        // bound_label is null.
        const QuickMidiState st = get_quick_midi_state(h, opt_text_arg(a, "event_ref", 64).value_or(std::string()));
        Value v = Value::object();
        v.set("port_selected", st.port_selected);
        v.set("bound_label", st.bound_label ? Value(*st.bound_label) : Value());
        return v;
    });
    add_checked(r, "get_media_library_dir", Q, [h](const Value&) -> Result { return Value(get_media_library_dir(h)); });
    add_checked(r, "count_filled_slots", Q,
                [h](const Value&) -> Result { return Value(static_cast<std::uint64_t>(count_filled_slots(h))); });
    // Reads the disk only; never takes the state lock.
    add_checked(r, "list_folder", B, [](const Value& a) -> Result {
        const std::string path = opt_path_arg(a, "path").value_or(std::string());
        std::vector<std::string> extensions;
        note({"extensions", ArgKind::TextList, 0, 0, 16, Value::array()});
        if (!absent(a, "extensions")) {
            const Value& list = need(a, "extensions");
            if (!list.is_array() || list.as_array().size() > 32) throw BadArgument("Argument extensions must be a list of at most 32 texts");
            for (const auto& e : list.as_array()) {
                // Length is tested before content, so an overlong text gets the message about its
                // length.
                if (e.is_string() && e.as_string().size() > 16)
                    throw BadArgument("Argument extensions is too long (at most 16 characters each)");
                // A dot is not alphanumeric, so ".wav" is refused; list_folder puts the dot in
                // front itself.
                const bool plain = e.is_string() && !e.as_string().empty() &&
                                   std::all_of(e.as_string().begin(), e.as_string().end(),
                                               [](unsigned char c) { return std::isalnum(c) != 0; });
                if (!plain) throw BadArgument("Argument extensions must hold plain extensions such as \"wav\"");
                extensions.push_back(e.as_string());
            }
        }
        auto o = list_folder(path, extensions);
        if (auto* e = std::get_if<Error>(&o)) return *e;
        const FolderListing& l = std::get<FolderListing>(o);
        Value v = Value::object();
        v.set("path", l.path);
        v.set("parent", l.parent ? Value(*l.parent) : Value());
        Value entries = Value::array();
        for (const auto& e : l.entries) {
            Value item = Value::object();
            item.set("name", e.name);
            item.set("folder", e.folder);
            entries.push_back(std::move(item));
        }
        v.set("entries", std::move(entries));
        v.set("truncated", l.truncated);
        return v;
    });
}

}  // namespace velko_quibex::commands
