// "Database Problem": shown after a save failed. Restoring reopens the database file with the
// database's own recovery and writes the open project and the settings back from memory; only
// a successful recovery clears the program's pending notice, so the dialog comes back for each
// later failure (at most once in ten seconds).
import type { Signal } from '@preact/signals';
import { dismissSaveDialog, type UiState } from '../../ui_state';
import { DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import { DATABASE_REPAIRED, RECOVERY_BODY_HEAD, RECOVERY_BODY_TAIL, recoveryFailedText } from './projects_logic';
import { useCommands } from '../view_commands';

export function DbRecoveryModal(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const text = props.ui.value.db_recovery_notice;
  if (text === null) return null;
  const dismiss = () => {
    props.ui.value = dismissSaveDialog(props.ui.value, Date.now());
  };
  const restore = async () => {
    let message: string;
    try {
      message = (await call('recover_database')) as string;
    } catch (e) {
      props.ui.value = { ...props.ui.value, notice_message: recoveryFailedText(e instanceof Error ? e.message : String(e)) };
      return;
    }
    // A plain success shows as one; a note of what the repair had to do (projects it could not
    // restore, where the backup is) stays in the notice banner.
    props.ui.value =
      message === DATABASE_REPAIRED
        ? { ...props.ui.value, db_recovery_notice: null, notice_message: null, success_message: message }
        : { ...props.ui.value, db_recovery_notice: null, notice_message: message };
    try {
      const buttons = await call('get_buttons');
      const session_info = await call('get_session_info');
      props.ui.value = { ...props.ui.value, ...(Array.isArray(buttons) ? { buttons } : {}), ...(session_info ? { session_info } : {}) };
    } catch {
      // the next snapshot brings them
    }
  };
  return (
    <DialogFrame testid="db-recovery" icon="error" iconColour="#f87171" title="Database Problem" width={480} zIndex={60} onDismiss={dismiss}>
      <div style="font-size:13px;color:#c0c0c8;line-height:1.5;white-space:pre-wrap;">{`${RECOVERY_BODY_HEAD}\n\n${text}\n\n${RECOVERY_BODY_TAIL}`}</div>
      <div style="display:flex;justify-content:flex-end;gap:10px;">
        <DialogButton look="neutral" label="Dismiss" onClick={dismiss} />
        <DialogButton look="primary" label="Restore Database" onClick={() => void restore()} />
      </div>
    </DialogFrame>
  );
}
