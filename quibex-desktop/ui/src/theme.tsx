// The design tokens of the user interface, the provider that offers them to the components
// below it, and the shared check-box row.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useRef } from 'preact/hooks';

export interface Theme {
  bg_app: string;
  bg_surface: string;
  bg_subtle: string;
  bg_sunken: string;
  bg_hover: string;
  bg_faint: string;
  accent_bg: string;
  accent: string;
  accent_bright: string;
  accent_bg_soft: string;
  accent_border: string;
  text_primary: string;
  text_secondary: string;
  text_muted: string;
  text_faint: string;
  text_on_accent: string;
  success: string;
  success_text: string;
  danger: string;
  danger_text: string;
  warning: string;
  warning_orange: string;
  info: string;
  border: string;
  border_strong: string;
  accent_border_soft: string;
  focus_ring: string;
  overlay: string;
  shadow_modal: string;
  shadow_popup: string;
  font_family: string;
  font_size_xs: string;
  font_size_sm: string;
  font_size_md: string;
  font_size_base: string;
  font_size_lg: string;
  font_weight_regular: number;
  font_weight_medium: number;
  font_weight_semibold: number;
  font_weight_bold: number;
  radius_sm: string;
  radius_md: string;
  radius_lg: string;
  radius_xl: string;
  radius_round: string;
  spacing: readonly [number, number, number, number, number, number, number, number];
}

// The one theme of the main window; it never changes while the program runs.
export const THEME: Readonly<Theme> = Object.freeze({
  bg_app: '#111113',
  bg_surface: '#1a1a1c',
  bg_subtle: 'rgba(255,255,255,0.03)',
  bg_sunken: '#111118',
  bg_hover: 'rgba(255,255,255,0.05)',
  bg_faint: 'rgba(255,255,255,0.04)',
  accent_bg: 'rgba(20,184,166,0.15)',
  accent: '#14b8a6',
  accent_bright: '#2dd4bf',
  accent_bg_soft: 'rgba(20,184,166,0.12)',
  accent_border: 'rgba(20,184,166,0.40)',
  text_primary: '#f0f0f2',
  text_secondary: '#c0c0c8',
  text_muted: '#9090a8',
  text_faint: '#606068',
  text_on_accent: '#ffffff',
  success: '#22c55e',
  success_text: '#86efac',
  danger: '#ef4444',
  danger_text: '#e05050',
  warning: '#eab308',
  warning_orange: '#fb923c',
  info: '#4a9eff',
  border: 'rgba(255,255,255,0.07)',
  border_strong: 'rgba(255,255,255,0.09)',
  accent_border_soft: 'rgba(20,184,166,0.38)',
  focus_ring: 'rgba(20,184,166,0.40)',
  overlay: 'rgba(0,0,0,0.65)',
  shadow_modal: '0 24px 64px rgba(0,0,0,0.7)',
  shadow_popup: '0 4px 20px rgba(0,0,0,0.5)',
  font_family: "'Outfit', -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif",
  font_size_xs: '11px',
  font_size_sm: '12px',
  font_size_md: '13px',
  font_size_base: '14px',
  font_size_lg: '18px',
  font_weight_regular: 400,
  font_weight_medium: 500,
  font_weight_semibold: 600,
  font_weight_bold: 700,
  radius_sm: '4px',
  radius_md: '6px',
  radius_lg: '8px',
  radius_xl: '12px',
  radius_round: '50%',
  spacing: Object.freeze([4, 6, 8, 12, 16, 6, 4, 20]) as unknown as Theme['spacing'],
});

const ThemeContext = createContext<Readonly<Theme> | null>(null);

// Offers its first theme to everything below it; later renders keep that first value.
export function ThemeProvider(props: { theme: Readonly<Theme>; children: ComponentChildren }) {
  const first = useRef(props.theme);
  return <ThemeContext.Provider value={first.current}>{props.children}</ThemeContext.Provider>;
}

// The theme of the nearest provider; a component outside any provider is a programming error.
export function useTheme(): Readonly<Theme> {
  const theme = useContext(ThemeContext);
  if (!theme) throw new Error('useTheme outside ThemeProvider');
  return theme;
}

export interface CheckRowProps {
  label: string;
  checked: boolean;
  onchange: (checked: boolean) => void;
}

// The look of a check row in each state: fixed row colours, box and label from the theme.
export function checkRowStyles(checked: boolean, theme: Readonly<Theme>) {
  return {
    row:
      'display:flex;align-items:center;gap:12px;border-radius:12px;text-align:left;padding:10px 12px;cursor:pointer;width:100%;' +
      `background:${checked ? 'rgba(20,184,166,0.15)' : 'rgba(255,255,255,0.03)'};` +
      `border:${checked ? '1px solid rgba(20,184,166,0.40)' : '1px solid rgba(255,255,255,0.07)'};`,
    box:
      'width:18px;height:18px;border-radius:4px;flex-shrink:0;display:flex;align-items:center;justify-content:center;' +
      `background:${checked ? theme.accent : 'transparent'};` +
      `border:${checked ? '2px solid ' + theme.accent : '2px solid rgba(255,255,255,0.25)'};` +
      `box-shadow:${checked ? '0 0 6px rgba(20,184,166,0.5)' : 'none'};`,
    label: `font-size:13px;font-weight:600;color:${checked ? theme.accent_bright : theme.text_secondary};`,
  };
}

// A full-width on/off row; it keeps no state: a click reports the negation of `checked`.
export function CheckRow(props: CheckRowProps) {
  const theme = useTheme();
  const s = checkRowStyles(props.checked, theme);
  return (
    <button type="button" style={s.row} onClick={() => props.onchange(!props.checked)}>
      <div style={s.box}>{props.checked ? <span class="ms" style="font-size:13px;color:#fff;">check</span> : null}</div>
      <span style={s.label}>{props.label}</span>
    </button>
  );
}
