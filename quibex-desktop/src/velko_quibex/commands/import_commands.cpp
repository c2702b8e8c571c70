/*
 * Brings an audio file into a slot by loading it where it lies, loading a library copy of it or
 * queueing a conversion. A full import checks the slot, then settles whether a non-WAV file is
 * converted, then whether it is copied to the library. Where a setting says to ask, the import
 * ends with a question as its result and the slot untouched; the answer arrives as a separate
 * command that carries the path again. Both ways of loading meet in load_checked, which fills the
 * slot and saves the session. The state lock is released between steps, so the slot index is
 * tested again before the write.
 */
#include "velko_quibex/commands/import_commands.hpp"

#include <filesystem>
#include <future>

#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/global_settings.hpp"
#include "quibex_core/in_flight.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/media_commands.hpp"

namespace velko_quibex::commands {

namespace fs = std::filesystem;
namespace qb = quibex_core::button;
using quibex_core::global_settings::ImportCopyMode;
using quibex_json::Value;

namespace {

// The check every command makes before anything else: a slot that exists and is not reserved.
Done check_slot(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return Error{"button index out of range"};
    return ensure_slot_not_reserved(*g, slot);
}

// The load itself, for a file that check_playable has passed, with the length it measured.
Outcome<ButtonInfo> load_checked(const StateHandle& h, const Services& sv, const std::string& path, std::size_t slot,
                                 const quibex_core::playback::PlayableAudio& audio) {
    // Done before the lock below is taken; the measured length goes along with the path.
    const auto file = quibex_core::state::ready_incoming_file(h, path, audio.duration());
    // A clip coming into a slot without a file takes the project's import defaults.
    const auto defaults = quibex_core::state::prepare_new_clip_defaults(h, slot, file.path);
    ButtonInfo info;
    {
        // Loading, defaults, saving and reading back share one lock, so no other command sees the
        // clip without its defaults and the answer describes the slot as it was saved.
        auto g = h.lock();
        // The slot list may have become shorter while the file was being prepared, so an earlier
        // check of the index no longer counts.
        if (slot >= g->buttons.size()) return Error{"button index out of range"};
        // A reservation made since the caller's check is refused here, and logged.
        g->load_file_into_button(slot, file);
        g->apply_new_clip_defaults(slot, defaults);
        g->save_session();
        info = button_to_info(*g, slot);
    }
    // Started after the block above has released the lock, since it works from the handle.
    start_media_follow_up(h, sv);
    return info;
}

// Turns a plain load's answer into an import result; an error passes through unchanged.
Outcome<ImportAudioResult> loaded(Outcome<ButtonInfo> o) {
    if (auto* e = std::get_if<Error>(&o)) return *e;
    return ImportAudioResult{ImportAudioResult::Loaded{std::move(std::get<ButtonInfo>(o))}};
}

// The library copy goes into the slot; the copy is what enters it, so it is probed as well. A
// copy the user asked for that fails is the import's error: the slot keeps what it had.
Outcome<ImportAudioResult> copy_then_load(const StateHandle& h, const Services& sv, const std::string& path,
                                          std::size_t slot) {
    // The chosen file is probed before the copy is made, so one that cannot be played never
    // reaches the library.
    auto chosen = check_playable(path);
    if (auto* e = std::get_if<Error>(&chosen)) return *e;
    // The path and the probe result belong together: load_checked takes the length from the probe,
    // so both must describe the file that enters the slot.
    std::string to_load = path;
    auto& audio = std::get<quibex_core::playback::PlayableAudio>(chosen);
    // The copy is work in flight until its slot refers to it: clean-up leaves the library alone.
    const quibex_core::in_flight::Hold hold(h.lock()->media_library_dir());
    if (auto failed = use_library_copy(h, to_load, audio)) return *failed;
    return loaded(load_checked(h, sv, to_load, slot, audio));
}

// The probe runs now, so an unplayable file is refused at once instead of failing later in the
// queue. The answer means that the conversion is waiting, not that the slot holds the clip.
Outcome<ImportAudioResult> queue(const StateHandle& h, const Services& sv, const std::string& path, std::size_t slot) {
    if (auto chosen = check_playable(path); auto* e = std::get_if<Error>(&chosen)) return *e;
    queue_conversion(h, sv, slot, path);
    return ImportAudioResult{ImportAudioResult::ConversionQueued{}};
}

// Both questions use this shape: the path, to be sent back with the answer, and the name to show.
Value question_json(const std::string& path, const std::string& file_name) {
    Value v = Value::object();
    v.set("path", path);
    v.set("file_name", file_name);
    return v;
}

}  // namespace

// A result with data becomes an object whose single key names the case, such as AskLibraryCopy
// holding path "/a/b.mp3" and file_name "b.mp3". ConversionQueued has no data and is a bare
// string.
Value to_json(const ImportAudioResult& r) {
    Value v = Value::object();
    if (const auto* l = std::get_if<ImportAudioResult::Loaded>(&r.value)) {
        v.set("Loaded", to_json(l->info));
    } else if (const auto* a = std::get_if<ImportAudioResult::AskNonWavAction>(&r.value)) {
        v.set("AskNonWavAction", question_json(a->path, a->file_name));
    } else if (const auto* c = std::get_if<ImportAudioResult::AskLibraryCopy>(&r.value)) {
        v.set("AskLibraryCopy", question_json(c->path, c->file_name));
    } else {
        // This branch takes whatever the tests above did not match, so a new kind of result needs
        // a test of its own or it would be announced as a queued conversion.
        return Value("ConversionQueued");
    }
    return v;
}

// Used here only as the picker's filter; an import judges the file by is_wav_file and
// check_playable, not by this list.
const std::vector<std::string>& audio_file_extensions() {
    static const std::vector<std::string> list{"mp3", "wav", "ogg", "flac", "m4a", "aac", "wma"};
    return list;
}

std::string path_text(const std::string& native) {
    return quibex_core::database::lossy_utf8(native);
}

std::string import_file_name(const std::string& path) {
    // Trailing separators and "." components do not hide the name before them ("a/b/" and
    // "a/b/." name "b"); a path that ends in ".." or is only a root names no file.
    std::string last;
    // Leaving out the root means that "/" has no parts at all. Only the last part that counts is
    // kept: "/music/../take.wav" gives "take.wav", while "/music/.." ends in ".." and gets the
    // general wording.
    for (const auto& part : fs::path(path).relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part.string();
    }
    if (last.empty() || last == "..") return "The selected file";
    return last;
}

std::optional<std::string> pick_audio_file(const Services& sv) {
    if (!sv.pick_open_file) return std::nullopt;
    try {
        auto pick = sv.pick_open_file;
        // The dialog runs on a thread of its own, but get() waits for it, so the call still blocks
        // until the user answers. An exception from the picker is thrown again by get() and caught
        // below as no choice.
        return std::async(std::launch::async, [pick] { return pick(kAudioFilterName, audio_file_extensions()); }).get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Loads the file where it lies, with no conversion and no library copy, whatever the settings say.
Outcome<ButtonInfo> load_path_into_button(const StateHandle& h, const Services& sv, const std::string& path,
                                          std::size_t slot) {
    auto chosen = check_playable(path);
    if (auto* e = std::get_if<Error>(&chosen)) return *e;
    return load_checked(h, sv, path, slot, std::get<quibex_core::playback::PlayableAudio>(chosen));
}

Outcome<ImportAudioResult> load_with_library_pref(const StateHandle& h, const Services& sv, const std::string& path,
                                                  std::size_t slot) {
    // Copied out so that the lock is released before the loads, which take it themselves.
    ImportCopyMode mode;
    {
        auto g = h.lock();
        mode = g->settings.import_copy_to_library;
    }
    switch (mode) {
        case ImportCopyMode::Never: return loaded(load_path_into_button(h, sv, path, slot));
        case ImportCopyMode::AskEachTime:
            // Nothing is loaded or copied yet; import_audio_file_with_library_choice carries out
            // the answer.
            return ImportAudioResult{ImportAudioResult::AskLibraryCopy{path, import_file_name(path)}};
        // Leaves the switch for the copy below it.
        case ImportCopyMode::AlwaysCopy: break;
    }
    return copy_then_load(h, sv, path, slot);
}

Outcome<ImportAudioResult> import_audio_file(const StateHandle& h, const Services& sv, const std::string& path,
                                             std::size_t slot) {
    if (auto e = check_slot(h, slot)) return *e;
    qb::NonWavImportAction action;
    {
        auto g = h.lock();
        action = g->non_wav_import_action;
    }
    // A WAV file skips the conversion setting altogether. With AlwaysConvert an MP3 is queued and
    // the library setting is not consulted; with LeaveAsNative it goes on to the library setting
    // just as a WAV does.
    if (!quibex_core::audio_conversion::is_wav_file(path)) {
        switch (action) {
            case qb::NonWavImportAction::AlwaysConvert: return queue(h, sv, path, slot);
            case qb::NonWavImportAction::Ask:
                return ImportAudioResult{ImportAudioResult::AskNonWavAction{path, import_file_name(path)}};
            case qb::NonWavImportAction::LeaveAsNative: break;
        }
    }
    return load_with_library_pref(h, sv, path, slot);
}

// Carries out the answer to AskNonWavAction for this one import; the stored setting is neither
// read nor changed.
Outcome<ImportAudioResult> import_audio_file_with_action(const StateHandle& h, const Services& sv,
                                                         const std::string& path, const std::string& action,
                                                         std::size_t slot) {
    if (auto e = check_slot(h, slot)) return *e;
    const bool keep_native = action == "leave_as_native";
    // A WAV file is not converted even when the answer is to convert. Any action other than
    // "leave_as_native" counts as converting; the command's registration admits just the two
    // texts.
    if (!keep_native && !quibex_core::audio_conversion::is_wav_file(path)) return queue(h, sv, path, slot);
    return load_with_library_pref(h, sv, path, slot);
}

Outcome<ImportAudioResult> import_audio_file_with_library_choice(const StateHandle& h, const Services& sv,
                                                                 const std::string& path, bool copy, std::size_t slot) {
    // Checked again because the slots may have changed while the question was open.
    if (auto e = check_slot(h, slot)) return *e;
    if (!copy) return loaded(load_path_into_button(h, sv, path, slot));
    return copy_then_load(h, sv, path, slot);
}

Outcome<ImportAudioResult> pick_and_import_audio_file(const StateHandle& h, const Services& sv, std::size_t slot) {
    const auto chosen = pick_audio_file(sv);
    // The same answer covers a closed dialog, a picker that failed and a service without one. The
    // slot is checked only after a file has been chosen, by import_audio_file.
    if (!chosen) return Error{"cancelled"};
    return import_audio_file(h, sv, path_text(*chosen), slot);
}

void register_import_commands(Registry& r, const StateHandle& handle, const Services& services) {
    using namespace arguments;
    // The commands outlive this call, so the lambdas capture copies rather than the caller's
    // references.
    const StateHandle h = handle;
    const Services sv = services;
    auto answer = [](Outcome<ImportAudioResult> o) -> Result {
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<ImportAudioResult>(o));
    };
    // Imports measure the file under the lock and save; the picker waits for the user.
    const Kind L = Kind::LongJob;
    add_checked(r, "pick_and_import_audio_file", L, [h, sv, answer](const Value& a) -> Result {
        return answer(pick_and_import_audio_file(h, sv, index_arg(a, "slot")));
    });
    add_checked(r, "import_audio_file", L, [h, sv, answer](const Value& a) -> Result {
        // Read into a local first because C++ leaves the evaluation order of call arguments open;
        // this way the slot is examined before the path when both are bad.
        const auto slot = index_arg(a, "slot");
        return answer(import_audio_file(h, sv, path_arg(a, "path"), slot));
    });
    add_checked(r, "import_audio_file_with_action", L, [h, sv, answer](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        const std::string path = path_arg(a, "path");
        return answer(import_audio_file_with_action(h, sv, path, text_choice_arg(a, "action", {"always_convert", "leave_as_native"}), slot));
    });
    add_checked(r, "import_audio_file_with_library_choice", L, [h, sv, answer](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        const std::string path = path_arg(a, "path");
        return answer(import_audio_file_with_library_choice(h, sv, path, bool_arg(a, "copy"), slot));
    });
    add_checked(r, "load_with_library_pref", L, [h, sv, answer](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        return answer(load_with_library_pref(h, sv, path_arg(a, "path"), slot));
    });
    // A plain load has no question to ask, so it answers with the slot's info directly instead of
    // going through the shared answer helper.
    add_checked(r, "load_path_into_button", L, [h, sv](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        auto o = load_path_into_button(h, sv, path_arg(a, "path"), slot);
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<ButtonInfo>(o));
    });
}

}  // namespace velko_quibex::commands
