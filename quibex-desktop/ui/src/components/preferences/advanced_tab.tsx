// Preferences ▸ Advanced: the audit log's retention and the audio buffer.
import { Field } from '../controls/text_field';
import { BUFFER_ROWS, RETENTION_RANGE, parseU64, rangeProblem } from './preferences_logic';
import { COLUMN, FIELD, PrefHintText, PrefRadioOption, PrefSectionLabel, ROWS, RangeWarning, WARN_BORDER, draftOf, setDraft, store, type TabProps } from './rows';

export function AdvancedTab(props: TabProps) {
  const p = props.prefs.value;
  if (!p) return <div />;
  // The limit is stored on Enter or when the field lets go; a limit out of range stays typed,
  // with its warning, and is never stored.
  const stored = String(p.audit_retention_limit ?? '');
  const typed = draftOf(props, 'audit_retention_limit');
  const problem = typed === undefined ? null : rangeProblem(typed, RETENTION_RANGE);
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Audit Log" />
        <PrefHintText text="Maximum number of audit log entries kept per project (100–100,000). Oldest entries are dropped first." />
        <div style="display:flex;gap:10px;margin-top:8px;align-items:center;flex-wrap:wrap;">
          <span style="font-size:12px;color:#f8fafc;">Retention limit</span>
          <Field
            type="number"
            data-testid="pref-audit_retention_limit"
            min={100}
            max={100000}
            step={100}
            style={`${FIELD}width:120px;${problem !== null ? WARN_BORDER : ''}`}
            value={typed ?? stored}
            aria-invalid={problem !== null ? 'true' : undefined}
            onInput={(e) => setDraft(props, 'audit_retention_limit', (e.currentTarget as HTMLInputElement).value, stored)}
            onChange={(e) => {
              const text = (e.currentTarget as HTMLInputElement).value;
              if (props.held() || rangeProblem(text, RETENTION_RANGE) !== null) return;
              const limit = parseU64(text);
              if (limit === null) return;
              setDraft(props, 'audit_retention_limit', null);
              store(props, 'audit_retention_limit', limit, { name: 'set_audit_retention_limit', args: { limit } });
            }}
          />
          <RangeWarning text={problem} />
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

