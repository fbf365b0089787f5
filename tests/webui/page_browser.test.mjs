// The page in an ordinary browser and served by the user's server, against
// scripted engines: the gate, the chrome, the views and their actions, the
// render deferral, dialogs, layout and layering.

import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, FakeBot, WEBUI, json, empty, sampleStatus, sampleTrades, samplePositions, refusedPort } from './fake_engine.mjs';
import { pageSuite, launch, openPage, until, reaches, advance, text, isHidden, screenshot, endPage } from './browser.mjs';
import { until as waitFor } from '../wait.mjs';

const suite = pageSuite();

async function twoBots() {
  const live = new FakeBot({ token: 'tk' });
  live.state.status = sampleStatus({ dry_run: false });
  const sim = new FakeBot({ token: 'tk' });
  const L = await serve({ '': live });
  const S = await serve({ '': sim });
  return { live, sim, L, S, close: async () => { await L.close(); await S.close(); } };
}

async function connectedPage(bots, { mode = 'live', clock = false, viewport, settings = {} } = {}) {
  const page = await openPage(suite.browser, {
    viewport,
    storage: {
      'vq.settings': { host: '127.0.0.1', livePort: bots.L.port, simPort: bots.S.port, token: 'tk', ...settings },
      'vq.tradingMode': mode,
    },
  });
  if (clock) await page.clock.install();
  await page.goto(suite.web.url + '/');
  if (clock) await advance(page, 100, 100);
  await until(page, () => /connected|live$/.test(document.getElementById('conn-text').textContent), null, { what: 'connected' });
  return page;
}

const view = (page, key) => page.click(`.nav-item[data-view="${key}"]`);

/**
 * The first note the dashboard's fund rows show after `act` that begins
 * with `prefix` (a note of an action in flight may come first). A poll redraws
 * the view and with it drops the note of an action that is no longer in
 * flight, so the note is caught as it is written, not read back later.
 */
async function noteShownBy(page, act, prefix = '') {
  await page.evaluate(() => {
    const msg = document.getElementById('fund-msg');
    window.__notes = [];
    window.__noteObserver?.disconnect();
    window.__noteObserver = new MutationObserver(() => { if (msg.textContent) window.__notes.push(msg.textContent); });
    window.__noteObserver.observe(msg, { childList: true, characterData: true, subtree: true });
  });
  await act();
  return until(page, (p) => window.__notes.find((n) => n.startsWith(p)), prefix, { what: `a note under the fund rows beginning "${prefix}"` });
}

/** The reset button pressed as the desktop app would allow it (the browser's page keeps it disabled). */
const forcedReset = (page) => page.evaluate(() => {
  document.getElementById('btn-reset-sim').disabled = false;
  document.getElementById('btn-reset-sim').click();
});

test('the gate: diagnostics, a failed probe, a probe that reaches only the live bot', async () => {
  const bots = await twoBots();
  const down = await refusedPort();
  const page = await openPage(suite.browser);
  // The page's clock is the test's, so "no poll" below is five seconds of the page's time.
  await page.clock.install();
  await page.goto(suite.web.url + '/');
  assert.equal(await isHidden(page, '#gate'), false);
  assert.equal(await isHidden(page, '#app'), true);
  assert.equal(await page.inputValue('#gate-host'), '127.0.0.1');
  assert.equal(await page.inputValue('#gate-live-port'), '8787');
  assert.equal(await page.inputValue('#gate-sim-port'), '8788');
  assert.equal(
    await text(page, '#gate-diag'),
    'window.__VELMARIN__ : MISSING\n→ running as a plain web page, not inside the app shell.\n' +
      "  In the packaged app this means the window's option that puts window.__VELMARIN__ into the page is off.",
  );
  await screenshot(page, 'gate');

  await page.fill('#gate-live-port', String(down));
  await page.fill('#gate-sim-port', String(down));
  await page.click('#gate-connect');
  await until(page, () => document.getElementById('gate-msg').textContent.startsWith('Could not'), null, { what: 'probe failure' });
  assert.equal(await text(page, '#gate-msg'), 'Could not reach either bot. Check the address, ports and token.');
  assert.equal(await page.evaluate(() => document.getElementById('gate-msg').className), 'gate-msg');
  assert.equal(await page.evaluate(() => localStorage.getItem('vq.settings')), null, 'nothing saved');

  await page.fill('#gate-host', ' https://127.0.0.1:9999 ');
  await page.fill('#gate-live-port', String(bots.L.port));
  await page.fill('#gate-token', ' tk ');
  await page.press('#gate-token', 'Enter');
  await until(page, () => document.getElementById('gate').classList.contains('hidden'), null, { what: 'gate hidden' });
  await until(page, () => document.getElementById('conn-text').textContent === 'Live bot connected', null, { what: 'live connected' });
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  assert.deepEqual([saved.host, saved.livePort, saved.simPort, saved.token], ['https://127.0.0.1:9999', bots.L.port, down, 'tk']);
  assert.equal(await text(page, '#btn-settings'), 'Settings');

  // the browser's Settings button ends the poll loop and shows the gate again
  await page.click('#btn-settings');
  assert.equal(await isHidden(page, '#gate'), false);
  const n = bots.live.count('GET /status');
  await advance(page, 5600);
  assert.equal(bots.live.count('GET /status'), n, 'no poll behind the gate');
  await endPage(page);
  await bots.close();
});

test('saved settings that reach no bot show the gate after 4 s', async () => {
  const down = await refusedPort();
  const page = await openPage(suite.browser, { storage: { 'vq.settings': { livePort: down, simPort: down, token: 'tk' } } });
  await page.clock.install();
  await page.goto(suite.web.url + '/');
  await advance(page, 200, 100);
  assert.equal(await isHidden(page, '#app'), false);
  assert.equal(await isHidden(page, '#gate'), true);
  await advance(page, 4000, 500);
  await until(page, () => !document.getElementById('gate').classList.contains('hidden'), null, { what: 'gate' });
  assert.equal(await text(page, '#gate-msg'), 'Could not reach the bot with your saved settings.');
  await page.context().close();
});

test('served by the user server: the fragment token is adopted and removed from the address bar', async () => {
  const rlive = new FakeBot({ token: 'phone' });
  const rsim = new FakeBot({ token: 'phone' });
  const R = await serve({ '/live/ui': WEBUI, '/paper/ui': WEBUI, '/live': rlive, '/paper': rsim });
  const page = await openPage(suite.browser);
  await page.goto(`${R.url}/paper/ui/?from=qr#token=phone`);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live · on your server', null, { what: 'remote badge' });
  assert.equal(page.url(), `${R.url}/paper/ui/?from=qr`);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')).remote), { url: R.url, token: 'phone' });
  assert.equal(await isHidden(page, '#btn-settings'), true, 'a browser cannot start or stop the server bots');
  assert.equal(rsim.requests[0].auth, 'Bearer phone');

  // the same origin again without a token: the saved remote token is used, on the live bot
  // (the page's addresses are relative, so its server serves it under the folder form /live/ui/)
  await page.goto(`${R.url}/live/ui/`);
  await until(page, () => document.getElementById('conn-text').textContent === 'Live bot — no API key · on your server', null, { what: 'live remote' });
  assert.ok(rlive.requests.every((r) => r.auth === 'Bearer phone'));
  await page.context().close();

  // another browser at /live/ui without any token behaves as an ordinary page
  const fresh = await openPage(suite.browser);
  await fresh.goto(`${R.url}/live/ui/`);
  assert.equal(await isHidden(fresh, '#gate'), false);
  await fresh.context().close();
  await R.close();
});

test('the chrome: badge rows, quick statistics, pause, harvest with a partial sale, banner', async (t) => {
  const bots = await twoBots();
  const page = await connectedPage(bots);
  const refresh = async (want) => {
    await page.click('#btn-refresh');
    await until(page, (w) => document.getElementById('conn-text').textContent === w, want, { what: want });
  };
  await t.test('a connected live bot: its badge, balance and mode', async () => {
    assert.equal(await page.evaluate(() => document.getElementById('conn-badge').className), 'badge ok');
    assert.equal(await text(page, '#qs-balance'), '$1234.50');
    assert.equal(await text(page, '#mode-pill'), 'LIVE');
  });
  await t.test('a paused bot: Resume Trading resumes it', async () => {
    bots.live.state.status.paused = true;
    await refresh('Paused');
    assert.equal(await text(page, '#btn-pause'), 'Resume Trading');
    assert.equal(await page.evaluate(() => document.getElementById('conn-badge').className), 'badge warn');
    await page.click('#btn-pause');
    await until(page, () => document.getElementById('btn-pause').textContent === 'Pause Trading', null, { what: 'resumed' });
    assert.equal(bots.live.count('POST /resume'), 1);
  });
  await t.test('a bot awaiting a strategy: Choose instead of Pause, and the picker opens by itself', async () => {
    bots.live.state.status.awaiting_strategy = true;
    await refresh('Choose a strategy');
    assert.equal(await isHidden(page, '#btn-pause'), true);
    assert.equal(await isHidden(page, '#btn-choose'), false);
    // the strategy picker opens by itself; keeping the bot paused closes it
    assert.equal(await isHidden(page, '#picker'), false);
    await page.click('#picker-dismiss');
    assert.equal(await isHidden(page, '#picker'), true);
  });
  await t.test('failing orders: Trading down with the engine\'s words escaped', async () => {
    bots.live.state.status.awaiting_strategy = false;
    bots.live.state.status.trading_healthy = false;
    bots.live.state.status.last_order_error = '<b>insufficient</b> funds';
    await refresh('Trading down');
    assert.equal(await text(page, '.health-down .health-title'), 'TRADING DOWN — orders are failing');
    assert.equal(await text(page, '.health-down .health-sub'), '<b>insufficient</b> funds · an app update is likely needed.');
    await screenshot(page, 'dashboard-trading-down');
  });
  await t.test('a live bot on a dry run has no API key; then it is connected', async () => {
    bots.live.state.status.trading_healthy = true;
    bots.live.state.status.dry_run = true;
    await refresh('Live bot — no API key');
    bots.live.state.status.dry_run = false;
    await refresh('Live bot connected');
  });
  await t.test('a harvest that sells three of five says so in the banner and pauses', async () => {
    // harvest of five positions of which two cannot be sold
    bots.live.state.positions = Array.from({ length: 5 }, (_, i) => ({ ...bots.live.state.positions[0], market_id: `KXATPMATCH-${i}` }));
    await refresh('Live bot connected');
    // the dashboard has two tables; count the open positions' rows only
    await until(page, () => [...document.querySelectorAll('#view-dashboard .card')]
      .find((c) => c.querySelector('.card-title')?.textContent === 'Open positions')
      ?.querySelectorAll('tbody tr').length === 5, null, { what: 'five position rows' });
    bots.live.on('POST /positions/close-all', (req, res) => json(res, 200, { closed_count: 3, failed_count: 2 }));
    await page.click('#btn-harvest');
    assert.equal(await text(page, '#modal-title'), 'Sell all 5 open positions?');
    assert.equal(await text(page, '#modal-ok'), 'Sell all & pause');
    await page.click('#modal-ok');
    await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'banner' });
    assert.equal(await text(page, '#err-text'), "3 sold — 2 couldn't sell right now (thin book) and are still held.");
    assert.equal(bots.live.count('POST /pause'), 1);
    await page.click('#err-dismiss');
    assert.equal(await isHidden(page, '#err-banner'), true);
  });
  await t.test('a failed action shows in the banner', async () => {
    // a failed action shows in the banner
    bots.live.on('POST /pause', (req, res) => json(res, 422, { detail: 'engine is shutting down' }));
    bots.live.state.status.paused = false;
    await refresh('Live bot connected');
    await page.click('#btn-pause');
    await until(page, () => document.getElementById('err-text').textContent !== '', null, { what: 'action error' });
    assert.equal(await text(page, '#err-text'), 'HTTP 422 — engine is shutting down');
  });
  await endPage(page);
  await bots.close();
});

test('the dashboard: both layouts, money actions, range pills, escaping', async () => {
  const bots = await twoBots();
  bots.live.state.positions[0].question = '<img src=x onerror="window.__pwned=1"> vs Foo';
  bots.live.state.trades[0].close_reason = '<script>x</script>';
  bots.live.state.config.harvest_enabled = false;
  const page = await connectedPage(bots);
  await until(page, () => document.querySelector('#equity-chart svg'), null, { what: 'chart' });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#view-dashboard img, #view-dashboard script').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const metrics = await page.evaluate(() => [...document.querySelectorAll('#view-dashboard .metric-label')].map((e) => e.textContent));
  assert.deepEqual(metrics, ['Account value', 'Trading balance'], 'no set-aside rows while harvesting is off and the bank is empty');
  assert.ok((await text(page, '#view-dashboard')).includes('<script>x</script>'));

  await page.click('.range-pills [data-range="1d"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('vq.equityRange')), '"1d"');
  assert.equal(await page.evaluate(() => document.querySelector('[data-range="1d"]').classList.contains('active')), true);
  await page.click('#btn-rebase');
  const patch = await waitFor('the rebase to reach the bot', () => bots.live.requests.find((r) => r.route === 'PATCH /config'));
  assert.deepEqual(Object.keys(JSON.parse(patch.body)), ['starting_balance', 'harvest_target', 'harvest_threshold']);

  // the simulation layout
  await page.click('.mode-btn[data-mode="paper"]');
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'sim' });
  await until(page, () => document.getElementById('add-amount'), null, { what: 'fund rows' });
  assert.equal(await page.evaluate(() => document.getElementById('btn-reset-sim').disabled), true);
  assert.equal(await page.getAttribute('#btn-reset-sim', 'title'), 'Only available in the desktop app');
  await page.fill('#add-amount', '');
  assert.equal(await noteShownBy(page, () => page.click('#btn-add-funds')), 'Enter an amount above zero first.');
  assert.equal(bots.sim.count('POST /paper/deposit'), 0);
  await page.fill('#add-amount', '-5');
  assert.equal(await noteShownBy(page, () => page.click('#btn-add-funds')), 'Enter an amount above zero first.');
  // The boxes state the most an engine takes, and the page asks no more.
  assert.equal(await page.getAttribute('#add-amount', 'max'), '1000000000');
  assert.equal(await page.getAttribute('#reset-amount', 'max'), '1000000000000');
  await page.fill('#add-amount', '2e9');
  assert.equal(await noteShownBy(page, () => page.click('#btn-add-funds')), 'Enter an amount of at most $1,000,000,000.');
  assert.equal(bots.sim.count('POST /paper/deposit'), 0);
  await page.fill('#reset-amount', '1e17');
  assert.equal(await noteShownBy(page, () => forcedReset(page)), 'Enter a starting amount of at most $1,000,000,000,000.');
  await page.fill('#add-amount', '50');
  assert.equal(await noteShownBy(page, () => page.click('#btn-add-funds'), 'Added'), 'Added $50.00 — balance is now $1284.50.');
  assert.equal(bots.sim.requests.find((r) => r.route === 'POST /paper/deposit').search, '?amount=50');
  await page.fill('#reset-amount', '-5');
  assert.equal(await noteShownBy(page, () => forcedReset(page)), 'Enter a starting amount above zero first.');
  await screenshot(page, 'dashboard-sim');
  await endPage(page);
  await bots.close();
});

test('positions, trades, diagnosis and logs', async (t) => {
  const bots = await twoBots();
  bots.live.state.trades = [
    ...sampleTrades(8),
    { market_id: 'KXNBAGAME-Z', question: 'Denver vs Boston', side: 'YES', entry_price: 0.9, close_price: null, close_reason: 'SL', pnl: 0, closed_ts: null },
  ];
  const page = await connectedPage(bots, { clock: true });

  await t.test('Positions: a stale price is muted', async () => {
    await view(page, 'positions');
    assert.equal(await text(page, '#view-title'), 'Positions');
    const nowCells = await page.evaluate(() => [...document.querySelectorAll('#view-positions tbody tr td:nth-child(4)')].map((td) => td.className));
    assert.deepEqual(nowCells, ['num accent', 'num muted'], 'a price older than 120 s is muted');
    await screenshot(page, 'positions');
  });
  await t.test('Harvest asks the same question from the view and the sidebar, each in its own words', async () => {
    // The view's Harvest and the sidebar's ask the same question, each in its own words.
    for (const [button, body] of [
      ['#pos-harvest', "Pauses new entries and sells everything at the current market price so the cash can be withdrawn. Open positions that are too thin to sell stay held. Resume trading when you're ready."],
      ['#btn-harvest', 'Pauses new entries and sells everything at the current market price so the cash can be withdrawn. Anything too thin to sell stays held.'],
    ]) {
      await page.click(button);
      assert.deepEqual([await text(page, '#modal-title'), await text(page, '#modal-body'), await text(page, '#modal-ok')],
        ['Sell all 2 open positions?', body, 'Sell all & pause'], button);
      await page.click('#modal-cancel');
    }
    assert.equal(bots.live.count('POST /positions/close-all'), 0);
  });
  await t.test('Close asks, then the row goes', async () => {
    const id = bots.live.state.positions[0].market_id;
    await page.click(`[data-close="${id}"]`);
    assert.equal(await text(page, '#modal-title'), 'Close this position?');
    await page.click('#modal-ok');
    await until(page, () => document.querySelectorAll('#view-positions tbody tr').length === 1, null, { what: 'row gone' });
    assert.equal(bots.live.count(`POST /positions/${id}/close`), 1);
  });
  await t.test('Close is disabled while it runs, then usable again', async () => {
    // A close the engine accepts while it still lists the position (its order
    // has not filled yet): Close is disabled while it runs, then usable again.
    const held = bots.live.state.positions[0].market_id;
    const button = `[data-close="${held}"]`;
    let answer = null;
    bots.live.on(`POST /positions/${held}/close`, (req, res) => { answer = () => empty(res); });
    await page.click(button);
    await page.click('#modal-ok');
    assert.equal(await reaches(() => !!answer, true), true, 'the close reached the engine');
    assert.equal(await page.$eval(button, (b) => b.disabled), true, 'disabled while the close runs');
    answer();
    await until(page, (sel) => !document.querySelector(sel).disabled, button, { what: 'Close usable again after the refresh' });
    assert.equal(await page.$$eval('#view-positions tbody tr', (r) => r.length), 1);
  });
  await t.test('no positions: the empty line and zero figures', async () => {
    bots.live.state.positions = [];
    await page.click('#btn-refresh');
    await until(page, () => document.querySelector('#view-positions .empty')?.textContent === 'Nothing open right now.', null, { what: 'empty' });
    assert.equal(await page.evaluate(() => document.getElementById('pos-harvest')), null);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#view-positions .stat-value')].map((e) => e.textContent)),
      ['0', '$0.00', '$0.00', '+$0.00'],
    );
  });
  await t.test('Trades: the filters, which last across views', async () => {
    await view(page, 'trades');
    const rows = () => page.evaluate(() => document.querySelectorAll('#view-trades tbody tr').length);
    assert.equal(await rows(), 9);
    await screenshot(page, 'trades');
    await page.click('[data-filter="sl"]');
    assert.equal(await rows(), 3);
    assert.match(await text(page, '.trades-net'), /· 3 trades$/);
    await page.click('[data-filter="wins"]');
    const wins = await rows();
    await page.click('[data-filter="losses"]');
    assert.equal(wins + (await rows()), 8, 'a trade at exactly 0 is neither a win nor a loss');
    await view(page, 'dashboard');
    await view(page, 'trades');
    assert.equal(await page.evaluate(() => document.querySelector('[data-filter="losses"]').classList.contains('active')), true, 'the filter lasts');
  });
  await t.test('Diagnosis: the verdict and the range', async () => {
    await view(page, 'diagnosis');
    assert.match(await text(page, '#view-diagnosis .verdict'), /^Winning .* of decided trades/);
    await page.click('[data-drange="1d"]');
    assert.equal(await page.evaluate(() => document.querySelector('[data-drange="1d"]').classList.contains('active')), true);
    await screenshot(page, 'diagnosis');
  });
  await t.test('Logs: its own 3 s poll while shown, stopped when left', async () => {
    // logs: its own 3 s poll while shown, stopped when left
    const logs = () => bots.live.count('GET /logs');
    await view(page, 'logs');
    await until(page, () => document.getElementById('log-meta')?.textContent.includes('MB'), null, { what: 'log lines' });
    assert.equal(await text(page, '#log-meta'), '4 lines · 734 MB on disk');
    assert.equal(logs(), 1);
    await advance(page, 3000);
    assert.equal(await reaches(logs, 2), 2);
    await page.fill('#log-filter', 'buy');
    assert.equal(await text(page, '#log-meta'), '1 lines · 734 MB on disk');
    assert.equal(await page.evaluate(() => document.querySelector('#log-body span')?.className), 'accent');
    await page.fill('#log-filter', '');
    await page.click('#log-pause');
    await advance(page, 6000);
    assert.equal(logs(), 2, 'no request while paused');
    await page.click('#log-clear');
    assert.equal(await text(page, '#log-meta'), '0 lines · 734 MB on disk');
    await page.click('#log-pause');
    await screenshot(page, 'logs');
    await view(page, 'trades');
    const left = logs();
    await advance(page, 9000);
    assert.equal(logs(), left, 'leaving Logs stops its poll');
    await view(page, 'logs');
    assert.equal(await reaches(logs, left + 1), left + 1, 'entering polls at once');
  });
  await t.test('no log file, and the screens a browser does not offer', async () => {
    bots.live.state.logs = { available: false, path: '/data/<bot>.log', lines: [], size: 0 };
    await advance(page, 3000);
    await until(page, () => document.getElementById('log-body').textContent.startsWith('No log file'), null, { what: 'no log' });
    assert.equal(await text(page, '#log-body'), "No log file at /data/<bot>.log. The bot writes one when it's started through its run script.");
    await view(page, 'server');
    assert.equal(
      await text(page, '#view-server'),
      'Putting Torvessan on a server is done from the desktop app (this tab there walks you through it).',
    );
    await view(page, 'setup');
    await until(page, () => document.querySelector('#view-setup .metric-value')?.textContent === 'Connected — trading live', null, { what: 'the connection' });
    await screenshot(page, 'screens-unavailable');
  });
  await endPage(page);
  await bots.close();
});

test('a poll never re-renders under a held pointer or a focused box for up to 30 s', async () => {
  const bots = await twoBots();
  const page = await connectedPage(bots, { clock: true, mode: 'paper' });
  await until(page, () => document.getElementById('add-amount'), null, { what: 'sim dashboard' });
  // Every poll from here on brings a new cash figure, so each render shows.
  let balance = 1000;
  const bump = () => { bots.sim.state.status.balance = ++balance; };
  const cash = () => page.evaluate(() =>
    [...document.querySelectorAll('#view-dashboard .metric')].find((m) => m.firstChild.textContent === 'Cash').lastChild.textContent);
  const sameBox = () => page.evaluate(() => document.getElementById('add-amount') === window.__box);
  // A poll that renders may still be waiting for its answers in real time.
  const shows = (want, what) => until(page, (w) =>
    [...document.querySelectorAll('#view-dashboard .metric')].find((m) => m.firstChild.textContent === 'Cash').lastChild.textContent === w,
  want, { what });

  // a focused box with a half-typed value
  await page.click('#add-amount');
  await page.fill('#add-amount', '77');
  await page.evaluate(() => { window.__box = document.getElementById('add-amount'); });
  const before = await cash();
  bump();
  await advance(page, 5000);
  bump();
  await advance(page, 5000);
  assert.equal(await cash(), before, 'deferred while editing');
  bump();
  await advance(page, 25000);
  await shows(`$${balance}.00`, 'rendered anyway after 30 s');
  assert.equal(await sameBox(), true, 'the box itself is never rebuilt');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'add-amount');
  assert.equal(await page.inputValue('#add-amount'), '77');
  bump();
  await advance(page, 5000);
  assert.notEqual(await cash(), `$${balance}.00`, 'deferred again');
  await page.evaluate(() => document.activeElement.blur());
  await advance(page, 10, 10);
  await shows(`$${balance}.00`, 'leaving the box renders at once');
  assert.equal(await page.inputValue('#add-amount'), '77', 'a typed amount survives the polls');

  // a held pointer
  const box = await page.evaluate(() => { const r = document.querySelector('.stat').getBoundingClientRect(); return [r.x + 5, r.y + 5]; });
  await page.mouse.move(box[0], box[1]);
  await page.mouse.down();
  bump();
  await advance(page, 5000);
  assert.notEqual(await cash(), `$${balance}.00`, 'deferred while the pointer is down');
  await page.mouse.up();
  await advance(page, 10, 10);
  await shows(`$${balance}.00`, 'released: rendered on the next turn');
  await endPage(page);
  await bots.close();
});

test('dialogs, focus keeping and the chart, through the modules themselves', async () => {
  const page = await openPage(suite.browser);
  await page.goto(suite.web.url + '/');
  const out = await page.evaluate(async () => {
    const { confirmModal, promptModal } = await import('/js/modal.js');
    const { preserveFocus } = await import('/js/util.js');
    const { renderEquityChart } = await import('/js/chart.js');
    const key = (k) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    const res = {};
    let p = confirmModal({ title: 'T', body: '<i>b</i>' });
    key('Enter');
    // One turn of the page's loop: whatever the key's handler settled has run.
    await new Promise((r) => setTimeout(r, 0));
    res.enterLeftConfirmOpen = !document.getElementById('modal').classList.contains('hidden');
    key('Escape');
    res.escape = await p;
    p = confirmModal({ title: 'Danger', okLabel: 'Do it', danger: true });
    res.dangerClass = document.getElementById('modal-ok').className;
    document.getElementById('modal-ok').click();
    res.ok = await p;
    p = promptModal({ title: 'Name', placeholder: 'name' });
    document.querySelector('#modal .modal-input').value = '   ';
    document.getElementById('modal-ok').click();
    res.blank = await p;
    p = promptModal({ title: 'Name' });
    res.inputs = document.querySelectorAll('#modal .modal-input').length;
    document.querySelector('#modal .modal-input').value = '  Night owl ';
    key('Enter');
    res.typed = await p;

    const host = document.createElement('div');
    document.body.append(host);
    const draw = (el) => { el.innerHTML = '<input data-num="tp_pct"><input class="anon">'; };
    draw(host);
    host.querySelector('[data-num]').focus();
    host.querySelector('[data-num]').value = '42';
    preserveFocus(host, draw);
    res.keptByAttr = document.activeElement.getAttribute('data-num') === 'tp_pct' && document.activeElement.value === '42';
    host.querySelector('.anon').focus();
    preserveFocus(host, draw);
    res.anonLost = document.activeElement === document.body;

    const chart = document.createElement('div');
    chart.style.cssText = 'width:400px;height:200px;position:relative';
    document.body.append(chart);
    renderEquityChart(chart, [{ t: 100, v: 0 }]);
    res.oneNotice = chart.textContent;
    renderEquityChart(chart, [{ t: 100, v: 0, live: false }, { t: 200, v: -3, live: false }, { t: 300, v: -1, live: true }]);
    res.endColour = chart.querySelector('linearGradient stop:last-child').getAttribute('style');
    res.liveDot = !!chart.querySelector('circle:not(.chart-cursor)');
    // The drawing takes its area's size once the page is laid out.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    res.drawnAtSize = chart.querySelector('svg').getAttribute('viewBox');
    const svg = chart.querySelector('svg');
    const r = svg.getBoundingClientRect();
    svg.dispatchEvent(new PointerEvent('pointermove', { clientX: r.left + 8 + (r.width - 16) / 4, clientY: r.top + 50, bubbles: true }));
    res.tip = chart.querySelector('.chart-tip').textContent;
    res.tipShown = !chart.querySelector('.chart-tip').classList.contains('hidden');
    svg.dispatchEvent(new PointerEvent('pointerleave'));
    res.tipHidden = chart.querySelector('.chart-tip').classList.contains('hidden');
    return res;
  });
  assert.equal(out.enterLeftConfirmOpen, true);
  assert.equal(out.escape, false);
  assert.equal(out.dangerClass, 'btn btn-red');
  assert.equal(out.ok, true);
  assert.equal(out.blank, null);
  assert.equal(out.inputs, 1, 'an earlier prompt field is removed');
  assert.equal(out.typed, 'Night owl');
  assert.equal(out.keptByAttr, true);
  assert.equal(out.anonLost, true);
  assert.equal(out.oneNotice, 'No closed trades in this range yet.');
  assert.match(out.endColour, /--zr-red/);
  assert.equal(out.liveDot, true);
  assert.equal(out.drawnAtSize, '0 0 400 200');
  assert.match(out.tip, /-\$1\.50$/);
  assert.equal(out.tipShown, true);
  assert.equal(out.tipHidden, true);
  await page.context().close();
});

test('layout: phone width, layers, selection and reduced motion', async () => {
  const bots = await twoBots();
  const page = await connectedPage(bots, { viewport: { width: 700, height: 900 } });
  await until(page, () => document.querySelector('#view-dashboard .stat'), null, { what: 'dashboard' });
  const phone = await page.evaluate(() => ({
    wordmark: getComputedStyle(document.querySelector('.topbar-logo')).display,
    sideways: document.documentElement.scrollWidth,
    sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
    navRow: getComputedStyle(document.querySelector('.nav')).flexDirection,
    pageScrolls: document.documentElement.scrollHeight > innerHeight,
  }));
  assert.deepEqual(phone, { wordmark: 'none', sideways: 700, sidebar: 700, navRow: 'row', pageScrolls: true });
  await screenshot(page, 'phone-dashboard');

  await page.setViewportSize({ width: 1000, height: 800 });
  const desk = await page.evaluate(() => ({
    sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
    bodyScroll: document.documentElement.scrollHeight <= innerHeight,
    layers: ['splash', 'legal-gate', 'modal', 'picker', 'gate'].map((id) => getComputedStyle(document.getElementById(id)).zIndex),
    order: ['picker', 'modal', 'legal-gate'].map((id) => [...document.body.children].indexOf(document.getElementById(id))),
    chromeSelect: getComputedStyle(document.querySelector('.sidebar')).userSelect,
    viewSelect: getComputedStyle(document.querySelector('.view')).userSelect,
    drag: document.querySelector('.topbar').hasAttribute('data-velmarin-drag-region'),
  }));
  assert.equal(desk.sidebar, 226);
  assert.equal(desk.bodyScroll, true);
  assert.deepEqual(desk.layers, ['70', '60', '60', '60', '50']);
  assert.ok(desk.order[0] < desk.order[1] && desk.order[1] < desk.order[2]);
  assert.equal(desk.chromeSelect, 'none');
  assert.equal(desk.viewSelect, 'text');
  assert.equal(desk.drag, true);

  await page.emulateMedia({ reducedMotion: 'reduce' });
  const still = await page.evaluate(async () => {
    const { showSplash, splashStep, hideSplash } = await import('/js/splash.js');
    showSplash({ from: 'engine' });
    splashStep('port');
    const mark = getComputedStyle(document.querySelector('.splash-step.is-active .splash-mark'));
    const r = { anim: mark.animationName, top: mark.borderTopColor, hiddenSteps: [...document.querySelectorAll('.splash-step.hidden')].map((e) => e.dataset.key) };
    splashStep('bogus');
    r.stillPort = document.querySelector('.splash-step.is-active').dataset.key;
    hideSplash();
    return r;
  });
  assert.equal(still.anim, 'none');
  assert.equal(still.top, 'rgb(0, 217, 173)');
  assert.deepEqual(still.hiddenSteps, ['shell', 'token']);
  assert.equal(still.stillPort, 'port');
  await page.context().close();
  await bots.close();
});

test('the draft bar lies on the bottom edge of the Controls view however far it is scrolled, with nothing beneath it', async () => {
  const bots = await twoBots();
  // The window's usual size and its minimum.
  for (const viewport of [{ width: 1280, height: 860 }, { width: 980, height: 640 }]) {
    const page = await connectedPage(bots, { viewport });
    await view(page, 'controls');
    await until(page, () => document.querySelector('#view-controls [data-num]'), null, { what: 'the controls' });
    const number = '#view-controls [data-num]';
    await page.fill(number, String(Number(await page.inputValue(number)) + 1));
    await page.press(number, 'Enter');
    await until(page, () => document.querySelector('#view-controls .draft-bar'), null, { what: 'the draft bar' });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#view-controls .ctl-group-badge')].map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return [el.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
    })), [['1 changed', 1]], 'the group\'s badge on one line');
    const seen = await page.evaluate(() => {
      const section = document.getElementById('view-controls');
      const bar = section.querySelector('.draft-bar');
      const end = section.scrollHeight - section.clientHeight;
      return [0, 0.5, 1].map((f) => {
        section.scrollTop = Math.round(end * f);
        const r = bar.getBoundingClientRect();
        const v = section.getBoundingClientRect();
        const x = v.left + section.clientWidth / 2;
        return {
          f,
          // The bar's lower edge is the view's: no scrolled content shows below it.
          flush: Math.abs(r.bottom - (v.top + section.clientTop + section.clientHeight)) < 1,
          across: Math.abs(r.left - v.left) < 0.5 && Math.abs(r.right - (v.left + section.clientWidth)) < 0.5,
          lowest: bar.contains(document.elementFromPoint(x, r.bottom - 1)) && bar.contains(document.elementFromPoint(x, r.top + 1)),
          windowEnd: Math.abs(r.bottom - innerHeight) < 1,
        };
      });
    });
    assert.ok(await page.evaluate(() => document.getElementById('view-controls').scrollHeight > 2 * innerHeight), 'the view scrolls');
    assert.deepEqual(seen, [0, 0.5, 1].map((f) => ({ f, flush: true, across: true, lowest: true, windowEnd: true })), JSON.stringify(viewport));
    await screenshot(page, `draft-bar-${viewport.width}`);
    await page.context().close();
  }
  await bots.close();
});

test('figures at the largest amounts the boxes take fit their cards on the Dashboard and in the sidebar', async () => {
  const bots = await twoBots();
  const most = 1e12; // the largest starting amount
  for (const bot of [bots.live, bots.sim]) {
    bot.state.status = sampleStatus({
      dry_run: false, balance: most, account_value: 2 * most, bank: most, position_value: most, position_cost: most,
      open_positions: 1000000, max_positions: 1000000, uptime_seconds: 9e9,
    });
    bot.state.config = { ...bot.state.config, harvest_enabled: true, harvest_threshold: 1.05 * most };
    bot.state.positions = samplePositions().map((p) => ({ ...p, cost: most, market_value: 2 * most, unrealized_pnl: -most }));
    bot.state.trades = sampleTrades(2).map((t, i) => ({ ...t, pnl: i ? -most - 0.01 : -most }));
  }
  // Each text of each card, sidebar box and table cell that is not wholly inside its box.
  const outside = () => {
    const out = [];
    for (const box of document.querySelectorAll('#view-dashboard .stat, #view-dashboard .card, .quickstat, #view-dashboard td.num')) {
      const b = box.getBoundingClientRect();
      const edge = { left: b.left + box.clientLeft, right: b.left + box.clientLeft + box.clientWidth, top: b.top, bottom: b.bottom };
      if (box.scrollWidth > box.clientWidth + 1) out.push(`${box.className}: ${box.textContent.slice(0, 30)} overflows`);
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        // A table scrolls sideways inside its card; its cells are checked on their own.
        if (!node.textContent.trim() || (box.matches('.card') && node.parentElement.closest('.tbl-wrap'))) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects())
          if (r.left < edge.left - 0.5 || r.right > edge.right + 0.5 || r.top < edge.top - 0.5 || r.bottom > edge.bottom + 0.5)
            out.push(`${box.className}: ${node.textContent.trim()}`);
      }
    }
    return out;
  };
  for (const viewport of [{ width: 1280, height: 860 }, { width: 980, height: 640 }, { width: 390, height: 844 }]) {
    for (const mode of ['live', 'paper']) {
      const page = await connectedPage(bots, { viewport, mode });
      await until(page, () => document.querySelectorAll('#view-dashboard tbody tr').length === 4 && document.getElementById('qs-pnl').textContent !== '—',
        null, { what: 'the dashboard at its largest figures' });
      const shown = await page.evaluate(() => [...document.querySelectorAll('#view-dashboard .stat-value, #qs-balance, #qs-pnl')].map((e) => e.textContent));
      assert.deepEqual(shown, ['$1000000000000.00', '-$2000000000000.01', '$1000000000000.00', '-$2000000000000.01', '0.0%', '1000000']);
      assert.deepEqual(await page.evaluate(outside), [], `${mode} at ${viewport.width} × ${viewport.height}`);
      await screenshot(page, `dashboard-largest-${mode}-${viewport.width}`);
      await page.context().close();
    }
  }
  await bots.close();
});

/**
 * Text that lies over other text in the application, as pairs of the two
 * texts. Each text's box is cut to every ancestor that clips it (a cell cut
 * with an ellipsis, a table scrolled inside its card).
 */
function overlappingTexts(rootId = 'app') {
  const boxes = [];
  const walker = document.createTreeWalker(document.getElementById(rootId), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || el.closest('.hidden')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el; a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
      if (box.right - box.left > 1 && box.bottom - box.top > 1) boxes.push({ ...box, el, text: node.textContent.trim().slice(0, 24) });
    }
  }
  const out = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (a.el !== b.el && w > 1 && h > 2) out.push(`${a.text} / ${b.text}`);
    }
  }
  return out;
}

test('a phone 390 px wide: every navigation label whole and tappable, tables scroll inside their cards, no text overlaps', async () => {
  const bots = await twoBots();
  // Every third trade names the side it backed, after long players' names.
  const long = { market_id: 'KXATPMATCH-25AUG08DAVZHE-ZHE', question: 'Will Alejandro Davidovich Fokina win the Davidovich Fokina vs Zheng : Round of 16?', side: 'NO' };
  bots.live.state.trades = sampleTrades(30).map((t, i) => (i % 3 ? t : { ...t, ...long }));
  bots.live.state.status.win_rate = 0.909;
  // A phone's browser draws its scroll bars over the content.
  const browser = await launch({ scrollbars: true });
  try {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e));
    await page.addInitScript((s) => { for (const [k, v] of s) localStorage.setItem(k, JSON.stringify(v)); },
      Object.entries({ 'vq.settings': { host: '127.0.0.1', livePort: bots.L.port, simPort: bots.S.port, token: 'tk' }, 'vq.tradingMode': 'live' }));
    await page.goto(suite.web.url + '/');
    await until(page, () => document.getElementById('conn-text').textContent === 'Live bot connected', null, { what: 'connected' });

    // The strip of labels scrolls sideways with a bar of its own below them.
    const strip = await page.evaluate(() => {
      const nav = document.querySelector('.nav');
      const inner = nav.getBoundingClientRect().top + nav.clientTop + nav.clientHeight;
      return {
        scrolls: nav.scrollWidth > nav.clientWidth,
        barBelow: nav.offsetHeight - nav.clientHeight - nav.clientTop * 2 > 0,
        labelsAbove: [...nav.querySelectorAll('.nav-item')].every((i) => i.getBoundingClientRect().bottom <= inner + 0.5),
      };
    });
    assert.deepEqual(strip, { scrolls: true, barBelow: true, labelsAbove: true });

    for (const key of ['dashboard', 'positions', 'controls', 'trades', 'diagnosis', 'logs', 'setup', 'server']) {
      // Each label, brought into view, shows whole and opens its view on a tap at its lower edge.
      const at = await page.evaluate((k) => {
        const item = document.querySelector(`.nav-item[data-view="${k}"]`);
        item.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = item.getBoundingClientRect();
        const nav = document.querySelector('.nav').getBoundingClientRect();
        const whole = r.left >= nav.left - 0.5 && r.right <= nav.right + 0.5 && item.scrollWidth <= item.clientWidth;
        return { whole, x: r.left + r.width / 2, y: r.bottom - 3 };
      }, key);
      assert.equal(at.whole, true, `the ${key} label shows whole`);
      await page.touchscreen.tap(at.x, at.y);
      await until(page, (k) => !document.getElementById('view-' + k).classList.contains('hidden') && document.getElementById('view-' + k).children.length > 0, key, { what: `the ${key} view` });
      if (key === 'logs') await until(page, () => /lines · /.test(document.getElementById('log-meta')?.textContent), null, { what: 'the log' });

      const layout = await page.evaluate((k) => {
        const section = document.getElementById('view-' + k);
        const cut = [...section.querySelectorAll('th, td')].filter((c) => !c.classList.contains('name') && c.scrollWidth > c.clientWidth + 1);
        const tables = [...section.querySelectorAll('.tbl-wrap')].map((wrap) => {
          wrap.scrollLeft = wrap.scrollWidth;
          const last = wrap.querySelector('tr > :last-child').getBoundingClientRect();
          const end = last.right <= wrap.getBoundingClientRect().right + 1;
          wrap.scrollLeft = 0;
          return end;
        });
        // A market cell keeps its sport tag and its backed side whole; the contest's names give way.
        // Whole: as wide as its text unconstrained (a fraction of a pixel less draws an ellipsis), and inside its cell.
        const whole = (el, cell) => {
          const r = el.getBoundingClientRect();
          const c = cell.getBoundingClientRect();
          el.style.cssText = 'flex: none; max-width: none; min-width: max-content';
          const free = el.getBoundingClientRect().width;
          el.style.cssText = '';
          return r.width >= free - 0.001 && r.left >= c.left - 0.5 && r.right <= c.right - parseFloat(getComputedStyle(cell).paddingRight) + 0.5;
        };
        const names = [...section.querySelectorAll('td.name')];
        const sides = names.filter((td) => td.querySelector('.backed'));
        const hidden = sides.filter((td) => ![...td.querySelectorAll('.backed, .tag')].every((el) => whole(el, td)));
        // The contest lies on a line of its own, whole or cut only at the cell's width, so the row says which game it is.
        const unreadable = names.filter((td) => {
          const contest = td.querySelector('.contest');
          const c = contest.getBoundingClientRect();
          const ownLine = [...td.querySelectorAll('.market > :not(.contest)')]
            .map((el) => el.getBoundingClientRect())
            .every((o) => o.top >= c.bottom - 0.5 || o.bottom <= c.top + 0.5);
          const style = getComputedStyle(td);
          const width = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return !(ownLine && (contest.scrollWidth <= contest.clientWidth + 0.5 || c.width >= width - 1));
        });
        // A figure and its unit, and a count and its word, stay on one line.
        const lines = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
        };
        const broken = [...section.querySelectorAll('.metric-value, .stat-value, .ctl-group-badge')].filter((el) => lines(el) > 1);
        return {
          pageWidth: document.documentElement.scrollWidth, cut: cut.map((c) => c.textContent), tables,
          sides: sides.length, hiddenSides: hidden.map((td) => td.textContent),
          unreadable: unreadable.map((td) => td.textContent), broken: broken.map((el) => el.textContent),
        };
      }, key);
      assert.deepEqual(layout.hiddenSides, [], `${key}: every backed side shows whole`);
      if (['dashboard', 'positions', 'trades'].includes(key)) {
        assert.ok(layout.sides > 0, `${key}: market names with a backed side are shown`);
        assert.deepEqual(layout.unreadable, [], `${key}: every market's contest reads on a line of its own`);
      }
      assert.deepEqual(layout.broken, [], `${key}: no figure breaks from its unit`);
      assert.equal(layout.pageWidth, 390, `${key}: the page never scrolls sideways`);
      assert.deepEqual(layout.cut, [], `${key}: no cell but a market name is cut`);
      assert.ok(layout.tables.every(Boolean), `${key}: every table's last column can be scrolled to inside its card`);
      assert.deepEqual(await page.evaluate(overlappingTexts), [], `${key}: no text lies over other text`);
      if (key === 'trades') await screenshot(page, 'phone-390-trades');
    }

    // Whether every element `sel` matches lies whole inside the screen and
    // inside the element `within`, as { text: true }.
    const inside = (sel, within) => page.evaluate(([s, w]) => {
      const edge = document.querySelector(w).getBoundingClientRect();
      return Object.fromEntries([...document.querySelectorAll(s)].map((el) => {
        const r = el.getBoundingClientRect();
        const fits = r.left >= Math.max(0, edge.left) - 0.5 && r.right <= Math.min(window.innerWidth, edge.right) + 0.5;
        return [el.textContent.trim(), fits && el.scrollWidth <= el.clientWidth];
      }));
    }, [sel, within]);

    // A staged change: the draft bar and its buttons lie inside the screen.
    await page.touchscreen.tap(...(await page.evaluate(() => {
      const item = document.querySelector('.nav-item[data-view="controls"]');
      item.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = item.getBoundingClientRect();
      return [r.left + r.width / 2, r.bottom - 3];
    })));
    await until(page, () => document.querySelector('#view-controls [data-num]'), null, { what: 'the controls' });
    const number = '#view-controls [data-num]';
    await page.fill(number, String(Number(await page.inputValue(number)) + 1));
    await page.press(number, 'Enter');
    await until(page, () => document.querySelector('#view-controls .draft-bar'), null, { what: 'the draft bar' });
    // Wherever the page is scrolled, the bar lies at the bottom of the screen, on top of the view.
    const atTheBottom = await page.evaluate(() => {
      const bar = document.querySelector('#view-controls .draft-bar');
      const end = document.documentElement.scrollHeight - innerHeight;
      return [0, 0.25, 0.5, 0.75].map((f) => {
        window.scrollTo(0, Math.round(end * f));
        const r = bar.getBoundingClientRect();
        const onTop = bar.contains(document.elementFromPoint(innerWidth / 2, r.top + r.height / 2));
        return { f, bottom: Math.round(r.bottom) === innerHeight, onTop };
      });
    });
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > 2 * innerHeight), 'the Controls view is taller than the screen');
    assert.deepEqual(atTheBottom, [0, 0.25, 0.5, 0.75].map((f) => ({ f, bottom: true, onTop: true })));
    assert.deepEqual(await inside('#view-controls .draft-bar', '#view-controls'), { '1 unsaved changeDiscardApply': true });
    assert.deepEqual(await inside('#view-controls .draft-bar > *', '#view-controls .draft-bar'), { '1 unsaved change': true, Discard: true, Apply: true });
    await screenshot(page, 'phone-390-draft');
    // At the end of the page the bar sits in its place under the last card, over no text.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    assert.deepEqual(await page.evaluate(overlappingTexts), [], 'the draft bar: no text lies over other text');
    // Scrolled back to the top, a tap on the bar's Discard drops the draft.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.touchscreen.tap(...(await page.evaluate(() => {
      const r = document.getElementById('btn-discard').getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    })));
    await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'the draft discarded' });

    // The legal reader: its four tabs lie whole inside its box.
    await page.click('#btn-legal');
    await until(page, () => !document.getElementById('legal-gate').classList.contains('hidden') &&
      document.querySelector('#legal-gate .legal-body')?.textContent !== 'Loading…', null, { what: 'the legal reader' });
    assert.deepEqual(await inside('#legal-gate .legal-tab', '#legal-gate .legal-box'), {
      'Licence and Terms of Sale': true, 'Risk Disclosure': true, 'Refund Policy': true, 'Privacy Policy': true,
    });
    assert.deepEqual(await inside('#legal-gate .legal-box', '#legal-gate'), { [await text(page, '#legal-gate .legal-box')]: true });
    assert.deepEqual(await page.evaluate(overlappingTexts, 'legal-gate'), [], 'the legal reader: no text lies over other text');
    await screenshot(page, 'phone-390-legal');
    await endPage(page);
  } finally {
    await browser.close();
    await bots.close();
  }
});

test('on the desktop a market name keeps one line: tag, contest and backed side side by side', async () => {
  const bots = await twoBots();
  const long = { market_id: 'KXATPMATCH-25AUG08DAVZHE-ZHE', question: 'Will Alejandro Davidovich Fokina win the Davidovich Fokina vs Zheng : Round of 16?', side: 'NO' };
  bots.live.state.trades = sampleTrades(12).map((t, i) => (i % 3 ? t : { ...t, ...long }));
  const page = await connectedPage(bots);
  for (const key of ['dashboard', 'positions', 'trades']) {
    await view(page, key);
    await until(page, (k) => document.querySelectorAll(`#view-${k} .market`).length > 0, key, { what: `market names in ${key}` });
    const twoLines = await page.evaluate((k) => [...document.querySelectorAll(`#view-${k} .market`)]
      .filter((m) => {
        const c = m.querySelector('.contest').getBoundingClientRect();
        return [...m.children].some((el) => el.getBoundingClientRect().top >= c.bottom || el.getBoundingClientRect().bottom <= c.top);
      })
      .map((m) => m.textContent), key);
    assert.deepEqual(twoLines, [], `${key}: every market name on one line`);
  }
  await endPage(page);
  await bots.close();
});

test('the exchange-account sheet: its buttons show without scrolling at the window\'s sizes and on a phone', async () => {
  const bots = await twoBots();
  const page = await connectedPage(bots);
  const sizes = [[1280, 860], [980, 640], [390, 844]];
  const seen = [];
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.evaluate(async () => (await import('/js/views/setup.js')).openCredentialsModal());
    await until(page, () => !!document.querySelector('#picker [data-cred="later"]'), null, { what: 'the credentials sheet' });
    // Shown: inside the screen and the uppermost thing at its middle, so not under the box's scrolled-out part.
    seen.push(await page.evaluate(() => [...document.querySelectorAll('#picker .modal-actions .btn')].map((b) => {
      const r = b.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return [b.textContent, r.top >= 0 && r.bottom <= innerHeight && b.contains(top)];
    })));
    if (width === 390) await screenshot(page, 'phone-390-credentials');
    await page.click('#picker [data-cred="later"]');
    await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet closed' });
  }
  assert.deepEqual(seen, sizes.map(() => [['Not now', true], ['Connect & verify', true]]));
  await endPage(page);
  await bots.close();
});

test('Positions at the largest amounts: each total whole on one line in its card, every column inside the card; the amount boxes show the whole amount typed', async () => {
  const bots = await twoBots();
  const most = 1e12; // the largest starting amount
  bots.live.state.positions = samplePositions().map((p) => ({ ...p, cost: most + 100, market_value: most + 172.79, unrealized_pnl: 72.79 }));
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  const page = await connectedPage(bots);
  await view(page, 'positions');
  await until(page, () => document.querySelectorAll('#view-positions tbody tr').length === 2, null, { what: 'the positions' });
  for (const viewport of [{ width: 1400, height: 860 }, { width: 1280, height: 860 }, { width: 980, height: 640 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(viewport);
    const seen = await page.evaluate(`(() => {
      const lines = ${lines.toString()};
      const stats = [...document.querySelectorAll('#view-positions .stat')].map((card) => {
        const value = card.querySelector('.stat-value');
        const r = value.getBoundingClientRect();
        const c = card.getBoundingClientRect();
        return [value.textContent, lines(value) === 1 && r.left >= c.left + card.clientLeft - 0.5 && r.right <= c.left + card.clientLeft + card.clientWidth + 0.5];
      });
      const wrap = document.querySelector('#view-positions .tbl-wrap');
      return { stats, sideways: wrap.scrollWidth > wrap.clientWidth + 1 };
    })()`);
    assert.deepEqual(seen.stats, [['2', true], ['$2000000000200.00', true], ['$2000000000345.58', true], ['+$145.58', true]],
      `the totals at ${viewport.width} × ${viewport.height}`);
    // From the window's default size up every column lies inside the card; narrower, figures
    // this long make the table scroll inside it.
    if (viewport.width >= 1280) assert.equal(seen.sideways, false, `the table at ${viewport.width} × ${viewport.height} needs no scrolling sideways`);
    await screenshot(page, `positions-largest-${viewport.width}`);
  }
  await endPage(page);

  // The money boxes of the simulation bot, at the largest amounts they take, with cents.
  const sim = await connectedPage(bots, { mode: 'paper' });
  await until(sim, () => document.getElementById('reset-amount'), null, { what: 'the money boxes' });
  await sim.fill('#add-amount', '1000000000.00');
  await sim.fill('#reset-amount', '1000000000000.00');
  for (const viewport of [{ width: 1280, height: 860 }, { width: 980, height: 640 }, { width: 390, height: 844 }]) {
    await sim.setViewportSize(viewport);
    const cut = await sim.evaluate(() => ['add-amount', 'reset-amount'].filter((id) => {
      const box = document.getElementById(id);
      return box.scrollWidth > box.clientWidth || box.getBoundingClientRect().right > box.closest('.card').getBoundingClientRect().right;
    }));
    assert.deepEqual(cut, [], `every amount shows whole at ${viewport.width} × ${viewport.height}`);
  }
  await endPage(sim);
  await bots.close();
});

test('the window at its minimum size, 980 × 640: the whole sidebar shows, Legal & risk included, without scrolling', async () => {
  const bots = await twoBots();
  for (const mode of ['live', 'paper']) {
    const page = await connectedPage(bots, { viewport: { width: 980, height: 640 }, mode });
    await until(page, () => !document.getElementById('btn-harvest').classList.contains('hidden'), null, { what: 'the harvest button (positions are open)' });
    const side = await page.evaluate(() => {
      const bar = document.querySelector('.sidebar');
      const hidden = [...bar.querySelectorAll('.brand, .mode-btn, .nav-item, .badge, .quickstat, .btn-wide:not(.hidden), #btn-legal')]
        .filter((el) => el.getBoundingClientRect().bottom > Math.min(innerHeight, bar.getBoundingClientRect().bottom) + 0.5)
        .map((el) => el.textContent.trim());
      return { scrolls: bar.scrollHeight > bar.clientHeight, hidden };
    });
    assert.deepEqual(side, { scrolls: false, hidden: [] }, `the ${mode} bot's sidebar`);
    await screenshot(page, `sidebar-980x640-${mode}`);
    await page.context().close();
  }
  await bots.close();
});
