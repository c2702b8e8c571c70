// How the views reach the command layer: the root component provides a caller over the bridge
// as UI context. Every refusal of the program is shown where the operator acted: a view with an
// error line of its own shows it there, and the rest go through `perform`, which shows it in the
// page's notes. Only reads the page makes by itself may pass over a refusal (`quietRead`).
import type { Signal } from '@preact/signals';
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Bridge, CallOptions, CallRest, CommandCall, CommandName } from '../bridge';
import { showRefusal } from '../page_notes';
import type { UiState } from '../ui_state';

export type { CallOptions, CallRest, CommandCall, CommandName };

// Each call is typed by the command contract (bridge.ts): `exact` makes 64-bit integers in the
// arguments and the answer BigInt (exact_json.ts). The bridge applies the page's changes in the
// order they were made.
export type CallCommand = <K extends CommandName>(name: K, ...rest: CallRest<K>) => Promise<unknown>;

export const CommandContext = createContext<CallCommand>(() => Promise.reject(new Error('no command layer')));

export const useCommands = () => useContext(CommandContext);

// The caller over a bridge, for the parts of the page that hold the bridge itself.
export const commandsOf =
  (bridge: Bridge): CallCommand =>
  (name, ...rest) =>
    bridge.call(name, ...rest);

// Runs a command whose refusal no view of its own shows: the program's text goes to the page's
// notes. Resolves with the result, or with undefined when the command was refused.
export async function perform<K extends CommandName>(call: CallCommand, name: K, ...rest: CallRest<K>): Promise<unknown> {
  try {
    return await call(name, ...rest);
  } catch (e) {
    showRefusal(e);
    return undefined;
  }
}

// The same for a command given as data.
export function performWith(call: CallCommand, c: CommandCall): Promise<unknown> {
  return (perform as (call: CallCommand, name: CommandName, args: unknown) => Promise<unknown>)(call, c.name, c.args);
}

// The commands that only read.
export type ReadCommand = Extract<CommandName, `get_${string}` | `list_${string}` | `count_${string}` | `index_${string}` | 'app_info'>;

// A read the page makes by itself (a refresh, a poll, the lists a view opens with): its refusal
// is no operator's action, and the view keeps what it shows. Resolves with undefined then.
export async function quietRead<K extends ReadCommand>(call: CallCommand, name: K, ...rest: CallRest<K>): Promise<unknown> {
  try {
    return await call(name, ...rest);
  } catch {
    return undefined;
  }
}

// Reads the project summary or the slot page into the UI state. The program's engine sends
// either only when it changes, so an answer overtaken on its way by a newer copy (a snapshot
// after a change, or a change's own answer) is older than what the page holds: it is dropped,
// or the page would show the old summary until the next change (a playlist made meanwhile
// missing from the playlist dialog, say).
export async function readView(ui: Signal<UiState>, call: CallCommand, name: 'get_session_info' | 'get_buttons'): Promise<void> {
  const key = name === 'get_session_info' ? 'session_info' : 'buttons';
  const before = ui.value[key];
  const answer = await quietRead(call, name);
  if (answer === undefined || (key === 'buttons' && !Array.isArray(answer))) return;
  if (ui.value[key] !== before) return;
  ui.value = { ...ui.value, [key]: answer };
}

// A failed command's text, as the views show it.
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The slot preview (a second start on the same slot ends it).
export const CLIP_PREVIEW_COMMAND = 'clip_preview';
