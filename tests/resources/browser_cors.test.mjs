// The engine as a browser sees it: a page on another loopback origin calls it
// with fetch() and the bearer token, as the page does when the user opens it
// in a browser; a page on a foreign origin is refused by the browser itself.

import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../chromium.mjs';

import { until, WAIT_LIMIT } from '../wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.VELMARIN_SOURCE_DIR || path.resolve(here, '../..');
const root = process.env.VELMARIN_BUILD_DIR || sourceDir;
const launcher = path.join(root, 'resources', 'binaries', 'velmarin-engine');

let tmp, engine, supervisor, site, browser, port, token, sitePort;

/** The port in the engine's runtime file, once the file is there whole; else null. */
function runtimePort(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8')).port ?? null;
  } catch {
    return null;
  }
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-cors-'));
  const dataDir = path.join(tmp, 'Velmarin');
  fs.mkdirSync(dataDir, { recursive: true });
  supervisor = spawn('sleep', ['600'], { stdio: 'ignore' });
  const log = fs.openSync(path.join(dataDir, 'paper-bot.log'), 'a');
  engine = spawn(launcher, [
    '--platform', 'kalshi', '--sports-mode', '--api-port', '0', '--data-dir', dataDir,
    '--db', 'sarnith_paper_signals.db', '--state', 'sarnith_paper_state.json', '--start-paused',
    '--supervisor-pid', String(supervisor.pid), '--disable-harvest', '--dry-run',
  ], { stdio: ['ignore', log, log], env: { ...process.env, APPDATA: tmp, HOME: tmp } });
  const runtime = path.join(dataDir, 'runtime_paper.json');
  port = await until(`the engine's port in ${runtime}`, () => runtimePort(runtime), WAIT_LIMIT, 50,
    () => (fs.existsSync(runtime) ? fs.readFileSync(runtime, 'utf8') : 'no file'));
  token = fs.readFileSync(path.join(dataDir, 'api_token'), 'utf8').trim();

  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>page</title>');
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  sitePort = site.address().port;
  // A foreign host name that still reaches this machine's page server.
  browser = await launchChromium({ args: ['--host-resolver-rules=MAP foreign.example 127.0.0.1'] });
});

after(async () => {
  await browser?.close();
  site?.close();
  engine?.kill('SIGKILL');
  supervisor?.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// Runs fetch() inside a page opened at `origin`; answers status and JSON body,
// or { error } when the browser refused the request.
async function fetchFrom(origin, pathName, init) {
  const page = await browser.newPage();
  try {
    await page.goto(origin + '/');
    return await page.evaluate(async ({ url, init }) => {
      try {
        const r = await fetch(url, init);
        return { status: r.status, body: await r.json() };
      } catch (e) {
        return { error: String(e) };
      }
    }, { url: `http://127.0.0.1:${port}${pathName}`, init });
  } finally {
    await page.close();
  }
}

test('a loopback page reads and changes the engine with the token', async () => {
  const origin = `http://localhost:${sitePort}`;
  const auth = { Authorization: 'Bearer ' + token };
  const status = await fetchFrom(origin, '/status', { headers: auth });
  assert.equal(status.status, 200);
  assert.equal(status.body.awaiting_strategy, true);

  const patched = await fetchFrom(origin, '/config', {
    method: 'PATCH', headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify({ max_positions: 12 }),
  });
  assert.equal(patched.status, 200, JSON.stringify(patched));
  assert.equal(patched.body.max_positions, 12);

  const resumed = await fetchFrom(origin, '/resume', { method: 'POST', headers: auth });
  assert.equal(resumed.status, 200, JSON.stringify(resumed));

  // A rejection's reason must reach the page, not just an opaque failure.
  const denied = await fetchFrom(origin, '/status', { headers: { Authorization: 'Bearer wrong' } });
  assert.equal(denied.status, 401);
  assert.match(denied.body.detail, /token/);
});

test('a foreign page cannot read the engine', async () => {
  const r = await fetchFrom(`http://foreign.example:${sitePort}`, '/status',
    { headers: { Authorization: 'Bearer ' + token } });
  assert.ok(r.error, JSON.stringify(r));
});
