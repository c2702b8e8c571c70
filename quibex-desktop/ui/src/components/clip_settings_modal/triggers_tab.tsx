// The Triggers tab: the MIDI notes bound to the slot with learn and Clear (these act on the show
// at once), then the pre- and post-actions, the marker triggers and the timecode cues, which
// wait for Save.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { perform, type CallCommand } from '../view_commands';
import { fixed } from '../view_format';
import { actionProblem, bindingText, markerName, outputCount, slotChoices, type ActionChoices, type TimecodeCue } from './clip_model';
import type { Store } from './dialog_store';
import { MarkerTriggerList, PrePostActionList, TimecodeCueList } from './list_editors';
import { HintText, SectionLabel, jumpMarkerChoices } from './small';
import { timeOfDayProblem } from './timecode_text';

const SMALL_RED =
  'padding:4px 10px;font-size:11px;border-radius:6px;background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.35);color:#f87171;cursor:pointer;';

// The choices both action lists get, and the marker trigger list's markers with their times.
export function actionChoices(s: Store, ui: UiState): { actions: ActionChoices; ruleMarkers: [string, string][] } {
  const buttons = (ui.buttons ?? []) as { index: number; name: string; file_path: string | null }[];
  const session = (ui.session_info ?? {}) as { output_count?: string; total_clips?: number };
  return {
    actions: {
      // The slot number input is bounded by the project's slots, not the page's.
      button_count: typeof session.total_clips === 'number' ? session.total_clips : buttons.length,
      button_choices: slotChoices(buttons),
      playlist_choices: s.playlists.value,
      gang_choices: s.gangs.value,
      event_choices: s.event_refs.value,
      marker_choices: jumpMarkerChoices(s.markers.value),
      max_output_index: outputCount(session.output_count ?? '') - 1,
    },
    ruleMarkers: s.markers.value.map((m) => [m.id, `${markerName(m)} (${fixed(m.position_secs, 3)}s)`]),
  };
}

// The numbers of the tab's actions that are out of range, each as the warning beside its field.
export function actionProblems(s: Store, ui: UiState): string[] {
  const count = actionChoices(s, ui).actions.button_count;
  const actions = [...s.pre.value, ...s.post.value, ...s.marker_rules.value.map((r) => r.action)];
  return actions.map((a) => actionProblem(a, count)).filter((p): p is string => p !== null);
}

// The cues' times that are no time of day, each as the warning beside its field.
export const cueProblems = (cues: readonly TimecodeCue[]): string[] =>
  cues.flatMap((c) => [timeOfDayProblem(c.timecode_hundredths), timeOfDayProblem(c.repeat_until_hundredths)]).filter((p): p is string => p !== null);

export function TriggersTab(props: { s: Store; ui: Signal<UiState>; slot: number; call: CallCommand }) {
  const { s, slot, call } = props;
  const { actions, ruleMarkers } = actionChoices(s, props.ui.value);
  const learn = s.learn.value;
  const mappings = s.mappings.value;
  return (
    <div data-testid="tab-triggers" style="display:flex;flex-direction:column;gap:18px;">
      <div style="display:flex;flex-direction:column;gap:10px;padding:14px;border-radius:12px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);">
        <SectionLabel text="MIDI Trigger" />
        {learn === null ? (
          <button
            type="button"
            data-testid="midi-learn"
            style="align-self:flex-start;padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#5eead4;cursor:pointer;"
            onClick={() => void perform(call, 'start_midi_learn_button', { slot })}
          >
            Learn MIDI Note
          </button>
        ) : (
          <div data-testid="midi-listening" style="display:flex;align-items:center;gap:10px;">
            <span style="font-size:13px;color:#2dd4bf;">{`Listening for MIDI note\u2026 ${learn.remaining_secs}s`}</span>
            <button type="button" style={SMALL_RED} onClick={() => void perform(call, 'cancel_midi_learn')}>
              Cancel
            </button>
          </div>
        )}
        {mappings.length === 0 ? (
          <HintText text="No MIDI note bound to this clip. Click Learn and play a note on your controller." />
        ) : (
          mappings.map((m, i) => {
            const text = bindingText(m);
            if (text === null) return null;
            return (
              <div key={`${m.id}-${i}`} data-role="binding" style="display:flex;align-items:center;gap:10px;">
                <span style="flex:1;font-size:13px;color:#ffffff;">{text}</span>
                <button type="button" style={SMALL_RED} onClick={() => void perform(call, 'remove_midi_mapping', { id: m.id })}>
                  Clear
                </button>
              </div>
            );
          })
        )}
      </div>
      <PrePostActionList testid="pre-actions" label="Before this clip plays" actions={s.pre} choices={actions} />
      <PrePostActionList testid="post-actions" label="After this clip stops / finishes" actions={s.post} choices={actions} />
      <MarkerTriggerList label="When playback reaches a marker" rules={s.marker_rules} choices={actions} markerChoices={ruleMarkers} />
      <TimecodeCueList cues={s.cues} button_idx={slot} />
    </div>
  );
}
