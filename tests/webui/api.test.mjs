// The engine client against a scripted engine on loopback: every failure
// becomes an ApiError with the right status and detail.

import test from 'node:test';
import assert from 'node:assert/strict';
import { Api, ApiError } from '../../webui/js/api.js';
import { serve, FakeBot, json, empty, refusedPort } from './fake_engine.mjs';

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
