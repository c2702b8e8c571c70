/*
 * Turns a start request into an armed recorder: it works out the output path, then starts the
 * recorder on the request's host, and the first step that fails ends the call with its error.
 */
#include "velko_quibex/commands/recorder_service.hpp"

#include "quibex_core/recorder/paths.hpp"

namespace velko_quibex::commands {

namespace rec = quibex_core::recorder;

Outcome<quibex_core::state::RecorderHandle> start_recorder_for(const RecordingStart& r) {
    auto path = rec::recording_output_path(r.data_dir, r.project_name, rec::local_time_of_unix_ms(r.unix_ms));
    if (!path) return Error{path.error()};
    // Checked after the path, so a path error is the one reported when both fail.
    if (!r.host) return Error{"No audio input device available"};
    rec::RecorderHandle::Options options;
    options.project_id = r.project_id;
    auto started =
        rec::RecorderHandle::start(*r.host, r.slot, r.input_device, path.take(), r.count_in, r.gain, std::move(options));
    if (!started) return Error{started.error()};
    return started.take();
}

}  // namespace velko_quibex::commands
