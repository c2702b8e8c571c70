// The slot and cart menus' rules, kept apart from their markup: the nominal box sizes, what a
// slot is, which rows each kind of slot gets, what the flyouts list, and the values the quick
// actions show and send.
import type { CommandCall } from '../../bridge';
import type { ConfirmGangReplaceKind } from '../../ui_state';
import { fixed, outputLetter, type ButtonView, type GangInfo, type PlaylistInfo, type SessionView } from '../view_format';

// ---- sizes -----------------------------------------------------------------------------------

// Nominal box sizes (width, height) that place a menu until its drawn size is known.
export const slotMenuSize = (large: boolean): readonly [number, number] => (large ? [440, 540] : [360, 420]);
export const cartMenuSize = (large: boolean): readonly [number, number] => (large ? [200, 92] : [160, 72]);

// ---- the slot ---------------------------------------------------------------------------------

export type SlotSection = 'empty' | 'action' | 'clip';
export type ActionKind = 'stop_all' | 'fire_gang' | 'stop_gang' | 'stop_output';

export interface SlotFacts {
  record: ButtonView | null;
  hasFile: boolean;
  hasPlaylist: boolean;
  hasContent: boolean;
  actionKind: ActionKind | null;
  section: SlotSection;
  // "Clip" when the page holds no record of the slot.
  slotName: string;
  // The name of the gang the slot belongs to, when that gang exists.
  gangName: string | null;
}

const ACTIONS: readonly string[] = ['stop_all', 'fire_gang', 'stop_gang', 'stop_output'];

export function slotFacts(buttons: readonly ButtonView[], index: number, session: SessionView): SlotFacts {
  const record = buttons.find((b) => b.index === index) ?? null;
  const hasFile = record?.file_path != null;
  const hasPlaylist = record?.playlist_id != null;
  const hasContent = hasFile || hasPlaylist;
  const actionKind = record && ACTIONS.includes(record.button_function) ? (record.button_function as ActionKind) : null;
  const section: SlotSection = !record || (!hasContent && !actionKind) ? 'empty' : actionKind ? 'action' : 'clip';
  const gang = record?.gang_id != null ? session.gangs.find((g) => g.id === record.gang_id) : undefined;
  return {
    record,
    hasFile,
    hasPlaylist,
    hasContent,
    actionKind,
    section,
    slotName: record ? record.name : 'Clip',
    gangName: gang ? gang.name : null,
  };
}

// (output index, letter) pairs the menus offer: "A" alone in single-output mode.
export function outputCount(session: Pick<SessionView, 'output_count'>): number {
  return { Three: 3, Six: 6, Nine: 9, Twelve: 12 }[session.output_count] ?? 6;
}

export function outputsList(session: Pick<SessionView, 'cart_mode' | 'output_count'>): [number, string][] {
  if (session.cart_mode === 'SingleOutput') return [[0, 'A']];
  return Array.from({ length: outputCount(session) }, (_, i) => [i, outputLetter(i)] as [number, string]);
}

// The gang cart limit: none (0) in single-output mode, else the number of outputs.
export const cartLimit = (session: Pick<SessionView, 'cart_mode' | 'output_count'>) =>
  session.cart_mode === 'SingleOutput' ? 0 : outputCount(session);

const memberCount = (g: GangInfo) => (Array.isArray(g.members) ? g.members.length : 0);
export const atCartLimit = (g: GangInfo, limit: number) => limit > 0 && memberCount(g) >= limit;

// "⚠ 2 gangs at 6 cart limit", or none.
export function cartLimitNote(gangs: readonly GangInfo[], limit: number): string | null {
  if (limit === 0 || gangs.length === 0) return null;
  const n = gangs.filter((g) => atCartLimit(g, limit)).length;
  return n === 0 ? null : `⚠ ${n} ${n === 1 ? 'gang' : 'gangs'} at ${limit} cart limit`;
}

// ---- rows ------------------------------------------------------------------------------------

export type SubmenuKey = 'action' | 'fire_gang' | 'playlist' | 'gang';

// What a row does, named for the handlers.
export type RowAction =
  | { do: 'add_clip' }
  | { do: 'record' }
  | { do: 'paste' }
  | { do: 'convert' }
  | { do: 'clear' }
  | { do: 'load' }
  | { do: 'edit' }
  | { do: 'reveal' }
  | { do: 'copy' }
  | { do: 'stop_all' }
  | { do: 'stop_gang'; gang_id: string; gang_name: string }
  | { do: 'stop_output'; output: number }
  | { do: 'fire_gang'; gang_id: string; gang_name: string }
  | { do: 'playlist'; playlist_id: number | null }
  | { do: 'gang'; gang_id: string | null };

export type Row =
  | { kind: 'item'; label: string; icon: string | null; danger: boolean; disabled: boolean; action: RowAction }
  | { kind: 'submenu'; label: string; icon: string; key: SubmenuKey }
  | { kind: 'note'; text: string }
  | { kind: 'separator' };

const item = (label: string, icon: string | null, action: RowAction, flags: { danger?: boolean; disabled?: boolean } = {}): Row => ({
  kind: 'item',
  label,
  icon,
  danger: flags.danger ?? false,
  disabled: flags.disabled ?? false,
  action,
});
const sub = (label: string, icon: string, key: SubmenuKey): Row => ({ kind: 'submenu', label, icon, key });

export interface MenuContext {
  recording: boolean;
  copied: boolean;
  gangs: readonly GangInfo[];
  playlists: readonly PlaylistInfo[];
}

// The rows of the slot's section, in order.
export function sectionRows(f: SlotFacts, ctx: MenuContext): Row[] {
  if (f.section === 'empty')
    return [
      item('Add Clip', 'audio_file', { do: 'add_clip' }),
      item('Record Clip…', 'mic', { do: 'record' }, { disabled: ctx.recording }),
      item('Paste Clip', 'content_paste', { do: 'paste' }, { disabled: !ctx.copied }),
      sub('Add Action', 'bolt', 'action'),
      sub('Fire Gang', 'campaign', 'fire_gang'),
      sub('Playlist', 'playlist_play', 'playlist'),
    ];
  if (f.section === 'action') {
    const rows: Row[] = [item('Convert to Clip', 'audio_file', { do: 'convert' })];
    const fires = f.record?.fire_gang_id != null ? ctx.gangs.find((g) => g.id === f.record!.fire_gang_id) : undefined;
    if (fires) rows.push({ kind: 'note', text: `Fires ${fires.name}` });
    rows.push(item('Clear Button', 'delete', { do: 'clear' }, { danger: true }));
    return rows;
  }
  return [
    item(f.hasFile ? 'Replace File…' : 'Load File…', 'audio_file', { do: 'load' }),
    item('Edit Clip', 'edit', { do: 'edit' }),
    item('Reveal File', 'folder_open', { do: 'reveal' }, { disabled: !f.hasFile }),
    item('Copy Clip', 'content_copy', { do: 'copy' }),
    sub('Change to Action', 'bolt', 'action'),
    sub('Fire Gang', 'campaign', 'fire_gang'),
    sub('Gang', 'groups', 'gang'),
    sub('Playlist', 'playlist_play', 'playlist'),
    { kind: 'separator' },
    item('Clear Clip', 'delete', { do: 'clear' }, { danger: true }),
  ];
}

// One flyout's content: rows, empty-list lines and notes, in order. The nested "Stop Output"
// list of the action flyout is its last entry.
export type FlyoutEntry = Row | { kind: 'empty'; text: string } | { kind: 'stop_output' };

export function flyoutRows(key: SubmenuKey, f: SlotFacts, session: Pick<SessionView, 'gangs' | 'playlists' | 'cart_mode' | 'output_count'>): FlyoutEntry[] {
  const gangs = session.gangs;
  const noGangs = { kind: 'empty', text: 'No gangs created yet' } as const;
  const noPlaylists = { kind: 'empty', text: 'No playlists created yet' } as const;
  const out: FlyoutEntry[] = [];
  switch (key) {
    case 'action':
      out.push(item('Stop All', 'stop_circle', { do: 'stop_all' }, { danger: true }));
      if (gangs.length === 0) out.push(noGangs);
      for (const g of gangs) out.push(item(`Stop ${g.name}`, 'stop_circle', { do: 'stop_gang', gang_id: g.id, gang_name: g.name }, { danger: true }));
      out.push({ kind: 'stop_output' });
      break;
    case 'fire_gang':
      if (gangs.length === 0) out.push(noGangs);
      for (const g of gangs) out.push(item(g.name, 'groups', { do: 'fire_gang', gang_id: g.id, gang_name: g.name }));
      break;
    case 'playlist': {
      const current = f.record?.playlist_id ?? null;
      const clip = f.section === 'clip';
      if (clip && current !== null) out.push(item('Remove from Playlist', 'link_off', { do: 'playlist', playlist_id: null }));
      if (session.playlists.length === 0) out.push(noPlaylists);
      for (const p of session.playlists)
        out.push(item(p.name, 'queue_music', { do: 'playlist', playlist_id: p.id }, { disabled: clip && current === p.id }));
      break;
    }
    case 'gang': {
      const current = f.record?.gang_id ?? null;
      const limit = cartLimit(session);
      // Without gangs the panel holds only "Remove from Gang" while the slot still names one,
      // else nothing: no empty-list line here.
      if (current !== null) out.push(item('Remove from Gang', 'link_off', { do: 'gang', gang_id: null }));
      for (const g of gangs)
        out.push(item(atCartLimit(g, limit) ? `${g.name} ⚠` : g.name, 'group', { do: 'gang', gang_id: g.id }, { disabled: g.id === current }));
      const note = cartLimitNote(gangs, limit);
      if (note) out.push({ kind: 'note', text: note });
      break;
    }
  }
  return out;
}

// The output rows of the nested "Stop Output" list.
export const stopOutputRows = (session: Pick<SessionView, 'cart_mode' | 'output_count'>): Row[] =>
  outputsList(session).map(([i, letter]) => item(letter, null, { do: 'stop_output', output: i }, { danger: true }));

// Which rows hold their change back for the replace question when the slot has content.
export function confirmKind(a: RowAction): ConfirmGangReplaceKind | null {
  switch (a.do) {
    case 'load':
      return { kind: 'LoadAudio' };
    case 'clear':
      return { kind: 'Clear' };
    case 'stop_all':
      return { kind: 'StopAll' };
    case 'fire_gang':
      return { kind: 'FireGang', gang_id: a.gang_id, gang_name: a.gang_name };
    case 'stop_gang':
      return { kind: 'StopGang', gang_id: a.gang_id, gang_name: a.gang_name };
    case 'stop_output':
      return { kind: 'StopOutput', output: a.output };
    case 'playlist':
      return a.playlist_id === null ? null : { kind: 'Playlist', playlist_id: a.playlist_id };
    default:
      return null;
  }
}

// The command that carries out a confirmable change (LoadAudio has none: it picks a file).
export function kindCommand(slot: number, k: ConfirmGangReplaceKind): CommandCall | null {
  switch (k.kind) {
    case 'Clear':
      return { name: 'clear_button', args: { slot } };
    case 'StopAll':
      return { name: 'set_button_action_stop_all', args: { slot } };
    case 'FireGang':
      return { name: 'set_button_action_fire_gang', args: { slot, gang_id: k.gang_id, gang_name: k.gang_name } };
    case 'StopGang':
      return { name: 'set_button_action_stop_gang', args: { slot, gang_id: k.gang_id, gang_name: k.gang_name } };
    case 'StopOutput':
      return { name: 'set_button_action_stop_output', args: { slot, output: k.output } };
    case 'Playlist':
      return { name: 'set_button_playlist_id', args: { slot, playlist_id: k.playlist_id } };
    default:
      return null;
  }
}

// ---- quick actions ---------------------------------------------------------------------------

// The level input's value text as the gain to send: a finite decimal number, as a 32-bit
// float, within the stored range 0.1..4.0; null when the text is not a number.
export function parseLevel(text: string): number | null {
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(text.trim())) return null;
  const v = Number(text);
  if (!Number.isFinite(v)) return null;
  return Math.fround(Math.min(Math.max(v, 0.1), 4.0));
}

// "0.0 dB" for gain 1, "6.0 dB" for 2: 20 × log10(gain) in 32-bit arithmetic, one decimal.
export function levelText(gain: number): string {
  const db = Math.fround(20 * Math.fround(Math.log10(Math.fround(gain))));
  return `${fixed(Number.isFinite(db) ? db : -Infinity, 1)} dB`;
}

// The gain as the range input's value: the shortest text of the 32-bit float ("1" for 1.0).
export function gainValueText(gain: number): string {
  const f = Math.fround(gain);
  for (let p = 1; p <= 9; p++) {
    const t = Number(f.toPrecision(p));
    if (Math.fround(t) === f) return String(t);
  }
  return String(f);
}

export const FADE_PRESETS: readonly { label: string; secs: number }[] = [
  { label: 'Off', secs: 0 },
  { label: '0.5', secs: 0.5 },
  { label: '1', secs: 1 },
  { label: '1.5', secs: 1.5 },
  { label: '2', secs: 2 },
  { label: '3', secs: 3 },
];

export const presetSelected = (current: number, preset: number) => Math.abs(current - preset) <= 0.001;

export const presetTitle = (row: string, p: { label: string; secs: number }) =>
  p.secs === 0 ? `No ${row} fade` : `${row} ${gainValueText(p.secs)}s`;

// The fades to send for a preset: the row's own side changes, the other keeps its value.
export const fadesFor = (fadeIn: boolean, preset: number, current_in: number, current_out: number) =>
  fadeIn ? { fade_in_secs: preset, fade_out_secs: current_out } : { fade_in_secs: current_in, fade_out_secs: preset };

export const RETRIGGER_OPTIONS: readonly { key: string; icon: string; title: string }[] = [
  { key: 'play_stop', icon: 'stop', title: 'Play / Stop' },
  { key: 'pause_resume', icon: 'pause', title: 'Pause / Resume' },
  { key: 'restart', icon: 'replay', title: 'Play / Restart' },
  { key: 'ignore', icon: 'block', title: 'Ignore' },
];

// The mode a button's key stores; any text but the three others is play_stop.
export const retriggerMode = (key: string) => (key === 'pause_resume' || key === 'restart' || key === 'ignore' ? key : 'play_stop');

// The output options in rows of four: one per letter, then "Auto" (no output).
export function outputOptionRows(session: Pick<SessionView, 'output_count'>): { label: string; value: number | null }[][] {
  const options: { label: string; value: number | null }[] = Array.from({ length: outputCount(session) }, (_, i) => ({
    label: outputLetter(i),
    value: i,
  }));
  options.push({ label: 'Auto', value: null });
  const rows: { label: string; value: number | null }[][] = [];
  for (let i = 0; i < options.length; i += 4) rows.push(options.slice(i, i + 4));
  return rows;
}
