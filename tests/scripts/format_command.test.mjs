// scripts/format.sh --check looks at every C++ source and every script of
// the page (webui/js) in the work tree, the ones not yet committed too, and
// skips a committed one deleted since; without --check it formats them.

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT_LIMIT } from '../wait.mjs';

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
    const check = () => spawnSync('bash', [path.join(dir, 'scripts/format.sh'), '--check'], { encoding: 'utf8', timeout: WAIT_LIMIT });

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

test('the page\'s JavaScript is checked and formatted with prettier, and nothing else of the page', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-format-'));
  try {
    fs.mkdirSync(path.join(dir, 'scripts'));
    for (const name of ['scripts/format.sh', '.clang-format', '.prettierrc.json']) {
      fs.copyFileSync(path.join(SOURCE, name), path.join(dir, name));
    }
    fs.symlinkSync(path.join(SOURCE, 'node_modules'), path.join(dir, 'node_modules'));
    const write = (name, text) => {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    };
    const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
    const git = (...args) => execFileSync('git', ['-C', dir, ...args], { stdio: 'ignore' });
    const format = (...args) =>
      spawnSync('bash', [path.join(dir, 'scripts/format.sh'), ...args], { encoding: 'utf8', timeout: WAIT_LIMIT });
    write('.gitignore', 'node_modules\n');
    write('main.cc', 'int main() { return 0; }\n');
    write('webui/js/kept.js', "export const kept = 'yes';\n");
    git('init', '-q');
    git('add', '.');
    git('-c', 'user.name=t', '-c', 'user.email=t@localhost', 'commit', '-qm', 'sources');

    let r = format('--check');
    assert.equal(r.status, 0, r.stderr);
    // Not yet committed, in a folder of its own, double quotes and no semicolon.
    const messy = 'export const   fresh = "new"\nexport function f(a,b){return a+b}\n';
    write('webui/js/views/fresh.js', messy);
    // Outside the page's scripts: the style sheet, the markup and the node suites keep their own layout.
    const other = { 'webui/css/styles.css': 'a{color:red}\n', 'webui/index.html': '<p>x</p>\n', 'tests/t.mjs': 'const   t = "x"\n' };
    for (const [name, text] of Object.entries(other)) write(name, text);
    r = format('--check');
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /^--- webui\/js\/views\/fresh\.js$/m);
    assert.match(r.stderr, /^-export const {3}fresh = "new"$/m);
    assert.match(r.stderr, /^\+export const fresh = 'new';$/m);
    assert.doesNotMatch(r.stderr, /kept\.js|styles\.css|index\.html|t\.mjs/);
    assert.equal(read('webui/js/views/fresh.js'), messy, 'the check changes nothing');

    r = format();
    assert.equal(r.status, 0, r.stderr);
    assert.equal(read('webui/js/views/fresh.js'), "export const fresh = 'new';\nexport function f(a, b) {\n  return a + b;\n}\n");
    for (const [name, text] of Object.entries(other)) assert.equal(read(name), text, name);
    r = format('--check');
    assert.equal(r.status, 0, r.stderr);

    // A script prettier cannot read fails the check with prettier's reason.
    write('webui/js/broken.js', 'export const = ;\n');
    r = format('--check');
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /broken\.js/);

    // Without the pinned prettier the script says how to get it.
    fs.rmSync(path.join(dir, 'webui/js/broken.js'));
    fs.unlinkSync(path.join(dir, 'node_modules'));
    r = format('--check');
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /^format: prettier isn't installed in node_modules; run 'npm ci'/m);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
