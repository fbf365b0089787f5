// A scripted stand-in for the engine's HTTP control API, plus a static file
// server for the page, on 127.0.0.1 and a free port. Tests set exact answers
// per route and read back every request the page made.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEBUI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../webui');
// The packaged QR encoder, which the build serves beside the page as js/vendor/qrcode.js.
export const QR_ENCODER = path.resolve(WEBUI, '../node_modules/qrcode-generator/dist/qrcode.mjs');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.md': 'text/markdown; charset=utf-8' };

export function sampleStatus(over = {}) {
  return {
    balance: 1234.5, paused: false, dry_run: true, trading_healthy: true, awaiting_strategy: false,
    uptime_seconds: 7200, account_value: 1500.25, bank: 0, open_positions: 2, max_positions: 8,
    position_value: 265.75, position_cost: 250, last_order_error: null, last_order_success_ts: null,
    win_rate: 0.71, ...over,
  };
}

export function sampleConfig(over = {}) {
  return { strategy: 'market_favorites', harvest_enabled: true, harvest_threshold: 1300, tp_pct: 0.25, ...over };
}

export function samplePositions() {
  return [
    {
      market_id: 'KXATPMATCH-25AUG08SINALC-SIN', question: 'Will Jannik Sinner win the Sinner vs Alcaraz : Cincinnati Final?',
      side: 'YES', entry_price: 0.86, current_price: 0.91, shares: 120, cost: 103.2, market_value: 109.2,
      unrealized_pnl: 6.0, age_seconds: 1800, price_age_seconds: 12,
    },
    {
      market_id: 'KXNBAGAME-25AUG08DENMIL-DEN', question: 'Denver vs Milwaukee Winner?', side: 'NO',
      entry_price: 0.88, current_price: 0.84, shares: 160, cost: 146.8, market_value: 156.55,
      unrealized_pnl: -2.25, age_seconds: 5400, price_age_seconds: 200,
    },
  ];
}

export function sampleTrades(count = 6, now = Date.now() / 1000) {
  const reasons = ['TP', 'SL', 'SETTLE_WIN', 'SETTLE_LOSS', 'AGE', 'MANUAL'];
  const series = ['KXATPMATCH', 'KXNBAGAME', 'KXEPLGAME', 'KXMLBGAME', 'KXNHLGAME', 'KXUFCFIGHT'];
  const out = [];
  for (let i = 0; i < count; i++) {
    const r = reasons[i % reasons.length];
    const win = r === 'TP' || r === 'SETTLE_WIN' || (r === 'MANUAL' && i % 2 === 0);
    out.push({
      market_id: `${series[i % series.length]}-25AUG${String(10 + (i % 18)).padStart(2, '0')}AAABBB-AAA`,
      question: `Will Team A${i} win the Team A${i} vs Team B${i} match?`,
      side: i % 3 ? 'YES' : 'NO',
      entry_price: 0.78 + (i % 20) / 100,
      close_price: win ? 0.99 : 0.6,
      close_reason: r,
      pnl: win ? 4 + (i % 5) : -(3 + (i % 7)),
      closed_ts: now - 600 * (i + 1),
    });
  }
  return out;
}

/** One scripted bot: default answers from `state`, exact overrides per "METHOD /path". */
export class FakeBot {
  constructor({ token = 'tok', state = {} } = {}) {
    this.token = token;
    this.state = {
      status: sampleStatus(),
      config: sampleConfig(),
      positions: samplePositions(),
      trades: sampleTrades(),
      logs: { available: true, path: '/data/paper-bot.log', lines: ['started', 'BUY KXATP at 0.86', 'WARN slow book', 'ERROR order failed'], size: 734003200 },
      // A key is stored, so the chrome never sends these bots to the credentials sheet.
      credentials: { configured: true, simulation_locked: false, paper_mode: false, api_key_id_masked: '1a2b…9f8e', backend_label: 'credentials.json on this computer' },
      ...state,
    };
    this.overrides = new Map();
    this.requests = [];
  }

  /** Replace the answer of one route; fn(req, res, body) writes the response itself. */
  on(route, fn) {
    this.overrides.set(route, fn);
  }

  off(route) {
    this.overrides.delete(route);
  }

  count(route) {
    return this.requests.filter((r) => r.route === route).length;
  }

  handle(req, res, pathname, search, body) {
    const route = `${req.method} ${pathname}`;
    this.requests.push({ route, search, auth: req.headers.authorization, type: req.headers['content-type'], body });
    const o = this.overrides.get(route);
    if (o) return o(req, res, body);
    if (req.headers.authorization !== `Bearer ${this.token}`) return json(res, 401, { detail: 'Unauthorized' });
    const s = this.state;
    switch (route) {
      case 'GET /status': return json(res, 200, s.status);
      case 'GET /config': return json(res, 200, s.config);
      case 'GET /positions': return json(res, 200, s.positions);
      case 'GET /trades': return json(res, 200, s.trades);
      case 'GET /logs': return json(res, 200, s.logs);
      case 'GET /credentials': return json(res, 200, s.credentials);
      case 'PATCH /config': Object.assign(s.config, JSON.parse(body || '{}')); return json(res, 200, s.config);
      case 'POST /pause': s.status.paused = true; return empty(res);
      case 'POST /resume': s.status.paused = false; return empty(res);
      case 'POST /scan-now': return empty(res);
      case 'POST /paper/deposit': {
        const amount = Number(new URLSearchParams(search).get('amount'));
        s.status.balance += amount;
        return json(res, 200, { balance: s.status.balance });
      }
      case 'POST /positions/close-all': {
        const n = s.positions.length;
        s.positions = [];
        s.status.open_positions = 0;
        return json(res, 200, { closed_count: n, failed_count: 0 });
      }
      default: {
        const m = pathname.match(/^\/positions\/(.+)\/close$/);
        if (req.method === 'POST' && m) {
          const id = decodeURIComponent(m[1]);
          s.positions = s.positions.filter((p) => p.market_id !== id);
          return empty(res);
        }
        return json(res, 404, { detail: 'Not Found' });
      }
    }
  }
}

export function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

export function empty(res, status = 204) {
  res.writeHead(status);
  res.end();
}

/**
 * Serves `mounts`: prefix → FakeBot (API), a folder (static files, with
 * "" meaning index.html) or {file} (that one file). The longest matching prefix wins. Answers CORS for
 * any origin, as the engine does for the page's loopback origins.
 */
// The servers `serve` has opened and not yet closed, so that a suite can
// close what a failed test left open.
const openServers = new Set();

/** The servers open now, to hand to `closeServersOpenedSince` after a test. */
export const serversOpen = () => new Set(openServers);

/** Closes every server opened after `before` (a `serversOpen` reading) that is still open. */
export async function closeServersOpenedSince(before) {
  await Promise.all([...openServers].filter((s) => !before.has(s)).map((s) => s.close()));
}

export async function serve(mounts) {
  const entries = Object.entries(mounts).sort((a, b) => b[0].length - a[0].length);
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PATCH, DELETE, OPTIONS');
    if (req.method === 'OPTIONS') return empty(res);
    const url = new URL(req.url, 'http://x');
    const hit = entries.find(([p]) => url.pathname === p || url.pathname.startsWith(p + '/') || p === '');
    if (!hit) return json(res, 404, { detail: 'Not Found' });
    const [prefix, target] = hit;
    const rest = url.pathname.slice(prefix.length) || '/';
    if (typeof target === 'string') return serveFile(res, target, rest);
    if (typeof target.file === 'string') return serveOne(res, target.file);
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => target.handle(req, res, rest, url.search, body));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const handle = {
    port,
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((r) => {
        openServers.delete(handle);
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
  };
  openServers.add(handle);
  return handle;
}

function serveFile(res, root, rel) {
  const clean = path.normalize(decodeURIComponent(rel)).replace(/^(\.\.[/\\])+/, '');
  let file = path.join(root, clean);
  if (!file.startsWith(root)) return json(res, 403, { detail: 'Forbidden' });
  if (clean === '/' || clean === '' || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
  fs.createReadStream(file).pipe(res);
}

function serveOne(res, file) {
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'text/javascript', 'Cache-Control': 'no-store' });
  fs.createReadStream(file).pipe(res);
}

/** A port that refuses connections: bound once, then closed. */
export async function refusedPort() {
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}
