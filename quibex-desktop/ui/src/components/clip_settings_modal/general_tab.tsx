// The General tab: the clip's file with its length, the stored counts of markers, loops and
// skips, and the name, colour, Quick Fire and Stop All protection.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { CHECK_BOX_STYLE } from '../dialogs/dialog_frame';
import { revealFile } from '../menus/slot_actions';
import type { CallCommand } from '../view_commands';
import { durationText } from '../view_format';
import { fileNameOf } from './clip_model';
import { ColorChoice } from './color_choice';
import type { SlotInfo, Store } from './dialog_store';
import { FieldLabel, keepKeys } from './small';

export const TEXT_FIELD =
  'width:100%;box-sizing:border-box;padding:8px 10px;font-size:13px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.10);border-radius:8px;color:#f0f0f8;outline:none;';

const checked = (e: Event) => {
  const t = e.currentTarget as HTMLInputElement;
  return t.checked;
};

// Enter in the name is the dialog's Save (`onSave`).
export function GeneralTab(props: { s: Store; info: SlotInfo; resolution: number; call: CallCommand; ui: Signal<UiState>; onSave: () => void }) {
  const { s, info } = props;
  const ed = s.stored.editor;
  const counts: [string, number][] = [
    ['MARKERS', ed?.markers.length ?? 0],
    ['LOOPS', ed?.loop_blocks.length ?? 0],
    ['SKIPS', ed?.skip_blocks.length ?? 0],
  ];
  const duration = info.duration_secs === null ? '-' : durationText(info.duration_secs, props.resolution);
  return (
    <div data-testid="tab-clip" style="display:flex;flex-direction:column;gap:14px;">
      <div
        data-testid="file-card"
        title={info.file_path ?? undefined}
        style="display:flex;align-items:center;gap:10px;padding:10px 12px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.07);border-radius:10px;cursor:pointer;"
        onClick={() => {
          if (info.file_path !== null) void revealFile(props.call, props.ui, info.file_path);
        }}
      >
        <span class="ms ms-outline" style="font-size:18px;color:#2dd4bf;">
          audio_file
        </span>
        <div style="display:flex;flex-direction:column;gap:2px;flex:1;min-width:0;">
          <span style="font-size:12px;color:#c0c0c8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">{fileNameOf(info.file_path)}</span>
          <span style="font-size:11px;color:#505068;">{`Duration: ${duration}`}</span>
        </div>
        <span class="ms ms-outline" style="font-size:18px;color:#606068;">
          folder_open
        </span>
      </div>
      <div style="display:grid;grid-template-columns:repeat(3, 1fr);gap:8px;">
        {counts.map(([label, n]) => (
          <div key={label} data-count={label} style="padding:10px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:4px;">
            <span style="font-size:10px;font-weight:600;color:#606068;letter-spacing:0.08em;">{label}</span>
            <span style="font-size:13px;color:#f0f0f8;">{String(n)}</span>
          </div>
        ))}
      </div>
      <div style="display:flex;flex-direction:column;gap:6px;">
        <FieldLabel text="NAME" />
        <input
          data-testid="clip-name"
          type="text"
          placeholder="Clip name..."
          style={TEXT_FIELD}
          value={s.name.value}
          onKeyDown={(e) => {
            keepKeys(e);
            if (e.key === 'Enter' && !e.isComposing) {
              e.preventDefault();
              props.onSave();
            }
          }}
          onInput={(e) => (s.name.value = (e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      <div style="display:flex;flex-direction:column;gap:6px;">
        <FieldLabel text="COLOR" />
        <ColorChoice
          color={s.color.value}
          custom_hex={s.custom_hex.value}
          show_gradient_palette={true}
          gradient_end_color={s.gradient_end.value}
          on_change={(c, hex) => {
            s.color.value = c;
            s.custom_hex.value = hex;
          }}
          on_gradient_change={(pair) => (s.gradient_end.value = pair ? pair[1] : null)}
          typed={s.hex_typed.peek()}
          on_typed={(text) => (s.hex_typed.value = text)}
        />
      </div>
      <label style="display:flex;align-items:center;gap:8px;cursor:pointer;">
        <input type="checkbox" style={CHECK_BOX_STYLE} checked={s.quick_fire.value} onKeyDown={keepKeys} onChange={(e) => (s.quick_fire.value = checked(e))} />
        <span style="font-size:12px;color:#c0c0c8;">Quick Fire (repeated punches layer new instances)</span>
      </label>
      <label style="display:flex;align-items:center;gap:8px;cursor:pointer;">
        <input type="checkbox" style={CHECK_BOX_STYLE} checked={s.protected_.value} onKeyDown={keepKeys} onChange={(e) => (s.protected_.value = checked(e))} />
        <span style="font-size:12px;color:#c0c0c8;">Protected from Stop All</span>
      </label>
    </div>
  );
}
