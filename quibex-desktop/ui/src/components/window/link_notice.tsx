// The notice over the whole page while the program cannot be reached, and the watch behind it.
// While it is up, nothing of the page under it can be clicked or typed into: the window's
// controls act on a program that is not there. It asks every second whether the program is
// back and reloads the page when it is.
import { signal, type Signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { EARLIER_START_TEXT, FIRST_LINK, isAway, nextLink, STOPPED_TEXT, type Link, type LinkEvent } from '../../link';
import { BODY_STYLE, CARD_STYLE } from '../dialogs/dialog_frame';

export const RETRY_MS = 1000;

export interface LinkWatch {
  link: Signal<Link>;
  stop: () => void;
}

// Follows what the bridge's requests learn. When the event stream ends it asks at once whether
// the program is still there (the stream itself retries only after a pause); while the program
// is away, it asks once a second, one question at a time; once the program answers such a
// question, it reloads.
export function watchLink(bridge: Bridge, reload: () => void): LinkWatch {
  const link = signal<Link>(FIRST_LINK);
  const apply = (event: LinkEvent) => {
    const next = nextLink(link.value, event);
    if (next === link.value) return;
    link.value = next;
    if (next.kind === 'back') reload();
    else if (event === 'stream_closed') ask();
  };
  let asking = false;
  const ask = () => {
    if (asking) return;
    asking = true;
    const away = isAway(link.value);
    void bridge.probe().then((sign) => {
      asking = false;
      apply(away && sign === 'answered' ? 'asked_and_answered' : sign);
    });
  };
  bridge.onSign = apply;
  const timer = setInterval(() => {
    if (isAway(link.value)) ask();
  }, RETRY_MS);
  return { link, stop: () => clearInterval(timer) };
}

// Over everything the page draws, the window's full-screen dialogs included.
const OVERLAY_STYLE =
  'position:fixed;inset:0;z-index:10000;display:flex;align-items:center;justify-content:center;background:rgba(8,8,10,0.78);font-family:\'Outfit\',sans-serif;';
const TITLE_STYLE = 'margin:0;font-size:16px;color:#f0f0f2;font-weight:600;';

const KEY_EVENTS = ['keydown', 'keypress', 'keyup'] as const;
const swallow = (e: Event) => e.stopImmediatePropagation();

// `page`: the element the window is drawn in, made inert while the notice is up.
export function LinkNotice(props: { link: Signal<Link>; page: HTMLElement }) {
  const link = props.link.value;
  // Until the reload takes over, the page stays as it was while away.
  const up = isAway(link) || link.kind === 'back';
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!up) return;
    props.page.toggleAttribute('inert', true);
    // Keys go to the document (the window's shortcuts) even with nothing focused.
    for (const type of KEY_EVENTS) window.addEventListener(type, swallow, true);
    card.current?.focus({ preventScroll: true });
    return () => {
      props.page.toggleAttribute('inert', false);
      for (const type of KEY_EVENTS) window.removeEventListener(type, swallow, true);
    };
  }, [up]);
  if (!up) return null;
  const earlier = link.kind === 'earlier_start';
  return (
    <div data-testid={earlier ? 'earlier-start' : 'program-stopped'} style={OVERLAY_STYLE}>
      <div ref={card} role="alertdialog" aria-modal="true" aria-labelledby="link-notice-title" tabIndex={-1} style={`${CARD_STYLE}width:460px;`}>
        <div style="display:flex;align-items:center;gap:10px;">
          <span class="ms ms-outline" style="font-size:22px;color:#e05050;" aria-hidden="true">
            {earlier ? 'link_off' : 'power_settings_new'}
          </span>
          <h3 id="link-notice-title" style={TITLE_STYLE}>
            {earlier ? EARLIER_START_TEXT : STOPPED_TEXT}
          </h3>
        </div>
        {earlier ? null : <p style={`margin:0;${BODY_STYLE}`}>This page comes back by itself when Quibex starts again.</p>}
      </div>
    </div>
  );
}
