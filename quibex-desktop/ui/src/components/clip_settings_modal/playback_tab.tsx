// The Playback & Audio tab: fades, the one-key shortcut, the output and its slot number, the
// retrigger mode, gain and speed, and normalisation. Only the "Slot:" select and "Normalize
// This Clip" act on the show at once; everything else waits for Save.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { perform, type CallCommand } from '../view_commands';
import { normalizationMethod } from '../preferences/preferences_logic';
import { fixed } from '../view_format';
import { outputCount } from './clip_model';
import type { SlotInfo, Store } from './dialog_store';
import { CartOption, FieldLabel, HintText, SectionLabel, highestOutputSlot, keepKeys, outputLetterText, slotOptionCount, slotOptions } from './small';

const SLIDER = 'width:100%;accent-color:#14b8a6;cursor:pointer;';
const RESET = 'padding:3px 10px;font-size:11px;border-radius:6px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#c0c0c8;cursor:pointer;';
const SECTION = 'display:flex;flex-direction:column;gap:8px;';

export const RETRIGGER_CHOICES: readonly (readonly [string, string])[] = [
  ['play_stop', 'Play / Stop'],
  ['pause_resume', 'Pause / Resume'],
  ['restart', 'Play / Restart'],
  ['ignore', 'Ignore'],
];

// "+0.0 dB", "-6.0 dB", "-inf dB": the sign shows what the level is even when it rounds to 0.
export function gainText(gain: number): string {
  if (!(gain > 0)) return '-inf dB';
  const l = 20 * Math.log10(gain);
  const t = fixed(l, 1);
  if (l >= 0) return `+${t} dB`;
  return `${t.startsWith('-') ? t : `-${t}`} dB`;
}

// A slider's text as a number; null when it does not read.
export function sliderValue(text: string): number | null {
  if (!/^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$/.test(text.trim())) return null;
  const v = Number(text);
  return Number.isFinite(v) ? v : null;
}

// The shortcut field: its last character in upper case, or nothing.
export const shortcutOf = (text: string) => {
  const chars = [...text.toUpperCase()];
  return chars.length === 0 ? '' : chars[chars.length - 1];
};

const valueOf = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function PlaybackTab(props: { s: Store; info: SlotInfo; ui: Signal<UiState>; slot: number; call: CallCommand }) {
  const { s, info, slot, call } = props;
  const session = (props.ui.value.session_info ?? {}) as { cart_mode?: string; output_count?: string };
  const outputs = outputCount(session.output_count ?? '');
  const buttons = (props.ui.value.buttons ?? []) as { output_letter: number | null; output_number: number | null }[];
  const setNum = (sig: Signal<number>) => (e: Event) => {
    const v = sliderValue(valueOf(e));
    if (v !== null) sig.value = v;
  };
  const hasFile = info.file_path !== null;
  const canNormalise = hasFile && !s.normalising.value;
  const prefs = s.prefs.value;

  const normalise = async () => {
    if (!canNormalise) return;
    const method = normalizationMethod(prefs?.normalization_method);
    s.normalising.value = true;
    s.normalise_result.value = null;
    try {
      const r = (await call('normalize_button_gain', { slot, method })) as { gain: number; message: string };
      s.gain.value = r.gain;
      s.normalise_result.value = r.message;
    } catch (err) {
      s.normalise_result.value = `Error: ${err instanceof Error ? err.message : String(err)}`;
    } finally {
      s.normalising.value = false;
    }
  };

  const pickSlot = async (text: string) => {
    const m = /^\+?([0-9]+)$/.exec(text);
    if (!m) return;
    const r = (await perform(call, 'set_button_output_number', { slot, number: Number(m[1]) })) as { output_number?: number | null } | undefined;
    if (r) s.output_position.value = r.output_number ?? null;
  };

  const rows: number[][] = [];
  for (let i = 0; i < outputs; i += 4) rows.push(Array.from({ length: Math.min(4, outputs - i) }, (_, k) => i + k));
  const out = s.output.value;
  const pos = s.output_position.value;
  const slotCount = slotOptionCount(pos, highestOutputSlot(buttons, out));

  return (
    <div data-testid="tab-playback_audio" style="display:flex;flex-direction:column;gap:18px;">
      <div style={SECTION}>
        <SectionLabel text="Fades" />
        <div style="display:grid;grid-template-columns:1fr 1fr;gap:16px;">
          {(
            [
              ['FADE IN', s.fade_in, 'fade-in'],
              ['FADE OUT', s.fade_out, 'fade-out'],
            ] as const
          ).map(([label, sig, id]) => (
            <div key={id} style="display:flex;flex-direction:column;gap:6px;">
              <FieldLabel text={`${label} - ${fixed(sig.value, 1)}s`} />
              <input data-testid={id} type="range" min="0" max="10" step="0.1" style={SLIDER} value={String(sig.value)} onKeyDown={keepKeys} onInput={setNum(sig)} />
            </div>
          ))}
        </div>
        <HintText text="Audio fades applied at the start and end of this clip on playback." />
      </div>

      <div style={SECTION}>
        <SectionLabel text="Keyboard Shortcut" />
        <div style="display:flex;align-items:center;gap:14px;">
          <input
            data-testid="shortcut"
            type="text"
            maxLength={1}
            placeholder="--"
            style="width:72px;padding:6px;font-size:18px;font-family:'Roboto Mono',monospace;text-align:center;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#f0f0f8;outline:none;"
            value={s.shortcut.value}
            onKeyDown={keepKeys}
            onInput={(e) => {
              const v = shortcutOf(valueOf(e));
              s.shortcut.value = v;
              (e.currentTarget as HTMLInputElement).value = v;
            }}
          />
          <HintText text="Press this key (no modifier) to instantly fire the clip while the grid is in focus." />
        </div>
      </div>

      {session.cart_mode === 'Default' ? (
        <div style={SECTION}>
          <SectionLabel text="Output" />
          <div style="display:flex;flex-direction:column;gap:8px;">
            {rows.map((row) => (
              <div key={String(row[0])} style="display:flex;flex-wrap:wrap;gap:8px;">
                {row.map((i) => (
                  <CartOption key={String(i)} label={`Output ${outputLetterText(i)}`} selected={out === i} onclick={() => (s.output.value = i)} />
                ))}
              </div>
            ))}
          </div>
          {out !== null ? (
            <div style="display:flex;flex-direction:column;gap:6px;margin-top:4px;">
              <div style="display:flex;align-items:center;gap:6px;">
                <span style="font-size:12px;color:#a0a0b8;">Slot:</span>
                <select
                  data-testid="output-slot"
                  style="background:#1e1e24;color:#f0f0f8;font-size:12px;padding:4px 6px;border:1px solid rgba(255,255,255,0.15);border-radius:6px;cursor:pointer;"
                  value={String(pos ?? 1)}
                  onKeyDown={keepKeys}
                  onChange={(e) => void pickSlot((e.currentTarget as HTMLSelectElement).value)}
                >
                  {slotOptions(slotCount, pos)}
                </select>
              </div>
              {pos !== null ? (
                <span style="font-size:11px;color:#808088;">{`This clip will appear as ${pos}${outputLetterText(out).toLowerCase()}`}</span>
              ) : null}
            </div>
          ) : null}
          <HintText text="Target output for this clip." />
        </div>
      ) : null}

      <div style={SECTION}>
        <SectionLabel text="Retrigger Mode" />
        <div style="display:flex;flex-wrap:wrap;gap:8px;">
          {RETRIGGER_CHOICES.map(([v, label]) => (
            <CartOption key={v} label={label} selected={s.retrigger.value === v} onclick={() => (s.retrigger.value = v)} />
          ))}
        </div>
        <HintText text="Behaviour when this clip is triggered while already playing." />
      </div>

      <div style={SECTION}>
        <SectionLabel text="Clip Gain" />
        <FieldLabel text={`GAIN - ${gainText(s.gain.value)}`} />
        <div style="display:flex;align-items:center;gap:12px;">
          <input
            data-testid="gain"
            type="range"
            min="0.1"
            max="4.0"
            step="0.01"
            style={`${SLIDER}flex:1;`}
            value={String(s.gain.value)}
            onKeyDown={keepKeys}
            onInput={setNum(s.gain)}
            onDblClick={() => (s.gain.value = 1.0)}
          />
          <button type="button" style={RESET} onClick={() => (s.gain.value = 1.0)}>
            Reset
          </button>
        </div>
        <HintText text="This gain is what normalization updates for the current clip." />
      </div>

      <div style={SECTION}>
        <SectionLabel text="Playback Speed" />
        <FieldLabel text={`SPEED - ${fixed(s.speed.value, 2)}\u00d7`} />
        <div style="display:flex;align-items:center;gap:12px;">
          <input
            data-testid="speed"
            type="range"
            min="0.1"
            max="2.0"
            step="0.01"
            style={`${SLIDER}flex:1;`}
            value={String(s.speed.value)}
            onKeyDown={keepKeys}
            onInput={setNum(s.speed)}
            onDblClick={() => (s.speed.value = 1.0)}
          />
          <button type="button" style={RESET} onClick={() => (s.speed.value = 1.0)}>
            Reset
          </button>
        </div>
        <label style="display:flex;align-items:center;gap:8px;cursor:not-allowed;">
          <input type="checkbox" disabled checked={false} style="width:16px;height:16px;cursor:not-allowed;" />
          <span style="font-size:12px;color:#505068;">Preserve pitch (coming soon)</span>
        </label>
        <HintText text="Takes effect on the next play. Pitch follows speed." />
      </div>

      <div style="display:flex;align-items:center;gap:10px;padding:10px 12px;background:rgba(245,158,11,0.07);border:1px solid rgba(245,158,11,0.20);border-radius:10px;">
        <span class="ms ms-outline" style="font-size:18px;color:#f59e0b;">
          info
        </span>
        <span style="font-size:12px;color:#a09040;">Normalize-on-import is a global setting and is configured in Preferences.</span>
      </div>

      <div style={SECTION}>
        <SectionLabel text="Run Now" />
        <button
          type="button"
          data-testid="normalize"
          aria-disabled={!canNormalise}
          style={`width:100%;display:flex;align-items:center;justify-content:center;gap:8px;padding:10px 20px;font-size:13px;font-weight:600;border-radius:10px;${
            canNormalise
              ? 'background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#5eead4;cursor:pointer;'
              : 'background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.08);color:#404050;cursor:not-allowed;'
          }`}
          onClick={() => void normalise()}
        >
          <span class="ms ms-outline" style="font-size:18px;">
            equalizer
          </span>
          {s.normalising.value ? 'Normalizing...' : 'Normalize This Clip'}
        </button>
        {s.normalise_result.value !== null ? (
          <span data-testid="normalize-result" style="font-size:12px;color:#d05d28;">
            {s.normalise_result.value}
          </span>
        ) : null}
        <HintText
          text={hasFile ? "Uses the global normalization method and updates this clip's gain immediately." : 'Load a file into this clip before running normalization.'}
        />
        {prefs === null ? (
          <span style="font-size:12px;color:#505068;">Loading...</span>
        ) : (
          <div style="display:grid;grid-template-columns:auto 1fr;gap:6px 16px;padding:12px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);border-radius:10px;">
            <span style="font-size:10px;font-weight:600;color:#606068;letter-spacing:0.08em;">AUTO ON IMPORT</span>
            <span style="font-size:12px;color:#c0c0c8;">{prefs.auto_apply_normalization === true ? 'Enabled' : 'Disabled'}</span>
            <span style="font-size:10px;font-weight:600;color:#606068;letter-spacing:0.08em;">METHOD</span>
            <span style="font-size:12px;color:#c0c0c8;">{String(prefs.normalization_method ?? '')}</span>
          </div>
        )}
        <HintText text="Open Preferences to change import normalization defaults." />
      </div>
    </div>
  );
}
