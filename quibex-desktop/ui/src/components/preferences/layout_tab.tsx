// Preferences ▸ Layout: the open project's clip shape and grid lines, and its named custom grids
// with their size.
import { useSignal } from '@preact/signals';
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { CommandArgs, CommandName } from '../../bridge';
import { perform } from '../view_commands';
import { parseUnsigned } from './preferences_logic';
import {
  COLUMN,
  FIELD,
  PrefHintText,
  PrefSectionLabel,
  RangeInput,
  SMALL_BUTTON,
  SessionSwitch,
  SliderRow,
  draftOf,
  setDraft,
  refreshSession,
  sessionOf,
  type SessionSwitchSetting,
  type TabProps,
} from './rows';

// The project's grid look: one switch each under its own heading.
const GRID_SWITCHES: readonly (SessionSwitchSetting & { section: string; hint: string })[] = [
  {
    section: 'Clip Shape', key: 'clips_fill_area', label: 'Stretch clips to fill area', command: 'set_clips_fill_area',
    hint: 'Let clips widen into rectangles to fill the width of the clip area, eliminating empty space beside the grid. The padding between clips is unchanged.',
  },
  {
    section: 'Grid Lines', key: 'show_grid_lines', label: 'Show grid lines between clips', command: 'set_show_grid_lines',
    hint: 'Draw subtle teal guide lines in the gaps between clips, with a dot at each crossing. The lines are strongest at the centre of the grid and fade toward the edges.',
  },
];

export function LayoutTab(props: TabProps) {
  const renaming = useSignal<number | null>(null);
  // The names typed and not stored yet: a new grid's, and the new name of the grid being renamed.
  const newName = draftOf(props, 'grid:new') ?? '';
  const renameInput = useRef<HTMLInputElement>(null);
  // The rename field takes the keyboard with the name selected as it appears, before any key
  // can come between.
  useLayoutEffect(() => {
    const el = renameInput.current;
    if (renaming.value === null || !el) return;
    el.focus();
    el.select();
  }, [renaming.value]);
  const s = sessionOf(props.ui);
  const { call } = props;
  const p = props.prefs.value;
  const grids = (Array.isArray(s.custom_layouts) ? s.custom_layouts : []) as { name: string; cols: number; rows: number }[];
  const selected = Number(s.active_custom_layout ?? 0);
  const orientation = p?.ui_orientation;
  const portrait = orientation === 'Portrait' || (orientation === 'Auto' && s.monitor_is_portrait === true);
  const cols = Number(s.custom_layout_cols ?? 1);
  const rows = Number(s.custom_layout_rows ?? 1);
  const run = async <K extends CommandName>(name: K, args: CommandArgs[K], withButtons = true) => {
    await perform(call, name, args);
    await refreshSession(props, withButtons);
  };
  // The grid size's two sliders: a portrait grid is at most 5 wide and 10 high.
  const sizes = [
    { caption: 'Clips per row', value: cols, max: portrait ? 5 : 10, size: (v: number) => ({ cols: v, rows }) },
    { caption: 'Rows', value: rows, max: portrait ? 10 : 5, size: (v: number) => ({ cols, rows: v }) },
  ];
  const iconButton = 'background:none;border:none;color:#909098;cursor:pointer;padding:2px;';
  const stopRenaming = () => {
    renaming.value = null;
    setDraft(props, 'grid:rename', null);
  };
  // A command's answer can come after the operator has moved on: its end closes only the rename
  // it stored and clears only the text it sent, never a rename opened or a name typed meanwhile.
  const confirmRename = (i: number) =>
    props.saving(
      (async () => {
        const name = draftOf(props, 'grid:rename');
        if (name !== undefined) await run('rename_custom_layout', { index: i, name }, false);
        if (renaming.value === i && draftOf(props, 'grid:rename') === name) stopRenaming();
      })(),
    );
  const addGrid = () =>
    props.saving(
      (async () => {
        const sent = newName;
        await run('add_custom_layout', { name: sent });
        if (draftOf(props, 'grid:new') === sent) setDraft(props, 'grid:new', null);
      })(),
    );
  const keepKeys = (e: KeyboardEvent, enter: () => void) => {
    e.stopPropagation();
    if (e.key === 'Enter') enter();
  };
  return (
    <div style={COLUMN}>
      {GRID_SWITCHES.map((g) => (
        <div key={g.key}>
          <PrefSectionLabel text={g.section} />
          <SessionSwitch tab={props} setting={g} />
          <PrefHintText text={g.hint} />
        </div>
      ))}
      {s.layout !== 'Custom' ? (
        <PrefHintText text="Select the Custom grid layout on the Interface tab to edit named grids." />
      ) : (
        <div style="margin-top:10px;padding:12px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);display:flex;flex-direction:column;gap:10px;">
          <div>
            <PrefSectionLabel text="Custom Grids" />
            <PrefHintText text="Create named custom grids and switch between them. The sliders below resize the selected grid." />
          </div>
          {grids.map((g, i) =>
            renaming.value === i ? (
              <div key={`rename-${i}`} style="display:flex;gap:8px;align-items:center;">
                <input
                  ref={renameInput}
                  aria-label={`New name of "${g.name}"`}
                  style={`${FIELD}flex:1;height:34px;box-sizing:border-box;border:1px solid rgba(20,184,166,0.45);`}
                  value={draftOf(props, 'grid:rename') ?? g.name}
                  onInput={(e) => setDraft(props, 'grid:rename', (e.currentTarget as HTMLInputElement).value, g.name)}
                  onKeyDown={(e) => keepKeys(e, () => void confirmRename(i))}
                />
                <button type="button" title="Confirm rename" style={iconButton} onClick={() => void confirmRename(i)}>
                  <span class="ms">check</span>
                </button>
                <button type="button" title="Cancel rename" style={iconButton} onClick={stopRenaming}>
                  <span class="ms">close</span>
                </button>
              </div>
            ) : (
              <div
                key={`cl-${i}`}
                role="radio"
                aria-checked={i === selected}
                style={`display:flex;align-items:center;gap:10px;padding:8px 12px;border-radius:12px;cursor:pointer;text-align:left;background:${
                  i === selected ? 'rgba(20,184,166,0.14)' : 'rgba(255,255,255,0.03)'
                };border:${i === selected ? '1px solid rgba(20,184,166,0.45)' : '1px solid rgba(255,255,255,0.10)'};`}
                onClick={() => void run('select_custom_layout', { index: i })}
              >
                <span
                  style={`width:16px;height:16px;border-radius:999px;flex-shrink:0;background:${i === selected ? '#f8fafc' : 'transparent'};border:${
                    i === selected ? '2px solid #f8fafc' : '2px solid #565b66'
                  };box-sizing:border-box;`}
                />
                <div style="flex:1;display:flex;flex-direction:column;">
                  <span style={`font-size:13px;font-weight:600;color:${i === selected ? '#f8fafc' : '#cfd4de'};`}>{g.name}</span>
                  <span style="font-size:12px;color:#d0d5de;">{`${g.cols}×${g.rows} grid (${g.cols * g.rows} buttons/page)`}</span>
                </div>
                <button
                  type="button"
                  title={`Rename "${g.name}"`}
                  style={iconButton}
                  onClick={(e) => {
                    e.stopPropagation();
                    setDraft(props, 'grid:rename', null);
                    renaming.value = i;
                  }}
                >
                  <span class="ms" style="font-size:16px;">
                    edit
                  </span>
                </button>
              </div>
            ),
          )}
          <div style="display:flex;gap:8px;align-items:center;">
            <input
              data-testid="pref-new-grid-name"
              placeholder="New grid name (optional)"
              style={`${FIELD}flex:1;`}
              value={newName}
              onInput={(e) => setDraft(props, 'grid:new', (e.currentTarget as HTMLInputElement).value, '')}
              onKeyDown={(e) => keepKeys(e, () => void addGrid())}
            />
            <button type="button" style={`${SMALL_BUTTON}display:flex;align-items:center;gap:4px;`} onClick={() => void addGrid()}>
              <span class="ms" style="font-size:16px;">
                add
              </span>
              Add
            </button>
            {grids.length > 1 ? (
              <button
                type="button"
                title="Delete the selected grid"
                style="background:rgba(239,68,68,0.12);border:1px solid rgba(239,68,68,0.40);border-radius:8px;padding:5px 8px;cursor:pointer;"
                onClick={async () => {
                  await run('delete_custom_layout', { index: selected });
                  stopRenaming();
                }}
              >
                <span class="ms" style="font-size:16px;color:#fca5a5;">
                  delete
                </span>
              </button>
            ) : null}
          </div>
          <div>
            <PrefSectionLabel text="Grid Size" />
            <PrefHintText text={`Adjust clips per row and number of rows. Maximum is ${portrait ? '5×10' : '10×5'}.`} />
          </div>
          {sizes.map((z) => (
            <SliderRow key={z.caption} caption={z.caption} value={String(z.value)}>
              <RangeInput
                min={1}
                max={z.max}
                step={1}
                value={z.value}
                parse={(text) => parseUnsigned(text, 4294967295)}
                onValue={(v) => void run('set_custom_layout', z.size(v))}
              />
            </SliderRow>
          ))}
          <span style="font-size:12px;color:#f8fafc;">{`Buttons per page: ${cols * rows}`}</span>
        </div>
      )}
    </div>
  );
}

