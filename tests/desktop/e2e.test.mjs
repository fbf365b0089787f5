// The real application end to end: the real page in the real window, and
// the reference engine that the application starts and supervises, driven
// through WebDriver on a private X display. The steps share one run of the
// application, in order: start-up, stop and start from the sidebar, closing
// a position, the engine's log, going live, and closing the window.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchShell, privateFolders, processAlive, removeFolders, run, startDisplay, waitForExit } from './webdriver.mjs';

const SHELL = process.env.VELMARIN_SHELL;
const SOURCE = process.env.VELMARIN_SOURCE_DIR;
const ARTIFACTS = path.join(SOURCE, 'test-artifacts/e2e');
const ENGINE_MARKER = 'velmarin-engine';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let x;
let app;
let dirs;
let dataDir;
let shellPid = null;

/** Process ids of engines started for this run's data folder. */
function enginePids() {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (cmdline.some((a) => a.includes(ENGINE_MARKER)) && cmdline.includes(dataDir) && processAlive(Number(entry))) {
      pids.push(Number(entry));
    }
  }
  return pids;
}

async function until(what, check, timeout) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(200);
  }
}

const invoke = async (command, args = {}) => {
  const r = await app.evaluate(`window.__VELMARIN__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
  assert.ok(r.ok, `${command}: ${r.error}`);
  return r.value;
};

const text = (css) => app.execute(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
const hidden = (css) => app.execute(`return document.querySelector(${JSON.stringify(css)}).classList.contains('hidden')`);
const click = async (css) => app.click(await app.find(css));

/** The engine's own HTTP API, as the test's side door into it. */
async function engineApi(method, route, body) {
  const token = fs.readFileSync(path.join(dataDir, 'api_token'), 'utf8').trim();
  const { port } = JSON.parse(fs.readFileSync(path.join(dataDir, 'runtime_paper.json'), 'utf8'));
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(10000),
  });
  const json = await res.json();
  assert.ok(res.ok, `${method} ${route}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

/** Shows a view from the sidebar and waits until it has rendered something. */
async function showView(key, rendered) {
  await click(`#nav .nav-item[data-view="${key}"]`);
  await app.waitFor(`!document.getElementById('view-${key}').classList.contains('hidden') && (${rendered})`, { timeout: 20000 });
}

const screenshot = (name) => app.screenshot(path.join(ARTIFACTS, `${name}.png`));

/** Connected to the simulation bot: the badge says anything but offline, the dashboard has its cards. */
async function waitConnected(timeout) {
  await app.waitFor(`(() => {
      const badge = document.getElementById('conn-badge');
      return !badge.classList.contains('bad') && /\\S/.test(document.getElementById('conn-text').textContent)
        && document.querySelectorAll('#view-dashboard .stat').length === 4;
    })()`, { timeout });
}

before(async () => {
  x = await startDisplay();
  dirs = privateFolders();
  dataDir = path.join(dirs.APPDATA, 'Velmarin');
  app = await launchShell({ shell: SHELL, env: x.env, dirs });
  shellPid = app.shellPid();
  await app.timeouts(60000);
});

after(async () => {
  // Whatever happened, no application and no engine of this run outlives it.
  if (app) await app.close({ keepFolders: true });
  if (shellPid && processAlive(shellPid)) {
    process.kill(shellPid, 'SIGKILL');
    await waitForExit(shellPid, 5000);
  }
  if (dataDir) {
    for (const pid of enginePids()) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      await waitForExit(pid, 5000);
    }
  }
  if (dirs) removeFolders(dirs.root);
  await x?.stop();
});

describe('the application with its engine', () => {
  test('starts in the window, shows its start-up progress and connects to the simulation bot', async (t) => {
    // The page as shipped: the gate until a script decides otherwise, the rest hidden.
    const markup = await app.evaluate(`fetch('/index.html').then((r) => r.text()).then((html) => {
        const doc = new DOMParser().parseFromString(html, 'text/html');
        const shown = (id) => !doc.getElementById(id).classList.contains('hidden');
        return { gate: shown('gate'), app: shown('app'), splash: shown('splash'), modal: shown('modal') };
      })`);
    assert.ok(markup.ok, markup.error);
    assert.deepEqual(markup.value, { gate: true, app: false, splash: false, modal: false });

    // Start-up steps as the page marks them, from here on.
    await app.execute(`window.__e2eSteps = [];
      const host = document.getElementById('splash');
      const note = () => host.querySelectorAll('.splash-step.is-active').forEach((li) => {
        if (window.__e2eSteps.at(-1) !== li.dataset.key) window.__e2eSteps.push(li.dataset.key);
      });
      note();
      new MutationObserver(note).observe(host, { subtree: true, childList: true, attributes: true });`);

    assert.equal(await app.url(), 'velmarin://app/index.html');
    assert.equal(await app.execute('return typeof window.__VELMARIN__'), 'object');
    assert.equal(await hidden('#gate'), true, 'the desktop window never shows the gate');
    assert.equal(await hidden('#app'), false);

    // Python's start makes this the slow part of a launch.
    await waitConnected(90000);
    // A launch that reached its bot finishes the splash with every step done.
    await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`, { timeout: 10000 });
    const steps = await app.execute(`return [...document.querySelectorAll('#splash .splash-step')].map((li) =>
        [li.dataset.key, li.querySelector('.splash-label').textContent, li.classList.contains('is-done')])`);
    assert.deepEqual(steps.at(-1), ['connect', 'Connecting to your bot', true]);
    assert.ok(steps.every(([, , done]) => done), JSON.stringify(steps));
    const seen = await app.execute('return window.__e2eSteps');
    t.diagnostic(`start-up steps seen: ${seen.join(' → ') || '(none: finished before the first look)'}`);
    if (seen.length) assert.equal(seen.at(-1), 'connect', `steps seen: ${seen}`);
    assert.equal(await hidden('#gate'), true);

    const ep = await invoke('get_endpoints');
    assert.equal(ep.sim.running, true);
    assert.ok(ep.sim.port > 0);
    assert.equal(ep.data_dir, dataDir);
    assert.equal(enginePids().length, 1, 'one engine: the simulation bot');

    // What the dashboard shows is what the engine reports.
    const status = await engineApi('GET', '/status');
    assert.equal(status.awaiting_strategy, true, 'a new simulation bot waits for a strategy');
    assert.equal(await text('#conn-text'), 'Choose a strategy');
    assert.equal(await text('#mode-pill'), 'SIMULATION');
    assert.equal(await text('#btn-settings'), 'Stop Simulation Bot');
    assert.equal(await hidden('#btn-choose'), false);
    const cards = await app.execute(`return [...document.querySelectorAll('#view-dashboard .stat')].map((c) =>
        [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent.trim()])`);
    assert.deepEqual(cards.map(([label]) => label), ['Balance', 'Realized P&L', 'Win rate', 'Open positions']);
    for (const [label, value] of cards) assert.match(value, /\d/, `${label} has a value`);
    const money = `$${Number(status.balance).toFixed(2)}`;
    assert.equal(cards[0][1], money);
    assert.equal(await text('#qs-balance'), money);
    assert.equal(cards[3][1], String(status.open_positions));
    assert.match(await text('#view-dashboard'), /Simulation bankroll/);
    await screenshot('dashboard');
  });

  test('stops and starts the simulation bot from the sidebar', async () => {
    const before = enginePids();
    assert.equal(before.length, 1);
    await click('#btn-settings');
    await app.waitFor(`document.getElementById('conn-text').textContent === 'Simulation bot offline'`, { timeout: 30000 });
    const stopped = await invoke('get_endpoints');
    assert.deepEqual(stopped.sim, { running: false, port: null, url: null });
    assert.ok(await waitForExit(before[0], 10000), 'the engine process ended');
    assert.deepEqual(enginePids(), []);
    assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false);
    await app.waitFor(`document.getElementById('btn-settings').textContent === 'Start Simulation Bot'`, { timeout: 10000 });
    assert.equal(await hidden('#gate'), true);
    await screenshot('stopped');

    await click('#btn-settings');
    await waitConnected(90000);
    // A start that takes a moment shows the splash again; it lifts once connected.
    await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`, { timeout: 10000 });
    await app.waitFor(`document.getElementById('btn-settings').textContent === 'Stop Simulation Bot'`, { timeout: 10000 });
    const started = await invoke('get_endpoints');
    assert.equal(started.sim.running, true);
    assert.ok(started.sim.port > 0);
    const after = enginePids();
    assert.equal(after.length, 1);
    assert.notEqual(after[0], before[0]);
    assert.equal(await hidden('#gate'), true);
  });

  test('closes a position from the Positions view', async (t) => {
    // A loose strategy on the engine's API makes it buy within a few scans;
    // take-profit and stop-loss out of reach keep the position open.
    await engineApi('PATCH', '/config', {
      strategy: 'market_favorites',
      agnostic_min_entry_price: 0.5,
      agnostic_max_entry_price: 0.99,
      agnostic_hold_minutes: 0,
      agnostic_live_only: false,
      kalshi_min_volume_24h: 0,
      kalshi_min_open_interest: 0,
      max_spread_pct: 1,
      skip_tie_markets: false,
      liquidity_gate_enabled: false,
      paper_realistic_fills: false,
      tp_pct: 10,
      sl_pct: 1,
      max_positions: 3,
      scan_interval_seconds: 1,
    });
    await engineApi('POST', '/resume');
    let open = [];
    const end = Date.now() + 60000;
    while (Date.now() < end && !open.length) {
      open = await engineApi('GET', '/positions');
      if (!open.length) await sleep(500);
    }
    if (!open.length) {
      t.skip('the engine opened no position within 60 s');
      return;
    }
    // No new entries while the test closes one.
    await engineApi('POST', '/pause');
    open = await engineApi('GET', '/positions');
    assert.ok(open.length > 0, 'a position is still open');
    // The ones furthest from their game's end are the least likely to settle meanwhile.
    const candidates = [...open].sort((a, b) => (a.event_progress ?? 1) - (b.event_progress ?? 1)).map((p) => p.market_id);
    const closeButton = (id) => `#view-positions [data-close=${JSON.stringify(id)}]`;

    await showView('positions', `document.querySelector(${JSON.stringify(closeButton(candidates[0]))})`);
    // The view catches up with the engine by the next poll at the latest.
    await until('the Positions view to list what the engine holds', async () => {
      const held = (await engineApi('GET', '/positions')).map((p) => p.market_id).sort();
      const shown = await app.execute(`return [...document.querySelectorAll('#view-positions [data-close]')]
          .map((b) => b.dataset.close).sort()`);
      const count = await app.execute(`return document.querySelector('#view-positions .stat-value').textContent`);
      return JSON.stringify(held) === JSON.stringify(shown) && count === String(held.length);
    }, 20000);
    assert.equal(await text('#conn-text'), 'Paused');
    await screenshot('positions');

    // A market whose price feed has gone quiet refuses the sale and says so;
    // the next position is tried then.
    let closed = null;
    for (const id of candidates) {
      const button = closeButton(id);
      if (!(await app.execute(`return !!document.querySelector(${JSON.stringify(button)})`))) continue;
      await click(button);
      await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`, { timeout: 5000 });
      assert.equal(await text('#modal-title'), 'Close this position?');
      assert.equal(await text('#modal-ok'), 'Sell now');
      await click('#modal-ok');
      const outcome = await app.waitFor(`!document.querySelector(${JSON.stringify(button)}) ? 'gone'
          : /^Not sold/.test(document.getElementById('err-text').textContent) ? 'refused' : ''`, { timeout: 20000 });
      assert.equal(await hidden('#modal'), true);
      if (outcome === 'gone') {
        closed = id;
        break;
      }
      t.diagnostic(`not sold: ${await text('#err-text')}`);
      await click('#err-dismiss');
    }
    assert.ok(closed, 'one position was sold');
    assert.ok(!(await engineApi('GET', '/positions')).some((p) => p.market_id === closed), 'the engine holds it no more');
    const trade = (await engineApi('GET', '/trades')).find((tr) => tr.market_id === closed);
    assert.equal(trade?.close_reason, 'MANUAL');
  });

  test('shows the trades, the diagnosis and the engine\'s log', async () => {
    await showView('trades', `document.querySelector('#view-trades .card')`);
    await screenshot('trades');
    await showView('diagnosis', `document.getElementById('view-diagnosis').children.length > 0`);
    await screenshot('diagnosis');

    // The newest lines of paper-bot.log appear in the Logs view.
    await showView('logs', `document.getElementById('log-body')?.textContent.includes('\\n')`);
    const lines = fs.readFileSync(path.join(dataDir, 'paper-bot.log'), 'utf8').split('\n').filter((l) => l.trim());
    assert.ok(lines.length > 0, 'the engine wrote its log');
    const wanted = lines.filter((l) => /configuration changed|trading resumed/.test(l)).at(-1) ?? lines.at(-1);
    await app.waitFor(`document.getElementById('log-body').textContent.includes(${JSON.stringify(wanted)})`, { timeout: 15000 });
    assert.match(await text('#log-meta'), /^\d+ lines · \d+ MB on disk$/);
    await screenshot('logs');
  });

  test('goes live from the window: the documents, the key, the live engine waiting for a strategy', async (t) => {
    assert.equal(fs.existsSync(path.join(dataDir, 'legal_acceptance.json')), false, 'a fresh data folder');
    assert.equal(fs.existsSync(path.join(dataDir, 'credentials.json')), false);
    const keyFile = path.join(dirs.root, 'test-key.pem');
    const made = await run('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', keyFile]);
    assert.equal(made.code, 0, made.stderr);
    const pem = fs.readFileSync(keyFile, 'utf8');
    fs.rmSync(keyFile);
    const secret = pem.trim().split('\n').slice(1, -1).filter((l) => l.length > 20);
    const keyId = crypto.randomUUID();

    // Live: the acceptance screen, gated on both documents and the box.
    await click('.mode-btn[data-mode="live"]');
    const seen = (doc) => `document.querySelector('#legal-gate [data-seen="${doc}"]')?.textContent === '✓'`;
    await app.waitFor(seen('RISK.md'), { timeout: 20000 });
    assert.equal(await text('#legal-gate h2'), 'Before you trade with real money');
    assert.equal(await text('#legal-gate .legal-hint'), 'Open both documents to continue.');
    await click('#legal-gate .legal-tab[data-doc="EULA.md"]');
    await app.waitFor(seen('EULA.md'), { timeout: 20000 });
    assert.match(await text('#legal-gate .legal-body h1'), /Licence and Terms of Sale/);
    assert.equal(await app.execute(`return document.querySelector('#legal-gate [data-legal="accept"]').disabled`), true);
    await click('#legal-gate [data-legal="agree"]');
    assert.equal(await text('#legal-gate .legal-hint'), '');
    await screenshot('live-acceptance');
    await click('#legal-gate [data-legal="accept"]');

    // Recorded; the live start is refused without a key, so the sheet asks for one.
    await app.waitFor(`!document.getElementById('picker').classList.contains('hidden')`, { timeout: 60000 });
    assert.equal(await hidden('#legal-gate'), true);
    const record = JSON.parse(fs.readFileSync(path.join(dataDir, 'legal_acceptance.json'), 'utf8'));
    assert.equal(record.accepted_version, '2026-09-06');
    assert.deepEqual(record.documents, ['EULA.md', 'RISK.md']);
    assert.equal((await invoke('legal_status')).accepted, true);
    assert.equal(await text('#mode-pill'), 'LIVE');
    assert.equal(await text('#picker h3'), 'Connect your exchange account');

    await app.type(await app.find('#picker [data-cred="key-id"]'), keyId);
    // WebDriver types a line break as the Enter key.
    await app.type(await app.find('#picker [data-cred="pem"]'), pem.replace(/\n/g, '\uE007'));
    await screenshot('live-credentials');
    await click('#picker [data-cred="save"]');
    await app.waitFor(`document.getElementById('picker').classList.contains('hidden')
        || /required|PEM|UUID|key/.test(document.querySelector('#picker [data-cred="msg"]')?.textContent || '')`, { timeout: 30000 });
    assert.equal(await hidden('#picker'), true, await text('#picker [data-cred="msg"]'));

    // The saved key started the live engine: it runs, paused, waiting for a strategy.
    const ep = await until('the live engine', async () => {
      const e = await invoke('get_endpoints');
      return e.live.running && e.live.port ? e : null;
    }, 90000);
    assert.ok(fs.existsSync(path.join(dataDir, 'runtime.json')));
    assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir, 'runtime.json'), 'utf8')).port, ep.live.port);
    assert.equal(enginePids().length, 2, 'the simulation and the live engine');
    const shows = await app.waitFor(`(document.getElementById('conn-text').textContent === 'Choose a strategy' && 'awaiting')
        || (!document.getElementById('picker').classList.contains('hidden') && document.getElementById('picker').textContent.includes('strategy') && 'picker')`,
    { timeout: 60000 });
    t.diagnostic(`after the key: ${shows}`);
    assert.equal(await text('#mode-pill'), 'LIVE');
    assert.equal(await hidden('#err-banner'), true, await text('#err-text'));
    await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`, { timeout: 10000 });
    await screenshot('live-awaiting');

    // The key lives in the credential file alone: mode 0600, nowhere in a log or the page's storage.
    const credentials = path.join(dataDir, 'credentials.json');
    assert.equal(fs.statSync(credentials).mode & 0o777, 0o600);
    assert.equal(JSON.parse(fs.readFileSync(credentials, 'utf8')).api_key_id, keyId);
    const storage = await app.execute('return JSON.stringify([{ ...localStorage }, { ...sessionStorage }])');
    for (const line of secret) assert.ok(!storage.includes(line), 'the page storage holds no part of the key');
    assert.equal(await app.execute(`return [...document.querySelectorAll('textarea, input')].some((e) => e.value.includes('PRIVATE'))`), false);
    const leaks = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const file = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(file);
        else if (entry.isFile() && file !== credentials && entry.name !== 'webdriver.log') {
          const bytes = fs.readFileSync(file);
          const asText = [bytes.toString('utf8'), bytes.toString('utf16le')];
          if (secret.some((line) => asText.some((s) => s.includes(line)))) leaks.push(path.relative(dirs.root, file));
        }
      }
    };
    walk(dirs.root);
    assert.deepEqual(leaks, [], 'no other file of the run (logs, install log, web view storage) holds the key');
    assert.ok(fs.existsSync(path.join(dataDir, 'bot.log')), 'the live engine writes its log');
  });

  test('closing the window leaves no engine running', async () => {
    assert.ok(shellPid && processAlive(shellPid));
    assert.equal(enginePids().length, 2);
    await app.command('DELETE', '/window');
    assert.ok(await waitForExit(shellPid, 20000), 'the application ended');
    await until('the engines to end', () => enginePids().length === 0, 15000);
    assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false);
    assert.equal(fs.existsSync(path.join(dataDir, 'runtime.json')), false);
  });
});
