// The question Escape asks before it closes a dialog that holds typed edits not yet saved. Keeping
// is the answer of Escape and of the backdrop: only the button throws the edits away. Nothing is
// ever saved by it.
import { DialogButton, DialogFrame, BODY_STYLE, BUTTON_ROW_STYLE } from './dialog_frame';

export function DiscardEditsQuestion(props: { what: string; onKeep: () => void; onDiscard: () => void }) {
  return (
    <DialogFrame testid="discard-edits-confirm" icon="edit_off" iconColour="#f59e0b" title="Discard Changes?" zIndex={70} onDismiss={props.onKeep}>
      <div style={BODY_STYLE}>{`The changes to ${props.what} have not been saved. Discard them?`}</div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Keep Editing" onClick={props.onKeep} />
        <DialogButton look="danger" label="Discard" onClick={props.onDiscard} />
      </div>
    </DialogFrame>
  );
}

// JSON text of an edit state for comparing two of them (whole numbers of 64 bits as text).
export const editsText = (v: unknown): string => JSON.stringify(v, (_k, x: unknown) => (typeof x === 'bigint' ? `${x}n` : x));
