import { describe, expect, it } from 'vitest';
import { handleKey, refSuffix, type KeyAction } from '../src/keyboard';
import { initialUiState, type UiState } from '../src/ui_state';

// Types the keys in order; returns every action and the final buffer.
function type(keys: string[], state: UiState = initialUiState(), buffer = '') {
  const actions: KeyAction[] = [];
  for (const k of keys) {
    const r = handleKey(state, buffer, k);
    buffer = r.buffer;
    actions.push(r.action);
  }
  return { actions, buffer };
}

describe('refSuffix', () => {
  it.each([
    ['PRJ012', 'PRJ', 'PRJ:012'],
    ['XPRJ:012', 'PRJ', 'PRJ:012'],
    ['prj012', 'PRJ', 'PRJ:012'],
    ['ID:005', 'ID', 'ID:005'],
    ['ID005', 'ID', 'ID:005'],
    ['ID0051', 'ID', null],
    ['ID05', 'ID', null],
    ['PRJ01A', 'PRJ', null],
    ['EVN0002', 'EVN', null],
    ['', 'ID', null],
  ])('%s with %s gives %s', (buffer, prefix, expected) => {
    expect(refSuffix(buffer, prefix)).toBe(expected);
  });
});

describe('typed references and shortcuts', () => {
  it('p r j 0 0 3 switches project; the first five go to the shortcuts', () => {
    const { actions, buffer } = type(['p', 'r', 'j', '0', '0', '3']);
    expect(actions.slice(0, 5)).toEqual(['p', 'r', 'j', '0', '0'].map((key) => ({ kind: 'shortcut', key })));
    expect(actions[5]).toEqual({ kind: 'project', reference: 'PRJ:003' });
    expect(buffer).toBe('');
  });

  it('E V N 0 0 0 fires the stop-all event; earlier characters do not matter', () => {
    expect(type(['E', 'V', 'N', '0', '0', '0']).actions[5]).toEqual({ kind: 'event', reference: 'EVN:000' });
    expect(type(['x', '7', 'E', 'V', 'N', '0', '0', '2']).actions[7]).toEqual({ kind: 'event', reference: 'EVN:002' });
  });

  it('I D 4 2 completes nothing; 9 then fires ID:429 and no shortcut', () => {
    const { actions } = type(['I', 'D', '4', '2', '9']);
    expect(actions.slice(0, 4).every((a) => a.kind === 'shortcut')).toBe(true);
    expect(actions[4]).toEqual({ kind: 'clip', reference: 'ID:429' });
  });

  it('a colon enters the buffer but is no shortcut', () => {
    const { actions } = type(['I', 'D', ':', '0', '0', '5']);
    expect(actions[2]).toEqual({ kind: 'none' });
    expect(actions[5]).toEqual({ kind: 'clip', reference: 'ID:005' });
  });

  it('keeps the last 18 characters', () => {
    const digits = '12345678901234567890'.split('');
    expect(type(digits).buffer).toBe('345678901234567890');
  });

  it.each(['Enter', 'ArrowUp', 'Tab', 'F5', 'é', '-', ' '])('%s changes nothing', (key) => {
    expect(handleKey(initialUiState(), 'AB', key)).toEqual({ buffer: 'AB', action: { kind: 'none' } });
  });

  it('Escape empties the buffer and closes the live output view', () => {
    expect(handleKey(initialUiState(), 'PRJ0', 'Escape')).toEqual({ buffer: '', action: { kind: 'escape', closeLiveOutput: false } });
    const live = { ...initialUiState(), show_live_output: true };
    expect(handleKey(live, 'X', 'Escape').action).toEqual({ kind: 'escape', closeLiveOutput: true });
  });

  it.each<[string, Partial<UiState>]>([
    ['preferences', { show_preferences: true }],
    ['clip settings', { clip_settings_slot: 0 }],
    ['slot menu', { context_menu: [1, 2, 3] }],
    ['paste options', { paste_options: { clip: { button: null, duration_secs: null }, target: 1 } }],
    ['live output', { show_live_output: true }],
  ])('while %s is open, letters neither fire nor enter the buffer', (_name, patch) => {
    const s = { ...initialUiState(), ...patch };
    expect(handleKey(s, 'AB', 'c')).toEqual({ buffer: 'AB', action: { kind: 'none' } });
    expect(handleKey(s, 'AB', 'Escape').buffer).toBe('');
  });

  it('the record dialog and the close confirmation leave the shortcuts working', () => {
    const s = { ...initialUiState(), record_slot: 3, show_close_confirm: true };
    expect(handleKey(s, '', 'a').action).toEqual({ kind: 'shortcut', key: 'a' });
  });
});
