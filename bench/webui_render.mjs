// Prints how long the page takes to render, in headless Chromium and in the
// real window (WebKitGTK, the application itself driven through WebDriver
// under a private Xvfb):
//
//   - the first render of Trades (500 trades) and of the Dashboard (500
//     trades, 50 positions), into an empty section: what one task shows,
//     and (for information) until the tasks after it have added every row;
//   - a poll that brings exactly what is already on screen;
//   - a poll that brings one new trade (the oldest of the 500 drops out);
//   - the Controls view with every group open on an engine with 12 sport
//     categories: its first render and a poll that changes nothing.
//
// A poll is the store's own refresh with the answers already in memory (a
// stand-in client hands out fresh copies, as a real answer would be), so the
// figure is the page's work from the answers to a painted page: store,
// chrome and view, through a forced style and layout. Medians, means and
// maxima of `repeats` runs each, after five unmeasured ones. WebKit's clock
// moves in whole milliseconds: there the mean (over every run) is the finer
// figure, and the one the targets are judged on.
//
// In Chromium every series starts from a collected heap. The series run
// back to back, so without it the collector's work on what one series left
// (a table of 500 rows built anew in every run) lands in the short steps of
// the next one, more or less of it from run to run, and the figure of a
// 1 ms poll says more about the series before it than about the poll. In
// use a poll comes after seconds of idle, in which that work is done.
//
//   node bench/webui_render.mjs [repeats] [--engine chromium|webkit|both] [--shell build/velmarin]

import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

import { serve, FakeBot, WEBUI, sampleStatus, sampleConfig, sampleTrades, samplePositions } from '../tests/webui/fake_engine.mjs';
import { openPage, until } from '../tests/webui/browser.mjs';
import { launchChromium } from '../tests/chromium.mjs';
import { PAGE_UP, launchShell } from '../tests/desktop/webdriver.mjs';
import { startDisplay } from '../tests/desktop/sandbox.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const repeats = Number(process.argv[2]) || 60;
const engine = opt('engine', 'both');
const shell = opt('shell', path.join(process.env.VELMARIN_BUILD_DIR || path.join(root, 'build'), 'velmarin'));

const base = samplePositions();
const SPORTS = ['tennis', 'basketball', 'hockey', 'football', 'baseball', 'soccer', 'cricket', 'combat', 'golf', 'rugby', 'esports', 'motorsport'];
const data = {
  controlsConfig: {
    ...sampleConfig(),
    strategy: 'market_favorites', agnostic_min_entry_price: 0.85, agnostic_max_entry_price: 0.93, agnostic_hold_minutes: 10,
    agnostic_categories: ['tennis', 'soccer'], sl_pct: 0.35, liquidity_gate_enabled: true, harvest_enabled: true,
    agnostic_hold_overrides: { soccer: 4 }, agnostic_progress_overrides: { tennis: 0.5 },
    sport_categories: SPORTS,
    sport_category_labels: Object.fromEntries(SPORTS.map((k) => [k, k[0].toUpperCase() + k.slice(1)])),
    progress_capable_categories: SPORTS.slice(0, 8),
    sports_available: ['nba', 'nhl', 'mlb'],
  },
  status: sampleStatus({ dry_run: false, open_positions: 50 }),
  config: sampleConfig(),
  trades: sampleTrades(500),
  positions: Array.from({ length: 50 }, (_, i) => ({ ...base[i % 2], market_id: `${base[i % 2].market_id}-${i}` })),
};

/**
 * Runs inside the page (both engines). The first call takes over the
 * store's client; each call times the cases of one part ('trades',
 * 'dashboard' or 'controls') and answers their figures. The parts are
 * separate calls so that no single call runs for minutes on a slow machine.
 */
async function inPage({ data, repeats, part }) {
  const { store } = await import('/js/state.js');
  const app = await import('/js/app.js');
  const WARMUP = 5;
  const copy = (v) => JSON.parse(JSON.stringify(v));
  if (!window.__bench) {
    store.stop();
    const bench = { answers: data, next: null, seq: 0 };
    bench.prepare = () => {
      bench.next = copy(bench.answers);
    };
    bench.prepare();
    store.api = {
      baseUrl: store.api.baseUrl,
      token: '',
      status: async () => bench.next.status,
      config: async () => bench.next.config,
      trades: async () => bench.next.trades,
      positions: async () => bench.next.positions,
      // A live bot with its key: the page goes on to paint its views.
      request: async (route) => {
        if (route === '/credentials') return { configured: true, simulation_locked: false, paper_mode: false, api_key_id_masked: 'ab…cd', backend_label: '' };
        throw new Error(`${route} is not part of the benchmark`);
      },
    };
    store.setMode('live');
    const { refreshStatus } = await import('/js/views/setup.js');
    await refreshStatus();
    await store.refresh();
    window.__bench = bench;
  }
  const bench = window.__bench;
  const prepare = bench.prepare;

  const settle = () => void document.body.offsetHeight;
  const summary = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const mean = s.reduce((t, x) => t + x, 0) / s.length;
    return { median: s[Math.floor(s.length / 2)], mean, max: s[s.length - 1] };
  };
  async function series(before, step) {
    // Chromium's collector, when the benchmark started it with one to call.
    if (typeof globalThis.gc === 'function') globalThis.gc();
    const out = [];
    for (let i = 0; i < repeats + WARMUP; i++) {
      before(i);
      settle();
      const t0 = performance.now();
      await step();
      settle();
      const ms = performance.now() - t0;
      if (i >= WARMUP) out.push(ms);
    }
    return summary(out);
  }
  const poll = () => store.refresh();
  const newTrade = () => {
    const seq = ++bench.seq;
    const t = { ...data.trades[seq % data.trades.length] };
    t.question = `Will Team N${seq} win the Team N${seq} vs Team M${seq} match?`;
    t.market_id = `KXNBAGAME-26JAN${seq}NNNMMM-NNN`;
    t.closed_ts = Date.now() / 1000 - 1;
    if ('id' in t) t.id = 100000 + seq;
    return t;
  };

  const result = { counts: [store.trades.length, store.positions.length] };
  // The smallest step the clock shows, so coarse figures can be read as such.
  let a = performance.now();
  let b = a;
  while (b === a) b = performance.now();
  result.resolution = b - a;

  if (part === 'controls') {
    // Every group open, 12 sports.
    bench.answers = { ...data, config: data.controlsConfig };
    prepare();
    await poll();
    app.switchView('controls');
    const el = document.getElementById('view-controls');
    if (!el.querySelector('[data-num="stale_scan_seconds"]')) el.querySelector('[data-group="rare"]').click();
    const r = {};
    r.first = await series(() => el.replaceChildren(), async () => app.paint());
    r.same = await series(prepare, poll);
    r.rows = el.querySelectorAll('.ctl').length;
    r.sports = el.querySelectorAll('[data-cat]').length - 1;
    result.controls = r;
    return result;
  }

  const view = part;
  app.switchView(view);
  bench.answers = data;
  prepare();
  await poll();
  const el = document.getElementById('view-' + view);
  const r = {};
  r.first = await series(
    () => el.replaceChildren(),
    async () => app.paint(),
  );
  // The same, until the last row is in: a fresh table shows what a screen
  // holds at once and adds the rest in the following tasks.
  const rows = view === 'trades' ? data.trades.length : data.positions.length + 12;
  const { nextTask } = await import('/js/patch.js');
  const task = () => new Promise((resolve) => nextTask(resolve));
  r.complete = await series(
    () => el.replaceChildren(),
    async () => {
      app.paint();
      for (let spins = 0; el.querySelectorAll('tbody tr').length < rows; spins++) {
        if (spins > 10000) throw new Error(`${view}: ${el.querySelectorAll('tbody tr').length} of ${rows} rows after 10000 tasks`);
        await task();
      }
    },
  );
  r.same = await series(prepare, poll);
  r.newTrade = await series(
    () => {
      bench.answers = { ...bench.answers, trades: [newTrade(), ...bench.answers.trades.slice(0, data.trades.length - 1)] };
      prepare();
    },
    poll,
  );
  r.rows = el.querySelectorAll('tbody tr').length;
  result[view] = r;
  return result;
}

const PARTS = ['trades', 'dashboard', 'controls'];

/** The figures of every part, from `run(part)` answering inPage's result for it. */
async function allParts(run) {
  const result = {};
  for (const part of PARTS) Object.assign(result, await run(part));
  return result;
}

async function chromiumRun() {
  const bot = new FakeBot({ token: 'bench' });
  Object.assign(bot.state, JSON.parse(JSON.stringify(data)));
  const api = await serve({ '': bot });
  const web = await serve({ '': WEBUI });
  const browser = await launchChromium({ args: ['--js-flags=--expose-gc'] });
  try {
    const page = await openPage(browser, {
      storage: {
        'vq.settings': { livePort: api.port, simPort: api.port, token: 'bench', refreshSeconds: 3600 },
        'vq.tradingMode': 'live',
      },
    });
    await page.goto(web.url + '/');
    await until(page, () => document.querySelectorAll('#view-dashboard tbody tr').length >= 50, null, { what: 'dashboard rows' });
    return await allParts((part) => page.evaluate(inPage, { data, repeats, part }));
  } finally {
    await browser.close();
    await api.close();
    await web.close();
  }
}

async function webkitRun() {
  if (!fs.existsSync(shell)) throw new Error(`no application at ${shell} (build it first)`);
  const display = await startDisplay({ windowManager: false });
  let app;
  try {
    app = await launchShell({ shell, env: display.env });
    await app.timeouts(600000);
    // The application starts its engine; the page has booted once it is connected.
    await app.waitFor(PAGE_UP, { timeout: 120000, interval: 200 });
    return await allParts(async (part) => {
      const out = await app.evaluate(`(${inPage.toString()})(${JSON.stringify({ data, repeats, part })})`);
      if (!out.ok) throw new Error(`${part}: ${out.error}`);
      return out.value;
    });
  } finally {
    await app?.close();
    await display.stop();
  }
}

const CASES = [
  ['first', 'first render', 8],
  ['complete', '  … all rows in', null],
  ['same', 'poll, no change', 1],
  ['newTrade', 'poll, one new trade', 3],
];
const VIEWS = [
  ['trades', 'Trades (500 trades)'],
  ['dashboard', 'Dashboard (500 trades, 50 positions)'],
];

function print(name, r) {
  const fmt = (x) => x.toFixed(2).padStart(7);
  // On a clock of whole milliseconds a median says little below a few
  // milliseconds: there the target is judged on the mean.
  const coarse = r.resolution >= 0.5;
  const verdict = (m, target) => ((coarse ? m.mean : m.median) < target && m.max < 16 ? 'met' : 'MISSED');
  console.log(`\n${name}: store ${r.counts[0]} trades, ${r.counts[1]} positions; ${repeats} runs per line; clock step ${r.resolution.toFixed(3)} ms`);
  console.log(`${'view'.padEnd(38)}${'case'.padEnd(22)}${'median'.padStart(10)}${'mean'.padStart(11)}${'max'.padStart(11)}   target (${coarse ? 'mean' : 'median'}; max < 16 ms)`);
  for (const [key, label] of VIEWS) {
    for (const [c, what, target] of CASES) {
      const m = r[key][c];
      const ok = target == null ? '(several tasks; no target)' : `< ${target} ms: ${verdict(m, target)}`;
      console.log(`${label.padEnd(38)}${what.padEnd(22)}${fmt(m.median)} ms${fmt(m.mean)} ms${fmt(m.max)} ms   ${ok}`);
    }
  }
  const c = r.controls;
  const label = `Controls (all open, ${c.sports} sports)`;
  for (const [key, what, target] of [['first', 'first render', 16], ['same', 'poll, no change', 1]]) {
    const m = c[key];
    const ok = `< ${target} ms: ${verdict(m, target)}`;
    console.log(`${label.padEnd(38)}${what.padEnd(22)}${fmt(m.median)} ms${fmt(m.mean)} ms${fmt(m.max)} ms   ${ok}`);
  }
}

const runs = [];
if (engine === 'both' || engine === 'chromium') runs.push(['headless Chromium', chromiumRun]);
if (engine === 'both' || engine === 'webkit') runs.push(['WebKitGTK window', webkitRun]);
let failed = false;
for (const [name, run] of runs) {
  try {
    print(name, await run());
  } catch (e) {
    failed = true;
    console.log(`\n${name}: could not measure: ${e.message}${e.cause ? ` (${e.cause.message || e.cause})` : ""}`);
  }
}
process.exitCode = failed ? 1 : 0;
