// Engine snapshots come with every engine pass, about sixty a second while clips play, and each
// one applied is drawn. A page that draws slower than that (a loaded machine, a busy web view)
// falls behind, and the stream's unread messages pile up inside the web view (its network and
// web processes keep every byte the program sent) by tens of megabytes a minute, while the page
// shows older and older states. So a snapshot is applied at once only when the one before was
// applied at least a frame ago; those that come sooner wait, merged into one, until the frame is
// over. A page that keeps up applies every snapshot as it comes; one that falls behind reads the
// stream as fast as it arrives and draws only the newest state, once a frame.
import type { EngineSnapshot } from './ui_state';

export const SNAPSHOT_FRAME_MS = 16;

// One snapshot in place of two in a row: each member as the newer one has it. Every snapshot
// carries all the light members and the heavy ones that changed since the one before, so a heavy
// member that the newer one leaves out is the older one's, still current.
export function mergeSnapshots(older: EngineSnapshot, newer: EngineSnapshot): EngineSnapshot {
  return { ...older, ...newer };
}

export interface SnapshotBatch {
  // A snapshot from the stream: applied now, or merged into the one waiting for the frame's end.
  push(snapshot: EngineSnapshot): void;
  // Applies a waiting snapshot at once: before anything else from the stream (a status, an
  // event) is handled, so that the page takes them in the program's order.
  flush(): void;
  // The page ends: nothing more is applied.
  stop(): void;
}

export function snapshotBatch(apply: (snapshot: EngineSnapshot) => void, frameMs = SNAPSHOT_FRAME_MS): SnapshotBatch {
  let waiting: EngineSnapshot | null = null;
  let frame: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const applied = (snapshot: EngineSnapshot) => {
    apply(snapshot);
    frame = setTimeout(frameOver, frameMs);
  };
  const frameOver = () => {
    frame = null;
    if (waiting === null || stopped) return;
    const next = waiting;
    waiting = null;
    applied(next);
  };
  return {
    push(snapshot) {
      if (stopped) return;
      if (frame !== null) waiting = waiting === null ? snapshot : mergeSnapshots(waiting, snapshot);
      else applied(snapshot);
    },
    flush() {
      if (waiting === null || stopped) return;
      const next = waiting;
      waiting = null;
      apply(next);
    },
    stop() {
      stopped = true;
      waiting = null;
      if (frame !== null) clearTimeout(frame);
      frame = null;
    },
  };
}
