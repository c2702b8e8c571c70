// What the gang editor works out from the records: the proposed name of a new gang, the name
// check it shares with the program, the cart warning and the member list.
import type { Rgb } from '../controls/color_picker';

export interface GangRecord {
  id: string;
  name: string;
  members: readonly { button_idx: number; output_letter: number }[];
  color: Rgb;
  custom_color_hex: string | null;
}

export const NEW_GANG = 'New Gang';
export const NEW_GANG_COLOUR: Rgb = [38, 38, 58];

export function gangsOf(session: unknown): GangRecord[] {
  const list = (session as { gangs?: unknown } | null)?.gangs;
  return Array.isArray(list) ? (list as GangRecord[]) : [];
}

// "New Gang", else "New Gang 2", "New Gang 3", ...: the first that no gang is named exactly
// (as stored: no trimming, case kept).
export function proposeGangName(names: readonly string[]): string {
  const taken = new Set(names);
  if (!taken.has(NEW_GANG)) return NEW_GANG;
  for (let n = 2; ; n++) if (!taken.has(`${NEW_GANG} ${n}`)) return `${NEW_GANG} ${n}`;
}

// Blanks at both ends as the program trims them.
const trimAscii = (t: string) => t.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '');
const foldAscii = (t: string) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());

// The program's name check: blank gives "Gang name cannot be empty"; a name equal to another
// gang's after trimming and folding ASCII letters gives the duplicate text with the trimmed
// name as typed. Null when the name passes.
export function gangNameError(name: string, gangs: readonly Pick<GangRecord, 'id' | 'name'>[], leaveOut: string | null = null): string | null {
  const t = trimAscii(name);
  if (t === '') return 'Gang name cannot be empty';
  const folded = foldAscii(t);
  for (const g of gangs) {
    if (foldAscii(trimAscii(g.name)) !== folded) continue;
    if (leaveOut !== null && g.id === leaveOut) continue;
    return `A gang named "${t}" already exists`;
  }
  return null;
}

const OUTPUT_CARTS: Record<string, number> = { Three: 3, '3': 3, Six: 6, '6': 6, Nine: 9, '9': 9, Twelve: 12, '12': 12 };

// Only for a selected gang that exists: single-output mode disables gangs; otherwise a gang
// with more members than carts shares cart A.
export function gangWarning(gang: GangRecord | null, cart_mode: string, output_count: string): string | null {
  if (!gang) return null;
  if (cart_mode === 'SingleOutput') return `Gangs are disabled in ${cart_mode} mode`;
  const carts = OUTPUT_CARTS[output_count] ?? 6;
  const n = gang.members.length;
  return n > carts ? `⚠ ${n} members but only ${carts} carts available — some will share Cart A` : null;
}

// The member rows: the page's slots that carry the gang's id, in slot order.
export function memberRows(buttons: readonly unknown[], gang_id: string | null): { index: number; name: string }[] {
  if (gang_id === null) return [];
  const out: { index: number; name: string }[] = [];
  for (const b of buttons as { index: number; name: string; gang_id?: string | null }[])
    if (b.gang_id != null && b.gang_id === gang_id) out.push({ index: b.index, name: b.name });
  return out;
}

// The option text of a gang in the select.
export const gangOptionText = (g: Pick<GangRecord, 'id' | 'name'>) => `${g.id} | ${g.name}`;
