// A text or number field that keeps what the operator types. The engine pass redraws every open
// dialog each 16 ms from stored values, and a drawn `value` replaces the text in the field: a
// value that typing has not changed yet (a field that stores only when it is committed, a half
// typed number that does not parse, an edit sent to the program whose answer is on its way)
// would wipe each key within a frame. So while the field holds the focus it shows the typed text,
// and it shows the stored value again once it is committed or lets go. Its key events stay with it: no window or
// dialog shortcut acts on a key typed into it.
import type { JSX, Ref } from 'preact';
import { useRef, useState } from 'preact/hooks';

export type FieldProps = Omit<JSX.IntrinsicElements['input'], 'value' | 'ref'> & {
  value: string;
  inputRef?: Ref<HTMLInputElement>;
  // The whole text is selected when the field takes the focus, by a click as by Tab, so that
  // what is typed next replaces it (a time typed in full).
  selectOnFocus?: boolean;
};

const stop = (e: Event) => e.stopPropagation();

export function Field(props: FieldProps) {
  const { value, inputRef, selectOnFocus, onInput, onChange, onBlur, onFocus, onMouseDown, onMouseUp, onKeyDown, onKeyPress, onKeyUp, ...rest } = props;
  // The click that gave the field the focus would put the caret where its button came up and
  // undo the selection: that one release is kept from doing so.
  const selectedByFocus = useRef(false);
  // The text typed since the field took the focus; null while nothing was typed.
  const typed = useRef<string | null>(null);
  const [, redraw] = useState(0);
  const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  return (
    <input
      {...rest}
      ref={inputRef}
      value={typed.current ?? value}
      onInput={(e) => {
        typed.current = text(e);
        onInput?.(e);
      }}
      // A commit (Enter, or leaving the field) stores what was typed: the field shows the stored
      // form from then on (a normalised time, a number brought into its range).
      onChange={(e) => {
        onChange?.(e);
        typed.current = null;
        redraw((n) => n + 1);
      }}
      onMouseDown={(e) => {
        selectedByFocus.current = !!selectOnFocus && document.activeElement !== e.currentTarget;
        onMouseDown?.(e);
      }}
      onFocus={(e) => {
        if (selectOnFocus) (e.currentTarget as HTMLInputElement).select();
        onFocus?.(e);
      }}
      onMouseUp={(e) => {
        if (selectedByFocus.current) {
          selectedByFocus.current = false;
          e.preventDefault();
        }
        onMouseUp?.(e);
      }}
      onBlur={(e) => {
        selectedByFocus.current = false;
        typed.current = null;
        onBlur?.(e);
        redraw((n) => n + 1);
      }}
      onKeyDown={(e) => {
        stop(e);
        onKeyDown?.(e);
      }}
      onKeyPress={(e) => {
        stop(e);
        onKeyPress?.(e);
      }}
      onKeyUp={(e) => {
        stop(e);
        onKeyUp?.(e);
      }}
    />
  );
}
