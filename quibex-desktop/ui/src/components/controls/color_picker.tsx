// The one colour chooser of the window: twelve fixed swatches, optionally twelve gradient
// swatches, and a custom row with the platform's colour input and a hex text field. It keeps
// no project data: it shows the colour its owner passes and reports every pick through two
// callbacks, the gradient part first when it clears, the colour first when it sets one.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { renderOnChange } from './render_on_change';

export type Rgb = readonly [number, number, number];
// A picked gradient: its start and end colours.
export type GradientPair = readonly [Rgb, Rgb];

const hex = (t: string): Rgb => [parseInt(t.slice(1, 3), 16), parseInt(t.slice(3, 5), 16), parseInt(t.slice(5, 7), 16)];

// The swatch palette in display order.
export const PALETTE: readonly Rgb[] = [
  '#2f7e89',
  '#d05d28',
  '#1a1a1a',
  '#dcb77a',
  '#dc2626',
  '#16a34a',
  '#4f46e5',
  '#06b6d4',
  '#ec4899',
  '#fb923c',
  '#a3e635',
  '#7c3aed',
].map(hex);

// The gradient pairs in display order; pair j starts with palette colour j.
export const GRADIENTS: readonly GradientPair[] = (
  [
    ['#2f7e89', '#d05d28'],
    ['#d05d28', '#06b6d4'],
    ['#1a1a1a', '#a3e635'],
    ['#dcb77a', '#4f46e5'],
    ['#dc2626', '#06b6d4'],
    ['#16a34a', '#ec4899'],
    ['#4f46e5', '#fb923c'],
    ['#06b6d4', '#d05d28'],
    ['#ec4899', '#16a34a'],
    ['#fb923c', '#4f46e5'],
    ['#a3e635', '#7c3aed'],
    ['#7c3aed', '#a3e635'],
  ] as const
).map(([a, b]) => [hex(a), hex(b)] as const);

const sameRgb = (a: Rgb | null | undefined, b: Rgb | null | undefined) =>
  !!a && !!b && a[0] === b[0] && a[1] === b[1] && a[2] === b[2];

// "#rrggbb" in lower case.
export const hexText = (c: Rgb) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

const HEX_DIGIT = /^[0-9A-Fa-f]$/;

// Whether the custom text field takes the owner's custom text when that changes. The owner
// answers a pick after a round trip to the program: while the operator is typing into the field,
// an answer to an earlier key must not overwrite the keys typed since. The field takes it when
// it is not being typed into, or when the text is the typed colour's own normalised form.
export function takesOwnerText(field: string, owner: string | null, el: Element | null): boolean {
  if (field === (owner ?? '')) return false;
  if (typeof document === 'undefined' || el === null || document.activeElement !== el) return true;
  const typed = parseHexColor(field);
  return typed !== null && owner !== null && hexText(typed) === owner;
}

// Whether the custom text field holds typed text that is no colour yet (a half-typed "#12a"):
// nothing was picked from it, so closing the owner's dialog would drop it unseen.
export const unfinishedHex = (field: string) => field.trim() !== '' && parseHexColor(field) === null;

// A colour from its hex text: blanks around it and one leading number sign are allowed; the
// rest must be exactly six hexadecimal digits. Null for anything else.
export function parseHexColor(text: string): Rgb | null {
  let t = text.trim();
  if (t.startsWith('#')) t = t.slice(1);
  const chars = [...t];
  if (chars.length !== 6 || !chars.every((c) => HEX_DIGIT.test(c))) return null;
  return hex(`#${t}`);
}

// 0.299 r + 0.587 g + 0.114 b in single precision.
export function luminance(c: Rgb): number {
  const f = Math.fround;
  return f(f(f(f(0.299) * c[0]) + f(f(0.587) * c[1])) + f(f(0.114) * c[2]));
}

export function swatchStyle(c: Rgb, selected: boolean): string {
  const border = selected ? '2px solid #fff' : luminance(c) < 50 ? '1px solid rgba(255,255,255,0.35)' : '1px solid transparent';
  const shadow = selected ? `0 0 8px rgba(${c[0]},${c[1]},${c[2]},0.7)` : 'none';
  return `width:30px;height:30px;background:rgb(${c[0]},${c[1]},${c[2]});border:${border};border-radius:10px;box-shadow:${shadow};cursor:pointer;flex-shrink:0;`;
}

export function gradientSwatchStyle(start: Rgb, end: Rgb, selected: boolean): string {
  const border = selected ? '2px solid #fff' : '1px solid transparent';
  const shadow = selected ? `0 0 8px rgba(${start[0]},${start[1]},${start[2]},0.5)` : 'none';
  return (
    `width:30px;height:30px;border:${border};border-radius:10px;box-shadow:${shadow};cursor:pointer;flex-shrink:0;` +
    `background:linear-gradient(135deg, rgb(${start[0]},${start[1]},${start[2]}), rgb(${end[0]},${end[1]},${end[2]}));` +
    'background-size:200% 200%;animation:gradient-shift 4s ease infinite;'
  );
}

// Which swatch is drawn selected: at most one, and none while a custom colour is set without
// an active gradient (even when it equals a palette colour).
export function selectedSwatch(
  color: Rgb,
  custom_hex: string | null | undefined,
  show_gradient_palette: boolean,
  gradient_end_color: Rgb | null | undefined,
): { palette: number | null; gradient: number | null } {
  const gradientActive = show_gradient_palette && gradient_end_color != null;
  if (gradientActive) {
    const g = GRADIENTS.findIndex(([s, e]) => sameRgb(color, s) && sameRgb(gradient_end_color, e));
    return { palette: null, gradient: g < 0 ? null : g };
  }
  if (custom_hex != null) return { palette: null, gradient: null };
  const p = PALETTE.findIndex((c) => sameRgb(color, c));
  return { palette: p < 0 ? null : p, gradient: null };
}

interface ColorSwatchProps {
  color: Rgb;
  selected: boolean;
  onclick: () => void;
}

export const ColorSwatch = renderOnChange<ColorSwatchProps>(
  (a, b) => sameRgb(a.color, b.color) && a.selected === b.selected && a.onclick === b.onclick,
  (p) => <button style={swatchStyle(p.color, p.selected)} onClick={() => p.onclick()} />,
);

interface GradientSwatchProps {
  start_color: Rgb;
  end_color: Rgb;
  selected: boolean;
  onclick: () => void;
}

export const GradientSwatch = renderOnChange<GradientSwatchProps>(
  (a, b) =>
    sameRgb(a.start_color, b.start_color) && sameRgb(a.end_color, b.end_color) && a.selected === b.selected && a.onclick === b.onclick,
  (p) => <button style={gradientSwatchStyle(p.start_color, p.end_color, p.selected)} onClick={() => p.onclick()} />,
);

export interface ColorPickerProps {
  color: Rgb;
  custom_hex?: string | null;
  show_gradient_palette?: boolean;
  gradient_end_color?: Rgb | null;
  on_change: (color: Rgb, custom_hex: string | null) => void;
  on_gradient_change?: (pair: GradientPair | null) => void;
  // Told whenever the custom text field starts or stops holding a half-typed colour (and false
  // when the picker goes), so that the owner asks before Escape drops it.
  on_unfinished?: (unfinished: boolean) => void;
}

const ROW = 'display:flex;flex-wrap:wrap;gap:8px;';
const NATIVE_INPUT = 'width:32px;height:32px;padding:0;border:none;background:transparent;cursor:pointer;';
const TEXT_INPUT =
  'flex:1;min-width:80px;padding:5px 8px;font-size:12px;background:rgba(0,0,0,0.2);border:1px solid rgba(255,255,255,0.10);border-radius:6px;color:#f0f0f8;outline:none;';

const noGradient = () => {};

function PickerView(props: ColorPickerProps) {
  const { color, on_change } = props;
  const custom = props.custom_hex ?? null;
  const showGradients = props.show_gradient_palette ?? false;
  const onGradient = props.on_gradient_change ?? noGradient;

  // The text field's own text: typed freely, and replaced by the owner's custom text whenever
  // that property changes (not when the field changes), unless the operator is still typing
  // something else into it.
  const field = useRef(custom ?? '');
  const input = useRef<HTMLInputElement>(null);
  const seenCustom = useRef(custom);
  if (seenCustom.current !== custom) {
    seenCustom.current = custom;
    if (takesOwnerText(field.current, custom, input.current)) field.current = custom ?? '';
  }
  const [, redraw] = useState(0);

  const unfinished = unfinishedHex(field.current);
  const tell = useRef(props.on_unfinished);
  tell.current = props.on_unfinished;
  useLayoutEffect(() => tell.current?.(unfinished), [unfinished]);
  useLayoutEffect(() => () => tell.current?.(false), []);

  const sel = selectedSwatch(color, custom, showGradients, props.gradient_end_color);
  const customPick = (value: string) => {
    const c = parseHexColor(value);
    if (!c) return;
    onGradient(null);
    on_change(c, hexText(c));
  };

  return (
    <div style="display:flex;flex-direction:column;gap:10px;">
      <div style={ROW}>
        {PALETTE.map((c, i) => (
          <ColorSwatch
            key={String(i)}
            color={c}
            selected={sel.palette === i}
            onclick={() => {
              onGradient(null);
              on_change(c, null);
            }}
          />
        ))}
      </div>
      {showGradients ? (
        <div style={ROW}>
          {GRADIENTS.map(([s, e], j) => (
            <GradientSwatch
              key={`g${j}`}
              start_color={s}
              end_color={e}
              selected={sel.gradient === j}
              onclick={() => {
                on_change(s, null);
                onGradient([s, e]);
              }}
            />
          ))}
        </div>
      ) : null}
      <div style="display:flex;align-items:center;gap:8px;">
        <span style="font-size:11px;color:#aeb6c2;">Custom</span>
        <input
          type="color"
          style={NATIVE_INPUT}
          value={custom ?? hexText(color)}
          onInput={(e) => customPick((e.currentTarget as HTMLInputElement).value)}
        />
        <input
          ref={input}
          type="text"
          placeholder="#rrggbb"
          spellcheck={false}
          style={TEXT_INPUT}
          value={field.current}
          onInput={(e) => {
            const value = (e.currentTarget as HTMLInputElement).value;
            field.current = value;
            redraw((n) => n + 1);
            customPick(value);
          }}
          onKeyDown={(e) => e.stopPropagation()}
        />
      </div>
    </div>
  );
}

const samePair = (a: Rgb | null | undefined, b: Rgb | null | undefined) => (a == null && b == null) || sameRgb(a, b);

// Renders again only when a property differs: colours, flags and texts by value, callbacks by
// identity.
export const ColorPicker = renderOnChange<ColorPickerProps>(
  (a, b) =>
    sameRgb(a.color, b.color) &&
    (a.custom_hex ?? null) === (b.custom_hex ?? null) &&
    (a.show_gradient_palette ?? false) === (b.show_gradient_palette ?? false) &&
    samePair(a.gradient_end_color, b.gradient_end_color) &&
    a.on_change === b.on_change &&
    a.on_gradient_change === b.on_gradient_change &&
    a.on_unfinished === b.on_unfinished,
  (p) => <PickerView {...p} />,
);
