// The small presentational pieces of the clip settings dialog: navigation entries, choice
// pills, headings, labels and hints, and the option lists built from the dialog's working copy.
import type { JSX } from 'preact';
import type { LoopBlock, PlaybackMarker } from './clip_model';
import { loopName, markerName } from './clip_model';
import { fixed } from '../view_format';

export function ClipNavItem(props: { label: string; icon: string; badge?: string | null; selected: boolean; onclick: (e: MouseEvent) => void }) {
  const bg = props.selected ? 'rgba(20,184,166,0.14)' : 'rgba(255,255,255,0.03)';
  const border = props.selected ? '1px solid rgba(20,184,166,0.36)' : '1px solid rgba(255,255,255,0.08)';
  const fg = props.selected ? '#2dd4bf' : '#d0d0d8';
  return (
    <button
      type="button"
      data-tab-label={props.label}
      aria-pressed={props.selected}
      style={`width:100%;display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:10px;background:${bg};border:${border};cursor:pointer;text-align:left;`}
      onClick={(e) => props.onclick(e as unknown as MouseEvent)}
    >
      <span class="ms ms-outline" style={`font-size:16px;color:${fg};`}>
        {props.icon}
      </span>
      <span style={`font-size:12px;font-weight:600;color:${fg};flex:1;`}>{props.label}</span>
      {props.badge !== undefined && props.badge !== null ? (
        <span style="font-size:10px;font-weight:700;color:#f59e0b;background:rgba(245,158,11,0.14);border:1px solid rgba(245,158,11,0.35);border-radius:999px;padding:2px 7px;">
          {props.badge}
        </span>
      ) : null}
    </button>
  );
}

export function CartOption(props: { label: string; selected: boolean; onclick: () => void }) {
  const bg = props.selected ? 'rgba(20,184,166,0.20)' : 'rgba(255,255,255,0.05)';
  const border = props.selected ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.08)';
  const fg = props.selected ? '#2dd4bf' : '#808088';
  return (
    <button
      type="button"
      aria-pressed={props.selected}
      style={`padding:5px 12px;font-size:12px;font-weight:500;background:${bg};border:${border};border-radius:8px;color:${fg};cursor:pointer;`}
      onClick={() => props.onclick()}
    >
      {props.label}
    </button>
  );
}

export const SectionLabel = (props: { text: string }) => (
  <p style="font-size:12px;font-weight:700;color:#f8fafc;letter-spacing:0.06em;margin:0 0 4px 0;">{props.text}</p>
);

export const FieldLabel = (props: { text: string }) => (
  <span style="font-size:11px;font-weight:600;color:#606068;letter-spacing:0.06em;">{props.text}</span>
);

export const HintText = (props: { text: string }) => <p style="font-size:11px;color:#aeb6c2;line-height:1.4;margin:4px 0 0 0;">{props.text}</p>;

// ---- option lists ------------------------------------------------------------------------------------

export const OPTION_STYLE = 'background:#1e1e24;color:#f0f0f8;';

export const Option = (props: { value: string; selected: boolean; children: string }) => (
  <option value={props.value} selected={props.selected} style={OPTION_STYLE}>
    {props.children}
  </option>
);

// "A" for output 0 up to "L" for 11.
export const outputLetterText = (n: number) => String.fromCharCode(65 + n);

// The largest slot number used on this output by the page's slots (both without an output
// count as the same output); null when there is none.
export function highestOutputSlot(buttons: readonly { output_letter: number | null; output_number: number | null }[], letter: number | null): number | null {
  let best: number | null = null;
  for (const b of buttons) {
    if ((b.output_letter ?? null) !== letter || b.output_number === null || b.output_number === undefined) continue;
    best = best === null ? b.output_number : Math.max(best, b.output_number);
  }
  return best;
}

// How many numbers the "Slot:" select offers.
export function slotOptionCount(working: number | null, highest: number | null): number {
  return Math.max(working ?? 1, highest === null ? 1 : highest + 1);
}

export function slotOptions(count: number, working: number | null): JSX.Element[] {
  const out: JSX.Element[] = [];
  for (let n = 1; n <= Math.max(count, 1); n++)
    out.push(
      <Option key={String(n)} value={String(n)} selected={working === n}>
        {String(n)}
      </Option>,
    );
  return out;
}

export const jumpMarkerChoices = (markers: readonly PlaybackMarker[]): [string, string][] =>
  markers.filter((m) => m.kind === 'jump').map((m) => [m.id, markerName(m)]);

export function exitMarkerOptions(markers: readonly PlaybackMarker[], target: string | null): JSX.Element[] {
  return markers
    .filter((m) => m.kind === 'jump')
    .map((m) => (
      <Option key={m.id} value={m.id} selected={m.id === target}>
        {markerName(m)}
      </Option>
    ));
}

export function exitLoopOptions(loops: readonly LoopBlock[], editing: string, target: string | null): JSX.Element[] {
  return loops
    .filter((l) => l.id !== editing)
    .map((l) => (
      <Option key={l.id} value={l.id} selected={l.id === target}>
        {loopName(l.id)}
      </Option>
    ));
}

export function skipTargetOptions(markers: readonly PlaybackMarker[], target: string | null): JSX.Element[] {
  return exitMarkerOptions(markers, target);
}

// The stripes of loops and skips over the waveform: (left %, right %, fill and border).
export function regionBands(list: readonly (readonly [string, string, string, string])[]): JSX.Element[] {
  return list.map(([key, left, width, look]) => (
    <div key={key} data-band={key} style={`position:absolute;top:0;bottom:0;left:${left}%;width:${width}%;${look}pointer-events:none;`} />
  ));
}

// A marker's line and its label chip.
export function markerFlag(key: string, colour: string, percent: string, label: string): JSX.Element[] {
  return [
    <div
      key={`${key}-line`}
      style={`position:absolute;top:0;bottom:0;left:calc(${percent}% - 1px);width:2px;background:${colour};box-shadow:0 0 0 1px rgba(0,0,0,0.35);pointer-events:none;`}
    />,
    <div
      key={`${key}-label`}
      data-marker-flag={key}
      style={`position:absolute;top:2px;left:calc(${percent}% + 3px);padding:1px 4px;font-size:9px;font-weight:700;border-radius:3px;background:${colour};color:#0f0f14;pointer-events:none;white-space:nowrap;`}
    >
      {label}
    </div>,
  ];
}

// The cards of the jump markers with their remove buttons.
export function jumpMarkerCards(markers: readonly PlaybackMarker[], onRemove: (id: string) => void): JSX.Element[] {
  return markers
    .filter((m) => m.kind === 'jump')
    .map((m) => (
      <div
        key={m.id}
        data-marker-row={m.id}
        style="padding:8px 28px 8px 10px;border-radius:8px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:2px;position:relative;"
      >
        <span style="font-size:11px;font-weight:600;color:#f0f0f8;">{markerName(m)}</span>
        <span style="font-size:10px;color:#9090a8;">{`${fixed(m.position_secs, 2)}s`}</span>
        <button
          type="button"
          title="Remove marker"
          style="position:absolute;top:6px;right:6px;width:18px;height:18px;display:flex;align-items:center;justify-content:center;padding:0;background:none;border:none;cursor:pointer;color:#606068;"
          onClick={(e) => {
            e.stopPropagation();
            onRemove(m.id);
          }}
        >
          <span class="ms ms-outline" style="font-size:14px;">
            close
          </span>
        </button>
      </div>
    ));
}

// Keeps a field's key events to itself, so that typing never reaches the dialog's keys or the
// window's shortcuts (Escape still closes: the dialog stack listens before it).
export const keepKeys = (e: KeyboardEvent) => e.stopPropagation();
