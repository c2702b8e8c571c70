// The question Escape asks before it closes a dialog that holds typed edits not yet saved. Keeping
// is the answer of Escape and of the backdrop: only the button throws the edits away. Nothing is
// ever saved by it.
import { useRef, useState } from 'preact/hooks';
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

// The one "close requested" path of a dialog that holds typed edits: the backdrop, the Close
// button, Escape and any other way out the person did not choose to discard by call `request`,
// which closes at once when nothing typed is pending and asks first when something is. Render
// `question` beside the dialog; only its Discard closes.
export function useCloseRequest(opts: { what: string; pending: () => boolean; close: () => void }) {
  const [asking, setAsking] = useState(false);
  const latest = useRef(opts);
  latest.current = opts;
  const request = () => {
    if (latest.current.pending()) setAsking(true);
    else latest.current.close();
  };
  const question = asking ? (
    <DiscardEditsQuestion
      what={opts.what}
      onKeep={() => setAsking(false)}
      onDiscard={() => {
        setAsking(false);
        latest.current.close();
      }}
    />
  ) : null;
  return { request, question, asking, ask: () => setAsking(true) };
}
