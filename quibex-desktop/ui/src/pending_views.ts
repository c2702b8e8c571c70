// Views and features that this build does not have yet. A control that would open one shows a
// notice instead, so that it never sets a field of the UI state that nothing draws (which
// would also take the keyboard away from the shortcuts).
import type { UiState } from './ui_state';

// The UI-state field that would open a view, and what the notice calls the view.
export const PENDING_VIEWS: Partial<Record<keyof UiState, string>> = {};

export const notYet = (subject: string) => `${subject} not available in this version yet.`;

const opens = (v: unknown) => v === true || (v !== null && v !== undefined && v !== false);

// The patch with every field that would open a view of this build's missing ones taken out
// and, when one was, the notice that says so.
export function guardOpen(patch: Partial<UiState>): Partial<UiState> {
  let out: Partial<UiState> | null = null;
  for (const [field, subject] of Object.entries(PENDING_VIEWS) as [keyof UiState, string][]) {
    if (!(field in patch) || !opens(patch[field])) continue;
    out ??= { ...patch };
    delete out[field];
    out.notice_message = notYet(subject);
  }
  return out ?? patch;
}
