import { afterEach, describe, expect, it, vi } from 'vitest';
import { Bridge, parseSse, tokenFromHash } from '../src/bridge';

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
});
