// The shared pieces every dialog uses for its ways out and its numbers: one "close requested"
// path that the backdrop, the Close button and Escape all take, a ranged number that is stored
// only when committed and only in range, and the output banner that goes when the output plays.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { NumberField } from '../src/components/controls/number_field';
import { DialogFrame } from '../src/components/dialogs/dialog_frame';
import { useCloseRequest } from '../src/components/dialogs/discard_question';
import { unheardNoticeOver } from '../src/components/header/output_status_pill';
import { FRAME_RATE_RANGE, parseF32 } from '../src/components/preferences/preferences_logic';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

describe('close requested', () => {
  function Edited(props: { pending: boolean; closed: () => void }) {
    const closing = useCloseRequest({ what: 'the thing', pending: () => props.pending, close: props.closed });
    return (
      <>
        <DialogFrame testid="edited" icon="edit" iconColour="#fff" title="Edited" closeButton onDismiss={closing.request}>
          <input type="text" />
        </DialogFrame>
        {closing.question}
      </>
    );
  }
  const WAYS: [string, () => void][] = [
    ['the backdrop', () => (root.querySelector('[data-testid="edited"]') as HTMLElement).click()],
    ['the Close button', () => (root.querySelector('button[title="Close"]') as HTMLElement).click()],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
  ];

  it.each(WAYS)('%s asks before typed edits go, and closes at once when there are none', (_way, leave) => {
    let closes = 0;
    act(() => render(<Edited pending closed={() => closes++} />, root));
    act(() => leave());
    expect(root.querySelector('[data-testid="discard-edits-confirm"]')).not.toBeNull();
    expect(closes).toBe(0);
    const discard = [...root.querySelectorAll('[data-testid="discard-edits-confirm"] button')].find((b) => b.textContent === 'Discard') as HTMLElement;
    act(() => discard.click());
    expect(closes).toBe(1);
    act(() => render(null, root));

    act(() => render(<Edited pending={false} closed={() => closes++} />, root));
    act(() => leave());
    expect(root.querySelector('[data-testid="discard-edits-confirm"]')).toBeNull();
    expect(closes).toBe(2);
    act(() => render(null, root));
  });
});

describe('a committed number', () => {
  function Rate(props: { stored: number[] }) {
    const [typed, setTyped] = useState<string | undefined>(undefined);
    const [stored, setStored] = useState('30');
    return (
      <NumberField
        data-testid="rate"
        style=""
        stored={stored}
        typed={typed}
        range={FRAME_RATE_RANGE}
        read={parseF32}
        onTyped={(t) => setTyped(t ?? undefined)}
        onCommit={(v) => {
          props.stored.push(v);
          setStored(String(v));
        }}
      />
    );
  }
  const field = () => root.querySelector('[data-testid="rate"]') as HTMLInputElement;
  const typeKeys = (keys: string) => {
    field().value = '';
    for (const k of keys) {
      act(() => {
        field().value += k;
        field().dispatchEvent(new Event('input', { bubbles: true }));
      });
    }
  };
  const press = (key: string) =>
    act(() => {
      field().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    });
  const leave = () =>
    act(() => {
      field().dispatchEvent(new Event('change', { bubbles: true }));
    });

  it.each([
    ['500 then Enter', '500', 'Enter', []],
    ['500 then leaving', '500', 'leave', []],
    ['1000 then Enter', '1000', 'Enter', []],
    ['48 then Enter', '48', 'Enter', [48]],
    ['29.97 then leaving', '29.97', 'leave', [Math.fround(29.97)]],
  ] as const)('%s: nothing is stored while typed, and only a number in range when committed', (_what, keys, commit, expected) => {
    const stored: number[] = [];
    act(() => render(<Rate stored={stored} />, root));
    typeKeys(keys);
    expect(stored).toEqual([]);
    if (commit === 'Enter') press('Enter');
    else leave();
    // Enter followed by the change event the browser may send: committed once.
    leave();
    expect(stored).toEqual(expected);
    expect(root.querySelector('[data-role="range-warning"]') !== null).toBe(expected.length === 0);
    act(() => render(null, root));
  });
});

describe('the banner of a start that found no output', () => {
  const NOTICE = 'Nothing to play: no audio output is open for output A';
  const open = { label: 'Main mix', device: 'Null Output', state: 'open', error: null };
  it.each([
    ['output A heard again, every stream open', NOTICE, { streams: [open], silent_outputs: [] }, true],
    ['output A still silent', NOTICE, { streams: [{ ...open, state: 'missing' }], silent_outputs: ['A'] }, false],
    ['a stream still failing', NOTICE, { streams: [{ ...open, state: 'failing' }], silent_outputs: [] }, false],
    ['no record yet', NOTICE, null, false],
    ['another notice', 'Pack import failed: no pack', { streams: [open], silent_outputs: [] }, false],
  ])('%s', (_what, notice, outputs, over) => {
    expect(unheardNoticeOver(notice, outputs)).toBe(over);
  });
});
