// The UI's side of the bridge to the program: commands as POST requests carrying the launch
// token in a header, and the program's pushes (engine snapshot, status, one-shot events) as a
// Server-Sent Events stream read over fetch, so that the token never enters a URL.
//
// Every call is typed by the command contract that the build makes from the program's command
// registry: a command the program does not have, or an argument it does not read (misspelt,
// missing, of another type, a text outside a command's choices), fails the page's type check.
import { parseExact, stringifyExact } from './components/clip_settings_modal/exact_json';
import { COMMANDS, type CommandArgs, type CommandName } from './generated/command_contract';

export type { CommandArgs, CommandName };

export const TOKEN_HEADER = 'X-Quibex-Token';

// The launch token from the page address's fragment ("#<token>"); null when absent.
export function tokenFromHash(hash: string): string | null {
  const t = hash.startsWith('#') ? hash.slice(1) : hash;
  return /^[0-9a-f]{16,128}$/.test(t) ? t : null;
}

// `status`: the HTTP status of the program's answer; 0 when the program did not answer.
export class BridgeError extends Error {
  constructor(
    message: string,
    readonly status = 0,
  ) {
    super(message);
  }
}

// What a call shows when the program cannot be reached, in place of the browser's own network
// error text ("Failed to fetch"), which says nothing to an operator.
export const NOT_ANSWERING = 'Quibex has stopped';

// The bridge's refusal of a launch token it does not know: one from an earlier start.
export const UNKNOWN_TOKEN = 'Missing or wrong launch token';

// What a request learnt about whether the program is there (see link.ts).
export type LinkSign = 'stream_open' | 'stream_closed' | 'unreachable' | 'unknown_token' | 'answered';

function signOf(status: number, body: unknown): LinkSign {
  const error = (body as { error?: unknown } | null)?.error;
  return status === 403 && error === UNKNOWN_TOKEN ? 'unknown_token' : 'answered';
}

// `id`: the message's id line, when it has one (see Bridge.listen).
export interface BridgeEvent {
  event: string;
  data: unknown;
  id?: string;
}

// Splits a Server-Sent Events text into complete messages; returns them and the unfinished rest.
export function parseSse(buffer: string): { messages: BridgeEvent[]; rest: string } {
  const messages: BridgeEvent[] = [];
  const text = buffer.replace(/\r\n/g, '\n');
  const blocks = text.split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    let event = 'message';
    let id: string | undefined;
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
      else if (field === 'id' && !value.includes('\0')) id = value;
    }
    if (data.length === 0) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data.join('\n'));
    } catch {
      continue;
    }
    messages.push(id === undefined ? { event, data: parsed } : { event, data: parsed, id });
  }
  return { messages, rest };
}

// `exact`: 64-bit integers travel both ways as BigInt, never rounded through a number.
export interface CallOptions {
  exact?: boolean;
}

// The rest of a call after the command's name: its arguments (which may be left out only when
// the command has no required one), then the options.
export type CallRest<K extends CommandName> = {} extends CommandArgs[K]
  ? [args?: CommandArgs[K], options?: CallOptions]
  : [args: CommandArgs[K], options?: CallOptions];

// The texts an argument of a command takes, when it takes one of a list.
export type Choice<K extends CommandName, A extends keyof CommandArgs[K]> = NonNullable<CommandArgs[K][A]>;

// A text (a select's value, a stored setting) as one of the texts an argument takes; null
// when it is none of them.
export function choiceOf<K extends CommandName, A extends keyof CommandArgs[K] & string>(
  command: K,
  arg: A,
  text: unknown,
): Choice<K, A> | null {
  const spec = (COMMANDS as Partial<typeof COMMANDS>)[command]?.args.find((a) => a.name === arg);
  return typeof text === 'string' && spec?.choices?.includes(text) === true ? (text as Choice<K, A>) : null;
}

// The commands whose arguments are exactly A (the on/off switches of the preferences, say).
export type CommandsTaking<A> = {
  [K in CommandName]: [CommandArgs[K]] extends [A] ? ([A] extends [CommandArgs[K]] ? K : never) : never;
}[CommandName];

// One command with its arguments as data (menu rows, follow-up commands).
export type CommandCall = { [K in CommandName]: { name: K; args: CommandArgs[K] } }[CommandName];

// The least time between two words on the snapshots applied.
export const APPLIED_EVERY_MS = 100;

// The header that names, to the next stream, the last event the page read.
export const LAST_EVENT_ID_HEADER = 'Last-Event-ID';

const snapshotSeq = (data: unknown): number | null => {
  const seq = (data as { snapshot_seq?: unknown } | null)?.snapshot_seq;
  return typeof seq === 'number' && Number.isSafeInteger(seq) && seq > 0 ? seq : null;
};

const streamNumber = (data: unknown): number | null => {
  const id = (data as { id?: unknown } | null)?.id;
  return typeof id === 'number' && Number.isSafeInteger(id) && id > 0 ? id : null;
};

export class Bridge {
  // The page's ordered lane: the last command that changes the show, settled once it has been
  // applied (failed or not). Such commands are applied in the order the page sent them.
  private lane: Promise<unknown> = Promise.resolve();

  // Told what each request learnt about whether the program is there: the page's watch on it.
  onSign: (sign: LinkSign) => void = () => {};

  // The open event stream's number, and what the page has said of its snapshots: the program
  // sends a page that says so only a few snapshots more than it has applied (a web view keeps
  // every byte of a stream its page has not read). One word at a time, at most every
  // APPLIED_EVERY_MS, with the newest number.
  private stream: number | null = null;
  // The newest snapshot number the open stream has sent: a number above it belongs to an
  // earlier stream (a snapshot still waiting for its frame when the stream changed).
  private seqSent = 0;
  private appliedSaid = 0;
  private appliedNext = 0;
  private appliedBusy = false;

  constructor(
    readonly token: string,
    private readonly base = '',
  ) {}

  // Asks whether the program is there, outside the lanes; resolves with what the question met
  // (which goes to the caller only, not to onSign).
  async probe(): Promise<LinkSign> {
    let met: LinkSign = 'unreachable';
    await this.send('app_info', {}, false, (sign) => (met = sign)).catch(() => undefined);
    return met;
  }

  // Calls a command; resolves with its result or rejects with its error text. Its lane (from
  // the contract) decides when it leaves: a change after the page's earlier changes have been
  // applied; a read, a long job or a picker once they have, without holding later changes
  // back; a trigger, a stop or the tone at once.
  call<K extends CommandName>(command: K, ...rest: CallRest<K>): Promise<unknown> {
    const [args, options] = rest;
    const send = () => this.send(command, args ?? {}, options?.exact === true);
    const lane = (COMMANDS as Partial<typeof COMMANDS>)[command]?.lane ?? 'ordered';
    if (lane === 'now') return send();
    if (lane === 'after') return this.lane.then(send);
    const next = this.lane.then(send);
    this.lane = next.catch(() => undefined);
    return next;
  }

  // The page has applied the snapshot numbered `seq` ("snapshot_seq") of the open stream.
  applied(seq: number): void {
    if (this.stream === null || !(seq > this.appliedNext) || seq > this.seqSent) return;
    this.appliedNext = seq;
    if (!this.appliedBusy) void this.sayApplied();
  }

  private async sayApplied(): Promise<void> {
    this.appliedBusy = true;
    try {
      while (this.stream !== null && this.appliedNext > this.appliedSaid) {
        const stream = this.stream;
        const seq = this.appliedNext;
        this.appliedSaid = seq;
        // The answer is read to its end, though nothing in it is needed: a browser keeps a
        // request, its loader and its buffers alive while its body waits to be read, and a
        // busy show sends several of these a second for hours.
        await fetch(`${this.base}/bridge/events/applied`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: this.token },
          body: JSON.stringify({ stream, seq }),
        })
          .then((res) => res.arrayBuffer())
          .catch(() => undefined);
        await new Promise((r) => setTimeout(r, APPLIED_EVERY_MS));
      }
    } finally {
      this.appliedBusy = false;
    }
  }

  private async send(command: string, args: object, exact: boolean, report = this.onSign): Promise<unknown> {
    let res: Response;
    let text: string;
    try {
      res = await fetch(`${this.base}/bridge/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: this.token },
        body: exact ? stringifyExact(args) : JSON.stringify(args),
      });
      text = await res.text();
    } catch {
      report('unreachable');
      throw new BridgeError(NOT_ANSWERING);
    }
    let body: { ok?: boolean; result?: unknown; error?: string } | null = null;
    try {
      body = exact ? (parseExact(text) as typeof body) : JSON.parse(text);
    } catch {
      // Not the bridge's JSON: reported below by its status.
    }
    report(signOf(res.status, body));
    if (body === null || typeof body !== 'object') throw new BridgeError(`Bridge error ${res.status}`, res.status);
    if (!body.ok) throw new BridgeError(body.error ?? `Bridge error ${res.status}`, res.status);
    return body.result;
  }

  // Where the page stands among the program's one-shot events: the id of the last one read,
  // or of its stream's start. The next stream is asked to resume there.
  private lastEventId: string | null = null;

  // Reads the event stream until the signal aborts; reconnects after a dropped connection.
  // The program ends a stream now and then on purpose (a web view keeps every byte of an open
  // stream): it says so last ("reconnect"), and the page opens the next one at once, resuming
  // after the last event it read. Such a switch is no drop: the page's link stays up and
  // `onDisconnect` does not run.
  // `onConnect` runs each time a stream opens that did not resume where the one before ended,
  // before its first message is handed on: what happened before it is read there, what
  // happens after arrives on the stream.
  async listen(
    onEvent: (e: BridgeEvent) => void,
    signal: AbortSignal,
    onDisconnect?: () => void,
    onConnect?: () => void,
  ): Promise<void> {
    // A stream is open, or one ended by a switch whose next is being opened.
    let linked = false;
    const unlinked = () => {
      if (!linked) return;
      linked = false;
      this.onSign('stream_closed');
    };
    while (!signal.aborted) {
      let planned = false;
      try {
        const resumeFrom = this.lastEventId;
        const headers: Record<string, string> = { [TOKEN_HEADER]: this.token, Accept: 'text/event-stream' };
        if (resumeFrom !== null) headers[LAST_EVENT_ID_HEADER] = resumeFrom;
        // Changed parts of the snapshots come as patches (snapshot_patch.ts makes them whole).
        const res = await fetch(`${this.base}/bridge/events?patches=1`, { headers, signal }).catch((e: unknown) => {
          if (!signal.aborted) {
            unlinked();
            this.onSign('unreachable');
          }
          throw e;
        });
        if (!res.ok || !res.body) {
          const body: unknown = await res.json().catch(() => null);
          unlinked();
          this.onSign(signOf(res.status, body));
          throw new BridgeError(`events ${res.status}`, res.status);
        }
        // A new stream: its number comes first, and its snapshots are counted afresh.
        this.stream = null;
        this.seqSent = 0;
        this.appliedSaid = 0;
        this.appliedNext = 0;
        if (!linked) this.onSign('stream_open');
        linked = true;
        let started = false;
        const start = (resumed: boolean) => {
          started = true;
          if (!resumed) onConnect?.();
        };
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        while (!planned) {
          const { value, done } = await reader.read();
          if (done) {
            this.stream = null;
            break;
          }
          buffer += decoder.decode(value, { stream: true });
          const { messages, rest } = parseSse(buffer);
          buffer = rest;
          for (const m of messages) {
            if (m.event === 'stream') {
              this.stream = streamNumber(m.data);
              // It says where it starts: where the page asked when it resumed.
              if (!started) start(resumeFrom !== null && m.id === resumeFrom);
              if (m.id !== undefined) this.lastEventId = m.id;
              continue;
            }
            if (m.event === 'reconnect') {
              // Ended: nothing more is said about its snapshots.
              this.stream = null;
              planned = true;
              break;
            }
            if (!started) start(false);
            if (m.id !== undefined) this.lastEventId = m.id;
            if (m.event === 'snapshot') this.seqSent = Math.max(this.seqSent, snapshotSeq(m.data) ?? 0);
            onEvent(m);
          }
        }
        if (planned) await reader.cancel().catch(() => undefined);
      } catch {
        if (signal.aborted) return;
        planned = false;
      }
      this.stream = null;
      if (planned) continue;
      unlinked();
      onDisconnect?.();
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}
