// The clip's colour chooser: twelve colours, twelve gradients and a custom colour. It has the
// properties of the shared colour picker, which the dialog takes in its place once that exists.
import { useEffect, useRef, useState } from 'preact/hooks';
import { takesOwnerText, unfinishedHex } from '../controls/color_picker';
import type { Rgb } from './clip_model';
import { keepKeys } from './small';

const PALETTE: Rgb[] = [
  [47, 126, 137],
  [208, 93, 40],
  [26, 26, 26],
  [220, 183, 122],
  [220, 38, 38],
  [22, 163, 74],
  [79, 70, 229],
  [6, 182, 212],
  [236, 72, 153],
  [251, 146, 60],
  [163, 230, 53],
  [124, 58, 237],
];
const GRADIENT_ENDS = [1, 7, 10, 6, 7, 8, 9, 1, 5, 6, 11, 10];
const GRADIENTS: [Rgb, Rgb][] = PALETTE.map((c, i) => [c, PALETTE[GRADIENT_ENDS[i]]]);

const same = (a: Rgb | null | undefined, b: Rgb | null | undefined) => !!a && !!b && a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
const hex2 = (n: number) => n.toString(16).padStart(2, '0');
export const hexOf = (c: Rgb) => `#${hex2(c[0])}${hex2(c[1])}${hex2(c[2])}`;

// "#rrggbb" or "rrggbb" (case free, surrounding blanks allowed) to a colour; null otherwise.
export function parseHexColor(text: string): Rgb | null {
  let t = text.trim();
  if (t.startsWith('#')) t = t.slice(1);
  if (!/^[0-9a-fA-F]{6}$/.test(t)) return null;
  return [parseInt(t.slice(0, 2), 16), parseInt(t.slice(2, 4), 16), parseInt(t.slice(4, 6), 16)];
}

export interface ColorPickerProps {
  color: Rgb;
  custom_hex: string | null;
  show_gradient_palette: boolean;
  gradient_end_color: Rgb | null;
  on_change: (color: Rgb, custom: string | null) => void;
  on_gradient_change: (pair: [Rgb, Rgb] | null) => void;
  // A colour half typed into the custom field: the text the field starts with (one typed before
  // the field went), and where the field tells its text whenever it starts or stops holding one.
  typed?: string | null;
  on_typed?: (text: string | null) => void;
}

export function ColorChoice(p: ColorPickerProps) {
  const [field, setField] = useState(p.typed ?? p.custom_hex ?? '');
  const input = useRef<HTMLInputElement>(null);
  // The owner's custom text replaces the field's when it changes (not when the field appears
  // with a half colour typed before).
  const seen = useRef(p.custom_hex);
  useEffect(() => {
    if (seen.current === p.custom_hex) return;
    seen.current = p.custom_hex;
    setField((f) => (takesOwnerText(f, p.custom_hex, input.current) ? (p.custom_hex ?? '') : f));
  }, [p.custom_hex]);
  const unfinished = unfinishedHex(field) ? field : null;
  useEffect(() => p.on_typed?.(unfinished), [unfinished]);
  const gradientActive = p.show_gradient_palette && p.gradient_end_color !== null;
  const custom = (value: string) => {
    const c = parseHexColor(value);
    if (!c) return;
    p.on_gradient_change(null);
    p.on_change(c, hexOf(c));
  };
  return (
    <div data-testid="color-choice" style="display:flex;flex-direction:column;gap:10px;">
      <div style="display:flex;flex-wrap:wrap;gap:8px;">
        {PALETTE.map((c, i) => {
          const selected = p.custom_hex === null && !gradientActive && same(p.color, c);
          const dark = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2] < 50;
          const border = selected ? '2px solid #fff' : dark ? '1px solid rgba(255,255,255,0.35)' : '1px solid transparent';
          const shadow = selected ? `0 0 8px rgba(${c[0]},${c[1]},${c[2]},0.7)` : 'none';
          return (
            <button
              key={String(i)}
              type="button"
              data-swatch={hexOf(c)}
              aria-pressed={selected}
              style={`width:30px;height:30px;background:rgb(${c[0]},${c[1]},${c[2]});border:${border};border-radius:10px;box-shadow:${shadow};cursor:pointer;flex-shrink:0;`}
              onClick={() => {
                p.on_gradient_change(null);
                p.on_change(c, null);
              }}
            />
          );
        })}
      </div>
      {p.show_gradient_palette ? (
        <div style="display:flex;flex-wrap:wrap;gap:8px;">
          {GRADIENTS.map(([a, b], j) => {
            const selected = gradientActive && same(p.color, a) && same(p.gradient_end_color, b);
            const border = selected ? '2px solid #fff' : '1px solid transparent';
            const shadow = selected ? `0 0 8px rgba(${a[0]},${a[1]},${a[2]},0.5)` : 'none';
            return (
              <button
                key={`g${j}`}
                type="button"
                data-gradient={`${hexOf(a)}-${hexOf(b)}`}
                aria-pressed={selected}
                style={`width:30px;height:30px;border:${border};border-radius:10px;box-shadow:${shadow};cursor:pointer;flex-shrink:0;background:linear-gradient(135deg, rgb(${a[0]},${a[1]},${a[2]}), rgb(${b[0]},${b[1]},${b[2]}));background-size:200% 200%;animation:gradient-bg 4s ease infinite;`}
                onClick={() => {
                  p.on_change(a, null);
                  p.on_gradient_change([a, b]);
                }}
              />
            );
          })}
        </div>
      ) : null}
      <div style="display:flex;align-items:center;gap:8px;">
        <span style="font-size:11px;color:#aeb6c2;">Custom</span>
        <input
          type="color"
          style="width:32px;height:32px;padding:0;border:none;background:transparent;cursor:pointer;"
          value={p.custom_hex ?? hexOf(p.color)}
          onKeyDown={keepKeys}
          onInput={(e) => custom((e.currentTarget as HTMLInputElement).value)}
        />
        <input
          ref={input}
          type="text"
          placeholder="#rrggbb"
          style="flex:1;min-width:80px;padding:5px 8px;font-size:12px;background:rgba(0,0,0,0.2);border:1px solid rgba(255,255,255,0.10);border-radius:6px;color:#f0f0f8;outline:none;"
          value={field}
          onKeyDown={keepKeys}
          onInput={(e) => {
            const v = (e.currentTarget as HTMLInputElement).value;
            setField(v);
            custom(v);
          }}
        />
      </div>
    </div>
  );
}
