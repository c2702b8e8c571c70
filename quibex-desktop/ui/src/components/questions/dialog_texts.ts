// The texts of the questions and alerts and the choices behind their buttons, kept apart from
// their markup.
import type { ConfirmGangReplace, ConfirmGangReplaceKind, MidiLearnRebindConfirm } from '../../ui_state';
import type { ButtonView } from '../view_format';

export const libraryCopyText = (file_name: string, library: string) =>
  `Copy ${file_name} into the media library?\n\n${library}\n\nCopying keeps all media in one managed location; not copying references the file where it is.`;

export const nonWavText = (file_name: string) =>
  `${file_name} is not a WAV file.\n\nConvert it to Broadcast WAV (recommended) or import the native file?`;

const PHRASES: Record<ConfirmGangReplaceKind['kind'], string> = {
  LoadAudio: 'replace the audio file',
  Clear: 'clear this clip',
  StopAll: 'change this clip to Stop All',
  FireGang: 'change this clip to Fire Gang',
  StopGang: 'change this clip to Stop Gang',
  StopOutput: 'change this clip to Stop Output',
  Playlist: 'change this clip to a playlist',
};

export function gangReplaceText(c: ConfirmGangReplace): string {
  const phrase = PHRASES[c.kind.kind];
  return c.gang_name !== null
    ? `"${c.slot_name}" is part of the gang "${c.gang_name}". Continuing will ${phrase} and remove it from the gang.`
    : `"${c.slot_name}" already has audio loaded. Continuing will ${phrase}.`;
}

export const rebindText = (r: MidiLearnRebindConfirm) =>
  `The note ${r.note_label} is already bound to "${r.current_label}". Rebind it to "${r.target_label}"?`;

const clipName = (name: string | undefined | null) => (name ? name : 'Unnamed clip');

export const pasteText = (copiedName: string | undefined, target: number) => `Paste '${clipName(copiedName)}' into slot ${target + 1}?`;

export const overwriteText = (existing: string, target: number) =>
  `'${existing}' in slot ${target + 1} already contains a clip. Overwriting will replace it. Are you sure?`;

// What a chosen paste kind does: ask before overwriting a target that holds a clip (a file or
// a playlist link), else paste at once. A target missing from the page counts as empty.
export function pasteStep(buttons: readonly ButtonView[], target: number): { kind: 'paste' } | { kind: 'ask'; existing_name: string } {
  const b = buttons.find((x) => x.index === target);
  if (b && (b.file_path != null || b.playlist_id != null)) return { kind: 'ask', existing_name: clipName(b.name) };
  return { kind: 'paste' };
}

export const missingMediaIntro = (n: number) =>
  n === 1 ? '1 media file referenced by this project is missing:' : `${n} media files referenced by this project are missing:`;

export const clearAllText = (n: number) =>
  n === 0
    ? 'No slot of this project holds a clip; there is nothing to clear.'
    : `This empties ${n === 1 ? '1 slot' : `${n} slots`} of this project that ${n === 1 ? 'holds' : 'hold'} a clip, an action or a playlist. This cannot be undone.`;

export interface MissingMediaItem {
  path: string;
  used_by: string[];
}

export function readMissingMedia(r: unknown): MissingMediaItem[] {
  if (!Array.isArray(r)) return [];
  return r
    .filter((i): i is { path: string; used_by: unknown } => !!i && typeof i === 'object' && typeof (i as { path?: unknown }).path === 'string')
    .map((i) => ({ path: i.path, used_by: Array.isArray(i.used_by) ? i.used_by.filter((u): u is string => typeof u === 'string') : [] }));
}
