// The page renders in proportion to what changed: a poll that brings the same
// answers touches no node of the visible view or the sidebar, one new trade
// adds exactly one row, one changed position changes only its row, and after
// any sequence of polls, filters and ranges every view shows exactly what a
// render into an empty section shows.

import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, FakeBot, sampleStatus, sampleTrades, samplePositions } from './fake_engine.mjs';
import { pageSuite, openPage, fakeBridge, until, endPage } from './browser.mjs';
import { serverBridge } from './server_bridge.mjs';
import { WAIT_LIMIT, until as waitFor } from '../wait.mjs';

const suite = pageSuite();

const manyPositions = (count) => {
  const base = samplePositions();
  return Array.from({ length: count }, (_, i) => ({ ...base[i % 2], market_id: `${base[i % 2].market_id}-${i}` }));
};

/**
 * The page puts the rest of a long render into later tasks of their own,
 * each through a MessageChannel; this counts those still to run in
 * window.__laterTasks, so a test knows when a render has finished.
 */
function countLaterTasks() {
  const Real = window.MessageChannel;
  const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
  window.__laterTasks = 0;
  window.MessageChannel = function MessageChannel() {
    const channel = new Real();
    const { port1, port2 } = channel;
    const post = port2.postMessage.bind(port2);
    port2.postMessage = (...args) => {
      window.__laterTasks++;
      post(...args);
    };
    Object.defineProperty(port1, 'onmessage', {
      get: () => onmessage.get.call(port1),
      set: (fn) => {
        onmessage.set.call(port1, (e) => {
          try {
            fn(e);
          } finally {
            window.__laterTasks--;
          }
        });
      },
    });
    return channel;
  };
}

async function botPage({ trades = 120, positions = 6, mode = 'live' } = {}) {
  const bot = new FakeBot({ token: 'tk' });
  bot.state.status = sampleStatus({ dry_run: mode === 'paper', open_positions: positions });
  bot.state.trades = sampleTrades(trades);
  bot.state.positions = manyPositions(positions);
  const B = await serve({ '': bot });
  const page = await openPage(suite.browser, {
    storage: {
      'vq.settings': { livePort: B.port, simPort: B.port, token: 'tk', refreshSeconds: 3600 },
      'vq.tradingMode': mode,
    },
    init: [[countLaterTasks]],
  });
  await page.goto(suite.web.url + '/');
  await until(page, () => document.querySelectorAll('#view-dashboard .stat').length === 4, null, { what: 'dashboard' });
  // The page's helpers: one poll, waiting for it; a mutation log of the
  // application's DOM; the markup a render into an empty section gives.
  await page.evaluate((limit) => {
    window.__poll = async () => {
      const { store } = await import('/js/state.js');
      await store.refresh();
    };
    window.__watch = () => {
      const log = [];
      const mo = new MutationObserver((records) => log.push(...records));
      mo.observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true, characterData: true });
      return () => {
        log.push(...mo.takeRecords());
        mo.disconnect();
        return log;
      };
    };
    // A render may go on in later tasks; it has settled once none is left to run.
    window.__settle = async () => {
      const end = Date.now() + limit;
      while (window.__laterTasks > 0) {
        if (Date.now() > end) throw new Error(`timed out after ${limit} ms waiting for the render's later tasks; ${window.__laterTasks} left`);
        await new Promise((r) => setTimeout(r, 5));
      }
    };
    // Drawings differ only by their gradient ids and the size they were drawn at;
    // the Trades table is cut into blocks that read as one table, wherever
    // the cuts fall.
    window.__noSvg = (html) => html
      .replace(/<svg[\s\S]*?<\/svg>/g, '<svg/>')
      .replace(/<\/tbody><\/table><\/div><div class="tbl-block"><table class="tbl tbl-fixed"><colgroup>[\s\S]*?<\/colgroup><tbody>/g, '');
    window.__fresh = async (key) => {
      const name = 'render' + key[0].toUpperCase() + key.slice(1);
      const render = (await import(`/js/views/${key}.js`))[name];
      const el = document.createElement('section');
      el.className = 'view';
      document.getElementById('view-' + key).after(el);
      render(el);
      await window.__settle();
      const html = el.innerHTML;
      el.remove();
      return window.__noSvg(html);
    };
    window.__shown = (key) => window.__noSvg(document.getElementById('view-' + key).innerHTML);
  }, WAIT_LIMIT);
  return { bot, page, close: async () => { await page.context().close(); await B.close(); } };
}

const view = async (page, key) => {
  await page.click(`.nav-item[data-view="${key}"]`);
  await page.evaluate(() => window.__settle());
};

/** Runs one poll under the mutation log; answers the records as [target description, type]. */
async function pollWatched(page) {
  return page.evaluate(async () => {
    const stop = window.__watch();
    await window.__poll();
    await window.__settle();
    return stop().map((r) => [
      `${r.target.nodeName}${r.target.id ? '#' + r.target.id : ''}${r.target.closest?.('svg') ? ' (in the chart)' : ''}`,
      r.type,
    ]);
  });
}

test('Trades: an identical poll touches nothing; one new trade adds one row and keeps the others', async () => {
  const { bot, page, close } = await botPage({ trades: 120 });
  await view(page, 'trades');
  await until(page, () => document.querySelectorAll('#view-trades tbody tr').length === 120, null, { what: 'all rows' });
  await page.evaluate(() => { window.__rows = [...document.querySelectorAll('#view-trades tbody tr')]; });

  // The user has scrolled down and selected a market's name.
  await page.evaluate(() => {
    const el = document.getElementById('view-trades');
    el.scrollTop = 900;
    const range = document.createRange();
    range.selectNodeContents(window.__rows[30].children[1]);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    window.__picked = { scroll: el.scrollTop, text: getSelection().toString(), node: getSelection().anchorNode };
  });
  assert.deepEqual(await pollWatched(page), [], 'an identical poll changes no node of the view or the sidebar');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#view-trades tbody tr')].every((tr, i) => tr === window.__rows[i])), true);
  assert.deepEqual(
    await page.evaluate(() => {
      const el = document.getElementById('view-trades');
      return [el.scrollTop === window.__picked.scroll, getSelection().toString() === window.__picked.text, getSelection().anchorNode === window.__picked.node, window.__picked.scroll > 0];
    }),
    [true, true, true, true],
    'scroll and selection stay',
  );

  // One new trade, newest first; the engine's list keeps its length, so the oldest drops out.
  const fresh = { ...bot.state.trades[3], market_id: 'KXNHLGAME-26JAN01NEWOLD-NEW', question: 'Will Newtown win the Newtown vs Oldham match?', closed_ts: Date.now() / 1000 - 5 };
  bot.state.trades = [fresh, ...bot.state.trades.slice(0, 119)];
  await page.evaluate(() => window.__poll());
  await page.evaluate(() => window.__settle());
  const after = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('#view-trades tbody tr')];
    const before = new Set(window.__rows);
    return {
      count: rows.length,
      added: rows.filter((tr) => !before.has(tr)).map((tr) => rows.indexOf(tr)),
      gone: window.__rows.filter((tr) => !rows.includes(tr)).map((tr) => window.__rows.indexOf(tr)),
      shifted: rows.slice(1).every((tr, i) => tr === window.__rows[i]),
      first: rows[0].children[1].textContent,
    };
  });
  assert.deepEqual(after, { count: 120, added: [0], gone: [119], shifted: true, first: 'Newtown vs Oldham · on Oldham' });
  assert.equal(await page.evaluate(() => window.__shown('trades')), await page.evaluate(() => window.__fresh('trades')));

  // Many polls later, one to three new trades each and the oldest dropping
  // out: every poll builds only the new rows, and the table still reads as a
  // full render of the list.
  for (let round = 0; round < 40; round++) {
    const count = 1 + (round % 3);
    const news = Array.from({ length: count }, (_, i) => ({
      ...bot.state.trades[(round + i) % 50], market_id: `KXNBAGAME-26FEB${round}X${i}-X`, closed_ts: Date.now() / 1000 - 1,
    }));
    bot.state.trades = [...news, ...bot.state.trades.slice(0, 120 - count)];
    await page.evaluate(() => { window.__rows = [...document.querySelectorAll('#view-trades tbody tr')]; });
    await page.evaluate(async () => { await window.__poll(); await window.__settle(); });
    const got = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#view-trades tbody tr')];
      const before = new Set(window.__rows);
      const blocks = [...document.querySelectorAll('#view-trades .tbl-block')];
      return {
        added: rows.filter((tr) => !before.has(tr)).map((tr) => rows.indexOf(tr)),
        heads: blocks.map((b) => !!b.querySelector('thead')).lastIndexOf(true),
        emptyBlocks: blocks.filter((b) => !b.querySelector('tbody tr')).length,
      };
    });
    assert.deepEqual(got, { added: Array.from({ length: count }, (_, i) => i), heads: 0, emptyBlocks: 0 }, `round ${round}`);
    assert.equal(await page.evaluate(() => window.__shown('trades')), await page.evaluate(() => window.__fresh('trades')), `round ${round}`);
  }

  // Filters show what a full render shows, and going back to All keeps the rows that stayed.
  for (const key of ['wins', 'sl', 'losses', 'all']) {
    await page.click(`[data-filter="${key}"]`);
    await page.evaluate(() => window.__settle());
    assert.equal(await page.evaluate(() => window.__shown('trades')), await page.evaluate(() => window.__fresh('trades')), key);
  }
  await endPage(page, close);
});

test('Dashboard, Positions and Diagnosis: identical polls touch nothing; a changed position changes its row only', async () => {
  const { bot, page, close } = await botPage({ trades: 40, positions: 30 });
  await page.evaluate(() => window.__settle());
  await page.evaluate(() => { window.__svg = document.querySelector('#equity-chart svg'); });
  // With open positions the curve ends at the present moment, so its last
  // point moves with the clock: the chart may redraw in place, nothing else changes.
  const outside = (muts) => muts.filter(([target]) => !target.includes('(in the chart)'));
  assert.deepEqual(outside(await pollWatched(page)), [], 'dashboard and sidebar untouched');
  assert.equal(await page.evaluate(() => document.querySelector('#equity-chart svg') === window.__svg), true, 'the chart is not rebuilt');

  await view(page, 'positions');
  await page.evaluate(() => {
    window.__rows = [...document.querySelectorAll('#view-positions tbody tr')];
    window.__card = document.querySelector('#view-positions .card');
  });
  assert.equal(await page.evaluate(() => window.__rows.length), 30);
  assert.deepEqual(await pollWatched(page), [], 'positions untouched');

  // One position's price moves: only cells of its row are replaced.
  bot.state.positions[7] = { ...bot.state.positions[7], current_price: 0.97, market_value: 116.4, unrealized_pnl: 13.2 };
  const changed = await page.evaluate(async () => {
    const stop = window.__watch();
    await window.__poll();
    const muts = stop();
    const rows = [...document.querySelectorAll('#view-positions tbody tr')];
    return {
      sameRows: rows.length === window.__rows.length && rows.every((tr, i) => tr === window.__rows[i]),
      targets: [...new Set(muts.map((m) => {
        const row = m.target.closest('#view-positions tbody tr');
        return row ? `row ${rows.indexOf(row)}` : m.target.id || m.target.className;
      }))].sort(),
      sameCard: document.querySelector('#view-positions .card') === window.__card,
      cells: [...rows[7].children].map((td) => td.textContent).slice(3, 8),
    };
  });
  assert.equal(changed.sameRows, true, 'every row is the same node');
  assert.equal(changed.sameCard, true);
  // Its row's cells, and the totals above the table (a child of the section).
  assert.deepEqual(changed.targets, ['row 7', 'view-positions']);
  assert.deepEqual(changed.cells, ['97%', '160', '$146.80', '$116.40', '+$13.20']);
  assert.equal(await page.evaluate(() => window.__shown('positions')), await page.evaluate(() => window.__fresh('positions')));

  await view(page, 'diagnosis');
  assert.deepEqual(await pollWatched(page), [], 'diagnosis untouched');
  bot.state.trades = [{ ...bot.state.trades[1], market_id: 'KXUFCFIGHT-26JAN02AAABBB-AAA', closed_ts: Date.now() / 1000 - 3 }, ...bot.state.trades];
  await page.evaluate(() => window.__poll());
  assert.equal(await page.evaluate(() => window.__shown('diagnosis')), await page.evaluate(() => window.__fresh('diagnosis')));
  for (const key of ['1d', '1w', 'all']) {
    await page.click(`[data-drange="${key}"]`);
    assert.equal(await page.evaluate(() => window.__shown('diagnosis')), await page.evaluate(() => window.__fresh('diagnosis')), key);
  }

  // Back on the Dashboard after all of it: the same as a full render, both layouts.
  await view(page, 'dashboard');
  assert.equal(await page.evaluate(() => window.__shown('dashboard')), await page.evaluate(() => window.__fresh('dashboard')));
  await page.click('.range-pills [data-range="1w"]');
  assert.equal(await page.evaluate(() => window.__shown('dashboard')), await page.evaluate(() => window.__fresh('dashboard')));
  bot.state.positions = [];
  bot.state.status.open_positions = 0;
  await page.evaluate(() => window.__poll());
  assert.equal(await page.evaluate(() => window.__shown('dashboard')), await page.evaluate(() => window.__fresh('dashboard')));
  assert.deepEqual(await pollWatched(page), [], 'without open positions not even the chart moves');
  await page.click('.mode-btn[data-mode="paper"]');
  await until(page, () => document.getElementById('add-amount'), null, { what: 'simulation layout' });
  await page.evaluate(() => window.__poll());
  assert.equal(await page.evaluate(() => window.__shown('dashboard')), await page.evaluate(() => window.__fresh('dashboard')));
  await endPage(page, close);
});

test('Logs: a poll keeps the lines it still shows, so a selection and what is in view survive it', async () => {
  const { bot, page, close } = await botPage({ trades: 6 });
  const line = (i) => `2026-01-08 12:${String(i % 60).padStart(2, '0')} scan ${i}: ${i % 7 ? 'BUY KXATP at 0.86' : 'WARN slow book'}`;
  const tail = (from) => ({ available: true, path: '/data/bot.log', lines: Array.from({ length: 400 }, (_, i) => line(from + i)), size: 5e6 });
  bot.state.logs = tail(0);
  await view(page, 'logs');
  await until(page, () => document.getElementById('log-meta').textContent === '400 lines · 5 MB on disk', null, { what: '400 log lines' });
  // The view polls on its own every 3 s.
  const nextPoll = async () => {
    const n = bot.count('GET /logs');
    await waitFor('the next log poll', () => bot.count('GET /logs') > n, WAIT_LIMIT, 50);
  };

  // Auto-scroll off; the user has scrolled up to line 200 and selected it and part of the next.
  await page.click('#log-auto');
  const picked = await page.evaluate(() => {
    const body = document.getElementById('log-body');
    window.__lines = [...body.children];
    const first = window.__lines[200];
    body.scrollTop = first.offsetTop - body.offsetTop - 40;
    const range = document.createRange();
    range.setStart(first.firstChild, 0);
    range.setEnd(window.__lines[201].firstChild, 12);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return { text: getSelection().toString(), top: first.getBoundingClientRect().top };
  });
  assert.equal(picked.text, `${line(200)}\n${line(201).slice(0, 12)}`);

  // An identical answer touches no node of the log.
  await page.evaluate(() => {
    window.__stopWatch = window.__watch();
  });
  await nextPoll();
  await nextPoll();
  const touched = await page.evaluate(() => window.__stopWatch().filter((r) => r.target.closest?.('#log-body')).length);
  assert.equal(touched, 0, 'an identical poll changes no node of the log');

  // Three lines written: three leave the top, three come at the end.
  bot.state.logs = tail(3);
  await nextPoll();
  await until(page, (want) => document.getElementById('log-body').lastElementChild?.textContent === want, line(402) + '\n', { what: 'the new lines' });
  const after = await page.evaluate(() => {
    const now = [...document.getElementById('log-body').children];
    return {
      count: now.length,
      kept: now.slice(0, 397).every((el, i) => el === window.__lines[i + 3]),
      gone: window.__lines.slice(0, 3).some((el) => el.isConnected),
      selection: getSelection().toString(),
      top: window.__lines[200].getBoundingClientRect().top,
    };
  });
  assert.deepEqual(
    // Where the view moves by a part of a pixel, the scroll position cannot follow it exactly.
    { ...after, top: Math.abs(after.top - picked.top) < 2 },
    { count: 400, kept: true, gone: false, selection: picked.text, top: true },
    'the lines still shown are the same elements, the selection holds and the selected line stays where it was',
  );

  // Auto-scroll on: every poll shows the end of the log, with nothing new too.
  await page.click('#log-auto');
  await page.evaluate(() => {
    document.getElementById('log-body').scrollTop = 0;
  });
  await nextPoll();
  await until(page, () => {
    const body = document.getElementById('log-body');
    return body.scrollTop + body.clientHeight >= body.scrollHeight - 1;
  }, null, { what: 'the log scrolled to its end by the poll' });
  await endPage(page, close);
});

test('the chart redraws in place: the same drawing as a fresh one, nothing touched for the same points', async () => {
  const page = await openPage(suite.browser);
  await page.goto(suite.web.url + '/');
  const out = await page.evaluate(async () => {
    const { renderEquityChart } = await import('/js/chart.js');
    const box = () => {
      const el = document.createElement('div');
      el.style.cssText = 'width:500px;height:200px;position:relative';
      document.body.append(el);
      return el;
    };
    const ids = (html) => html.replace(/eq-(fill|stroke)-\d+/g, 'eq-$1');
    const a = [{ t: 0, v: 0, live: false }, { t: 50, v: 2, live: false }, { t: 90, v: 3, live: true }];
    const b = [{ t: 0, v: 0, live: false }, { t: 50, v: 2, live: false }, { t: 70, v: -4, live: false }];
    const kept = box();
    renderEquityChart(kept, a);
    const svg = kept.querySelector('svg');
    const log = [];
    const mo = new MutationObserver((r) => log.push(...r));
    mo.observe(kept, { subtree: true, childList: true, attributes: true });
    renderEquityChart(kept, a.map((p) => ({ ...p })));
    const untouched = mo.takeRecords().length + log.length;
    renderEquityChart(kept, b);
    const fresh = box();
    renderEquityChart(fresh, b);
    const res = {
      untouched,
      sameSvg: kept.querySelector('svg') === svg,
      equal: ids(kept.innerHTML) === ids(fresh.innerHTML),
      liveDotGone: !kept.querySelector('circle:not(.chart-cursor)'),
    };
    renderEquityChart(kept, a);
    res.liveDotBack = !!kept.querySelector('circle:not(.chart-cursor)');
    res.equalAgain = ids(kept.innerHTML) === ids((renderEquityChart(fresh, a), fresh.innerHTML));
    renderEquityChart(kept, [a[0]]);
    res.notice = kept.textContent;
    renderEquityChart(kept, b);
    res.backFromNotice = ids(kept.innerHTML) === ids((renderEquityChart(fresh, b), fresh.innerHTML));
    return res;
  });
  assert.deepEqual(out, {
    untouched: 0, sameSvg: true, equal: true, liveDotGone: true, liveDotBack: true, equalAgain: true,
    notice: 'No closed trades in this range yet.', backFromNotice: true,
  });
  await endPage(page);
});

// An own property of an element is where a cache or a "wired already" mark
// would hide: the page keeps its bookkeeping in its modules instead (patch.js's
// records, the views' own WeakMaps and variables). Every element of the
// document is looked at in every state, drawn and then drawn again by a poll.
const ownProperties = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('*')].flatMap((el) =>
      Object.keys(el).map((k) => `${el.nodeName}${el.id ? '#' + el.id : ''}.${k}`),
    ),
  );

/** Each state the page can be in, with how to reach it from the one before. */
const PAGE_STATES = [
  ...[
    ['dashboard', 'Dashboard'],
    ['positions', 'Positions'],
    ['trades', 'Trades'],
    ['diagnosis', 'Diagnosis'],
    ['controls', 'Controls'],
    ['logs', 'Logs'],
    ['setup', 'Connection with a stored key'],
  ].map(([key, name]) => [
    name,
    async (page) => {
      await view(page, key);
      await page.evaluate(() => window.__poll());
      await page.evaluate(() => window.__settle());
    },
  ]),
  [
    'the credentials sheet',
    async (page, bot) => {
      bot.state.credentials = { ...bot.state.credentials, configured: false };
      await page.evaluate(async () => {
        const { store } = await import('/js/state.js');
        await store.refreshCredentials(true);
        (await import('/js/views/setup.js')).openCredentialsModal();
      });
      await until(page, () => !!document.querySelector('#picker [data-cred="later"]'), null, { what: 'the credentials sheet' });
      await page.evaluate(() => window.__poll());
    },
  ],
  [
    'Connection without a key',
    async (page) => {
      await page.click('#picker [data-cred="later"]');
      await view(page, 'dashboard');
      await until(page, () => document.getElementById('add-amount'), null, { what: 'simulation layout' });
      await view(page, 'setup');
      await until(page, () => !!document.querySelector('#view-setup textarea'), null, { what: 'the key form' });
    },
  ],
  [
    'the picker on the simulation bot',
    async (page, bot) => {
      // A bot that waits for a strategy: the sheet opens by itself, and stays through a poll.
      bot.state.status = { ...bot.state.status, awaiting_strategy: true, paused: true };
      await page.evaluate(() => window.__poll());
      await until(page, () => !!document.getElementById('picker-balance'), null, { what: 'the picker' });
      await page.evaluate(() => window.__poll());
    },
  ],
  [
    'the dialog asking for a name',
    async (page) => {
      await page.click('#picker-dismiss');
      await page.evaluate(() => {
        import('/js/modal.js').then((m) => m.presetNameModal('Save as a preset', 'The name it is listed under.', 'Save'));
      });
      await until(page, () => !!document.querySelector('#modal .modal-input'), null, { what: 'the dialog' });
      await page.evaluate(() => window.__poll());
    },
  ],
  [
    'the legal documents',
    async (page) => {
      await page.click('#modal-cancel');
      await page.click('#btn-legal');
      await until(page, () => !!document.querySelector('.legal-tab'), null, { what: 'the documents' });
      await page.click('.legal-tab:not(.active)');
      await page.evaluate(() => window.__poll());
    },
  ],
];

/**
 * The page inside the window on "Run on a server", with the local
 * simulation bot; `connected`: with a server whose two bots answer its
 * health probe.
 */
async function serverScreen(connected) {
  const local = new FakeBot({ token: 'local' });
  const remote = new FakeBot({ token: 'tk-remote-1' });
  const L = await serve({ '': local });
  const R = await serve({ '/live': remote, '/paper': remote });
  const info = connected
    ? { host: 'root@203.0.113.7', url: R.url + '/', token: 'tk-remote-1', version: '0.1.11', installed_at: 1800000000, https_ok: true }
    : null;
  const page = await openPage(suite.browser, {
    storage: { 'vq.settings': { refreshSeconds: 3600 }, 'vq.tradingMode': 'paper' },
    init: [[fakeBridge], [serverBridge, { info, key: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk torvessan-app', simPort: L.port }]],
  });
  await page.goto(suite.web.url + '/');
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  await page.click('.nav-item[data-view="server"]');
  return { page, close: async () => { await page.context().close(); await L.close(); await R.close(); } };
}

/** The server screen's two states, each reached and then repainted by what the user does there. */
const SERVER_STATES = [
  [
    'Run on a server, setting up',
    false,
    async (page) => {
      await until(page, () => document.getElementById('srv-pubkey')?.textContent.startsWith('ssh-ed25519'), null, { what: 'the key' });
      await page.fill('#srv-address', '198.51.100.4');
      await page.click('#srv-bring');
      await until(page, () => document.getElementById('srv-bring').getAttribute('aria-checked') === 'false', null, { what: 'the switch off' });
    },
  ],
  [
    'Run on a server, connected',
    true,
    async (page) => {
      await until(page, () => /running/.test(document.querySelector('#view-server .metric-row')?.textContent), null, { what: 'the health' });
      await page.click('.srv-qr-wrap summary');
      await until(page, () => document.querySelector('.srv-qr-wrap').open, null, { what: 'the code shown' });
      await page.click('[data-act="check"]');
      await until(page, () => !document.querySelector('[data-act="check"]').disabled, null, { what: 'the check done' });
    },
  ],
];

test('no view, sheet or dialog keeps its bookkeeping on the page’s elements', async () => {
  const { bot, page, close } = await botPage({ trades: 120, positions: 30 });
  const found = {};
  for (const [state, reach] of PAGE_STATES) {
    await reach(page, bot);
    found[state] = await ownProperties(page);
  }
  await endPage(page, close);
  for (const [state, connected, reach] of SERVER_STATES) {
    const screen = await serverScreen(connected);
    await reach(screen.page);
    found[state] = await ownProperties(screen.page);
    await endPage(screen.page, screen.close);
  }
  const states = [...PAGE_STATES, ...SERVER_STATES].map(([state]) => state);
  assert.deepEqual(found, Object.fromEntries(states.map((state) => [state, []])));
});
