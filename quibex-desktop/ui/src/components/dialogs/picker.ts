// The file picker the window offers, as the views reach it: a request and the picker given as
// UI context by the root (the page's own dialog headless, the program's native one with a window).
import { createContext } from 'preact';

// A request to the file picker. `mode` "save" asks for a new file name in a folder, "folder"
// for a folder; `multiple` lets "open" choose several files. `defaultExtension` is added to a
// saved name typed without one; `allFiles` offers "All files" beside the named filter.
export interface FilePickRequest {
  title: string;
  filterName: string;
  extensions: readonly string[];
  mode?: 'open' | 'save' | 'folder';
  multiple?: boolean;
  suggestedName?: string;
  defaultExtension?: string;
  allFiles?: boolean;
}

// The picker the window offers: headless, a dialog in the page (its answer is the chosen
// paths, or null when it was dismissed); with a window the program's own native picker runs
// inside the commands that need one.
export interface Picker {
  headless: boolean;
  pick: (request: FilePickRequest) => Promise<string[] | null>;
}

export const PickerContext = createContext<Picker>({ headless: false, pick: async () => null });

export const AUDIO_PICK: FilePickRequest = {
  title: 'Load Audio File',
  filterName: 'Audio',
  extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'wma'],
};
