#pragma once

// Bringing one audio file into one clip slot: the picker, the two questions an import may
// stop at (copy into the media library? what to do with a file that is not WAV?), and the
// load that ends every road. Each command takes the state lock only for short steps; the
// picker and the library copy run on a thread of their own while the caller waits.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// How an import ended, when it did not fail.
struct ImportAudioResult {
    // The file is in the slot (unless the engine refused the load) and the session is saved.
    struct Loaded {
        ButtonInfo info;
    };
    // The file is not WAV and the project asks what to do; nothing has changed.
    struct AskNonWavAction {
        std::string path;
        std::string file_name;
    };
    // The copy mode asks each time whether to copy into the library; nothing has changed.
    struct AskLibraryCopy {
        std::string path;
        std::string file_name;
    };
    // A conversion job for the slot is queued; its end loads the slot.
    struct ConversionQueued {};

    std::variant<Loaded, AskNonWavAction, AskLibraryCopy, ConversionQueued> value;
};

// The enumeration form the UI reads: {"Loaded":{...ButtonInfo...}},
// {"AskNonWavAction":{"path":..,"file_name":..}}, {"AskLibraryCopy":{"path":..,"file_name":..}}
// or "ConversionQueued".
quibex_json::Value to_json(const ImportAudioResult& r);

// The filter the audio picker offers, in this order.
inline constexpr const char* kAudioFilterName = "Audio";
const std::vector<std::string>& audio_file_extensions();

// A chosen path as text: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::string& native);
// The last component of the path when it is an ordinary name, else "The selected file".
std::string import_file_name(const std::string& path);

// Runs the services' open-file picker on a thread of its own; none when it is cancelled,
// absent or fails.
std::optional<std::string> pick_audio_file(const Services& sv);

// Loads the file into the slot, saves the session and starts the media follow-up; answers
// the slot's record. A slot out of range or a file that is not there changes nothing and
// answers an error, so a slot never loses its clip to a file that cannot play.
Outcome<ButtonInfo> load_path_into_button(const StateHandle& h, const Services& sv, const std::string& path,
                                          std::size_t slot);
// Follows the import copy mode: load as is, ask, or copy into the library and load the copy.
Outcome<ImportAudioResult> load_with_library_pref(const StateHandle& h, const Services& sv, const std::string& path,
                                                  std::size_t slot);
// The continuation of the picker: reservation, the non-WAV action, then the library step.
Outcome<ImportAudioResult> import_audio_file(const StateHandle& h, const Services& sv, const std::string& path,
                                             std::size_t slot);
// The answer to the non-WAV question: "leave_as_native" keeps the file, anything else converts.
Outcome<ImportAudioResult> import_audio_file_with_action(const StateHandle& h, const Services& sv,
                                                         const std::string& path, const std::string& action,
                                                         std::size_t slot);
// The answer to the library question; does not read the copy mode.
Outcome<ImportAudioResult> import_audio_file_with_library_choice(const StateHandle& h, const Services& sv,
                                                                 const std::string& path, bool copy, std::size_t slot);
// The picker, then import_audio_file; a dismissed picker is the error "cancelled".
Outcome<ImportAudioResult> pick_and_import_audio_file(const StateHandle& h, const Services& sv, std::size_t slot);

// Adds the commands of this header to the registry (called by register_commands).
void register_import_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
