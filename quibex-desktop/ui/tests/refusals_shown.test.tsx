/// <reference types="vite/client" />
// Every refusal the program sends the page is shown where the operator acted: a walk over the
// page's sources finds each call of a command and fails on any that can drop an error answer.
// A call is accepted when it goes through `perform` (which shows the refusal in the page's
// notice), when it is a read made through `quietRead` (typed to reads: a refresh the page makes
// by itself is nobody's action), or when the caller handles the refusal itself: inside a `try`
// whose `catch` uses the error, or with a rejection handler that uses it. A read may fall back
// without using the error.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import ts from 'typescript';
import { describe, expect, it, vi } from 'vitest';
import { BridgeError, NOT_ANSWERING } from '../src/bridge';
import { PageNotes } from '../src/components/window/page_notes_view';
import { perform, quietRead, type CallCommand } from '../src/components/view_commands';
import { NOTE_SHOWN_MS, NOTES_HELD, pageNotes } from '../src/page_notes';

const SOURCES = import.meta.glob(['../src/**/*.ts', '../src/**/*.tsx', '!../src/generated/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

// The places that make the callers themselves: they hand the promise on, rejection and all.
const CALLER_DEFINITIONS = new Set([
  'view_commands.ts:perform',
  'view_commands.ts:quietRead',
  'view_commands.ts:commandsOf',
  'app.tsx:callCommand',
  // Preferences ▸ Library: every road to it runs inside `attempt`.
  'library_tab.tsx:apply',
]);

// Functions that run the action given to them and show its error in the view's error line.
const ERROR_LINES = new Set(['attempt']);

// Commands that only read: a caller may fall back on its own when one is refused.
const READ = /^(get_|list_|count_|index_|app_info$)/;

interface Finding {
  file: string;
  line: number;
  text: string;
}

const isFunction = (n: ts.Node): n is ts.FunctionLikeDeclaration =>
  ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n);

// The name a function is known by where it is defined (a declaration, or the variable it is
// assigned to, or the property it is given as), for the list of caller definitions.
function functionName(fn: ts.Node): string | null {
  if ((ts.isFunctionDeclaration(fn) || ts.isMethodDeclaration(fn)) && fn.name) return fn.name.getText();
  let p: ts.Node | undefined = fn.parent;
  while (p && (ts.isCallExpression(p) || ts.isParenthesizedExpression(p) || ts.isAsExpression(p) || ts.isArrowFunction(p))) p = p.parent;
  if (p && ts.isVariableDeclaration(p)) return p.name.getText();
  if (p && ts.isPropertyAssignment(p)) return p.name.getText();
  return null;
}

// Whether `name` is used in `body` other than as an argument of a console call.
function usesError(name: string, body: ts.Node): boolean {
  let used = false;
  const walk = (n: ts.Node): void => {
    if (used) return;
    if (ts.isCallExpression(n) && n.expression.getText().startsWith('console.')) return;
    if (ts.isIdentifier(n) && n.text === name) used = true;
    ts.forEachChild(n, walk);
  };
  walk(body);
  return used;
}

function handlerUsesError(h: ts.Expression | undefined): boolean {
  // A handler named elsewhere (showRefusal, say) is given the error.
  if (h && (ts.isIdentifier(h) || ts.isPropertyAccessExpression(h))) return h.getText() !== 'undefined';
  if (!h || !(ts.isArrowFunction(h) || ts.isFunctionExpression(h))) return false;
  const p = h.parameters[0];
  return p !== undefined && ts.isIdentifier(p.name) && usesError(p.name.text, h.body);
}

// Whether a rejection of the promise `call` makes is handled: by the try around it (up to the
// function it is in), or by a rejection handler chained on it.
function handled(call: ts.CallExpression, read: boolean): boolean {
  // A chained handler: call(...).then(ok, onError), or .catch(onError) further down a chain of
  // .then and .finally.
  let outer: ts.Node = call;
  for (;;) {
    while (ts.isParenthesizedExpression(outer.parent) || ts.isAsExpression(outer.parent)) outer = outer.parent;
    const access = outer.parent;
    if (!ts.isPropertyAccessExpression(access) || access.expression !== outer || !ts.isCallExpression(access.parent)) break;
    const chained = access.parent;
    const method = access.name.text;
    const onError = method === 'catch' ? chained.arguments[0] : method === 'then' ? chained.arguments[1] : undefined;
    if (onError && (read || handlerUsesError(onError))) return true;
    if (method !== 'then' && method !== 'finally') break;
    outer = chained;
  }
  // A try around it, within the same function; or the function is an action given to a
  // function that shows its error.
  let child: ts.Node = call;
  let n: ts.Node | undefined = call.parent;
  for (; n && !isFunction(n); child = n, n = n.parent) {
    if (ts.isTryStatement(n) && n.tryBlock === child && n.catchClause) {
      const binding = n.catchClause.variableDeclaration;
      if (read) return true;
      if (binding && ts.isIdentifier(binding.name) && usesError(binding.name.text, n.catchClause.block)) return true;
    }
  }
  const given = n?.parent;
  return given !== undefined && ts.isCallExpression(given) && ERROR_LINES.has(given.expression.getText()) && given.arguments.includes(n as ts.Expression);
}

// The calls of commands in one source whose refusal can be dropped.
export function droppedRefusals(file: string, text: string): Finding[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.ES2022, true, file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const out: Finding[] = [];
  const base = file.split('/').pop() ?? file;
  const visit = (n: ts.Node): void => {
    if (ts.isCallExpression(n)) {
      const callee = n.expression;
      const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : '';
      const object = ts.isPropertyAccessExpression(callee) ? callee.expression.getText() : '';
      const command = n.arguments[0];
      const isCommandCall =
        (name === 'call' || name === 'callCommand') && !/hasOwnProperty|prototype/.test(object) && command !== undefined;
      if (isCommandCall) {
        let fn: ts.Node | undefined = n.parent;
        while (fn && !isFunction(fn)) fn = fn.parent;
        const definedIn = fn ? `${base}:${functionName(fn)}` : '';
        const read = ts.isStringLiteral(command) && READ.test(command.text);
        if (!CALLER_DEFINITIONS.has(definedIn) && !handled(n, read)) {
          const { line } = source.getLineAndCharacterOfPosition(n.getStart());
          out.push({ file, line: line + 1, text: n.getText().split('\n')[0] });
        }
      }
    }
    ts.forEachChild(n, visit);
  };
  visit(source);
  return out;
}

describe("the page's calls of commands", () => {
  it('read the sources', () => {
    expect(Object.keys(SOURCES).length).toBeGreaterThan(50);
  });

  it('never drop a refusal', () => {
    const found = Object.entries(SOURCES).flatMap(([file, text]) => droppedRefusals(file, text));
    expect(found.map((f) => `${f.file}:${f.line} ${f.text}`)).toEqual([]);
  });

  // The walk itself: what it takes for handled, and what it does not.
  it.each([
    ["await call('save_session');", true],
    ["void call('save_session');", true],
    ["try { await call('save_session'); } catch { /* nothing */ }", true],
    ["try { await call('save_session'); } catch (e) { console.error(e); }", true],
    ["call('save_session').catch(() => undefined);", true],
    ["call('save_session').then(() => 1, () => 2);", true],
    ["try { await call('save_session'); } catch (e) { show(errorText(e)); }", false],
    ["call('save_session').catch((e) => show(e));", false],
    ["call('save_session').then(ok, (e: unknown) => setError(String(e)));", false],
    ["call('save_session').then(ok).finally(done).catch(showRefusal);", false],
    ["call('save_session').then(ok).catch(() => undefined);", true],
    ["await attempt(async () => { await call('save_session'); });", false],
    ["await later(async () => { await call('save_session'); });", true],
    ["call('get_buttons').then(ok, () => fallback());", false],
    ["try { await call('list_projects'); } catch { /* keeps the list */ }", false],
    ["try { const f = () => call('save_session'); f(); } catch (e) { show(e); }", true],
    ["Object.prototype.hasOwnProperty.call(table, key);", false],
  ])('%s dropped: %s', (code, dropped) => {
    expect(droppedRefusals('x.ts', `async function f() { ${code} }`).length > 0).toBe(dropped);
  });
});

describe("the page's notes", () => {
  const refusing = (error: unknown): CallCommand => (() => Promise.reject(error)) as CallCommand;
  const texts = () => pageNotes.value.map((n) => `${n.kind}: ${n.text}`);

  it('show what the program refused, and nothing for what is no refusal', async () => {
    pageNotes.value = [];
    expect(await perform(refusing(new BridgeError('Slot 3 is empty', 200)), 'save_session')).toBeUndefined();
    expect(await quietRead(refusing(new BridgeError('not now', 200)), 'get_buttons')).toBeUndefined();
    await perform(refusing(new Error('cancelled')), 'save_session');
    await perform(refusing(new BridgeError(NOT_ANSWERING)), 'save_session');
    expect(texts()).toEqual(['refusal: Slot 3 is empty']);
    // The same text again is one note, made new; only the newest few are kept.
    for (const t of ['a', 'b', 'Slot 3 is empty', 'c']) await perform(refusing(new Error(t)), 'save_session');
    expect(texts()).toEqual(['refusal: b', 'refusal: Slot 3 is empty', 'refusal: c'].slice(-NOTES_HELD));
    pageNotes.value = [];
  });

  it('are drawn at the foot of the window, go by themselves and close with their button', async () => {
    vi.useFakeTimers();
    try {
      pageNotes.value = [];
      const root = document.createElement('div');
      document.body.appendChild(root);
      await act(() => render(<PageNotes />, root));
      expect(root.querySelector('[data-testid="page-notes"]')).toBeNull();
      await act(async () => {
        await perform(refusing(new Error('Refused here')), 'save_session');
      });
      expect(root.querySelector('[data-testid="page-note-refusal"]')?.textContent).toContain('Refused here');
      await act(() => {
        vi.advanceTimersByTime(NOTE_SHOWN_MS.refusal + 10);
      });
      expect(root.querySelector('[data-testid="page-notes"]')).toBeNull();
      await act(async () => {
        await perform(refusing(new Error('Again')), 'save_session');
      });
      await act(() => (root.querySelector('[aria-label="Close"]') as HTMLElement).click());
      expect(root.querySelector('[data-testid="page-notes"]')).toBeNull();
      render(null, root);
      root.remove();
    } finally {
      vi.useRealTimers();
    }
  });
});
