import { signal } from '@preact/signals';
import { render } from 'preact';
import { describe, expect, it, vi, beforeEach } from 'vitest';
import { AboutModal, CloseConfirmModal } from '../src/components/window/dialogs';
import { CheckRow, THEME, ThemeProvider, useTheme, type Theme } from '../src/theme';
import { initialUiState } from '../src/ui_state';

let root: HTMLElement;
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
});

const click = (el: Element) => el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
const byText = (text: string) => [...root.querySelectorAll('*')].find((e) => e.textContent === text)!;

describe('theme tokens', () => {
  it('holds the 53 tokens in their order', () => {
    const keys = Object.keys(THEME);
    expect(keys.length - 1 + THEME.spacing.length).toBe(53);
    expect(keys.slice(0, 3)).toEqual(['bg_app', 'bg_surface', 'bg_subtle']);
    expect(keys.at(-1)).toBe('spacing');
    expect(THEME.spacing).toEqual([4, 6, 8, 12, 16, 6, 4, 20]);
    expect([THEME.font_weight_regular, THEME.font_weight_medium, THEME.font_weight_semibold, THEME.font_weight_bold]).toEqual([400, 500, 600, 700]);
    expect([THEME.accent, THEME.accent_bright, THEME.text_secondary, THEME.overlay, THEME.shadow_modal]).toEqual([
      '#14b8a6',
      '#2dd4bf',
      '#c0c0c8',
      'rgba(0,0,0,0.65)',
      '0 24px 64px rgba(0,0,0,0.7)',
    ]);
  });

  it('the provider keeps the theme of its first render', () => {
    const seen: string[] = [];
    const Probe = () => {
      seen.push(useTheme().accent);
      return null;
    };
    const other: Theme = { ...THEME, accent: '#000000' };
    render(<ThemeProvider theme={THEME}><Probe /></ThemeProvider>, root);
    render(<ThemeProvider theme={other}><Probe /></ThemeProvider>, root);
    expect(seen).toEqual(['#14b8a6', '#14b8a6']);
  });
});

describe('CheckRow', () => {
  it.each([true, false])('checked=%s reports the negation and keeps its look until the caller stores it', (checked) => {
    const onchange = vi.fn();
    render(<ThemeProvider theme={THEME}><CheckRow label="Loop" checked={checked} onchange={onchange} /></ThemeProvider>, root);
    const row = root.querySelector('button')!;
    click(byText('Loop'));
    click(row);
    expect(onchange.mock.calls).toEqual([[!checked], [!checked]]);
    expect(row.querySelector('span.ms') !== null).toBe(checked);
    // The row's own label: its direct child span (not the box's check mark).
    const label = [...row.children].find((e) => e.tagName === 'SPAN') as HTMLElement;
    const probe = document.createElement('span');
    probe.style.color = checked ? THEME.accent_bright : THEME.text_secondary;
    expect(label.style.color).toBe(probe.style.color);
    expect(label.textContent).toBe('Loop');
  });

  it('the next click reaches a newly passed handler', () => {
    const first = vi.fn();
    const second = vi.fn();
    const tree = (h: (v: boolean) => void) => <ThemeProvider theme={THEME}><CheckRow label="" checked={false} onchange={h} /></ThemeProvider>;
    render(tree(first), root);
    render(tree(second), root);
    click(root.querySelector('button')!);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(true);
  });
});

describe('close confirmation', () => {
  it('Cancel and the backdrop close it; a click inside the card does not; confirm runs the road', () => {
    const ui = signal({ ...initialUiState(), show_close_confirm: true });
    const onConfirm = vi.fn();
    render(<CloseConfirmModal ui_state={ui} onConfirm={onConfirm} />, root);
    click(byText('Are you sure you want to close Quibex? Any playing audio will be stopped.'));
    expect(ui.value.show_close_confirm).toBe(true);
    click(byText('Cancel'));
    expect(ui.value.show_close_confirm).toBe(false);
    ui.value = { ...ui.value, show_close_confirm: true };
    click(root.querySelector('[data-testid="close-confirm"]')!);
    expect(ui.value.show_close_confirm).toBe(false);
    click(byText('Close Quibex'));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(byText('Close Quibex?').tagName).toBe('H3');
    expect(root.querySelector('[data-testid="close-unsaved"]')).toBeNull();
  });

  it('says that edits are unsaved while saves fail', () => {
    const ui = signal({ ...initialUiState(), show_close_confirm: true, unsaved_error: 'Project could not be saved: disk I/O error' });
    render(<CloseConfirmModal ui_state={ui} onConfirm={() => {}} />, root);
    expect(root.querySelector('[data-testid="close-unsaved"]')!.textContent).toBe(
      'Edits are not saved: the database refuses every save (Project could not be saved: disk I/O error). Closing now loses the edits made since the last save that worked.',
    );
  });
});

describe('about dialog', () => {
  it('draws nothing while closed, shows the version while open and closes from its backdrop', async () => {
    const show = signal(false);
    render(<AboutModal show={show} />, root);
    expect(root.innerHTML).toBe('');
    show.value = true;
    render(<AboutModal show={show} />, root);
    expect(root.textContent).toContain('Version 0.7.6');
    click(byText('Quibex'));
    expect(show.value).toBe(true);
    click(root.querySelector('[data-testid="about"]')!);
    expect(show.value).toBe(false);
  });
});
