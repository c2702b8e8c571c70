// The pieces every right-click menu is built from: the placed box over a transparent
// backdrop, the action row and the row that opens a flyout. Escape and the backdrop close the
// menu; a click inside the box stays there.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEscapeLayer } from '../dialogs/layers';

// Padding, label and icon sizes of a row, normal and with the larger menus preference.
export function rowSizes(large: boolean): { padding: string; font: string; icon: string } {
  return large ? { padding: '10px 14px', font: '14px', icon: '18px' } : { padding: '6px 12px', font: '12px', icon: '14px' };
}

// A number as the placement writes it: its shortest decimal form, no ".0" on whole values.
const num = (n: number) => String(Object.is(n, -0) ? 0 : n);

// A box of size w × h opened at (x, y): at the pointer, moved left or up to end 8 px
// before the window's right or bottom edge, never closer than 8 px to the left or top edge.
export function placementStyle(x: number, y: number, w: number, h: number): string {
  return `position:fixed;left:max(8px,min(${num(x)}px,calc(100vw - ${num(w)}px - 8px)));top:max(8px,min(${num(y)}px,calc(100vh - ${num(h)}px - 8px)));`;
}

// Where that box lands in a window of the given size (the CSS above, worked out).
export function placedAt(x: number, y: number, w: number, h: number, vw: number, vh: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(x, vw - w - 8)), top: Math.max(8, Math.min(y, vh - h - 8)) };
}

export const BOX_LOOK =
  'background:#1a1a1e;border:1px solid rgba(255,255,255,0.10);border-radius:8px;box-shadow:0 8px 32px rgba(0,0,0,0.60);';

export interface MenuLayerProps {
  testid: string;
  // Where the menu opens (the pointer) and its nominal size.
  at: readonly [x: number, y: number, w: number, h: number];
  // The box's style after its placement.
  style: string;
  onClose: () => void;
  children: ComponentChildren;
}

// The box is placed by its own drawn size once it has one: a menu whose side panel makes it
// taller than the nominal height (the MIDI panel does) must still end inside the window. The
// size is measured before the box is painted and again whenever it changes.
export function MenuLayer(props: MenuLayerProps) {
  useEscapeLayer(props.onClose);
  const box = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState<readonly [number, number] | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const w = el.offsetWidth;
      const h = el.offsetHeight;
      if (w > 0 && h > 0) setDrawn((d) => (d && d[0] === w && d[1] === h ? d : [w, h]));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  const [x, y, w, h] = props.at;
  return (
    <>
      <div data-testid={`${props.testid}-backdrop`} style="position:fixed;inset:0;z-index:49;" onClick={props.onClose} />
      <div
        ref={box}
        data-testid={props.testid}
        role="menu"
        style={`${placementStyle(x, y, drawn?.[0] ?? w, drawn?.[1] ?? h)}${props.style}`}
        onClick={(e) => e.stopPropagation()}
      >
        {props.children}
      </div>
    </>
  );
}

export interface MenuItemProps {
  label: string;
  icon?: string | null;
  danger?: boolean;
  disabled?: boolean;
  large: boolean;
  onclick: (e: MouseEvent) => void;
}

export function MenuItem(p: MenuItemProps) {
  const size = rowSizes(p.large);
  const colour = p.disabled ? 'rgba(255,255,255,0.22)' : p.danger ? '#f87171' : '#c0c0c0';
  return (
    <div
      role="menuitem"
      aria-disabled={p.disabled ? 'true' : undefined}
      class={p.disabled ? 'qx-menu-row qx-menu-row-disabled' : 'qx-menu-row'}
      style={`display:flex;align-items:center;gap:8px;width:100%;box-sizing:border-box;padding:${size.padding};font-size:${size.font};font-weight:500;color:${colour};cursor:${p.disabled ? 'default' : 'pointer'};user-select:none;`}
      onClick={(e) => {
        if (!p.disabled) p.onclick(e as unknown as MouseEvent);
      }}
    >
      {p.icon ? (
        <span class="ms ms-outline" aria-hidden="true" style={`font-size:${size.icon};opacity:0.7;pointer-events:none;`}>
          {p.icon}
        </span>
      ) : null}
      <span style="pointer-events:none;">{p.label}</span>
    </div>
  );
}

export interface SubmenuItemProps {
  label: string;
  icon?: string | null;
  danger?: boolean;
  open: boolean;
  large: boolean;
  onclick: () => void;
}

export function SubmenuItem(p: SubmenuItemProps) {
  const size = rowSizes(p.large);
  return (
    <div
      role="menuitem"
      aria-haspopup="menu"
      aria-expanded={p.open ? 'true' : 'false'}
      class="qx-menu-row"
      style={`display:flex;align-items:center;justify-content:space-between;gap:8px;width:100%;box-sizing:border-box;padding:${size.padding};font-size:${size.font};font-weight:500;color:${p.danger ? '#f87171' : '#c0c0c0'};cursor:pointer;user-select:none;`}
      onClick={() => p.onclick()}
    >
      <div style="display:flex;align-items:center;gap:8px;">
        {p.icon ? (
          <span class="ms ms-outline" aria-hidden="true" style={`font-size:${size.icon};opacity:0.7;pointer-events:none;`}>
            {p.icon}
          </span>
        ) : null}
        <span style="pointer-events:none;">{p.label}</span>
      </div>
      <span class="ms ms-outline" aria-hidden="true" style={`font-size:${size.icon};opacity:0.65;pointer-events:none;`}>
        chevron_right
      </span>
    </div>
  );
}

// The line that stands for an empty flyout list.
export function EmptyLine(props: { text: string; large: boolean }) {
  const style = props.large
    ? 'font-size:13px;color:rgba(255,255,255,0.35);padding:10px 14px;'
    : 'font-size:12px;color:rgba(255,255,255,0.35);padding:6px 12px;';
  return <div style={style}>{props.text}</div>;
}
