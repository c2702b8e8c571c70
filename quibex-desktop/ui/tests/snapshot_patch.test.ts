import { describe, expect, it } from 'vitest';
import { applyPatch, snapshotParts } from '../src/snapshot_patch';
import type { EngineSnapshot } from '../src/ui_state';

describe('snapshot patches', () => {
  // The patches as the program makes them (event_hub.cpp), each with the value it makes.
  const cases: { what: string; from: unknown; patch: unknown; to: unknown }[] = [
    { what: 'a value', from: 1, patch: [2], to: 2 },
    { what: 'a value becomes null', from: { lufs: -23 }, patch: { o: { lufs: [null] } }, to: { lufs: null } },
    { what: 'a member in depth', from: { a: [{ p: 1, n: 'x' }] }, patch: { o: { a: { a: [[0, { o: { p: [2] } }]], n: 1 } } }, to: { a: [{ p: 2, n: 'x' }] } },
    { what: 'a member removed and one added', from: { a: 1, b: 2 }, patch: { o: { c: [3] }, d: ['b'] }, to: { a: 1, c: 3 } },
    { what: 'items added', from: [1], patch: { a: [[1, [2]], [2, [{ x: 1 }]]], n: 3 }, to: [1, 2, { x: 1 }] },
    { what: 'items cut off', from: [1, 2, 3], patch: { a: [], n: 1 }, to: [1] },
    { what: 'a list in place of an object', from: { a: 1 }, patch: [[1]], to: [1] },
  ];
  it.each(cases)('makes the newer value: $what', ({ from, patch, to }) => {
    const before = structuredClone(from);
    expect(applyPatch(from, patch)).toEqual(to);
    // The copy the page holds is not changed in place: views compare by identity.
    expect(from).toEqual(before);
  });

  it('keeps what did not change as it was, so its views are not drawn again', () => {
    const carts = [{ name: 'Intro', position: 1 }, { name: 'Crowd', position: 2 }];
    const next = applyPatch(carts, { a: [[1, { o: { position: [3] } }]], n: 2 }) as typeof carts;
    expect(next).not.toBe(carts);
    expect(next[0]).toBe(carts[0]);
    expect(next[1]).toEqual({ name: 'Crowd', position: 3 });
  });

  it('makes each snapshot of a stream whole: parts as sent, patches applied to the copy held', () => {
    const whole = snapshotParts();
    const first = whole({ snapshot_seq: 1, project_name: 'Gala', cart_statuses: [{ p: 1 }, { p: 5 }] } as unknown as EngineSnapshot);
    expect(first).toEqual({ snapshot_seq: 1, project_name: 'Gala', cart_statuses: [{ p: 1 }, { p: 5 }] });
    const second = whole({ snapshot_seq: 2, project_name: 'Gala', patches: { cart_statuses: { a: [[0, { o: { p: [2] } }]], n: 2 } } } as unknown as EngineSnapshot);
    expect(second).toEqual({ snapshot_seq: 2, project_name: 'Gala', cart_statuses: [{ p: 2 }, { p: 5 }] });
    expect('patches' in second).toBe(false);
    // The light members it leaves out are as they were; a part it leaves out stays out.
    const third = whole({ snapshot_seq: 3, patches: { cart_statuses: { a: [], n: 1 } } } as unknown as EngineSnapshot);
    expect(third).toEqual({ snapshot_seq: 3, project_name: 'Gala', cart_statuses: [{ p: 2 }] });
    const quiet = whole({ snapshot_seq: 4, project_name: 'Gala II' } as unknown as EngineSnapshot);
    expect(quiet).toEqual({ snapshot_seq: 4, project_name: 'Gala II' });
    // A patch to a part never held is left out: the page keeps what it has.
    const fourth = whole({ snapshot_seq: 5, patches: { output_levels: { a: [], n: 0 } } } as unknown as EngineSnapshot);
    expect('output_levels' in fourth).toBe(false);
  });
});
