// Records of the engine snapshot for the view tests.
import type { CartStatus } from '../src/components/view_format';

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
