// The update end to end in the real window: an installed copy of the
// application (the update test shell, which takes its feed, key and trusted
// certificate from the environment and its version from the installed
// tree) finds version 0.2.0 on a loopback HTTPS feed, the user confirms,
// the page shows the download, the program replaces its whole tree and
// restarts, and the window comes back running 0.2.0 with the simulation bot
// running again.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { until, WAIT_LIMIT } from '../wait.mjs';
import { freePort, processAlive, shellEnv, sourcePath } from './processes.mjs';
import { CONNECTED_HERE } from './webdriver.mjs';
import { startSandbox } from './sandbox.mjs';
import { enginePids } from './engine_door.mjs';

const SHELL = process.env.VELMARIN_UPDATE_SHELL;
const ARTIFACTS = sourcePath('test-artifacts/update-e2e');

let sandbox;
let dirs;
let root;
let dataDir;
let feed;
let feedServer;
let session = null;
let inspector;
const LEFTOVERS = ['.velmarin.update-Ab12Cd', '.velmarin.swap-1'];

function must(program, args, options = {}) {
  const r = spawnSync(program, args, { encoding: 'utf8', ...options });
  assert.equal(r.status, 0, `${program} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

/** The installed tree as `cmake --install` lays it out, with the test shell as bin/velmarin. */
function installTree(into, version) {
  fs.mkdirSync(path.join(into, 'bin'), { recursive: true });
  fs.copyFileSync(SHELL, path.join(into, 'bin/velmarin'));
  fs.chmodSync(path.join(into, 'bin/velmarin'), 0o755);
  const share = path.join(into, 'share/velmarin');
  fs.cpSync(sourcePath('resources'), path.join(share, 'resources'), { recursive: true, verbatimSymlinks: true });
  fs.cpSync(sourcePath('webui'), path.join(share, 'webui'), { recursive: true });
  fs.cpSync(path.join(path.dirname(SHELL), 'lib/velmarin/web-extensions'), path.join(into, 'lib/velmarin/web-extensions'), { recursive: true });
  if (version) fs.writeFileSync(path.join(share, 'test-version'), version);
}

const connected = `${CONNECTED_HERE} && document.getElementById('mode-pill').textContent === 'SIMULATION'
  && document.getElementById('splash').classList.contains('hidden')`;

before(async () => {
  sandbox = await startSandbox();
  ({ dirs, dataDir } = sandbox);
  root = path.join(dirs.root, 'opt/velmarin');
  installTree(root, null);

  // The release: the same program, version 0.2.0, served slowly enough to watch.
  feed = path.join(dirs.root, 'feed');
  fs.mkdirSync(path.join(feed, 'www'), { recursive: true });
  must('minisign', ['-G', '-W', '-p', path.join(feed, 'key.pub'), '-s', path.join(feed, 'key.sec')]);
  must('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(feed, 'tls.key'), '-out', path.join(feed, 'tls.crt'), '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  const server = spawn('python3', [sourcePath('tests/desktop/https_fixture.py'), path.join(feed, 'www'),
    path.join(feed, 'tls.crt'), path.join(feed, 'tls.key'), path.join(feed, 'port')], { stdio: ['ignore', 'inherit', 'inherit'] });
  feedServer = server;
  const port = await until('the feed', () => fs.existsSync(path.join(feed, 'port')) && fs.readFileSync(path.join(feed, 'port'), 'utf8'));
  const base = `https://127.0.0.1:${port}`;
  installTree(path.join(feed, 'tree'), '0.2.0');
  must('python3', [sourcePath('tests/desktop/release_fixture.py'), 'publish', '--tree', path.join(feed, 'tree'),
    '--www', path.join(feed, 'www'), '--base', base, '--key', path.join(feed, 'key.sec'), '--version', '0.2.0',
    '--notes', 'Faster fills']);
  fs.writeFileSync(path.join(feed, 'www/velmarin-linux-x86_64.tar.gz.delay'), '0.0015');

  inspector = `127.0.0.1:${await freePort()}`;
  const env = shellEnv(dirs, {
    ...sandbox.display.env,
    WEBKIT_INSPECTOR_SERVER: inspector,
    VELMARIN_TEST_UPDATE_FEED: `${base}/latest.json`,
    VELMARIN_TEST_UPDATE_PUBKEY: Buffer.from(fs.readFileSync(path.join(feed, 'key.pub'))).toString('base64'),
    VELMARIN_TEST_UPDATE_CA: path.join(feed, 'tls.crt'),
  });
  // What an install cut short by a crash leaves beside the tree: a package
  // being unpacked, and a staged tree whose exchange never happened.
  for (const name of LEFTOVERS) fs.mkdirSync(path.join(dirs.root, 'opt', name, 'bin'), { recursive: true });
  const log = fs.openSync(path.join(dirs.root, 'app.log'), 'a');
  sandbox.pid = spawn(path.join(root, 'bin/velmarin'), ['--automation'], { env, stdio: ['ignore', log, log] }).pid;
  fs.closeSync(log);
  session = await sandbox.attach({ inspector });
});

after(async () => {
  feedServer?.kill();
  await sandbox?.end();
});

test('an offered update installs, the window comes back on the new version with the simulation bot', async () => {
  assert.equal(session.capabilities.browserVersion, '0.1.11');
  await session.waitFor(connected);
  await until('the start clears what an install cut short left',
    () => LEFTOVERS.every((name) => !fs.existsSync(path.join(dirs.root, 'opt', name))));
  const enginesBefore = enginePids(dataDir);
  assert.ok(enginesBefore.length >= 1, 'the simulation bot runs');
  // A new bot waits for a strategy and the picker asks; this run keeps it paused.
  await session.waitFor(`!document.getElementById('picker').classList.contains('hidden')
      && !!document.getElementById('picker-dismiss')`);
  await session.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
  await session.clickOn('#picker-dismiss');

  // The first check comes 30 s after the page loaded; one that fails on a
  // busy machine is tried again a minute later.
  const offer = await session.waitFor(`(() => {
      const b = document.getElementById('update-banner');
      return !b.classList.contains('hidden') && b.textContent;
    })()`, { timeout: 2 * WAIT_LIMIT }).catch((e) => {
    const asked = fs.readFileSync(path.join(feed, 'port.requests'), { encoding: 'utf8', flag: 'a+' }).split('\n');
    throw new Error(`${e.message}; the feed was asked ${asked.filter((l) => l.startsWith('/latest.json')).length} times`);
  });
  assert.match(offer, /^Version 0\.2\.0 is available\. You're on 0\.1\.11\./);
  await session.screenshot(path.join(ARTIFACTS, 'offered.png'));

  await session.clickOn('#update-banner [data-update="install"]');
  await session.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
  assert.equal(await session.execute(`return document.getElementById('modal-title').textContent`), 'Update to version 0.2.0?');
  await session.clickOn('#modal-ok');

  // Watch the download until the window goes away with the old process.
  const seen = [];
  const gone = async () => {
    let state;
    try {
      state = await session.execute(`const t = document.getElementById('update-text');
        const f = document.getElementById('update-bar-fill');
        return t ? t.textContent + ' ' + (f ? f.style.width : '') : null;`);
    } catch {
      return true;
    }
    if (state && seen.at(-1) !== state) seen.push(state);
    if (seen.length === 3) await session.screenshot(path.join(ARTIFACTS, 'downloading.png')).catch(() => {});
    return false;
  };
  // The package is served slowly on purpose (the delay above), minutes of its
  // own, so the deadline here is several times the usual one.
  await until('the window to go as the update restarts the program', gone, 5 * WAIT_LIMIT, 50, () => seen);
  const widths = seen.filter((s) => s.startsWith('Downloading')).map((s) => parseInt(s.split(' ').at(-1), 10)).filter(Number.isFinite);
  assert.ok(widths.length >= 2, `the download showed progress: ${JSON.stringify(seen)}`);
  assert.ok(widths.every((w, i) => i === 0 || w >= widths[i - 1]), `progress only grows: ${widths}`);
  await session.close({ keepFolders: true });
  session = null;

  // The same process runs the new program.
  session = await sandbox.attach({ inspector });
  // The window reports the running version (WebKit leaves out a zero patch).
  assert.match(session.capabilities.browserVersion, /^0\.2(\.0)?$/);
  assert.ok(processAlive(sandbox.pid), 'the program restarted in place');
  assert.equal(fs.readFileSync(path.join(root, 'share/velmarin/test-version'), 'utf8'), '0.2.0');
  assert.ok(fs.existsSync(path.join(root + '.previous', 'bin/velmarin')), 'the previous tree is kept');
  await session.waitFor(connected);
  const enginesAfter = enginePids(dataDir);
  assert.ok(enginesAfter.length >= 1, 'the simulation bot runs again');
  assert.ok(enginesAfter.every((p) => !enginesBefore.includes(p)), 'the bot was restarted by the new program');
  const answer = await session.evaluate(`window.__VELMARIN__.core.invoke('check_update')`);
  assert.deepEqual(answer, { ok: true, value: null }, 'nothing newer is on offer any more');
  await session.screenshot(path.join(ARTIFACTS, 'restarted.png'));
});
