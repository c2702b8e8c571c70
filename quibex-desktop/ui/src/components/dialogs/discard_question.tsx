// The question Escape asks before it closes a dialog that holds typed edits not yet saved. Keeping
// is the answer of Escape and of the backdrop: only the button throws the edits away. Nothing is
// ever saved by it.
import { useEffect, useRef, useState } from 'preact/hooks';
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

// Saves on their way to the program. An edit being saved is not an unsaved edit: a way out taken
// before the save's answer waits for it, and asks only about what the answer left unsaved (a
// "Discard" answered meanwhile would drop nothing, since the edit is stored anyway). `track`
// wraps a save; `settled` is null when none is out, else resolves once every one has answered.
export function useSavesInFlight() {
  const out = useRef(new Set<Promise<unknown>>()).current;
  return useRef({
    track<T>(save: Promise<T>): Promise<T> {
      out.add(save);
      const done = () => {
        out.delete(save);
      };
      save.then(done, done);
      return save;
    },
    settled(): Promise<void> | null {
      return out.size === 0 ? null : Promise.allSettled([...out]).then(() => undefined);
    },
  }).current;
}

// How long a way out waits for a save's answer before it asks anyway: a program that does not
// answer must not leave the dialog looking dead to Escape.
export const SAVE_ANSWER_WAIT_MS = 3000;

// Calls `leave` now when no save is out, else once every save has answered (or the wait above
// has passed); a second request while waiting adds nothing, and none is made once the dialog is
// gone.
export function useLeaveAfterSaves(saves: ReturnType<typeof useSavesInFlight>) {
  const waiting = useRef(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  return (leave: () => void) => {
    const wait = saves.settled();
    if (wait === null) {
      leave();
      return;
    }
    if (waiting.current) return;
    waiting.current = true;
    void Promise.race([wait, new Promise((r) => setTimeout(r, SAVE_ANSWER_WAIT_MS))]).then(() => {
      waiting.current = false;
      if (live.current) leave();
    });
  };
}

// The one "close requested" path of a dialog that holds typed edits: the backdrop, the Close
// button, Escape and any other way out the person did not choose to discard by call `request`,
// which closes at once when nothing typed is pending and asks first when something is. Render
// `question` beside the dialog; only its Discard closes. With `saves`, a request made while a
// save is out waits for its answer first.
export function useCloseRequest(opts: { what: string; pending: () => boolean; close: () => void; saves?: ReturnType<typeof useSavesInFlight> }) {
  const [asking, setAsking] = useState(false);
  const latest = useRef(opts);
  latest.current = opts;
  const none = useSavesInFlight();
  const afterSaves = useLeaveAfterSaves(opts.saves ?? none);
  const request = () =>
    afterSaves(() => {
      if (latest.current.pending()) setAsking(true);
      else latest.current.close();
    });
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
