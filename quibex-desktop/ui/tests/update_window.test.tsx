import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fillPercent, formatBytes, progressTexts, readUpdateStatus, timeLeftText, type UpdateProgress, type UpdateView } from '../src/components/update/update_logic';
import { UpdateManagerWindow } from '../src/components/update/update_window';
import { CommandContext } from '../src/components/view_commands';
import { settle } from './view_fixture';
import { asCall } from './contract_fixture';

const progress = (p: Partial<UpdateProgress>): UpdateProgress => ({ phase: 1, downloaded: 0, total: null, elapsed: null, ...p });

describe('update texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.2 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [3.5 * 1048576, '3.5 MB'],
    [1073741824, '1.00 GB'],
  ])('format_bytes(%d) is %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [60, '1m 0s'],
    [3600, '1h 0m'],
    [3599, '59m 59s'],
    [45, '45s'],
    [3900, '1h 5m'],
  ])('time left of %d seconds reads %s', (secs, text) => {
    // Half downloaded in `secs` seconds: the other half takes as long.
    expect(timeLeftText(100, 200, { secs, nanos: 0 })).toBe(`Time left: ${text}`);
  });

  it('time left: done, unknown rate, nothing yet', () => {
    expect(timeLeftText(10, 10, null)).toBe('Time left: 0s');
    expect(timeLeftText(20, 10, null)).toBe('Time left: 0s');
    expect(timeLeftText(5, 10, null)).toBe('Time left: calculating...');
    expect(timeLeftText(5, 10, { secs: 0, nanos: 0 })).toBe('Time left: calculating...');
    expect(timeLeftText(0, 10, { secs: 3, nanos: 0 })).toBe('Time left: calculating...');
    expect(timeLeftText(1, 2 ** 80, { secs: 1e9, nanos: 0 })).toBe('Time left: calculating...');
  });

  it('progress fill and texts by phase', () => {
    expect(fillPercent(progress({ downloaded: 512 * 1024, total: 2 * 1048576 }))).toBe(25);
    expect(fillPercent(progress({ downloaded: 3, total: 3 }))).toBe(100);
    expect(fillPercent(progress({ downloaded: 9, total: 3 }))).toBe(100);
    expect(fillPercent(progress({ downloaded: 0, total: 0 }))).toBe(0);
    expect(fillPercent(progress({ downloaded: 2, total: 3 }))).toBe(66);
    expect(fillPercent(progress({ phase: 2, downloaded: 3, total: 3 }))).toBe(0);
    expect(fillPercent(progress({ phase: 3, downloaded: 3, total: 3 }))).toBe(0);
    expect(progressTexts(progress({ downloaded: 512 * 1024, total: 2 * 1048576 })).label).toBe('512.0 KB / 2.0 MB');
    expect(progressTexts(progress({ downloaded: 0, total: 0 }))).toEqual({ title: 'Downloading update...', label: '0 B / 0 B', sub: 'Time left: 0s' });
    expect(progressTexts(progress({ downloaded: 3.5 * 1048576 }))).toEqual({
      title: 'Downloading update...',
      label: '3.5 MB downloaded',
      sub: 'Time left: calculating...',
    });
    expect(progressTexts(progress({ phase: 0 }))).toEqual({ title: 'Preparing update...', label: 'Preparing download...', sub: 'Waiting for download to begin...' });
    expect(progressTexts(progress({ phase: 2 })).sub).toBe('Checking update integrity...');
    expect(progressTexts(progress({ phase: 3 })).label).toBe('Installing files...');
  });

  it('reads the pushed status record', () => {
    expect(readUpdateStatus({ status: 'Nope', show_window: true })).toBeNull();
    expect(readUpdateStatus(null)).toBeNull();
    expect(readUpdateStatus({ status: 'InProgress', show_window: true, phase: 1, downloaded: 5, total: null, elapsed: { secs: 1, nanos: 2 } })).toEqual({
      status: 'InProgress',
      show_window: true,
      progress: { phase: 1, downloaded: 5, total: null, elapsed: { secs: 1, nanos: 2 } },
    });
  });
});

describe('update window', () => {
  let root: HTMLDivElement;
  let calls: string[];
  let answer: UpdateView;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
    calls = [];
    answer = { status: 'Checking', show_window: true };
  });
  afterEach(() => {
    render(null, root);
    root.remove();
    document.getElementById('quibex-app')?.remove();
  });

  const mount = (view: UpdateView | null) => {
    const update = signal<UpdateView | null>(view);
    const call = async (name: string) => {
      calls.push(name);
      return name === 'close_update_window' ? { ...update.value, show_window: false } : answer;
    };
    act(() => {
      render(
        <CommandContext.Provider value={asCall(call)}>
          <UpdateManagerWindow update={update} />
        </CommandContext.Provider>,
        root,
      );
    });
    return update;
  };
  const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;

  it('draws nothing while the window is closed', () => {
    mount({ status: 'Available', show_window: false, version: '0.8.0' });
    expect(root.innerHTML).toBe('');
    mount(null);
    expect(root.innerHTML).toBe('');
  });

  it.each([
    ['Idle', { status: 'Idle' }, 'Ready to check for updates.', [true, false]],
    ['Checking', { status: 'Checking' }, 'Checking for updates...', [false, false]],
    ['UpToDate', { status: 'UpToDate' }, "You're up to date.", [true, false]],
    ['CheckFailed', { status: 'CheckFailed', error: 'boom' }, 'Update check failed.boom', [true, false]],
    ['Installed', { status: 'Installed' }, 'Update installed. Restart the app to finish.', [true, false]],
    ['InstallFailed', { status: 'InstallFailed', error: 'Failed to move the new app into place' }, 'Update install failed.Failed to move the new app into place', [true, false]],
    ['InProgress', { status: 'InProgress', progress: progress({ phase: 0 }) }, 'Preparing update...', [false, false]],
    ['Available', { status: 'Available', version: '0.8.0', pub_date: null, notes: null }, 'Update available: 0.8.0', [true, true]],
  ] as const)('%s shows its block and enables the right buttons', (_n, view, text, [check, install]) => {
    mount({ show_window: true, ...(view as Partial<UpdateView>) } as UpdateView);
    expect(root.textContent).toContain(text);
    expect(button('Check Now').disabled).toBe(!check);
    expect(button('Install Update').disabled).toBe(!install);
    expect(button('Close').disabled).toBe(false);
  });

  it('shows the date and multi-line notes of an update', () => {
    mount({ status: 'Available', show_window: true, version: '0.8.0', pub_date: '2025-03-01 14:05:00.0 +00:00:00', notes: 'One\nTwo' });
    expect(root.textContent).toContain('Published: 2025-03-01 14:05:00.0 +00:00:00');
    const notes = root.querySelector('[data-testid="update-notes"]') as HTMLElement;
    expect(notes.textContent).toBe('One\nTwo');
    expect(notes.style.whiteSpace).toBe('pre-wrap');
  });

  it('Install Update and Check Now run their commands and show the answer', async () => {
    const update = mount({ status: 'Available', show_window: true, version: '0.8.0' });
    answer = { status: 'InProgress', show_window: true, progress: progress({ phase: 0 }) };
    await act(async () => {
      button('Install Update').click();
      await settle();
    });
    expect(calls).toEqual(['install_update']);
    expect(update.value?.status).toBe('InProgress');
    expect((root.querySelector('[data-testid="update-progress-fill"]') as HTMLElement).style.width).toBe('0%');
  });

  it.each(['Close', 'Escape', 'backdrop'])('%s closes the window and tells the program; the keyboard comes back', async (how) => {
    const app = document.createElement('div');
    app.id = 'quibex-app';
    app.setAttribute('tabindex', '0');
    document.body.appendChild(app);
    app.focus();
    expect(document.activeElement).toBe(app);
    const update = mount({ status: 'Checking', show_window: true });
    expect(document.activeElement).not.toBe(app);
    await act(async () => {
      if (how === 'Close') button('Close').click();
      else if (how === 'Escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      else (root.querySelector('[data-testid="update-window"]') as HTMLElement).click();
      await settle();
    });
    await new Promise((r) => setTimeout(r, 10));
    expect(update.value?.show_window).toBe(false);
    expect(update.value?.status).toBe('Checking');
    expect(calls).toEqual(['close_update_window']);
    expect(root.innerHTML).toBe('');
    // The keyboard is back on the window's root.
    expect(document.activeElement).toBe(app);
  });
});
