// The live output view: one column per output with its letter, loudness, channel meters and
// the instances playing on it; and the small right-click menu of a column (the test tone).
import { Component } from 'preact';
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import {
  cartCardTime,
  cartCardTimeColour,
  channelLabels,
  lufsColour,
  lufsTooltip,
  lufsValue,
  menuPosition,
  meterCover,
  outputGridColumns,
  outputMenuSizes,
  progressText,
} from './cart_logic';
import { EscapeLayer } from '../dialogs/layers';
import { perform, useCommands } from '../view_commands';
import { outputColour, rgb, rgba, sameRecord, type CartStatus, type OutputView } from '../view_format';

// An output record of the snapshot in the view's terms: the program names the levels
// "channel_peaks" and the tone flag "test_tone_active", and sends no loudness as null.
export function outputViewOf(raw: unknown): OutputView {
  const r = (raw ?? {}) as Record<string, unknown>;
  const num = (v: unknown, fallback: number) => (typeof v === 'number' ? v : fallback);
  const levels = (Array.isArray(r.levels) ? r.levels : Array.isArray(r.channel_peaks) ? r.channel_peaks : []) as number[];
  return {
    letter: typeof r.letter === 'string' ? r.letter : '',
    levels,
    carts: (Array.isArray(r.carts) ? r.carts : []) as CartStatus[],
    index: num(r.index, 0),
    peak: num(r.peak, 0),
    momentary_lufs: num(r.momentary_lufs, -Infinity),
    integrated_lufs: num(r.integrated_lufs, -Infinity),
    tone_active: r.tone_active === true || r.test_tone_active === true,
  };
}

export function LiveOutputView(props: { ui_state: Signal<UiState> }) {
  const { ui_state } = props;
  const outputs = ui_state.value.output_views.map(outputViewOf);
  const grid = outputGridColumns(outputs.length);
  return (
    <div data-testid="live-output-view" style="display:flex;flex-direction:column;flex:1;min-height:0;background:#111113;overflow:hidden;">
      <div style="height:48px;padding:0 16px;display:flex;align-items:center;justify-content:space-between;border-bottom:1px solid rgba(255,255,255,0.08);flex-shrink:0;">
        <div style="display:flex;align-items:center;gap:10px;">
          <span class="ms" style="font-size:20px;color:#2dd4bf;">
            dashboard
          </span>
          <span style="font-size:15px;font-weight:600;color:#f0f0f2;">Live Output View</span>
        </div>
        <button
          type="button"
          style="height:32px;padding:0 12px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#c0c0c8;font-size:12px;font-weight:500;display:flex;align-items:center;gap:6px;cursor:pointer;"
          onClick={() => (ui_state.value = { ...ui_state.value, show_live_output: false })}
        >
          <span class="ms ms-outline" style="font-size:16px;">
            close
          </span>
          Close
        </button>
      </div>
      <div
        data-role="output-grid"
        style={`flex:1;min-height:0;display:grid;grid-template-columns:repeat(${grid.cols}, minmax(0, 1fr));grid-template-rows:repeat(${grid.rows}, minmax(0, 1fr));gap:12px;padding:12px;overflow:hidden;`}
      >
        {outputs.map((o) => (
          <OutputColumn key={o.letter} output={o} ui_state={ui_state} />
        ))}
      </div>
    </div>
  );
}

interface OutputColumnProps {
  output: OutputView;
  ui_state: Signal<UiState>;
}

export class OutputColumn extends Component<OutputColumnProps> {
  shouldComponentUpdate(next: OutputColumnProps) {
    return !(next.ui_state === this.props.ui_state && sameRecord(next.output, this.props.output));
  }

  render() {
    const { output, ui_state } = this.props;
    const c = outputColour(output.letter);
    const labels = channelLabels(output.levels.length);
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      ui_state.value = { ...ui_state.value, output_context_menu: [output.index, e.clientX, e.clientY] };
    };
    return (
      <div
        data-output={output.letter}
        style="display:flex;flex-direction:column;min-width:0;height:100%;background:#141416;border:1px solid rgba(255,255,255,0.07);border-radius:12px;overflow:hidden;"
        onContextMenu={onContextMenu}
      >
        <div style="height:25%;min-height:110px;flex-shrink:0;display:flex;gap:10px;padding:12px;border-bottom:1px solid rgba(255,255,255,0.06);">
          <div style="width:60px;flex-shrink:0;display:flex;flex-direction:column;align-items:center;gap:6px;">
            <div
              data-role="output-letter"
              style={`width:100%;height:44px;border-radius:8px;font-size:16px;font-weight:700;display:flex;align-items:center;justify-content:center;flex-shrink:0;background:${rgba(c, 0.18)};border:1.5px solid ${rgba(c, 0.45)};color:${rgb(c)};`}
            >
              {output.letter}
            </div>
            <div style="width:100%;">
              <LufsPill momentary={output.momentary_lufs} integrated={output.integrated_lufs} />
            </div>
          </div>
          <div style="display:flex;flex:1;min-width:0;align-items:center;justify-content:space-evenly;gap:4px;">
            {output.levels.map((level, i) => (
              <VerticalMeter key={String(i)} label={labels[i]} level={level} />
            ))}
          </div>
        </div>
        <div style="display:flex;flex-direction:column;flex:1;min-height:0;gap:8px;padding:12px;overflow-y:auto;">
          {output.carts.length > 0 ? (
            output.carts.map((cart) => <CartCard key={`${cart.button_index ?? 0}-${cart.button_name}`} cart={cart} />)
          ) : (
            <div style="display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px;flex:1;">
              <span class="ms ms-outline" style="font-size:28px;color:rgba(255,255,255,0.12);">
                output
              </span>
              <span style="font-size:12px;font-weight:500;color:rgba(255,255,255,0.25);">{`Output ${output.letter} idle`}</span>
            </div>
          )}
        </div>
      </div>
    );
  }
}

export function VerticalMeter(props: { label: string; level: number }) {
  return (
    <div style="display:flex;flex-direction:column;align-items:center;gap:4px;height:100%;flex:0 1 22px;min-width:10px;">
      <div style="flex:1;width:100%;border-radius:4px;position:relative;overflow:hidden;background:linear-gradient(to top, rgba(34,197,94,0.18) 0%, rgba(34,197,94,0.18) 70%, rgba(245,158,11,0.18) 70%, rgba(245,158,11,0.18) 90%, rgba(239,68,68,0.18) 90%, rgba(239,68,68,0.18) 100%);">
        <div
          style={`position:absolute;inset:0;background:linear-gradient(to top, #22c55e 0%, #22c55e 70%, #f59e0b 70%, #f59e0b 90%, #ef4444 90%, #ef4444 100%);clip-path:inset(${meterCover(props.level)}% 0 0 0);transition:clip-path 0.08s linear;`}
        />
      </div>
      <span data-role="meter-label" style="font-size:11px;font-weight:700;line-height:1;color:rgba(255,255,255,0.72);">{props.label}</span>
    </div>
  );
}

export function LufsPill(props: { momentary: number | null; integrated: number | null }) {
  const k = lufsColour(props.integrated);
  return (
    <span
      data-role="lufs"
      title={lufsTooltip(props.momentary, props.integrated)}
      style={`display:flex;flex-direction:column;width:100%;box-sizing:border-box;font-family:'Roboto Mono',monospace;letter-spacing:-0.03em;text-align:center;padding:3px 0;border-radius:8px;background:${k}20;border:1px solid ${k};white-space:nowrap;overflow:hidden;`}
    >
      <span style={`font-size:11px;font-weight:500;color:${k};opacity:0.8;line-height:1.25;`}>{`M ${lufsValue(props.momentary)}`}</span>
      <span style={`font-size:11px;font-weight:700;color:${k};line-height:1.25;`}>{`I ${lufsValue(props.integrated)}`}</span>
    </span>
  );
}

const BADGE = 'font-size:10px;font-weight:600;padding:1px 5px;border-radius:999px;';

export function CartCard(props: { cart: CartStatus }) {
  const { cart } = props;
  const c = cart.color;
  const p = progressText(cart.elapsed_secs, cart.duration_secs);
  return (
    <div
      style={`position:relative;display:flex;flex-direction:column;gap:6px;padding:10px;border-radius:10px;background:rgba(255,255,255,0.04);overflow:hidden;border:${rgba(c, 0.45)};`}
    >
      <div
        style={`position:absolute;inset:0;pointer-events:none;background:linear-gradient(to right, ${rgba(c, 0.15)} 0%, ${rgba(c, 0.15)} ${p}%, transparent ${p}%);`}
      />
      <div style="display:flex;align-items:center;gap:8px;position:relative;">
        <div style="display:flex;flex-direction:column;flex:1;min-width:0;gap:1px;">
          <span style="font-size:13px;font-weight:600;color:#f0f0f2;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">{cart.button_name}</span>
          {cart.is_playlist && cart.playlist_name != null ? (
            <span style="font-size:10px;color:rgba(255,255,255,0.45);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">{cart.playlist_name}</span>
          ) : null}
        </div>
        {cart.stack_count >= 2 ? (
          <span style="height:20px;padding:0 7px;display:flex;align-items:center;border-radius:999px;background:rgba(0,0,0,0.35);border:1px solid rgba(255,255,255,0.10);color:#f0f0f2;font-size:10px;font-weight:700;flex-shrink:0;">
            {`+${cart.stack_count - 1}`}
          </span>
        ) : null}
      </div>
      <div style="display:flex;align-items:center;justify-content:space-between;gap:8px;position:relative;">
        <div style={`display:flex;gap:6px;font-family:'Roboto Mono',monospace;font-size:11px;color:${cartCardTimeColour(cart)};`}>
          <span>{cartCardTime(cart)}</span>
          {cart.in_loop ? <span style={`${BADGE}color:#2dd4bf;background:rgba(45,212,191,0.15);`}>LOOP</span> : null}
          {cart.is_paused ? <span style={`${BADGE}color:#facc15;background:rgba(250,204,21,0.15);`}>PAUSED</span> : null}
          {cart.is_warning ? <span style={`${BADGE}color:#d05d28;background:rgba(208,93,40,0.15);`}>WARN</span> : null}
        </div>
        {cart.is_iding ? (
          <span class="ms ms-outline" style={`font-size:14px;color:${rgb(c)};`}>
            volume_up
          </span>
        ) : null}
      </div>
    </div>
  );
}

export interface OutputContextMenuProps {
  ui_state: Signal<UiState>;
  output_index: number;
  x: number;
  y: number;
}

export function toneLabel(outputs: readonly OutputView[], index: number): string {
  return outputs.find((o) => o.index === index)?.tone_active ? 'Stop Test Tone' : 'Start Test Tone';
}

export function OutputContextMenu(props: OutputContextMenuProps) {
  const { ui_state, output_index, x, y } = props;
  const call = useCommands();
  const ui = ui_state.value;
  const size = outputMenuSizes(ui.large_menus);
  const label = toneLabel(ui.output_views.map(outputViewOf), output_index);
  const close = () => (ui_state.value = { ...ui_state.value, output_context_menu: null });
  return (
    <>
      <EscapeLayer onClose={close} />
      <div data-testid="output-menu-backdrop" style="position:fixed;inset:0;z-index:49;background:transparent;" onClick={close} />
      <div
        data-testid="output-context-menu"
        style={`position:fixed;${menuPosition(x, y, size.w, size.h)}z-index:50;min-width:160px;background:#1a1a1e;border:1px solid rgba(255,255,255,0.10);border-radius:8px;box-shadow:0 8px 32px rgba(0,0,0,0.60);padding:4px 0;`}
        onClick={(e) => e.stopPropagation()}
      >
        <div
          style={`display:flex;align-items:center;gap:8px;padding:${size.padding};font-size:${size.font};font-weight:500;color:#c0c0c0;cursor:pointer;`}
          onClick={() => {
            close();
            void perform(call, 'toggle_test_tone', { output: output_index });
          }}
        >
          <span class="ms ms-outline" style={`font-size:${size.icon};opacity:0.7;`}>
            volume_up
          </span>
          {label}
        </div>
      </div>
    </>
  );
}
