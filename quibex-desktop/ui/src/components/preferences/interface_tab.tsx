// Preferences ▸ Interface: orientation, grid layout, button text, menus, window, gang colours,
// time display and input debounce.
import { perform } from '../view_commands';
import { LAYOUT_ROWS, ORIENTATION_ROWS, RESOLUTION_ROWS, parseU16 } from './preferences_logic';
import {
  COLUMN,
  PrefRadioOption,
  ROWS,
  Radios,
  Section,
  StoredRadios,
  StoredSlider,
  StoredSwitch,
  change,
  refreshSession,
  sessionOf,
  type SliderSetting,
  type SwitchSetting,
  type TabProps,
} from './rows';

const LARGE_MENUS: SwitchSetting = { key: 'large_menus', label: 'Large menus', command: 'set_large_menus', mirror: 'large_menus' };
const FULLSCREEN: SwitchSetting = { key: 'always_fullscreen_on_load', label: 'Always open fullscreen', command: 'set_always_fullscreen_on_load' };
const GANG_COLOUR: SwitchSetting = {
  key: 'gang_members_use_gang_color',
  label: 'Gang members use gang colour',
  command: 'set_gang_members_use_gang_color',
  mirror: 'gang_members_use_gang_color',
};
const DEBOUNCE: SliderSetting = {
  key: 'debounce_ms', caption: 'Debounce time', min: 0, max: 500, step: 10, fallback: 0, text: (v) => `${v} ms`, parse: parseU16,
  command: (ms) => ({ name: 'set_debounce_ms', args: { ms } }),
};

export function InterfaceTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  const { call, ui } = props;
  const truncate = (on: boolean) => {
    change(props.prefs, { truncate_button_names: on });
    ui.value = { ...ui.value, truncate_button_names: on };
    void perform(call, 'set_truncate_button_names', { enabled: on });
  };
  return (
    <div style={COLUMN}>
      <Section label="Orientation" hint="Choose whether Quibex should use portrait or landscape grid layouts. Auto detects the monitor orientation at launch.">
        <Radios
          rows={ORIENTATION_ROWS}
          selected={String(p.ui_orientation ?? 'Auto')}
          onpick={async (v) => {
            change(props.prefs, { ui_orientation: v === 'Landscape' || v === 'Portrait' ? v : 'Auto' });
            await perform(call, 'set_ui_orientation', { orientation: v });
            await refreshSession(props, true);
          }}
        />
      </Section>
      <Section label="Grid Layout" hint="Device or template the grid is shaped for. Named custom grids are managed per-project on the Layout tab.">
        <Radios
          rows={LAYOUT_ROWS}
          selected={String(sessionOf(ui).layout ?? '')}
          onpick={async (v) => {
            await perform(call, 'set_layout', { layout: v });
            await refreshSession(props, true);
          }}
        />
      </Section>
      <Section label="Text Display">
        <div style={ROWS}>
          <PrefRadioOption label="Word wrap" subtitle="Button names wrap to multiple lines." selected={p.truncate_button_names !== true} onclick={() => truncate(false)} />
          <PrefRadioOption label="Truncate" subtitle="Button names are truncated to fit on one line." selected={p.truncate_button_names === true} onclick={() => truncate(true)} />
        </div>
      </Section>
      <Section label="Accessibility" hint="Larger text and bigger click targets in popup and dropdown menus, for easier pointing.">
        <div style="margin-top:8px;">
          <StoredSwitch tab={props} setting={LARGE_MENUS} />
        </div>
      </Section>
      <Section label="Window">
        <StoredSwitch tab={props} setting={FULLSCREEN} />
      </Section>
      <Section label="Gangs" hint="When enabled, clips in a gang use the gang colour; when disabled, they keep their own colour.">
        <StoredSwitch tab={props} setting={GANG_COLOUR} />
      </Section>
      <Section label="Time Display Resolution" hint="Choose how precisely TRT and countdowns are shown.">
        <StoredRadios tab={props} rows={RESOLUTION_ROWS} field="time_display_resolution" command={(resolution) => ({ name: 'set_time_display_resolution', args: { resolution } })} />
      </Section>
      <Section label="Input Debounce" hint="Ignore rapid repeat triggers/stops from touch, keyboard, MIDI, OSC and Stream Deck. Set to 0 to disable.">
        <StoredSlider tab={props} setting={DEBOUNCE} />
      </Section>
    </div>
  );
}
