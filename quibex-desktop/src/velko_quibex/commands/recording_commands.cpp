// Arming a recorder for an empty slot (the recorder is reached through
// Services::start_recorder), and the record dialog's controls of the armed recorder.
#include "velko_quibex/commands/commands.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace velko_quibex::commands {

namespace qb = quibex_core::button;

namespace {

// What the recorder start needs of the show, for the slot, on the stored input.
RecordingStart recording_start(const AppState& s, std::size_t slot) {
    RecordingStart req;
    req.slot = slot;
    req.input_device = s.record_input_device_name;
    req.data_dir = s.data_dir;
    req.project_name = s.project_name;
    req.project_id = s.project_id;
    req.unix_ms = s.clock->unix_ms();
    req.count_in = s.record_count_in;
    req.gain = s.record_input_gain;
    req.host = s.host;
    return req;
}

}  // namespace

Done start_recording_monitor(const StateHandle& h, const Services& sv, std::size_t slot,
                             std::optional<std::string> input_device) {
    // 1. The reservations, with their own texts.
    if (auto e = ensure_slot_not_reserved(h, slot)) return e;

    // 2. The checks under the lock, in this order; each leaves the state as it was.
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return Error{"button index out of range"};
    if (s.recorder) return Error{"a recording is already active"};
    // Stem targets, the running and the queued conversions, and the recording target.
    if (s.is_slot_reserved(slot)) return Error{"slot is reserved"};
    const auto& b = s.buttons[slot];
    if (b.file_path || b.playlist_id || b.button_function != qb::ButtonFunction::Clip)
        return Error{"slot is not empty"};

    // 3. A device given replaces the stored one (kept in memory even when a later step fails).
    if (input_device) s.record_input_device_name = std::move(input_device);

    // 4-5. The recording path and the recorder start.
    if (!sv.start_recorder) return Error{"Recording is not available"};
    auto started = sv.start_recorder(recording_start(s, slot));
    if (auto* e = std::get_if<Error>(&started)) return *e;

    // 6. The armed recorder and its target; the save also keeps a changed input device.
    auto& handle = std::get<quibex_core::state::RecorderHandle>(started);
    handle.button_idx = slot;
    s.recorder = std::move(handle);
    s.recording_target_slot = slot;
    s.recording_error.reset();
    s.save_session();
    return std::nullopt;
}

Done switch_recording_input(const StateHandle& h, const Services& sv, std::size_t slot,
                            std::optional<std::string> input_device) {
    namespace rec = quibex_core::recorder;
    auto g = h.lock();
    AppState& s = *g;
    if (!s.recorder || s.recording_target_slot != slot) return Error{"No recorder is armed"};
    if (s.recorder->status().phase != rec::RecordingPhase::Armed)
        return Error{"The input cannot change once the recording has begun"};
    if (!sv.start_recorder) return Error{"Recording is not available"};
    if (input_device) s.record_input_device_name = std::move(input_device);

    // The armed recorder lets go of its input before the new one opens it (a device may take
    // one capture stream only). It has written nothing, so nothing is lost.
    {
        std::optional<quibex_core::state::RecorderHandle> old = std::exchange(s.recorder, std::nullopt);
        old->request_cancel();
        if (!old->join_for(s.recorder_join_bound))
            std::cerr << "[quibex] switch_recording_input: recorder thread did not end in time; letting it go\n";
    }
    auto started = sv.start_recorder(recording_start(s, slot));
    if (auto* e = std::get_if<Error>(&started)) {
        s.recording_target_slot.reset();
        return *e;
    }
    auto& handle = std::get<quibex_core::state::RecorderHandle>(started);
    handle.button_idx = slot;
    s.recorder = std::move(handle);
    s.save_session();
    return std::nullopt;
}

Done start_recording(const StateHandle& h) {
    quibex_core::recorder::TakeStart take;
    {
        auto g = h.lock();
        if (!g->recorder) return Error{"No recorder is armed"};
        take = g->recorder->take_start();
    }
    // The take's file is made here, without the lock: a take that cannot be made (a full disk)
    // is this answer, leaves no file, and the recorder stays armed for another try.
    if (auto e = quibex_core::recorder::start_take(take)) {
        std::cerr << "[quibex-rec] " << *e << "\n";
        return Error{*e};
    }
    return std::nullopt;
}

Done stop_recording(const StateHandle& h) {
    auto g = h.lock();
    if (!g->recorder) return Error{"No recording is active"};
    g->recorder->request_stop();
    return std::nullopt;
}

float get_record_input_gain(const StateHandle& h) { return h.lock()->record_input_gain; }

bool get_record_count_in(const StateHandle& h) { return h.lock()->record_count_in; }

Done set_record_input_gain(const StateHandle& h, float gain) {
    // A non-finite gain would reach the captured samples: refused, nothing changes.
    if (!std::isfinite(gain)) return Error{"Input gain must be a finite number"};
    gain = std::clamp(gain, 0.0f, 2.0f);
    auto g = h.lock();
    g->record_input_gain = gain;
    if (g->recorder) g->recorder->set_gain(gain);
    g->save_session();
    return std::nullopt;
}

void set_record_count_in(const StateHandle& h, bool on) {
    auto g = h.lock();
    g->record_count_in = on;
    if (g->recorder) g->recorder->set_count_in(on);
    g->save_session();
}

}  // namespace velko_quibex::commands
