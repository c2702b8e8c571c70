// The file picker of the page, for a program without a window (there is no native picker
// then): a path field and the listing of one folder, served by the program, starting in the
// home folder. It opens files (one, or several where the caller allows), a new file's name in
// a folder (save), or a folder. Its answer goes to the caller that opened it; closing it in
// any way without a choice answers none.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { UiState } from '../../ui_state';
import { BODY_STYLE, BUTTON_ROW_STYLE, DialogButton, DialogFrame } from './dialog_frame';
import type { FilePickRequest } from './picker';
import { useCommands } from '../view_commands';

export interface FolderEntry {
  name: string;
  folder: boolean;
}

export interface Listing {
  path: string;
  parent: string | null;
  entries: FolderEntry[];
  truncated: boolean;
}

export const joinPath = (folder: string, name: string) => (folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);

// "Audio (*.mp3, *.wav)"; every file when the filter has no extensions.
export const filterLabel = (r: Pick<FilePickRequest, 'filterName' | 'extensions'>) =>
  r.extensions.length === 0 ? 'All files' : `${r.filterName} (${r.extensions.map((e) => `*.${e}`).join(', ')})`;

// A name matches the filter when its extension is one of the request's, in any letter case.
export function matchesFilter(name: string, extensions: readonly string[]): boolean {
  if (extensions.length === 0) return true;
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return false;
  const ext = name.slice(dot + 1).toLowerCase();
  return extensions.some((e) => e.toLowerCase() === ext);
}

// A click on a file: one file at a time, or a toggle in a multiple choice.
export function toggleSelection(selected: readonly string[], name: string, multiple: boolean): string[] {
  if (!multiple) return selected.length === 1 && selected[0] === name ? [] : [name];
  return selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];
}

// A file name with `extension` added when it has none of its own (a dot past its first
// character): "morning-show" is saved as "morning-show.qpack".
export function withExtension(name: string, extension: string | undefined): string {
  return !extension || name.lastIndexOf('.') > 0 ? name : `${name}.${extension}`;
}

// The answer the confirming button gives, or null while it cannot answer yet.
export function pickAnswer(
  mode: FilePickRequest['mode'],
  folder: string,
  selected: readonly string[],
  fileName: string,
  defaultExtension?: string,
): string[] | null {
  if (mode === 'folder') return folder ? [folder] : null;
  // Nothing is chosen before a folder is listed: a name alone names no place.
  if (!folder) return null;
  if (mode === 'save') {
    const name = fileName.trim();
    return name && !name.includes('/') ? [joinPath(folder, withExtension(name, defaultExtension))] : null;
  }
  return selected.length > 0 ? selected.map((n) => joinPath(folder, n)) : null;
}

export function readListing(r: unknown): Listing | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  if (typeof o.path !== 'string' || !Array.isArray(o.entries)) return null;
  return {
    path: o.path,
    parent: typeof o.parent === 'string' ? o.parent : null,
    entries: o.entries
      .filter((e): e is { name: string; folder: unknown } => !!e && typeof (e as { name?: unknown }).name === 'string')
      .map((e) => ({ name: e.name, folder: e.folder === true })),
    truncated: o.truncated === true,
  };
}

// The question before a save replaces a file that exists.
export const replaceQuestion = (path: string) => `"${path.slice(path.lastIndexOf('/') + 1)}" already exists in this folder. Replace?`;

const confirmLabel = (mode: FilePickRequest['mode']) => (mode === 'save' ? 'Save' : mode === 'folder' ? 'Choose Folder' : 'Open');

const FIELD =
  'flex:1;min-width:0;box-sizing:border-box;padding:7px 10px;font-size:12px;font-family:\'Roboto Mono\',monospace;color:#f0f0f2;background:#111118;border:1px solid rgba(255,255,255,0.10);border-radius:8px;outline:none;';
const SMALL_BUTTON =
  'display:flex;align-items:center;justify-content:center;gap:4px;height:32px;padding:0 10px;font-size:12px;border-radius:8px;background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.09);color:#c0c0c8;cursor:pointer;flex-shrink:0;';

// Keys typed into a field belong to the field, not to the window's shortcuts (Escape still
// closes the picker: the dialog takes it before it reaches here).
const keepKeys = (e: KeyboardEvent) => e.stopPropagation();

export function FilePickerDialog(props: { ui: Signal<UiState> }) {
  const { ui } = props;
  const call = useCommands();
  const open = ui.value.file_picker;
  const request = open?.request;
  const mode = request?.mode ?? 'open';
  const listing = useSignal<Listing | null>(null);
  const field = useSignal('');
  const fileName = useSignal(request?.suggestedName ?? '');
  const selected = useSignal<string[]>([]);
  const error = useSignal<string | null>(null);
  // "All files" instead of the request's filter, where the request offers it.
  const allFiles = useSignal(false);
  // A save name that names an existing file: asked about before it is chosen.
  const replacing = useSignal<string | null>(null);
  const answered = useRef(false);

  // Closing without an answer, however it happens (Cancel, backdrop, Escape, a lock-out),
  // answers none.
  useEffect(
    () => () => {
      if (!answered.current) open?.resolve(null);
    },
    [],
  );

  const extensions = (): readonly string[] => (allFiles.value ? [] : (request?.extensions ?? []));
  // Listings can come back out of order (the first one, of the start folder, may come after a
  // path typed at once): only the answer to the newest request is shown. And what the person
  // typed since a request was sent is theirs: the answer does not write over it.
  const asked = useRef(0);
  const typing = useRef(0);
  // The typed field (the name when saving, else the path) takes the keyboard with its text
  // selected as the picker appears, before any key can come between, so that what is typed
  // at once replaces it; the start folder's path, when it comes in the path field before a key
  // was typed there, is selected again.
  const pathField = useRef<HTMLInputElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const reselectPath = useRef(false);
  useLayoutEffect(() => {
    const el = mode === 'save' ? nameField.current : pathField.current;
    el?.focus();
    el?.select();
  }, []);
  useLayoutEffect(() => {
    const el = pathField.current;
    if (!reselectPath.current || !el) return;
    reselectPath.current = false;
    if (document.activeElement === el) el.select();
  });
  const go = async (path: string): Promise<'listed' | 'not_folder' | 'failed' | 'superseded'> => {
    const mine = ++asked.current;
    const typedBefore = typing.current;
    try {
      const l = readListing(await call('list_folder', { path, extensions: extensions() }));
      if (mine !== asked.current) return 'superseded';
      if (!l) return 'failed';
      listing.value = l;
      if (typing.current === typedBefore) {
        reselectPath.current = typing.current === 0;
        field.value = l.path;
      }
      selected.value = [];
      error.value = null;
      return 'listed';
    } catch (e) {
      if (mine !== asked.current) return 'superseded';
      const text = e instanceof Error ? e.message : String(e);
      error.value = text;
      return text.startsWith('Not a folder') ? 'not_folder' : 'failed';
    }
  };
  useEffect(() => {
    void go('');
  }, []);

  if (!open || !request) return <div />;

  const answer = (paths: string[] | null) => {
    answered.current = true;
    open.resolve(paths);
    ui.value = { ...ui.value, file_picker: null };
  };
  const folder = listing.value?.path ?? '';
  const result = pickAnswer(mode, folder, selected.value, fileName.value, request.defaultExtension);
  const filter = allFiles.value ? { filterName: request.filterName, extensions: [] } : request;
  const chooseFilter = (all: boolean) => {
    if (allFiles.value === all) return;
    allFiles.value = all;
    if (folder) void go(folder);
  };

  // Enter in the path field: a folder is opened; a file that matches the filter is chosen. A
  // path that names no file is said to be missing as a file when its name is one the filter
  // takes (a folder is not looked for under such a name).
  const submitField = async () => {
    const typed = field.value.trim();
    if (!typed) return;
    const outcome = await go(typed);
    if (mode !== 'open') return;
    const wanted = extensions().length > 0 && matchesFilter(typed, extensions());
    if (outcome === 'not_folder') {
      if (matchesFilter(typed, extensions())) answer([typed]);
      else error.value = `Cannot open ${typed}: only ${filterLabel(filter)} can be chosen here`;
    } else if (outcome === 'failed' && wanted && error.value?.startsWith('Folder not found')) error.value = `File not found: ${typed}`;
  };

  // Save: a name that is taken is chosen only once the user agrees to replace that file, as the
  // native dialog asks; a folder of that name cannot be saved over.
  const confirm = async () => {
    if (!result) return;
    if (mode !== 'save') {
      answer(result);
      return;
    }
    const target = result[0];
    const seen = await pathKind(target);
    if (seen === 'file') replacing.value = target;
    else if (seen === 'folder') error.value = `A folder of that name exists: ${target}`;
    else answer(result);
  };
  const pathKind = async (path: string): Promise<'file' | 'folder' | 'none'> => {
    try {
      await call('list_folder', { path, extensions: [] });
      return 'folder';
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      return text.startsWith('Not a folder') ? 'file' : 'none';
    }
  };

  const l = listing.value;
  return (
    <DialogFrame
      testid="file-picker"
      icon={mode === 'folder' ? 'folder_open' : mode === 'save' ? 'save' : 'draft'}
      iconColour="#14b8a6"
      title={request.title}
      width={560}
      zIndex={70}
      cardExtra="gap:12px;max-height:86vh;"
      onDismiss={() => answer(null)}
    >
      <div style="display:flex;gap:8px;align-items:center;">
        <button
          type="button"
          title="Parent folder"
          aria-label="Parent folder"
          style={SMALL_BUTTON}
          disabled={!l?.parent}
          onClick={() => l?.parent && void go(l.parent)}
        >
          <span class="ms ms-outline" style="font-size:18px;">
            arrow_upward
          </span>
        </button>
        <input
          type="text"
          ref={pathField}
          data-testid="picker-path"
          aria-label="Path"
          spellcheck={false}
          style={FIELD}
          value={field.value}
          onInput={(e) => {
            typing.current += 1;
            field.value = (e.currentTarget as HTMLInputElement).value;
          }}
          onKeyDown={(e) => {
            keepKeys(e);
            if (e.key === 'Enter') void submitField();
          }}
        />
        <button type="button" style={SMALL_BUTTON} onClick={() => void submitField()}>
          Go
        </button>
      </div>
      <div
        data-testid="picker-list"
        role="listbox"
        aria-multiselectable={request.multiple ? 'true' : 'false'}
        style="display:flex;flex-direction:column;min-height:220px;height:44vh;overflow-y:auto;border-radius:10px;background:#111118;border:1px solid rgba(255,255,255,0.07);padding:4px;"
      >
        {l && l.entries.length === 0 ? (
          <div style="margin:auto;font-size:12px;color:#606068;">{mode !== 'open' ? 'No folders here' : allFiles.value ? 'No folders or files here' : `No folders or ${request.filterName.toLowerCase()} files here`}</div>
        ) : null}
        {l?.entries
          .filter((e) => e.folder || mode !== 'folder')
          .map((e) => {
            const on = !e.folder && selected.value.includes(e.name);
            return (
              <div
                key={`${e.folder ? 'd' : 'f'}:${e.name}`}
                role="option"
                aria-selected={on ? 'true' : 'false'}
                data-entry={e.name}
                class="qx-picker-row"
                style={`display:flex;align-items:center;gap:8px;padding:5px 8px;border-radius:6px;font-size:13px;cursor:pointer;user-select:none;color:${e.folder ? '#e0e0e0' : '#c0c0c8'};${on ? 'background:rgba(20,184,166,0.16);' : ''}`}
                onClick={() => {
                  if (e.folder) void go(joinPath(folder, e.name));
                  else if (mode === 'save') {
                    fileName.value = e.name;
                    replacing.value = null;
                  }
                  else selected.value = toggleSelection(selected.value, e.name, request.multiple === true);
                }}
                onDblClick={() => {
                  if (!e.folder && mode === 'open') answer([joinPath(folder, e.name)]);
                }}
              >
                <span class="ms ms-outline" style={`font-size:17px;color:${e.folder ? '#2dd4bf' : '#9090a8'};`}>
                  {e.folder ? 'folder' : 'audio_file'}
                </span>
                <span style="white-space:nowrap;overflow:hidden;text-overflow:ellipsis;">{e.name}</span>
              </div>
            );
          })}
      </div>
      {mode === 'save' ? (
        <div style="display:flex;gap:8px;align-items:center;">
          <span style="font-size:12px;color:#c0c0c8;">Name</span>
          <input
            type="text"
            ref={nameField}
            data-testid="picker-name"
            aria-label="File name"
            style={FIELD}
            value={fileName.value}
            onInput={(e) => {
              fileName.value = (e.currentTarget as HTMLInputElement).value;
              replacing.value = null;
            }}
            onKeyDown={(e) => {
              keepKeys(e);
              if (e.key === 'Enter') void confirm();
            }}
          />
        </div>
      ) : null}
      {request.allFiles ? (
        <div role="radiogroup" aria-label="File type" data-testid="picker-filter" style="display:flex;gap:6px;">
          {[false, true].map((all) => (
            <button
              type="button"
              role="radio"
              aria-checked={allFiles.value === all ? 'true' : 'false'}
              style={`${SMALL_BUTTON}${allFiles.value === all ? 'background:rgba(20,184,166,0.16);border-color:rgba(20,184,166,0.45);color:#5eead4;' : ''}`}
              onClick={() => chooseFilter(all)}
            >
              {all ? 'All files' : filterLabel(request)}
            </button>
          ))}
        </div>
      ) : null}
      <div style={`${BODY_STYLE}font-size:12px;color:${error.value ? '#f87171' : '#9090a8'};min-height:18px;`}>
        {error.value ?? (l?.truncated ? `${filterLabel(filter)} · only the first entries of this folder are listed` : filterLabel(filter))}
      </div>
      {replacing.value ? (
        <div data-testid="picker-replace" role="alertdialog" aria-label="Replace?" style="display:flex;flex-direction:column;gap:8px;padding:10px;border-radius:8px;background:rgba(251,191,36,0.08);border:1px solid rgba(251,191,36,0.35);">
          <div style={`${BODY_STYLE}font-size:12px;color:#fbbf24;`}>{replaceQuestion(replacing.value)}</div>
          <div style={BUTTON_ROW_STYLE}>
            <DialogButton look="neutral" label="Don't Replace" onClick={() => (replacing.value = null)} />
            <DialogButton look="primary" label="Replace" onClick={() => replacing.value && answer([replacing.value])} />
          </div>
        </div>
      ) : (
        <div style={BUTTON_ROW_STYLE}>
          <DialogButton look="neutral" label="Cancel" onClick={() => answer(null)} />
          <DialogButton
            look={result ? 'primary' : 'disabled'}
            label={confirmLabel(mode)}
            disabled={!result}
            onClick={() => void confirm()}
          />
        </div>
      )}
    </DialogFrame>
  );
}
