// Preferences ▸ OSC/WebAPI: the two control ports, stored together when "Save Ports" is pressed
// and applied at the next start. What is typed stays in the fields (and is asked about before it
// is dropped) until it is saved; a port out of range says so at once and is never saved.
import { useSignal } from '@preact/signals';
import { NumberField } from '../controls/number_field';
import { quietRead } from '../view_commands';
import { PORT_RANGE, parseU16, rangeProblem } from './preferences_logic';
import { COLUMN, FIELD, PrefHintText, PrefSectionLabel, SMALL_BUTTON, draftOf, setDraft, type Prefs, type TabProps } from './rows';

const PORTS = [
  ['web_api_port', 'Web API Port'],
  ['osc_port', 'OSC Port'],
] as const;

export const PORTS_HINT = 'Save Ports stores both ports; Quibex listens on them from its next start.';

export function PortsTab(props: TabProps) {
  const saved = useSignal(false);
  const error = useSignal<string | null>(null);
  const p = props.prefs.value;
  if (!p) return <div />;
  const stored = (key: string) => String(p[key] ?? '');
  const text = (key: string) => draftOf(props, `port:${key}`) ?? stored(key);
  // Enter in either field is "Save Ports".
  const field = (key: string, caption: string) => (
    <label style="flex:1;display:flex;flex-direction:column;gap:4px;">
      <span style="font-size:12px;color:#f8fafc;">{caption}</span>
      <NumberField
        data-testid={`pref-${key}`}
        min={1}
        max={65535}
        style={FIELD}
        stored={stored(key)}
        typed={draftOf(props, `port:${key}`)}
        range={PORT_RANGE}
        read={parseU16}
        onTyped={(typed) => {
          setDraft(props, `port:${key}`, typed, stored(key));
          saved.value = false;
          error.value = null;
        }}
        onEnter={() => void props.saving(save())}
      />
    </label>
  );
  const save = async () => {
    const now = props.prefs.value;
    if (!now) return;
    // A port out of range is never saved: its warning stays and nothing is sent.
    for (const [key, caption] of PORTS) {
      if (rangeProblem(text(key), PORT_RANGE) !== null) {
        saved.value = false;
        error.value = `${caption} is out of range: nothing was saved.`;
        return;
      }
    }
    const web_api_port = parseU16(text('web_api_port')) ?? Number(now.web_api_port);
    const osc_port = parseU16(text('osc_port')) ?? Number(now.osc_port);
    try {
      await props.call('save_control_ports', { web_api_port, osc_port });
      for (const [key] of PORTS) setDraft(props, `port:${key}`, null);
      const fresh = await quietRead(props.call, 'get_preferences');
      props.prefs.value = fresh && typeof fresh === 'object' ? (fresh as Prefs) : { ...now, web_api_port, osc_port };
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
        <div style="display:flex;gap:10px;margin-top:8px;align-items:flex-start;">
          {PORTS.map(([key, caption]) => field(key, caption))}
        </div>
        <div style="display:flex;gap:10px;margin-top:10px;align-items:center;">
          <button type="button" style={SMALL_BUTTON} onClick={() => void props.saving(save())}>
            Save Ports
          </button>
          {saved.value ? <span style="font-size:12px;color:#86efac;">Saved. Restart Quibex to apply.</span> : null}
        </div>
        {error.value !== null ? (
          <p data-testid="pref-port-error" style="font-size:12px;color:#fca5a5;margin:6px 0 0 0;">
            {error.value}
          </p>
        ) : (
          <PrefHintText text={PORTS_HINT} />
        )}
      </div>
    </div>
  );
}
