// The two alerts: audio files of the project that are missing on disk, and a clip refused for
// want of an output while the project requires one. Both only inform; OK, the backdrop and
// Escape close them.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { BODY_STYLE, BUTTON_ROW_STYLE, DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import { missingMediaIntro, readMissingMedia, type MissingMediaItem } from './dialog_texts';
import { quietRead, useCommands } from '../view_commands';

// How often the open alert reads the list again (a restored file leaves it).
export const MISSING_MEDIA_REFRESH_MS = 500;

export function MissingMediaAlertModal(props: { ui: Signal<UiState> }) {
  const { ui } = props;
  const call = useCommands();
  const items = useSignal<MissingMediaItem[] | null>(null);
  const shown = ui.value.show_missing_media_alert;
  useEffect(() => {
    if (!shown) return;
    let live = true;
    const read = () =>
      void quietRead(call, 'get_missing_media').then((r) => {
        if (live) items.value = readMissingMedia(r);
      });
    read();
    const timer = setInterval(read, MISSING_MEDIA_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [shown]);
  const list = items.value;
  // The flag stays while the list is empty, so a file that goes missing again shows at once.
  if (!shown || !list || list.length === 0) return <div />;
  const close = () => (ui.value = { ...ui.value, show_missing_media_alert: false });
  return (
    <DialogFrame testid="missing-media-alert" icon="error" iconColour="#ef4444" title="Missing Media" width={480} cardExtra="max-height:80vh;gap:14px;" onDismiss={close}>
      <div style={BODY_STYLE}>{missingMediaIntro(list.length)}</div>
      <div style="display:flex;flex-direction:column;gap:8px;overflow-y:auto;min-height:0;">
        {list.map((item) => (
          <div
            key={item.path}
            style="display:flex;flex-direction:column;gap:3px;padding:8px 10px;border-radius:8px;background:rgba(239,68,68,0.06);border:1px solid rgba(239,68,68,0.20);"
          >
            <div style="font-family:'Roboto Mono',monospace;font-size:12px;font-weight:600;color:#e0e0e0;word-break:break-all;">{item.path}</div>
            <div style="font-size:11px;color:#9090a0;line-height:1.4;">{`Used by: ${item.used_by.join(', ')}`}</div>
          </div>
        ))}
      </div>
      <div style="font-size:12px;color:#9090a0;line-height:1.5;">
        Affected clips flash red on the grid. Restore the files at the paths above, or load a replacement file onto the clip.
      </div>
      <div style={BUTTON_ROW_STYLE.replace('margin-top:4px;', 'margin-top:2px;')}>
        <DialogButton look="acknowledge" label="OK" onClick={close} />
      </div>
    </DialogFrame>
  );
}

export function PatchModeOutputAlertModal(props: { ui: Signal<UiState> }) {
  const { ui } = props;
  const slot = ui.value.patch_mode_alert_slot;
  if (slot === null) return <div />;
  const close = () => (ui.value = { ...ui.value, patch_mode_alert_slot: null });
  return (
    <DialogFrame testid="patch-mode-alert" icon="warning" iconColour="#f97316" title="No Output Assigned" onDismiss={close}>
      <div style={BODY_STYLE}>Default mode requires every clip to have an output assigned before it can play.</div>
      <div style={BODY_STYLE}>
        Assign an output to clip{' '}
        <span style="font-family:'Roboto Mono',monospace;font-weight:600;color:#e0e0e0;">{`ID:${slot + 1}`}</span> (for example by right-clicking the
        clip and choosing Output, or using the clip settings), then try again.
      </div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="acknowledge" label="OK" onClick={close} />
      </div>
    </DialogFrame>
  );
}
