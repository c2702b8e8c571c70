// The in-window menu bar: seven titles, each opening a dropdown panel whose rows hand their
// label to the menu's selection handler. Mouse only; one menu open at a time.
import { useSignal, type Signal } from '@preact/signals';
import { useContext, useEffect } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { SAVED_NOTE, showNote } from '../../page_notes';
import { commandsOf, performWith, quietRead } from '../view_commands';
import type { UiState } from '../../ui_state';
import { useSteadyState } from '../../steady_state';
import { HEADER_BOTTOM, HEADER_TOP, lockOutActive, readSession } from '../header/header_logic';
import { EscapeLayer } from '../dialogs/layers';
import { BANNERS_HEIGHT } from '../window/banners';
import { exportPack, pickPackToImport } from '../packs/pack_dialogs';
import { pickSpotonPackage } from '../packs/spoton_import_modal';
import { PickerContext, type Picker } from '../dialogs/picker';
import { MENUS, chooseMenuRow, dropdownSizes, menuItems, type DropdownItem, type MenuChoice, type MenuId } from './menu_logic';

export interface MenuBarProps {
  ui_state: Signal<UiState>;
  show_about: Signal<boolean>;
  bridge: Bridge;
}

// Carries out a chosen row: the UI-state write, the About flag, the commands in order (a
// refusal is shown in the page's notes, a save is confirmed there; the refreshed lists are
// written as they arrive), then the task, which writes the then-current UI state when it ends.
export async function runMenuChoice(
  c: MenuChoice,
  ui: Signal<UiState>,
  show_about: Signal<boolean>,
  bridge: Bridge,
  picker: Picker = { headless: false, pick: async () => null },
) {
  const write = (patch: Partial<UiState>) => {
    ui.value = { ...ui.value, ...patch };
  };
  if (c.patch) write(c.patch);
  if (c.showAbout) show_about.value = true;
  for (const cmd of c.commands) {
    const view = cmd.name === 'get_buttons' ? 'buttons' : cmd.name === 'get_session_info' ? 'session_info' : null;
    const before = view === null ? undefined : ui.value[view];
    const result = await performWith(commandsOf(bridge), cmd);
    if (cmd.name === 'save_session' && result !== undefined) showNote('done', SAVED_NOTE);
    // A read overtaken by a newer copy on its way is dropped (see readView).
    if (view !== null && ui.value[view] !== before) continue;
    if (cmd.name === 'get_buttons' && Array.isArray(result)) write({ buttons: result });
    else if (cmd.name === 'get_session_info' && result !== undefined) write({ session_info: result });
  }
  if (c.task === 'ask_clear_all') {
    const n = await quietRead(commandsOf(bridge), 'count_filled_slots');
    if (typeof n === 'number') write({ clear_all_confirm: n });
  } else if (c.task === 'export_pack') await exportPack(ui, bridge, picker);
  else if (c.task === 'import_pack') await pickPackToImport(ui, bridge, picker);
  else if (c.task === 'import_spoton') await pickSpotonPackage(ui, bridge, picker);
}

export function MenuBar(props: MenuBarProps) {
  const open_menu = useSignal<MenuId | null>(null);
  const picker = useContext(PickerContext);
  const s = useSteadyState(props.ui_state);
  const lockedOut = lockOutActive(s.lock_out_mode);
  const session = readSession(s.session_info);
  const custom = session.custom_layouts;
  const open = open_menu.value;

  const select = (menu: MenuId) => (label: string) => {
    open_menu.value = null;
    const choice = chooseMenuRow(menu, label, props.ui_state.peek(), lockedOut, custom);
    void runMenuChoice(choice, props.ui_state, props.show_about, props.bridge, picker);
  };

  // The header lies above the bar's usual stacking order; an open menu is lifted over it so that
  // its rows can be reached, and its backdrop leaves the header's band and the banners' band
  // below it free: Stop All, the clock, the lock-out and a banner's buttons act with a menu open
  // (the click there closes the menu too).
  const z = open !== null ? 960 : 300;
  useEffect(() => {
    if (open === null) return;
    const onDown = (e: MouseEvent) => {
      if (e.target instanceof Element && e.target.closest('[data-testid="header"], [data-testid="banners"]')) open_menu.value = null;
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [open !== null]);
  return (
    <div
      data-testid="menu-bar"
      style={`display:flex;flex-direction:row;align-items:center;height:28px;background:#111113;border-bottom:1px solid rgba(255,255,255,0.07);flex-shrink:0;position:relative;z-index:${z};`}
    >
      {open !== null ? (
        <>
          <div style={`position:fixed;left:0;right:0;top:0;height:${HEADER_TOP};z-index:99;`} onClick={() => (open_menu.value = null)} />
          <div data-testid="menu-backdrop" style={`position:fixed;left:0;right:0;bottom:0;top:calc(${HEADER_BOTTOM} + ${BANNERS_HEIGHT});z-index:99;`} onClick={() => (open_menu.value = null)}>
            <EscapeLayer onClose={() => (open_menu.value = null)} />
          </div>
        </>
      ) : null}
      {MENUS.map((m) => (
        <div key={m.id} style="position:relative;display:inline-block;">
          <MenuButton label={m.title} id={m.id} open_menu={open_menu} />
          {open === m.id ? (
            <Dropdown
              items={menuItems(m.id, session.layout, custom, session.active_custom_layout)}
              large={s.large_menus}
              onselect={select(m.id)}
            />
          ) : null}
        </div>
      ))}
    </div>
  );
}

export interface MenuButtonProps {
  label: string;
  id: MenuId;
  open_menu: Signal<MenuId | null>;
}

export function MenuButton(props: MenuButtonProps) {
  const isOpen = props.open_menu.value === props.id;
  return (
    <div style="display:inline-block;">
      <div
        role="button"
        data-menu={props.id}
        style={`padding:4px 10px;font-size:12px;font-weight:500;color:#b0b0b8;cursor:pointer;border-radius:4px;background:${isOpen ? 'rgba(255,255,255,0.09)' : 'transparent'};`}
        onClick={() => (props.open_menu.value = isOpen ? null : props.id)}
      >
        {props.label}
      </div>
    </div>
  );
}

export interface DropdownProps {
  items: DropdownItem[];
  large: boolean;
  onselect: (label: string) => void;
}

export function Dropdown(props: DropdownProps) {
  const size = dropdownSizes(props.large);
  const row = `display:flex;align-items:center;gap:8px;padding:${size.padding};font-size:${size.font};font-weight:500;cursor:pointer;`;
  return (
    <div
      data-testid="menu-dropdown"
      role="menu"
      style="position:absolute;top:100%;left:0;z-index:1000;min-width:210px;background:#1a1a1e;border:1px solid rgba(255,255,255,0.10);border-radius:8px;box-shadow:0 8px 32px rgba(0,0,0,0.60);padding:4px 0;"
      onClick={(e) => e.stopPropagation()}
    >
      {props.items.map((item, i) => {
        if (item.kind === 'Separator') return <div key={i} style="height:1px;background:rgba(255,255,255,0.07);margin:3px 8px;" />;
        if (item.kind === 'Check')
          return (
            <div key={i} role="menuitemcheckbox" aria-checked={item.checked} style={`${row}color:#c0c0c0;`} onClick={() => props.onselect(item.label)}>
              <div style="width:14px;display:flex;align-items:center;justify-content:center;">
                {item.checked ? (
                  <span class="ms" aria-hidden="true" style="font-size:13px;color:#2f7e89;">
                    check
                  </span>
                ) : null}
              </div>
              {item.label}
            </div>
          );
        return (
          <div
            key={i}
            role="menuitem"
            style={`${row}color:${item.danger ? '#f87171' : '#c0c0c0'};`}
            onClick={() => props.onselect(item.label)}
          >
            {item.icon ? (
              <span class="ms ms-outline" aria-hidden="true" style={`font-size:${size.icon};opacity:0.7;`}>
                {item.icon}
              </span>
            ) : null}
            {item.label}
          </div>
        );
      })}
    </div>
  );
}
