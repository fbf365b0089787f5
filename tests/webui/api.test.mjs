// The engine client against a scripted engine on loopback: every failure
// becomes an ApiError with the right status and detail, and what it reads of
// one answer is bounded, in node and in the browser.

import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Api, ApiError, BODY_LIMIT } from '../../webui/js/api.js';
import { launch } from './browser.mjs';
import { serve, FakeBot, json, empty, refusedPort, WEBUI } from './fake_engine.mjs';
import { until, WAIT_LIMIT } from '../wait.mjs';

const bot = new FakeBot({ token: 'sekret' });
let srv;
test.before(async () => { srv = await serve({ '': bot }); });
test.after(async () => { await srv.close(); });

const raw = (status, body, reason) => (req, res) => {
  if (reason !== undefined) res.writeHead(status, reason, { 'Content-Type': 'text/plain' });
  else res.writeHead(status, { 'Content-Type': 'text/plain' });
  res.end(body);
};

test('a failed answer yields status and detail from its body', async () => {
  const long = 'x'.repeat(300);
  const cases = [
    [raw(422, JSON.stringify({ detail: 'amount must be above zero' })), 422, 'amount must be above zero'],
    [raw(422, JSON.stringify({ detail: { loc: ['body', 'amount'], msg: 'bad' } })), 422, '{"loc":["body","amount"],"msg":"bad"}'],
    [raw(400, JSON.stringify({ error: 'nope' })), 400, '{"error":"nope"}'],
    [raw(400, JSON.stringify(['a', 1])), 400, '["a",1]'],
    [raw(500, long), 500, 'x'.repeat(160)],
    [raw(503, ''), 503, 'Service Unavailable'],
    [raw(599, '', ''), 599, 'Request failed'],
    [raw(401, JSON.stringify({ detail: null })), 401, 'null'],
  ];
  const api = new Api(srv.url, 'sekret');
  for (const [handler, status, detail] of cases) {
    bot.on('GET /status', handler);
    const err = await api.status().then(() => null, (e) => e);
    assert.ok(err instanceof ApiError, `an ApiError for ${status}`);
    assert.equal(err.status, status);
    assert.equal(err.detail, detail);
    assert.equal(err.message, `HTTP ${status} — ${detail}`);
  }
  bot.off('GET /status');
});

test('no answer: refused, timed out', async () => {
  const refused = new Api(`http://127.0.0.1:${await refusedPort()}`, 't');
  const e1 = await refused.status().then(() => null, (e) => e);
  assert.equal(e1.status, 0);
  assert.equal(e1.detail, 'Cannot reach bot');
  assert.equal(e1.message, 'Cannot reach bot');

  bot.on('GET /status', () => {}); // accepts, never answers
  const e2 = await new Api(srv.url, 'sekret').request('/status', { timeout: 300 }).then(() => null, (e) => e);
  assert.equal(e2.status, 0);
  assert.equal(e2.message, 'Request timed out');
  bot.off('GET /status');
});

test('204, an empty 200 and a JSON 200; a 200 that is not JSON fails with the parser error', async () => {
  const api = new Api(srv.url, 'sekret');
  bot.on('POST /pause', (req, res) => empty(res, 204));
  assert.equal(await api.pause(), null);
  bot.on('POST /pause', (req, res) => empty(res, 200));
  assert.equal(await api.pause(), null);
  bot.on('POST /pause', (req, res) => json(res, 200, { ok: true }));
  assert.deepEqual(await api.pause(), { ok: true });
  bot.on('POST /pause', raw(200, 'not json'));
  const err = await api.pause().then(() => null, (e) => e);
  assert.ok(err instanceof SyntaxError);
  bot.off('POST /pause');
});

test('headers, bodies, queries and the encoded market id', async () => {
  bot.requests.length = 0;
  const api = new Api(srv.url, 'sekret');
  await api.patchConfig({ tp_pct: 0.3 });
  await api.closePosition('KX/ODD ID?#1');
  await api.deposit(12.5);
  await api.trades();
  await api.logs();
  await new Api(srv.url, '').status().catch(() => {});
  const [patch, close, deposit, trades, logs, anon] = bot.requests;
  assert.equal(patch.route, 'PATCH /config');
  assert.equal(patch.auth, 'Bearer sekret');
  assert.equal(patch.type, 'application/json');
  assert.equal(patch.body, '{"tp_pct":0.3}');
  assert.equal(close.route, 'POST /positions/KX%2FODD%20ID%3F%231/close');
  assert.equal(close.type, undefined);
  assert.equal(deposit.search, '?amount=12.5');
  assert.equal(trades.search, '?limit=500');
  assert.equal(logs.search, '?lines=400');
  // fetch trims a header value's trailing blank, so an empty token arrives as "Bearer"
  assert.match(anon.auth, /^Bearer ?$/);
});

// Text an engine sends that would change how the page reads around it.
const HOSTILE = 'order \u202Egnp.exe\u{E0041}\u{E0042} fi\u00ADlled\u206A\u034F\tok\r';
const CLEANED = 'order gnp.exe filled ok ';
const CLEANED_LOG = 'order gnp.exe filled\tok ';

test("every text of an answer, and a failure's detail, arrives cleaned", async () => {
  const api = new Api(srv.url, 'sekret');
  bot.on('GET /logs', (req, res) => json(res, 200, { available: true, path: `/data/${HOSTILE}`, lines: [HOSTILE, 'plain'], size: 1 }));
  bot.on('GET /trades', (req, res) => json(res, 200, [{ market_id: 'KX\u200BA', question: HOSTILE, pnl: 1.5 }]));
  bot.on('GET /status', (req, res) => json(res, 422, { detail: `bad ${HOSTILE}` }));
  try {
    const tail = await api.logs();
    assert.deepEqual(tail.lines, [CLEANED_LOG, 'plain']);
    assert.equal(tail.path, `/data/${CLEANED_LOG}`);
    assert.deepEqual(await api.trades(), [{ market_id: 'KXA', question: CLEANED, pnl: 1.5 }]);
    const err = await api.status().then(() => null, (e) => e);
    assert.equal(err.detail, `bad ${CLEANED}`);
    assert.equal(err.message, `HTTP 422 — bad ${CLEANED}`);
  } finally {
    for (const route of ['GET /logs', 'GET /trades', 'GET /status']) bot.off(route);
  }
});

// A bot whose answers never end, on loopback: the body of each answer is
// streamed until the page lets go of the connection.
function endlessBot() {
  const state = { open: new Set(), closed: [] };
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
    if (req.method === 'OPTIONS') return res.writeHead(204).end();
    const route = `${req.method} ${req.url}`;
    const fixed = {
      // Declares more than any bound at once: refused before a byte is read.
      'GET /config': () => res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '999999999999' }).flushHeaders(),
      // Just under the bound: still an answer.
      'GET /trades?limit=500': () => json(res, 200, ['x'.repeat(BODY_LIMIT - 100)]),
      'GET /logs?lines=2': () => json(res, 200, { available: true, path: '/l', lines: ['y'.repeat(8_000_000)], size: 8 }),
      'GET /logs?lines=3': () => json(res, 200, { available: true, path: '/l', lines: [HOSTILE], size: 1 }),
    }[route];
    if (fixed) return fixed();
    res.writeHead(route === 'POST /pause' ? 500 : 200, { 'Content-Type': 'application/json' });
    res.write('["');
    const chunk = 'z'.repeat(64 * 1024);
    let sent = 0;
    state.open.add(route);
    const pump = () => {
      while (!res.destroyed && res.write(chunk)) sent += chunk.length;
      if (!res.destroyed) res.once('drain', pump);
    };
    res.on('close', () => {
      state.open.delete(route);
      state.closed.push({ route, sent });
    });
    pump();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        state,
        close: () =>
          new Promise((r) => {
            server.close(r);
            server.closeAllConnections();
          }),
      }),
    ),
  );
}

test('in the browser, an answer that never ends is read up to its bound and let go', async () => {
  const endless = await endlessBot();
  const web = await serve({ '': WEBUI });
  const browser = await launch();
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${web.url}/js/api.js`);
    for (let round = 0; round < 2; round++) {
      const out = await page.evaluate(async (base) => {
        const { Api } = await import('/js/api.js');
        const api = new Api(base, 't');
        const outcome = (p) =>
          p.then(
            (v) => ({ length: JSON.stringify(v).length }),
            (e) => ({ name: e.name, status: e.status, detail: e.detail, message: e.message }),
          );
        return {
          status: await outcome(api.status()),
          logs: await outcome(api.logs(1)),
          failed: await outcome(api.pause()),
          declared: await outcome(api.config()),
          under: await outcome(api.trades()),
          bigLog: await outcome(api.logs(2)),
          hostile: (await api.logs(3)).lines,
        };
      }, endless.url);
      const sentence = (mb) => `The bot sent more than ${mb} MB in one answer, so the page stopped reading it.`;
      assert.deepEqual(out.status, { name: 'ApiError', status: 200, detail: sentence(4), message: `HTTP 200 — ${sentence(4)}` });
      assert.deepEqual(out.logs, { name: 'ApiError', status: 200, detail: sentence(16), message: `HTTP 200 — ${sentence(16)}` });
      assert.deepEqual(out.declared, { name: 'ApiError', status: 200, detail: sentence(4), message: `HTTP 200 — ${sentence(4)}` });
      // A failed answer is read for its reason only; past that its status text stands.
      assert.deepEqual(out.failed, {
        name: 'ApiError',
        status: 500,
        detail: 'Internal Server Error',
        message: 'HTTP 500 — Internal Server Error',
      });
      assert.equal(out.under.length, BODY_LIMIT - 100 + 4);
      assert.ok(out.bigLog.length > 8_000_000, 'a log tail over the general bound is read whole');
      assert.deepEqual(out.hostile, [CLEANED_LOG]);
      // The page let go of every endless answer: none is still being sent.
      await until('the endless answers closed by the page', () => endless.state.open.size === 0, WAIT_LIMIT, 50, () => [
        ...endless.state.open,
      ]);
    }
    const closed = endless.state.closed.map((c) => c.route).sort();
    assert.deepEqual(closed, ['GET /logs?lines=1', 'GET /logs?lines=1', 'GET /status', 'GET /status', 'POST /pause', 'POST /pause']);
  } finally {
    await browser.close();
    await web.close();
    await endless.close();
  }
});
