// The main window's keyboard: single keys fire clip shortcuts, and typed references (a
// project, event or clip reference) are collected from the end of an 18-character buffer.
import type { UiState } from './ui_state';

export const TYPED_BUFFER_MAX = 18;

// "PRJ:012" when the buffer, reduced to upper-case letters and digits, ends with the prefix
// and exactly three digits; else null.
export function refSuffix(buffer: string, prefix: string): string | null {
  const norm = buffer.replace(/[^A-Za-z0-9]/g, '').toUpperCase();
  if (norm.length < prefix.length + 3) return null;
  const tail = norm.slice(norm.length - prefix.length - 3);
  if (!tail.startsWith(prefix)) return null;
  const digits = tail.slice(prefix.length);
  return /^[0-9]{3}$/.test(digits) ? `${prefix}:${digits}` : null;
}

export type KeyAction =
  | { kind: 'none' }
  | { kind: 'escape'; closeLiveOutput: boolean }
  | { kind: 'project'; reference: string }
  | { kind: 'event'; reference: string }
  | { kind: 'clip'; reference: string }
  | { kind: 'shortcut'; key: string };

// Dialogs that take the keyboard away from the shortcuts.
export function keyboardBlocked(s: UiState): boolean {
  return (
    s.show_preferences ||
    s.show_projects ||
    s.show_audit_log ||
    s.clip_settings_slot !== null ||
    s.context_menu !== null ||
    s.cart_context_menu !== null ||
    s.output_context_menu !== null ||
    s.show_playlist_panel ||
    s.show_gang_editor ||
    s.show_live_output ||
    s.show_stem_queue ||
    s.paste_options !== null ||
    s.overwrite_confirm !== null
  );
}

const NOT_TYPED = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);

// A key aimed at a field the operator types into (a text, number or time field, a text area, a
// select, an editable element) belongs to that field, never to a shortcut.
export function aimedAtField(target: EventTarget | null): boolean {
  const el = target as (Element & { isContentEditable?: boolean; type?: string }) | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'input') return !NOT_TYPED.has(String(el.type ?? 'text').toLowerCase());
  return tag === 'textarea' || tag === 'select' || el.isContentEditable === true;
}

// One key-down: the new buffer and what to do. A completed reference empties the buffer
// whatever its command then reports; a letter or digit on the way is offered as a shortcut.
export function handleKey(s: UiState, buffer: string, key: string): { buffer: string; action: KeyAction } {
  if (key === 'Escape') return { buffer: '', action: { kind: 'escape', closeLiveOutput: s.show_live_output } };
  const none = { buffer, action: { kind: 'none' } as KeyAction };
  if (keyboardBlocked(s)) return none;
  if ([...key].length !== 1) return none;
  if (!/^[A-Za-z0-9:]$/.test(key)) return none;
  let next = buffer + key.toUpperCase();
  if (next.length > TYPED_BUFFER_MAX) next = next.slice(next.length - TYPED_BUFFER_MAX);
  const prj = refSuffix(next, 'PRJ');
  if (prj) return { buffer: '', action: { kind: 'project', reference: prj } };
  const evn = refSuffix(next, 'EVN');
  if (evn) return { buffer: '', action: { kind: 'event', reference: evn } };
  const id = refSuffix(next, 'ID');
  if (id) return { buffer: '', action: { kind: 'clip', reference: id } };
  if (key === ':') return { buffer: next, action: { kind: 'none' } };
  return { buffer: next, action: { kind: 'shortcut', key } };
}
