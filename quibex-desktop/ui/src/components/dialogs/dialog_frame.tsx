// The frame every small dialog of the window shares: a full-window backdrop, one centred card
// that keeps its clicks, a header row with an icon and a title, and the button styles. The three
// ways out a person did not choose a button for (the backdrop, the Close button of the title bar
// and Escape on the topmost dialog) all ask the one "close requested" action, so that a dialog
// holding typed edits asks the same question whichever is used. The keyboard focus moves into
// the card while it is open and returns where it was when it closes.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useEscapeLayer, useFocusReturn } from './layers';

export const BACKDROP_STYLE =
  'position:fixed;inset:0;z-index:50;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);';
export const CARD_STYLE =
  'display:flex;flex-direction:column;border-radius:16px;overflow:hidden;width:420px;max-width:90vw;background:#1a1a1c;border:1px solid rgba(255,255,255,0.10);box-shadow:0 24px 64px rgba(0,0,0,0.7);padding:20px;gap:16px;outline:none;';
export const BODY_STYLE = 'font-size:13px;color:#c0c0c8;line-height:1.5;';
const CLOSE_BUTTON_STYLE =
  'display:flex;align-items:center;justify-content:center;width:32px;height:32px;margin-left:auto;border-radius:8px;background:transparent;border:1px solid transparent;cursor:pointer;padding:0;';
export const BUTTON_ROW_STYLE = 'display:flex;justify-content:flex-end;gap:10px;margin-top:4px;';
export const CHECK_ROW_STYLE = 'display:flex;align-items:center;gap:8px;';
export const CHECK_BOX_STYLE = 'width:16px;height:16px;accent-color:#14b8a6;cursor:pointer;';
export const CHECK_LABEL_STYLE = 'font-size:12px;color:#c0c0c8;cursor:pointer;';

export const BUTTON = {
  neutral:
    'padding:7px 16px;font-size:13px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#f0f0f8;cursor:pointer;',
  primary:
    'padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.18);border:1px solid rgba(20,184,166,0.45);color:#5eead4;cursor:pointer;',
  primaryBlue:
    'padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(59,130,246,0.18);border:1px solid rgba(59,130,246,0.45);color:#93c5fd;cursor:pointer;',
  disabled:
    'padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.08);color:#6a6a72;cursor:default;',
  danger:
    'padding:7px 16px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(220,38,38,0.18);border:1px solid rgba(220,38,38,0.45);color:#f87171;cursor:pointer;',
  acknowledge: 'padding:8px 18px;font-size:13px;font-weight:600;border-radius:8px;cursor:pointer;background:#2f7e89;border:none;color:#ffffff;',
} as const;

export interface DialogFrameProps {
  testid: string;
  icon: string;
  iconColour: string;
  title: string;
  // Card width in px (at most 90vw) and declarations that replace or add to the card's own.
  width?: number;
  cardExtra?: string;
  zIndex?: number;
  // A header of the dialog's own in place of the icon and title row (the title then names the
  // card for assistive tools only), the card's tab index, and its key handler.
  header?: ComponentChildren;
  tabIndex?: number;
  onKeyDown?: (e: KeyboardEvent) => void;
  // Declarations added to the header row, and a "Close" button at its right end that
  // requests the close (the larger dialogs' title bar).
  headerExtra?: string;
  closeButton?: boolean;
  // "Close requested": the backdrop, the Close button and Escape. A dialog that holds typed
  // edits asks here before it drops them (see useCloseRequest); a dialog's own header with a
  // close button of its own calls it too.
  onDismiss: () => void;
  children: ComponentChildren;
}

let titles = 0;

export function DialogFrame(props: DialogFrameProps) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dialog-title-${++titles}`);
  useEscapeLayer(() => props.onDismiss());
  useFocusReturn(card);
  // A press that began inside the card and was released over the backdrop (a slider or a
  // handle dragged past the card's edge) ends in a click on the backdrop: it must not dismiss.
  const pressedInCard = useRef(false);
  const backdrop = props.zIndex === undefined ? BACKDROP_STYLE : BACKDROP_STYLE.replace('z-index:50;', `z-index:${props.zIndex};`);
  return (
    <div
      data-testid={props.testid}
      class="qx-backdrop"
      style={backdrop}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) pressedInCard.current = false;
      }}
      onClick={(e) => {
        const fromCard = pressedInCard.current;
        pressedInCard.current = false;
        if (e.target === e.currentTarget && !fromCard) props.onDismiss();
      }}
    >
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby={props.header === undefined ? titleId.current : undefined}
        aria-label={props.header === undefined ? undefined : props.title}
        tabIndex={props.tabIndex ?? -1}
        data-role="dialog-card"
        style={`${CARD_STYLE}width:${props.width ?? 420}px;${props.cardExtra ?? ''}`}
        onMouseDownCapture={() => (pressedInCard.current = true)}
        onClick={(e) => {
          pressedInCard.current = false;
          e.stopPropagation();
        }}
        onKeyDown={props.onKeyDown ? (e) => props.onKeyDown?.(e as unknown as KeyboardEvent) : undefined}
      >
        {props.header ?? (
          <div style={`display:flex;align-items:center;gap:10px;${props.headerExtra ?? ''}`}>
            <span class="ms ms-outline" style={`font-size:22px;color:${props.iconColour};`}>
              {props.icon}
            </span>
            <div id={titleId.current} style="font-size:16px;font-weight:700;color:#e0e0e0;">
              {props.title}
            </div>
            {props.closeButton ? (
              <button type="button" title="Close" aria-label="Close" style={CLOSE_BUTTON_STYLE} onClick={props.onDismiss}>
                <span class="ms ms-outline" aria-hidden="true" style="font-size:20px;color:#d05d28;">
                  close
                </span>
              </button>
            ) : null}
          </div>
        )}
        {props.children}
      </div>
    </div>
  );
}

export function DialogButton(props: { look: keyof typeof BUTTON; label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" class="qx-dialog-button" style={BUTTON[props.look]} disabled={props.disabled} onClick={props.onClick}>
      {props.label}
    </button>
  );
}

// A check box with its label, the "remember" rows of the import questions.
export function RememberRow(props: { id: string; label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <div style={CHECK_ROW_STYLE}>
      <input
        id={props.id}
        type="checkbox"
        style={CHECK_BOX_STYLE}
        checked={props.checked}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <label for={props.id} style={CHECK_LABEL_STYLE}>
        {props.label}
      </label>
    </div>
  );
}
