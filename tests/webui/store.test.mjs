// The store in node against scripted engines: addresses, the banner rules,
// overlapping polls, actions, presets and the equity window.

import './node_storage.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, FakeBot, json, sampleStatus, refusedPort } from './fake_engine.mjs';
import { until } from '../wait.mjs';

const { Store, DEFAULT_SETTINGS, PRESET_FIELDS, hostOnly } = await import('../../webui/js/state.js');

const live = new FakeBot({ token: 't' });
const sim = new FakeBot({ token: 't' });
let L;
let S;
test.before(async () => {
  L = await serve({ '': live });
  S = await serve({ '': sim });
  live.state.status = sampleStatus({ dry_run: false, balance: 500 });
  sim.state.status = sampleStatus({ balance: 100 });
});
test.after(async () => {
  await L.close();
  await S.close();
});

function freshStore(settings = {}, mode = 'live') {
  localStorage.clear();
  localStorage.setItem('vq.settings', JSON.stringify({ token: 't', livePort: L.port, simPort: S.port, ...settings }));
  localStorage.setItem('vq.tradingMode', JSON.stringify(mode));
  return new Store();
}

test('storage: defaults, merging, garbage and failing writes', () => {
  localStorage.clear();
  localStorage.setItem('vq.settings', '{"token":"abc"');
  localStorage.setItem('vq.equityRange', '"forever"');
  localStorage.setItem('vq.savedPresets', '{}');
  localStorage.setItem('vq.tradingMode', '"paper"');
  let s = new Store();
  assert.deepEqual(s.settings, { ...DEFAULT_SETTINGS });
  assert.equal(s.equityRange, 'all');
  assert.deepEqual(s.savedPresets, []);
  assert.equal(s.mode, 'paper');

  localStorage.setItem('vq.settings', JSON.stringify({ simPort: 9999 }));
  s = new Store();
  assert.deepEqual(s.settings, { ...DEFAULT_SETTINGS, simPort: 9999 });

  localStorage.failWrites = true;
  s.saveSettings({ token: 'kept in memory' });
  assert.equal(s.settings.token, 'kept in memory');
  localStorage.failWrites = false;
});

test('base addresses on a computer and on a server', () => {
  const s = freshStore();
  const cases = [
    [{ host: 'https://10.0.0.5:9000', livePort: 8787, remote: null }, 'live', 'http://10.0.0.5:8787'],
    [{ host: '', simPort: 8788, remote: null }, 'paper', 'http://127.0.0.1:8788'],
    [{ host: 'HTTP://box.lan', livePort: 1, remote: null }, 'live', 'http://box.lan:1'],
    [{ remote: { url: 'https://srv.example:8443/', token: 'r' } }, 'live', 'https://srv.example:8443/live'],
    [{ remote: { url: 'https://srv.example//', token: 'r' } }, 'paper', 'https://srv.example/paper'],
    [{ remote: { url: '', token: 'r' }, host: 'h', simPort: 5 }, 'paper', 'http://h:5'],
  ];
  for (const [patch, mode, want] of cases) {
    s.saveSettings(patch);
    s.mode = mode;
    assert.equal(s.baseUrl(), want, JSON.stringify(patch));
  }
  s.saveSettings({ remote: { url: 'https://srv.example/', token: 'r' }, token: 'local' });
  s.mode = 'live';
  assert.equal(s.currentToken(), 'r');
  assert.equal(s.otherApi().baseUrl, 'https://srv.example/paper');
  assert.equal(s.otherApi().token, 'r');
  s.saveSettings({ remote: null, host: '127.0.0.1', simPort: 4242 });
  assert.equal(s.currentToken(), 'local');
  assert.equal(s.otherApi().baseUrl, 'http://127.0.0.1:4242');
  assert.equal(s.api.baseUrl, s.baseUrl());
  assert.equal(hostOnly(' '), '127.0.0.1');
});

test('a poll fills the store; setMode to the current mode sends nothing', async () => {
  const s = freshStore();
  let notified = 0;
  s.subscribe(() => notified++);
  await s.refresh();
  assert.equal(s.connected, true);
  assert.equal(s.status.balance, 500);
  assert.equal(s.positions.length, 2);
  assert.ok(notified >= 1);
  const before = live.requests.length + sim.requests.length;
  s.setMode('live');
  assert.equal(live.requests.length + sim.requests.length, before);

  // null trades (204) read as an empty list; a failing /positions keeps the last list
  live.on('GET /trades', (req, res) => { res.writeHead(204); res.end(); });
  live.on('GET /positions', (req, res) => json(res, 500, { detail: 'db locked' }));
  await s.refresh();
  assert.deepEqual(s.trades, []);
  assert.equal(s.positions.length, 2);
  assert.equal(s.connected, true);
  live.off('GET /trades');
  live.off('GET /positions');
});

test('the banner rules of polls and actions', async () => {
  const s = freshStore();
  const down = await refusedPort();
  const shown = () => !!s.lastError && (s.connected || !s._errFromPoll);

  // a failed poll: message recorded but hidden while unreachable
  s.saveSettings({ livePort: down });
  await s.refresh();
  assert.equal(s.connected, false);
  assert.equal(s.lastError, 'Cannot reach bot');
  assert.equal(s._errFromPoll, true);
  assert.equal(shown(), false);
  assert.deepEqual(s.positions, []);
  // the next good poll clears the stale poll message
  s.saveSettings({ livePort: L.port });
  await s.refresh();
  assert.equal(s.lastError, null);
  assert.equal(s._errFromPoll, false);

  // an action's error survives failing polls and a good one, until dismissed
  s.setActionError('The live engine is not allowed to start.');
  s.saveSettings({ livePort: down });
  await s.refresh();
  await s.refresh();
  assert.equal(s.lastError, 'The live engine is not allowed to start.');
  assert.equal(shown(), true);
  s.saveSettings({ livePort: L.port });
  await s.refresh();
  assert.equal(s.lastError, 'The live engine is not allowed to start.');

  // a notice true only while the bot is unreachable: shown through failing
  // polls, gone with the first good one; another message in its place stays
  for (const replaced of [false, true]) {
    s.setUnreachableNotice('The trading engine is still starting.');
    s.saveSettings({ livePort: down });
    await s.refresh();
    assert.equal(shown(), true);
    if (replaced) s.setActionError('The live engine needs a key.');
    s.saveSettings({ livePort: L.port });
    await s.refresh();
    assert.equal(s.lastError, replaced ? 'The live engine needs a key.' : null);
  }
  await s.refresh();
  assert.equal(s.lastError, 'The live engine needs a key.');

  // a failed action through act: message in the banner, busy cleared, error rethrown
  live.on('POST /pause', (req, res) => json(res, 409, { detail: 'already paused' }));
  const busySeen = [];
  s.subscribe(() => busySeen.push(s.busy));
  await assert.rejects(s.pause(), /HTTP 409 — already paused/);
  assert.equal(s.lastError, 'HTTP 409 — already paused');
  assert.equal(s.busy, false);
  assert.ok(busySeen.includes(true));
  live.off('POST /pause');

  // switching the viewed bot clears the message
  s.setMode('paper');
  assert.equal(s.lastError, null);
  assert.equal(s.status, null);
  assert.deepEqual(s.trades, []);
});

/** A route whose answers wait until `release()`; `asked()` counts the requests that came. */
function heldRoute(bot, route, answer) {
  let release;
  const held = new Promise((r) => { release = r; });
  const before = bot.count(route);
  bot.on(route, async (req, res) => { await held; json(res, 200, answer()); });
  return { release, asked: () => bot.count(route) - before };
}

test('a poll for a bot that is no longer viewed changes nothing', async () => {
  // The live bot answers the stale poll only after the simulation bot's own
  // poll has ended, so a stale answer would be the last one written.
  const s = freshStore();
  const liveStatus = heldRoute(live, 'GET /status', () => live.state.status);
  const stalePoll = s.refresh();
  await until('the live bot to be asked for its status', liveStatus.asked);
  s.setMode('paper'); // starts its own poll of the simulation bot
  await until("the simulation bot's poll to end", () => s.connected);
  liveStatus.release();
  await stalePoll;
  assert.equal(s.mode, 'paper');
  assert.equal(s.status?.balance, 100, 'the simulation bot stays shown');
  live.off('GET /status');

  // the same when the address of the viewed bot changed under the poll
  const s2 = freshStore();
  const simStatus = heldRoute(sim, 'GET /status', () => sim.state.status);
  s2.mode = 'paper';
  s2.saveSettings({});
  const p = s2.refresh();
  await until('the simulation bot to be asked for its status', simStatus.asked);
  s2.saveSettings({ simPort: await refusedPort() });
  simStatus.release();
  await p;
  assert.equal(s2.status, null);
  assert.equal(s2.connected, false);
  sim.off('GET /status');
});

test('the bots moving to a server or back drop what the store knew of the old ones; a moved port does not', async () => {
  const R = await serve({ '/paper': new FakeBot({ token: 'r' }) });
  try {
    const s = freshStore({}, 'paper');
    const known = () => [s.status !== null, s.config !== null, s.trades.length > 0, s.positions.length > 0, s.connected, s.credentials !== null];
    const steps = [
      [{ simPort: S.port, livePort: L.port }, true, 'the same bots on this computer'],
      [{ remote: { url: R.url + '/', token: 'r' } }, false, 'to the server'],
      [{ remote: { url: R.url, token: 'r' } }, true, 'the same server without its slash'],
      [{ remote: null }, false, 'back to this computer'],
    ];
    s.lastError = 'a start failed';
    for (const [patch, kept, what] of steps) {
      await s.refresh();
      await s.refreshCredentials();
      assert.deepEqual(known(), [true, true, true, true, true, true], `known before: ${what}`);
      s.saveSettings(patch);
      assert.deepEqual(known(), Array(6).fill(kept), what);
    }
    assert.equal(s.lastError, 'a start failed', "the banner's message is not the bots' data");
  } finally {
    await R.close();
  }
});

test('start twice leaves one loop, which stop ends', () => {
  const s = freshStore();
  const live = new Set();
  const realSet = globalThis.setInterval;
  const realClear = globalThis.clearInterval;
  globalThis.setInterval = (fn) => { const id = realSet(fn, 1e9); live.add(id); return id; };
  globalThis.clearInterval = (id) => { live.delete(id); realClear(id); };
  try {
    s.start();
    s.start();
    assert.equal(live.size, 1);
    s.stop();
    assert.equal(live.size, 0);
  } finally {
    globalThis.setInterval = realSet;
    globalThis.clearInterval = realClear;
  }
});

test('harvest pauses, sells all and answers the counts; rebase patches the bankroll', async () => {
  const s = freshStore();
  await s.refresh();
  live.requests.length = 0;
  live.on('POST /positions/close-all', (req, res) => json(res, 200, { closed_count: 2, failed_count: 1 }));
  assert.deepEqual(await s.harvest(), { closed_count: 2, failed_count: 1 });
  assert.deepEqual(live.requests.slice(0, 2).map((r) => r.route), ['POST /pause', 'POST /positions/close-all']);
  assert.equal(live.count('POST /resume'), 0);
  // The banner tells of positions that could not be sold, and only of those.
  for (const [counts, banner] of [
    [{ closed_count: 2, failed_count: 1 }, "2 sold — 1 couldn't sell right now (thin book) and are still held."],
    [{ closed_count: 3, failed_count: 0 }, null],
  ]) {
    s.dismissError();
    live.on('POST /positions/close-all', (req, res) => json(res, 200, counts));
    await s.harvest();
    assert.equal(s.lastError, banner);
  }
  live.off('POST /positions/close-all');

  live.requests.length = 0;
  await s.rebaseBankroll();
  const patch = JSON.parse(live.requests.find((r) => r.route === 'PATCH /config').body);
  assert.equal(patch.starting_balance, 500);
  assert.equal(patch.harvest_target, 500);
  assert.ok(Math.abs(patch.harvest_threshold - 525) < 1e-9);
});

test('saved presets: by name, in place, last applied', async () => {
  const s = freshStore();
  s.savePreset('Before config');
  assert.equal(s.savedPresets.length, 0);
  s.config = { strategy: 'market_favorites', tp_pct: 0.2, sl_pct: null, agnostic_side: 'underdog', unrelated: 1 };
  s.savePreset('');
  assert.equal(s.savedPresets.length, 0);
  s.savePreset('A');
  s.savePreset('B');
  const [a, b] = s.savedPresets;
  assert.match(a.id, /^p\d+[0-9a-z]{0,4}$/);
  assert.deepEqual(a.fields, { strategy: 'market_favorites', tp_pct: 0.2, sl_pct: null, agnostic_side: 'favorite' });
  assert.equal(s.lastAppliedPresetID, b.id);
  s.config.tp_pct = 0.4;
  s.savePreset('A');
  assert.deepEqual(s.savedPresets.map((p) => p.name), ['A', 'B']);
  assert.equal(s.savedPresets[0].id, a.id);
  assert.equal(s.savedPresets[0].fields.tp_pct, 0.4);
  assert.equal(s.lastAppliedPresetID, a.id);
  assert.deepEqual(JSON.parse(localStorage.getItem('vq.savedPresets')), s.savedPresets);
  s.deletePreset(a.id);
  assert.equal(s.lastAppliedPresetID, null);
  assert.equal(JSON.parse(localStorage.getItem('vq.lastAppliedPresetID')), null);
  assert.equal(PRESET_FIELDS.length, 24);
});

test('the equity window, its statistics and its points', () => {
  const s = freshStore();
  const now = Date.now() / 1000;
  const t = (ago, pnl, extra = {}) => ({ market_id: 'KX-1', closed_ts: now - ago, pnl, ...extra });
  // newest first, as the engine lists them; two share a second
  s.trades = [t(60, 2, { n: 'a' }), t(60, -1, { n: 'b' }), t(1800, 0), t(7200, 5), { pnl: 9, closed_ts: null }, t(90000, -4)];
  s.positions = [];

  // "all" on a live bot that trades: since the engine started
  s.status = { dry_run: false, uptime_seconds: 3600 };
  assert.deepEqual(s.windowTrades().map((x) => x.pnl), [0, 2, -1]);
  assert.deepEqual(s.windowTrades().slice(1).map((x) => x.n), ['a', 'b'], 'equal times keep the engine order');
  assert.deepEqual(s.tradeStats(), { count: 3, wins: 1, losses: 1, realized: 1, winRate: 0.5, perTrade: 1 / 3 });

  // on the simulation bot "all" means every trade with a time
  s.mode = 'paper';
  assert.equal(s.windowTrades().length, 5);
  const pts = s.equityPoints();
  assert.equal(pts[0].v, 0);
  assert.equal(pts[0].t, now - 90000);
  assert.deepEqual(pts.map((p) => p.v), [0, -4, 1, 1, 3, 2]);
  assert.ok(pts.every((p) => p.live === false));

  s.setEquityRange('1d');
  assert.equal(s.windowTrades().length, 4);
  assert.ok(Math.abs(s.equityPoints()[0].t - (now - 86400)) < 5);
  s.setEquityRange('reset');
  assert.equal(JSON.parse(localStorage.getItem('vq.equityRange')), 'reset');
  assert.ok(s.equityResetDate >= now);
  assert.equal(s.windowTrades().length, 0);
  assert.deepEqual(s.equityPoints(), []);

  // no trades in the window but two open positions: the live point alone
  s.positions = [{ unrealized_pnl: 1.5 }, { unrealized_pnl: -0.5 }, {}];
  const only = s.equityPoints();
  assert.equal(only.length, 1);
  assert.equal(only[0].v, 1);
  assert.equal(only[0].live, true);
  s.setEquityRange('bogus');
  assert.equal(s.equityRange, 'reset');
});

test('a poll keeps what did not change: equal records and lists stay the objects the store holds', async () => {
  const { sameJson, keepSame, tradeKey } = await import('../../webui/js/records.js');
  const equal = [
    [{ a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }],
    [[], []], ['x', 'x'], [NaN, NaN], [null, null],
  ];
  const unequal = [
    [{ a: 1 }, { a: 1, b: undefined }], [{ a: 1 }, { a: '1' }], [[1, 2], [2, 1]], [[1], { 0: 1 }], [null, {}], [{ a: [1] }, { a: [1, 2] }],
  ];
  for (const [a, b] of equal) assert.equal(sameJson(a, b), true, JSON.stringify([a, b]));
  for (const [a, b] of unequal) assert.equal(sameJson(a, b) || sameJson(b, a), false, JSON.stringify([a, b]));

  const t = (id, pnl, extra = {}) => ({ id, market_id: 'KXNBAGAME-' + id, closed_ts: 100 + id, pnl, ...extra });
  const old = [t(3, 1), t(2, -1), t(1, 2)];
  const copy = JSON.parse(JSON.stringify(old));
  assert.equal(keepSame(old, copy, tradeKey), old, 'the same list again is the old list');
  const grown = keepSame(old, [t(4, 5), ...copy.slice(0, 2)], tradeKey);
  assert.notEqual(grown, old);
  assert.deepEqual(grown.map((x, i) => (i === 0 ? x.id : x === old[i - 1])), [4, true, true], 'a new trade at the top keeps the others');
  const edited = keepSame(old, [copy[0], { ...copy[1], pnl: -2 }, copy[2]], tradeKey);
  assert.deepEqual(edited.map((x, i) => x === old[i]), [true, false, true]);
  // Without ids two trades of one market at one second share a key: they pair in order.
  const twins = [{ market_id: 'M', closed_ts: 5, pnl: 1 }, { market_id: 'M', closed_ts: 5, pnl: 2 }];
  const again = keepSame(twins, [{ market_id: 'X', closed_ts: 1 }, ...JSON.parse(JSON.stringify(twins))], tradeKey);
  assert.deepEqual(again.slice(1).map((x, i) => x === twins[i]), [true, true]);
  const status = { balance: 1, paused: false };
  assert.equal(keepSame(status, { paused: false, balance: 1 }), status);
  assert.notEqual(keepSame(status, { paused: true, balance: 1 }), status);
  assert.equal(keepSame(null, null), null);

  // Through a real poll: an unchanged engine leaves every answer the same object.
  const store = freshStore();
  await store.refresh();
  const held = [store.status, store.config, store.trades, store.positions];
  await store.refresh();
  assert.deepEqual([store.status, store.config, store.trades, store.positions].map((v, i) => v === held[i]), [true, true, true, true]);
});
