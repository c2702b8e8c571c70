// A bridge that records the commands a view sends and answers from a table, and a UI state
// built from the initial one with the fields a test sets.
import { signal } from '@preact/signals';
import type { Bridge } from '../src/bridge';
import { initialUiState, type UiState } from '../src/ui_state';
import { checkCall } from './contract_fixture';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function recordingBridge(answers: Record<string, Answer> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const bridge = {
    token: 'x',
    async call(name: string, args: Record<string, unknown> = {}) {
      checkCall(name, args);
      calls.push([name, args]);
      if (!(name in answers)) throw new Error(`Unknown command: ${name}`);
      const a = answers[name];
      return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    },
  };
  return { bridge: bridge as unknown as Bridge, calls, names: () => calls.map((c) => c[0]) };
}

export const SESSION = {
  project_name: 'Morning Show',
  ui_orientation: 'Landscape',
  monitor_is_portrait: false,
  timecode_display: '12:34:56.78',
  timecode_faulty: false,
  timecode_source: 'SYS',
  timecode_effective_source: 'SYS',
  timecode_color_hex: '#f59e0b',
  ltc_locked: false,
  layout: 'Desktop',
  custom_layouts: [] as { name: string; cols: number; rows: number }[],
  active_custom_layout: 0,
};

export function uiWith(patch: Partial<UiState> = {}, session: Partial<typeof SESSION> = {}) {
  return signal<UiState>({ ...initialUiState(), session_info: { ...SESSION, ...session }, ...patch });
}

export const settle = () => new Promise<void>((r) => setTimeout(r, 0));
