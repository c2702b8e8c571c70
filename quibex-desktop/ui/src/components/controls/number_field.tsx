// A number typed into a field with a range. What is typed is text until it is committed: by
// Enter, by leaving the field (where the field stores on its own) or by the button of its form.
// A text out of range, or one that does not read as a number, is never committed: it stays in
// the field with its warning beside it, shown at once while it is typed. So a number is never
// stored half typed (typing 500 where 23 to 120 is allowed never stores the 50 on the way).
import type { JSX } from 'preact';
import { useRef } from 'preact/hooks';
import { rangeProblem, type NumberRange } from '../preferences/preferences_logic';
import { Field } from './text_field';

// A field's border while its text is out of range.
export const WARN_BORDER = 'border-color:rgba(248,113,113,0.85);';

// The warning under a typed number that is out of its range (shown at once, while it is typed).
export function RangeWarning(props: { text: string | null }) {
  if (props.text === null) return null;
  return (
    <span data-role="range-warning" role="alert" style="font-size:11px;font-weight:600;color:#fca5a5;line-height:1.3;">
      {props.text}
    </span>
  );
}

export type NumberFieldProps = Omit<JSX.IntrinsicElements['input'], 'value' | 'ref' | 'onInput' | 'onChange' | 'type' | 'style'> & {
  // What is stored (shown while nothing is typed), the typed text not committed yet (or
  // undefined), and the range with the reader of a text that lies in it.
  stored: string;
  typed: string | undefined;
  range: NumberRange;
  read: (text: string) => number | null;
  // Every key: the text now in the field, or null once it is the stored text again.
  onTyped: (text: string | null) => void;
  // A committed number in range that differs from what is stored.
  onCommit?: (v: number) => void;
  // Enter where a form's button commits ("Save Ports", "Add MIDI mapping"): the button's own
  // action, which refuses a text out of range and says so.
  onEnter?: () => void;
  // Leaving the field commits (a field that stores on its own); false where a button commits.
  commitOnLeave?: boolean;
  // True while nothing may be committed (the question about dropping typed text is open).
  held?: () => boolean;
  style: string;
  // Where the warning goes: beside the field (default) or left to the caller.
  warning?: 'beside' | 'none';
};

// Whether `text` is in range and what it reads as, or null.
export function committedValue(text: string, range: NumberRange, read: (text: string) => number | null): number | null {
  if (rangeProblem(text, range) !== null) return null;
  return read(text.trim());
}

export function NumberField(props: NumberFieldProps) {
  const { stored, typed, range, read, onTyped, onCommit, onEnter, commitOnLeave, held, style, warning, onKeyDown, onBlur, ...rest } = props;
  const problem = typed === undefined ? null : rangeProblem(typed, range);
  // The latest props for a commit that follows a key in the same frame.
  const latest = useRef(props);
  latest.current = props;
  // Whether keys were typed since the last commit: Enter and the change event that may follow
  // it commit once.
  const pending = useRef(typed !== undefined);
  const commit = (text: string) => {
    const p = latest.current;
    if (p.held?.() || !pending.current) return;
    const v = committedValue(text, p.range, p.read);
    if (v === null) return;
    pending.current = false;
    p.onTyped(null);
    if (text.trim() !== p.stored) p.onCommit?.(v);
  };
  const field = (
    <Field
      {...rest}
      type="number"
      style={`${style}${problem !== null ? WARN_BORDER : ''}`}
      value={typed ?? stored}
      aria-invalid={problem !== null ? 'true' : undefined}
      onInput={(e) => {
        const text = (e.currentTarget as HTMLInputElement).value;
        pending.current = true;
        onTyped(text === stored ? null : text);
      }}
      onKeyDown={(e) => {
        onKeyDown?.(e);
        if (e.key !== 'Enter') return;
        e.preventDefault();
        const text = (e.currentTarget as HTMLInputElement).value;
        if (onCommit) commit(text);
        else onEnter?.();
      }}
      onChange={(e) => {
        if (commitOnLeave !== false && onCommit) commit((e.currentTarget as HTMLInputElement).value);
      }}
      onBlur={onBlur}
    />
  );
  if (warning === 'none') return field;
  return (
    <>
      {field}
      <RangeWarning text={problem} />
    </>
  );
}
