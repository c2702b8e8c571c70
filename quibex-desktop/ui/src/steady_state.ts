// While clips play, every snapshot brings new records of the playing clips, the outputs' meters
// and their views; the rest of the state changes only when the operator or the program changes
// something. A view that shows none of those busy parts reads the state through
// `useSteadyState`, and is drawn again only when another part changed: the header, the menu bar
// and the window's frame stay as they are while the grid's playing cards move.
import { computed, type Signal } from '@preact/signals';
import { useMemo } from 'preact/hooks';
import type { BusyPart, SteadyState, UiState } from './ui_state';

export type { SteadyState } from './ui_state';

// The type of the steady state keeps a view from reading one of these by mistake.
const BUSY_PARTS: readonly BusyPart[] = ['buttons', 'active_carts', 'cart_statuses', 'output_levels', 'output_views'];
const BUSY = new Set<string>(BUSY_PARTS);

// Whether two states hold the same steady parts (each the same value or the very same object).
export function sameSteady(a: UiState, b: UiState): boolean {
  if (a === b) return true;
  const keys = Object.keys(b);
  if (keys.length !== Object.keys(a).length) return false;
  return keys.every((k) => BUSY.has(k) || Object.is(a[k as keyof UiState], b[k as keyof UiState]));
}

// The state's steady parts, as a value that changes only when one of them changes.
export function steadyState(ui: Signal<UiState>): Signal<SteadyState> {
  let held: UiState | null = null;
  return computed(() => {
    const now = ui.value;
    if (held === null || !sameSteady(held, now)) held = now;
    return held;
  });
}

// The component reads the state's steady parts: it is drawn again when one of them changes.
export function useSteadyState(ui: Signal<UiState>): SteadyState {
  return useMemo(() => steadyState(ui), [ui]).value;
}
