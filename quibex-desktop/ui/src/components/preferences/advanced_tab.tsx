// Preferences ▸ Advanced: the audit log's retention and the audio buffer.
import { NumberField } from '../controls/number_field';
import { BUFFER_ROWS, RETENTION_RANGE, parseU64 } from './preferences_logic';
import { COLUMN, FIELD, PrefHintText, PrefRadioOption, PrefSectionLabel, ROWS, draftOf, setDraft, store, type TabProps } from './rows';

export function AdvancedTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  // The limit is stored on Enter or when the field lets go; a limit out of range stays typed,
  // with its warning, and is never stored.
  const stored = String(p.audit_retention_limit ?? '');
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Audit Log" />
        <PrefHintText text="Maximum number of audit log entries kept per project (100–100,000). Oldest entries are dropped first." />
        <div style="display:flex;gap:10px;margin-top:8px;align-items:center;flex-wrap:wrap;">
          <span style="font-size:12px;color:#f8fafc;">Retention limit</span>
          <NumberField
            data-testid="pref-audit_retention_limit"
            min={100}
            max={100000}
            step={100}
            style={`${FIELD}width:120px;`}
            stored={stored}
            typed={draftOf(props, 'audit_retention_limit')}
            range={RETENTION_RANGE}
            read={parseU64}
            held={props.held}
            onTyped={(text) => setDraft(props, 'audit_retention_limit', text, stored)}
            onCommit={(limit) => store(props, 'audit_retention_limit', limit, { name: 'set_audit_retention_limit', args: { limit } })}
          />
        </div>
      </div>
      <div style="border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;">
        <PrefSectionLabel text="Audio Buffer" />
        <PrefHintText text="Larger buffers prevent glitches when the output device is busy or shared with other software, at the cost of higher latency. Applies immediately; playback stops briefly. Ignored for JACK (server-controlled)." />
        <div style={ROWS}>
          {BUFFER_ROWS.map((r) => (
            <PrefRadioOption
              key={r.value}
              label={r.label}
              subtitle={r.subtitle}
              selected={Number(p.audio_buffer_ms ?? 0) === Number(r.value)}
              onclick={() => store(props, 'audio_buffer_ms', Number(r.value), { name: 'set_audio_buffer_ms', args: { ms: Number(r.value) } })}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

