// Preferences ▸ Library: whether imports are copied into the media library, and where the
// library is.
import { useSignal } from '@preact/signals';
import { useContext, useEffect } from 'preact/hooks';
import { PickerContext } from '../dialogs/picker';
import { quietRead, errorText } from '../view_commands';
import { COPY_ROWS } from './preferences_logic';
import { COLUMN, PrefHintText, PrefRadioOption, PrefSectionLabel, change, type TabProps } from './rows';

const LIBRARY_BUTTON =
  'border-radius:6px;padding:6px 12px;font-size:12px;font-weight:600;background:rgba(255,255,255,0.08);border:1px solid rgba(255,255,255,0.12);color:#f0f0f2;cursor:pointer;';

export function LibraryTab(props: TabProps) {
  const { call } = props;
  const picker = useContext(PickerContext);
  const copy = useSignal<string | null>(null);
  // What went wrong with the user's last action on this tab (a refused folder, say).
  const error = useSignal<string | null>(null);
  useEffect(() => {
    void quietRead(call, 'get_import_copy_mode').then((m) => (copy.value = typeof m === 'string' ? m : null));
  }, []);
  const p = props.prefs.value;
  if (!p) return <div />;
  const attempt = async (action: () => Promise<void>) => {
    try {
      await action();
      error.value = null;
    } catch (e) {
      error.value = errorText(e);
    }
  };
  const apply = async (folder: string) => {
    const r = await call('set_app_data_dir', { folder });
    if (typeof r === 'string') change(props.prefs, { app_data_dir: r });
  };
  return (
    <div style={COLUMN}>
      <div>
        <PrefSectionLabel text="Media Library" />
        <p style="font-size:11px;color:#aeb6c2;margin:0 0 8px 0;">
          When importing audio, copy files into the media library so every project references one managed location
        </p>
        <div style="display:flex;flex-direction:column;gap:8px;">
          {COPY_ROWS.map((r) => (
            <PrefRadioOption
              key={r.value}
              label={r.label}
              subtitle={r.subtitle}
              selected={copy.value === r.value}
              onclick={() => {
                const before = copy.value;
                copy.value = r.value;
                void attempt(async () => {
                  try {
                    await call('set_import_copy_mode', { mode: r.value });
                  } catch (e) {
                    copy.value = before;
                    throw e;
                  }
                });
              }}
            />
          ))}
        </div>
      </div>
      <div style="border-top:1px solid rgba(255,255,255,0.07);padding-top:16px;">
        <PrefSectionLabel text="Library Location" />
        <div style="display:flex;flex-direction:column;gap:8px;">
          <p data-testid="pref-data-dir" style="font-size:12px;color:#f8fafc;word-break:break-all;margin:0;">
            {String(p.app_data_dir ?? '')}
          </p>
          <PrefHintText text="Imported Quibex Pack archives, stems, and the media library are stored here. The database stays in ~/Documents/Quibex." />
          <div style="display:flex;gap:8px;margin-top:4px;">
            <button
              type="button"
              style={LIBRARY_BUTTON}
              onClick={async () => {
                const chosen = await picker.pick({ title: '', filterName: '', extensions: [], mode: 'folder' });
                if (chosen && chosen.length > 0) await attempt(() => apply(chosen[0]));
              }}
            >
              Browse
            </button>
            <button
              type="button"
              style={LIBRARY_BUTTON}
              onClick={() =>
                attempt(async () => {
                  const d = await call('get_default_app_data_dir');
                  if (typeof d === 'string') await apply(d);
                })
              }
            >
              Reset to Default
            </button>
          </div>
          {error.value !== null ? (
            <p data-testid="pref-library-error" role="alert" style="font-size:12px;color:#fca5a5;margin:0;word-break:break-all;">
              {error.value}
            </p>
          ) : null}
        </div>
      </div>
    </div>
  );
}

