// The look of the playlist dialog and the gang editor: the shared dialog frame with a 520 px
// card, a title bar with a close button, a scrolling body and an optional footer, and the
// buttons and fields both dialogs use.
import type { ComponentChildren } from 'preact';
import { DialogFrame } from './dialog_frame';

const CARD_EXTRA = 'padding:0;gap:0;max-height:85vh;';
const TITLE_BAR = 'height:52px;flex-shrink:0;padding:0 12px 0 20px;border-bottom:1px solid rgba(255,255,255,0.07);';
const BODY = 'display:flex;flex-direction:column;gap:16px;padding:20px;overflow-y:auto;min-height:0;flex:1;';

// The button looks both dialogs share.
export const BUTTON = {
  teal: 'display:inline-flex;align-items:center;justify-content:center;gap:6px;padding:7px 14px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(20,184,166,0.20);border:1px solid rgba(20,184,166,0.45);color:#2dd4bf;cursor:pointer;',
  neutral:
    'display:inline-flex;align-items:center;justify-content:center;gap:6px;padding:7px 14px;font-size:13px;border-radius:8px;background:rgba(255,255,255,0.06);border:1px solid rgba(255,255,255,0.10);color:#c0c0c8;cursor:pointer;',
  muted:
    'display:inline-flex;align-items:center;justify-content:center;gap:6px;padding:5px 12px;font-size:12px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#8080b8;cursor:pointer;',
  red: 'display:inline-flex;align-items:center;justify-content:center;gap:6px;padding:7px 14px;font-size:13px;font-weight:600;border-radius:8px;background:rgba(220,50,50,0.18);border:1px solid rgba(220,50,50,0.38);color:#f87171;cursor:pointer;',
} as const;

export const TEXT_INPUT =
  'box-sizing:border-box;padding:7px 10px;font-size:13px;font-family:inherit;color:#f0f0f8;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;outline:none;';

export const SECTION_LABEL = 'font-size:11px;font-weight:700;color:#606068;letter-spacing:0.08em;';

// Keys typed into a field or a select stay there: the window's shortcuts keep quiet.
export const keepKeys = (e: Event) => e.stopPropagation();

export function PanelFrame(props: {
  testid: string;
  icon: string;
  title: string;
  // "Close requested": the close button, the backdrop and Escape.
  onClose: () => void;
  footer?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <DialogFrame
      testid={props.testid}
      icon={props.icon}
      iconColour="#2dd4bf"
      title={props.title}
      width={520}
      cardExtra={CARD_EXTRA}
      headerExtra={TITLE_BAR}
      closeButton
      onDismiss={props.onClose}
    >
      <div style={BODY}>{props.children}</div>
      {props.footer ?? null}
    </DialogFrame>
  );
}

// A footer row with a top border.
export function PanelFooter(props: { height: number; justify?: string; children: ComponentChildren }) {
  return (
    <div
      style={`display:flex;align-items:center;justify-content:${props.justify ?? 'flex-end'};gap:10px;height:${props.height}px;flex-shrink:0;padding:0 20px;border-top:1px solid rgba(255,255,255,0.07);`}
    >
      {props.children}
    </div>
  );
}
