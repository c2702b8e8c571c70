import { afterEach, describe, expect, it, vi } from 'vitest';
import { APPLIED_EVERY_MS, Bridge, BridgeError, LAST_EVENT_ID_HEADER, parseSse, tokenFromHash } from '../src/bridge';

describe('launch token', () => {
  it.each([
    ['#0123456789abcdef0123456789abcdef', '0123456789abcdef0123456789abcdef'],
    ['', null],
    ['#', null],
    ['#short', null],
    ['#0123456789ABCDEF0123', null],
    ['#0123456789abcdef<script>', null],
  ])('%s', (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });
});

describe('event stream parsing', () => {
  it('joins messages split across chunks and skips comments', () => {
    const chunks = ['event: snapshot\nda', 'ta: {"n":1}\n\n: keep-alive\n\nevent: ev', 'ent\ndata: {"name":"closing"}\n\nevent: status\n'];
    let buffer = '';
    const got: unknown[] = [];
    for (const c of chunks) {
      const r = parseSse(buffer + c);
      buffer = r.rest;
      got.push(...r.messages);
    }
    expect(got).toEqual([
      { event: 'snapshot', data: { n: 1 } },
      { event: 'event', data: { name: 'closing' } },
    ]);
    expect(buffer).toBe('event: status\n');
  });

  it("keeps a message's id", () => {
    expect(parseSse('id: ab.3\nevent: event\ndata: {"name":"x"}\n\nevent: status\ndata: {}\n\n').messages).toEqual([
      { event: 'event', data: { name: 'x' }, id: 'ab.3' },
      { event: 'status', data: {} },
    ]);
  });

  it('drops a message whose data is not JSON', () => {
    expect(parseSse('event: x\ndata: {oops\n\n').messages).toEqual([]);
  });
});

describe('event stream connection', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('reports each open stream before its first message, so nothing raised in between is missed', async () => {
    const order: string[] = [];
    const abort = new AbortController();
    vi.stubGlobal('fetch', async () => {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode('event: event\ndata: {"name":"missing_media_alert"}\n\n'));
          c.close();
        },
      });
      return new Response(body, { status: 200 });
    });
    await new Promise<void>((resolve) => {
      void new Bridge('t').listen(
        (e) => {
          order.push(`event ${(e.data as { name: string }).name}`);
          abort.abort();
          resolve();
        },
        abort.signal,
        undefined,
        () => order.push('connect'),
      );
    });
    expect(order).toEqual(['connect', 'event missing_media_alert']);
  });

  it("takes the stream's number for itself and says which snapshot the page applied: one word at a time, the newest number", async () => {
    vi.useFakeTimers();
    const abort = new AbortController();
    const said: unknown[] = [];
    const answers: Response[] = [];
    let answerSaid: () => void = () => {};
    let feed: ReadableStreamDefaultController<Uint8Array> | null = null;
    vi.stubGlobal('fetch', (url: string, init?: RequestInit) => {
      if (url.endsWith('/bridge/events/applied')) {
        said.push(JSON.parse(String(init?.body)));
        return new Promise<Response>(
          (resolve) =>
            (answerSaid = () => {
              const answer = new Response('{"ok":true}');
              answers.push(answer);
              resolve(answer);
            }),
        );
      }
      return Promise.resolve(
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              feed = c;
            },
          }),
        ),
      );
    });
    const bridge = new Bridge('t');
    const events: string[] = [];
    void bridge.listen((e) => events.push(e.event), abort.signal);
    await vi.advanceTimersByTimeAsync(0);
    // Nothing is said before the stream has told its number.
    bridge.applied(1);
    expect(said).toEqual([]);
    feed!.enqueue(
      new TextEncoder().encode(
        'event: stream\ndata: {"id":7}\n\n' + [1, 2, 3].map((n) => `event: snapshot\ndata: {"snapshot_seq":${n}}\n\n`).join(''),
      ),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual(['snapshot', 'snapshot', 'snapshot']);
    bridge.applied(1);
    bridge.applied(2);
    bridge.applied(3);
    expect(said).toEqual([{ stream: 7, seq: 1 }]);
    answerSaid();
    await vi.advanceTimersByTimeAsync(APPLIED_EVERY_MS);
    expect(said).toEqual([{ stream: 7, seq: 1 }, { stream: 7, seq: 3 }]);
    answerSaid();
    // An older number than one said is not said again; nor one this stream has not sent (a
    // snapshot of the stream before, still waiting for its frame when the stream changed).
    bridge.applied(2);
    bridge.applied(4);
    await vi.advanceTimersByTimeAsync(APPLIED_EVERY_MS * 3);
    expect(said).toHaveLength(2);
    // Each answer was read: an unread body keeps its request alive in the browser.
    expect(answers.map((a) => a.bodyUsed)).toEqual([true, true]);
    abort.abort();
    vi.useRealTimers();
  });

  it('says nothing about the snapshots of a stream that has ended, however long its connection takes to close', async () => {
    vi.useFakeTimers();
    const abort = new AbortController();
    const said: unknown[] = [];
    let feed: ReadableStreamDefaultController<Uint8Array> | null = null;
    let opened = 0;
    vi.stubGlobal('fetch', (url: string, init?: RequestInit) => {
      if (url.endsWith('/bridge/events/applied')) {
        said.push(JSON.parse(String(init?.body)));
        return Promise.resolve(new Response('{"ok":true}'));
      }
      opened += 1;
      return Promise.resolve(
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              feed = c;
            },
            // The first connection takes its time to close, as a busy network process may.
            cancel: () => (opened === 1 ? new Promise<void>(() => {}) : undefined),
          }),
        ),
      );
    });
    const bridge = new Bridge('t');
    void bridge.listen(() => {}, abort.signal);
    try {
      await vi.advanceTimersByTimeAsync(0);
      const encode = (text: string) => new TextEncoder().encode(text);
      feed!.enqueue(encode('event: stream\ndata: {"id":7}\n\n' + [1, 2].map((n) => `event: snapshot\ndata: {"snapshot_seq":${n}}\n\n`).join('')));
      await vi.advanceTimersByTimeAsync(0);
      bridge.applied(1);
      expect(said).toEqual([{ stream: 7, seq: 1 }]);
      // The program ends the stream; the page applies the snapshot it had read before.
      feed!.enqueue(encode('event: reconnect\ndata: {}\n\n'));
      await vi.advanceTimersByTimeAsync(0);
      bridge.applied(2);
      await vi.advanceTimersByTimeAsync(APPLIED_EVERY_MS * 3);
      expect(said).toEqual([{ stream: 7, seq: 1 }]);
    } finally {
      abort.abort();
      vi.useRealTimers();
    }
  });
});

describe('lanes', () => {
  afterEach(() => vi.unstubAllGlobals());

  // A fetch that records each request and answers when the test says.
  function heldFetch() {
    const sent: string[] = [];
    const answer = new Map<string, (ok: boolean) => void>();
    vi.stubGlobal('fetch', (url: string) => {
      const name = decodeURIComponent(url.slice(url.lastIndexOf('/') + 1));
      sent.push(name);
      return new Promise<Response>((resolve) =>
        answer.set(name, (ok) => resolve(new Response(JSON.stringify(ok ? { ok: true, result: name } : { ok: false, error: 'no' })))),
      );
    });
    return { sent, answer: (name: string, ok = true) => answer.get(name)!(ok) };
  }
  const turn = () => new Promise((r) => setTimeout(r, 0));

  it('applies changes in the order sent; reads wait for earlier changes only; controls never wait', async () => {
    const f = heldFetch();
    const bridge = new Bridge('t');
    const first = bridge.call('set_debounce_ms', { ms: 10 });
    const second = bridge.call('set_debounce_ms', { ms: 20 });
    const read = bridge.call('get_preferences');
    const stop = bridge.call('stop_all');
    const trigger = bridge.call('play_or_stop_nonblocking_with_source', { slot: 0 });
    await turn();
    expect([...f.sent].sort()).toEqual(['play_or_stop_nonblocking_with_source', 'set_debounce_ms', 'stop_all']);
    f.answer('stop_all');
    await expect(stop).resolves.toBe('stop_all');
    // The first change fails: the lane goes on with the second; the read waits for both.
    f.answer('set_debounce_ms', false);
    await expect(first).rejects.toThrow('no');
    await turn();
    expect(f.sent.slice(3)).toEqual(['set_debounce_ms']);
    const third = bridge.call('set_streamdeck_brightness', { percent: 50 });
    f.answer('set_debounce_ms');
    await expect(second).resolves.toBe('set_debounce_ms');
    await turn();
    expect(f.sent.slice(4)).toEqual(['get_preferences', 'set_streamdeck_brightness']);
    // A later change does not wait for the read.
    f.answer('set_streamdeck_brightness');
    await expect(third).resolves.toBe('set_streamdeck_brightness');
    f.answer('get_preferences');
    f.answer('play_or_stop_nonblocking_with_source');
    await Promise.all([third, read, trigger]);
  });
});

describe('what the requests tell of the program', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
  // The browser's own text for a request that reached nothing.
  const unreachable = () => Promise.reject(new TypeError('Failed to fetch'));
  // An answer whose connection ends half-way through its body.
  const cutOff = () =>
    Promise.resolve(
      new Response(
        new ReadableStream({
          start(c) {
            c.enqueue(new TextEncoder().encode('{"ok":tr'));
            c.error(new TypeError('network error'));
          },
        }),
      ),
    );

  it.each<[string, () => Promise<Response>, string, number, string]>([
    ['a program that is not there', unreachable, 'Quibex has stopped', 0, 'unreachable'],
    ['an answer cut off', cutOff, 'Quibex has stopped', 0, 'unreachable'],
    ['a token from an earlier start', async () => json(403, { ok: false, error: 'Missing or wrong launch token' }), 'Missing or wrong launch token', 403, 'unknown_token'],
    ['another refusal', async () => json(403, { ok: false, error: 'Forbidden origin' }), 'Forbidden origin', 403, 'answered'],
    ['a command error', async () => json(200, { ok: false, error: 'Slot is empty' }), 'Slot is empty', 200, 'answered'],
    ['an answer that is not the bridge\'s', async () => new Response('<html>', { status: 502 }), 'Bridge error 502', 502, 'answered'],
  ])('%s', async (_, answer, text, status, sign) => {
    vi.stubGlobal('fetch', answer);
    const bridge = new Bridge('t');
    const signs: string[] = [];
    bridge.onSign = (s) => signs.push(s);
    const err = await bridge.call('get_buttons').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as BridgeError).message).toBe(text);
    expect((err as BridgeError).status).toBe(status);
    expect(signs).toEqual([sign]);
  });

  it('a probe tells its caller what it met, and only its caller', async () => {
    const bridge = new Bridge('t');
    const signs: string[] = [];
    bridge.onSign = (s) => signs.push(s);
    for (const [answer, met] of [
      [async () => json(200, { ok: true, result: {} }), 'answered'],
      [unreachable, 'unreachable'],
      [async () => json(403, { ok: false, error: 'Missing or wrong launch token' }), 'unknown_token'],
    ] as const) {
      vi.stubGlobal('fetch', answer);
      await expect(bridge.probe()).resolves.toBe(met);
    }
    expect(signs).toEqual([]);
  });

  it('the event stream tells when it opens and ends, and what its retries meet', async () => {
    vi.useFakeTimers();
    const stream = () =>
      new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            c.enqueue(new TextEncoder().encode(': keep-alive\n\n'));
            c.close();
          },
        }),
      );
    const answers = [
      async () => stream(),
      unreachable,
      async () => json(403, { ok: false, error: 'Missing or wrong launch token' }),
      async () => stream(),
    ];
    const abort = new AbortController();
    const signs: string[] = [];
    vi.stubGlobal('fetch', () => {
      const next = answers.shift();
      if (!next) {
        abort.abort();
        return Promise.reject(new DOMException('aborted', 'AbortError'));
      }
      return next();
    });
    const bridge = new Bridge('t');
    bridge.onSign = (s) => signs.push(s);
    const done = bridge.listen(() => undefined, abort.signal);
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(signs).toEqual(['stream_open', 'stream_closed', 'unreachable', 'unknown_token', 'stream_open', 'stream_closed']);
  });
});

// The program ends a stream on purpose now and then, saying so last; the page opens the next at
// once, naming the last event it read, and the switch is no drop.
describe('a planned switch of streams', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  type Answer = string | 'unreachable' | 'held';
  // Answers the event stream's requests in turn: a body sent whole and ended, a failure, or a
  // stream that stays open; notes each request's Last-Event-ID.
  function scripted(answers: Answer[], abort: AbortController) {
    const asked: (string | null)[] = [];
    vi.stubGlobal('fetch', (_url: string, init?: RequestInit) => {
      const next = answers.shift();
      asked.push((init?.headers as Record<string, string>)[LAST_EVENT_ID_HEADER] ?? null);
      if (next === undefined) {
        abort.abort();
        return Promise.reject(new DOMException('aborted', 'AbortError'));
      }
      if (next === 'unreachable') return Promise.reject(new TypeError('Failed to fetch'));
      return Promise.resolve(
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              if (next === 'held') {
                abort.signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
                return;
              }
              c.enqueue(new TextEncoder().encode(next));
              c.close();
            },
          }),
        ),
      );
    });
    return asked;
  }
  const intro = (n: number, at: string) => `id: ${at}\nevent: stream\ndata: {"id":${n}}\n\n`;
  const event = (at: string, name: string) => `id: ${at}\nevent: event\ndata: {"name":"${name}"}\n\n`;
  const reconnect = 'event: reconnect\ndata: {}\n\n';

  function run(bridge: Bridge, abort: AbortController) {
    const got: string[] = [];
    bridge.onSign = (s) => got.push(s);
    const done = bridge.listen(
      (e) => got.push(`${e.event} ${(e.data as { name?: string }).name ?? ''}`.trim()),
      abort.signal,
      () => got.push('disconnect'),
      () => got.push('connect'),
    );
    return { got, done };
  }

  it.each<[string, Answer[], (string | null)[], number, string[]]>([
    [
      'resumed: at once, nothing re-read, no drop shown',
      [intro(1, 'h.0') + event('h.1', 'a') + reconnect, intro(2, 'h.1') + event('h.2', 'b') + reconnect, 'held'],
      [null, 'h.1', 'h.2'],
      3,
      ['stream_open', 'connect', 'event a', 'event b'],
    ],
    [
      'resumed before any event came: from where the stream began',
      [intro(1, 'h.5') + reconnect, intro(2, 'h.5') + event('h.6', 'a'), 'unreachable'],
      [null, 'h.5', 'h.6'],
      2,
      ['stream_open', 'connect', 'event a', 'stream_closed', 'disconnect', 'unreachable', 'disconnect'],
    ],
    [
      'started afresh (the program no longer held the place): what came before is read again',
      [intro(1, 'h.0') + event('h.1', 'a') + reconnect, intro(2, 'k.0') + event('k.1', 'b') + reconnect, 'held'],
      [null, 'h.1', 'k.1'],
      3,
      ['stream_open', 'connect', 'event a', 'connect', 'event b'],
    ],
    [
      'the next stream cannot be opened: the drop is shown then',
      [intro(1, 'h.0') + reconnect, 'unreachable'],
      [null, 'h.0', 'h.0'],
      2,
      ['stream_open', 'connect', 'stream_closed', 'unreachable', 'disconnect'],
    ],
  ])('%s', async (_, answers, lastIds, atOnce, seen) => {
    vi.useFakeTimers();
    const abort = new AbortController();
    const asked = scripted(answers, abort);
    const { got, done } = run(new Bridge('t'), abort);
    // No pause between planned streams; the 500 ms pause after a drop.
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toHaveLength(atOnce);
    await vi.advanceTimersByTimeAsync(1000);
    abort.abort();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(asked.slice(0, lastIds.length)).toEqual(lastIds);
    expect(got).toEqual(seen);
  });

  it('a stream that drops without the message is a drop: shown, paused, and resumed after', async () => {
    vi.useFakeTimers();
    const abort = new AbortController();
    const asked = scripted([intro(1, 'h.0') + event('h.1', 'a'), 'held'], abort);
    const { got, done } = run(new Bridge('t'), abort);
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual([null]);
    await vi.advanceTimersByTimeAsync(499);
    expect(asked).toEqual([null]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual([null, 'h.1']);
    abort.abort();
    await done;
    expect(got).toEqual(['stream_open', 'connect', 'event a', 'stream_closed', 'disconnect', 'stream_open']);
  });
});
