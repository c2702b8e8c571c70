import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClipSettingsModal } from '../src/components/clip_settings_modal/clip_settings_modal';
import type { Store } from '../src/components/clip_settings_modal/dialog_store';
import {
  MODEL_CHECK_TIMEOUT_MESSAGE,
  busyLabel,
  percentFromText,
  readRunningJob,
  readStemMetadata,
  stemCountDescription,
  stemCountShown,
  stemSourceName,
  tealClip,
} from '../src/components/clip_settings_modal/stems_logic';
import { startModelCheck } from '../src/components/clip_settings_modal/stems_tab';
import { historyNewestFirst, jobSubtitle, jobTitle, readQueue, type StemJob } from '../src/components/stems/stem_queue_logic';
import { StemQueueModal } from '../src/components/stems/stem_queue_modal';
import { CommandContext } from '../src/components/view_commands';
import type { UiState } from '../src/ui_state';
import { uiWith } from './view_fixture';
import { asCall } from './contract_fixture';

let root: HTMLElement;
let lines: string[];
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
  lines = [];
  vi.spyOn(console, 'error').mockImplementation((l: unknown) => void lines.push(String(l)));
});
afterEach(() => {
  // The tab writes nothing to the console: what it knows, it shows.
  expect(lines).toEqual([]);
  render(null, root);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const settle = (ms = 0) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
async function until(cond: () => boolean) {
  for (let i = 0; i < 200 && !cond(); i++) await settle(5);
  expect(cond()).toBe(true);
}
const q = (sel: string) => root.querySelector(sel) as HTMLElement | null;
const qa = (sel: string) => [...root.querySelectorAll(sel)] as HTMLElement[];
const click = (el: Element) => act(() => (el as HTMLElement).click());
const text = () => root.textContent ?? '';

// An answer that the test gives later.
function deferred<T = unknown>() {
  let resolve: (v: T) => void = () => undefined;
  let reject: (e: unknown) => void = () => undefined;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('the Stems tab figures', () => {
  it('reads the percent between the first "(" and the next "%"', () => {
    const cases: [string, number][] = [
      ['Splitting (42%) 3/7', 42],
      ['Writing vocals (99.9%) 1/4', 99],
      ['Finishing (100%)', 100],
      ['( 7 %)', 7],
      ['(250%)', 100],
      ['(-3%)', 0],
      ['Loading model', 0],
      ['50%', 0],
      ['(x%)', 0],
      ['(12) then 40%', 0],
      ['a (5', 0],
    ];
    for (const [t, p] of cases) expect(percentFromText(t), t).toBe(p);
  });

  it('labels the busy button from this clip\'s running job, else "Splitting"', () => {
    const job = (over: object) => readRunningJob({ is_running: true, slot_index: 2, status_text: '', progress_percent: 0, ...over });
    const cases: [ReturnType<typeof readRunningJob>, { label: string; percent: number }][] = [
      [job({ status_text: 'Splitting (40%) 2/5', progress_percent: 40 }), { label: 'Splitting (40%) 2/5', percent: 40 }],
      [job({ status_text: '', progress_percent: 0 }), { label: 'Splitting', percent: 0 }],
      [job({ status_text: 'Starting stem split\u2026' }), { label: 'Starting stem split\u2026', percent: 0 }],
      // Another clip's job: this clip's request reads "Splitting" over an empty fill.
      [job({ slot_index: 5, status_text: 'Splitting (80%) 4/5', progress_percent: 80 }), { label: 'Splitting', percent: 0 }],
      [readRunningJob(null), { label: 'Splitting', percent: 0 }],
    ];
    for (const [j, want] of cases) expect(busyLabel(j, 2, '', '')).toEqual(want);
    expect([tealClip(0), tealClip(40), tealClip(100), tealClip(101)]).toEqual([100, 60, 0, 0]);
  });

  it('shows the stored count (4 without a snapshot), and the four-stem text for any other count', () => {
    expect(stemCountShown(null)).toBe(4);
    expect(stemCountShown({ vocal_separation_stems: 1 })).toBe(1);
    expect(stemCountShown({ vocal_separation_stems: 2 })).toBe(2);
    expect(stemCountShown({ vocal_separation_stems: true })).toBe(4);
    expect(stemCountShown({ vocal_separation_stems: false })).toBe(2);
    expect(stemCountShown({})).toBe(4);
    expect(stemCountDescription(1)).toMatch(/^Splits into a single Instrumental/);
    expect(stemCountDescription(2)).toMatch(/^Splits into Vocals \+ Accompaniment/);
    expect(stemCountDescription(3)).toBe(stemCountDescription(4));
  });

  it('names the stem source by its last plain component', () => {
    const cases: [string, string][] = [
      ['/music/Song One.mp3', 'Song One.mp3'],
      ['song.wav', 'song.wav'],
      ['/music/album/', 'album'],
      ['/music/./', 'music'],
      ['', '...'],
      ['/', '...'],
      ['/music/..', '...'],
    ];
    for (const [p, n] of cases) expect(stemSourceName(p), p).toBe(n);
  });

  it('reads a stem record in both kind forms and refuses an incomplete one', () => {
    const base = { source_file: '/a/song.mp3', separation_date: '2026-12-14', model_used: 'htdemucs_ort_v1' };
    expect(readStemMetadata({ ...base, stem_type: 'NoVocals' })?.stem_type).toBe('NoVocals');
    expect(readStemMetadata({ ...base, stem_type: { Drums: null } })?.stem_type).toBe('Drums');
    expect(readStemMetadata({ ...base, stem_type: 'novocals' })).toBeNull();
    expect(readStemMetadata({ source_file: '/a', stem_type: 'Vocals', separation_date: 'x' })).toBeNull();
    expect(readStemMetadata(null)).toBeNull();
  });
});

describe('the model check', () => {
  const store = () => ({ stem_checking: signal(false), stem_status: signal<unknown>({ ready: true, message: 'old' }) }) as unknown as Store;

  it('a check that does not answer within 30 s ends with the time-out status; a second trigger meanwhile starts nothing', async () => {
    vi.useFakeTimers();
    const s = store();
    const calls: string[] = [];
    const call = (name: string) => {
      calls.push(name);
      return new Promise(() => undefined);
    };
    startModelCheck(s, asCall(call), () => true);
    expect(s.stem_checking.value).toBe(true);
    expect(s.stem_status.value).toBeNull();
    startModelCheck(s, asCall(call), () => true);
    expect(calls).toEqual(['get_vocal_separation_status']);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(s.stem_status.value).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(s.stem_status.value).toEqual({ ready: false, message: MODEL_CHECK_TIMEOUT_MESSAGE });
    expect(s.stem_checking.value).toBe(false);
    expect(lines).toEqual([]);
  });

  it('an answer that comes after the dialog closed is dropped', async () => {
    const s = store();
    const d = deferred();
    let open = true;
    startModelCheck(s, (() => d.promise) as never, () => open);
    open = false;
    d.resolve({ available: true, message: 'StemSplitter ready' });
    await settle();
    expect(s.stem_status.value).toBeNull();
  });
});

const INFO = {
  index: 2,
  name: 'Bed',
  file_path: '/music/bed.wav' as string | null,
  color: [20, 184, 166],
  custom_color_hex: null,
  gradient_end_color: null,
  fade_in_secs: 0,
  fade_out_secs: 0,
  shortcut: null,
  gain: 1,
  speed: 1,
  duration_secs: 10,
  output_letter: 0,
  output_number: 1,
  retrigger_mode: 'play_stop',
  quick_fire: false,
  protected_from_stop_all: false,
};

const READY = { available: true, message: 'StemSplitter ready' };

// The dialog on slot index 2 with the answers given (a function answers from the arguments).
function mountDialog(answers: Record<string, unknown>, over: { info?: Partial<typeof INFO>; stem_metadata?: unknown; ui?: Partial<UiState> } = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const info = { ...INFO, ...over.info };
  const call = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    if (name in answers) {
      const a = answers[name];
      return typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
    }
    switch (name) {
      case 'get_clip_editor_draft':
        return { editor: null, stem_metadata: over.stem_metadata ?? null, pre_post_actions: { before: [], after: [], marker_rules: [] } };
      case 'get_editor_preview_status':
        return { button: null, playing: false, elapsed_secs: 0 };
      case 'get_button_timecode_cues':
        return [];
      default:
        return null;
    }
  };
  const ui = uiWith({ buttons: [info], clip_settings_slot: 2, ...over.ui });
  const Root = () => (ui.value.clip_settings_slot !== null ? <ClipSettingsModal ui={ui} slot={2} /> : null);
  const show = async () => {
    await act(() =>
      render(
        <CommandContext.Provider value={asCall(call)}>
          <Root />
        </CommandContext.Provider>,
        root,
      ),
    );
    await until(() => q('[data-role="dialog-card"]') !== null);
  };
  const count = (name: string) => calls.filter((c) => c[0] === name).length;
  return { ui, calls, show, count };
}

const stemsTab = () => click(q('[data-tab-label="Stems"]')!);
const statusText = () => q('[data-testid="stem-status"] [data-role="status-text"]')!.textContent;
const refresh = () => q('[data-testid="stem-status"] button');
const splitButton = () => q('[data-testid="split-stems"]')!;
const countButton = (v: number) => q(`[data-stem-count="${v}"]`)!;

describe('the Stems tab', () => {
  it('a click on Stems starts one check; the ready answer enables the split, which queues the clip', async () => {
    const check = deferred();
    const split = deferred();
    const m = mountDialog({
      get_vocal_separation_status: () => check.promise,
      get_preferences: { vocal_separation_stems: 2 },
      split_button_into_stems: () => split.promise,
    });
    await m.show();
    await stemsTab();
    await settle();
    expect(m.count('get_vocal_separation_status')).toBe(1);
    expect(statusText()).toBe('Checking...');
    expect(refresh()).toBeNull();
    // A second click while the check runs starts nothing.
    await stemsTab();
    expect(m.count('get_vocal_separation_status')).toBe(1);
    expect(text()).toContain('Checking whether the StemSplitter model is ready…');
    expect(splitButton().style.cursor).toBe('not-allowed');

    check.resolve(READY);
    await until(() => statusText() === 'StemSplitter ready');
    expect(refresh()).not.toBeNull();
    expect(countButton(2).getAttribute('aria-pressed')).toBe('true');
    expect(text()).toContain('Splits into Vocals + Accompaniment and loads them into adjacent empty slots.');
    expect(q('[data-testid="stem-engine"]')!.textContent).toBe('ENGINEStemSplitterMODELDefault ONNX Model');

    // The count is stored at once and the selection follows.
    await click(countButton(4));
    expect(m.calls.at(-1)).toEqual(['set_vocal_separation_stems', { stems: 4 }]);
    expect(countButton(4).getAttribute('aria-pressed')).toBe('true');
    expect(text()).toContain('Splits into Vocals, Drums, Bass, Other');

    await click(splitButton());
    expect(m.calls.filter((c) => c[0] === 'split_button_into_stems')).toEqual([['split_button_into_stems', { slot: 2 }]]);
    // Busy while the request is on its way: "Splitting" over an empty fill, and clicks do nothing.
    expect(splitButton().textContent).toContain('Splitting');
    expect((splitButton().querySelector('[data-role="split-fill"]') as HTMLElement).style.width).toBe('0%');
    await click(splitButton());
    expect(m.count('split_button_into_stems')).toBe(1);
    split.reject(new Error('No empty slots available after this clip for stems'));
    await until(() => q('[data-testid="split-message"]') !== null);
    expect(q('[data-testid="split-message"]')!.textContent).toBe('Error: No empty slots available after this clip for stems');
    expect(splitButton().textContent).toBe('graphic_eqSplit into Stems');
  });

  it('a later visit starts a new check; the refresh button starts one too', async () => {
    let n = 0;
    const m = mountDialog({ get_vocal_separation_status: () => ({ available: false, message: `Model could not be downloaded. (${++n})` }) });
    await m.show();
    await stemsTab();
    await until(() => statusText() === 'Model could not be downloaded. (1)');
    await click(q('[data-tab-label="General"]')!);
    await stemsTab();
    await until(() => statusText() === 'Model could not be downloaded. (2)');
    await click(refresh()!);
    await until(() => statusText() === 'Model could not be downloaded. (3)');
    expect(m.count('get_vocal_separation_status')).toBe(3);
    expect((q('[data-testid="stem-status"] span') as HTMLElement).style.background).toBe('#ef4444');
    // One story: the hint points at the status, and never says the model may still be coming.
    expect(text()).toContain('Splitting into stems needs the StemSplitter model, which is not ready (see Engine Status above).');
    expect(text()).not.toContain('still downloading');
  });

  it("shows this clip's running job on the button, which then does nothing", async () => {
    const m = mountDialog(
      { get_vocal_separation_status: READY },
      { ui: { ai_split_status: { is_running: true, slot_index: 2, status_text: 'Splitting (40%) 2/5', progress_percent: 40, queued_count: 0 } } },
    );
    await m.show();
    await stemsTab();
    await until(() => statusText() === 'StemSplitter ready');
    expect(splitButton().textContent).toContain('Splitting (40%) 2/5');
    expect((splitButton().querySelector('[data-role="split-fill"]') as HTMLElement).style.width).toBe('40%');
    await click(splitButton());
    expect(m.count('split_button_into_stems')).toBe(0);
    // The job ends: the button is idle again.
    await act(() => {
      m.ui.value = { ...m.ui.value, ai_split_status: { is_running: false, slot_index: null, status_text: '', progress_percent: 0, queued_count: 0 } };
    });
    expect(splitButton().textContent).toBe('graphic_eqSplit into Stems');
    expect(splitButton().style.cursor).toBe('pointer');
  });

  it('a clip without a file cannot be split, whatever the model says', async () => {
    const m = mountDialog({ get_vocal_separation_status: READY }, { info: { file_path: null } });
    await m.show();
    await stemsTab();
    await until(() => statusText() === 'StemSplitter ready');
    expect(text()).toContain('Load a file into this clip before splitting into stems.');
    await click(splitButton());
    expect(m.count('split_button_into_stems')).toBe(0);
    // Without the preferences snapshot: "4 Stems" shows and no engine card; a click saves only.
    expect(q('[data-testid="stem-engine"]')).toBeNull();
    expect(countButton(4).getAttribute('aria-pressed')).toBe('true');
    await click(countButton(1));
    expect(m.calls.at(-1)).toEqual(['set_vocal_separation_stems', { stems: 1 }]);
    expect(countButton(4).getAttribute('aria-pressed')).toBe('true');
  });

  it('a clip that is a stem shows where it came from instead of the split controls', async () => {
    const m = mountDialog(
      { get_vocal_separation_status: READY },
      { stem_metadata: { source_file: '/music/Song One.mp3', stem_type: 'Vocals', separation_date: '2026-12-14', model_used: 'htdemucs_ort_v1' } },
    );
    await m.show();
    await stemsTab();
    await until(() => statusText() === 'StemSplitter ready');
    const card = q('[data-testid="stem-metadata"]')!;
    expect(card.textContent).toBe('micVocalsStemMODELhtdemucs_ort_v1SPLIT DATE2026-12-14SOURCESong One.mp3');
    expect(text()).toContain('This clip is already a stem. Configure the engine in Preferences.');
    expect(q('[data-testid="split-stems"]')).toBeNull();
    expect(q('[data-stem-count]')).toBeNull();
  });
});

const job = (over: Partial<StemJob>): StemJob => ({
  source_slot: 0,
  target_slots: [1],
  status_text: 'Queued',
  error: null,
  status: 0,
  progress: 0,
  source_name: 'Song',
  ...over,
});

describe('the stem queue figures', () => {
  it('titles, subtitles and the history order', () => {
    expect(jobSubtitle(job({ source_slot: 4, target_slots: [5, 6, 7, 8] }))).toBe('Slot 5 \u2192 slots 6, 7, 8, 9');
    expect(jobTitle(job({ source_slot: 20, source_name: null }))).toBe('Clip 21');
    expect(jobTitle(job({ source_name: '' }))).toBe('');
    expect(historyNewestFirst([job({ source_slot: 1 }), job({ source_slot: 2 })]).map((j) => j.source_slot)).toEqual([2, 1]);
    const read = readQueue({ running: null, queued: [{ source_slot: 3, target_slots: [4, -1, 'x'], status: 9, progress: 250 }, { source_slot: -2 }], history: 'no' });
    expect(read).toEqual({ running: null, queued: [job({ source_slot: 3, target_slots: [4], status_text: '', progress: 100, source_name: null })], history: [] });
  });
});

describe('the stem queue dialog', () => {
  function mountQueue(answers: unknown[]) {
    const calls: [string, Record<string, unknown>][] = [];
    let i = 0;
    const call = async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name === 'get_ai_queue') return answers[Math.min(i++, answers.length - 1)];
      return null;
    };
    const ui = uiWith({ show_stem_queue: true });
    const Root = () => (ui.value.show_stem_queue ? <StemQueueModal ui={ui} /> : null);
    const show = () =>
      act(() =>
        render(
          <CommandContext.Provider value={asCall(call)}>
            <Root />
          </CommandContext.Provider>,
          root,
        ),
      );
    return { ui, calls, show, polls: () => calls.filter((c) => c[0] === 'get_ai_queue').length };
  }
  const cards = (block: string) => qa(`[data-testid="${block}"] [data-role="job-card"]`);

  it('an empty queue shows only "No stem jobs yet."', async () => {
    const m = mountQueue([{ running: null, queued: [], history: [] }]);
    await m.show();
    await until(() => m.polls() >= 1);
    expect(q('[data-testid="queue-running"], [data-testid="queue-waiting"], [data-testid="queue-history"]')).toBeNull();
    expect(text()).toBe('Stem QueuecloseNo stem jobs yet.');
  });

  it('draws the running, waiting and finished jobs, cancels a waiting clip and follows the next copy', async () => {
    const running = job({ source_slot: 4, target_slots: [5, 6, 7, 8], status: 1, progress: 42, status_text: 'Splitting (42%) 3/7', source_name: 'Anthem' });
    const first = {
      running,
      queued: [job({ source_slot: 9, source_name: 'First' }), job({ source_slot: 10, source_name: 'Second' }), job({ source_slot: 20, source_name: null })],
      history: [
        job({ source_slot: 1, status: 3, error: 'Cannot read audio file: bad header', status_text: 'Splitting (10%) 1/7', progress: 10, source_name: 'Old' }),
        job({ source_slot: 2, status: 2, status_text: 'Complete', progress: 100, source_name: 'Newer' }),
      ],
    };
    const second = { running: { ...first.queued[0], status: 1, status_text: '', progress: 0 }, queued: [first.queued[2]], history: [...first.history, { ...running, status: 2, status_text: 'Complete', progress: 100 }] };
    const m = mountQueue([first, first, second]);
    await m.show();
    await until(() => q('[data-testid="queue-running"]') !== null);

    const [run] = cards('queue-running');
    expect(run.querySelector('[data-role="job-title"]')!.textContent).toBe('Anthem');
    expect(run.querySelector('[data-role="job-subtitle"]')!.textContent).toBe('Slot 5 \u2192 slots 6, 7, 8, 9');
    const fill = run.querySelector('[data-role="job-progress"]') as HTMLElement;
    expect([fill.style.width, fill.style.background]).toEqual(['42%', '#5eead4']);
    expect(run.querySelector('[data-role="job-text"]')!.textContent).toBe('Splitting (42%) 3/7');
    expect(run.querySelector('button')).toBeNull();

    expect(q('[data-testid="queue-waiting"] span')!.textContent).toBe('Queued (3)');
    expect(cards('queue-waiting').map((c) => c.querySelector('[data-role="job-title"]')!.textContent)).toEqual(['First', 'Second', 'Clip 21']);
    expect(cards('queue-waiting').every((c) => c.querySelector('button[title="Cancel"]') && !c.querySelector('[data-role="job-progress"]'))).toBe(true);

    const history = cards('queue-history');
    expect(history.map((c) => c.querySelector('[data-role="job-status"]')!.textContent)).toEqual(['Complete', 'Failed']);
    expect((history[1].querySelector('[data-role="job-status"]') as HTMLElement).style.color).toBe('#ef4444');
    expect(history[1].querySelector('[data-role="job-error"]')!.textContent).toBe('Cannot read audio file: bad header');
    expect(history[0].querySelector('[data-role="job-error"]')).toBeNull();
    expect(history.some((c) => c.querySelector('[data-role="job-progress"], button'))).toBe(false);

    await click(cards('queue-waiting')[1].querySelector('button')!);
    expect(m.calls.filter((c) => c[0] === 'cancel_queued_stem_jobs')).toEqual([['cancel_queued_stem_jobs', { source_slot: 10 }]]);

    // The next copies: the first waiting job runs, the other one left waiting, the old running one finished.
    await until(() => cards('queue-running')[0]?.querySelector('[data-role="job-title"]')?.textContent === 'First');
    expect(q('[data-testid="queue-waiting"] span')!.textContent).toBe('Queued (1)');
    expect(cards('queue-history').map((c) => c.querySelector('[data-role="job-title"]')!.textContent)).toEqual(['Anthem', 'Newer', 'Old']);

    await click(q('button[title="Close"]')!);
    expect(m.ui.value.show_stem_queue).toBe(false);
    const polls = m.polls();
    await settle(600);
    expect(m.polls()).toBe(polls);
  });
});
