// A private PulseAudio server with one null sink, on its own socket in a scratch folder, so
// that the program under test has an output device to play on. Stopped by stop(); halt() ends
// the server but keeps its folder, and resume() brings it back on the same socket (a sound
// server that went away and came back).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startSoundServer() {
  if (!existsSync('/usr/bin/pulseaudio')) throw new Error('no PulseAudio server installed (scripts/install-deps)');
  const dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-pulse-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: join(dir, 'rt') };
  const server = `unix:${socket}`;
  let child = null;
  let exited = null;

  // Ends the server, if it runs.
  const halt = async () => {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
  };
  // Starts the server and waits until it answers (a bounded number of tries).
  const launch = async () => {
    child = spawn(
      '/usr/bin/pulseaudio',
      [
        '-n',
        '--daemonize=no',
        '--exit-idle-time=-1',
        '--disable-shm=yes',
        '--use-pid-file=no',
        '-L',
        `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
        '-L',
        'module-null-sink sink_name=Main sink_properties=device.description=Main',
      ],
      { env, stdio: 'ignore' },
    );
    exited = new Promise((res) => child.on('exit', res));
    for (let i = 0; i < 100; i++) {
      if (spawnSync('/usr/bin/pactl', ['info'], { env: { ...env, PULSE_SERVER: server }, stdio: 'ignore' }).status === 0) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    await halt();
    throw new Error('the PulseAudio server did not start');
  };

  try {
    await launch();
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    env: { PULSE_SERVER: server },
    halt,
    resume: launch,
    async stop() {
      await halt();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
