// A private PulseAudio server with one null sink, on its own socket in a scratch folder, so
// that the program under test has an output device to play on. Stopped by stop().
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startSoundServer() {
  if (!existsSync('/usr/bin/pulseaudio')) throw new Error('no PulseAudio server installed (scripts/install-deps)');
  const dir = mkdtempSync(join(tmpdir(), 'quibex-e2e-pulse-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: join(dir, 'rt') };
  const child = spawn(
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
  const exited = new Promise((res) => child.on('exit', res));
  const server = `unix:${socket}`;
  // Ready when it answers (a bounded number of tries).
  let ready = false;
  for (let i = 0; i < 100 && !ready; i++) {
    ready = spawnSync('/usr/bin/pactl', ['info'], { env: { ...env, PULSE_SERVER: server }, stdio: 'ignore' }).status === 0;
    if (!ready) await new Promise((r) => setTimeout(r, 100));
  }
  if (!ready) {
    child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
    throw new Error('the PulseAudio server did not start');
  }
  return {
    env: { PULSE_SERVER: server },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
