// How the views reach the command layer: the root component provides a caller over the bridge
// as UI context. A command's error text is dropped by callers that show none.
import type { Signal } from '@preact/signals';
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { CallOptions, CallRest, CommandCall, CommandName } from '../bridge';
import type { UiState } from '../ui_state';

export type { CallOptions, CallRest, CommandCall, CommandName };

// Each call is typed by the command contract (bridge.ts): `exact` makes 64-bit integers in the
// arguments and the answer BigInt (exact_json.ts). The bridge applies the page's changes in the
// order they were made.
export type CallCommand = <K extends CommandName>(name: K, ...rest: CallRest<K>) => Promise<unknown>;

export const CommandContext = createContext<CallCommand>(() => Promise.reject(new Error('no command layer')));

export const useCommands = () => useContext(CommandContext);

// Runs a command and drops its error; resolves with undefined on failure.
export async function quietly<K extends CommandName>(call: CallCommand, name: K, ...rest: CallRest<K>): Promise<unknown> {
  try {
    return await call(name, ...rest);
  } catch {
    return undefined;
  }
}

// Runs a command given as data and drops its error.
export function quietlyWith(call: CallCommand, c: CommandCall): Promise<unknown> {
  return (quietly as (call: CallCommand, name: CommandName, args: unknown) => Promise<unknown>)(call, c.name, c.args);
}

// Reads the project summary or the slot page into the UI state. The program's engine sends
// either only when it changes, so an answer overtaken on its way by a newer copy (a snapshot
// after a change, or a change's own answer) is older than what the page holds: it is dropped,
// or the page would show the old summary until the next change (a playlist made meanwhile
// missing from the playlist dialog, say).
export async function readView(ui: Signal<UiState>, call: CallCommand, name: 'get_session_info' | 'get_buttons'): Promise<void> {
  const key = name === 'get_session_info' ? 'session_info' : 'buttons';
  const before = ui.value[key];
  const answer = await quietly(call, name);
  if (answer === undefined || (key === 'buttons' && !Array.isArray(answer))) return;
  if (ui.value[key] !== before) return;
  ui.value = { ...ui.value, [key]: answer };
}

// A failed command's text, as the views show it.
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The slot preview (a second start on the same slot ends it).
export const CLIP_PREVIEW_COMMAND = 'clip_preview';
