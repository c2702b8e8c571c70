// The gang editor: select, create, rename, recolour and delete the project's gangs, and see and
// remove the member slots of the selected one (slots join a gang from the slot menu). The
// selection lives in the root UI state and outlives the dialog. Every change is one command;
// afterwards the dialog reads the slot list and the project summary again, so the cards and
// the gang list show it at once.
import type { Signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { ColorPicker, type Rgb } from '../controls/color_picker';
import {
  NEW_GANG,
  NEW_GANG_COLOUR,
  gangNameError,
  gangOptionText,
  gangWarning,
  gangsOf,
  memberRows,
  proposeGangName,
  type GangRecord,
} from './gang_logic';
import { BUTTON, PanelFooter, PanelFrame, SECTION_LABEL, TEXT_INPUT, keepKeys } from '../dialogs/panel_frame';
import { quietRead, perform, useCommands } from '../view_commands';
import { useCloseRequest } from '../dialogs/discard_question';

const OPTION = 'background:#1e1e24;color:#f0f0f8;';

export function GangEditorBanner(props: { ui_state: Signal<UiState> }) {
  const ui = props.ui_state;
  const call = useCommands();
  const s = ui.value;
  const gangs = gangsOf(s.session_info);
  const selectedId = s.editing_gang_id;
  const session = (s.session_info ?? {}) as { cart_mode?: string; output_count?: string };
  const selectedGang = selectedId === null ? null : (gangs.find((g) => g.id === selectedId) ?? null);

  const loaded = (id: string | null) => {
    const g = id === null ? undefined : gangs.find((x) => x.id === id);
    return { name: g?.name ?? NEW_GANG, color: g?.color ?? NEW_GANG_COLOUR, hex: g?.custom_color_hex ?? null };
  };
  const [gangColor, setGangColor] = useState<Rgb>(() => loaded(selectedId).color);
  const [gangCustomHex, setGangCustomHex] = useState<string | null>(() => loaded(selectedId).hex);
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState('');
  const [error, setError] = useState<string | null>(null);
  // The typed name of the selected gang; the field shows it without a value binding, so the
  // 16 ms redraws never disturb typing.
  const nameText = useRef(loaded(selectedId).name);
  // Whether the name was typed into since it was loaded or last sent to be stored.
  const nameTyped = useRef(false);
  const nameLoaded = useRef(loaded(selectedId).name);
  const nameInput = useRef<HTMLInputElement>(null);
  // A half-typed colour in the colour field: it cannot be stored, so every way out asks first.
  const colourTyped = useRef(false);
  const newInput = useRef<HTMLInputElement>(null);

  // The selected gang is loaded into the editor when the dialog opens and whenever the
  // selection changes, never on other redraws — except once when a selected gang the page's
  // summary did not list yet (a new gang, selected before the summary naming it arrives) first
  // appears in it, unless its name or colour has been typed meanwhile.
  const known = selectedGang !== null;
  const loadedId = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    // With the selection unchanged, this runs only because the gang came into or left the list.
    const same = loadedId.current === selectedId;
    loadedId.current = selectedId;
    if (same && (!known || nameTyped.current || colourTyped.current)) return;
    const l = loaded(selectedId);
    nameText.current = l.name;
    nameLoaded.current = l.name;
    nameTyped.current = false;
    setGangColor(l.color);
    setGangCustomHex(l.hex);
    if (nameInput.current) nameInput.current.value = l.name;
  }, [selectedId, known]);

  // The creation form takes the keyboard with the proposed name selected as it appears, before
  // any key can come between: the first key typed replaces the name.
  useLayoutEffect(() => {
    const el = newInput.current;
    if (!creating || !el) return;
    el.focus();
    el.select();
  }, [creating]);

  const write = (patch: Partial<UiState>) => {
    ui.value = { ...ui.value, ...patch };
  };
  // The slot list and the summary after a change, in one write with `patch`.
  const refresh = async (patch: Partial<UiState> = {}) => {
    const before = ui.value;
    const [buttons, session_info] = await Promise.all([quietRead(call, 'get_buttons'), quietRead(call, 'get_session_info')]);
    const next: Partial<UiState> = { ...patch };
    // A read overtaken by a newer copy on its way is dropped (see readView).
    if (Array.isArray(buttons) && ui.value.buttons === before.buttons) next.buttons = buttons;
    if (session_info !== undefined && ui.value.session_info === before.session_info) next.session_info = session_info;
    write(next);
  };

  const persistName = async () => {
    nameTyped.current = false;
    const id = ui.value.editing_gang_id;
    if (id === null) return;
    await perform(call, 'rename_gang', { gang_id: id, name: nameText.current });
    await refresh();
  };
  const onColourTyped = useRef((unfinished: boolean) => {
    colourTyped.current = unfinished;
  }).current;
  // The close button of the title bar, the backdrop and Escape never store: they close at once
  // when nothing typed is pending (a name differing from the selected gang's, a new gang's name
  // being entered, a half-typed colour), and ask first when something is.
  const proposed = useRef('');
  const typedPending = () => {
    const id = ui.value.editing_gang_id;
    const gang = id === null ? undefined : gangsOf(ui.value.session_info).find((g) => g.id === id);
    // A gang the page's summary does not list (yet) is compared with the name loaded for it.
    const stored = gang?.name ?? nameLoaded.current;
    return (nameTyped.current && nameText.current !== stored) || (creating && newName !== proposed.current) || colourTyped.current;
  };
  const closing = useCloseRequest({ what: 'the gang', pending: typedPending, close: () => write({ show_gang_editor: false }) });
  // The footer's Close stores a name typed for the selected gang (as Rename would) and asks about
  // what cannot be stored: a new gang's name not created yet, or a half-typed colour.
  const close = async () => {
    if ((creating && newName !== proposed.current) || colourTyped.current) {
      closing.ask();
      return;
    }
    await persistName();
    write({ show_gang_editor: false });
  };
  const beginCreation = () => {
    proposed.current = proposeGangName(gangsOf(ui.value.session_info).map((g) => g.name));
    setNewName(proposed.current);
    setError(null);
    setCreating(true);
  };
  const submitNew = async (name: string = newName) => {
    // The program checks the name again; the same check here answers without a round trip.
    const refused = gangNameError(name, gangsOf(ui.value.session_info));
    if (refused !== null) {
      setError(refused);
      return;
    }
    const trimmed = name.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '');
    try {
      const gang = (await call('create_gang', { name: trimmed, members: [] })) as GangRecord;
      setCreating(false);
      setError(null);
      nameTyped.current = false;
      await refresh({ editing_gang_id: gang.id });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  // While no gang is selected the name field beside the button names the next gang: a name
  // typed there makes the gang at once (button or Enter). Otherwise the creation form opens
  // with a proposed name.
  const typedNewName = () => (ui.value.editing_gang_id === null && nameTyped.current && nameText.current.trim() !== '' ? nameText.current : null);
  const createGang = () => {
    const typed = typedNewName();
    if (typed !== null) void submitNew(typed);
    else beginCreation();
  };
  const selectGang = (value: string) => {
    write({ editing_gang_id: value === '' ? null : value });
  };
  const deleteGang = async (id: string) => {
    try {
      await call('delete_gang', { gang_id: id });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      return;
    }
    await refresh({ editing_gang_id: null });
  };
  const removeMember = async (slot: number) => {
    await perform(call, 'set_button_gang_id', { slot, gang_id: null });
    await refresh();
  };
  const setColour = async (id: string, color: Rgb, custom_color_hex: string | null) => {
    await perform(call, 'set_gang_color', { gang_id: id, color, custom_color_hex });
    await refresh();
  };

  const warning = gangWarning(selectedGang, session.cart_mode ?? 'Default', session.output_count ?? 'Six');
  const members = memberRows(s.buttons, selectedId);

  return (
    <>
      <PanelFrame
        testid="gang-editor"
        icon="groups"
        title="Gang Editor"
        onClose={closing.request}
        footer={
          <PanelFooter height={52}>
            <button type="button" style={BUTTON.muted} onClick={() => void close()}>
              Close
            </button>
          </PanelFooter>
        }
      >
        <div style="display:flex;flex-wrap:wrap;gap:10px;align-items:center;">
          {creating ? (
            <>
              <input
                type="text"
                aria-label="New gang name"
                placeholder="New gang name"
                spellcheck={false}
                style={`${TEXT_INPUT}flex:1;min-width:140px;`}
                value={newName}
                ref={newInput}
                onInput={(e) => {
                  setNewName((e.currentTarget as HTMLInputElement).value);
                  setError(null);
                }}
                onKeyDown={(e) => {
                  keepKeys(e);
                  if (e.key === 'Enter') void submitNew();
                }}
              />
              <button type="button" style={BUTTON.teal} onClick={() => void submitNew()}>
                Create
              </button>
              <button
                type="button"
                style={BUTTON.neutral}
                onClick={() => {
                  setCreating(false);
                  setError(null);
                }}
              >
                Cancel
              </button>
            </>
          ) : (
            <>
              <button type="button" style={BUTTON.teal} onClick={createGang}>
                <span class="ms" aria-hidden="true" style="font-size:16px;">
                  add
                </span>
                Create New Gang
              </button>
              {selectedId !== null ? (
                <button type="button" style={BUTTON.red} onClick={() => void deleteGang(selectedId)}>
                  <span class="ms ms-outline" aria-hidden="true" style="font-size:16px;">
                    delete
                  </span>
                  Delete Gang
                </button>
              ) : null}
            </>
          )}
        </div>
        {error !== null ? (
          <div data-testid="gang-error" role="alert" style="font-size:12px;font-weight:600;color:#f87171;">
            {error}
          </div>
        ) : null}
        <div style="display:flex;flex-wrap:wrap;gap:10px;align-items:center;">
          <select
            aria-label="Gang"
            style={`${TEXT_INPUT}min-width:140px;cursor:pointer;`}
            onChange={(e) => selectGang((e.currentTarget as HTMLSelectElement).value)}
            onKeyDown={keepKeys}
          >
            <option value="" style={OPTION} selected={selectedId === null}>
              -- select gang --
            </option>
            {gangs.map((g) => (
              <option key={g.id} value={g.id} style={OPTION} selected={g.id === selectedId}>
                {gangOptionText(g)}
              </option>
            ))}
          </select>
          <input
            ref={nameInput}
            id="gang-name-input"
            type="text"
            aria-label="Gang name"
            placeholder="Gang name"
            spellcheck={false}
            style={`${TEXT_INPUT}flex:1;min-width:120px;`}
            onInput={(e) => {
              nameText.current = (e.currentTarget as HTMLInputElement).value;
              nameTyped.current = true;
            }}
            onKeyDown={(e) => {
              keepKeys(e);
              if (e.key !== 'Enter') return;
              const typed = typedNewName();
              if (typed !== null) void submitNew(typed);
              else void persistName();
            }}
          />
          {selectedId !== null ? (
            <button type="button" style={BUTTON.neutral} onClick={() => void persistName()}>
              Rename
            </button>
          ) : null}
        </div>
        {selectedId !== null ? (
          <div style="display:flex;flex-direction:column;gap:8px;">
            <div style={SECTION_LABEL}>COLOUR</div>
            <ColorPicker
              color={gangColor}
              custom_hex={gangCustomHex}
              on_change={(c, hex) => void setColour(selectedId, c, hex)}
              on_unfinished={onColourTyped}
            />
          </div>
        ) : null}
        {warning !== null ? (
          <div
            data-testid="gang-warning"
            style="display:flex;align-items:center;gap:8px;padding:8px 12px;border-radius:8px;background:rgba(245,158,11,0.08);border:1px solid rgba(245,158,11,0.22);"
          >
            <span class="ms ms-outline" aria-hidden="true" style="font-size:18px;color:#f59e0b;">
              warning
            </span>
            <span style="font-size:12px;font-weight:600;color:#f59e0b;">{warning}</span>
          </div>
        ) : null}
        {selectedId !== null ? (
          <div style="display:flex;flex-direction:column;gap:8px;">
            <div style={SECTION_LABEL}>{`MEMBERS (${members.length})`}</div>
            {members.length === 0 ? (
              <div style="font-size:12px;color:#808090;">No clips in this gang. Right-click a clip and choose Gang to assign it.</div>
            ) : (
              <div style="display:flex;flex-direction:column;gap:6px;">
                {members.map((m) => (
                  <div
                    key={String(m.index)}
                    data-role="member-row"
                    style="display:flex;align-items:center;gap:8px;padding:7px 10px;border-radius:8px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);"
                  >
                    <span class="ms ms-outline" aria-hidden="true" style="font-size:16px;color:#2dd4bf;">
                      music_note
                    </span>
                    <span style="flex:1;min-width:0;font-size:13px;color:#e0e0e8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">
                      {m.name}
                    </span>
                    <button type="button" style={BUTTON.muted} onClick={() => void removeMember(m.index)}>
                      Remove
                    </button>
                  </div>
                ))}
              </div>
            )}
          </div>
        ) : (
          <div style="display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px;padding:24px 0;">
            <span class="ms ms-outline" aria-hidden="true" style="font-size:32px;color:#303038;">
              groups
            </span>
            <span style="font-size:13px;color:#505068;">Select or create a gang to manage its members.</span>
          </div>
        )}
      </PanelFrame>
      {closing.question}
    </>
  );
}
