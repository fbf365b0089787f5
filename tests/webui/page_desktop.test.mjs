// The page inside the desktop window: a scripted bridge stands in for the
// shell, the page's clock is driven by the test, engines are scripted fakes.

import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, FakeBot, refusedPort, json } from './fake_engine.mjs';
import { pageSuite, openPage, fakeBridge, until, reaches, advance, text, isHidden, screenshot, endPage } from './browser.mjs';

const suite = pageSuite();

const NOT_YET_UP = 'The trading engine is still starting — this window will connect on its own as soon as it is up.';

/**
 * Opens the page with a bridge whose get_endpoints reports `window.__ep`
 * (set by `epScript`, a page function run at every call), and other commands
 * from `commands` (page-side function sources by name).
 */
async function desktopPage({ storage, setup, arg, clock = true }) {
  const page = await openPage(suite.browser, {
    storage,
    init: [[fakeBridge], [setup, arg]],
  });
  if (clock) await page.clock.install();
  await page.goto(suite.web.url + '/');
  return page;
}

/** Steps the page's clock a second at a time, 12 at most, until the simulation bot shows live, with no banner. */
async function untilSimulationLive(page) {
  for (let i = 0; i < 12 && (await text(page, '#conn-text')) !== 'Simulation bot live'; i++) await advance(page, 1000);
  assert.equal(await text(page, '#conn-text'), 'Simulation bot live');
  assert.equal(await isHidden(page, '#err-banner'), true);
}

/** A test's end: the page reported no error, then it and the servers close. */
async function finish(page, ...servers) {
  await endPage(page);
  for (const server of servers) await server.close();
}

test('the gate is never drawn inside the window, even while the scripts load; a browser shows it then, and when they fail', async () => {
  // Which frames drew the gate's form, from the first one on.
  const frames = () => {
    window.__gateDrawn = [];
    const look = () => {
      const gate = document.getElementById('gate');
      if (gate?.querySelector('.gate-box')) window.__gateDrawn.push(getComputedStyle(gate).display !== 'none');
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  };
  for (const [setting, init] of [['window', [[fakeBridge], [frames]]], ['browser', [[frames]]], ['failed', [[frames]]]]) {
    const page = await openPage(suite.browser, { init });
    // The page's modules come only once a few frames were drawn without them.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/js/app.js', async (route) => {
      await held;
      await (setting === 'failed' ? route.abort() : route.continue());
    });
    await page.goto(suite.web.url + '/', { waitUntil: 'commit' });
    await until(page, () => window.__gateDrawn?.length >= 3, null, { what: `three frames before the scripts (${setting})` });
    release();
    if (setting === 'window') await until(page, () => !document.getElementById('splash').classList.contains('hidden'), null, { what: 'the splash' });
    else await page.waitForLoadState('load');
    const drawn = await page.evaluate(() => [...new Set(window.__gateDrawn)]);
    assert.deepEqual(drawn, [setting !== 'window'], setting);
    if (setting === 'failed') assert.equal(await isHidden(page, '#app'), true, 'a page without its scripts shows the gate alone');
    await page.context().close();
  }
});

test('boot follows what the shell reports until the simulation port shows after 25 s', async () => {
  const sim = new FakeBot({ token: 'tk' });
  const S = await serve({ '': sim });
  const page = await desktopPage({
    storage: { 'vq.settings': { simPort: await refusedPort(), token: 'old' } },
    arg: S.port,
    setup: (port) => {
      const t0 = Date.now();
      window.__bridgeScript = {
        commands: {
          get_endpoints: (args, n) => {
            if (n === 1) throw 'shell busy';
            if (n === 2) return { token: null, sim: { running: false, port: null }, live: { running: false, port: null }, data_dir: '/d', server: null };
            const up = Date.now() - t0 >= 25000;
            return { token: 'tk', sim: { running: n > 3, port: up ? port : null, url: null }, live: { running: false, port: null, url: null }, data_dir: '/d', server: null };
          },
        },
      };
    },
  });
  const seen = [];
  const notes = [];
  // Every step the splash marks active, as it happens: the last one may last
  // less than a look at the page takes.
  await page.evaluate(() => {
    window.__steps = [];
    const host = document.getElementById('splash');
    const note = () => host.querySelectorAll('.splash-step.is-active').forEach((li) => {
      if (window.__steps.at(-1) !== li.dataset.key) window.__steps.push(li.dataset.key);
    });
    note();
    new MutationObserver(note).observe(host, { subtree: true, childList: true, attributes: true });
  });
  for (let i = 0; i < 26; i++) {
    const s = await page.evaluate(() => ({ note: document.getElementById('splash-note')?.textContent ?? '' }));
    if (s.note && notes[notes.length - 1] !== s.note) notes.push(s.note);
    assert.equal(await isHidden(page, '#gate'), true, 'the gate never shows in the desktop window');
    await advance(page, 1000);
  }
  await until(page, () => window.__steps.includes('connect'), null, { what: 'the connect step' });
  seen.push(...(await page.evaluate(() => window.__steps)));
  // "shell" is replaced at once by the first answer's step
  assert.deepEqual(seen.filter((k, i) => !(i === 0 && k === 'shell')), ['token', 'engine', 'port', 'connect']);
  assert.deepEqual(notes.slice(0, 2), [
    'This is the slow part — it only happens at launch.',
    'Still working — the first launch after an update takes longer.',
  ]);
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'the splash to finish' });
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected' });
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  const settings = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  assert.equal(settings.simPort, S.port);
  // Inside the window the shell gives the token at every start: it is kept
  // in memory only, never in the web view's storage on disk.
  assert.equal(settings.token, '');
  assert.equal(await page.evaluate(() => Object.values(localStorage).some((v) => v.includes('tk') || v.includes('old'))), false);
  assert.equal(settings.host, '127.0.0.1');
  assert.equal(await isHidden(page, '#err-banner'), true);
  assert.ok(sim.requests.every((r) => r.auth === 'Bearer tk'));
  await screenshot(page, 'desktop-dashboard-sim');
  await finish(page, S);
});

test('a server record makes the boot ready at once; the bots are reached on the server', async () => {
  const rlive = new FakeBot({ token: 'rt' });
  const rsim = new FakeBot({ token: 'rt' });
  const R = await serve({ '/live': rlive, '/paper': rsim });
  const page = await desktopPage({
    arg: R.url + '/',
    setup: (url) => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: 'local', sim: { running: false, port: null, url: null }, live: { running: false, port: null, url: null },
            data_dir: '/d', server: { host: 'me@box', url, token: 'rt', version: '0.1.11', installed_at: 1, https_ok: true },
          }),
          server_control: () => 'stopped',
        },
      };
    },
  });
  await advance(page, 1000);
  // The badge reads "offline" until the first poll of the server's bot answers.
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live · on your server', null, { what: 'remote badge' });
  assert.equal(await isHidden(page, '#gate'), true);
  const remote = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')).remote);
  assert.deepEqual(remote, { url: R.url + '/', token: '' });
  assert.equal(await page.evaluate(() => Object.values(localStorage).some((v) => v.includes('"rt"'))), false);
  assert.ok(rsim.count('GET /status') >= 1);
  assert.equal(rsim.requests[0].auth, 'Bearer rt');
  assert.equal(rlive.count('GET /status'), 0);
  const calls = await page.evaluate(() => window.__calls.filter((c) => c.command === 'get_endpoints').length);
  assert.ok(calls <= 3, `no local port is waited for (${calls} calls)`);

  // the Settings button stops the server's simulation bot
  assert.equal(await text(page, '#btn-settings'), 'Stop Simulation Bot');
  await page.click('#btn-settings');
  await until(page, () => window.__calls.some((c) => c.command === 'server_control'), null, { what: 'server_control' });
  const call = await page.evaluate(() => window.__calls.find((c) => c.command === 'server_control').args);
  assert.deepEqual(call, { mode: 'paper', action: 'stop' });
  await finish(page, R);
});

test('the Settings button on the server: Starting… through the polls until the bot answers, else one sentence why not', async () => {
  const rlive = new FakeBot({ token: 'rt' });
  const rsim = new FakeBot({ token: 'rt' });
  const R = await serve({ '/live': rlive, '/paper': rsim });
  const down = (bot) => bot.on('GET /status', (req, res) => json(res, 502, { detail: 'Bad Gateway' }));
  down(rsim);
  down(rlive);
  const page = await desktopPage({
    arg: R.url + '/',
    setup: (url) => {
      window.__control = [];
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: 'local', sim: { running: false, port: null, url: null }, live: { running: false, port: null, url: null },
            data_dir: '/d', server: { host: '203.0.113.7', url, token: 'rt', version: '0.1.11', installed_at: 1, https_ok: true },
          }),
          legal_status: () => ({ accepted: true, accepted_version: '2026-09-06', accepted_at: 1, current_version: '2026-09-06' }),
          server_control: (args) => new Promise((resolve, reject) => window.__control.push({ args, resolve, reject })),
        },
      };
    },
  });
  const button = () => page.evaluate(() => {
    const b = document.getElementById('btn-settings');
    return { label: b.textContent, disabled: b.disabled, red: b.classList.contains('btn-red') };
  });
  const controls = () => page.evaluate(() => window.__control.length);
  const settle = (how, value) => page.evaluate(([h, v]) => window.__control.at(-1)[h](v), [how, value]);
  // One poll of the viewed bot, run to its end inside the page.
  const poll = () => page.evaluate(() => import('/js/state.js').then((m) => m.store.refresh()));
  const banner = async () => ((await isHidden(page, '#err-banner')) ? null : text(page, '#err-text'));
  await advance(page, 1000);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot offline · on your server', null, { what: 'offline' });
  assert.deepEqual(await button(), { label: 'Start Simulation Bot', disabled: false, red: false });

  // A poll that ends while the server starts the bot, here with the bot already answering.
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 1, null, { what: 'server_control start' });
  assert.deepEqual(await page.evaluate(() => window.__control[0].args), { mode: 'paper', action: 'start' });
  assert.deepEqual(await button(), { label: 'Starting…', disabled: true, red: false });
  rsim.off('GET /status');
  await poll();
  assert.equal(await text(page, '#conn-text'), 'Simulation bot live · on your server');
  assert.deepEqual(await button(), { label: 'Starting…', disabled: true, red: false }, 'the start still runs');
  await page.click('#btn-settings', { force: true });
  assert.equal(await controls(), 1, 'a second press while it runs does nothing');
  await settle('resolve', 'started');
  await until(page, () => document.getElementById('btn-settings').textContent === 'Stop Simulation Bot', null, { what: 'the stop label' });
  assert.deepEqual(await button(), { label: 'Stop Simulation Bot', disabled: false, red: true });
  assert.equal(await banner(), null);

  // The stop: "Stopping…", then offline at once.
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 2, null, { what: 'server_control stop' });
  assert.deepEqual(await button(), { label: 'Stopping…', disabled: true, red: true });
  down(rsim);
  await settle('resolve', 'stopped');
  await until(page, () => document.getElementById('btn-settings').textContent === 'Start Simulation Bot', null, { what: 'the start label' });
  assert.equal(await text(page, '#conn-text'), 'Simulation bot offline · on your server');

  // A start the server took whose bot never answers: after twenty polls, one sentence.
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 3, null, { what: 'the third control' });
  await settle('resolve', 'started');
  // The banner and the label are read in one look: the page's clock also
  // runs on its own, so the start may end between two looks.
  const banneredLabel = () => page.evaluate(() => ({
    banner: document.getElementById('err-banner').classList.contains('hidden') ? null : document.getElementById('err-text').textContent,
    label: document.getElementById('btn-settings').textContent,
  }));
  for (let i = 0; i < 80; i++) {
    const seen = await banneredLabel();
    if (seen.banner !== null) break;
    assert.equal(seen.label, 'Starting…', 'the button says Starting… until the sentence shows');
    await advance(page, 1000, 250);
  }
  assert.equal(await banner(), 'The simulation bot was started on the server but still isn\'t answering after 20 seconds (HTTP 502 — Bad Gateway).');
  await until(page, () => document.getElementById('btn-settings').textContent === 'Start Simulation Bot', null, { what: 'the start label again' });
  assert.ok(rsim.count('GET /status') >= 20);

  // A start the server refuses: its sentence.
  await page.click('#err-dismiss');
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 4, null, { what: 'the fourth control' });
  await settle('reject', 'The simulation bot on the server could not be started: unit failed.');
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'the refusal' });
  assert.equal(await banner(), 'The simulation bot on the server could not be started: unit failed.');
  assert.deepEqual(await button(), { label: 'Start Simulation Bot', disabled: false, red: false });

  // Once a start goes through, the sentence of the one it refused goes. The
  // bot answers only once the start is asked for: a poll of the page's own
  // clock that found it answering before the press would make the press a
  // stop.
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 5, null, { what: 'the fifth control' });
  assert.deepEqual(await page.evaluate(() => window.__control[4].args), { mode: 'paper', action: 'start' });
  rsim.off('GET /status');
  await settle('resolve', 'started');
  await until(page, () => document.getElementById('btn-settings').textContent === 'Stop Simulation Bot', null, { what: 'started' });
  assert.equal(await banner(), null);

  // The live bot whose key was removed: it comes up without one, so the
  // chrome stops at the credentials sheet; the button still ends on the bot's
  // state, not on "Starting…".
  const reads = rlive.count('GET /credentials');
  await page.click('.mode-btn[data-mode="live"]');
  await until(page, () => document.getElementById('conn-text').textContent === 'Live bot offline · on your server', null, { what: 'the live bot viewed' });
  // The switch has read the key's status (stored) before the key goes.
  assert.equal(await reaches(() => rlive.count('GET /credentials'), reads + 1), reads + 1);
  for (const bot of [rlive, rsim]) bot.state.credentials = { ...bot.state.credentials, configured: false };
  // As the Connection tab does after the key is removed.
  await page.evaluate(() => import('/js/state.js').then((m) => m.store.refreshCredentials()));
  assert.equal(await isHidden(page, '#picker'), true);
  await page.click('#btn-settings');
  await until(page, () => window.__control.length === 6, null, { what: 'the live start' });
  assert.deepEqual(await page.evaluate(() => window.__control[5].args), { mode: 'live', action: 'start' });
  rlive.off('GET /status');
  await settle('resolve', 'started');
  for (let i = 0; i < 10 && (await isHidden(page, '#picker')); i++) await advance(page, 1000, 250);
  assert.equal(await text(page, '#picker h3'), 'Connect your exchange account');
  await until(page, () => !document.getElementById('btn-settings').disabled, null, { what: 'the start to end' });
  assert.deepEqual(await button(), { label: 'Stop Live Bot', disabled: false, red: true });
  assert.equal(await banner(), null);
  await finish(page, R);
});

test('no port after 60 tries: Continue anyway shows at 45 s, the banner says so, a later port is adopted', async () => {
  const sim = new FakeBot({ token: 'tk' });
  const S = await serve({ '': sim });
  const down = await refusedPort();
  const page = await desktopPage({
    storage: { 'vq.settings': { simPort: down, livePort: down, token: 'old' } },
    arg: null,
    setup: () => {
      window.__simPort = null;
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: 'tk', sim: { running: true, port: window.__simPort, url: null },
            live: { running: false, port: null, url: null }, data_dir: '/d', server: null,
          }),
        },
      };
    },
  });
  // The page's clock also runs on in real time, so on a loaded machine the
  // splash may be further on than the test has moved it: what the splash's
  // own clock said when the button showed is the measure.
  await page.evaluate(() => {
    window.__skipShownAt = null;
    const skip = document.getElementById('splash-skip');
    new MutationObserver(() => {
      if (window.__skipShownAt === null && !skip.classList.contains('hidden')) {
        window.__skipShownAt = document.getElementById('splash-elapsed').textContent;
      }
    }).observe(skip, { attributes: true });
  });
  await advance(page, 44000);
  let settings = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  assert.equal(settings.token, '', 'a stored token is dropped inside the window');
  await advance(page, 2000);
  assert.equal(await isHidden(page, '#splash-skip'), false);
  const shownAt = parseInt(await page.evaluate(() => window.__skipShownAt), 10);
  assert.ok(shownAt >= 45, `Continue anyway showed at ${shownAt} s, before 45 s`);
  await advance(page, 16000);
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'banner' });
  assert.equal(await text(page, '#err-text'), NOT_YET_UP);
  assert.equal(await text(page, '#conn-text'), 'Simulation bot offline');
  assert.equal(await isHidden(page, '#gate'), true);
  settings = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  assert.equal(settings.token, '', 'the resync keeps the token in memory only');
  assert.equal(settings.simPort, down, 'the resync keeps the saved ports');
  await screenshot(page, 'desktop-not-yet-up');

  // the engine comes up: the next paint while disconnected adopts its port,
  // and the notice, no longer true, goes
  await page.evaluate((p) => { window.__simPort = p; }, S.port);
  await untilSimulationLive(page);
  await finish(page, S);
});

test('an engine that ended at start: the boot stops at once, the banner names why, a start after the fix connects', async () => {
  const sim = new FakeBot({ token: 'tk' });
  const S = await serve({ '': sim });
  const why = 'the simulation engine stopped at start: The access token file /d/api_token is a link; remove it and the engine makes a new one.';
  const page = await desktopPage({
    storage: { 'vq.settings': { simPort: await refusedPort() } },
    arg: { port: S.port, why },
    setup: ({ port, why }) => {
      window.__up = false;
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: window.__up ? 'tk' : null,
            sim: window.__up ? { running: true, port, url: null } : { running: false, port: null, url: null, start_error: why },
            live: { running: false, port: null, url: null }, data_dir: '/d', server: null,
          }),
          start_engine: () => { window.__up = true; return port; },
        },
      };
    },
  });
  await advance(page, 2000);
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'banner' });
  assert.equal(await text(page, '#err-text'), why);
  assert.equal(await text(page, '#btn-settings'), 'Start Simulation Bot');

  // the user mends the file and starts the bot again: it connects and the sentence goes
  await page.click('#btn-settings');
  await untilSimulationLive(page);
  await finish(page, S);
});

test('the live bot that ends at start: after the switch to it the banner names why', async () => {
  const sim = new FakeBot({ token: 'tk' });
  const S = await serve({ '': sim });
  const why = 'the live engine stopped at start: The access token file /d/api_token is not text; remove it and the engine makes a new one.';
  const page = await desktopPage({
    storage: {},
    arg: { port: S.port, why },
    setup: ({ port, why }) => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: 'tk', sim: { running: true, port, url: null },
            live: { running: false, port: null, url: null, start_error: why }, data_dir: '/d', server: null,
          }),
          legal_status: () => ({ accepted: true, accepted_version: '2026-09-06', accepted_at: 1, current_version: '2026-09-06' }),
          start_engine: (args) => new Promise((res, rej) => setTimeout(() => (args.mode === 'live' ? rej(why) : res(port)), 1000)),
        },
      };
    },
  });
  await advance(page, 1000);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected' });
  await page.click('.mode-btn[data-mode="live"]');
  await advance(page, 1500, 250);
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'banner' });
  assert.equal(await text(page, '#err-text'), why);
  assert.equal(await text(page, '#mode-pill'), 'LIVE');
  await finish(page, S);
});

test('Continue anyway: the boot stops waiting, records no notice and polls the simulation bot', async () => {
  const down = await refusedPort();
  const page = await desktopPage({
    storage: { 'vq.settings': { simPort: down, livePort: down, token: 'tk' } },
    arg: null,
    setup: () => {
      window.__bridgeScript = {
        commands: { get_endpoints: () => ({ token: 'tk', sim: { running: true, port: null }, live: { running: false, port: null }, data_dir: '/d', server: null }) },
      };
    },
  });
  await advance(page, 46000);
  await page.click('#splash-skip');
  await advance(page, 2000);
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  assert.equal(await isHidden(page, '#err-banner'), true);
  assert.equal(await page.evaluate(() => !!document.getElementById('err-text').textContent), false);
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  assert.equal(await text(page, '#conn-text'), 'Simulation bot offline');
  await page.context().close();
});

test('engine start and stop from the Settings button, the resync throttle and the live gate', async () => {
  let sim = new FakeBot({ token: 'tk' });
  let S = await serve({ '': sim });
  const simPort = S.port;
  const page = await openPage(suite.browser, {
    storage: { 'vq.settings': { refreshSeconds: 3600 } },
    init: [[fakeBridge], [(port) => {
      window.__simPort = port;
      window.__startDelay = 0;
      window.__startAnswer = null;
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({ token: 'tk', sim: { running: !!window.__simPort, port: window.__simPort }, live: { running: false, port: null }, data_dir: '/d', server: null }),
          stop_engine: async () => { await window.stopSim(); window.__simPort = null; return null; },
          start_engine: () => new Promise((res, rej) => setTimeout(() => {
            const a = window.__startAnswer;
            if (a && a.error) rej(a.error);
            else res(a.port);
          }, window.__startDelay)),
        },
      };
    }, simPort]],
  });
  await page.exposeFunction('stopSim', () => S.close());
  await page.clock.install();
  await page.goto(suite.web.url + '/');
  await advance(page, 1000);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected' });
  assert.equal(await text(page, '#btn-settings'), 'Stop Simulation Bot');

  // stop: the badge says offline once stop_engine answers
  await page.click('#btn-settings');
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot offline', null, { what: 'offline' });
  await until(page, () => !document.getElementById('btn-settings').disabled, null, { what: 'button enabled' });
  // The label follows with the poll that ends the stop.
  await until(page, () => document.getElementById('btn-settings').textContent === 'Start Simulation Bot', null, { what: 'the start label' });
  assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.command === 'stop_engine').args), { mode: 'sim' });

  // two paints 1 s apart while disconnected ask the shell once
  await advance(page, 4500);
  const count = () => page.evaluate(() => window.__calls.filter((c) => c.command === 'get_endpoints').length);
  const before = await count();
  await page.click('#btn-refresh');
  await advance(page, 1000);
  await page.click('#btn-refresh');
  await advance(page, 200, 100);
  assert.equal((await count()) - before, 1);

  // a refusal that comes after a second: the splash showed, hides, the banner shows the sentence
  await page.evaluate(() => { window.__startDelay = 1000; window.__startAnswer = { error: 'The live engine needs stored exchange credentials.' }; });
  await page.click('#btn-settings');
  await advance(page, 500, 250);
  assert.equal(await isHidden(page, '#splash'), false);
  assert.equal(await text(page, '.splash-sub'), 'Starting the simulation bot…');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.splash-step.hidden')].map((e) => e.dataset.key)),
    ['shell', 'token'],
  );
  await advance(page, 1000, 250);
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'banner' });
  assert.equal(await text(page, '#err-text'), 'The live engine needs stored exchange credentials.');
  await page.click('#err-dismiss');
  assert.equal(await isHidden(page, '#err-banner'), true);

  // a start that answers within 400 ms shows no splash, and its port is adopted
  sim = new FakeBot({ token: 'tk' });
  S = await serve({ '': sim });
  await page.evaluate((p) => { window.__startDelay = 100; window.__startAnswer = { port: p }; window.__simPort = p; }, S.port);
  const shownBefore = await page.evaluate(() => window.__splashShows = 0);
  await page.evaluate(() => {
    const host = document.getElementById('splash');
    new MutationObserver(() => { if (!host.classList.contains('hidden') && !host.classList.contains('splash-out')) window.__splashShows++; })
      .observe(host, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#btn-settings');
  await advance(page, 1200, 100);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected again' });
  assert.equal(await page.evaluate(() => window.__splashShows), shownBefore);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')).simPort), S.port);

  // Live inside the window asks the legal gate first; declined, the simulation bot stays viewed
  await page.evaluate(() => {
    window.__bridgeScript.commands.legal_status = () =>
      ({ accepted: false, accepted_version: null, accepted_at: null, current_version: '2026-09-06' });
  });
  await page.click('.mode-btn[data-mode="live"]');
  await until(page, () => !document.getElementById('legal-gate').classList.contains('hidden'), null, { what: 'acceptance screen' });
  await page.click('#legal-gate [data-legal="decline"]');
  await advance(page, 300, 100);
  assert.equal(await isHidden(page, '#legal-gate'), true);
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'record_legal_acceptance').length), 0);
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  assert.equal(await page.evaluate(() => document.querySelector('.mode-btn[data-mode="paper"]').classList.contains('active')), true);
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'start_engine' && c.args.mode === 'live').length), 0);

  // the simulation reset goes through the shell and adopts the new port
  await page.evaluate(() => {
    window.__bridgeScript.commands.reset_simulation = (args) => { window.__resetArgs = args; return window.__simPort; };
  });
  await page.fill('#reset-amount', '250');
  await page.click('#btn-reset-sim');
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'confirm' });
  assert.equal(await text(page, '#modal-title'), 'Start a clean simulation account at $250.00?');
  assert.equal(await page.evaluate(() => document.getElementById('modal-ok').className), 'btn btn-red');
  await page.click('#modal-ok');
  await until(page, () => document.getElementById('fund-msg')?.textContent === 'Simulation account reset to $250.00.', null, { what: 'reset note' });
  assert.deepEqual(await page.evaluate(() => window.__resetArgs), { balance: 250 });
  await finish(page, S);
});
