// Records of the engine snapshot for the view tests.
import type { ButtonView, CartStatus } from '../src/components/view_format';

export function cart(over: Partial<CartStatus> = {}): CartStatus {
  return {
    letter: 'A',
    is_active: true,
    is_iding: false,
    button_index: 0,
    button_name: 'Intro',
    color: [10, 20, 30],
    elapsed_secs: 1,
    duration_secs: 10,
    remaining_secs: 9,
    is_warning: false,
    is_paused: false,
    in_loop: false,
    phase_label: '',
    phase_countdown_secs: 9,
    is_playlist: false,
    playlist_name: null,
    track_number: null,
    track_total: null,
    current_track_name: null,
    playlist_remaining_secs: null,
    loop_label: null,
    stack_count: 1,
    description: '',
    ...over,
  };
}

export function slot(index: number, over: Partial<ButtonView> = {}): ButtonView {
  return {
    index,
    clip_ref: `ID:${String(index + 1).padStart(3, '0')}`,
    event_ref: null,
    name: '',
    file_path: null,
    button_function: 'clip',
    color: [100, 110, 120],
    gradient_end_color: null,
    shortcut: null,
    gain: 1,
    fade_in_secs: 0,
    fade_out_secs: 0,
    retrigger_mode: 'play_stop',
    speed: 1,
    duration_secs: null,
    output_letter: null,
    stop_output_letter: null,
    playlist_id: null,
    has_loop: false,
    quick_fire: false,
    has_timecode_trigger: false,
    gang_id: null,
    fire_gang_id: null,
    stop_gang_id: null,
    stem_label: null,
    reserved_for_stem: false,
    reserved_for_conversion: false,
    midi_note_label: null,
    is_previewing: false,
    protected_from_stop_all: false,
    media_missing: false,
    ...over,
  };
}

