// The trigger diagnostics the Triggers and Timecode tabs show: the record the program answers
// get_trigger_diagnostics with, its poll while a tab shows it, and the LTC level meter and lock
// light both tabs draw.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { quietRead, type CallCommand } from '../view_commands';
import { fixed } from '../view_format';

export interface Diagnostics {
  message_count: number;
  last_message: string | null;
  learn: { button_idx: number | null; event_ref: string | null; remaining_secs: number } | null;
  ltc_locked: boolean;
  ltc_detected_fps: number;
  ltc_input_level: number;
}

// The latest diagnostics, read at once and then every `everyMs` while `active`; a reply that
// comes after the tab closed is dropped.
export function useDiagnostics(call: CallCommand, everyMs: number, active: boolean) {
  const diag = useSignal<Diagnostics | null>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const poll = async () => {
      const d = await quietRead(call, 'get_trigger_diagnostics');
      if (live && d && typeof d === 'object') diag.value = d as Diagnostics;
    };
    void poll();
    const timer = setInterval(() => void poll(), everyMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active]);
  return diag;
}

// The LTC input level as a bar and a percentage.
export const LevelMeter = (props: { level: number }) => (
  <>
    <div style="flex:1;height:8px;border-radius:4px;background:rgba(255,255,255,0.08);overflow:hidden;">
      <div
        style={`height:100%;border-radius:4px;width:${Math.min(props.level * 100, 100)}%;transition:width 0.15s;background:${
          props.level > 0.7 ? '#ef4444' : props.level > 0.3 ? '#eab308' : '#22c55e'
        };`}
      />
    </div>
    <span style="font-size:11px;color:#aeb6c2;width:36px;text-align:right;">{`${fixed(props.level * 100, 0)}%`}</span>
  </>
);

// Whether the LTC reader is locked: a light and its word.
export const LockLight = (props: { locked: boolean | undefined }) => (
  <>
    <span
      style={`width:8px;height:8px;border-radius:50%;background:${props.locked ? '#22c55e' : '#ef4444'};box-shadow:0 0 6px ${
        props.locked ? 'rgba(34,197,94,0.6)' : 'rgba(239,68,68,0.6)'
      };`}
    />
    <span style={`font-size:12px;font-weight:600;color:${props.locked ? '#86efac' : '#fca5a5'};`}>{props.locked ? 'Locked' : 'No Signal'}</span>
  </>
);

export const FpsText = (props: { fps: number }) => <span style="font-size:12px;font-weight:600;color:#2dd4bf;">{fixed(props.fps, 2)}</span>;
