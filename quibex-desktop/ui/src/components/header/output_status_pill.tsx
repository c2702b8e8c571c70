// The header's word on sound: a red pill while some output has nowhere to play (no device is
// open for it), an amber one while a device stream is failing and being reopened, nothing while
// every output can be heard. Its title names the outputs and the streams concerned. It draws
// the snapshot's "audio_outputs" and keeps nothing of its own.

export interface AudioOutputStream {
  label: string;
  device: string;
  state: string; // "open", "failing" or "missing"
  error: string | null;
}

export interface AudioOutputs {
  streams: AudioOutputStream[];
  silent_outputs: string[];
  // Another sound system plays the show than the one running (a JACK server that did not
  // answer at start): what the page says about it, shown as a banner.
  sound_system_notice: string | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The snapshot's record, read defensively: anything unexpected reads as "all well".
export function readAudioOutputs(raw: unknown): AudioOutputs {
  const r = (raw ?? {}) as Record<string, unknown>;
  const streams = Array.isArray(r.streams)
    ? r.streams.map((s) => {
        const o = (s ?? {}) as Record<string, unknown>;
        return { label: text(o.label), device: text(o.device), state: text(o.state), error: typeof o.error === 'string' ? o.error : null };
      })
    : [];
  const silent_outputs = Array.isArray(r.silent_outputs) ? r.silent_outputs.filter((l): l is string => typeof l === 'string') : [];
  const sound_system_notice = typeof r.sound_system_notice === 'string' && r.sound_system_notice !== '' ? r.sound_system_notice : null;
  return { streams, silent_outputs, sound_system_notice };
}

// Whether a notice that a start found no output to play on ("Nothing to play: no audio output
// is open for output A") no longer holds: the snapshot's record says that output can be heard
// again. Any other notice, or a record not received yet, holds.
export function unheardNoticeOver(notice: string, raw: unknown): boolean {
  const m = /^Nothing to play: no audio output is open for output ([A-Z]|\d+)$/.exec(notice);
  if (m === null || raw === null || typeof raw !== 'object') return false;
  // A failing stream may be the one the output plays on (the main mix's, say): only once every
  // stream is open does the notice go.
  const a = readAudioOutputs(raw);
  return !a.silent_outputs.includes(m[1]) && a.streams.every((s) => s.state === 'open');
}

export interface OutputNotice {
  kind: 'missing' | 'failing';
  text: string;
  title: string;
}

const streamLine = (s: AudioOutputStream): string =>
  `${s.label} (${s.device}): ${s.state === 'failing' ? `failing${s.error ? ` (${s.error})` : ''}, reopening` : 'no device open'}`;

export function outputNotice(a: AudioOutputs, output_count: number): OutputNotice | null {
  const troubled = a.streams.filter((s) => s.state === 'missing' || s.state === 'failing');
  if (a.silent_outputs.length > 0) {
    const all = a.silent_outputs.length >= output_count;
    const which = a.silent_outputs.length === 1 ? `output ${a.silent_outputs[0]}` : `outputs ${a.silent_outputs.join(', ')}`;
    return {
      kind: 'missing',
      text: all ? 'No audio output' : `No output for ${a.silent_outputs.join(', ')}`,
      title: [`Nothing can play on ${which}.`, ...troubled.map(streamLine)].join('\n'),
    };
  }
  const failing = a.streams.filter((s) => s.state === 'failing');
  if (failing.length > 0) return { kind: 'failing', text: 'Audio output failing', title: failing.map(streamLine).join('\n') };
  return null;
}

const PILL = 'display:flex;align-items:center;gap:6px;margin-left:12px;flex-shrink:0;align-self:center;height:32px;padding:0 11px;border-radius:8px;font-size:12px;font-weight:600;cursor:default;';
const LOOK = {
  missing: 'background:rgba(239,68,68,0.15);border:1px solid rgba(239,68,68,0.45);color:#fca5a5;',
  failing: 'background:rgba(245,158,11,0.15);border:1px solid rgba(245,158,11,0.45);color:#fcd34d;',
};

export function OutputStatusPill(props: { audio_outputs: unknown; output_count: number }) {
  const notice = outputNotice(readAudioOutputs(props.audio_outputs), props.output_count);
  if (!notice) return null;
  return (
    <div data-testid="audio-output-pill" role="status" title={notice.title} style={`${PILL}${LOOK[notice.kind]}`}>
      <span class="ms ms-outline" style="font-size:16px;">
        {notice.kind === 'missing' ? 'volume_off' : 'sync_problem'}
      </span>
      <span>{notice.text}</span>
    </div>
  );
}
