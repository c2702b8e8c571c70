// The three notice banners between the header and the work area.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { followSize } from '../header/header_logic';

// A banner lies above the right-click menus' backdrops (z-index 49), so that its buttons act with
// a menu open; the menus themselves and every dialog's backdrop (50 and up, later in the page)
// still lie above it.
const BAR = 'position:relative;z-index:50;display:flex;align-items:center;justify-content:space-between;padding:6px 16px;color:#fff;font-size:13px;font-weight:600;letter-spacing:0.01em;flex-shrink:0;';
const X_STYLE = 'background:none;border:none;color:#fff;font-size:18px;line-height:1;padding:0 4px;cursor:pointer;';
export const SOLID_BUTTON =
  'border-radius:4px;padding:3px 10px;font-size:11px;font-weight:600;background:rgba(255,255,255,0.20);border:1px solid rgba(255,255,255,0.40);color:#fff;cursor:pointer;';
export const CLEAR_BUTTON =
  'border-radius:4px;padding:3px 10px;font-size:11px;font-weight:600;background:transparent;border:1px solid rgba(255,255,255,0.40);color:#fff;cursor:pointer;';
const ROW_BUTTON = 'display:flex;align-items:center;justify-content:center;gap:4px;';

export function Banner(props: { color: string; text: string; onClose: () => void; testid: string; icon?: string; children?: ComponentChildren }) {
  return (
    <div data-testid={props.testid} style={`${BAR}background:${props.color};`}>
      <div style="display:flex;align-items:center;gap:8px;">
        <span class="ms ms-outline" style="font-size:16px;">
          {props.icon ?? 'warning'}
        </span>
        <span>{props.text}</span>
      </div>
      <div style="display:flex;align-items:center;gap:8px;">
        {props.children}
        <button type="button" style={X_STYLE} onClick={props.onClose}>
          ✕
        </button>
      </div>
    </div>
  );
}

export function VolumeBanner(props: { onFix: () => void; onIgnore: () => void }) {
  return (
    <Banner
      testid="volume-banner"
      color="#b45309"
      text="One or more audio outputs used by Quibex are muted or below 100% volume in Linux."
      onClose={props.onIgnore}
    >
      <button type="button" style={SOLID_BUTTON + ROW_BUTTON} onClick={props.onFix}>
        Fix it
      </button>
      <button type="button" style={CLEAR_BUTTON + ROW_BUTTON} onClick={props.onIgnore}>
        Ignore this warning
      </button>
    </Banner>
  );
}

// The height of the banners' band, right below the header, as the band measures it (0 while no
// banner shows). An open menu of the menu bar keeps its backdrop clear of it, as of the header:
// a banner drawn undimmed takes its click (and the click closes the menu).
export const BANNERS_HEIGHT = 'var(--qx-banners-height, 0px)';

export function BannerBand(props: { children?: ComponentChildren }) {
  const band = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = band.current;
    if (!el || typeof document === 'undefined') return;
    const publish = () => document.documentElement.style.setProperty('--qx-banners-height', `${Math.max(0, Math.round(el.getBoundingClientRect().height))}px`);
    publish();
    const stop = followSize(el, publish);
    return () => {
      stop();
      document.documentElement.style.setProperty('--qx-banners-height', '0px');
    };
  }, []);
  return (
    <div ref={band} data-testid="banners" style="display:flex;flex-direction:column;flex-shrink:0;">
      {props.children}
    </div>
  );
}
