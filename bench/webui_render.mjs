// Prints how long the page takes to render the Trades view with 500 trades
// and the Dashboard with 500 trades and 50 positions, in headless Chromium:
// the median of repeated renders, each timed through a forced layout so the
// figure includes style and layout, not only building the markup.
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

const engine = await serve({ '': bot });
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
  const fmt = (x) => x.toFixed(2).padStart(7);
  console.log(`store: ${result.counts[0]} trades, ${result.counts[1]} positions; ${repeats} renders each (target < 16 ms)`);
  console.log(`Trades view (500 rows)                 median ${fmt(result.trades.median)} ms   max ${fmt(result.trades.max)} ms`);
  console.log(`Dashboard (500 trades, 50 positions)   median ${fmt(result.dashboard.median)} ms   max ${fmt(result.dashboard.max)} ms`);
} finally {
  await browser.close();
  await engine.close();
  await web.close();
}
