#pragma once

// What every command shares: the answer forms (a record or an error text, nothing or an
// error text) and the services through which the command layer reaches the engine's sound
// operations, the media and stem subsystems and the desktop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velko_quibex/commands/info.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

using quibex_core::state::TriggerSource;

template <class T>
using Outcome = std::variant<T, Error>;
// Success, or the error text.
using Done = std::optional<Error>;

// What start_recording_monitor hands to the recorder once its checks have passed:
// the recording path is built from the data folder, the project name and the local time of
// `unix_ms`, then the recorder is started armed with the rest.
struct RecordingStart {
    std::size_t slot = 0;
    std::optional<std::string> input_device;  // absent: the system's default input
    std::filesystem::path data_dir;
    std::string project_name;
    // The project's database id, kept with the slot in the take's temporary name.
    std::int64_t project_id = 0;
    std::uint64_t unix_ms = 0;  // now, by the show's clock
    bool count_in = true;
    float gain = 1.0f;
    // The show's audio host, whose input devices the recorder chooses from.
    std::shared_ptr<quibex_core::audio_backend::AudioHost> host;
};

template <class T>
bool failed(const Outcome<T>& o) {
    return std::holds_alternative<Error>(o);
}

// In the extensions of an open picker: offer "All files" after the named filter too.
inline constexpr const char* kAllFilesExtension = "*";

// What the command layer needs beside the state itself. Work that belongs to the engine's
// sound operations or to the media-ingest and stem subsystems goes through these hooks; an
// absent hook makes the command answer that the feature is not available.
struct Services {
    // Where short actions run (a detached thread each in the program, inline in tests).
    std::shared_ptr<quibex_core::state::ActionRunner> runner;
    // The line-up tone and the bark on an output's route (none: the main mix), under the lock.
    std::function<void(AppState&, std::optional<std::size_t>)> play_test_tone;
    std::function<void(AppState&, std::optional<std::size_t>)> play_bark;
    // Starts the conversion task for a job that queue_conversion appended (media ingest).
    std::function<void(const StateHandle&, std::size_t slot, std::string source)> start_conversion;
    // Starts a program (an argument vector, never a shell), such as the desktop's opener of a
    // file's folder, and waits up to `wait` for it: its exit status when it ended by then, -1
    // when it could not be started, none while it still runs (it runs on, detached).
    std::function<std::optional<int>(const std::vector<std::string>& argv, std::chrono::milliseconds wait)>
        spawn_detached;
    // The MIDI input ports by display name; absent: MIDI ports are not checked for presence
    // (a show without the MIDI layer must not report its configured ports as missing).
    std::function<std::vector<std::string>()> midi_input_ports;
    // The serial ports; absent: the system's ports are listed (get_serial_ports).
    std::function<std::vector<std::string>()> serial_ports;
    // Progress of a long job: its name, items done, items in all. Absent: not reported.
    std::function<void(const std::string& job, std::uint64_t done, std::uint64_t total)> job_progress;
    // The recording path rule and the recorder start (media ingest), run under the state lock;
    // the recorder thread never takes that lock. Answers the armed recorder or the error text
    // of the path rule or of the start. Absent: "Recording is not available".
    std::function<Outcome<quibex_core::state::RecorderHandle>(const RecordingStart&)> start_recorder;
    // The native open-file dialog with one named filter of extensions (without dots; the
    // extension kAllFilesExtension adds an "All files" filter after it), a child of the main
    // window once there is one; blocks until it is closed and answers the chosen path, or none
    // when dismissed. Absent: there is no picker and it answers none.
    std::function<std::optional<std::string>(const std::string& filter_name,
                                             const std::vector<std::string>& extensions)>
        pick_open_file;
    // The native save dialog, the same way (a child of the main window; none when dismissed),
    // offering `suggested_name` as the new file's name.
    std::function<std::optional<std::string>(const std::string& filter_name, const std::vector<std::string>& extensions,
                                             const std::string& suggested_name)>
        pick_save_file;
    // The same dialog choosing several files; empty when dismissed. Absent: no picker.
    std::function<std::vector<std::string>(const std::string& filter_name, const std::vector<std::string>& extensions)>
        pick_open_files;
};

}  // namespace velko_quibex::commands
