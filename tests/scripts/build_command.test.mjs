// scripts/build.sh: a folder is configured the first time and again whenever
// options are given, and a failed configure shows why. cmake is a stand-in
// that notes how it is called, so nothing is built.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_LIMIT } from '../wait.mjs';

const SOURCE = process.env.VELMARIN_SOURCE_DIR || process.cwd();

function withStandIn(cmakeBody, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-build-'));
  try {
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'cmake'), `#!/bin/sh\necho "$*" >> "${dir}/cmake.txt"\n${cmakeBody}\n`, { mode: 0o755 });
    const build = path.join(dir, 'build');
    const run = (...args) => {
      const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, VELMARIN_BUILD_DIR: build };
      // What the caller's own build asked for is not this test's.
      delete env.VELMARIN_BUILD_TARGET;
      delete env.VELMARIN_JOBS;
      const r = spawnSync('bash', [path.join(SOURCE, 'scripts/build.sh'), ...args], { env, encoding: 'utf8', timeout: WAIT_LIMIT });
      const calls = fs.existsSync(path.join(dir, 'cmake.txt')) ? fs.readFileSync(path.join(dir, 'cmake.txt'), 'utf8').trim().split('\n') : [];
      fs.rmSync(path.join(dir, 'cmake.txt'), { force: true });
      return { ...r, calls };
    };
    body({ build, run });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a folder is configured the first time and again whenever options are given', () => {
  // The stand-in "configures" by leaving a build.ninja behind.
  withStandIn('[ "$1" = -S ] && : > "$4/build.ninja"; exit 0', ({ build, run }) => {
    const jobs = `-j${os.availableParallelism()}`;
    const configure = `-S . -B ${build} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo`;
    const cases = [
      { args: [], calls: [configure, `--build ${build} ${jobs}`] },
      { args: [], calls: [`--build ${build} ${jobs}`] },
      { args: ['-DVELMARIN_SANITIZE=ON'], calls: [`${configure} -DVELMARIN_SANITIZE=ON`, `--build ${build} ${jobs}`] },
      { args: ['-DCMAKE_BUILD_TYPE=Debug', '-DA=1'], calls: [`${configure} -DCMAKE_BUILD_TYPE=Debug -DA=1`, `--build ${build} ${jobs}`] },
    ];
    for (const c of cases) {
      const r = run(...c.args);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(r.calls, c.calls, `build.sh ${c.args.join(' ')}`);
    }
  });
});

test('a configure that fails shows its own lines and builds nothing', () => {
  const cmake = [
    'if [ "$1" = -S ]; then',
    '  echo "-- Checking for module \'webkit2gtk-4.1\'"',
    '  echo "--   Package \'webkit2gtk-4.1\', required by \'virtual:world\', not found"',
    '  echo "CMake Error at CMakeLists.txt:42 (pkg_check_modules)" >&2',
    '  exit 1',
    'fi',
  ].join('\n');
  withStandIn(cmake, ({ build, run }) => {
    const r = run('-DVELMARIN_SANITIZE=ON');
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /Package 'webkit2gtk-4\.1', required by 'virtual:world', not found/);
    assert.match(r.stderr, /CMake Error at CMakeLists\.txt:42/);
    assert.match(r.stderr, new RegExp(`configuring ${build} failed`));
    assert.equal(r.calls.length, 1, 'no build after a failed configure');
  });
});
