// The update window: whether Quibex is up to date, an available version with its date and
// notes, an installation's progress, and "Check Now", "Install Update" and "Close". It lies
// above every other dialog; Close, Escape and the backdrop close it, and a check or an
// installation goes on in the program after it closed.
import type { Signal } from '@preact/signals';
import { DialogFrame } from '../dialogs/dialog_frame';
import { fillPercent, progressTexts, readUpdateStatus, type UpdateProgress, type UpdateView } from './update_logic';
import { perform, useCommands } from '../view_commands';

const P = 'margin:8px 0;color:#f0f0f2;';
const SUCCESS = 'margin:8px 0;color:#86efac;';
const ERROR_HEADING = 'margin:8px 0;color:#e05050;font-weight:700;';
const DETAIL = 'margin:4px 0;font-size:13px;color:#c0c0c8;';
const RULE = 'border:none;border-top:1px solid #444;margin:8px 0;';
const BUTTON_BASE = 'border:none;padding:6px 12px;border-radius:4px;';
const ENABLED = `${BUTTON_BASE}background:#14b8a6;color:#ffffff;cursor:pointer;`;
const DISABLED = `${BUTTON_BASE}background:#444;color:#888;cursor:not-allowed;`;
const CLOSE = `${BUTTON_BASE}background:#555;color:#f0f0f2;cursor:pointer;`;

export function UpdateProgressUi(props: UpdateProgress) {
  const t = progressTexts(props);
  return (
    <div data-testid="update-progress">
      <p style="margin:8px 0;font-weight:700;color:#f0f0f2;">{t.title}</p>
      <div style="width:100%;height:20px;background:#111118;border-radius:4px;overflow:hidden;margin:8px 0;">
        <div
          data-testid="update-progress-fill"
          style={`height:100%;background:#14b8a6;width:${fillPercent(props)}%;transition:width 0.3s;display:flex;align-items:center;justify-content:center;`}
        >
          <span style="font-size:11px;color:#ffffff;white-space:nowrap;">{t.label}</span>
        </div>
      </div>
      <p style="margin:4px 0;font-size:12px;color:#9090a8;">{t.sub}</p>
    </div>
  );
}

function StatusBlock(props: { view: UpdateView }) {
  const v = props.view;
  switch (v.status) {
    case 'Idle':
      return <p style={P}>Ready to check for updates.</p>;
    case 'Checking':
      return <p style={P}>Checking for updates...</p>;
    case 'Available':
      return (
        <div>
          <p style={P}>
            Update available: <strong>{v.version}</strong>
          </p>
          {v.pub_date ? <p style="margin:4px 0;font-size:12px;color:#9090a8;">{`Published: ${v.pub_date}`}</p> : null}
          {v.notes ? (
            <div>
              <hr style={RULE} />
              <p style="margin:4px 0;font-weight:700;color:#f0f0f2;">Release notes:</p>
              <p data-testid="update-notes" style="margin:4px 0;font-size:13px;color:#c0c0c8;white-space:pre-wrap;">
                {v.notes}
              </p>
            </div>
          ) : null}
        </div>
      );
    case 'UpToDate':
      return <p style={SUCCESS}>You're up to date.</p>;
    case 'CheckFailed':
    case 'InstallFailed':
      return (
        <div>
          <p style={ERROR_HEADING}>{v.status === 'CheckFailed' ? 'Update check failed.' : 'Update install failed.'}</p>
          <p style={DETAIL}>{v.error}</p>
        </div>
      );
    case 'InProgress':
      return <UpdateProgressUi {...(v.progress ?? { phase: 0, downloaded: 0, total: null, elapsed: null })} />;
    case 'Installed':
      return <p style={SUCCESS}>Update installed. Restart the app to finish.</p>;
  }
}

// The status the program pushes, and its commands. `update` is null until the first status.
export function UpdateManagerWindow(props: { update: Signal<UpdateView | null> }) {
  const call = useCommands();
  const v = props.update.value;
  if (!v || !v.show_window) return null;
  // Each command answers with the new status; the pushed event brings the same.
  const run = (name: 'check_updates_now' | 'install_update' | 'close_update_window') =>
    void perform(call, name).then((r) => {
      const next = readUpdateStatus(r);
      if (next) props.update.value = next;
    });
  const close = () => {
    props.update.value = { ...v, show_window: false };
    run('close_update_window');
  };
  const busy = v.status === 'Checking' || v.status === 'InProgress';
  const canInstall = v.status === 'Available';
  // Above every other dialog, below the header (whose Stop All stays one click away).
  return (
    <DialogFrame testid="update-window" icon="system_update" iconColour="#14b8a6" title="Check for Updates" zIndex={940} onDismiss={close}>
      <div style="color:#f0f0f2;">
        <StatusBlock view={v} />
        <hr style={RULE} />
        <div style="display:flex;gap:8px;">
          <button type="button" style={busy ? DISABLED : ENABLED} disabled={busy} onClick={() => run('check_updates_now')}>
            Check Now
          </button>
          <button type="button" style={canInstall ? ENABLED : DISABLED} disabled={!canInstall} onClick={() => run('install_update')}>
            Install Update
          </button>
          <button type="button" style={CLOSE} onClick={close}>
            Close
          </button>
        </div>
      </div>
    </DialogFrame>
  );
}
