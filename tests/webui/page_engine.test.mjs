// The page against the real reference engine: two engines started as the
// shell starts them (private data folder, --api-port 0), their ports read
// from the runtime files and the token from api_token.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serve, WEBUI } from './fake_engine.mjs';
import { launch, openPage, fakeBridge, until, text, screenshot } from './browser.mjs';

const source = path.resolve(WEBUI, '..');
const launcher = path.join(source, 'resources', 'binaries', 'velmarin-engine');

let tmp;
let supervisor;
const engines = [];
let ports = {};
let token;
let browser;
let web;

async function waitFor(what, fn) {
  const deadline = Date.now() + 30000; // for hangs only
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('gave up waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function startEngine(dataDir, paper) {
  const log = fs.openSync(path.join(dataDir, paper ? 'paper-bot.log' : 'bot.log'), 'a');
  const args = [
    '--platform', 'kalshi', '--sports-mode', '--api-port', '0', '--data-dir', dataDir,
    '--db', paper ? 'sarnith_paper_signals.db' : 'sarnith_signals.db',
    '--state', paper ? 'sarnith_paper_state.json' : 'sarnith_state.json', '--start-paused',
    '--supervisor-pid', String(supervisor.pid), '--disable-harvest', ...(paper ? ['--dry-run'] : []),
  ];
  const child = spawn(launcher, args, { stdio: ['ignore', log, log], env: { ...process.env, APPDATA: tmp, HOME: tmp } });
  engines.push(child);
  const runtime = path.join(dataDir, paper ? 'runtime_paper.json' : 'runtime.json');
  return waitFor('the runtime file', () => {
    try {
      return JSON.parse(fs.readFileSync(runtime, 'utf8')).port;
    } catch {
      return 0;
    }
  });
}

test.before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-webui-'));
  const dataDir = path.join(tmp, 'Velmarin');
  fs.mkdirSync(dataDir, { recursive: true });
  supervisor = spawn('sleep', ['600'], { stdio: 'ignore' });
  ports.sim = await startEngine(dataDir, true);
  ports.live = await startEngine(dataDir, false);
  token = fs.readFileSync(path.join(dataDir, 'api_token'), 'utf8').trim();
  browser = await launch();
  web = await serve({ '': WEBUI });
});

test.after(async () => {
  for (const e of engines) e.kill('SIGTERM');
  supervisor?.kill('SIGTERM');
  await browser?.close();
  await web?.close();
  await Promise.all(engines.map((e) => (e.exitCode == null ? new Promise((r) => e.once('exit', r)) : null)));
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the gate connects to both engines; the views render their answers', async () => {
  const page = await openPage(browser);
  await page.goto(web.url + '/');
  await page.fill('#gate-live-port', String(ports.live));
  await page.fill('#gate-sim-port', String(ports.sim));
  await page.fill('#gate-token', token);
  await page.click('#gate-connect');
  await until(page, () => document.getElementById('gate').classList.contains('hidden'), null, { what: 'connected' });
  await until(page, () => document.querySelector('#view-dashboard .stat'), null, { what: 'dashboard', timeout: 15000 });
  assert.match(await text(page, '#conn-text'), /^Live bot|^Choose a strategy|^Paused/);

  await page.click('.mode-btn[data-mode="paper"]');
  await until(page, () => document.getElementById('add-amount'), null, { what: 'simulation dashboard', timeout: 15000 });
  const before = await text(page, '#qs-balance');
  await page.fill('#add-amount', '25');
  await page.click('#btn-add-funds');
  await until(page, () => document.getElementById('fund-msg')?.textContent.startsWith('Added'), null, { what: 'deposit', timeout: 15000 });
  assert.match(await text(page, '#fund-msg'), /^Added \$25\.00 — balance is now \$\d+\.\d\d\.$/);
  assert.notEqual(await text(page, '#qs-balance'), before);
  await screenshot(page, 'engine-dashboard-sim');

  for (const key of ['positions', 'trades', 'diagnosis']) {
    await page.click(`.nav-item[data-view="${key}"]`);
    await until(page, (k) => document.getElementById('view-' + k).children.length > 0, key, { what: key });
  }
  await page.click('.nav-item[data-view="logs"]');
  await until(page, () => /lines · \d+ MB on disk|No log file/.test(document.getElementById('view-logs').textContent), null, { what: 'logs', timeout: 15000 });
  await screenshot(page, 'engine-logs');

  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('inside the desktop window the page adopts the ports and the token the shell reports', async () => {
  const page = await openPage(browser, {
    init: [[fakeBridge], [(arg) => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: arg.token,
            sim: { running: true, port: arg.sim, url: `http://127.0.0.1:${arg.sim}` },
            live: { running: true, port: arg.live, url: `http://127.0.0.1:${arg.live}` },
            data_dir: '/d', server: null,
          }),
        },
      };
    }, { token, ...ports }]],
  });
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash', timeout: 15000 });
  await until(page, () => document.querySelector('#view-dashboard .stat'), null, { what: 'dashboard', timeout: 15000 });
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  assert.doesNotMatch(await text(page, '#conn-text'), /offline/);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  // The token the shell reports lives in memory only: it reaches the engine
  // (the dashboard rendered its answers) but not the web view's storage.
  assert.deepEqual([saved.simPort, saved.livePort, saved.token], [ports.sim, ports.live, '']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
