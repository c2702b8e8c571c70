// The page's short notes at the foot of the window: a command the program refused, with the
// program's own text, where no dialog of its own answers for it (every refusal is shown where
// the operator acted), and the word that something asked for is done (a save). A note goes by
// itself after a while and can be closed at once; the same text again makes it new.
import { signal } from '@preact/signals';
import { BridgeError, NOT_ANSWERING } from './bridge';

export type NoteKind = 'refusal' | 'done';

export interface PageNote {
  id: number;
  kind: NoteKind;
  text: string;
}

export const NOTE_SHOWN_MS: Record<NoteKind, number> = { refusal: 12_000, done: 4_000 };
// The newest ones: a burst of refusals (a key held on an empty slot) never fills the window.
export const NOTES_HELD = 3;

// File > Save: the project is in the file.
export const SAVED_NOTE = 'Project saved.';

export const pageNotes = signal<readonly PageNote[]>([]);
let next = 1;

export function showNote(kind: NoteKind, text: string): void {
  const rest = pageNotes.value.filter((n) => n.text !== text);
  pageNotes.value = [...rest, { id: next++, kind, text }].slice(-NOTES_HELD);
}

export function dismissNote(id: number): void {
  pageNotes.value = pageNotes.value.filter((n) => n.id !== id);
}

// A refusal's text, or null for what is no refusal: a dialog the operator dismissed
// ("cancelled"), or a program that did not answer (the page's own notice says it has stopped).
export function refusalText(error: unknown): string | null {
  if (error instanceof BridgeError && error.status === 0) return null;
  const text = error instanceof Error ? error.message : String(error);
  if (text === '' || text === 'cancelled' || text === NOT_ANSWERING) return null;
  return text;
}

export function showRefusal(error: unknown): void {
  const text = refusalText(error);
  if (text !== null) showNote('refusal', text);
}
