// The stack of open menus and dialogs that Escape closes, topmost first. Every menu and
// dialog registers itself while it is mounted; one key listener on the document, in the
// capture phase, hands Escape to the topmost one and keeps it from the window's shortcuts.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

interface Layer {
  close: () => void;
}

const stack: Layer[] = [];
let listening = false;

function onKeyDown(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return;
  const top = stack[stack.length - 1];
  e.preventDefault();
  e.stopPropagation();
  top.close();
}

// Registers a layer; the returned function removes it again.
export function pushLayer(close: () => void): () => void {
  if (!listening && typeof document !== 'undefined') {
    document.addEventListener('keydown', onKeyDown, true);
    listening = true;
  }
  const layer: Layer = { close };
  stack.push(layer);
  return () => {
    const i = stack.lastIndexOf(layer);
    if (i >= 0) stack.splice(i, 1);
  };
}

// How many layers are open (for tests and the focus rules).
export const openLayers = () => stack.length;

// Keeps this component on the Escape stack while it is mounted; `close` is read when Escape
// comes, so the latest handler runs. It is on the stack as soon as it is in the page (a layout
// effect, not a deferred one): an Escape pressed the moment a question appears is the
// question's, never the dialog's beneath it.
export function useEscapeLayer(close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useLayoutEffect(() => pushLayer(() => latest.current()), []);
}

// Moves the keyboard focus into `el` when the component mounts and gives it back, when it
// unmounts, to the element that had it (or to the window's root element when that is gone).
// The focus moves back while the card is still in the page: once the card is removed the focus
// would rest on the body, where the window's keys are not heard, until a later move. And it
// moves only while it is still in the card (or nowhere), so that a dialog opened in the same
// moment keeps it.
export function useFocusReturn(el: { current: HTMLElement | null }) {
  // As the card appears, before the dialog's own effects run: a field of the dialog that takes
  // the focus when it opens (the playlist name) takes it from the card, not the other way round.
  useLayoutEffect(() => {
    const before = typeof document !== 'undefined' ? (document.activeElement as HTMLElement | null) : null;
    const card = el.current;
    card?.focus({ preventScroll: true });
    return () => {
      const held = () => {
        const active = document.activeElement;
        return active === null || active === document.body || (card !== null && card.contains(active));
      };
      if (!held()) return;
      const root = document.getElementById('quibex-app');
      const target = before && before.isConnected && before !== document.body && !card?.contains(before) ? before : root;
      target?.focus({ preventScroll: true });
      // An element that does not take the focus leaves it in the card: the root takes it.
      if (held()) root?.focus({ preventScroll: true });
    };
  }, []);
}

// Puts its parent's close on the Escape stack while it is rendered (for views whose open
// part is a piece of a component that stays mounted, such as a dropdown).
export function EscapeLayer(props: { onClose: () => void }) {
  useEscapeLayer(props.onClose);
  return null;
}
