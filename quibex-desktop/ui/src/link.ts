// Whether the program is there, as the page learns it from its own requests. The event stream
// is the authority while it is open: a call that cannot reach the program then only means the
// stream is about to end. Once no stream is open, a request that cannot reach the program means
// the program has stopped; a launch token the bridge refuses means the page's address is from
// an earlier start. The page is back only when a question asked after that is answered (the
// program is back at this same address, token and all): an answer to a request sent before
// may come from the program on its way out. Then the page reloads and reads the program's
// state afresh.
import { NOT_ANSWERING, type LinkSign } from './bridge';

// A sign from any request, or the answer to a question asked while the program was away.
export type LinkEvent = LinkSign | 'asked_and_answered';

export type Link =
  | { kind: 'live'; stream: boolean }
  | { kind: 'stopped' }
  | { kind: 'earlier_start' }
  // Back after being away: the page reloads.
  | { kind: 'back' };

export const STOPPED_TEXT = NOT_ANSWERING;
export const EARLIER_START_TEXT =
  'This address is from an earlier start of Quibex. Open the address it printed at its last start.';

// A page starts without a stream: until one is open, a call that cannot reach the program
// tells that it is gone.
export const FIRST_LINK: Link = { kind: 'live', stream: false };

// Nothing of the program is reachable (the notice is up and the page retries).
export const isAway = (link: Link) => link.kind === 'stopped' || link.kind === 'earlier_start';

// The link after an event; the same object when nothing changes.
export function nextLink(link: Link, sign: LinkEvent): Link {
  if (link.kind === 'back') return link;
  if (sign === 'unknown_token') return link.kind === 'earlier_start' ? link : { kind: 'earlier_start' };
  if (isAway(link)) {
    if (sign === 'asked_and_answered') return { kind: 'back' };
    if (sign === 'unreachable' && link.kind !== 'stopped') return { kind: 'stopped' };
    return link;
  }
  switch (sign) {
    case 'asked_and_answered':
      return link;
    case 'stream_open':
      return link.stream ? link : { kind: 'live', stream: true };
    case 'stream_closed':
      return link.stream ? { kind: 'live', stream: false } : link;
    case 'unreachable':
      return link.stream ? link : { kind: 'stopped' };
    case 'answered':
      return link;
  }
}
