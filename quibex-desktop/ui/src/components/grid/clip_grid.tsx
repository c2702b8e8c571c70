// The main area of the window: one page of clip slots as a grid of cards, the page bar, and
// the drag and drop that swaps or copies slots, also across pages.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { GridCard, type CardDragHandlers } from './clip_card';
import { cardEnv } from './clip_card_logic';
import {
  arrowStyle,
  cardUnder,
  edgeArms,
  EDGE_DELAY_MS,
  ghostStyle,
  ghostText,
  gridLines,
  gridSizing,
  hoverTarget,
  pillStyle,
  planDrop,
  primaryHeld,
  releaseTarget,
  showPageBar,
  type EdgeZone,
} from './grid_logic';
import { perform, readView, useCommands, type CallCommand } from '../view_commands';
import { showRefusal } from '../../page_notes';
import { sessionView, type ButtonView, type CartStatus } from '../view_format';

export interface ClipGridProps {
  ui_state: Signal<UiState>;
}

const GRID_LINES_FRAME =
  'position:absolute;inset:0;pointer-events:none;-webkit-mask-image:radial-gradient(ellipse at center, rgba(0,0,0,1) 0%, rgba(0,0,0,0) 90%, rgba(0,0,0,0) 100%);mask-image:radial-gradient(ellipse at center, rgba(0,0,0,1) 0%, rgba(0,0,0,0) 90%, rgba(0,0,0,0) 100%);';

// Reloads the project summary and the page's slots into the UI state.
export async function refreshGrid(call: CallCommand, ui_state: Signal<UiState>, withSession = true) {
  if (withSession) await readView(ui_state, call, 'get_session_info');
  await readView(ui_state, call, 'get_buttons');
}

export function ClipGrid(props: ClipGridProps) {
  const { ui_state } = props;
  const call = useCommands();
  const drag_source = useSignal<number | null>(null);
  const drag_over = useSignal<number | null>(null);
  const drag_copy = useSignal(false);
  const pointer_x = useSignal(0);
  const pointer_y = useSignal(0);
  const edge_zone = useSignal<EdgeZone>('');
  const edge_token = useSignal(0);
  // Pending page turns end with the grid (and with the drag that armed them).
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const gridEl = useRef<HTMLDivElement>(null);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const ui = ui_state.value;
  const session = sessionView(ui.session_info);
  const buttons = ui.buttons as ButtonView[];
  // What every card reads besides its slot: the same object until one of these changes.
  const env = useMemo(
    () => cardEnv(ui),
    [ui.session_info, ui.lock_out_mode, ui.time_display_resolution, ui.truncate_button_names, ui.gang_members_use_gang_color],
  );
  // Each slot's playing clip (the first, when the list holds two of one slot).
  const carts = new Map<number, CartStatus>();
  for (const c of ui.active_carts as CartStatus[]) if (c.button_index !== null && !carts.has(c.button_index)) carts.set(c.button_index, c);
  const locked = ui.lock_out_mode !== 'NoLockOut';
  const dragging = drag_source.value !== null;
  const { current_page, total_pages } = session;
  const sizing = gridSizing(session);

  // Ends the drag without a drop: its target, its copy flag and a page turn it armed go with it.
  const endDrag = () => {
    drag_source.value = null;
    drag_over.value = null;
    drag_copy.value = false;
    if (edge_zone.peek() !== '') {
      edge_token.value = edge_token.peek() + 1;
      edge_zone.value = '';
    }
    timers.current.forEach(clearTimeout);
    timers.current.clear();
  };

  const on_drag_start = (slot: number) => {
    if (locked) return;
    drag_source.value = slot;
    drag_over.value = null;
  };
  const on_drag_hover = (slot: number) => {
    if (locked) return;
    drag_over.value = hoverTarget(drag_source.value, slot);
  };
  const on_drag_copy = (copy: boolean) => {
    drag_copy.value = copy;
  };
  // The cards get one set of handlers for the grid's life, which reach this render's through a
  // ref: new ones at each render would draw every card again.
  const drag_handlers = useRef({ on_drag_start, on_drag_hover, on_drag_copy });
  drag_handlers.current = { on_drag_start, on_drag_hover, on_drag_copy };
  const card_handlers = useMemo<CardDragHandlers>(
    () => ({
      on_drag_start: (slot) => drag_handlers.current.on_drag_start(slot),
      on_drag_hover: (slot) => drag_handlers.current.on_drag_hover(slot),
      on_drag_copy: (copy) => drag_handlers.current.on_drag_copy(copy),
    }),
    [],
  );

  // The drop target is the card under the pointer, read from where the pointer is, not from the
  // last card it entered: a reserved card takes no hover, and a gap, the page bar, the rest of
  // the window or the world outside it is no card.
  const onPointerMove = (e: MouseEvent) => {
    pointer_x.value = e.clientX;
    pointer_y.value = e.clientY;
    if (locked) return;
    const under = cardUnder(releaseTarget(e), gridEl.current);
    const next = under === null || under.reserved ? null : hoverTarget(drag_source.value, under.slot);
    if (drag_over.value !== next) drag_over.value = next;
  };

  // Released over a card, the drop goes to that card (a reserved one refuses in the program, with
  // its log line); released anywhere else, the drag ends without a change.
  const onRelease = async (e: MouseEvent) => {
    const under = cardUnder(releaseTarget(e), gridEl.current);
    const target = under === null ? null : hoverTarget(drag_source.value, under.slot);
    const plan = planDrop(locked, drag_source.value, target, drag_copy.value, buttons);
    endDrag();
    switch (plan.kind) {
      case 'swap':
        await perform(call, 'swap_buttons', { from: plan.from, to: plan.to });
        await refreshGrid(call, ui_state, false);
        break;
      case 'paste_action':
        // An action slot is pasted at once; a refusal (reserved, out of range) is shown.
        await perform(call, 'copy_button_to_slot', { from: plan.from, to: plan.to });
        await refreshGrid(call, ui_state, false);
        break;
      case 'ask_paste': {
        const data = await perform(call, 'copy_button_data', { slot: plan.from });
        if (data === undefined || data === null) break;
        try {
          await call('can_paste_to_slot', { slot: plan.to });
        } catch (e) {
          showRefusal(e); // a target that takes no paste says why
          break;
        }
        ui_state.value = { ...ui_state.value, paste_options: { clip: { button: data, duration_secs: plan.duration_secs }, target: plan.to } };
        break;
      }
      default:
        break;
    }
  };

  // A drag ends wherever its button is let go: over the cart strip, the header, the menu bar or
  // outside the window as well as over the grid. The window hears every release first (its
  // capture phase), so no element on the way can keep one from it. A release the page never
  // hears (the window lost the focus, another program took the button) ends the drag too: at
  // the blur, at the next move with the button up, or at the next press, so that a later click
  // is never taken for a drop. The listeners read the render's handlers through a ref.
  const handlers = useRef({ onPointerMove, onRelease, endDrag });
  handlers.current = { onPointerMove, onRelease, endDrag };
  useLayoutEffect(() => {
    const h = () => handlers.current;
    const move = (e: MouseEvent) => {
      if (drag_source.peek() === null) return;
      if (!primaryHeld(e)) h().endDrag();
      else h().onPointerMove(e);
    };
    const up = (e: MouseEvent) => {
      if (drag_source.peek() !== null && e.button === 0) void h().onRelease(e);
    };
    const lost = () => {
      if (drag_source.peek() !== null) h().endDrag();
    };
    const down = (e: MouseEvent) => {
      if (e.button === 0) lost();
    };
    window.addEventListener('mousemove', move, true);
    window.addEventListener('mouseup', up, true);
    window.addEventListener('mousedown', down, true);
    window.addEventListener('blur', lost);
    return () => {
      window.removeEventListener('mousemove', move, true);
      window.removeEventListener('mouseup', up, true);
      window.removeEventListener('mousedown', down, true);
      window.removeEventListener('blur', lost);
    };
  }, []);

  const turnPage = async (page: number) => {
    await perform(call, 'set_page', { page });
    await refreshGrid(call, ui_state);
  };

  const edgeEnter = (zone: 'prev' | 'next') => {
    if (!edgeArms(zone, dragging, current_page, total_pages)) return;
    edge_zone.value = zone;
    const token = edge_token.value;
    const target = zone === 'prev' ? current_page - 1 : current_page + 1;
    const timer = setTimeout(async () => {
      timers.current.delete(timer);
      if (drag_source.peek() === null || edge_token.value !== token || edge_zone.value !== zone) return;
      await turnPage(target);
      edge_zone.value = '';
    }, EDGE_DELAY_MS);
    timers.current.add(timer);
  };
  const edgeLeave = (zone: 'prev' | 'next') => {
    if (edge_zone.value !== zone) return;
    edge_token.value = edge_token.value + 1;
    edge_zone.value = '';
  };

  const addSlots = async () => {
    if (locked) return;
    await perform(call, 'add_empty_slots');
    await refreshGrid(call, ui_state);
  };

  const lastPage = current_page + 1 === total_pages;
  return (
    <div style="display:flex;flex-direction:column;flex:1;min-height:0;padding:10px 10px 6px 10px;overflow:hidden;">
      <div class="grid-area" style="container-type:size;flex:1;min-height:0;display:flex;align-items:center;justify-content:center;">
        <div
          ref={gridEl}
          class="clip-grid"
          data-cols={String(sizing.cols)}
          data-rows={String(sizing.rows)}
          data-gap="8"
          data-fill={sizing.fill ? '1' : '0'}
          style={sizing.style}
        >
          {session.show_grid_lines ? (
            <div style={GRID_LINES_FRAME}>
              {gridLines(sizing).map((l) => (
                <div key={l.key} style={l.style} />
              ))}
            </div>
          ) : null}
          {buttons.map((b) => (
            <GridCard
              key={String(b.index)}
              slot={b}
              cart={carts.get(b.index) ?? null}
              env={env}
              drag_source={drag_source.value}
              drag_over={drag_over.value}
              ui_state={ui_state}
              handlers={card_handlers}
            />
          ))}
        </div>
      </div>
      {showPageBar(current_page, total_pages) ? (
        <div style="display:flex;align-items:center;justify-content:center;gap:10px;height:28px;margin-top:8px;flex-shrink:0;">
          <button
            type="button"
            title="Previous page"
            style={arrowStyle(dragging && edge_zone.value === 'prev', current_page > 0)}
            onClick={() => {
              if (current_page > 0) void turnPage(current_page - 1);
            }}
            onMouseEnter={() => edgeEnter('prev')}
            onMouseLeave={() => edgeLeave('prev')}
          >
            <span class="ms" style="font-size:16px;">
              chevron_left
            </span>
          </button>
          <div style="display:flex;align-items:center;gap:6px;">
            {Array.from({ length: total_pages }, (_, p) => (
              <button
                key={String(p)}
                type="button"
                style={pillStyle(p === current_page)}
                disabled={p === current_page}
                onClick={() => void turnPage(p)}
              >
                {p + 1}
              </button>
            ))}
          </div>
          <button
            type="button"
            title="Next page"
            style={arrowStyle(dragging && edge_zone.value === 'next', current_page + 1 < total_pages)}
            onClick={() => {
              if (current_page + 1 < total_pages) void turnPage(current_page + 1);
            }}
            onMouseEnter={() => edgeEnter('next')}
            onMouseLeave={() => edgeLeave('next')}
          >
            <span class="ms" style="font-size:16px;">
              chevron_right
            </span>
          </button>
          {lastPage ? (
            <button
              type="button"
              title="Add 50 more clips"
              style="width:28px;height:28px;display:flex;align-items:center;justify-content:center;border-radius:6px;background:rgba(45,212,191,0.14);border:1px solid rgba(45,212,191,0.45);cursor:pointer;color:#2dd4bf;"
              onClick={() => void addSlots()}
            >
              <span class="ms" style="font-size:16px;">
                add
              </span>
            </button>
          ) : null}
        </div>
      ) : null}
      {dragging ? (
        <div data-testid="drag-ghost" style={ghostStyle(pointer_x.value, pointer_y.value)}>
          {ghostText(buttons, drag_source.value!, drag_copy.value)}
        </div>
      ) : null}
    </div>
  );
}

