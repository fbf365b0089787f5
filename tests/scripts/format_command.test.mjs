// scripts/format.sh --check looks at every C++ source of the work tree, the
// ones not yet committed too, and skips a committed one deleted since.

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SOURCE = process.env.VELMARIN_SOURCE_DIR || process.cwd();

test('the check covers new files and skips deleted ones', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-format-'));
  try {
    // A small repository with the project's script and style.
    fs.mkdirSync(path.join(dir, 'scripts'));
    fs.copyFileSync(path.join(SOURCE, 'scripts/format.sh'), path.join(dir, 'scripts/format.sh'));
    fs.copyFileSync(path.join(SOURCE, '.clang-format'), path.join(dir, '.clang-format'));
    const write = (name, text) => fs.writeFileSync(path.join(dir, name), text);
    const git = (...args) => execFileSync('git', ['-C', dir, ...args], { stdio: 'ignore' });
    write('.gitignore', 'build/\n');
    write('kept.cc', 'int kept = 1;\n');
    write('gone.cc', 'int gone = 1;\n');
    git('init', '-q');
    git('add', '.');
    git('-c', 'user.name=t', '-c', 'user.email=t@localhost', 'commit', '-qm', 'sources');
    fs.rmSync(path.join(dir, 'gone.cc'));
    fs.mkdirSync(path.join(dir, 'build'));
    write('build/generated.cc', 'int   generated;\n');
    const check = () => spawnSync('bash', [path.join(dir, 'scripts/format.sh'), '--check'], { encoding: 'utf8', timeout: 60000 });

    let r = check();
    assert.equal(r.status, 0, r.stderr);
    write('new.h', 'int   fresh;\n');
    r = check();
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /new\.h:1:/);
    assert.doesNotMatch(r.stderr, /generated\.cc|gone\.cc/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
