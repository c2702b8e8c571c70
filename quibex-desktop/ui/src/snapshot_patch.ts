// In a busy show the program sends a snapshot part that changed (a list of playing clips, the
// outputs' meters) as a patch against the copy the page holds: only the figures that moved.
// A patch is `[value]` (the value itself), `{"o": {member: patch}, "d": [member]}` (an object's
// changed and removed members) or `{"a": [[index, patch]], "n": length}` (an array's changed
// items and its length). What did not change keeps its identity, so the views of unchanged
// slots and clips are not drawn again.
//
// Patches come in the snapshot's "patches" member, by part; a part comes whole on each new
// stream before any patch to it, so the copy a patch applies to is always the stream's own.
// Of the other members (the light ones, a setting, the clock's text) a snapshot carries only
// those that changed since the one before; the rest are as the page holds them.
import type { EngineSnapshot } from './ui_state';

type PatchObject = { o?: Record<string, unknown>; d?: unknown[]; a?: unknown[]; n?: unknown };

export function applyPatch(from: unknown, patch: unknown): unknown {
  if (Array.isArray(patch)) return patch[0];
  if (patch === null || typeof patch !== 'object') return from;
  const p = patch as PatchObject;
  if (Array.isArray(p.a)) {
    const out = Array.isArray(from) ? from.slice() : [];
    if (typeof p.n === 'number' && Number.isSafeInteger(p.n) && p.n >= 0) out.length = p.n;
    for (const item of p.a) {
      if (!Array.isArray(item) || item.length !== 2) continue;
      const [i, change] = item as [unknown, unknown];
      if (typeof i === 'number' && Number.isSafeInteger(i) && i >= 0 && i < out.length) out[i] = applyPatch(out[i], change);
    }
    return out;
  }
  const out: Record<string, unknown> =
    from !== null && typeof from === 'object' && !Array.isArray(from) ? { ...(from as Record<string, unknown>) } : {};
  if (Array.isArray(p.d)) for (const key of p.d) if (typeof key === 'string') delete out[key];
  if (p.o !== null && typeof p.o === 'object')
    for (const [key, change] of Object.entries(p.o)) out[key] = applyPatch(out[key], change);
  return out;
}

// The parts that a snapshot carries only when they changed (the program's event hub sends
// them so): one left out is unchanged, and the page's views keep the copy they have.
const SENT_WHEN_CHANGED = new Set(['buttons', 'session_info', 'cart_statuses', 'active_carts', 'output_levels', 'output_views', 'audio_outputs']);

// Makes each snapshot whole again: keeps the last copy of every member, and applies the
// patches to them. One per page; the first snapshot of each stream has its parts whole.
export function snapshotParts(): (snapshot: EngineSnapshot) => EngineSnapshot {
  const held: Record<string, unknown> = {};
  return (snapshot) => {
    const { patches, ...rest } = snapshot as EngineSnapshot & { patches?: Record<string, unknown> };
    const out = { ...rest } as Record<string, unknown>;
    for (const [key, value] of Object.entries(out)) held[key] = value;
    for (const [key, value] of Object.entries(held)) if (!(key in out) && !SENT_WHEN_CHANGED.has(key)) out[key] = value;
    if (patches !== null && typeof patches === 'object')
      for (const [key, patch] of Object.entries(patches)) {
        // A patch to a part never held cannot be made whole: left out, the page keeps its own.
        if (!(key in held)) continue;
        held[key] = applyPatch(held[key], patch);
        out[key] = held[key];
      }
    return out as EngineSnapshot;
  };
}
