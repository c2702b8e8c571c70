// Preferences ▸ Stream Deck: the connection, the deck's page and layout switches, orientation,
// text effect and speed, brightness, clearing the buttons, and the exit logo.
import { useContext } from 'preact/hooks';
import type { Choice } from '../../bridge';
import { PickerContext } from '../dialogs/picker';
import { perform } from '../view_commands';
import { lastPathComponent, parseU16, parseU8, type RadioRow } from './preferences_logic';
import {
  COLUMN,
  PrefHintText,
  PrefRadioOption,
  PrefSectionLabel,
  StoredSlider,
  StoredSwitch,
  store,
  type SliderSetting,
  type SwitchSetting,
  type TabProps,
} from './rows';

const TEXT_EFFECTS: readonly RadioRow<Choice<'set_streamdeck_text_effect', 'effect'>>[] = [
  { value: 'truncate', label: 'Truncate', subtitle: 'Cut text to fit the button label area.' },
  { value: 'scroll', label: 'Scroll', subtitle: 'Continuously scroll names that are 9+ characters.' },
  { value: 'bounce', label: 'Bounce', subtitle: 'Ping-pong text left and right for names that are 9+ characters.' },
];
const DECK_SWITCHES: readonly (SwitchSetting & { hint: string })[] = [
  {
    key: 'streamdeck_latch_pages', label: 'Latch UI page to Stream Deck', command: 'set_streamdeck_latch_pages',
    hint: 'When enabled, the Stream Deck follows the UI page, and turning pages on the deck also moves the UI to the same page.',
  },
  {
    key: 'streamdeck_show_page_turn_buttons', label: 'Show page-turn buttons', command: 'set_streamdeck_show_page_turn_buttons',
    hint: 'Show PREV/NEXT navigation buttons on the Stream Deck. Holding a bottom-corner button still turns the page even when these are hidden.',
  },
  {
    key: 'streamdeck_match_layout_on_connect', label: 'Match GUI layout on connect', command: 'set_streamdeck_match_layout_on_connect',
    hint: 'Switch the GUI layout to match a Stream Deck when one is plugged in.',
  },
];
const ANIMATION_SPEED: SliderSetting = {
  key: 'streamdeck_text_animation_ms', caption: 'Text Animation Speed', min: 120, max: 900, step: 10, fallback: 800, text: (v) => `${v} ms/step`, parse: parseU16,
  command: (ms) => ({ name: 'set_streamdeck_text_animation_ms', args: { ms } }),
};
const BRIGHTNESS: SliderSetting = {
  key: 'streamdeck_brightness', caption: 'Brightness', min: 20, max: 100, step: 1, fallback: 75, text: (v) => `${v}%`, parse: parseU8,
  command: (percent) => ({ name: 'set_streamdeck_brightness', args: { percent } }),
};
const BLOCK = 'border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;';

export function StreamDeckTab(props: TabProps) {
  const { call } = props;
  const picker = useContext(PickerContext);
  const p = props.prefs.value;
  if (!p) return <div />;
  const effect = String(p.streamdeck_text_effect ?? '');
  const logo = (p.streamdeck_exit_logo_path as string | null) ?? null;
  // The root's 3-second status poll keeps this current.
  const on = props.ui.value.streamdeck_connected;
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Connection" />
        <div style="display:flex;align-items:center;gap:12px;border-radius:12px;padding:10px 14px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);">
          <span
            style={`width:10px;height:10px;border-radius:50%;background:${on ? '#22c55e' : '#ef4444'};box-shadow:0 0 6px ${on ? 'rgba(34,197,94,0.7)' : 'rgba(239,68,68,0.7)'};`}
          />
          <span style="font-size:13px;color:#f8fafc;">Status:</span>
          <span style="font-size:13px;font-weight:600;color:#c0c0c8;">{on ? 'Connected' : 'Not connected'}</span>
        </div>
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Settings" />
        <div style="display:flex;flex-direction:column;gap:12px;">
          {DECK_SWITCHES.map((sw) => (
            <div key={sw.key}>
              <StoredSwitch tab={props} setting={sw} />
              <PrefHintText text={sw.hint} />
            </div>
          ))}
          <div style="margin-top:6px;display:flex;flex-direction:column;gap:6px;">
            <PrefSectionLabel text="Orientation" />
            <PrefHintText text="Rotate the Stream Deck image when the device is mounted vertically or upside-down." />
            <select
              style="width:100%;padding:8px 10px;border-radius:8px;border:1px solid rgba(255,255,255,0.12);background:rgba(255,255,255,0.05);color:#f8fafc;font-size:13px;"
              value={String(p.streamdeck_orientation_degrees ?? 0)}
              onChange={(e) => {
                const v = parseU16((e.currentTarget as HTMLSelectElement).value);
                if (v === null) return;
                store(props, 'streamdeck_orientation_degrees', v, { name: 'set_streamdeck_orientation', args: { degrees: v } });
              }}
            >
              {[
                ['0', '0° (landscape)'],
                ['90', '90°'],
                ['180', '180°'],
                ['270', '270°'],
              ].map(([v, t]) => (
                <option key={v} value={v} style="background:#1e1e24;color:#f0f0f8;">
                  {t}
                </option>
              ))}
            </select>
          </div>
          <div style="margin-top:6px;display:flex;flex-direction:column;gap:8px;">
            <PrefSectionLabel text="Text Effect" />
            {TEXT_EFFECTS.map((r) => (
              <PrefRadioOption
                key={r.value}
                label={r.label}
                subtitle={r.subtitle}
                selected={effect === r.value}
                onclick={() => store(props, 'streamdeck_text_effect', r.value, { name: 'set_streamdeck_text_effect', args: { effect: r.value } })}
              />
            ))}
          </div>
          <StoredSlider tab={props} setting={ANIMATION_SPEED} disabled={effect === 'truncate'} />
          <PrefHintText text="Higher values animate more slowly. Applies to Scroll and Bounce." />
          <StoredSlider tab={props} setting={BRIGHTNESS} />
        </div>
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Button Display" />
        <button
          type="button"
          style="display:flex;align-items:center;gap:6px;border-radius:12px;padding:9px 16px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.10);color:#c0c0c8;font-size:13px;font-weight:600;cursor:pointer;"
          onClick={() => void perform(call, 'clear_streamdeck_buttons')}
        >
          <span class="ms ms-outline" style="font-size:18px;">
            close
          </span>
          Clear All Buttons
        </button>
        <PrefHintText text="Clears all button displays on the Stream Deck hardware." />
      </div>
      <div style={BLOCK}>
        <PrefSectionLabel text="Exit Logo" />
        <p style="font-size:11px;color:#aeb6c2;margin:0 0 10px 0;">Displays the default logo when idle — upload a custom image to override.</p>
        <div style="display:flex;gap:12px;align-items:center;">
          <button
            type="button"
            style="display:flex;align-items:center;gap:6px;border-radius:12px;padding:9px 16px;background:rgba(20,184,166,0.12);border:1px solid rgba(20,184,166,0.30);color:#f8fafc;font-size:13px;font-weight:600;cursor:pointer;"
            onClick={async () => {
              const chosen = await picker.pick({ title: 'Choose Logo Image', filterName: 'Images', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'gif'] });
              if (!chosen || chosen.length === 0) return;
              store(props, 'streamdeck_exit_logo_path', chosen[0], { name: 'set_streamdeck_exit_logo', args: { path: chosen[0] } });
            }}
          >
            <span class="ms ms-outline" style="font-size:18px;">
              image
            </span>
            Choose Logo Image…
          </button>
          {logo !== null ? (
            <button
              type="button"
              style="background:none;border:none;color:#aeb6c2;font-size:12px;cursor:pointer;"
              onClick={() => store(props, 'streamdeck_exit_logo_path', null, { name: 'set_streamdeck_exit_logo', args: { path: null } })}
            >
              Clear
            </button>
          ) : null}
        </div>
        {logo === null ? <PrefHintText text="Using default Quibex logo." /> : <p style="font-size:11px;color:#aeb6c2;margin:6px 0 0 0;word-break:break-all;">{`Custom: ${lastPathComponent(logo) ?? 'unknown'}`}</p>}
      </div>
    </div>
  );
}

