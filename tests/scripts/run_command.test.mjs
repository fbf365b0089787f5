// scripts/run.sh, the command a developer starts the program with: it builds
// the program and what it needs at run time, nothing of the tests or the
// benchmarks, and without a display it opens the window inside Xvfb with a
// session bus of its own (dconf warns on every saved setting without one),
// whose notes go to a log of their own. scripts/setup.sh, which both of the
// README's commands run first, says what it does in its own lines.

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
  // A unit that CMake puts together from several sources names them in its #include lines.
  const units = commands.map((c) => c.match(/ -c (\S+)/)[1]);
  const compiled = units.flatMap((unit) => (/\/Unity\/unity_[^/]*$/.test(unit)
    ? [...fs.readFileSync(path.resolve(BUILD, unit), 'utf8').matchAll(/^#include "([^"]+)"/gm)].map((m) => m[1])
    : [unit])).map((f) => path.relative(SOURCE, path.resolve(BUILD, f)));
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
      // What the window does at start: it asks the session bus for the
      // accessibility bus, which the bus starts and notes.
      'dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null',
      `echo "asked=$?" >> "${dir}/started.txt"`,
      // The program's own lines reach the terminal.
      'echo "velmarin: a line of its own"',
      'echo "velmarin: an error of its own" >&2',
    ].join('\n'));
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, VELMARIN_BUILD_DIR: build };
    // The build's job count is its default, one per core, whatever this shell set.
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'VELMARIN_BUILD_TARGET', 'VELMARIN_JOBS']) delete env[name];
    const run = spawnSync('bash', [path.join(SOURCE, 'scripts/run.sh'), '--some-flag'], { env, encoding: 'utf8', timeout: 2 * WAIT_LIMIT });
    assert.equal(run.status, 0, run.stderr);
    // Nothing but the setup's, the script's and the program's own lines: the
    // bus's notes on what it started went to its log.
    assert.equal(run.stdout, 'setup: ready\nvelmarin: no display found; running the window inside Xvfb (xvfb-run).\nvelmarin: a line of its own\n');
    assert.equal(run.stderr, 'velmarin: an error of its own\n');
    assert.match(fs.readFileSync(path.join(build, 'session-bus.log'), 'utf8'), /Activating service name='org\.a11y\.Bus'/);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'cmake.txt'), 'utf8').trim().split('\n'),
      [`--build ${build} -j${os.availableParallelism()} --target velmarin_runtime`]);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'started.txt'), 'utf8').trim().split('\n'), ['display=set', 'bus=set', 'args=--some-flag', 'asked=0']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('setup.sh prints its own lines only, and what npm said when npm fails', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-setup-'));
  try {
    // A copy of the script in a tree of its own, with a lock file and no
    // node_modules yet, and an npm that talks as a real one does.
    fs.mkdirSync(path.join(dir, 'scripts'));
    fs.copyFileSync(path.join(SOURCE, 'scripts/setup.sh'), path.join(dir, 'scripts/setup.sh'));
    fs.writeFileSync(path.join(dir, 'package-lock.json'), '{}\n');
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'npm'), [
      '#!/bin/sh',
      'echo "added 90 packages in 5s"',
      'echo "npm notice New minor version of npm available! 11.1.0 -> 11.6.2" >&2',
      '[ -n "$NPM_FAILS" ] && { echo "npm error code E404" >&2; exit 1; }',
      'mkdir -p node_modules/playwright-core && touch node_modules/.package-lock.json',
    ].join('\n') + '\n', { mode: 0o755 });
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
    const setup = (extra = {}) => spawnSync('bash', [path.join(dir, 'scripts/setup.sh')], { env: { ...env, ...extra }, encoding: 'utf8', timeout: WAIT_LIMIT });

    const failed = setup({ NPM_FAILS: '1' });
    assert.equal(failed.status, 1);
    assert.equal(failed.stdout, 'setup: installing the npm packages of package-lock.json\n');
    assert.match(failed.stderr, /npm error code E404/);

    const first = setup();
    assert.equal(first.status, 0, first.stderr);
    assert.deepEqual([first.stdout, first.stderr], ['setup: installing the npm packages of package-lock.json\nsetup: ready\n', '']);
    // A second run only checks.
    const again = setup();
    assert.deepEqual([again.status, again.stdout, again.stderr], [0, 'setup: ready\n', '']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
