// What a clip card shows, worked out from the slot's record, its playing instance and the
// grid's drag state: flags, colours, label, tooltip and the frame's classes and style.
import type { UiState } from '../../ui_state';
import {
  durationText,
  GREY,
  outputColour,
  playlistRemainingText,
  outputLetter,
  sessionView,
  type ButtonView,
  type CartStatus,
  type GangInfo,
  type Rgb,
  type SessionView,
} from '../view_format';

export const TEAL: Rgb = [45, 212, 191];

export interface CardFacts {
  slot: ButtonView;
  session: SessionView;
  cart: CartStatus | null;
  stopAll: boolean;
  stopOutput: boolean;
  fireGang: boolean;
  stopGang: boolean;
  action: boolean;
  stopType: boolean;
  occupied: boolean;
  reserved: boolean;
  reservedText: string;
  locked: boolean;
  playing: boolean;
  paused: boolean;
  warning: boolean;
  previewing: boolean;
  missingShown: boolean;
  dragSourceHere: boolean;
  dropTargetHere: boolean;
  accent: Rgb;
  lightAccent: Rgb;
  badgeLetter: string | null;
  badgeColour: Rgb;
  cartColour: Rgb;
  label: string;
  tooltip: string;
}

export function gangColour(gangs: readonly GangInfo[], id: string | null): Rgb | null {
  if (id === null) return null;
  return gangs.find((g) => g.id === id)?.color ?? null;
}

const lighten = (c: Rgb): Rgb => [c[0] < 218 ? c[0] + 38 : 255, c[1] < 218 ? c[1] + 38 : 255, c[2] < 218 ? c[2] + 38 : 255];

// What every card of the page reads besides its own slot and clip: the project summary and the
// settings of the window. One object for all the cards, made again only when one of these
// changes, so that a card can tell by its identity that none of them did.
export interface CardEnv {
  session: SessionView;
  locked: boolean;
  resolution: number;
  truncate: boolean;
  gangMembersUseGangColour: boolean;
}

export function cardEnv(ui: Pick<UiState, 'session_info' | 'lock_out_mode' | 'time_display_resolution' | 'truncate_button_names' | 'gang_members_use_gang_color'>): CardEnv {
  return {
    session: sessionView(ui.session_info),
    locked: ui.lock_out_mode !== 'NoLockOut',
    resolution: ui.time_display_resolution,
    truncate: ui.truncate_button_names,
    gangMembersUseGangColour: ui.gang_members_use_gang_color,
  };
}

// The facts of the card of slot `index`; null when the page's slot list does not hold it.
export function cardFacts(
  ui: UiState,
  index: number,
  drag_source: number | null,
  drag_over: number | null,
): CardFacts | null {
  const slot = (ui.buttons as ButtonView[]).find((b) => b.index === index);
  if (!slot) return null;
  const cart = (ui.active_carts as CartStatus[]).find((c) => c.button_index === index) ?? null;
  return slotFacts(cardEnv(ui), slot, cart, drag_source, drag_over);
}

// The facts of the card of `slot`, whose clip plays as `cart` (null: it does not play).
export function slotFacts(
  env: CardEnv,
  slot: ButtonView,
  cart: CartStatus | null,
  drag_source: number | null,
  drag_over: number | null,
): CardFacts {
  const index = slot.index;
  const session = env.session;
  const f = slot.button_function;
  const stopAll = f === 'stop_all';
  const stopOutput = f === 'stop_output';
  const fireGang = f === 'fire_gang';
  const stopGang = f === 'stop_gang';
  const action = stopAll || stopOutput || fireGang || stopGang;
  const stopType = stopAll || stopOutput || stopGang;
  const occupied = slot.file_path != null || slot.playlist_id != null || action;
  const reserved = slot.reserved_for_stem || slot.reserved_for_conversion;
  const reservedText = slot.reserved_for_conversion ? 'Converting…' : slot.reserved_for_stem ? 'Reserved for stem' : '';
  const playing = cart !== null;
  const previewing = slot.is_previewing;

  let accent: Rgb = slot.color;
  if (fireGang) accent = gangColour(session.gangs, slot.fire_gang_id) ?? slot.color;
  else if (stopGang) accent = gangColour(session.gangs, slot.stop_gang_id) ?? slot.color;
  else if (env.gangMembersUseGangColour && slot.gang_id != null) accent = gangColour(session.gangs, slot.gang_id) ?? TEAL;

  const badgeIndex = stopOutput ? slot.stop_output_letter : slot.output_letter;
  const badgeLetter = badgeIndex == null ? null : outputLetter(badgeIndex);

  let label = slot.name;
  if (stopAll) label = 'STOP\nALL';
  else if (stopGang || stopOutput) label = slot.name.split('Stop ').join('STOP\n');
  else if (!fireGang && slot.name === '' && slot.playlist_id != null)
    label = session.playlists.find((p) => p.id === slot.playlist_id)?.name ?? '';

  // A deleted gang's Fire and Stop slots keep its id, which no other gang ever takes: they do
  // nothing, and say so.
  const gangName = (id: string | null) => {
    if (id === null) return 'Gang';
    return session.gangs.find((g) => g.id === id)?.name ?? `${id} was deleted, so this slot does nothing`;
  };
  let tooltip: string;
  if (stopAll) tooltip = 'Stop all playing clips';
  else if (stopOutput) tooltip = `Stop output ${slot.stop_output_letter == null ? '' : outputLetter(slot.stop_output_letter)}`;
  else if (stopGang) tooltip = `Stop gang: ${gangName(slot.stop_gang_id)}`;
  else if (fireGang) tooltip = `Fire gang: ${gangName(slot.fire_gang_id)}`;
  else if (slot.reserved_for_conversion) tooltip = 'Converting audio to WAV…';
  else if (slot.reserved_for_stem) tooltip = 'Reserved for stem split';
  else if (occupied) {
    const lines = [slot.name];
    if (badgeLetter !== null) lines.push(`Output ${badgeLetter}`);
    if (slot.protected_from_stop_all) lines.push('Protected from Stop All');
    tooltip = lines.join('\n');
  } else tooltip = `Empty clip slot (${slot.clip_ref})`;

  return {
    slot,
    session,
    cart,
    stopAll,
    stopOutput,
    fireGang,
    stopGang,
    action,
    stopType,
    occupied,
    reserved,
    reservedText,
    locked: env.locked,
    playing,
    paused: playing && cart.is_paused,
    warning: playing && cart.is_warning,
    previewing,
    missingShown: !playing && slot.media_missing && !previewing,
    dragSourceHere: drag_source === index,
    dropTargetHere: drag_over === index,
    accent,
    lightAccent: lighten(accent),
    badgeLetter,
    badgeColour: badgeLetter === null ? GREY : outputColour(badgeLetter),
    cartColour: cart ? outputColour(cart.letter) : GREY,
    label,
    tooltip,
  };
}

// What a card shows of its playing clip (its frame's state and colour, its time lines) as one
// text: two records of the clip with the same text look the same on the card. The clip's
// figures move with every snapshot, its shown time only when a shown figure turns over.
export function cartFace(cart: CartStatus | null, resolution: number): string {
  if (cart === null) return '';
  return [
    cart.letter,
    cart.is_paused,
    cart.is_warning,
    cart.phase_label,
    cart.phase_countdown_secs != null ? durationText(cart.phase_countdown_secs, resolution) : '',
    cart.playlist_remaining_secs != null ? playlistRemainingText(cart.playlist_remaining_secs, resolution) : '',
    cart.remaining_secs != null ? durationText(cart.remaining_secs, resolution) : '',
  ].join('\u0001');
}

const c3 = (c: Rgb) => `${c[0]},${c[1]},${c[2]}`;

export interface Frame {
  className: string;
  style: string;
}

// The card root's class and style.
export function cardFrame(k: CardFacts, pressed: boolean): Frame {
  let background: string;
  let border: string;
  let shadow: string;
  let stateClass = '';
  if (k.reserved) {
    background = 'rgba(20,184,166,0.08)';
    border = '1px dashed rgba(20,184,166,0.45)';
    shadow = 'none';
  } else {
    if (k.stopAll || k.stopOutput) background = 'linear-gradient(160deg, rgb(214,78,78) 0%, rgb(156,34,34) 58%)';
    else if (k.fireGang) background = `linear-gradient(160deg, rgb(${c3(k.lightAccent)}) 0%, rgb(${c3(k.accent)}) 58%)`;
    else if (k.stopGang) background = `linear-gradient(135deg, rgb(214,78,78) 50%, rgb(${c3(k.accent)}) 50%)`;
    else if (!k.occupied) background = 'rgba(255,255,255,0.025)';
    else background = `rgb(${c3(k.accent)})`;

    if (k.dragSourceHere) {
      border = '1px solid rgba(45,212,191,0.70)';
      shadow = '0 0 0 2px rgba(45,212,191,0.35), 0 0 20px rgba(45,212,191,0.28)';
    } else if (k.dropTargetHere) {
      border = '1px solid rgba(99,102,241,0.65)';
      shadow = '0 0 0 2px rgba(99,102,241,0.30), 0 0 18px rgba(99,102,241,0.24)';
    } else if (k.stopAll || k.stopOutput) {
      border = '1px solid rgba(248,113,113,0.62)';
      shadow = '0 0 0 2px rgba(248,113,113,0.24), 0 0 20px rgba(185,28,28,0.28)';
    } else if (k.fireGang || k.stopGang) {
      border = `1px solid rgba(${c3(k.lightAccent)},0.55)`;
      shadow = `0 0 0 2px rgba(${c3(k.accent)},0.30), 0 0 20px rgba(${c3(k.accent)},0.25)`;
    } else if (k.paused) {
      border = '1px solid transparent';
      shadow = 'none';
      stateClass = 'clip-conic-border clip-paused';
    } else if (k.previewing) {
      border = '1px solid transparent';
      shadow = '0 0 0 2px rgba(255,255,255,0.75), 0 0 22px rgba(255,255,255,0.40)';
      stateClass = 'clip-previewing clip-conic-border';
    } else if (k.warning) {
      border = '1px solid transparent';
      shadow = 'none';
      stateClass = 'clip-conic-border clip-warning';
    } else if (k.missingShown) {
      border = '1px solid transparent';
      shadow = 'none';
      stateClass = 'clip-conic-border clip-missing';
    } else if (!k.playing && k.occupied) {
      border = `1px solid rgba(${c3(k.accent)},0.25)`;
      shadow = 'none';
    } else if (!k.playing) {
      border = '1px dashed rgba(255,255,255,0.09)';
      shadow = 'none';
    } else {
      border = '1px solid transparent';
      shadow = `0 0 0 2px rgba(${c3(k.cartColour)},0.75), 0 0 22px rgba(${c3(k.cartColour)},0.40)`;
      stateClass = 'clip-playing clip-conic-border';
    }
  }
  const vars = k.previewing
    ? '--cart-r:255;--cart-g:255;--cart-b:255;'
    : k.playing
      ? `--cart-r:${k.cartColour[0]};--cart-g:${k.cartColour[1]};--cart-b:${k.cartColour[2]};`
      : '';
  const opacity = k.dragSourceHere ? '0.88' : '1';
  const scale = k.dragSourceHere || pressed ? '1.03' : '1';
  const shimmer = k.fireGang && !k.playing ? 'gang-shimmer' : '';
  const gradient = k.occupied && !k.action && !k.reserved && k.slot.gradient_end_color != null ? 'gradient-bg' : '';
  const protectedClass = k.slot.protected_from_stop_all ? 'clip-protected' : '';
  return {
    className: `clip-card ${stateClass} ${shimmer} ${gradient} ${protectedClass}`,
    style:
      'position:relative;display:flex;flex-direction:column;padding:10px;border-radius:16px;cursor:pointer;overflow:hidden;container-type:size;-webkit-user-select:none;user-select:none;' +
      `${vars}background:${background};border:${border};box-shadow:${shadow};opacity:${opacity};transform:scale(${scale});transition:transform 0.12s ease,box-shadow 0.15s,opacity 0.15s;`,
  };
}

// The clip's name: on one line, or on up to three; either way a name that does not fit ends with
// an ellipsis (a word longer than the card is broken rather than cut at the card's edge), and
// the card's tooltip holds it whole.
export function labelStyle(truncate: boolean): string {
  return truncate
    ? 'flex:1;width:100%;text-align:center;font-size:calc(var(--cqw, 1cqw) * 13);font-weight:600;color:rgba(255,255,255,0.95);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;line-height:1.3;'
    : 'flex:1;width:100%;text-align:center;font-size:calc(var(--cqw, 1cqw) * 13);font-weight:600;color:rgba(255,255,255,0.95);display:-webkit-box;-webkit-line-clamp:3;-webkit-box-orient:vertical;overflow:hidden;line-height:1.3;word-break:keep-all;overflow-wrap:anywhere;';
}

export const timeColour = (k: CardFacts) => (k.warning ? '#d05d28' : 'rgba(255,255,255,0.85)');

// The drag hint of an occupied card while a drag runs.
export function dragHint(k: CardFacts, drag_source: number | null): string | null {
  if (drag_source === null) return null;
  return k.dragSourceHere ? 'DRAG' : k.dropTargetHere ? 'DROP' : 'MOVE';
}

// Right offsets of the preview pill and the gang pill, which make room for the output badge.
export function pillOffsets(hasBadge: boolean, previewing: boolean): { preview: string; gang: string } {
  return {
    preview: hasBadge ? '28px' : '8px',
    gang: hasBadge ? (previewing ? '60px' : '34px') : previewing ? '42px' : '8px',
  };
}

// The press: a move of more than 5 px from the mouse-down starts a drag.
export const movedBeyondDragThreshold = (x0: number, y0: number, x: number, y: number) =>
  (x - x0) ** 2 + (y - y0) ** 2 > 25.0;

export const LONG_PRESS_MS = 1000;

// What a click on an occupied card does; null for nothing.
export type CardClick = 'preview' | 'stop_all_force' | 'stop_output_force' | 'play_or_stop' | null;
export function cardClickAction(k: CardFacts, shift: boolean, drag_source: number | null): CardClick {
  if (drag_source !== null || !k.occupied) return null;
  if (k.previewing) return 'preview';
  if (shift && k.stopAll) return 'stop_all_force';
  if (shift && k.stopOutput) return k.slot.stop_output_letter != null ? 'stop_output_force' : null;
  if (!shift || k.action) return 'play_or_stop';
  return 'preview';
}
