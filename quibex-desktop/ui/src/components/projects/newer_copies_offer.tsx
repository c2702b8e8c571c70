// The offer of a copy of the show beside the database the program opened (a show saved beside
// a file that was replaced, offered at every start until used or dismissed; a backup of a
// rebuild newer than the database): "Use this copy" has the program put it in the database's
// place at its next start, the database kept as a backup first; "Dismiss" has no start offer it
// again. A refusal is shown in the copy's own banner, where it was chosen.
import { useComputed, type Signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { Banner, SOLID_BUTTON } from '../window/banners';
import { errorText, useCommands } from '../view_commands';

export function NewerCopiesOffer(props: { ui: Signal<UiState> }) {
  const call = useCommands();
  const [refused, setRefused] = useState<{ path: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const copies = useComputed(() => props.ui.value.newer_copies).value;
  if (copies.length === 0) return null;
  const close = (path: string) => {
    props.ui.value = { ...props.ui.value, newer_copies: props.ui.value.newer_copies.filter((p) => p !== path) };
  };
  const use = async (path: string) => {
    setBusy(true);
    setRefused(null);
    try {
      const answer = await call('use_newer_copy', { path });
      props.ui.value = { ...props.ui.value, newer_copies: [], success_message: typeof answer === 'string' ? answer : null };
    } catch (e) {
      setRefused({ path, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  // Dismissed: no start offers it again (the file stays where it is).
  const dismiss = async (path: string) => {
    setBusy(true);
    setRefused(null);
    try {
      await call('dismiss_newer_copy', { path });
      close(path);
    } catch (e) {
      setRefused({ path, text: errorText(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {copies.map((path) => (
        <Banner
          key={path}
          testid="newer-copy-offer"
          color="#b45309"
          text={refused?.path === path ? `${path}: ${refused.text}` : `A newer copy of the show: ${path}`}
          onClose={() => close(path)}
        >
          <button type="button" style={SOLID_BUTTON} disabled={busy} onClick={() => void use(path)}>
            Use this copy
          </button>
          <button type="button" style={SOLID_BUTTON} disabled={busy} onClick={() => void dismiss(path)}>
            Dismiss
          </button>
        </Banner>
      ))}
    </>
  );
}
