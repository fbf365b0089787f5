// scripts/run.sh, the command a developer starts the program with: it builds
// the program and what it needs at run time, nothing of the tests or the
// benchmarks, and without a display it opens the window inside Xvfb with a
// session bus of its own (dconf warns on every saved setting without one).

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_LIMIT } from '../wait.mjs';

const SOURCE = process.env.VELMARIN_SOURCE_DIR || process.cwd();
const BUILD = process.env.VELMARIN_BUILD_DIR || path.join(SOURCE, 'build');

test('the run target compiles the program and no test or benchmark', { skip: !fs.existsSync(path.join(BUILD, 'build.ninja')) && 'no ninja build folder' }, () => {
  // Every command that building the target from nothing would run, whatever is built already.
  const commands = execFileSync('ninja', ['-C', BUILD, '-t', 'commands', 'velmarin_runtime'], { encoding: 'utf8', maxBuffer: 64 << 20 })
    .split('\n').filter((c) => / -c /.test(c));
  const compiled = commands.map((c) => path.relative(SOURCE, c.match(/ -c (\S+)/)[1]));
  assert.ok(compiled.includes('shell/main.cc'), 'the program itself');
  assert.deepEqual(compiled.filter((f) => /^(tests|bench)\//.test(f)), []);
});

test('run.sh builds that target only and gives the window in Xvfb a session bus', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-run-'));
  try {
    // A build folder that counts as configured, a cmake that notes how it is
    // called, and a program that notes what it was started with.
    const build = path.join(dir, 'build');
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(build);
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(build, 'build.ninja'), '');
    const script = (file, body) => fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    script(path.join(bin, 'cmake'), `echo "$*" >> "${dir}/cmake.txt"`);
    script(path.join(build, 'velmarin'), [
      `echo "display=\${DISPLAY:+set}" >> "${dir}/started.txt"`,
      `echo "bus=\${DBUS_SESSION_BUS_ADDRESS:+set}" >> "${dir}/started.txt"`,
      `echo "args=$*" >> "${dir}/started.txt"`,
    ].join('\n'));
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, VELMARIN_BUILD_DIR: build };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'VELMARIN_BUILD_TARGET']) delete env[name];
    const run = spawnSync('bash', [path.join(SOURCE, 'scripts/run.sh'), '--some-flag'], { env, encoding: 'utf8', timeout: 2 * WAIT_LIMIT });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /running the window inside Xvfb/);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'cmake.txt'), 'utf8').trim().split('\n'),
      [`--build ${build} -j${os.availableParallelism()} --target velmarin_runtime`]);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'started.txt'), 'utf8').trim().split('\n'), ['display=set', 'bus=set', 'args=--some-flag']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
