// The UI's side of the bridge to the program: commands as POST requests carrying the launch
// token in a header, and the program's pushes (engine snapshot, status, one-shot events) as a
// Server-Sent Events stream read over fetch, so that the token never enters a URL.
import { parseExact, stringifyExact } from './components/clip_settings_modal/exact_json';

export const TOKEN_HEADER = 'X-Quibex-Token';

// The launch token from the page address's fragment ("#<token>"); null when absent.
export function tokenFromHash(hash: string): string | null {
  const t = hash.startsWith('#') ? hash.slice(1) : hash;
  return /^[0-9a-f]{16,128}$/.test(t) ? t : null;
}

export class BridgeError extends Error {}

export interface BridgeEvent {
  event: string;
  data: unknown;
}

// Splits a Server-Sent Events text into complete messages; returns them and the unfinished rest.
export function parseSse(buffer: string): { messages: BridgeEvent[]; rest: string } {
  const messages: BridgeEvent[] = [];
  const text = buffer.replace(/\r\n/g, '\n');
  const blocks = text.split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    let event = 'message';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length === 0) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data.join('\n'));
    } catch {
      continue;
    }
    messages.push({ event, data: parsed });
  }
  return { messages, rest };
}

export class Bridge {
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    readonly token: string,
    private readonly base = '',
  ) {}

  // Calls a command; resolves with its result or rejects with its error text. `exact`: 64-bit
  // integers travel both ways as BigInt, never rounded through a number.
  async call<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: { exact?: boolean }): Promise<T> {
    const exact = options?.exact === true;
    const res = await fetch(`${this.base}/bridge/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: this.token },
      body: exact ? stringifyExact(args) : JSON.stringify(args),
    });
    let body: { ok?: boolean; result?: T; error?: string };
    try {
      body = exact ? (parseExact(await res.text()) as typeof body) : await res.json();
    } catch {
      throw new BridgeError(`Bridge error ${res.status}`);
    }
    if (!body.ok) throw new BridgeError(body.error ?? `Bridge error ${res.status}`);
    return body.result as T;
  }

  // Calls in the order of the calls (sliders and other streams of changes).
  callInOrder<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const next = this.queue.then(
      () => this.call<T>(command, args),
      () => this.call<T>(command, args),
    );
    this.queue = next.catch(() => undefined);
    return next;
  }

  // Reads the event stream until the signal aborts; reconnects after a dropped connection.
  // `onConnect` runs each time the stream is open, before its first message is read: what
  // happened before it is read there, what happens after arrives on the stream.
  async listen(
    onEvent: (e: BridgeEvent) => void,
    signal: AbortSignal,
    onDisconnect?: () => void,
    onConnect?: () => void,
  ): Promise<void> {
    while (!signal.aborted) {
      try {
        const res = await fetch(`${this.base}/bridge/events`, {
          headers: { [TOKEN_HEADER]: this.token, Accept: 'text/event-stream' },
          signal,
        });
        if (!res.ok || !res.body) throw new BridgeError(`events ${res.status}`);
        onConnect?.();
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          const { messages, rest } = parseSse(buffer);
          buffer = rest;
          for (const m of messages) onEvent(m);
        }
      } catch {
        if (signal.aborted) return;
      }
      onDisconnect?.();
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

// Runs a command and drops its error: for callers that need no answer (refreshes, shortcuts,
// menu rows); resolves with undefined on failure.
export async function quiet<T>(bridge: Bridge, name: string, args: Record<string, unknown> = {}): Promise<T | undefined> {
  try {
    return await bridge.call<T>(name, args);
  } catch {
    return undefined;
  }
}
