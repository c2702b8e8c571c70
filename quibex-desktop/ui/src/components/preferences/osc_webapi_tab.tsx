// Preferences ▸ OSC/WebAPI: the two control ports, stored together when "Save Ports" is pressed
// and applied at the next start.
import { useSignal } from '@preact/signals';
import { Field } from '../controls/text_field';
import { quietRead } from '../view_commands';
import { parseU16 } from './preferences_logic';
import { COLUMN, FIELD, PrefHintText, PrefSectionLabel, SMALL_BUTTON, change, type Prefs, type TabProps } from './rows';

export function PortsTab(props: TabProps) {
  const saved = useSignal(false);
  const error = useSignal<string | null>(null);
  const p = props.prefs.value;
  if (!p) return <div />;
  const field = (key: string, caption: string) => (
    <label style="flex:1;display:flex;flex-direction:column;gap:4px;">
      <span style="font-size:12px;color:#f8fafc;">{caption}</span>
      <Field
        type="number"
        data-testid={`pref-${key}`}
        min={1}
        max={65535}
        style={FIELD}
        value={String(p[key] ?? '')}
        onInput={(e) => {
          const v = parseU16((e.currentTarget as HTMLInputElement).value);
          if (v === null) return;
          change(props.prefs, { [key]: v });
          saved.value = false;
          error.value = null;
        }}
      />
    </label>
  );
  const save = async () => {
    const now = props.prefs.value;
    if (!now) return;
    try {
      await props.call('save_control_ports', { web_api_port: Number(now.web_api_port), osc_port: Number(now.osc_port) });
      const fresh = await quietRead(props.call, 'get_preferences');
      if (fresh && typeof fresh === 'object') props.prefs.value = fresh as Prefs;
      error.value = null;
      saved.value = true;
    } catch (e) {
      saved.value = false;
      error.value = e instanceof Error ? e.message : String(e);
    }
  };
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="External Control Ports" />
        <PrefHintText text="Configure local ports for Web API and OSC. Ports must be different. Default values are Web API 8000 and OSC 9000." />
        <div style="display:flex;gap:10px;margin-top:8px;">
          {field('web_api_port', 'Web API Port')}
          {field('osc_port', 'OSC Port')}
        </div>
        <div style="display:flex;gap:10px;margin-top:10px;align-items:center;">
          <button type="button" style={SMALL_BUTTON} onClick={() => void save()}>
            Save Ports
          </button>
          {saved.value ? <span style="font-size:12px;color:#86efac;">Saved. Restart Quibex to apply.</span> : null}
        </div>
        {error.value !== null ? (
          <p data-testid="pref-port-error" style="font-size:12px;color:#fca5a5;margin:6px 0 0 0;">
            {error.value}
          </p>
        ) : (
          <PrefHintText text="Port changes are saved immediately and applied on next app launch." />
        )}
      </div>
    </div>
  );
}

