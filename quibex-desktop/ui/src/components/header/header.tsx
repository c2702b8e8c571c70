// The window header: brand and project switcher, the timecode clock, the status pills and the
// header buttons, and the strip that warns while the deck vendor's own application holds the
// decks. It keeps no show state: it draws from the UI state and changes the show through the
// bridge.
import { useComputed, useSignal, useSignalEffect, type Signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { commandsOf, perform } from '../view_commands';
import { APP_ICON_DATA_URL } from '../../icon';
import { shownClock, type UiState } from '../../ui_state';
import { useSteadyState } from '../../steady_state';
import { guardOpen } from '../../pending_views';
import {
  CONVERT_PILL_STYLE,
  EXPORT_PILL_STYLE,
  IMPORT_PILL_STYLE,
  NO_CONTEXT_MENUS,
  STEM_PILL_STYLE,
  STOP_ALL_STYLE,
  LANDSCAPE_COLUMNS,
  clockColours,
  clockLabelStyle,
  clockSegmentsStyle,
  clockTimeStyle,
  conversionPillVisible,
  followSize,
  headerBarStyle,
  publishHeaderBand,
  headerIsPortrait,
  lockOutActive,
  lockOutButtonStyle,
  lockOutLook,
  nextLockOutMode,
  readAiSplitStatus,
  readConversionStatus,
  readSession,
  splitTimecode,
  stemPillClass,
  stemPillStep,
  stemPillText,
  stemWorkActive,
  streamDeckSquare,
  unlitSegments,
  toggleStyle,
  toggleWrite,
  type HeaderToggle,
} from './header_logic';
import { OutputStatusPill } from './output_status_pill';

export interface HeaderProps {
  ui: Signal<UiState>;
  show_about: Signal<boolean>;
  bridge: Bridge;
  // The clock's newest text from the program's stream (App holds it apart from the state).
  clock?: Signal<string | null>;
}

// How long after a lock-out click's answer a pass still showing another mode is taken as one
// that ran before the program took the click.
const LOCK_OUT_ECHO_MS = 2000;

const write = (ui: Signal<UiState>, patch: Partial<UiState>) => {
  ui.value = { ...ui.value, ...patch };
};

export function Header(props: HeaderProps) {
  // The header shows none of the parts that move while clips play but the number of outputs.
  const s = useSteadyState(props.ui);
  const output_count = useComputed(() => props.ui.value.output_levels.length).value;
  const session = readSession(s.session_info);
  const portrait = headerIsPortrait(session.ui_orientation, session.monitor_is_portrait);
  // The band the header takes in the window, for the backdrops that keep clear of it.
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = bar.current;
    publishHeaderBand(el);
    if (!el) return;
    return followSize(el, () => publishHeaderBand(el));
  }, []);
  const clock = (
    <TimecodeClock
      timecode_display={session.timecode_display}
      streamed={props.clock}
      timecode_faulty={session.timecode_faulty}
      timecode_source={session.timecode_source}
      timecode_effective_source={session.timecode_effective_source}
      timecode_color_hex={session.timecode_color_hex}
      ltc_locked={session.ltc_locked}
    />
  );
  const switcher = <ProjectSwitcher ui={props.ui} project_name={session.project_name} />;
  // Beside the project name, where the header has room whatever the window's width.
  const output_pill = (
    <>
      <OutputStatusPill audio_outputs={s.audio_outputs} output_count={output_count} />
      {s.unsaved_error !== null ? <NotSavedMark text={s.unsaved_error} /> : null}
    </>
  );

  // The application survives the quit request and the kill: the strip stays for another try.
  const closeIt = async () => {
    if ((await perform(commandsOf(props.bridge), 'kill_elgato')) === true) write(props.ui, { streamdeck_app_running: false });
  };

  return (
    <>
      <div ref={bar} data-testid="header" style={headerBarStyle(portrait, s.lock_out_mode) + (portrait ? '' : LANDSCAPE_COLUMNS)}>
        {portrait ? (
          <>
            <div style="display:flex;align-items:center;gap:12px;height:52px;padding:0 16px;box-sizing:border-box;">
              {switcher}
              {output_pill}
              <div style="flex:1;" />
              {clock}
            </div>
            <div style="display:flex;align-items:center;justify-content:flex-end;gap:12px;height:44px;padding:0 16px;box-sizing:border-box;border-top:1px solid rgba(255,255,255,0.05);">
              <HeaderRightContent {...props} />
            </div>
          </>
        ) : (
          <>
            <div style="min-width:0;display:flex;align-items:center;">
              <div style="min-width:0;overflow:hidden;">{switcher}</div>
              {output_pill}
            </div>
            <div data-testid="clock-holder" style="display:flex;align-items:center;gap:8px;pointer-events:none;">
              {clock}
            </div>
            <div style="display:flex;justify-content:flex-end;">
              <HeaderRightContent {...props} />
            </div>
          </>
        )}
      </div>
      {s.streamdeck_app_running ? (
        <div
          data-testid="streamdeck-app-warning"
          style="display:flex;align-items:center;gap:8px;padding:0 16px;height:36px;background:rgba(249,115,22,0.15);border-bottom:1px solid rgba(249,115,22,0.35);font-size:12px;font-weight:500;color:#fb923c;flex-shrink:0;"
        >
          <span class="ms ms-outline" style="font-size:16px;">
            warning
          </span>
          <span style="flex:1;">Elgato Stream Deck software is running — close it to let Quibex control the Stream Deck.</span>
          <button
            type="button"
            style="display:flex;align-items:center;gap:4px;border-radius:4px;padding:3px 10px;font-size:11px;font-weight:600;background:rgba(249,115,22,0.25);border:1px solid rgba(249,115,22,0.50);color:#fb923c;cursor:pointer;"
            onClick={() => void closeIt()}
          >
            <span class="ms" style="font-size:14px;">
              close
            </span>
            Close it
          </button>
        </div>
      ) : null}
    </>
  );
}

export interface ProjectSwitcherProps {
  ui: Signal<UiState>;
  project_name: string;
}

const BRAND = 'font-size:15px;font-weight:700;letter-spacing:-0.02em;';
const BAR = 'font-size:15px;color:rgba(255,255,255,0.15);margin:0 4px;font-weight:300;';

export function ProjectSwitcher(props: ProjectSwitcherProps) {
  const lockedOut = useComputed(() => lockOutActive(props.ui.value.lock_out_mode)).value;
  const open = () => {
    if (lockedOut) return;
    write(props.ui, guardOpen({ ...NO_CONTEXT_MENUS, show_projects: true }));
  };
  return (
    <div style="display:flex;align-items:center;gap:8px;min-width:0;">
      <img src={APP_ICON_DATA_URL} alt="Quibex" style="width:32px;height:32px;object-fit:contain;flex-shrink:0;" />
      <div style="display:flex;align-items:center;gap:0;min-width:0;white-space:nowrap;">
        <span style={`${BRAND}color:#d05d28;`}>Velko</span>
        <span style={BAR}>|</span>
        <span style={`${BRAND}color:#f0f0f2;`}>Quibex</span>
        <span style={BAR}>|</span>
        <button
          type="button"
          data-testid="project-switcher"
          title="Switch project"
          style="font-size:14px;font-weight:500;color:#888890;background:none;border:none;cursor:pointer;padding:2px 5px;border-radius:4px;display:flex;align-items:center;gap:3px;min-width:0;"
          onClick={open}
        >
          <span style="overflow:hidden;text-overflow:ellipsis;white-space:nowrap;">{props.project_name}</span>
          <span class="ms ms-outline" style="font-size:13px;opacity:0.5;">
            unfold_more
          </span>
        </button>
      </div>
    </div>
  );
}

// Stays while saves fail, whether the recovery dialog is open or not: the show in memory is
// ahead of the file.
export function NotSavedMark(props: { text: string }) {
  return (
    <span
      data-testid="not-saved"
      title={props.text}
      style="display:inline-flex;align-items:center;gap:4px;flex-shrink:0;padding:2px 8px;border-radius:10px;font-size:11px;font-weight:700;color:#fca5a5;background:rgba(239,68,68,0.16);border:1px solid rgba(239,68,68,0.5);white-space:nowrap;"
    >
      <span class="ms ms-outline" aria-hidden="true" style="font-size:13px;">
        sync_problem
      </span>
      Not saved
    </span>
  );
}

export interface TimecodeClockProps {
  timecode_display: string;
  // The newest text from the program's stream, read here only: its changes draw the clock alone.
  streamed?: Signal<string | null>;
  timecode_faulty: boolean;
  timecode_source: string;
  timecode_effective_source: string;
  timecode_color_hex: string;
  ltc_locked: boolean;
}

// The clock's text in its three spans (or one when it has no fraction).
function ClockFigures(props: { display: string }) {
  const parts = splitTimecode(props.display);
  return parts ? (
    <>
      <span>{parts.main}</span>
      <span style="padding:0 2px;">.</span>
      <span>{parts.fraction}</span>
    </>
  ) : (
    <span>{props.display}</span>
  );
}

// The shown time is the program's, as it sends it: while something plays, each pass's time; at
// rest on the system clock, each new second, so that the clock ticks once a second. Running the
// hundredths on in the page between the program's seconds would cost the web view a paint and
// its window a copy of it every time (at ten a second the two together took about a tenth of a
// core with nothing else happening) for figures nobody can read as they run.
export function TimecodeClock(p: TimecodeClockProps) {
  const { clock, label } = clockColours(p);
  const display = shownClock(p.streamed?.value ?? null, { timecode_display: p.timecode_display });
  // Behind the figures, the face's unlit segments: every figure of a seven-segment face has the
  // same cell, but a 1 lights only the cell's right side, and without the unlit segments the
  // time reads as if it jumped ("16:5 1"). Figures and segments share one grid cell, so they
  // lie exactly over each other.
  return (
    <>
      <span style="display:inline-grid;">
        <span aria-hidden="true" data-role="clock-segments" class="quibex-timecode-font" style={`${clockSegmentsStyle(clock)}grid-area:1/1;`}>
          <ClockFigures display={unlitSegments(display)} />
        </span>
        <span data-testid="timecode" class="quibex-timecode-font" style={`${clockTimeStyle(clock)}grid-area:1/1;`}>
          <ClockFigures display={display} />
        </span>
      </span>
      <span data-testid="timecode-source" class={p.timecode_faulty ? 'timecode-faulty' : ''} style={clockLabelStyle(label)}>
        {p.timecode_effective_source}
      </span>
    </>
  );
}

// A deck of keys, drawn in the current text colour.
export function ElgatoIcon() {
  const key = (x: number, y: number) => <rect x={x} y={y} width="3" height="3" rx="0.8" />;
  return (
    <span style="display:inline-flex;align-items:center;flex-shrink:0;">
      <svg viewBox="0 0 24 24" width="13" height="13" fill="currentColor" aria-hidden="true">
        <rect x="2" y="4" width="20" height="16" rx="3" fill="none" stroke="currentColor" stroke-width="2" />
        {key(6, 8)}
        {key(10.5, 8)}
        {key(15, 8)}
        {key(6, 13)}
        {key(10.5, 13)}
        {key(15, 13)}
      </svg>
    </span>
  );
}

const SQUARE =
  'width:32px;height:32px;display:flex;align-items:center;justify-content:center;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#606068;cursor:pointer;';

function SquareButton(props: { icon: string; title: string; onClick: () => void }) {
  return (
    <button type="button" title={props.title} aria-label={props.title} style={SQUARE} onClick={props.onClick}>
      <span class="ms ms-outline" style="font-size:17px;">
        {props.icon}
      </span>
    </button>
  );
}

// The page's fullscreen stands for the window's: the web view turns it into the window's own
// fullscreen, and a browser on the headless program into the tab's.
const fullscreenNow = () => typeof document !== 'undefined' && !!document.fullscreenElement;

export function HeaderRightContent(props: HeaderProps) {
  const { ui, bridge } = props;
  const s = useSteadyState(ui);
  const lockedOut = lockOutActive(s.lock_out_mode);
  const ai = readAiSplitStatus(s.ai_split_status);
  const conversion = readConversionStatus(s.conversion_status);

  // The Stem pill shows while separation work runs or waits and fades out for 500 ms after it.
  const stem_work_active = useComputed(() => stemWorkActive(readAiSplitStatus(ui.value.ai_split_status)));
  const stem_pill_visible = useSignal(stem_work_active.peek());
  const stem_pill_fading = useSignal(false);
  const fade_timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useSignalEffect(() => {
    const active = stem_work_active.value;
    const step = stemPillStep(active, stem_pill_visible.peek(), stem_pill_fading.peek());
    if (step.visible !== stem_pill_visible.peek()) stem_pill_visible.value = step.visible;
    if (step.fading !== stem_pill_fading.peek()) stem_pill_fading.value = step.fading;
    if (step.startFade) {
      fade_timer.current = setTimeout(() => {
        fade_timer.current = null;
        if (stem_pill_fading.peek()) stem_pill_visible.value = false;
      }, 500);
    }
  });
  useEffect(
    () => () => {
      if (fade_timer.current) clearTimeout(fade_timer.current);
    },
    [],
  );

  const is_fullscreen = useSignal(fullscreenNow());
  useEffect(() => {
    const now = fullscreenNow();
    if (now !== is_fullscreen.peek()) is_fullscreen.value = now;
  }, []);
  const toggleFullscreen = async () => {
    try {
      if (fullscreenNow()) {
        await document.exitFullscreen();
        is_fullscreen.value = false;
      } else {
        await document.documentElement.requestFullscreen();
        is_fullscreen.value = true;
      }
    } catch {
      // Refused (no user gesture, or not allowed here): the window stays as it was.
      is_fullscreen.value = fullscreenNow();
    }
  };

  // The button shows a click's mode at once, but an engine pass that ran before the program
  // took the click still carries the old mode, and may arrive after the click's answer: while
  // a click is on its way, and after its answer until a pass shows the mode clicked (for 2 s
  // at most), the next click goes on from the mode clicked, not from what a pass shows. The
  // clicks reach the program in the order they were made.
  const lockOutSends = useRef<{ chain: Promise<unknown>; pending: number; wanted: string; answered: number }>({
    chain: Promise.resolve(),
    pending: 0,
    wanted: '',
    answered: 0,
  });
  const cycleLockOut = () => {
    const l = lockOutSends.current;
    const unseen = l.wanted !== '' && s.lock_out_mode !== l.wanted && Date.now() - l.answered < LOCK_OUT_ECHO_MS;
    const next = nextLockOutMode(l.pending > 0 || unseen ? l.wanted : s.lock_out_mode);
    l.wanted = next;
    l.pending += 1;
    write(ui, { lock_out_mode: next });
    l.chain = l.chain
      .then(() => perform(commandsOf(bridge), 'set_lock_out_mode', { mode: next }))
      .finally(() => {
        l.pending -= 1;
        l.answered = Date.now();
      });
  };

  const toggle = (which: HeaderToggle) => {
    const patch = toggleWrite(ui.value, which, lockedOut);
    if (patch) write(ui, guardOpen(patch));
  };
  const open = (patch: Partial<UiState>) => {
    if (!lockedOut) write(ui, guardOpen({ ...NO_CONTEXT_MENUS, ...patch }));
  };
  const openAbout = () => {
    if (lockedOut) return;
    write(ui, { ...NO_CONTEXT_MENUS });
    props.show_about.value = true;
  };
  const stopAll = (e: MouseEvent) => {
    void perform(commandsOf(bridge), e.shiftKey ? 'stop_all_force_nonblocking' : 'stop_all');
  };

  const lock = lockOutLook(s.lock_out_mode);
  const deck = streamDeckSquare(s.streamdeck_connected);
  const live = s.show_live_output;
  const playlist = s.show_playlist_panel;
  const gangs = s.show_gang_editor;

  return (
    <div data-testid="header-right" style="display:flex;align-items:center;gap:6px;">
      {stem_pill_visible.value ? (
        <button
          type="button"
          data-testid="stem-pill"
          title="Stem split in progress"
          class={stemPillClass(ai.running, stem_pill_fading.value)}
          style={STEM_PILL_STYLE}
          onClick={() => open({ show_stem_queue: true })}
        >
          <span class="ms ms-outline" style="font-size:16px;">
            graphic_eq
          </span>
          <span>{stemPillText(ai)}</span>
        </button>
      ) : null}
      {s.pack_export_busy ? (
        <div data-testid="export-pill" class="progress-pulse" title="Exporting Quibex Pack…" style={EXPORT_PILL_STYLE}>
          <span class="ms ms-outline" style="font-size:16px;">
            archive
          </span>
          <span>Exporting Pack…</span>
        </div>
      ) : null}
      {s.importing ? (
        <div data-testid="import-pill" class="ai-split-pulse" title="Importing Quibex Pack…" style={IMPORT_PILL_STYLE}>
          <span class="ms ms-outline" style="font-size:16px;">
            drive_file_move
          </span>
          <span>{`Importing Pack ${s.import_progress}%`}</span>
        </div>
      ) : null}
      {conversionPillVisible(conversion) ? (
        <div data-testid="convert-pill" class="ai-split-pulse" title="Converting audio to WAV…" style={CONVERT_PILL_STYLE}>
          <span class="ms ms-outline" style="font-size:16px;">
            sync
          </span>
          <span>{`Converting ${conversion.percent}%`}</span>
        </div>
      ) : null}
      <div data-testid="streamdeck-status" title={deck.title} style={deck.style}>
        <ElgatoIcon />
      </div>
      <button type="button" data-testid="lock-out" title={lock.title} aria-label={lock.title} style={lockOutButtonStyle(lock)} onClick={cycleLockOut}>
        <span class="ms ms-outline" style="font-size:17px;">
          {lock.icon}
        </span>
      </button>
      <button
        type="button"
        title={live ? 'Hide Live Output View' : 'Show Live Output View'}
        style={toggleStyle(live)}
        onClick={() => toggle('live')}
      >
        <span class="ms" style="font-size:16px;">
          dashboard
        </span>
        <span class="qx-narrow-hide">Live</span>
      </button>
      <button type="button" title={playlist ? 'Hide playlist' : 'Show playlist'} style={toggleStyle(playlist)} onClick={() => toggle('playlist')}>
        <span class="ms" style="font-size:16px;">
          queue_music
        </span>
        <span class="qx-narrow-hide">Playlist</span>
      </button>
      <button type="button" title={gangs ? 'Hide gangs editor' : 'Show gangs editor'} style={toggleStyle(gangs)} onClick={() => toggle('gangs')}>
        <span class="ms ms-outline" style="font-size:16px;">
          groups
        </span>
        <span class="qx-narrow-hide">Gangs</span>
      </button>
      <SquareButton icon="settings" title="Settings" onClick={() => open({ show_preferences: true })} />
      <SquareButton
        icon={is_fullscreen.value ? 'fullscreen_exit' : 'fullscreen'}
        title={is_fullscreen.value ? 'Exit fullscreen' : 'Enter fullscreen'}
        onClick={() => void toggleFullscreen()}
      />
      <SquareButton icon="info" title="About" onClick={openAbout} />
      <SquareButton icon="view_list" title="Audit log viewer" onClick={() => open({ show_audit_log: true })} />
      <button
        type="button"
        title="Stop all playing clips (Shift+click force stop)"
        data-testid="stop-all"
        style={STOP_ALL_STYLE}
        onClick={(e) => stopAll(e as unknown as MouseEvent)}
      >
        <span class="ms" style="font-size:16px;">
          stop_circle
        </span>
        Stop All
      </button>
    </div>
  );
}
