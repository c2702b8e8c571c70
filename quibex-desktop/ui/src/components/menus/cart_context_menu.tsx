// The right-click menu of one output of the cart strip: its one row plays the line-up tone on
// that output, or stops it while it plays there; with Shift it plays the short bark instead.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { cartMenuSize } from './context_menu_logic';
import { BOX_LOOK, MenuItem, MenuLayer } from './menu_rows';
import { perform, useCommands } from '../view_commands';
import { outputLetter } from '../view_format';

export interface CartContextMenuProps {
  ui: Signal<UiState>;
  index: number;
  x: number;
  y: number;
}

// The tone plays on this output (the live output list's flag for it).
export function idPlaying(output_views: readonly unknown[], index: number): boolean {
  const view = output_views.find((v) => (v as { index?: unknown })?.index === index) as Record<string, unknown> | undefined;
  return view?.test_tone_active === true || view?.tone_active === true;
}

export function CartContextMenu(props: CartContextMenuProps) {
  const { ui, index } = props;
  const call = useCommands();
  const s = ui.value;
  if (s.lock_out_mode !== 'NoLockOut') return <div />;
  const playing = idPlaying(s.output_views, index);
  const [w, h] = cartMenuSize(s.large_menus);
  const close = () => (ui.value = { ...ui.value, cart_context_menu: null });
  const choose = (e: MouseEvent) => {
    close();
    if (playing) void perform(call, 'stop_test_tone');
    else if (e.shiftKey) void perform(call, 'play_bark', { output: index });
    else void perform(call, 'play_test_tone', { output: index });
  };
  return (
    <MenuLayer
      testid="cart-menu"
      onClose={close}
      at={[props.x, props.y, w, h]}
      style={`z-index:50;display:flex;flex-direction:column;${BOX_LOOK}padding:4px 0;min-width:160px;`}
    >
      <div style="font-size:10px;color:#888;padding:4px 12px;border-bottom:1px solid rgba(255,255,255,0.07);">{`Output ${outputLetter(index)}`}</div>
      <MenuItem
        label={playing ? 'Stop ID' : 'ID Output'}
        icon={playing ? 'stop' : 'volume_up'}
        large={s.large_menus}
        onclick={choose}
      />
    </MenuLayer>
  );
}
