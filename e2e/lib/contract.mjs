// Every command the page sends during the end-to-end tests is checked against the command
// contract the build made from the program's registry (QUIBEX_CONTRACT, its JSON form): a
// command the program has, arguments it reads, of the types it reads, none it needs left out.
// The page drops most command errors, so a call the program refuses or ignores would otherwise
// go unseen.
import { readFileSync } from 'node:fs';

const contract = process.env.QUIBEX_CONTRACT ? JSON.parse(readFileSync(process.env.QUIBEX_CONTRACT, 'utf8')) : null;

const TYPES = {
  integer: (v) => Number.isInteger(v),
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  bool: (v) => typeof v === 'boolean',
  text: (v) => typeof v === 'string',
  path: (v) => typeof v === 'string',
  text_list: (v) => Array.isArray(v) && v.every((e) => typeof e === 'string'),
  choice: (v, a) => typeof v === 'string' && a.choices.includes(v),
  record: (v) => typeof v === 'object',
};

// What the program would refuse or ignore in a call; null when it takes it (or when no
// contract was given).
export function contractProblem(name, args) {
  if (!contract) return null;
  const spec = contract[name];
  if (!spec) return `${name} is not a command of the program`;
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return `${name}: the arguments are not an object`;
  for (const key of Object.keys(args)) if (!spec.args.some((a) => a.name === key)) return `${name} reads no argument ${key}`;
  for (const a of spec.args) {
    const v = args[a.name];
    if (v === undefined || v === null) {
      if (a.required) return `${name} needs ${a.name}`;
    } else if (!TYPES[a.type](v, a)) return `${name}: ${a.name} is not a valid ${a.type}: ${JSON.stringify(v)}`;
  }
  return null;
}

// Watches a browser context's command requests; `problems` lists what was wrong with any.
export function watchCommands(context) {
  const problems = [];
  context.on('request', (r) => {
    const m = r.method() === 'POST' && /\/bridge\/([^/?#]+)$/.exec(new URL(r.url()).pathname);
    if (!m) return;
    let args;
    try {
      args = JSON.parse(r.postData() ?? '{}');
    } catch {
      return; // not JSON: the bridge refuses it whole
    }
    const problem = contractProblem(decodeURIComponent(m[1]), args);
    if (problem) problems.push(problem);
  });
  return problems;
}
