import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { Header } from '../src/components/header/header';
import { outputNotice, readAudioOutputs } from '../src/components/header/output_status_pill';
import { applySnapshot } from '../src/ui_state';
import { recordingBridge, uiWith } from './view_fixture';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

const main = (state: string, error: string | null = null, device = 'System default') => ({ label: 'Main mix', device, state, error });
const SIX = [{}, {}, {}, {}, {}, {}];

describe('audio output notice', () => {
  it.each([
    ['all open', { streams: [main('open', null, 'Null Output')], silent_outputs: [] }, null],
    [
      'no device at all',
      { streams: [main('missing')], silent_outputs: ['A', 'B', 'C', 'D', 'E', 'F'] },
      { kind: 'missing', text: 'No audio output', title: 'Nothing can play on outputs A, B, C, D, E, F.\nMain mix (System default): no device open' },
    ],
    [
      'only output B has a device',
      {
        streams: [main('missing'), { label: 'Output B', device: 'Booth', state: 'open', error: null }],
        silent_outputs: ['A', 'C', 'D', 'E', 'F'],
      },
      { kind: 'missing', text: 'No output for A, C, D, E, F', title: 'Nothing can play on outputs A, C, D, E, F.\nMain mix (System default): no device open' },
    ],
    [
      'a stream being reopened',
      { streams: [main('failing', 'audio write error', 'Null Output')], silent_outputs: [] },
      { kind: 'failing', text: 'Audio output failing', title: 'Main mix (Null Output): failing (audio write error), reopening' },
    ],
    ['nothing known yet', null, null],
    ['a malformed record', { streams: 'x', silent_outputs: [3] }, null],
  ])('%s', (_what, raw, notice) => {
    expect(outputNotice(readAudioOutputs(raw), 6)).toEqual(notice);
  });
});

describe('header pill', () => {
  it('appears from the snapshot with the missing outputs in its title, and goes once a device is open', () => {
    const { bridge } = recordingBridge();
    const ui = uiWith({ output_levels: SIX });
    render(<Header ui={ui} show_about={signal(false)} bridge={bridge} />, root);
    expect(root.querySelector('[data-testid="audio-output-pill"]')).toBeNull();

    act(() => {
      ui.value = applySnapshot(ui.value, { audio_outputs: { streams: [main('missing')], silent_outputs: ['A', 'B', 'C', 'D', 'E', 'F'] } }).state;
    });
    const pill = root.querySelector('[data-testid="audio-output-pill"]') as HTMLElement;
    expect(pill.textContent).toContain('No audio output');
    expect(pill.getAttribute('role')).toBe('status');
    expect(pill.title).toBe('Nothing can play on outputs A, B, C, D, E, F.\nMain mix (System default): no device open');

    act(() => {
      ui.value = applySnapshot(ui.value, { audio_outputs: { streams: [main('open', null, 'Null Output')], silent_outputs: [] } }).state;
    });
    expect(root.querySelector('[data-testid="audio-output-pill"]')).toBeNull();
  });
});
