// How the views reach the command layer: the root component provides a caller over the bridge
// as UI context. A command's error text is dropped by callers that show none.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

// `ordered`: sent after the calls made before it (a slider's stream of values). `exact`: 64-bit
// integers in the arguments and the answer are BigInt (exact_json.ts).
export interface CallOptions {
  ordered?: boolean;
  exact?: boolean;
}
export type CallCommand = (name: string, args?: Record<string, unknown>, options?: CallOptions) => Promise<unknown>;

export const CommandContext = createContext<CallCommand>(() => Promise.reject(new Error('no command layer')));

export const useCommands = () => useContext(CommandContext);

// Runs a command and drops its error; resolves with undefined on failure.
export async function quietly(
  call: CallCommand,
  name: string,
  args: Record<string, unknown> = {},
  options?: CallOptions,
): Promise<unknown> {
  try {
    return await (options ? call(name, args, options) : call(name, args));
  } catch {
    return undefined;
  }
}

// A failed command's text, as the views show it.
export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The slot preview (a second start on the same slot ends it).
export const CLIP_PREVIEW_COMMAND = 'clip_preview';
