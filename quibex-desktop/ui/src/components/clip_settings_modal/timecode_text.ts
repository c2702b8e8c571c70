// The text forms of times of day and repeat intervals in hundredths of a second ("HH:MM:SS.FF"),
// kept as BigInt: the cues hold unsigned 64-bit values.

const U64_MAX = (1n << 64n) - 1n;
export const HOUR = 360000n;
export const MINUTE = 6000n;
export const SECOND = 100n;

// Typed text to "HH:MM:SS.FF": the first eight ASCII digits fill the form from the right
// (hundredths first); the empty text when the input holds no digit.
export function formatTimecodeInput(text: string): string {
  let digits = '';
  for (const ch of text) {
    if (ch >= '0' && ch <= '9') digits += ch;
    if (digits.length === 8) break;
  }
  if (digits === '') return '';
  const d = digits.padStart(8, '0');
  return `${d.slice(0, 2)}:${d.slice(2, 4)}:${d.slice(4, 6)}.${d.slice(6, 8)}`;
}

// An unsigned decimal number with an optional leading "+", within 64 bits; null otherwise.
export function parseUnsigned(text: string, max: bigint = U64_MAX): bigint | null {
  const m = /^\+?([0-9]+)$/.exec(text);
  if (!m) return null;
  const n = BigInt(m[1]);
  return n <= max ? n : null;
}

// "H:M:S" with an optional ".fraction" into hundredths; null when the text has another form.
// Minutes and seconds are not range-checked; each of the three numbers must fit 64 bits, and a
// total beyond 64 bits is refused as well.
export function parseHundredthsTimecode(text: string): bigint | null {
  const t = text.trim();
  const dot = t.indexOf('.');
  const clock = dot < 0 ? t : t.slice(0, dot);
  const fraction = dot < 0 ? null : t.slice(dot + 1);
  const pieces = clock.split(':');
  if (pieces.length !== 3) return null;
  const nums = pieces.map((p) => parseUnsigned(p));
  if (nums.some((n) => n === null)) return null;
  const [h, m, s] = nums as bigint[];
  let hundredths = 0n;
  if (fraction !== null) {
    const two = fraction.padEnd(2, '0').slice(0, 2);
    const f = parseUnsigned(two);
    if (f === null) return null;
    hundredths = f;
  }
  const total = h * HOUR + m * MINUTE + s * SECOND + hundredths;
  return total <= U64_MAX ? total : null;
}

const pad2 = (n: bigint) => n.toString().padStart(2, '0');

// The display form of a value: hours not reduced modulo 24 (100 hours show "100:00:00.00").
export function displayTimecode(v: bigint): string {
  return `${pad2(v / HOUR)}:${pad2((v / MINUTE) % 60n)}:${pad2((v / SECOND) % 60n)}.${pad2(v % 100n)}`;
}

// A cue's time of day is before midnight: a later one is never reached by the show clock.
export const DAY = 24n * HOUR;

// What is wrong with a time of day, typed (normalised as a commit would) or held: null when it
// is one, else the warning shown beside its field. Minutes and seconds past 59 add up, as the
// fields read them; only a total at or past midnight is out of range.
export function timeOfDayProblem(time: string | bigint | null): string | null {
  const text = typeof time === 'string' ? formatTimecodeInput(time) : time === null ? '' : displayTimecode(time);
  const v = text === '' ? null : parseHundredthsTimecode(text);
  if (v === null || v < DAY) return null;
  return `${text} is out of range. Enter a time of day from 00:00:00.00 to 23:59:59.99.`;
}

// TimecodeInput's commit: the new field text and the reported time.
export function commitRequired(value: string): { text: string; time: bigint } {
  const text = formatTimecodeInput(value);
  if (text === '') return { text: '00:00:00.00', time: 0n };
  return { text, time: parseHundredthsTimecode(text) ?? 0n };
}

// OptionalTimecodeInput's commit: the new field text and the reported time (null: none).
export function commitOptional(value: string): { text: string; time: bigint | null } {
  if (!/[0-9]/.test(value)) return { text: '', time: null };
  const text = formatTimecodeInput(value);
  return { text, time: parseHundredthsTimecode(text) };
}

// One step of the repeat interval picker: the new interval, and what is reported (null when
// the interval reached or passed zero, which means no repeat).
export function stepInterval(v: bigint, delta: bigint): { interval: bigint; reported: bigint | null } {
  const r = v + delta;
  return r > 0n ? { interval: r, reported: r } : { interval: 0n, reported: null };
}

// What the three steppers show of an interval.
export const intervalParts = (v: bigint) => ({ h: v / HOUR, m: (v / MINUTE) % 60n, s: (v / SECOND) % 60n });

// A stepper's number: at least two digits.
export const stepperText = (n: bigint) => pad2(n);

// "tc-" and the nanoseconds from the Unix epoch to `nowMs` (0 before the epoch). The page's
// clock counts milliseconds; a cue made in the same millisecond as the one before takes the
// next nanosecond, so two cues never share an id.
let lastCueNs = -1n;
export function newCueId(nowMs: number = Date.now()): string {
  let ns = nowMs >= 0 ? BigInt(Math.floor(nowMs)) * 1000000n : 0n;
  if (ns <= lastCueNs) ns = lastCueNs + 1n;
  lastCueNs = ns;
  return `tc-${ns}`;
}
