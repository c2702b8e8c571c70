// The close confirmation, the closing screen and the About dialog.
import type { Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import { APP_ICON_DATA_URL } from '../../icon';
import { EscapeLayer } from '../dialogs/layers';

export const VERSION = '0.7.6';

const stop = (e: Event) => e.stopPropagation();

// Said in the close question while saves fail: memory holds edits the file does not.
export const unsavedOnCloseText = (error: string) =>
  `Edits are not saved: the database refuses every save (${error}). Closing now loses the edits made since the last save that worked.`;

export function CloseConfirmModal(props: { ui_state: Signal<UiState>; onConfirm: () => void }) {
  const unsaved = props.ui_state.value.unsaved_error;
  const close = () => {
    props.ui_state.value = { ...props.ui_state.value, show_close_confirm: false };
  };
  return (
    <div
      data-testid="close-confirm"
      class="qx-backdrop"
      style="position:fixed;inset:0;z-index:500;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);"
      onClick={close}
    >
      <EscapeLayer onClose={close} />
      <div
        style="width:420px;max-width:90vw;background:#1a1a1c;border:1px solid rgba(255,255,255,0.10);border-radius:16px;box-shadow:0 24px 64px rgba(0,0,0,0.7);padding:20px;display:flex;flex-direction:column;gap:14px;"
        onClick={stop}
      >
        <div style="display:flex;align-items:center;gap:10px;">
          <span class="ms ms-outline" style="font-size:22px;color:#e05050;">
            logout
          </span>
          <h3 style="margin:0;font-size:16px;color:#f0f0f2;font-weight:600;">Close Quibex?</h3>
        </div>
        <p style="margin:0;font-size:13px;color:#c0c0c8;line-height:1.5;">
          Are you sure you want to close Quibex? Any playing audio will be stopped.
        </p>
        {unsaved !== null ? (
          <p data-testid="close-unsaved" style="margin:0;font-size:13px;color:#fca5a5;line-height:1.5;">
            {unsavedOnCloseText(unsaved)}
          </p>
        ) : null}
        <div style="display:flex;align-items:center;justify-content:flex-end;gap:10px;">
          <button
            type="button"
            style="padding:8px 16px;border-radius:8px;font-size:13px;font-weight:600;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.12);color:#c0c0c8;cursor:pointer;"
            onClick={close}
          >
            Cancel
          </button>
          <button
            type="button"
            style="padding:8px 16px;border-radius:8px;font-size:13px;font-weight:600;background:rgba(220,50,50,0.18);border:1px solid rgba(220,50,50,0.38);color:#e05050;cursor:pointer;"
            onClick={props.onConfirm}
          >
            Close Quibex
          </button>
        </div>
      </div>
    </div>
  );
}

export function ClosingScreen() {
  return (
    <div
      data-testid="closing-screen"
      style="position:fixed;inset:0;z-index:1000;display:flex;flex-direction:column;align-items:center;justify-content:center;background-image:radial-gradient(ellipse at 30% 20%, #134e4a 0%, #111113 60%);background-size:cover;background-position:center;"
    >
      <div style="display:flex;align-items:center;gap:20px;padding:24px 32px;border-radius:16px;background:rgba(0,0,0,0.35);backdrop-filter:blur(8px);box-shadow:0 16px 48px rgba(0,0,0,0.45);">
        <img
          src={APP_ICON_DATA_URL}
          alt="Quibex"
          style="width:52px;height:52px;object-fit:contain;flex-shrink:0;filter:drop-shadow(0 2px 8px rgba(0,0,0,0.5));"
        />
        <div style="width:1px;height:58px;background:rgba(255,255,255,0.15);" />
        <div style="display:flex;flex-direction:column;align-items:flex-start;gap:6px;">
          <div style="font-size:22px;font-weight:600;color:#f0f0f2;text-shadow:0 2px 8px rgba(0,0,0,0.6);">Closing Quibex</div>
          <div style="font-size:13px;color:rgba(255,255,255,0.60);text-shadow:0 1px 4px rgba(0,0,0,0.6);">Saving Database…</div>
        </div>
      </div>
    </div>
  );
}

export function AboutModal(props: { show: Signal<boolean> }) {
  if (!props.show.value) return null;
  const close = () => {
    props.show.value = false;
  };
  return (
    <div
      data-testid="about"
      class="qx-backdrop"
      style="position:fixed;inset:0;z-index:60;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.65);"
      onClick={close}
    >
      <EscapeLayer onClose={close} />
      <div
        style="width:520px;max-width:90vw;background:#1a1a1c;border:1px solid rgba(255,255,255,0.10);border-radius:16px;box-shadow:0 24px 64px rgba(0,0,0,0.7);padding:18px;display:flex;flex-direction:column;gap:12px;"
        onClick={stop}
      >
        <div style="display:flex;align-items:center;gap:12px;">
          <img src={APP_ICON_DATA_URL} alt="Quibex" style="width:56px;height:56px;border-radius:12px;object-fit:contain;" />
          <div>
            <h2 style="margin:0;color:#f0f0f2;font-size:20px;">Quibex</h2>
            <p style="margin:2px 0 0 0;color:#c0c0c8;font-size:12px;">Version {VERSION}</p>
          </div>
          <div style="flex:1;" />
          <button
            type="button"
            aria-label="Close"
            style="width:32px;height:32px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#d05d28;cursor:pointer;"
            onClick={close}
          >
            <span class="ms ms-outline" style="font-size:17px;">
              close
            </span>
          </button>
        </div>
        <p style="margin:0;color:#d05d28;font-size:13px;line-height:1.4;">
          A sound cart for live broadcast and stage: fire clips from a grid of keys, on carts, outputs and gangs.
        </p>
        <ul style="margin:0;padding-left:18px;color:#c0c0c8;font-size:12px;line-height:1.5;">
          <li>Clip grid with fades, loops, markers and retrigger modes</li>
          <li>Playlists, gangs, event chains and timecode cues</li>
          <li>Control from Stream Deck, MIDI, OSC and the HTTP API</li>
          <li>Playback audit log with export</li>
        </ul>
        <div style="display:flex;align-items:center;justify-content:space-between;gap:8px;">
          <a href="https://quibex.velko.example/" target="_blank" rel="noopener noreferrer" style="font-size:12px;color:#2dd4bf;text-decoration:none;">
            quibex.velko.example
          </a>
          <p style="margin:0;color:#606068;font-size:11px;">Made by Velko</p>
        </div>
      </div>
    </div>
  );
}
