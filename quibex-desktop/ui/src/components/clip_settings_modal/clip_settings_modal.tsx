// The clip settings dialog: one clip slot edited in a card of five tabs. Its values are copies
// held by the dialog until Save writes them in one command; Cancel drops them, and the close
// button, the backdrop and Escape drop them after asking when something typed is unsaved. The
// preview, normalisation, the "Slot:" number and the MIDI binding act on the show at once.
import type { Signal } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { DialogFrame } from '../dialogs/dialog_frame';
import { editsText, useCloseRequest, useSavesInFlight } from '../dialogs/discard_question';
import { quietRead, perform, useCommands, type CallCommand } from '../view_commands';
import { dialogTitle, readCue, readMapping, readStoredClip, type StoredClip, type TimecodeCue } from './clip_model';
import { IDLE_PREVIEW, createStore, draftOf, mergeDraft, readPreview, type PreviewStatus, type SlotInfo, type Store, type TabId } from './dialog_store';
import { EditorMain, EditorSide, KEY_POINTS, setPoint, togglePreview } from './editor_tab';
import { GeneralTab } from './general_tab';
import { PlaybackTab } from './playback_tab';
import { ClipNavItem } from './small';
import { StemsTab, startModelCheck } from './stems_tab';
import { TriggersTab, actionProblems, cueProblems } from './triggers_tab';
import { displayBinCount, followScroll, maxZoom, timelineLength } from './waveform';

export const TABS: readonly (readonly [TabId, string, string])[] = [
  ['clip', 'General', 'tune'],
  ['playback_audio', 'Playback & Audio', 'volume_up'],
  ['editor', 'Editor', 'timeline'],
  ['triggers', 'Triggers', 'bolt'],
  ['stems', 'Stems', 'graphic_eq'],
];

const MIDI_POLL_MS = 200;
const PREVIEW_POLL_MS = 50;

// The shared frame's card, at this dialog's size and without its padding (the header, the
// columns and the footer carry their own). 700 px high where the window has room below the
// header, so that the editor's toolbar shows whole above the footer at 1280×800 and larger.
export const CARD_EXTRA =
  'height:min(700px, calc(100vh - var(--qx-header-bottom, 0px) - 24px));max-width:calc(100vw - 48px);max-height:calc(100vh - var(--qx-header-bottom, 0px) - 24px);padding:0;gap:0;';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The slot as the editor's timeline sees it: the whole file, whatever part of it the slot plays
// (In, Out and skips shorten the slot's duration, never the timeline).
export function timelineSlot(info: SlotInfo, stored: StoredClip): SlotInfo {
  return stored.file_secs !== null && stored.file_secs > 0 ? { ...info, duration_secs: stored.file_secs } : info;
}

// The slot's record in the page list, or null when the page does not hold it.
export function findSlot(buttons: readonly unknown[], slot: number): SlotInfo | null {
  for (const b of buttons) if ((b as { index?: number } | null)?.index === slot) return b as SlotInfo;
  return null;
}

// The background work of one opening: the loads and the two polls. Each writes only while the
// dialog is open; the returned function ends them.
function startTasks(
  s: Store,
  slot: number,
  call: CallCommand,
  info: SlotInfo,
  resolveCues: (ok: boolean) => void,
  cuesRead: (cues: TimecodeCue[]) => void,
): () => void {
  let live = true;
  void quietRead(call, 'get_preferences').then((p) => {
    if (live && p && typeof p === 'object') s.prefs.value = p as Record<string, unknown>;
  });
  call('get_button_timecode_cues', { slot }, { exact: true }).then(
    (list) => {
      if (live && Array.isArray(list)) {
        s.cues.value = list.map(readCue);
        cuesRead(s.cues.value);
      }
      resolveCues(Array.isArray(list));
    },
    () => resolveCues(false),
  );
  void (async () => {
    while (live) {
      const r = await quietRead(call, 'get_button_midi_mappings_and_learn_status', { slot });
      if (!live) return;
      if (Array.isArray(r) && Array.isArray(r[0])) {
        s.mappings.value = r[0].map(readMapping);
        const l = r[1] as { button_idx?: number | null; event_ref?: string | null; remaining_secs?: number } | null;
        s.learn.value = l ? { button_idx: l.button_idx ?? null, event_ref: l.event_ref ?? null, remaining_secs: l.remaining_secs ?? 0 } : null;
      } else {
        s.mappings.value = [];
        s.learn.value = null;
      }
      await sleep(MIDI_POLL_MS);
    }
  })();
  void quietRead(call, 'get_clip_editor_options').then((r) => {
    if (!live) return;
    const ok = Array.isArray(r) && r.length === 3;
    s.playlists.value = ok ? (r[0] as [number, string][]) : [];
    s.gangs.value = ok ? (r[1] as [string, string][]) : [];
    s.event_refs.value = ok ? (r[2] as string[]) : [];
  });
  // The preview's position, and the window following it while this slot's preview plays.
  const d = info.duration_secs !== null && info.duration_secs > 0 ? info.duration_secs : 0;
  const length = timelineLength(info.duration_secs);
  const maxZ = maxZoom(info.duration_secs);
  void (async () => {
    while (live) {
      const st = readPreview(await quietRead(call, 'get_editor_preview_status'));
      if (!live) return;
      s.preview.value = st;
      if (st.button === slot && st.playing) {
        const next = followScroll(st.elapsed_secs, length, d, s.peaks.value.length, s.zoom.value, maxZ, s.scroll.value);
        if (next !== null && next !== s.scroll.value) s.scroll.value = next;
      }
      await sleep(PREVIEW_POLL_MS);
    }
  })();
  return () => {
    live = false;
  };
}

// The draft the slot's stored values make now, as a dialog opened now would hold it (null when
// they cannot be read): Save keeps what another page or a remote changed meanwhile in the
// values this dialog left alone.
async function slotDraftNow(call: CallCommand, slot: number, withCues: boolean): Promise<Record<string, unknown> | null> {
  try {
    const [buttons, draft, cues] = await Promise.all([
      call('get_buttons'),
      call('get_clip_editor_draft', { slot }, { exact: true }),
      withCues ? call('get_button_timecode_cues', { slot }, { exact: true }) : Promise.resolve(null),
    ]);
    const info = Array.isArray(buttons) ? findSlot(buttons, slot) : null;
    if (info === null || (withCues && !Array.isArray(cues))) return null;
    const storedNow = readStoredClip(draft);
    const now = createStore(timelineSlot(info, storedNow), storedNow, IDLE_PREVIEW, Promise.resolve(withCues), 0);
    if (Array.isArray(cues)) now.cues.value = cues.map(readCue);
    return draftOf(now, withCues);
  } catch {
    return null;
  }
}

export function ClipSettingsModal(props: { ui: Signal<UiState>; slot: number }) {
  const call = useCommands();
  const { slot } = props;
  const ui = props.ui.value;
  const info = findSlot(ui.buttons, slot);
  const [opening, setOpening] = useState<{ stored: StoredClip; preview: PreviewStatus } | null>(null);
  const store = useRef<Store | null>(null);
  const live = useRef(true);
  // The editor's keys take effect one after another, in the order they were pressed, each with
  // the cursor where it was at its press; Save waits for them.
  const keys = useRef<Promise<unknown>>(Promise.resolve());
  const cues = useMemo(() => {
    let resolve: (ok: boolean) => void = () => undefined;
    const promise = new Promise<boolean>((r) => (resolve = r));
    return { promise, resolve };
  }, []);

  const close = () => {
    props.ui.value = { ...props.ui.value, clip_settings_slot: null };
  };
  const cancel = () => {
    void perform(call, 'stop_editor_preview_for_button', { slot });
    void perform(call, 'clear_editor_preview_draft', { slot });
    close();
  };

  // The slot as stored and the preview, read once at opening.
  useEffect(() => {
    void Promise.all([
      call('get_clip_editor_draft', { slot }, { exact: true }).then(readStoredClip, () => readStoredClip(null)),
      quietRead(call, 'get_editor_preview_status').then(readPreview),
    ]).then(([stored, preview]) => {
      if (live.current) setOpening({ stored, preview });
    });
    return () => {
      live.current = false;
    };
  }, []);

  // The dialog's state is made the first time the slot and the opening read are both there.
  const timeline = info !== null && opening !== null ? timelineSlot(info, opening.stored) : null;
  if (store.current === null && timeline !== null && opening !== null)
    store.current = createStore(timeline, opening.stored, opening.preview, cues.promise, performance.now());
  const s = store.current;
  // What the dialog held when it opened (the cues once they are read), for Escape's question,
  // and whether a field holds typed text it has not taken yet (a time not committed). With it,
  // the numbers out of range it held then: those were stored before and do not hold up a Save.
  const stored = useRef<{ draft: string | null; cues: string | null; problems: string[]; opened: Record<string, unknown> | null }>({
    draft: null,
    cues: null,
    problems: [],
    opened: null,
  });
  if (s && stored.current.draft === null) {
    stored.current.opened = draftOf(s, false);
    stored.current.draft = editsText(stored.current.opened);
    stored.current.problems = actionProblems(s, ui);
  }
  const uncommitted = useRef(false);
  // The close button, the backdrop and Escape close at once when nothing typed is unsaved, and
  // ask first when something is (`edited` is known once the dialog's state is made).
  const edits = useRef<() => boolean>(() => false);
  // A Save on its way: the ways out wait for its answer (it closes the dialog, or says why not).
  const saves = useSavesInFlight();
  const closing = useCloseRequest({ what: 'this clip', pending: () => edits.current(), close: cancel, saves });
  // Set by a Save refused for a number out of range: the footer says why while one stands.
  const [refused, setRefused] = useState(false);

  useEffect(() => {
    if (!s || !timeline) return;
    return startTasks(s, slot, call, timeline, cues.resolve, (read) => {
      stored.current.cues = editsText(read);
      if (stored.current.opened) stored.current.opened = { ...stored.current.opened, timecode_cues: read };
      stored.current.problems = [...stored.current.problems, ...cueProblems(read)];
    });
  }, [s !== null]);

  // The waveform load: on the Editor tab, for a slot with a file, while no peaks are held and
  // no load runs. A load that ends without peaks is tried again on the next visit to the tab.
  const tab = s?.tab.value;
  const peaks = s?.peaks.value;
  useEffect(() => {
    if (!s || !timeline || tab !== 'editor' || !timeline.file_path || s.peaks.value.length > 0 || s.peaks_loading.value) return;
    s.peaks_loading.value = true;
    s.peaks_error.value = null;
    const d = timeline.duration_secs !== null && timeline.duration_secs > 0 ? timeline.duration_secs : 0;
    call('get_button_waveform', { slot, bins: displayBinCount(d) }).then(
      (r) => {
        if (!live.current) return;
        // An empty result over empty peaks is no change (and starts no new load).
        if (Array.isArray(r) && r.length > 0) s.peaks.value = r as number[];
        s.peaks_loading.value = false;
      },
      (err: unknown) => {
        if (!live.current) return;
        s.peaks_error.value = err instanceof Error ? err.message : String(err);
        s.peaks_loading.value = false;
      },
    );
  }, [s !== null, tab, peaks]);

  // The model check of the Stems tab, after the first render and every change of tab; a check
  // that runs already (one the tab click started, say) is left alone.
  useEffect(() => {
    if (!s || tab !== 'stems' || s.stem_checking.peek()) return;
    startModelCheck(s, call, () => live.current);
  }, [s !== null, tab]);

  if (!s || !info || !timeline) return null;

  // A number typed out of its range since the dialog opened (shown as such beside its field):
  // the first one's warning, or null when there is none.
  const rangeRefusal = () => [...actionProblems(s, props.ui.value), ...cueProblems(s.cues.value)].find((p) => !stored.current.problems.includes(p)) ?? null;

  const save = () => saves.track(saveNow());
  const saveNow = async () => {
    if (s.saving.value) return;
    // Nothing is stored while a number is out of range: the Triggers tab, where such numbers
    // are typed, shows it with its warning, and the footer says why nothing was saved.
    if (rangeRefusal() !== null) {
      s.tab.value = 'triggers';
      setRefused(true);
      return;
    }
    s.saving.value = true;
    try {
      await keys.current;
      // The cue step waits for the cues: a Save before they arrive must not delete them.
      const loaded = await s.cues_loaded;
      const mine = draftOf(s, loaded);
      const now = await slotDraftNow(call, slot, loaded);
      const opened = stored.current.opened;
      const draft = now !== null && opened !== null ? mergeDraft(opened, mine, now) : mine;
      await call('save_clip_settings', { slot, draft }, { exact: true });
      const buttons = await quietRead(call, 'get_buttons');
      props.ui.value = { ...props.ui.value, ...(Array.isArray(buttons) ? { buttons } : {}), clip_settings_slot: null };
    } catch (err) {
      s.save_error.value = err instanceof Error ? err.message : String(err);
    } finally {
      s.saving.value = false;
    }
  };

  // What the close button, the backdrop and Escape ask about.
  const edited = () =>
    uncommitted.current ||
    s.hex_typed.peek() !== null ||
    editsText(draftOf(s, false)) !== stored.current.draft ||
    (stored.current.cues !== null && editsText(s.cues.value) !== stored.current.cues);
  edits.current = edited;

  const onKey = async (e: KeyboardEvent) => {
    // Fields keep their own keys (they stop them too; this covers any that does not).
    if ((e.target as Element | null)?.closest?.('input,select,textarea,[contenteditable]')) return;
    const key = e.key.length === 1 ? e.key.toUpperCase() : e.key.toUpperCase();
    const inTurn = (f: () => Promise<void>) => {
      const next = keys.current.then(f);
      keys.current = next.catch(() => undefined);
      return next;
    };
    if (key === ' ' || key === 'SPACE') {
      e.preventDefault();
      await inTurn(() => togglePreview(s, slot, call));
      return;
    }
    const which = key.length === 1 ? KEY_POINTS[key] : undefined;
    if (which && s.tab.value === 'editor') {
      e.preventDefault();
      s.save_error.value = null;
      // A click that follows the key before the preview's position has come back must not
      // move the point: the cursor is taken now.
      const cursor = s.cursor.value;
      await inTurn(async () => {
        const st = readPreview(await quietRead(call, 'get_editor_preview_status'));
        const pos = st.button === slot && st.playing ? st.elapsed_secs : cursor;
        setPoint(s, which, pos, timelineLength(timeline.duration_secs));
      });
    }
  };

  const active = s.tab.value;
  const refusal = refused ? rangeRefusal() : null;
  const resolution = typeof ui.time_display_resolution === 'number' ? ui.time_display_resolution : 0;
  const title = dialogTitle(slot, s.name.value);
  const header = (
    <div style="height:52px;flex-shrink:0;display:flex;align-items:center;justify-content:space-between;padding:0 20px;border-bottom:1px solid rgba(255,255,255,0.07);">
      <span data-testid="clip-settings-title" style="font-size:14px;font-weight:700;color:#ffffff;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">
        {title}
      </span>
      <button
        type="button"
        title="Close"
        style="background:transparent;border:none;color:#606068;cursor:pointer;display:flex;align-items:center;padding:4px;"
        onClick={closing.request}
      >
        <span class="ms ms-outline" style="font-size:20px;">
          close
        </span>
      </button>
    </div>
  );
  return (
    <>
      <DialogFrame
        testid="clip-settings"
        icon="tune"
        iconColour="#2dd4bf"
        title={title}
        header={header}
        width={1220}
        cardExtra={CARD_EXTRA}
        tabIndex={0}
        onKeyDown={(e) => void onKey(e)}
        onDismiss={closing.request}
      >
        <div
          style="flex:1;display:flex;min-height:0;"
          onInputCapture={() => (uncommitted.current = true)}
          onChangeCapture={() => (uncommitted.current = false)}
          onFocusCapture={() => (uncommitted.current = false)}
        >
          <nav style="width:152px;flex-shrink:0;padding:12px 8px;border-right:1px solid rgba(255,255,255,0.07);display:flex;flex-direction:column;gap:4px;overflow-y:auto;box-sizing:border-box;">
            {TABS.map(([id, label, icon]) => (
              <ClipNavItem
                key={id}
                label={label}
                icon={icon}
                selected={active === id}
                onclick={() => {
                  if (id === 'stems' && !s.stem_checking.peek()) startModelCheck(s, call, () => live.current);
                  s.tab.value = id;
                }}
              />
            ))}
          </nav>
          <div data-testid="clip-settings-content" style="flex:1;min-width:0;padding:20px;overflow-y:auto;box-sizing:border-box;">
            {active === 'clip' ? <GeneralTab s={s} info={info} resolution={resolution} call={call} ui={props.ui} onSave={() => void save()} /> : null}
            {active === 'playback_audio' ? <PlaybackTab s={s} info={info} ui={props.ui} slot={slot} call={call} /> : null}
            {active === 'editor' ? <EditorMain s={s} info={timeline} slot={slot} call={call} /> : null}
            {active === 'triggers' ? <TriggersTab s={s} ui={props.ui} slot={slot} call={call} /> : null}
            {active === 'stems' ? <StemsTab s={s} info={info} ui={props.ui} slot={slot} call={call} live={() => live.current} /> : null}
          </div>
          {active === 'editor' ? (
            <div style="width:220px;flex-shrink:0;padding:20px 14px;border-left:1px solid rgba(255,255,255,0.07);overflow-y:auto;box-sizing:border-box;">
              <EditorSide s={s} info={timeline} slot={slot} />
            </div>
          ) : null}
        </div>
        <div style="height:56px;flex-shrink:0;display:flex;align-items:center;justify-content:flex-end;gap:8px;padding:0 20px;border-top:1px solid rgba(255,255,255,0.07);">
          {refusal !== null ? (
            <span
              data-testid="clip-settings-save-refused"
              role="alert"
              style="flex:1;min-width:0;font-size:12px;font-weight:600;color:#fca5a5;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;"
              title={refusal}
            >
              {`Not saved: ${refusal}`}
            </span>
          ) : null}
          <button
            type="button"
            style="padding:7px 16px;font-size:13px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#f0f0f8;cursor:pointer;"
            onClick={cancel}
          >
            Cancel
          </button>
          <button
            type="button"
            data-testid="clip-settings-save"
            style="padding:7px 20px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.20);border:1px solid rgba(20,184,166,0.45);color:#2dd4bf;cursor:pointer;"
            onClick={() => void save()}
          >
            Save
          </button>
        </div>
      </DialogFrame>
      {closing.question}
    </>
  );
}
