// The command contract in the UI tests: every command a view sends through a test's fake bridge
// or caller is checked against the contract the build made from the program's registry (the
// command exists, each argument is one it reads with the type it reads, none it needs is left
// out). A view drops most command errors, so a refusal would go unseen: the check notes each
// problem, and every test fails on any (contract_setup.ts).
import type { CallCommand } from '../src/components/view_commands';
import { COMMANDS, type ArgumentSpec, type CommandName } from '../src/generated/command_contract';

export const contractProblems: string[] = [];

function typeProblem(a: ArgumentSpec, v: unknown): string | null {
  switch (a.type) {
    case 'integer':
      return (typeof v === 'number' && Number.isInteger(v)) || typeof v === 'bigint' ? null : 'is not an integer';
    case 'number':
      return typeof v === 'number' && Number.isFinite(v) ? null : 'is not a finite number';
    case 'bool':
      return typeof v === 'boolean' ? null : 'is not true or false';
    case 'text':
    case 'path':
      return typeof v === 'string' ? null : 'is not a text';
    case 'text_list':
      return Array.isArray(v) && v.every((e) => typeof e === 'string') ? null : 'is not a list of texts';
    case 'choice':
      return typeof v === 'string' && (a.choices ?? []).includes(v) ? null : `is not one of ${(a.choices ?? []).join(', ')}`;
    case 'record':
      return typeof v === 'object' ? null : 'is not a record';
  }
}

// What the program would refuse or ignore in a call; null when it takes it.
export function contractProblem(name: string, args: unknown): string | null {
  const spec = (COMMANDS as Record<string, (typeof COMMANDS)[CommandName] | undefined>)[name];
  if (!spec) return `${name} is not a command of the program`;
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return `${name}: the arguments are not an object`;
  const given = args as Record<string, unknown>;
  for (const key of Object.keys(given))
    if (given[key] !== undefined && !spec.args.some((a) => a.name === key)) return `${name} reads no argument ${key}`;
  for (const a of spec.args) {
    const v = given[a.name];
    if (v === undefined || v === null) {
      if (a.required) return `${name} needs ${a.name}`;
      continue;
    }
    const bad = typeProblem(a, v);
    if (bad) return `${name}: ${a.name} ${bad}`;
  }
  return null;
}

// Notes what is wrong with a call, if anything.
export function checkCall(name: string, args: unknown = {}) {
  const problem = contractProblem(name, args);
  if (problem) contractProblems.push(problem);
}

// A view's command caller from a plain function of a command's name, arguments and options;
// each call is checked against the contract first.
export function asCall(f: (name: string, args: Record<string, unknown>, options?: { exact?: boolean }) => unknown): CallCommand {
  return ((name: string, args: Record<string, unknown> = {}, options?: { exact?: boolean }) => {
    checkCall(name, args);
    try {
      return Promise.resolve(f(name, args, options));
    } catch (e) {
      return Promise.reject(e);
    }
  }) as CallCommand;
}
