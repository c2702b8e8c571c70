// The band of output cells under the grid: what plays on each output, how far it has played,
// the loop phase or playlist position, and whether the line-up tone runs there.
import { Component } from 'preact';
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import {
  cellColour,
  cellTooltip,
  EMPTY_STRIP_STYLE,
  idleText,
  phaseColour,
  phaseText,
  playlistLine,
  playlistTitle,
  progressText,
  stripLayout,
} from './cart_logic';
import { rgb, rgba, sameRecord, sessionView, type CartStatus } from '../view_format';

export function CartStrip(props: { ui_state: Signal<UiState> }) {
  const ui = props.ui_state.value;
  const session = sessionView(ui.session_info);
  const carts = ui.cart_statuses as CartStatus[];
  if (carts.length === 0) return <div data-testid="cart-strip" style={EMPTY_STRIP_STYLE} />;
  const layout = stripLayout(carts.length, session.ui_orientation, session.monitor_is_portrait);
  return (
    <div data-testid="cart-strip" style={layout.style}>
      {carts.map((cart, i) => (
        <CartCell key={cart.letter} cart={cart} ui_state={props.ui_state} index={i} />
      ))}
    </div>
  );
}

export interface CartCellProps {
  cart: CartStatus;
  ui_state: Signal<UiState>;
  index: number;
}

// Redraws only when its output's status, its signal or its position changed.
export class CartCell extends Component<CartCellProps> {
  shouldComponentUpdate(next: CartCellProps) {
    return !(next.ui_state === this.props.ui_state && next.index === this.props.index && sameRecord(next.cart, this.props.cart));
  }

  render() {
    const { cart, ui_state, index } = this.props;
    const resolution = ui_state.peek().time_display_resolution;
    const c = cellColour(cart.letter);
    const p = progressText(cart.elapsed_secs, cart.duration_secs, cart.is_active);
    const background = cart.is_iding ? rgba(c, 0.12) : cart.is_active ? 'rgba(255,255,255,0.06)' : 'rgba(255,255,255,0.025)';
    const border = cart.is_iding ? `1.5px solid ${rgb(c)}` : cart.is_active ? `1px solid ${rgba(c, 0.45)}` : '1px solid rgba(255,255,255,0.07)';
    const badge = cart.is_active
      ? `background:${rgba(c, 0.22)};border:1.5px solid ${rgb(c)};color:${rgb(c)};`
      : 'background:rgba(255,255,255,0.06);border:1.5px solid rgba(255,255,255,0.12);color:rgba(255,255,255,0.35);';
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      ui_state.value = { ...ui_state.value, cart_context_menu: [index, e.clientX, e.clientY] };
    };
    return (
      <div
        data-output={cart.letter}
        title={cellTooltip(cart, resolution)}
        style={`display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:12px;overflow:hidden;position:relative;flex:1;min-width:0;background:${background};border:${border};`}
        onContextMenu={onContextMenu}
      >
        <div
          style={`position:absolute;inset:0;pointer-events:none;background:linear-gradient(to right, ${rgba(c, 0.18)} 0%, ${rgba(c, 0.07)} ${p}%, transparent ${p}%);`}
        />
        {cart.is_iding ? (
          <div
            style={`position:absolute;top:4px;right:4px;z-index:2;width:18px;height:18px;border-radius:50%;display:flex;align-items:center;justify-content:center;background:${rgba(c, 0.25)};color:${rgb(c)};font-size:10px;`}
          >
            <span class="ms ms-outline">volume_up</span>
          </div>
        ) : null}
        <div
          style={`width:26px;height:26px;border-radius:6px;font-size:11px;font-weight:700;display:flex;align-items:center;justify-content:center;flex-shrink:0;z-index:1;${badge}`}
        >
          {cart.letter}
        </div>
        <div style="display:flex;flex-direction:column;flex:1;min-width:0;justify-content:center;gap:2px;z-index:1;">
          <CellLines cart={cart} resolution={resolution} />
        </div>
      </div>
    );
  }
}

const NAME_LINE = 'font-size:12px;font-weight:500;color:#f0f0f8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;text-align:center;';

function CellLines(props: { cart: CartStatus; resolution: number }) {
  const { cart, resolution } = props;
  if (!cart.is_active)
    return <div style="font-size:12px;color:rgba(255,255,255,0.18);text-align:center;">{idleText(cart.description)}</div>;
  if (cart.is_playlist)
    return (
      <>
        <div style={NAME_LINE}>{playlistTitle(cart)}</div>
        <div style="font-size:9px;font-family:'Roboto Mono',monospace;color:rgba(255,255,255,0.45);text-align:center;">
          {playlistLine(cart, resolution)}
        </div>
      </>
    );
  return (
    <>
      <div style={NAME_LINE}>{cart.button_name}</div>
      <div style={`font-size:9px;font-family:'Roboto Mono',monospace;text-align:center;width:100%;color:${phaseColour(cart)};`}>
        {phaseText(cart, resolution)}
      </div>
    </>
  );
}
