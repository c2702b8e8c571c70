// The playlist dialog: the project's playlists as tabs; "New", "Delete" and "Rename"; the
// selected playlist's colour, play mode, replay action and crossfade; its tracks with their
// durations or a missing mark, each removable; "Add Tracks"; and the total running time. It
// starts no playback: a slot linked to a playlist plays it. Every change is one command that
// saves and answers the project summary, which the dialog stores at once.
import type { Signal } from '@preact/signals';
import { useContext, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { CommandArgs, CommandName } from '../../bridge';
import type { UiState } from '../../ui_state';
import { ColorPicker, type Rgb } from '../controls/color_picker';
import { BUTTON, PanelFooter, PanelFrame, TEXT_INPUT, keepKeys } from '../dialogs/panel_frame';
import { DiscardEditsQuestion } from '../dialogs/discard_question';
import { BODY_STYLE, BUTTON_ROW_STYLE, DialogButton, DialogFrame } from '../dialogs/dialog_frame';
import {
  countText,
  crossfadeLabel,
  f32Text,
  mediaChecks,
  parseCrossfade,
  playlistsOf,
  readRows,
  repairSelection,
  rowsFor,
  segmentedStyle,
  tabStyle,
  trackRowView,
  trtText,
  type RowsAnswer,
  type TrackRow,
} from './playlist_logic';
import { AUDIO_PICK, PickerContext, type FilePickRequest } from '../dialogs/picker';
import { quietRead, perform, useCommands, type CallCommand } from '../view_commands';

export function PlaylistTab(props: { label: string; is_active: boolean; onclick: (e: MouseEvent) => void }) {
  // A name too long for its tab ends with an ellipsis; the tooltip holds it whole.
  return (
    <button
      type="button"
      role="tab"
      title={props.label}
      aria-selected={props.is_active ? 'true' : 'false'}
      tabIndex={props.is_active ? 0 : -1}
      style={tabStyle(props.is_active)}
      onClick={props.onclick}
    >
      {props.label}
    </button>
  );
}

// The question before a playlist is deleted, as a project's deletion asks.
export function DeletePlaylistQuestion(props: { name: string; onCancel: () => void; onDelete: () => void }) {
  return (
    <DialogFrame testid="playlist-delete-confirm" icon="delete" iconColour="#f87171" title="Delete Playlist?" zIndex={70} onDismiss={props.onCancel}>
      <div style={`${BODY_STYLE}overflow-wrap:anywhere;`}>
        {`Delete the playlist "${props.name}"? Slots that play it are unlinked from it. This cannot be undone.`}
      </div>
      <div style={BUTTON_ROW_STYLE}>
        <DialogButton look="neutral" label="Cancel" onClick={props.onCancel} />
        <DialogButton look="danger" label="Delete" onClick={props.onDelete} />
      </div>
    </DialogFrame>
  );
}

export function SegmentedOption(props: { label: string; is_selected: boolean; onclick: () => void }) {
  return (
    <button type="button" aria-pressed={props.is_selected ? 'true' : 'false'} style={segmentedStyle(props.is_selected)} onClick={() => props.onclick()}>
      {props.label}
    </button>
  );
}

export function EditableTrackRow(props: { row: TrackRow; resolution: number; on_remove: () => void }) {
  const v = trackRowView(props.row, props.resolution);
  return (
    <div data-role="track-row" style="display:flex;align-items:center;gap:8px;padding:8px 10px;border-bottom:1px solid rgba(255,255,255,0.04);">
      <span class="ms ms-outline" aria-hidden="true" style={`font-size:16px;color:${v.iconColour};flex-shrink:0;`}>
        {v.icon}
      </span>
      <div style="display:flex;flex-direction:column;min-width:0;flex:1;">
        <span title={props.row.path} style={`font-size:12px;font-weight:500;color:${v.nameColour};white-space:nowrap;overflow:hidden;text-overflow:ellipsis;`}>
          {v.name}
        </span>
        <span style={`font-size:10px;font-family:monospace;color:${v.iconColour};`}>{v.secondary}</span>
      </div>
      <button
        type="button"
        title="Remove track"
        aria-label="Remove track"
        style="display:flex;align-items:center;justify-content:center;width:22px;height:22px;padding:0;border-radius:6px;background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.10);color:#8a8aa2;cursor:pointer;flex-shrink:0;"
        onClick={() => props.on_remove()}
      >
        <span class="ms ms-outline" aria-hidden="true" style="font-size:14px;">
          close
        </span>
      </button>
    </div>
  );
}

// The track import of "Add Tracks": several audio files from the picker (the page's own picker
// without a window), appended to the playlist. Nothing shows while it runs. The files that play
// are added; each one that cannot is named with the reason (the answer's "not_added"), and that
// text, or a refusal of the whole addition, goes to `notify`. `alive` tells whether the dialog
// is still there to take the answer: a pick made after it closed adds nothing.
export const TRACKS_PICK: FilePickRequest = { ...AUDIO_PICK, title: 'Add Tracks', multiple: true };

// An addition's answer: the project after it, and the texts of the files it left out.
export function readAddedTracks(answer: unknown): { session: unknown; notAdded: string[] } {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return { session: answer, notAdded: [] };
  const { not_added, ...session } = answer as Record<string, unknown>;
  const notAdded = Array.isArray(not_added) ? not_added.filter((t): t is string => typeof t === 'string') : [];
  return { session, notAdded };
}

export async function importPlaylistTracks(
  call: CallCommand,
  picker: { headless: boolean; pick: (r: FilePickRequest) => Promise<string[] | null> },
  playlist_id: number,
  alive: () => boolean,
  store: (session: unknown) => void,
  notify: (text: string) => void = () => {},
) {
  let paths: string[] | null;
  if (picker.headless) paths = await picker.pick(TRACKS_PICK);
  else {
    const r = await perform(call, 'pick_audio_files');
    paths = Array.isArray(r) ? (r as string[]) : null;
  }
  if (!paths || paths.length === 0 || !alive()) return;
  try {
    const answer = await call('add_tracks_to_playlist', { playlist_id, paths });
    const { session, notAdded } = readAddedTracks(answer);
    if (alive()) store(session);
    if (notAdded.length > 0) notify(notAdded.length === 1 ? notAdded[0] : `${notAdded.length} files were not added: ${notAdded.join('; ')}`);
  } catch (e) {
    notify(e instanceof Error ? e.message : String(e));
  }
}

const SETTINGS_ROW = 'display:flex;align-items:center;gap:12px;min-height:32px;';
const SETTINGS_LABEL = 'width:78px;flex-shrink:0;font-size:12px;color:#9090a8;';

export function PlaylistPanel(props: { ui_state: Signal<UiState> }) {
  const ui = props.ui_state;
  const call = useCommands();
  const picker = useContext(PickerContext);
  const s = ui.value;
  const playlists = playlistsOf(s.session_info);
  const resolution = s.time_display_resolution;

  const [selectedId, setSelectedId] = useState<number | null>(playlists.length > 0 ? playlists[0].id : null);
  const [renameText, setRenameText] = useState(() => playlists[0]?.name ?? '');
  const [loaded, setLoaded] = useState<RowsAnswer | null>(null);
  const alive = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  const rowsAsked = useRef(0);

  const [draftCrossfade, setDraftCrossfade] = useState<string | null>(null);
  // The last addition's refusal (a file that cannot play, with the reason), shown in the dialog
  // until the next addition.
  const [importError, setImportError] = useState<string | null>(null);

  // A deleted or vanished selection falls back to the first tab.
  const selId = repairSelection(selectedId, playlists);
  const selected = playlists.find((p) => p.id === selId) ?? null;
  useEffect(() => {
    if (selId !== selectedId) setSelectedId(selId);
    // The name field refills while it is empty, but not while the operator types in it: a field
    // emptied to type a new name keeps the next key (a refill landing after that key would take
    // its place).
    const typing = input.current !== null && document.activeElement === input.current;
    if (renameText === '' && !typing && selected && selected.name !== '') setRenameText(selected.name);
  });

  // The rows are read when the selection, its tracks, or the media checks change, never per
  // render (the program looks at every file).
  const tracksKey = selected ? JSON.stringify(selected.tracks) : '';
  const checks = mediaChecks.value;
  useEffect(() => {
    if (selId === null) return;
    const asked = ++rowsAsked.current;
    void quietRead(call, 'get_playlist_rows', { playlist_id: selId }).then((r) => {
      const rows = readRows(r);
      if (rows && asked === rowsAsked.current && alive.current) setLoaded(rows);
    });
  }, [selId, tracksKey, checks]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  // The name field takes the keyboard with its text selected, so that the first key typed
  // replaces the text: once when the panel opens and again for each new playlist, as soon as the
  // field shows the selected playlist's name ('named'; at opening, that is when the first
  // playlist arrives) or keeps a typed name ('typed'). In the same turn as the render that shows
  // it, before any key can come between.
  // 'now': at once, whatever it shows (a new playlist's field, before the program answers).
  const selectName = useRef<'named' | 'now' | null>('named');
  useLayoutEffect(() => {
    const el = input.current;
    if (selectName.current === null || !el) return;
    if (selectName.current === 'named' && (!selected || el.value !== selected.name)) return;
    selectName.current = null;
    el.focus();
    el.select();
  });

  // The tabs: the selected one is scrolled into view whenever the selection or the list
  // changes, and the keyboard follows the selection along the tabs.
  const tabList = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const list = tabList.current;
    const tab = list?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    if (!list || !tab) return;
    const a = tab.getBoundingClientRect();
    const b = list.getBoundingClientRect();
    if (a.left < b.left) list.scrollLeft -= b.left - a.left + 8;
    else if (a.right > b.right) list.scrollLeft += a.right - b.right + 8;
    if (list.contains(document.activeElement) && document.activeElement !== tab) tab.focus({ preventScroll: true });
  }, [selId, playlists.length]);

  const store = (session: unknown) => {
    if (session !== undefined && session !== null) ui.value = { ...ui.value, session_info: session };
  };
  const run = async <K extends CommandName>(name: K, args: CommandArgs[K]) => store(await perform(call, name, args));
  const close = () => {
    ui.value = { ...ui.value, show_playlist_panel: false };
  };
  // Escape asks before a name typed since the last Rename or tab choice, and not stored, is
  // dropped, and before a half-typed colour in the colour field is.
  const [asking, setAsking] = useState<string | null>(null);
  const nameTyped = useRef(false);
  const colourTyped = useRef(false);
  const onColourTyped = useRef((unfinished: boolean) => {
    colourTyped.current = unfinished;
  }).current;
  const escape = () => {
    if (nameTyped.current && renameText !== (selected?.name ?? '')) setAsking("the playlist's name");
    else if (colourTyped.current) setAsking("the playlist's colour");
    else close();
  };

  const rows = selected ? rowsFor(selected.tracks, loaded) : [];
  const total = selected && loaded ? loaded.total_duration_secs : null;

  // "New": the name field takes the keyboard, its text selected, in the same frame as the click, so
  // that the keys typed at once land in it, while the program makes the playlist. Its answer
  // selects the new tab and, when nothing was typed meanwhile, shows the new name selected for
  // typing over; a name typed meanwhile stays, and Enter or Rename gives it to the new playlist.
  const pendingNew = useRef<Promise<number | null> | null>(null);
  const [creating, setCreating] = useState(false);
  const onNew = () => {
    // A name typed and not stored stays (selected) for the new playlist; otherwise the field is
    // emptied for its name.
    if (!(nameTyped.current && renameText.trim() !== '')) {
      nameTyped.current = false;
      setRenameText('');
    }
    setCreating(true);
    selectName.current = 'now';
    const made = (async (): Promise<number | null> => {
      const session = await perform(call, 'create_playlist');
      const list = playlistsOf(session);
      if (session === undefined || list.length === 0 || !alive.current) return null;
      store(session);
      const p = list[list.length - 1];
      setSelectedId(p.id);
      if (!nameTyped.current) {
        setRenameText(p.name);
        selectName.current = 'named';
      }
      return p.id;
    })();
    pendingNew.current = made;
    void made.finally(() => {
      if (pendingNew.current !== made) return;
      pendingNew.current = null;
      if (alive.current) setCreating(false);
    });
  };
  // Enter and Rename: the typed name goes to the selected playlist, or to the new one once the
  // program has made it.
  const commitName = async () => {
    const text = renameText;
    const id = pendingNew.current ? await pendingNew.current : (selected?.id ?? null);
    if (id === null) return;
    const session = await perform(call, 'rename_playlist', { playlist_id: id, name: text });
    if (session === undefined) return;
    store(session);
    nameTyped.current = false;
    const p = playlistsOf(session).find((x) => x.id === id);
    if (p && alive.current) setRenameText(p.name);
  };
  const [deleting, setDeleting] = useState<{ id: number; name: string } | null>(null);
  const selectTab = (id: number, name: string) => {
    nameTyped.current = false;
    setSelectedId(id);
    setRenameText(name);
  };
  const onTabKey = (e: KeyboardEvent) => {
    const at = playlists.findIndex((p) => p.id === selId);
    const to =
      e.key === 'ArrowRight' ? at + 1 : e.key === 'ArrowLeft' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? playlists.length - 1 : null;
    if (to === null) return;
    e.preventDefault();
    e.stopPropagation();
    const p = playlists[Math.min(Math.max(to, 0), playlists.length - 1)];
    if (p) selectTab(p.id, p.name);
  };
  // The wheel turned over the tabs scrolls them sideways.
  const onTabWheel = (e: WheelEvent) => {
    const list = tabList.current;
    if (!list || list.scrollWidth <= list.clientWidth || Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
    e.preventDefault();
    list.scrollLeft += e.deltaY;
  };

  return (
    <>
      <PanelFrame
        testid="playlist-panel"
        icon="queue_music"
        title="Playlists"
        onClose={escape}
        footer={
          selected && selected.tracks.length > 0 ? (
            <PanelFooter height={44} justify="flex-start">
              <span data-testid="playlist-count" style="font-size:11px;color:#44446a;">
                {countText(rows.length)}
              </span>
            </PanelFooter>
          ) : null
        }
      >
        <div
          ref={tabList}
          role="tablist"
          aria-label="Playlists"
          class="qx-tabs"
          style="display:flex;gap:4px;overflow-x:auto;flex-shrink:0;scrollbar-width:thin;scrollbar-color:rgba(255,255,255,0.18) transparent;padding-bottom:4px;"
          onKeyDown={(e) => onTabKey(e as unknown as KeyboardEvent)}
          onWheel={(e) => onTabWheel(e as unknown as WheelEvent)}
        >
          {playlists.map((p) => (
            <PlaylistTab key={p.id} label={p.name} is_active={p.id === selId} onclick={() => selectTab(p.id, p.name)} />
          ))}
        </div>
        <div style="display:flex;gap:8px;">
          <button type="button" style={BUTTON.teal} onClick={onNew}>
            <span class="ms" aria-hidden="true" style="font-size:16px;">
              add
            </span>
            New
          </button>
          {selected ? (
            <button type="button" style={BUTTON.red} onClick={() => setDeleting({ id: selected.id, name: selected.name })}>
              <span class="ms ms-outline" aria-hidden="true" style="font-size:16px;">
                delete
              </span>
              Delete
            </button>
          ) : null}
        </div>
        {selected || creating ? (
          <div style="display:flex;flex-direction:column;gap:8px;">
            <div style="display:flex;gap:8px;">
              <input
                ref={input}
                id="playlist-rename-input"
                type="text"
                placeholder={creating ? 'New playlist name' : 'Playlist name'}
                autoFocus
                spellcheck={false}
                style={`${TEXT_INPUT}flex:1;min-width:0;`}
                value={renameText}
                onInput={(e) => {
                  nameTyped.current = true;
                  setRenameText((e.currentTarget as HTMLInputElement).value);
                }}
                onKeyDown={(e) => {
                  keepKeys(e);
                  if (e.key === 'Enter') void commitName();
                }}
                onKeyPress={keepKeys}
                onKeyUp={keepKeys}
              />
              <button type="button" style={BUTTON.neutral} onClick={() => void commitName()}>
                Rename
              </button>
            </div>
            {selected ? (
              <>
                <span data-testid="playlist-trt" style="font-size:11px;font-family:'Roboto Mono',monospace;color:#d05d28;">
                  {trtText(rows, total, resolution)}
                </span>
                <button
                  type="button"
                  style={`${BUTTON.teal}width:100%;`}
                  onClick={() => {
                    setImportError(null);
                    void importPlaylistTracks(call, picker, selected.id, () => alive.current, store, (text) => {
                      if (alive.current) setImportError(text);
                    });
                  }}
                >
                  <span class="ms" aria-hidden="true" style="font-size:16px;">
                    queue_music
                  </span>
                  Add Tracks
                </button>
                {importError !== null ? (
                  <div role="alert" data-testid="playlist-import-error" style="font-size:12px;color:#f87171;overflow-wrap:anywhere;">
                    {importError}
                  </div>
                ) : null}
              </>
            ) : null}
          </div>
        ) : null}
        {selected ? (
          <div style="display:flex;flex-direction:column;gap:10px;padding:14px;border-radius:10px;background:rgba(255,255,255,0.03);border:1px solid rgba(255,255,255,0.08);">
            <div style="font-size:11px;font-weight:700;color:#606068;letter-spacing:0.08em;">PLAYBACK SETTINGS</div>
            <div style={`${SETTINGS_ROW}align-items:flex-start;`}>
              <span style={`${SETTINGS_LABEL}padding-top:6px;`}>Colour</span>
              <div style="flex:1;min-width:0;">
                <ColorPicker
                  color={selected.color}
                  custom_hex={selected.custom_color_hex}
                  on_unfinished={onColourTyped}
                  on_change={(color: Rgb, custom_color_hex: string | null) =>
                    void run('set_playlist_color', { playlist_id: selected.id, color, custom_color_hex })
                  }
                />
              </div>
            </div>
            <div style={SETTINGS_ROW}>
              <span style={SETTINGS_LABEL}>Mode</span>
              <div style="display:flex;gap:6px;">
                {(['Sequential', 'Random'] as const).map((mode) => (
                  <SegmentedOption
                    key={mode}
                    label={mode}
                    is_selected={selected.mode === mode}
                    onclick={() => void run('set_playlist_mode', { playlist_id: selected.id, mode })}
                  />
                ))}
              </div>
            </div>
            <div style={SETTINGS_ROW}>
              <span style={SETTINGS_LABEL}>Replay</span>
              <div style="display:flex;gap:6px;">
                {(['Stop', 'Skip'] as const).map((action) => (
                  <SegmentedOption
                    key={action}
                    label={action}
                    is_selected={selected.on_replay === action}
                    onclick={() => void run('set_playlist_replay_action', { playlist_id: selected.id, action })}
                  />
                ))}
              </div>
            </div>
            <div style={SETTINGS_ROW}>
              <span style={SETTINGS_LABEL}>Crossfade</span>
              <input
                type="range"
                aria-label="Crossfade"
                min="0"
                max="5"
                step="0.1"
                style="flex:1;accent-color:#14b8a6;cursor:pointer;"
                value={draftCrossfade ?? f32Text(selected.crossfade_secs)}
                onInput={(e) => {
                  // While it is dragged the range shows where the pointer is, not the last answer.
                  const text = (e.currentTarget as HTMLInputElement).value;
                  setDraftCrossfade(text);
                  const secs = parseCrossfade(text);
                  if (secs !== null) void run('set_playlist_crossfade', { playlist_id: selected.id, secs });
                }}
                onChange={() => setDraftCrossfade(null)}
                onKeyDown={keepKeys}
              />
              <span data-testid="crossfade-value" style="min-width:50px;text-align:right;font-size:12px;font-family:'Roboto Mono',monospace;color:#c0c0c8;">
                {crossfadeLabel(selected.crossfade_secs)}
              </span>
            </div>
          </div>
        ) : null}
        <div data-testid="track-list" style="display:flex;flex-direction:column;gap:4px;">
          {rows.length === 0 ? (
            <div style="display:flex;flex-direction:column;align-items:center;justify-content:center;gap:4px;height:80px;">
              <span class="ms ms-outline" aria-hidden="true" style="font-size:28px;color:#22223a;">
                queue_music
              </span>
              <span style="font-size:11px;color:#33335a;">No tracks</span>
            </div>
          ) : (
            rows.map((row, i) => (
              <EditableTrackRow
                key={`${i}-${row.path}`}
                row={row}
                resolution={resolution}
                on_remove={() => void run('remove_playlist_track', { playlist_id: selected!.id, track_index: i })}
              />
            ))
          )}
        </div>
      </PanelFrame>
      {deleting !== null ? (
        <DeletePlaylistQuestion
          name={deleting.name}
          onCancel={() => setDeleting(null)}
          onDelete={() => {
            const id = deleting.id;
            setDeleting(null);
            void run('delete_playlist', { playlist_id: id });
          }}
        />
      ) : null}
      {asking !== null ? (
        <DiscardEditsQuestion
          what={asking}
          onKeep={() => setAsking(null)}
          onDiscard={() => {
            setAsking(null);
            close();
          }}
        />
      ) : null}
    </>
  );
}
