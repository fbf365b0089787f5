// Prints how long the page takes to render the Trades view with 500 trades,
// the Dashboard with 500 trades and 50 positions, and the Controls view with
// every group open on an engine with 12 sport categories, in headless
// Chromium: the median of repeated renders, each timed through a forced
// layout so the figure includes style and layout, not only building the
// markup. Controls is timed drawn from nothing (its section emptied first)
// and again when a poll brings the same data.
//
//   node bench/webui_render.mjs [repeats]

import { serve, FakeBot, WEBUI, sampleStatus, sampleTrades, samplePositions } from '../tests/webui/fake_engine.mjs';
import { launch, openPage, until } from '../tests/webui/browser.mjs';

const repeats = Number(process.argv[2]) || 60;
const bot = new FakeBot({ token: 'bench' });
bot.state.status = sampleStatus({ dry_run: false, open_positions: 50 });
bot.state.trades = sampleTrades(500);
const base = samplePositions();
bot.state.positions = Array.from({ length: 50 }, (_, i) => ({ ...base[i % 2], market_id: `${base[i % 2].market_id}-${i}` }));

const SPORTS = ['tennis', 'basketball', 'hockey', 'football', 'baseball', 'soccer', 'cricket', 'combat', 'golf', 'rugby', 'esports', 'motorsport'];
const sim = new FakeBot({ token: 'bench' });
sim.state.status = sampleStatus({ open_positions: 0 });
sim.state.positions = [];
sim.state.config = {
  strategy: 'market_favorites', agnostic_min_entry_price: 0.85, agnostic_max_entry_price: 0.93, agnostic_hold_minutes: 10,
  agnostic_categories: ['tennis', 'soccer'], sl_pct: 0.35, liquidity_gate_enabled: true, harvest_enabled: true,
  agnostic_hold_overrides: { soccer: 4 }, agnostic_progress_overrides: { tennis: 0.5 },
  sport_categories: SPORTS,
  sport_category_labels: Object.fromEntries(SPORTS.map((k) => [k, k[0].toUpperCase() + k.slice(1)])),
  progress_capable_categories: SPORTS.slice(0, 8),
  sports_available: ['nba', 'nhl', 'mlb'],
};

const engine = await serve({ '': bot });
const simEngine = await serve({ '': sim });
const web = await serve({ '': WEBUI });
const browser = await launch();
try {
  const page = await openPage(browser, {
    storage: { 'vq.settings': { livePort: engine.port, simPort: engine.port, token: 'bench', refreshSeconds: 3600 }, 'vq.tradingMode': 'live' },
  });
  await page.goto(web.url + '/');
  await until(page, () => document.querySelectorAll('#view-dashboard tbody tr').length >= 50, null, { what: 'dashboard rows' });
  const result = await page.evaluate(async (n) => {
    const { store } = await import('/js/state.js');
    const { renderTrades } = await import('/js/views/trades.js');
    const { renderDashboard } = await import('/js/views/dashboard.js');
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    const time = (el, render) => {
      const out = [];
      for (let i = 0; i < n + 5; i++) {
        const t0 = performance.now();
        render(el);
        void el.offsetHeight; // force style and layout
        if (i >= 5) out.push(performance.now() - t0);
      }
      return { median: median(out), max: Math.max(...out) };
    };
    document.querySelectorAll('.view').forEach((s) => s.classList.add('hidden'));
    const trades = document.getElementById('view-trades');
    trades.classList.remove('hidden');
    const t = time(trades, renderTrades);
    trades.classList.add('hidden');
    const dash = document.getElementById('view-dashboard');
    dash.classList.remove('hidden');
    const d = time(dash, renderDashboard);
    return { trades: t, dashboard: d, rows: trades.querySelectorAll('tbody tr').length, counts: [store.trades.length, store.positions.length] };
  }, repeats);

  // The Controls view on the simulation bot, every group open.
  await page.evaluate(async (port) => {
    const { store } = await import('/js/state.js');
    store.saveSettings({ simPort: port });
  }, simEngine.port);
  await page.click('.mode-btn[data-mode="paper"]');
  await page.click('.nav-item[data-view="controls"]');
  await until(page, () => document.querySelectorAll('#view-controls [data-cat]').length === 13, null, { what: 'the sport chips' });
  await page.click('#view-controls [data-group="rare"]');
  await until(page, () => document.querySelector('#view-controls [data-num="stale_scan_seconds"]'), null, { what: 'every group open' });
  const controls = await page.evaluate(async (n) => {
    const { renderControls } = await import('/js/views/controls.js');
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    const el = document.getElementById('view-controls');
    const time = (fresh) => {
      const out = [];
      for (let i = 0; i < n + 5; i++) {
        const t0 = performance.now();
        if (fresh) el.replaceChildren();
        renderControls(el);
        void el.offsetHeight; // force style and layout
        if (i >= 5) out.push(performance.now() - t0);
      }
      return { median: median(out), max: Math.max(...out) };
    };
    const drawn = time(true);
    const same = time(false);
    return { drawn, same, rows: el.querySelectorAll('.ctl').length, chips: el.querySelectorAll('[data-cat]').length };
  }, repeats);
  const fmt = (x) => x.toFixed(2).padStart(7);
  console.log(`store: ${result.counts[0]} trades, ${result.counts[1]} positions; ${repeats} renders each (target < 16 ms)`);
  console.log(`Trades view (500 rows)                 median ${fmt(result.trades.median)} ms   max ${fmt(result.trades.max)} ms`);
  console.log(`Dashboard (500 trades, 50 positions)   median ${fmt(result.dashboard.median)} ms   max ${fmt(result.dashboard.max)} ms`);
  console.log(`Controls (all groups open, ${controls.chips - 1} sports, ${controls.rows} rows)`);
  console.log(`  drawn from nothing                     median ${fmt(controls.drawn.median)} ms   max ${fmt(controls.drawn.max)} ms`);
  console.log(`  a poll with the same data              median ${fmt(controls.same.median)} ms   max ${fmt(controls.same.max)} ms`);
} finally {
  await browser.close();
  await engine.close();
  await simEngine.close();
  await web.close();
}
