// One clip slot of the grid's page: its frame, its body and the mouse handling that plays,
// previews, drags and opens its menu.
//
// A card is drawn again only when what it shows changed: its slot's content, what it shows of
// its playing clip, the page's settings or the drag. In a busy show the snapshots come many
// times a second with new figures for every playing clip; the other cards stay as they are,
// and a playing one is drawn when its shown time turns over.
import { useSignal, type Signal } from '@preact/signals';
import type { UiState } from '../../ui_state';
import {
  cardClickAction,
  cardFrame,
  cartFace,
  dragHint,
  gangColour,
  labelStyle,
  LONG_PRESS_MS,
  movedBeyondDragThreshold,
  pillOffsets,
  slotFacts,
  TEAL,
  timeColour,
  type CardEnv,
  type CardFacts,
} from './clip_card_logic';
import { primaryHeld } from './grid_logic';
import { perform, CLIP_PREVIEW_COMMAND, useCommands, type CallCommand } from '../view_commands';
import { renderOnChange } from '../controls/render_on_change';
import { durationText, fixed, playlistRemainingText, sameRecord, type ButtonView, type CartStatus } from '../view_format';

// The grid's drag handling, one object for all the cards that stays the same while the grid
// lives.
export interface CardDragHandlers {
  on_drag_start: (slot: number) => void;
  on_drag_hover: (slot: number) => void;
  on_drag_copy: (copy: boolean) => void;
}

export interface ClipCardProps {
  slot: ButtonView;
  // The slot's playing clip; null while it does not play.
  cart: CartStatus | null;
  env: CardEnv;
  drag_source: number | null;
  drag_over: number | null;
  ui_state: Signal<UiState>;
  handlers: CardDragHandlers;
}

const c3 = (c: readonly number[]) => `${c[0]},${c[1]},${c[2]}`;

// Whether a card with these props shows the same as with those: then it is not drawn again.
export function sameCard(a: ClipCardProps, b: ClipCardProps): boolean {
  return (
    a.env === b.env &&
    a.drag_source === b.drag_source &&
    a.drag_over === b.drag_over &&
    a.ui_state === b.ui_state &&
    a.handlers === b.handlers &&
    // A slot list read again brings new records of the same slots.
    sameRecord(a.slot, b.slot) &&
    (a.cart === b.cart || cartFace(a.cart, a.env.resolution) === cartFace(b.cart, b.env.resolution))
  );
}

export function ClipCard(props: ClipCardProps) {
  const call = useCommands();
  const pressed = useSignal(false);
  const suppress_click = useSignal(false);
  const press_position = useSignal<readonly [number, number] | null>(null);
  const press_time = useSignal<number | null>(null);

  const k = slotFacts(props.env, props.slot, props.cart, props.drag_source, props.drag_over);
  const { drag_source } = props;
  const index = props.slot.index;
  const resolution = props.env.resolution;
  const frame = cardFrame(k, pressed.value);
  const openMenu = (e: MouseEvent) => {
    props.ui_state.value = { ...props.ui_state.value, context_menu: [index, e.clientX, e.clientY] };
  };

  const onMouseDown = (e: MouseEvent) => {
    // A click swallowed after a drag or a long press is the one that ends that press: a new
    // press starts afresh (a drag released elsewhere left no click here to swallow).
    suppress_click.value = false;
    if (k.reserved || k.locked || !k.occupied) return;
    pressed.value = true;
    press_position.value = [e.clientX, e.clientY];
    // How long the button was held is told by the events' own times, not by when the page got
    // round to them: a quick click on a page held up by a busy machine is still a click.
    press_time.value = e.timeStamp;
    props.handlers.on_drag_copy(e.shiftKey);
  };
  const onMouseMove = (e: MouseEvent) => {
    if (k.reserved || k.locked || !k.occupied) return;
    if (!pressed.value || drag_source !== null) return;
    if (!primaryHeld(e)) {
      // Its release never reached the card (the window lost the focus meanwhile): no press.
      onMouseLeave();
      return;
    }
    const p = press_position.value;
    if (p && movedBeyondDragThreshold(p[0], p[1], e.clientX, e.clientY)) {
      pressed.value = false;
      press_position.value = null;
      press_time.value = null;
      suppress_click.value = true;
      props.handlers.on_drag_start(index);
    }
  };
  const onMouseEnter = () => {
    if (k.reserved || k.locked) return;
    if (drag_source !== null) props.handlers.on_drag_hover(index);
  };
  const onMouseUp = (e: MouseEvent) => {
    if (k.reserved) return;
    pressed.value = false;
    press_position.value = null;
    const t0 = press_time.value;
    press_time.value = null;
    if (t0 !== null && e.timeStamp - t0 >= LONG_PRESS_MS) {
      suppress_click.value = true;
      // A long press stops a playing playlist slot; on other slots it only swallows the click.
      if (k.slot.playlist_id != null && k.playing)
        void perform(call, 'stop_button_nonblocking_with_source', { slot: index, source: 'ui' });
    }
  };
  const onMouseLeave = () => {
    pressed.value = false;
    press_position.value = null;
    press_time.value = null;
  };
  const onClick = (e: MouseEvent) => {
    if (k.reserved) return;
    if (suppress_click.value) {
      suppress_click.value = false;
      return;
    }
    runCardClick(call, cardClickAction(k, e.shiftKey, drag_source), k);
  };
  const onContextMenu = (e: MouseEvent) => {
    if (k.reserved || k.locked) return;
    e.preventDefault();
    openMenu(e);
  };
  const onAddClick = (e: MouseEvent) => {
    if (k.locked || drag_source !== null) return;
    if (suppress_click.value) {
      suppress_click.value = false;
      return;
    }
    openMenu(e);
  };

  return (
    <div
      class={frame.className}
      style={frame.style}
      title={k.tooltip}
      data-slot={String(index)}
      data-reserved={k.reserved ? 'true' : undefined}
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseEnter={onMouseEnter}
      onMouseUp={onMouseUp}
      onMouseLeave={onMouseLeave}
      onClick={onClick}
      onContextMenu={onContextMenu}
    >
      {k.slot.protected_from_stop_all ? (
        <div class="barber-pole-border" style={`--barber-r:${k.accent[0]};--barber-g:${k.accent[1]};--barber-b:${k.accent[2]};`} />
      ) : null}
      {k.occupied ? (
        <CardBody k={k} truncate={props.env.truncate} call={call} drag_source={drag_source} resolution={resolution} />
      ) : (
        <EmptyContent k={k} onAddClick={onAddClick} />
      )}
    </div>
  );
}

// The card as the grid draws it: again only when what it shows changed.
export const GridCard = renderOnChange(sameCard, (props: ClipCardProps) => <ClipCard {...props} />);

function runCardClick(call: CallCommand, action: ReturnType<typeof cardClickAction>, k: CardFacts) {
  const slot = k.slot.index;
  switch (action) {
    case 'preview':
      void perform(call, CLIP_PREVIEW_COMMAND, { slot });
      break;
    case 'stop_all_force':
      void perform(call, 'stop_all_force_nonblocking');
      break;
    case 'stop_output_force':
      if (k.slot.stop_output_letter !== null) void perform(call, 'stop_output_force_nonblocking', { output: k.slot.stop_output_letter });
      break;
    case 'play_or_stop':
      void perform(call, 'play_or_stop_nonblocking_with_source', { slot, source: 'ui' });
      break;
    default:
      break;
  }
}

function EmptyContent(props: { k: CardFacts; onAddClick: (e: MouseEvent) => void }) {
  const { k } = props;
  return (
    <>
      <div style="position:absolute;top:8px;left:8px;padding:2px 6px;border-radius:999px;background:rgba(0,0,0,0.35);border:1px solid rgba(255,255,255,0.15);font-size:9px;font-weight:700;color:#94a3b8;letter-spacing:0.02em;">
        {k.slot.clip_ref}
      </div>
      {k.reserved ? (
        <div style="flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:4px;pointer-events:none;">
          <span class="ms ms-outline" style="font-size:28px;color:rgba(20,184,166,0.25);">
            graphic_eq
          </span>
          <span style="font-size:calc(var(--cqw, 1cqw) * 8);color:rgba(20,184,166,0.55);font-weight:600;text-align:center;line-height:1.3;">
            {k.reservedText}
          </span>
        </div>
      ) : (
        <div
          style="flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:4px;"
          onClick={props.onAddClick}
        >
          <span class="ms ms-outline" style="font-size:28px;color:rgba(255,255,255,0.15);">
            add
          </span>
          <span style="font-size:calc(var(--cqw, 1cqw) * 9);color:rgba(255,255,255,0.22);">Add</span>
        </div>
      )}
    </>
  );
}

// The gang pill ends before the reference pill (at most "EVN:000", 55 px from the card's left
// edge plus 8) whatever the card's width: a long gang id is cut with an ellipsis. It takes no
// clicks; the reference pill lies above it.
const GANG_PILL_FIT = (right: string) =>
  `box-sizing:border-box;max-width:calc(100% - ${right} - 67px);overflow:hidden;text-overflow:ellipsis;white-space:nowrap;pointer-events:none;`;

const OVERLAY_FRAME = 'position:absolute;inset:0;display:flex;align-items:center;justify-content:center;pointer-events:none;';
const ROUND_BUTTON =
  'width:26px;height:26px;display:flex;align-items:center;justify-content:center;border-radius:50%;background:rgba(0,0,0,0.35);border:none;cursor:pointer;';
const MONO_GREY = "font-family:'Roboto Mono',monospace;font-size:calc(var(--cqw, 1cqw) * 7);color:rgba(255,255,255,0.40);margin-top:1px;";

function CardBody(props: { k: CardFacts; truncate: boolean; call: CallCommand; drag_source: number | null; resolution: number }) {
  const { k, call, drag_source, resolution } = props;
  const s = k.slot;
  const offsets = pillOffsets(k.badgeLetter !== null, k.previewing);
  const hint = dragHint(k, drag_source);
  const gang = gangColour(k.session.gangs, s.gang_id) ?? TEAL;
  const showSkip = s.playlist_id != null && k.playing && !k.stopType;
  const playIcon = k.stopType || k.playing ? 'stop' : 'play_arrow';
  const quickFire = s.quick_fire || (k.session.cart_mode === 'SingleOutput' && k.session.single_output_quick_fire_all);
  return (
    <>
      <div
        data-role="ref-pill"
        style="position:absolute;top:8px;left:8px;padding:2px 6px;border-radius:999px;background:rgba(0,0,0,0.45);border:1px solid rgba(255,255,255,0.20);font-size:9px;font-weight:700;color:#dbeafe;letter-spacing:0.02em;z-index:1;white-space:nowrap;"
      >
        {s.event_ref ?? s.clip_ref}
      </div>
      {k.stopType ? (
        <div style={OVERLAY_FRAME}>
          <span
            class="ms ms-outline"
            style="position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);font-size:calc(var(--cqw, 1cqw) * 74);line-height:1;color:rgba(255,210,210,0.23);"
          >
            warning
          </span>
          <span style="position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);font-size:calc(var(--cqw, 1cqw) * 14.5);font-weight:900;line-height:0.94;letter-spacing:0.03em;text-transform:uppercase;color:rgba(255,245,245,0.99);text-align:center;white-space:pre-line;">
            {k.label}
          </span>
        </div>
      ) : null}
      {k.fireGang ? (
        <div style={OVERLAY_FRAME}>
          <span
            class="ms ms-outline"
            style="position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);font-size:calc(var(--cqw, 1cqw) * 74);line-height:1;color:rgba(94,234,212,0.18);"
          >
            groups
          </span>
          <span style="position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);font-size:calc(var(--cqw, 1cqw) * 12);font-weight:800;line-height:0.94;letter-spacing:0.02em;text-transform:uppercase;color:rgba(230,255,250,0.98);text-align:center;white-space:pre-line;">
            {k.label}
          </span>
        </div>
      ) : null}
      {k.previewing ? (
        <div
          style={`position:absolute;top:8px;right:${offsets.preview};height:20px;padding:0 5px;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.45);border:1px solid rgba(255,255,255,0.65);border-radius:999px;font-size:9px;font-weight:700;color:#ffffff;letter-spacing:0.02em;`}
        >
          PRV
        </div>
      ) : null}
      {k.badgeLetter !== null ? (
        <div
          style={`position:absolute;top:8px;right:8px;width:20px;height:20px;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.45);border:1px solid rgba(${c3(k.badgeColour)},0.65);border-radius:6px;font-size:10px;font-weight:700;color:rgb(${c3(k.badgeColour)});`}
        >
          {k.badgeLetter}
        </div>
      ) : null}
      {s.gang_id != null ? (
        <div
          data-role="gang-pill"
          style={`position:absolute;top:8px;right:${offsets.gang};padding:2px 7px;border-radius:999px;background:rgba(${c3(gang)},0.18);border:1px solid rgba(${c3(gang)},0.42);font-size:9px;font-weight:700;color:#2dd4bf;letter-spacing:0.02em;${GANG_PILL_FIT(offsets.gang)}`}
        >
          {s.gang_id}
        </div>
      ) : null}
      {hint !== null ? (
        <div style="position:absolute;top:30px;left:8px;padding:2px 6px;border-radius:999px;background:rgba(0,0,0,0.45);border:1px solid rgba(99,102,241,0.45);font-size:9px;font-weight:700;color:#fb923c;">
          {hint}
        </div>
      ) : null}
      {k.action ? (
        <div style="flex:1;" />
      ) : (
        <>
          <div style="flex:1;display:flex;align-items:center;justify-content:center;min-height:0;min-width:0;padding:2px 0;">
            <div style="display:flex;flex-direction:column;align-items:center;gap:2px;width:100%;min-width:0;">
              {s.stem_label != null ? (
                <span style="font-size:8px;font-weight:700;color:#2dd4bf;letter-spacing:0.06em;text-transform:uppercase;">{s.stem_label}</span>
              ) : null}
              <span data-role="clip-name" style={labelStyle(props.truncate)}>{k.label}</span>
            </div>
          </div>
          <div style="display:flex;flex-direction:column;align-items:center;gap:1px;margin-bottom:calc(var(--cqw, 1cqw) * 2);width:100%;min-width:0;">
            <TimeInfo k={k} resolution={resolution} />
          </div>
        </>
      )}
      {s.shortcut && !k.fireGang && !k.stopGang ? (
        <div style={OVERLAY_FRAME}>
          <div style="width:calc(var(--cqw, 1cqw) * 58);height:calc(var(--cqw, 1cqw) * 58);border-radius:50%;display:flex;align-items:center;justify-content:center;border:6px solid rgba(255,255,255,0.14);">
            <span style="font-size:calc(var(--cqw, 1cqw) * 22);font-weight:900;color:rgba(255,255,255,0.12);line-height:1;">{s.shortcut}</span>
          </div>
        </div>
      ) : null}
      <div style="display:flex;align-items:center;justify-content:space-between;">
        <div style="display:flex;align-items:center;gap:4px;min-width:0;overflow:hidden;">
          {quickFire ? <RoundIcon icon="whatshot" border="rgba(251,146,60,0.35)" colour="#fb923c" /> : null}
          {s.has_timecode_trigger ? <RoundIcon icon="schedule" border="rgba(45,212,191,0.35)" colour="#2dd4bf" /> : null}
          {s.protected_from_stop_all ? (
            <RoundIcon icon="lock" border="rgba(250,204,21,0.35)" colour="#facc15" title="Protected from Stop All" />
          ) : null}
          {s.has_loop ? <RoundIcon icon="repeat" border="rgba(250,204,21,0.35)" colour="#facc15" /> : null}
          {s.playlist_id != null ? <RoundIcon icon="queue_music" border="rgba(208,93,40,0.35)" colour="#d05d28" /> : null}
          {s.midi_note_label ? (
            <div
              data-role="midi-pill"
              style="height:26px;display:flex;align-items:center;gap:3px;padding:0 7px;border-radius:999px;background:rgba(0,0,0,0.20);border:1px solid rgba(255,255,255,0.20);white-space:nowrap;flex-shrink:0;"
            >
              <span class="ms" style="font-size:13px;color:#ffffff;">
                music_note
              </span>
              <span style="font-size:9px;font-weight:700;color:#ffffff;">{s.midi_note_label}</span>
            </div>
          ) : null}
        </div>
        <div style="display:flex;align-items:center;gap:4px;">
          {showSkip ? (
            <button
              type="button"
              style={ROUND_BUTTON}
              onClick={(e) => {
                e.stopPropagation();
                void perform(call, 'skip_playlist_nonblocking', { slot: s.index });
              }}
            >
              <span class="ms" style="font-size:16px;color:#fff;">
                skip_next
              </span>
            </button>
          ) : null}
          <button
            type="button"
            data-role="play-stop"
            style={ROUND_BUTTON}
            onClick={(e) => {
              e.stopPropagation();
              void perform(call, 'play_or_stop_nonblocking_with_source', { slot: s.index, source: 'ui' });
            }}
          >
            <span class="ms" style="font-size:18px;color:#fff;">
              {playIcon}
            </span>
          </button>
        </div>
      </div>
    </>
  );
}

function RoundIcon(props: { icon: string; border: string; colour: string; title?: string }) {
  return (
    <div
      title={props.title}
      style={`width:26px;height:26px;display:flex;align-items:center;justify-content:center;border-radius:50%;background:rgba(0,0,0,0.20);border:1px solid ${props.border};`}
    >
      <span class="ms" style={`font-size:16px;color:${props.colour};`}>
        {props.icon}
      </span>
    </div>
  );
}

// The card's time lines: missing media, the duration and speed while idle, or the countdown,
// loop phase and remaining times while playing.
export function TimeInfo(props: { k: CardFacts; resolution: number }) {
  const { k, resolution } = props;
  const s = k.slot;
  const cart = k.cart;
  if (k.missingShown)
    return (
      <span style="font-family:'Outfit',sans-serif;font-size:calc(var(--cqw, 1cqw) * 7);font-weight:700;color:#f87171;letter-spacing:0.04em;text-transform:uppercase;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:100%;">
        Media Missing
      </span>
    );
  if (!cart)
    return (
      <>
        {s.duration_secs != null ? (
          <span style="font-family:'Roboto Mono',monospace;font-size:calc(var(--cqw, 1cqw) * 9);color:rgba(255,255,255,0.50);">
            {durationText(s.duration_secs, resolution)}
          </span>
        ) : null}
        {Math.abs(s.speed - 1) > 0.005 ? (
          <span style="font-family:'Roboto Mono',monospace;font-size:calc(var(--cqw, 1cqw) * 6);font-weight:600;color:rgba(45,212,191,0.85);margin-top:1px;">
            {`×${fixed(s.speed, 2)}`}
          </span>
        ) : null}
      </>
    );
  const blink = k.paused ? 'countdown-blink' : '';
  const countdown = cart.phase_countdown_secs != null ? durationText(cart.phase_countdown_secs, resolution) : null;
  if (!s.has_loop || cart.phase_label === '')
    return (
      <>
        {countdown !== null ? (
          <span
            class={blink}
            style={`font-family:'Roboto Mono',monospace;font-size:calc(var(--cqw, 1cqw) * 9);font-weight:400;color:${timeColour(k)};`}
          >
            {countdown}
          </span>
        ) : null}
        {!s.has_loop && cart.playlist_remaining_secs != null ? (
          <span style={MONO_GREY}>{`PL ${playlistRemainingText(cart.playlist_remaining_secs, resolution)}`}</span>
        ) : null}
      </>
    );
  return (
    <>
      <span style="font-size:calc(var(--cqw, 1cqw) * 5.5);font-weight:700;color:#facc15;text-transform:uppercase;letter-spacing:0.06em;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:100%;text-align:center;">
        {cart.phase_label}
      </span>
      {countdown !== null ? (
        <span
          class={blink}
          style="font-family:'Roboto Mono',monospace;font-size:calc(var(--cqw, 1cqw) * 8);font-weight:400;color:#facc15;text-align:center;"
        >
          {countdown}
        </span>
      ) : null}
      {cart.remaining_secs != null ? <span style={MONO_GREY}>{`TRT ${durationText(cart.remaining_secs, resolution)}`}</span> : null}
    </>
  );
}
