// A private JACK server with the dummy driver, under a name of its own so that suites running
// side by side never meet, and listeners on it (quibex-probe jack-listen): clients with input
// ports that stand in for a multi-channel device and report the peak heard on each port.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

const JACKD = '/usr/bin/jackd';

function probePath() {
  const probe = process.env.QUIBEX_PROBE;
  if (!probe || !existsSync(probe)) throw new Error('QUIBEX_PROBE names the quibex-probe program of the build');
  return probe;
}

export async function startJackServer() {
  if (!existsSync(JACKD)) throw new Error('no JACK server installed (scripts/install-deps)');
  const probe = probePath();
  const name = `quibex-e2e-${process.pid}-${Date.now()}`;
  const env = { JACK_DEFAULT_SERVER: name, JACK_NO_AUDIO_RESERVATION: '1' };
  // Without real-time scheduling the server drops for good a client that has not finished its
  // period within half a second; the listener on a busy machine would then hear nothing more.
  // Two seconds, as long as the server waits for a client's answer to its news: longer would
  // let one starved client hold the server, and the program's calls into it, past the
  // program's own bounds on a stream's start and stop.
  const server = spawn(JACKD, ['-n', name, '--no-realtime', '-t', '2000', '-d', 'dummy', '-r', '48000', '-p', '256', '-P', '2', '-C', '2'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // What the server said, for a listener that cannot join it ("too many servers already active").
  let said = '';
  const keep = (d) => {
    said = (said + d.toString()).slice(-4000);
  };
  server.stdout.on('data', keep);
  server.stderr.on('data', keep);
  const serverExited = new Promise((res) => server.on('exit', res));
  const listeners = [];

  // A client named `client` with `ports` input ports; resolves once its ports exist.
  const listen = async (client, ports) => {
    let last = new Array(ports).fill(0);
    let reports = 0;
    let failure = '';
    let child;
    // The server takes a moment to come up: the listener is tried again until it joins.
    for (let attempt = 0; attempt < 100; attempt++) {
      child = spawn(probe, ['jack-listen', client, String(ports)], {
        env: { ...process.env, ...env, ASAN_OPTIONS: 'detect_leaks=0' },
        stdio: ['pipe', 'pipe', 'pipe'],
      });
      child.stderr.on('data', (d) => (failure += d.toString()));
      const lines = createInterface({ input: child.stdout });
      const ready = await new Promise((res) => {
        lines.on('line', (line) => {
          if (line === 'ready') res(true);
          else if (line.startsWith('peaks ')) {
            last = line.slice(6).split(' ').map(Number);
            reports += 1;
          }
        });
        child.on('exit', () => res(false));
      });
      if (ready) break;
      child = null;
      if (server.exitCode !== null || server.signalCode !== null) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    if (!child) {
      const tail = failure.split('\n').slice(-6).join('\n');
      throw new Error(`the JACK listener did not start: ${tail}\nthe server said: ${said}`);
    }
    const exited = new Promise((res) => child.on('exit', res));
    const listener = {
      // The largest level heard on each port since the start or the last reset.
      peaks: () => last,
      // Forgets what was heard; resolves once a report made after the reset has arrived.
      async reset() {
        const from = reports;
        child.stdin.write('reset\n');
        // A ceiling only for a listener that stopped reporting: a loaded machine may take long.
        const end = Date.now() + 30_000;
        while (reports < from + 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
      },
      async stop() {
        if (child.exitCode === null && child.signalCode === null) {
          child.stdin.end();
          await exited;
        }
      },
    };
    listeners.push(listener);
    return listener;
  };

  return {
    env,
    listen,
    async stop() {
      for (const l of listeners) await l.stop();
      if (server.exitCode === null && server.signalCode === null) {
        server.kill('SIGTERM');
        await serverExited;
      }
    },
  };
}
