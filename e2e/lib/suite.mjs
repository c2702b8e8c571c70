// The test runner's suite functions, with set-up and tear-down that pair up on every Node the
// build supports. The end-to-end tests import them from here, never from node:test.
//
// Node 18's runner skips a suite's `after` hooks when one of its `before` hooks fails: what the
// set-up had started (the program, the browser, sound and model servers) stays up, and the test
// file never ends, so its runner waits out the whole time limit and then leaves those processes
// behind. Here a failing `before` hook runs its suite's `after` hooks itself before it fails.
// Each `after` hook runs at most once, so a runner that runs them anyway (Node 20) runs none twice.
import * as nodeTest from 'node:test';

export { afterEach, beforeEach, it, test } from 'node:test';

const newSuite = () => ({ afters: [] });
// The suite whose body is being read: hooks registered now belong to it (outside any describe,
// to the file).
let current = newSuite();

export function describe(...args) {
  const i = args.findIndex((a) => typeof a === 'function');
  if (i < 0) return nodeTest.describe(...args);
  const body = args[i];
  const suite = newSuite();
  args[i] = function (...bodyArgs) {
    const outer = current;
    current = suite;
    try {
      const result = body.apply(this, bodyArgs);
      if (result && typeof result.then === 'function') {
        throw new Error('a suite body registers its hooks at once: it must not be async');
      }
      return result;
    } finally {
      current = outer;
    }
  };
  return nodeTest.describe(...args);
}

async function runOnce(hook, self, args) {
  if (hook.ran) return;
  hook.ran = true;
  await hook.fn.apply(self, args);
}

export function after(fn, options) {
  const hook = { fn, ran: false };
  current.afters.push(hook);
  return nodeTest.after(function (...args) {
    return runOnce(hook, this, args);
  }, options);
}

export function before(fn, options) {
  const suite = current;
  return nodeTest.before(async function (...args) {
    try {
      await fn.apply(this, args);
    } catch (error) {
      // The tear-down runs in full even when part of it fails; the set-up's error is the one
      // reported, the tear-down's are printed beside it.
      for (const hook of suite.afters) {
        try {
          await runOnce(hook, this, args);
        } catch (e) {
          console.error(`tear-down after a failed set-up failed too: ${e?.stack ?? e}`);
        }
      }
      throw error;
    }
  }, options);
}
