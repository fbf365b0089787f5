// The page renders in proportion to what changed in the real window too
// (WebKitGTK): once the application has connected to its engine, the page's
// client is handed answers the test holds still, so that a poll bringing the
// same answers must leave the visible view and the sidebar alone, and one
// new trade must add exactly one row of the Trades view.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PAGE_UP, launchShell } from './webdriver.mjs';
import { startDisplay } from './sandbox.mjs';
import { WAIT_LIMIT } from '../wait.mjs';

const SHELL = process.env.VELMARIN_SHELL;

let x;
let app;

before(async () => {
  x = await startDisplay({ windowManager: false });
  app = await launchShell({ shell: SHELL, env: x.env });
  // Python's start makes this the slow part.
  await app.waitFor(PAGE_UP, { interval: 200 });
});

after(async () => {
  await app?.close();
  await x?.stop();
});

async function run(body) {
  const out = await app.evaluate(`(async () => { ${body} })()`);
  assert.ok(out.ok, out.error);
  return out.value;
}

test('the real window: an identical poll touches no node; one new trade adds one row', async () => {
  const result = await run(`
    const { store } = await import('/js/state.js');
    const app = await import('/js/app.js');
    store.stop();
    const trades = Array.from({ length: 80 }, (_, i) => ({
      id: i + 1, market_id: 'KXNBAGAME-26JAN' + i + 'DENMIL-DEN', question: 'Denver' + i + ' vs Milwaukee' + i + ' Winner?',
      side: i % 3 ? 'YES' : 'NO', entry_price: 0.86, close_price: i % 2 ? 0.99 : 0.6, close_reason: i % 2 ? 'TP' : 'SL',
      pnl: i % 2 ? 4 : -3, closed_ts: Date.now() / 1000 - 600 * (i + 1),
    }));
    let answers = {
      status: { ...store.status, paused: false },
      config: store.config,
      trades,
      positions: [],
    };
    const copy = (v) => JSON.parse(JSON.stringify(v));
    store.api = {
      baseUrl: store.api.baseUrl, token: '',
      status: async () => copy(answers.status), config: async () => copy(answers.config),
      trades: async () => copy(answers.trades), positions: async () => copy(answers.positions),
    };
    // The page draws from the store's subscribers, its own first: once this
    // one has been told, the page has drawn what the refresh brought.
    let told = 0;
    store.subscribe(() => { told++; });
    const refreshed = async () => {
      const before = told;
      await store.refresh();
      if (told === before) throw new Error('the refresh told the page nothing');
    };
    const waitFor = async (what, ok) => {
      const end = Date.now() + ${WAIT_LIMIT};
      while (!ok()) {
        if (Date.now() > end) throw new Error('timed out after ${WAIT_LIMIT} ms waiting for ' + what);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    await refreshed();
    app.switchView('trades');
    await waitFor('the 80 trades in the Trades view', () => document.querySelectorAll('#view-trades tbody tr').length >= 80);
    const rows = () => [...document.querySelectorAll('#view-trades tbody tr')];
    const before = rows();
    const watch = () => {
      const log = [];
      const mo = new MutationObserver((r) => log.push(...r));
      mo.observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true, characterData: true });
      return () => { log.push(...mo.takeRecords()); mo.disconnect(); return log.length; };
    };
    let stop = watch();
    await refreshed();
    const identical = stop();
    const same = rows().every((tr, i) => tr === before[i]);

    answers = { ...answers, trades: [{ ...trades[0], id: 999, market_id: 'KXNHLGAME-26JAN9NEWOLD-NEW', question: 'Newtown vs Oldham Winner?', closed_ts: Date.now() / 1000 }, ...trades] };
    await refreshed();
    const now = rows();
    const old = new Set(before);
    return {
      identical, same,
      count: now.length,
      added: now.filter((tr) => !old.has(tr)).map((tr) => now.indexOf(tr)),
      kept: now.slice(1).every((tr, i) => tr === before[i]),
      first: now[0].children[1].textContent,
    };
  `);
  assert.deepEqual(result, { identical: 0, same: true, count: 81, added: [0], kept: true, first: 'Newtown vs Oldham · on Oldham' });
});

test('the real window at its minimum size shows the whole sidebar; the exchange-account sheet\'s buttons show at its sizes', async () => {
  const seen = {};
  for (const [width, height] of [[980, 640], [1280, 860]]) {
    await app.command('POST', '/window/rect', { width, height });
    seen[`${width}x${height}`] = await run(`
      const waitFor = async (what, ok) => {
        const end = Date.now() + ${WAIT_LIMIT};
        while (!ok()) {
          if (Date.now() > end) throw new Error('timed out after ${WAIT_LIMIT} ms waiting for ' + what);
          await new Promise((r) => setTimeout(r, 20));
        }
      };
      await waitFor('the page at ${width} × ${height}', () => innerWidth === ${width} && innerHeight === ${height});
      const bar = document.querySelector('.sidebar');
      const sidebar = {
        scrolls: bar.scrollHeight > bar.clientHeight,
        legal: document.getElementById('btn-legal').getBoundingClientRect().bottom <= innerHeight,
      };
      const { openCredentialsModal } = await import('/js/views/setup.js');
      openCredentialsModal();
      const buttons = [...document.querySelectorAll('#picker .modal-actions .btn')].map((b) => {
        const r = b.getBoundingClientRect();
        return [b.textContent, r.top >= 0 && r.bottom <= innerHeight && b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))];
      });
      document.querySelector('#picker [data-cred="later"]').click();
      return { sidebar, buttons };
    `);
  }
  const sheet = [['Not now', true], ['Connect & verify', true]];
  assert.deepEqual(seen, {
    '980x640': { sidebar: { scrolls: false, legal: true }, buttons: sheet },
    '1280x860': { sidebar: { scrolls: false, legal: true }, buttons: sheet },
  });
});
