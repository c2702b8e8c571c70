import { describe, expect, it } from 'vitest';
import { choiceOf } from '../src/bridge';
import { contractProblem } from './contract_fixture';

// The check every UI test makes of the calls its views send (contract_fixture.ts).
describe('the command contract check', () => {
  it.each([
    ['set_audio_backend', { mode: 'multi_channel', device_name: 'Dante' }, null],
    ['set_audio_backend', { mode: 'multi_channel', device_name: null }, null],
    ['set_audio_backend', { mode: 'multi_channel', device: 'Dante' }, 'set_audio_backend reads no argument device'],
    ['set_audio_backend', { device_name: 'Dante' }, 'set_audio_backend needs mode'],
    ['set_import_copy_mode', { mode: 'always' }, 'set_import_copy_mode: mode is not one of never, always_copy, ask_each_time'],
    ['set_button_fades', { slot: 0, fade_in_secs: '1', fade_out_secs: 1 }, 'set_button_fades: fade_in_secs is not a finite number'],
    ['set_button_fades', { slot: 0.5, fade_in_secs: 1, fade_out_secs: 1 }, 'set_button_fades: slot is not an integer'],
    ['delete_project', { project_id: 2n, renumber: false, delete_media: false }, null],
    ['get_buttons', {}, null],
    ['get_buttons', { slot: 1 }, 'get_buttons reads no argument slot'],
    ['no_such_command', {}, 'no_such_command is not a command of the program'],
  ])('%s %o', (name, args, problem) => {
    expect(contractProblem(name, args)).toBe(problem);
  });

  it("reads a page's text as one of an argument's choices, or as none", () => {
    expect(choiceOf('set_audio_backend', 'mode', 'multi_channel')).toBe('multi_channel');
    expect(choiceOf('set_audio_backend', 'mode', 'Multi_Channel')).toBeNull();
    expect(choiceOf('set_audio_backend', 'mode', 3)).toBeNull();
  });
});
