// The page's notes (page_notes.ts) at the foot of the window, above the dialogs, so that a
// refusal of something done inside a dialog is seen there too. Each goes by itself after its
// time; its close button takes it away at once. The notes take no keyboard focus: a key the
// operator presses next still reaches the window.
import { useEffect } from 'preact/hooks';
import { dismissNote, NOTE_SHOWN_MS, pageNotes, type PageNote } from '../../page_notes';

const STACK =
  'position:fixed;left:50%;bottom:18px;transform:translateX(-50%);z-index:960;display:flex;flex-direction:column;align-items:center;gap:6px;pointer-events:none;max-width:min(640px, calc(100vw - 32px));';
const NOTE =
  "pointer-events:auto;display:flex;align-items:center;gap:10px;padding:8px 10px 8px 14px;border-radius:10px;font-family:'Outfit',sans-serif;font-size:13px;font-weight:600;color:#fff;box-shadow:0 8px 28px rgba(0,0,0,0.55);";
const LOOK = { refusal: 'background:#b91c1c;border:1px solid rgba(255,255,255,0.25);', done: 'background:#15803d;border:1px solid rgba(255,255,255,0.25);' };
const ICON = { refusal: 'block', done: 'check_circle' };
const CLOSE = 'background:none;border:none;color:#fff;font-size:16px;line-height:1;padding:0 4px;cursor:pointer;';

function Note(props: { note: PageNote }) {
  const { note } = props;
  useEffect(() => {
    const timer = setTimeout(() => dismissNote(note.id), NOTE_SHOWN_MS[note.kind]);
    return () => clearTimeout(timer);
  }, [note.id]);
  return (
    <div data-testid={`page-note-${note.kind}`} role={note.kind === 'refusal' ? 'alert' : 'status'} style={`${NOTE}${LOOK[note.kind]}`}>
      <span class="ms ms-outline" style="font-size:16px;">
        {ICON[note.kind]}
      </span>
      <span data-role="text">{note.text}</span>
      <button type="button" tabIndex={-1} aria-label="Close" style={CLOSE} onClick={() => dismissNote(note.id)}>
        ✕
      </button>
    </div>
  );
}

export function PageNotes() {
  const notes = pageNotes.value;
  if (notes.length === 0) return null;
  return (
    <div data-testid="page-notes" style={STACK}>
      {notes.map((n) => (
        <Note key={n.id} note={n} />
      ))}
    </div>
  );
}
