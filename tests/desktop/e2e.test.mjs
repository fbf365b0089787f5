// The real application end to end: the real page in the real window, and
// the reference engine that the application starts and supervises, driven
// through WebDriver on a private X display. The steps share one data folder,
// in order: start-up with the strategy picker, a new user's first pick and
// first trades, a change in Controls, stop and start from the sidebar,
// closing a position, the engine's log, going live, closing the window,
// opening it again on the same folder, and opening it with a token file that
// the engine refuses.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { until, WAIT_LIMIT } from '../wait.mjs';
import { processAlive, run, waitForExit, sourcePath } from './processes.mjs';
import { CONNECTED_HERE } from './webdriver.mjs';
import { startSandbox } from './sandbox.mjs';
import { stepsOf } from './steps.mjs';
import { engineRequest, enginePids, pollEngine, runtimeInfo } from './engine_door.mjs';

const SHELL = process.env.VELMARIN_SHELL;
const ARTIFACTS = sourcePath('test-artifacts/e2e');

let sandbox;
let app;
let dirs;
let dataDir;
/**
 * Replaces a box's text as a user does (focus, select all, type) and
 * presses Enter. Element Clear would blur the box, which commits it.
 */
async function typeInto(css, value) {
  await app.execute('const b = document.querySelector(arguments[0]); b.focus(); b.select();', [css]);
  const keys = [...value, '\uE007'].flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]);
  await app.actions([{ type: 'key', id: 'keyboard', actions: keys }]);
  await app.releaseActions();
}
const pickerShown = () => app.waitFor(`!document.getElementById('picker').classList.contains('hidden')
    && !!document.querySelector('#picker [data-pick]')`);

/** The engine's own HTTP API, as the test's side door into it. */
const engineApi = (method, route, body) => engineRequest(dataDir, method, route, body);

/** Shows a view from the sidebar and waits until it has rendered something. */
async function showView(key, rendered) {
  await app.clickOn(`#nav .nav-item[data-view="${key}"]`);
  await app.waitFor(`!document.getElementById('view-${key}').classList.contains('hidden') && (${rendered})`);
}

const screenshot = (name) => app.screenshot(path.join(ARTIFACTS, `${name}.png`));

// A launch is several waits in a row (the window, the engine's Python
// start, its port, the page's next ask), so it is given half a deadline more.
const LAUNCH_LIMIT = 1.5 * WAIT_LIMIT;
// The first trade closes on the engine's own fast clock, within five minutes
// of it; the deadline on top is for a busy machine.
const FIRST_TRADE_LIMIT = 300000 + WAIT_LIMIT;

/** Connected to the simulation bot: the badge says anything but offline, the dashboard has its cards. */
const waitConnected = (timeout) => app.waitFor(CONNECTED_HERE, { timeout });

before(async () => {
  sandbox = await startSandbox();
  ({ dirs, dataDir } = sandbox);
  app = await sandbox.launch({ shell: SHELL });
});

// Whatever happened, no application and no engine of this run outlives it.
after(() => sandbox?.end());

describe('the application with its engine', () => {
  test('starts in the window, shows its start-up progress and connects to the simulation bot', async (t) => {
    const step = stepsOf(t);
    await step('the page as shipped shows only the gate', async () => {
      // The page as shipped: the gate until a script decides otherwise, the rest hidden.
      const markup = await app.evaluate(`fetch('/index.html').then((r) => r.text()).then((html) => {
          const doc = new DOMParser().parseFromString(html, 'text/html');
          const shown = (id) => !doc.getElementById(id).classList.contains('hidden');
          return { gate: shown('gate'), app: shown('app'), splash: shown('splash'), modal: shown('modal') };
        })`);
      assert.ok(markup.ok, markup.error);
      assert.deepEqual(markup.value, { gate: true, app: false, splash: false, modal: false });
    });

    await step('the window shows the application, never the gate', async () => {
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
      assert.equal(await app.isHidden('#gate'), true, 'the desktop window never shows the gate');
      assert.equal(await app.isHidden('#app'), false);
    });

    await step('the start-up progress ends with every step done, the last "Connecting to your bot"', async () => {
      // Python's start makes this the slow part of a launch.
      await waitConnected(LAUNCH_LIMIT);
      // A launch that reached its bot finishes the splash with every step done.
      await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
      const steps = await app.execute(`return [...document.querySelectorAll('#splash .splash-step')].map((li) =>
          [li.dataset.key, li.querySelector('.splash-label').textContent, li.classList.contains('is-done')])`);
      assert.deepEqual(steps.at(-1), ['connect', 'Connecting to your bot', true]);
      assert.ok(steps.every(([, , done]) => done), JSON.stringify(steps));
      const seen = await app.execute('return window.__e2eSteps');
      t.diagnostic(`start-up steps seen: ${seen.join(' → ') || '(none: finished before the first look)'}`);
      if (seen.length) assert.equal(seen.at(-1), 'connect', `steps seen: ${seen}`);
      assert.equal(await app.isHidden('#gate'), true);
    });

    await step('one engine runs: the simulation bot', async () => {
      const ep = await app.invoke('get_endpoints');
      assert.equal(ep.sim.running, true);
      assert.ok(ep.sim.port > 0);
      assert.equal(ep.data_dir, dataDir);
      assert.equal(enginePids(dataDir).length, 1, 'one engine: the simulation bot');
    });

    await step('the dashboard shows what the engine reports: waiting for a strategy, simulation, the four cards', async () => {
      // What the dashboard shows is what the engine reports.
      const status = await engineApi('GET', '/status');
      assert.equal(status.awaiting_strategy, true, 'a new simulation bot waits for a strategy');
      assert.equal(await app.text('#conn-text'), 'Choose a strategy');
      assert.equal(await app.text('#mode-pill'), 'SIMULATION');
      assert.equal(await app.text('#btn-settings'), 'Stop Simulation Bot');
      assert.equal(await app.isHidden('#btn-choose'), false);
      const cards = await app.execute(`return [...document.querySelectorAll('#view-dashboard .stat')].map((c) =>
          [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent.trim()])`);
      assert.deepEqual(cards.map(([label]) => label), ['Balance', 'Realized P&L', 'Win rate', 'Open positions']);
      for (const [label, value] of cards) assert.match(value, /\d/, `${label} has a value`);
      const money = `$${Number(status.balance).toFixed(2)}`;
      assert.equal(cards[0][1], money);
      assert.equal(await app.text('#qs-balance'), money);
      assert.equal(cards[3][1], String(status.open_positions));
      assert.match(await app.text('#view-dashboard'), /Simulation bankroll/);
    });

    await step('the strategy picker asks by itself, with 100 to start', async () => {
      // A new user's bot waits: the picker asks by itself.
      await pickerShown();
      assert.equal(await app.text('#picker h3'), 'Pick a strategy to start');
      assert.equal(await app.execute(`return document.getElementById('picker-balance').value`), '100');
      await screenshot('picker');
    });
  });

  test('a new user picks 250 on the Sample preset and the bot opens and closes trades', async (t) => {
    const step = stepsOf(t);
    let trades;
    await step('the picker closes and the engine runs the Sample preset\'s tennis favourites on 250', async () => {
      await typeInto('#picker-balance', '250');
      await app.clickOn('#picker [data-pick="sample"]');
      // The reset restarts the simulation engine before the strategy is sent.
      await app.waitFor(`document.getElementById('picker').classList.contains('hidden')`);
      assert.equal(Number(fs.readFileSync(path.join(dataDir, 'paper_balance'), 'utf8').trim()), 250);
      const status = await engineApi('GET', '/status');
      assert.equal(status.awaiting_strategy, false);
      assert.equal(status.paused, false);
      const config = await engineApi('GET', '/config');
      assert.equal(config.strategy, 'market_favorites');
      assert.deepEqual(config.agnostic_categories, ['tennis']);
      await app.waitFor(`document.getElementById('conn-text').textContent === 'Simulation bot live'`);
      assert.equal(await app.text('#picker-msg'), null, 'the sheet is gone');
    });

    await step('trades close, tennis only, and the dashboard lists them', async () => {
      // Tennis favourites past half-time ride to the end of their match: on the
      // engine's fast clock the first ones close within a few minutes.
      const started = Date.now();
      trades = await pollEngine(dataDir, '/trades', (list) => list.length > 0, {
        what: 'the first closed trade', timeout: FIRST_TRADE_LIMIT, interval: 2000,
      });
      t.diagnostic(`first trade closed after ${Math.round((Date.now() - started) / 1000)} s`);
      assert.ok(trades.every((tr) => tr.category === 'tennis'), 'only tennis, as picked');
      await app.waitFor(`document.querySelectorAll('#view-dashboard tbody tr').length > 0`);
      await screenshot('dashboard-trading');
    });

    await step('the Trades view names the match of the first closed trade', async () => {
      const contest = /the (.+ vs .+) match\?/.exec(trades.at(-1).question)?.[1] ?? '';
      await showView('trades', `document.querySelectorAll('#view-trades tbody tr').length > 0`);
      await app.waitFor(`document.getElementById('view-trades').textContent.includes(${JSON.stringify(contest)})`);
    });
  });

  test('a change applied in Controls reaches the engine', async (t) => {
    const step = stepsOf(t);
    await step('Controls shows the Sample preset and counts one unsaved change', async () => {
      const perGame = '#view-controls [data-num="max_entries_per_market"]';
      await showView('controls', `!!document.querySelector(${JSON.stringify(perGame)})`);
      assert.equal(await app.execute(`return document.querySelector(${JSON.stringify(perGame)}).value`), '1');
      assert.equal(await app.execute(`return document.querySelector('#view-controls .preset.active')?.dataset.preset`), 'sample');
      await typeInto(perGame, '2');
      await app.waitFor(`document.querySelector('#view-controls .draft-bar .count')?.textContent === '1 unsaved change'`);
      assert.equal(await app.text('#btn-apply'), 'Apply');
    });

    await step('at the least window size the draft bar lies on the bottom edge however far the view scrolls', async () => {
      // The window at its minimum size (a smaller one is refused): however far
      // the view is scrolled, the draft bar lies on the window's bottom edge,
      // with no scrolled content showing beneath it.
      const usual = await app.windowRect();
      const least = await app.command('POST', '/window/rect', { width: 400, height: 300 });
      assert.deepEqual([least.width, least.height], [980, 640]);
      await app.waitFor('innerWidth === 980 && innerHeight === 640');
      const edges = await app.execute(`const section = document.getElementById('view-controls');
        const bar = section.querySelector('.draft-bar');
        const end = section.scrollHeight - section.clientHeight;
        return [0, 0.5, 1].map((f) => {
          section.scrollTop = Math.round(end * f);
          const r = bar.getBoundingClientRect();
          const x = r.left + r.width / 2;
          return [f, end > innerHeight, Math.abs(r.bottom - innerHeight) < 1, bar.contains(document.elementFromPoint(x, innerHeight - 1))];
        })`);
      assert.deepEqual(edges, [0, 0.5, 1].map((f) => [f, true, true, true]));
      await app.execute(`document.getElementById('view-controls').scrollTop = 0`);
      await screenshot('controls-draft-least');
      await app.command('POST', '/window/rect', { width: usual.width, height: usual.height });
      await app.waitFor(`innerWidth === ${usual.width}`);
    });

    await step('Apply sends the change to the engine', async () => {
      await app.clickOn('#btn-apply');
      await app.waitFor(`!document.querySelector('#view-controls .draft-bar')`);
      assert.equal((await engineApi('GET', '/config')).max_entries_per_market, 2);
      await screenshot('controls');
    });
  });

  test('stops and starts the simulation bot from the sidebar', async (t) => {
    const step = stepsOf(t);
    let before;
    await step('Stop ends the engine and the sidebar offers Start Simulation Bot', async () => {
      before = enginePids(dataDir);
      assert.equal(before.length, 1);
      await app.clickOn('#btn-settings');
      await app.waitFor(`document.getElementById('conn-text').textContent === 'Simulation bot offline'`);
      const stopped = await app.invoke('get_endpoints');
      assert.deepEqual(stopped.sim, { running: false, port: null, url: null });
      assert.ok(await waitForExit(before[0], WAIT_LIMIT), 'the engine process ended');
      assert.deepEqual(enginePids(dataDir), []);
      assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false);
      await app.waitFor(`document.getElementById('btn-settings').textContent === 'Start Simulation Bot'`);
      assert.equal(await app.isHidden('#gate'), true);
      await screenshot('stopped');
    });

    await step('Start runs a new engine, the splash lifts once connected and the sidebar offers Stop', async () => {
      await app.clickOn('#btn-settings');
      await waitConnected(LAUNCH_LIMIT);
      // A start that takes a moment shows the splash again; it lifts once connected.
      await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
      await app.waitFor(`document.getElementById('btn-settings').textContent === 'Stop Simulation Bot'`);
      const started = await app.invoke('get_endpoints');
      assert.equal(started.sim.running, true);
      assert.ok(started.sim.port > 0);
      const after = enginePids(dataDir);
      assert.equal(after.length, 1);
      assert.notEqual(after[0], before[0]);
      assert.equal(await app.isHidden('#gate'), true);
    });

    await step('the restarted bot waits for a strategy and keeps the one it had', async () => {
      // A restarted bot waits for a strategy again; this run keeps it paused.
      await pickerShown();
      await app.clickOn('#picker-dismiss');
      assert.equal(await app.isHidden('#picker'), true);
      assert.equal((await engineApi('GET', '/config')).max_entries_per_market, 2, 'the strategy outlives the restart');
    });
  });

  test('closes a position from the Positions view', async (t) => {
    const step = stepsOf(t);
    // A loose strategy on the engine's API makes it buy within a few scans;
    // take-profit and stop-loss out of reach keep the position open.
    await engineApi('PATCH', '/config', {
      strategy: 'market_favorites',
      agnostic_min_entry_price: 0.7,
      agnostic_max_entry_price: 0.99,
      agnostic_hold_minutes: 0,
      agnostic_live_only: false,
      agnostic_categories: [],
      agnostic_progress_overrides: {},
      kalshi_min_volume_24h: 0,
      kalshi_min_open_interest: 0,
      max_spread_pct: 0.5,
      skip_tie_markets: false,
      liquidity_gate_enabled: false,
      paper_realistic_fills: false,
      tp_pct: 0.5,
      sl_pct: 0.99,
      max_positions: 3,
      scan_interval_seconds: 1,
    });
    await engineApi('POST', '/resume');
    let open = await pollEngine(dataDir, '/positions', (list) => list.length > 0, { what: 'a position the engine opened' });
    // No new entries while the test closes one.
    await engineApi('POST', '/pause');
    open = await engineApi('GET', '/positions');
    assert.ok(open.length > 0, 'a position is still open');
    // The ones furthest from their game's end are the least likely to settle meanwhile.
    const candidates = [...open].sort((a, b) => (a.event_progress ?? 1) - (b.event_progress ?? 1)).map((p) => p.market_id);
    const closeButton = (id) => `#view-positions [data-close=${JSON.stringify(id)}]`;
    let closed = null;

    await step('the Positions view lists what the engine holds, the chrome saying Paused', async () => {
      await showView('positions', `document.querySelector(${JSON.stringify(closeButton(candidates[0]))})`);
      // The view catches up with the engine, and the chrome with the pause, by
      // the next poll at the latest.
      let seen = null;
      await until('the Positions view to list what the engine holds, the chrome saying Paused', async () => {
        let held;
        try {
          held = (await engineApi('GET', '/positions')).map((p) => p.market_id).sort();
        } catch (e) {
          seen = { engine: e.message };
          return false; // the engine's answer comes with the next try
        }
        seen = await app.execute(`return {
            shown: [...document.querySelectorAll('#view-positions [data-close]')].map((b) => b.dataset.close).sort(),
            count: document.querySelector('#view-positions .stat-value').textContent,
            conn: document.getElementById('conn-text').textContent }`);
        seen.held = held;
        return JSON.stringify(held) === JSON.stringify(seen.shown) && seen.count === String(held.length) && seen.conn === 'Paused';
      }, WAIT_LIMIT, 50, () => seen);
      assert.equal(await app.text('#conn-text'), 'Paused');
      await screenshot('positions');
    });

    await step('Close asks "Close this position?" and Sell now sells one', async () => {
      // A market whose price feed has gone quiet refuses the sale and says so;
      // the next position is tried then.
      for (const id of candidates) {
        const button = closeButton(id);
        if (!(await app.execute(`return !!document.querySelector(${JSON.stringify(button)})`))) continue;
        await app.clickOn(button);
        await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
        assert.equal(await app.text('#modal-title'), 'Close this position?');
        assert.equal(await app.text('#modal-ok'), 'Sell now');
        await app.clickOn('#modal-ok');
        const outcome = await app.waitFor(`!document.querySelector(${JSON.stringify(button)}) ? 'gone'
            : /^Not sold/.test(document.getElementById('err-text').textContent) ? 'refused' : ''`);
        assert.equal(await app.isHidden('#modal'), true);
        if (outcome === 'gone') {
          closed = id;
          break;
        }
        t.diagnostic(`not sold: ${await app.text('#err-text')}`);
        await app.clickOn('#err-dismiss');
      }
      assert.ok(closed, 'one position was sold');
    });

    await step('the engine holds it no more and records a manual close', async () => {
      assert.ok(!(await engineApi('GET', '/positions')).some((p) => p.market_id === closed), 'the engine holds it no more');
      const trade = (await engineApi('GET', '/trades')).find((tr) => tr.market_id === closed);
      assert.equal(trade?.close_reason, 'MANUAL');
    });
  });

  test('shows the trades, the diagnosis and the engine\'s log', async (t) => {
    const step = stepsOf(t);
    await step('the Trades view shows its cards', async () => {
      await showView('trades', `document.querySelector('#view-trades .card')`);
      await screenshot('trades');
    });

    await step('the Diagnosis view shows the engine\'s diagnosis', async () => {
      await showView('diagnosis', `document.getElementById('view-diagnosis').children.length > 0`);
      await screenshot('diagnosis');
    });

    await step('the Logs view shows the newest lines of the engine\'s log and its size', async () => {
      // The newest lines of paper-bot.log appear in the Logs view.
      await showView('logs', `document.getElementById('log-body')?.textContent.includes('\\n')`);
      const lines = fs.readFileSync(path.join(dataDir, 'paper-bot.log'), 'utf8').split('\n').filter((l) => l.trim());
      assert.ok(lines.length > 0, 'the engine wrote its log');
      const wanted = lines.filter((l) => /configuration changed|trading resumed/.test(l)).at(-1) ?? lines.at(-1);
      await app.waitFor(`document.getElementById('log-body').textContent.includes(${JSON.stringify(wanted)})`);
      assert.match(await app.text('#log-meta'), /^\d+ lines · \d+ MB on disk$/);
      await screenshot('logs');
    });
  });

  test('goes live from the window: the documents, the key, the live engine waiting for a strategy', async (t) => {
    const step = stepsOf(t);
    await step('a fresh data folder holds no acceptance and no key', async () => {
      assert.equal(fs.existsSync(path.join(dataDir, 'legal_acceptance.json')), false, 'a fresh data folder');
      assert.equal(fs.existsSync(path.join(dataDir, 'credentials.json')), false);
    });

    const keyFile = path.join(dirs.root, 'test-key.pem');
    const made = await run('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', keyFile]);
    assert.equal(made.code, 0, made.stderr);
    const pem = fs.readFileSync(keyFile, 'utf8');
    fs.rmSync(keyFile);
    const secret = pem.trim().split('\n').slice(1, -1).filter((l) => l.length > 20);
    const keyId = crypto.randomUUID();

    await step('Live opens the acceptance screen, which accepts only after both documents and the box', async () => {
      // Live: the acceptance screen, gated on both documents and the box.
      await app.clickOn('.mode-btn[data-mode="live"]');
      const seen = (doc) => `document.querySelector('#legal-gate [data-seen="${doc}"]')?.textContent === '✓'`;
      await app.waitFor(seen('RISK.md'));
      assert.equal(await app.text('#legal-gate h2'), 'Before you trade with real money');
      assert.equal(await app.text('#legal-gate .legal-hint'), 'Open both documents to continue.');
      await app.clickOn('#legal-gate .legal-tab[data-doc="EULA.md"]');
      await app.waitFor(seen('EULA.md'));
      assert.match(await app.text('#legal-gate .legal-body h1'), /Licence and Terms of Sale/);
      assert.equal(await app.execute(`return document.querySelector('#legal-gate [data-legal="accept"]').disabled`), true);
      await app.clickOn('#legal-gate [data-legal="agree"]');
      assert.equal(await app.text('#legal-gate .legal-hint'), '');
      await screenshot('live-acceptance');
      await app.clickOn('#legal-gate [data-legal="accept"]');
    });

    await step('the acceptance is recorded and the sheet asks for the exchange account', async () => {
      // Recorded; the live start is refused without a key, so the sheet asks for one.
      await app.waitFor(`!document.getElementById('picker').classList.contains('hidden')`);
      assert.equal(await app.isHidden('#legal-gate'), true);
      const record = JSON.parse(fs.readFileSync(path.join(dataDir, 'legal_acceptance.json'), 'utf8'));
      assert.equal(record.accepted_version, '2026-09-06');
      assert.deepEqual(record.documents, ['EULA.md', 'RISK.md']);
      assert.equal((await app.invoke('legal_status')).accepted, true);
      assert.equal(await app.text('#mode-pill'), 'LIVE');
      assert.equal(await app.text('#picker h3'), 'Connect your exchange account');
    });

    await step('the entered key is saved and the sheet closes', async () => {
      await app.type(await app.find('#picker [data-cred="key-id"]'), keyId);
      // WebDriver types a line break as the Enter key.
      await app.type(await app.find('#picker [data-cred="pem"]'), pem.replace(/\n/g, '\uE007'));
      await screenshot('live-credentials');
      await app.clickOn('#picker [data-cred="save"]');
      await app.waitFor(`document.getElementById('picker').classList.contains('hidden')
          || /required|PEM|UUID|key/.test(document.querySelector('#picker [data-cred="msg"]')?.textContent || '')`);
      assert.equal(await app.isHidden('#picker'), true, await app.text('#picker [data-cred="msg"]'));
    });

    await step('the saved key starts the live engine, waiting for a strategy, with no error', async () => {
      // The saved key started the live engine: it runs, paused, waiting for a strategy.
      const ep = await until('the live engine', async () => {
        const e = await app.invoke('get_endpoints');
        return e.live.running && e.live.port ? e : null;
      });
      assert.ok(fs.existsSync(path.join(dataDir, 'runtime.json')));
      assert.equal(runtimeInfo(dataDir, 'live').port, ep.live.port);
      assert.equal(enginePids(dataDir).length, 2, 'the simulation and the live engine');
      const shows = await app.waitFor(`(document.getElementById('conn-text').textContent === 'Choose a strategy' && 'awaiting')
          || (!document.getElementById('picker').classList.contains('hidden') && document.getElementById('picker').textContent.includes('strategy') && 'picker')`,);
      t.diagnostic(`after the key: ${shows}`);
      assert.equal(await app.text('#mode-pill'), 'LIVE');
      assert.equal(await app.isHidden('#err-banner'), true, await app.text('#err-text'));
      await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
      await screenshot('live-awaiting');
    });

    // The key lives in the credential file alone: mode 0600, nowhere in a log or the page's storage.
    const credentials = path.join(dataDir, 'credentials.json');
    await step('the key is in the credential file, mode 0600', async () => {
      assert.equal(fs.statSync(credentials).mode & 0o777, 0o600);
      assert.equal(JSON.parse(fs.readFileSync(credentials, 'utf8')).api_key_id, keyId);
    });

    await step('no page storage, box or other file of the run holds the key', async () => {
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
    });

    await step('the live engine writes its log', async () => {
      assert.ok(fs.existsSync(path.join(dataDir, 'bot.log')), 'the live engine writes its log');
    });
  });

  test('closing the window leaves no engine running', async () => {
    assert.ok(sandbox.pid && processAlive(sandbox.pid));
    assert.equal(enginePids(dataDir).length, 2);
    await app.command('DELETE', '/window');
    assert.ok(await waitForExit(sandbox.pid, WAIT_LIMIT), 'the application ended');
    await until('the engines to end', () => enginePids(dataDir).length === 0, WAIT_LIMIT, 50, () => enginePids(dataDir));
    assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false);
    assert.equal(fs.existsSync(path.join(dataDir, 'runtime.json')), false);
  });

  test('opened again on the same folder, the engine answers the configuration applied in Controls', async (t) => {
    const step = stepsOf(t);
    await step('the window opens again on the same folder and connects', async () => {
      await app.close({ keepFolders: true });
      app = await sandbox.launch({ shell: SHELL });
      await waitConnected(LAUNCH_LIMIT);
      await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
    });

    await step('the engine answers the configuration applied in Controls', async () => {
      const config = await engineApi('GET', '/config');
      assert.equal(config.max_entries_per_market, 2, 'what Controls applied before the window closed');
      assert.equal(config.strategy, 'market_favorites');
    });

    await step('Controls shows the applied values', async () => {
      await pickerShown();
      await app.clickOn('#picker-dismiss');
      await showView('controls', `!!document.querySelector('#view-controls [data-num="max_positions"]')`);
      assert.equal(await app.execute(`return document.querySelector('#view-controls [data-num="max_entries_per_market"]').value`), '2');
      assert.equal(await app.execute(`return document.querySelector('#view-controls [data-num="max_positions"]').value`), '3');
    });

    await step('Apply & Start applies a new change and resumes the waiting bot', async () => {
      await typeInto('#view-controls [data-num="max_positions"]', '5');
      await app.waitFor(`document.querySelector('#view-controls .draft-bar .count')?.textContent === '1 unsaved change'`);
      assert.equal(await app.text('#btn-apply'), 'Apply & Start');
      await app.clickOn('#btn-apply');
      await app.waitFor(`!document.querySelector('#view-controls .draft-bar')`);
      const status = await engineApi('GET', '/status');
      assert.equal(status.awaiting_strategy, false, 'Apply & Start resumed the waiting bot');
      assert.equal((await engineApi('GET', '/config')).max_positions, 5);
    });
  });

  test('opened with a FIFO as the token file, the window names it at once; removed, the bot starts from the sidebar', async (t) => {
    const step = stepsOf(t);
    const token = path.join(dataDir, 'api_token');
    await step('the closed window\'s application and engines end', async () => {
      await app.command('DELETE', '/window');
      assert.ok(await waitForExit(sandbox.pid, WAIT_LIMIT), 'the application ended');
      await app.close({ keepFolders: true });
      // Its engine ends on its own a moment after it, once it sees its supervisor gone.
      await until('the engines of the closed window to end', () => enginePids(dataDir).length === 0, WAIT_LIMIT, 50, () => enginePids(dataDir));
    });

    await step('with a FIFO as the token file the window names it at once and the bot is offline', async () => {
      fs.rmSync(token);
      assert.equal((await run('mkfifo', [token])).code, 0);

      app = await sandbox.launch({ shell: SHELL });
      const why = `the simulation engine stopped at start: The access token file ${token} is not a regular file; ` +
        'remove it and the engine makes a new one.';
      await app.waitFor(`document.getElementById('err-text').textContent === ${JSON.stringify(why)}`);
      assert.equal(await app.isHidden('#err-banner'), false);
      await app.waitFor(`document.getElementById('splash').classList.contains('hidden')`);
      assert.equal(await app.text('#conn-text'), 'Simulation bot offline');
      assert.deepEqual(enginePids(dataDir), []);
      await screenshot('bad-token-file');
    });

    await step('with the FIFO removed, Start Simulation Bot starts the bot and it makes a new token file', async () => {
      fs.rmSync(token);
      await app.waitFor(`document.getElementById('btn-settings').textContent === 'Start Simulation Bot'`);
      await app.clickOn('#btn-settings');
      await waitConnected(LAUNCH_LIMIT);
      await app.waitFor(`document.getElementById('err-banner').classList.contains('hidden')`);
      assert.ok(fs.statSync(token).isFile(), 'the engine made a new token file');
    });
  });
});
