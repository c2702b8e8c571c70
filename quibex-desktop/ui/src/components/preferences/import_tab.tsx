// Preferences ▸ Import: default fades and normalization for new clips, and what happens to audio
// that is not WAV. The fades and the normalization are stored together by one command.
import type { CommandCall } from '../../bridge';
import { CheckRow } from '../../theme';
import { performWith } from '../view_commands';
import { fixed } from '../view_format';
import { NON_WAV_ROWS, NORMALIZATION_ROWS, normalizationMethod, parseF32 } from './preferences_logic';
import { COLUMN, PrefHintText, PrefRadioOption, PrefSectionLabel, ROWS, StoredRadios, StoredSlider, change, type Prefs, type SliderSetting, type TabProps } from './rows';

const importSettings = (next: Prefs): CommandCall => ({
  name: 'set_import_settings',
  args: {
    auto_apply_default_fades: next.auto_apply_default_fades === true,
    default_fade_in_secs: Number(next.default_fade_in_secs ?? 0),
    default_fade_out_secs: Number(next.default_fade_out_secs ?? 0),
    auto_apply_normalization: next.auto_apply_normalization === true,
    normalization_method: normalizationMethod(next.normalization_method),
  },
});

const fade = (key: string, caption: string): SliderSetting => ({
  key, caption, min: 0, max: 10, step: 0.1, fallback: 0, text: (v) => `${fixed(v, 2)}s`, parse: parseF32, command: (_, now) => importSettings(now), testid: `pref-${key}`,
});
const FADES: readonly SliderSetting[] = [fade('default_fade_in_secs', 'Default Fade In'), fade('default_fade_out_secs', 'Default Fade Out')];

export function ImportTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  const set = (patch: Prefs) => {
    change(props.prefs, patch);
    if (props.prefs.value) void performWith(props.call, importSettings(props.prefs.value));
  };
  const fades = p.auto_apply_default_fades === true;
  const norm = p.auto_apply_normalization === true;
  const divider = 'border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;';
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Default Fades For New Clips" />
        <CheckRow label="Apply default fades when adding clips" checked={fades} onchange={(v) => set({ auto_apply_default_fades: v })} />
        <div style={`display:flex;flex-direction:column;gap:12px;margin-top:4px;opacity:${fades ? 1 : 0.4};`}>
          {FADES.map((f) => (
            <StoredSlider key={f.key} tab={props} setting={f} disabled={!fades} />
          ))}
        </div>
        <PrefHintText text="These values are only applied to newly added clips." />
      </div>
      <div style={divider}>
        <PrefSectionLabel text="Audio Normalization For New Clips" />
        <CheckRow label="Auto-normalize clips when adding" checked={norm} onchange={(v) => set({ auto_apply_normalization: v })} />
        <div style={`margin-top:4px;opacity:${norm ? 1 : 0.4};`}>
          <span style="font-size:11px;color:#aeb6c2;">Method</span>
          <div style={ROWS}>
            {NORMALIZATION_ROWS.map((r) => (
              <PrefRadioOption key={r.value} label={r.label} subtitle={r.subtitle} selected={p.normalization_method === r.value} onclick={() => set({ normalization_method: r.value })} />
            ))}
          </div>
        </div>
      </div>
      <div style={divider}>
        <PrefSectionLabel text="Non-WAV Imports" />
        <span style="font-size:11px;color:#aeb6c2;">When importing audio that is not already a WAV file</span>
        <StoredRadios tab={props} rows={NON_WAV_ROWS} field="non_wav_import_action" command={(action) => ({ name: 'set_non_wav_import_action', args: { action } })} />
      </div>
    </div>
  );
}

