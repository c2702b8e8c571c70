/*
 * Builds a session in memory whose values depend only on the slot count, so two calls with the
 * same count give the same content. sample_project() calls sample_slot() for each index from 0 up
 * and then adds the session-wide lists. The two functions are tied by plain strings: the gang id
 * set on each slot is the id of the one gang in the session. The media paths are only text, and no
 * file is opened.
 */
#pragma once

// A project with every kind of record filled in, for round trips and benchmarks.

#include <string>

#include "quibex_core/button/session_data.hpp"

namespace quibex_test {

inline quibex_core::button::ButtonData sample_slot(std::size_t i) {
    using namespace quibex_core::button;
    ButtonData b;
    b.file_path = "/media/show/clip " + std::to_string(i) + ".wav";
    // The name holds quotation marks, which a JSON writer has to escape and a reader has to
    // restore.
    b.name = "Clip \"" + std::to_string(i) + "\"";
    // The first component wraps to stay within a byte: slot 255 gives 255, slot 256 gives 0 again.
    b.color = {static_cast<std::uint8_t>(i % 256), 40, 200};
    b.custom_color_hex = "#aabbcc";
    b.gradient_end_color = Rgb{1, 2, 3};
    b.fade_in_secs = 0.25f;
    b.fade_out_secs = 1.5f;
    b.shortcut = "q";
    b.gain = 0.8f;
    // The letter cycles through 0 to 5 while the number keeps rising: slot 7 gets 1 and 8.
    b.output_letter = i % 6;
    b.output_number = i + 1;
    b.retrigger_mode = RetriggerMode::Restart;
    // With the line below, slots 0 to 3 cover all four combinations of the two flags: both,
    // neither, the first alone, the second alone.
    b.quick_fire = i % 2 == 0;
    b.protected_from_stop_all = i % 3 == 0;
    b.gang_id = "GNG:001";

    ClipPlaybackEditor ed;
    ed.in_marker_secs = 0.5f;
    ed.out_marker_secs = 30.0f;
    // The loop's exit, the skip block and the second event rule refer to this id, so it must
    // change in all of them together. This marker has a text and the next has none, which covers
    // both states of the optional.
    ed.markers.push_back({"m1", MarkerKind::Jump, 12.5f, std::string("Chorus")});
    ed.markers.push_back({"m2", MarkerKind::LoopStart, 3.0f, std::nullopt});
    LoopBlock loop;
    loop.id = "L1";
    loop.start_secs = 4.0f;
    loop.end_secs = 8.0f;
    loop.loop_count = 3;
    loop.exit_action = LoopExitAction::jump_to_marker("m1");
    loop.crossfade_secs = 0.05f;
    ed.loop_blocks.push_back(loop);
    ed.skip_blocks.push_back({"S1", 20.0f, 22.5f, std::string("m1")});
    ed.gain_envelope = {{0.0f, 1.0f}, {10.0f, 0.5f}};
    ed.speed = 1.25f;
    ed.preserve_pitch = true;
    b.editor_metadata = ed;

    ButtonEventChain chain;
    EventRule r1;
    r1.id = "pre-0";
    r1.source = EventSource::OnPreAction;
    r1.action = EventAction::FireTarget;
    r1.target = EventTarget::button(i + 1);
    EventRule r2;
    r2.id = "marker-0";
    r2.source = EventSource::OnMarker;
    r2.action = EventAction::StopTarget;
    r2.target = EventTarget::button_range(2, 5);
    r2.marker_id = "m1";
    r2.priority = 3;
    chain.rules = {r1, r2};
    b.event_chain = chain;
    return b;
}

// With zero slots the button list is empty, but everything else is still filled in.
inline quibex_core::button::SessionData sample_project(std::size_t slots) {
    using namespace quibex_core;
    button::SessionData s;
    for (std::size_t i = 0; i < slots; ++i) s.buttons.push_back(sample_slot(i));
    s.auto_apply_default_fades = true;
    s.default_fade_in_secs = 0.1f;
    s.normalization_method = "Peak";
    s.cart_mode = "SingleOutput";
    s.output_count = button::OutputCount::Nine;
    s.cart_descriptions = {"Music", "Jingles"};
    s.output_exclusive = {true, false};
    s.output_exclusive_mode = {button::OutputExclusiveMode::CrashStop, button::OutputExclusiveMode::Stop};
    s.show_cart_strip = false;
    playlist::PlaylistData pl;
    pl.id = 3;
    pl.name = "Walk-in";
    pl.tracks = {"/media/a.wav", "/media/b.flac"};
    pl.mode = playlist::PlaylistMode::Random;
    pl.crossfade_secs = 2.0f;
    pl.on_replay = playlist::PlaylistReplayAction::Skip;
    s.playlists.push_back(pl);
    button::GangData g;
    g.id = "GNG:001";
    g.name = "Stings";
    g.members = {{0, 1}, {2, 0}};
    s.gangs.push_back(g);
    // One above the id of the only playlist, 3.
    s.next_playlist_id = 4;
    s.active_layout = "StreamDeckXL";
    s.custom_layouts.push_back({"Wide", 10, 2});
    s.vocal_separation_stems = 4;
    audit::AuditLogEntry e;
    // Too large for 32 bits, so a narrower integer on the way would change it.
    e.timestamp_unix_ms = 1700000000123;
    e.kind = audit::AuditEventKind::ClipStart;
    e.source = "ui";
    e.message = "clip start";
    e.button_idx = 0;
    e.clip_ref = "ID:001";
    e.gang_names = {"Stings"};
    e.loop_entry_secs = 4.0f;
    s.playback_audit_log.push_back(e);
    s.non_wav_import_action = button::NonWavImportAction::AlwaysConvert;
    button::TimecodeCue cue;
    cue.id = "tc-1";
    cue.enabled = true;
    // In hundredths of a second this is 3600 seconds, or one hour; the offset is half a second
    // below zero and the repeat interval one minute.
    cue.timecode_hundredths = 360000;
    cue.offset_hundredths = -50;
    cue.action = button::TimecodeCueAction::fire_button(2);
    cue.repeat_interval_hundredths = 6000;
    s.timecode_cues.push_back(cue);
    midi::MidiMapping m;
    m.id = "mapping-1";
    m.name = "Pad 1";
    m.filter.kind = midi::MidiMessageKind::NoteOn;
    m.filter.channel = 0;
    m.filter.number = 60;
    m.action = midi::MidiMappingAction::trigger_event("EVN:001");
    s.midi_mappings.push_back(m);
    return s;
}

}  // namespace quibex_test
