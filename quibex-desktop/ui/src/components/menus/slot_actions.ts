// What the slot menu and the questions it leads to share: the file picker road of an import,
// the import's outcome turned into a refreshed slot list or the next question, and the
// slot-list refresh itself.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { AUDIO_PICK, type Picker } from '../dialogs/picker';
import { quietRead, perform, type CallCommand, type CallRest, type CommandName } from '../view_commands';

// `message`: the command's refusal, for the operator (a file that cannot play names itself and
// why); none for a dismissed picker.
export type ImportOutcome =
  | { kind: 'loaded' }
  | { kind: 'queued' }
  | { kind: 'ask_non_wav'; path: string; file_name: string }
  | { kind: 'ask_library'; path: string; file_name: string }
  | { kind: 'error'; message?: string };

// The command layer's answer to an import, as the callers tell it apart.
export function readImportResult(r: unknown): ImportOutcome {
  if (r === 'ConversionQueued') return { kind: 'queued' };
  if (!r || typeof r !== 'object') return { kind: 'error' };
  const o = r as Record<string, { path?: unknown; file_name?: unknown } | undefined>;
  if ('Loaded' in o) return { kind: 'loaded' };
  for (const [key, kind] of [
    ['AskNonWavAction', 'ask_non_wav'],
    ['AskLibraryCopy', 'ask_library'],
  ] as const) {
    const q = o[key];
    if (q && typeof q.path === 'string' && typeof q.file_name === 'string') return { kind, path: q.path, file_name: q.file_name };
  }
  return { kind: 'error' };
}

// Runs one of the import commands: its answer, or its refusal kept for the operator.
export async function importCall<K extends CommandName>(call: CallCommand, name: K, ...rest: CallRest<K>): Promise<ImportOutcome> {
  try {
    return readImportResult(await call(name, ...rest));
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    return message === 'cancelled' ? { kind: 'error' } : { kind: 'error', message };
  }
}

// Shows an import's refusal in the notice banner.
export function showImportError(ui: Signal<UiState>, o: ImportOutcome) {
  if (o.kind === 'error' && o.message) ui.value = { ...ui.value, notice_message: o.message };
}

export async function refreshButtons(call: CallCommand, ui: Signal<UiState>) {
  const buttons = await quietRead(call, 'get_buttons');
  if (Array.isArray(buttons)) ui.value = { ...ui.value, buttons };
}

// Picks an audio file for the slot and imports it: headless through the page's picker and
// the picker's continuation, with a window through the program's own picker.
export async function pickAndImport(call: CallCommand, picker: Picker, slot: number): Promise<ImportOutcome> {
  if (picker.headless) {
    const chosen = await picker.pick(AUDIO_PICK);
    if (!chosen || chosen.length === 0) return { kind: 'error' };
    return importCall(call, 'import_audio_file', { slot, path: chosen[0] });
  }
  return importCall(call, 'pick_and_import_audio_file', { slot });
}

// Writes an import's outcome: the refreshed slot list, or the question that comes next (it
// replaces one waiting); an error changes nothing but shows its refusal.
export async function applyImportOutcome(call: CallCommand, ui: Signal<UiState>, slot: number, o: ImportOutcome) {
  switch (o.kind) {
    case 'loaded':
    case 'queued':
      await refreshButtons(call, ui);
      break;
    case 'ask_non_wav':
      ui.value = { ...ui.value, non_wav_import_ask: { file_name: o.file_name, path: o.path, slot } };
      break;
    case 'ask_library':
      ui.value = { ...ui.value, library_copy_ask: { file_name: o.file_name, path: o.path, slot } };
      break;
    default:
      showImportError(ui, o);
      break;
  }
}

// Shows a file in the desktop's file manager; where there is none (or it fails), the page shows
// the file's full path in a dialog to copy instead of doing nothing.
export async function revealFile(call: CallCommand, ui: Signal<UiState>, path: string) {
  const r = (await perform(call, 'reveal_file', { path })) as { revealed?: boolean; path?: string } | null | undefined;
  if (r && r.revealed === false) ui.value = { ...ui.value, reveal_path: typeof r.path === 'string' ? r.path : path };
}
