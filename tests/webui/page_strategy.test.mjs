// The strategy screens against the real reference engine: the picker that a
// paused new bot opens (with the bankroll reset that a stand-in of the
// shell performs the way the shell does: stop, archive, start with the new
// amount), and the Controls view's draft, presets and refusals. A scripted
// engine stands in only where the reference engine cannot answer, for a bot
// on a strategy this page does not control.

import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { serve, FakeBot, sampleStatus } from './fake_engine.mjs';
import { pageSuite, openPage, fakeBridge, until, text, isHidden, screenshot, endPage } from './browser.mjs';
import { enginesFor } from './reference_engine.mjs';
import { until as waitFor, WAIT_LIMIT } from '../wait.mjs';
const KEY_ID = '3f2b8c1e-5d4a-4e7b-9c6d-1a2b3c4d5e6f';

// A reset stops the engine and starts another; the start alone may take its
// harness's whole deadline on a loaded machine.
const RESTART_MS = 1.5 * WAIT_LIMIT;

const suite = pageSuite();

/** Records the page's engine requests and shell calls in one ordered list, window.__order. */
function recordOrder() {
  window.__order = [];
  const real = window.fetch.bind(window);
  window.fetch = (url, opts = {}) => {
    const method = (opts.method || 'GET').toUpperCase();
    const route = new URL(String(url), location.href).pathname;
    if (method !== 'GET') window.__order.push(`${method} ${route}${route === '/paper/deposit' ? new URL(String(url), location.href).search : ''}`);
    else if (route === '/status') window.__polls = (window.__polls || 0) + 1;
    return real(url, opts);
  };
  // Every text the dashboard's note line shows, even one the next render
  // takes away at once.
  window.__notes = [];
  new MutationObserver(() => {
    const note = document.getElementById('fund-msg')?.textContent;
    if (note && note !== window.__notes.at(-1)) window.__notes.push(note);
  }).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener('DOMContentLoaded', () => {
    const modal = document.getElementById('modal');
    new MutationObserver(() => {
      if (!modal.classList.contains('hidden')) window.__order.push('ask ' + document.getElementById('modal-title').textContent);
    }).observe(modal, { attributes: true, attributeFilter: ['class'] });
  });
}

/** The page inside a stand-in desktop window whose shell reports these engines. */
async function desktopPage(engines, storage = {}) {
  const page = await openPage(suite.browser, {
    storage: { 'vq.settings': { refreshSeconds: 1 }, ...storage },
    init: [[fakeBridge], [recordOrder], [() => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: async () => {
            const s = await window.__engines();
            const ep = (port) => ({ running: port > 0, port: port || null, url: port ? `http://127.0.0.1:${port}` : null });
            return { token: s.token, sim: ep(s.paper), live: ep(s.live), data_dir: '/d', server: null };
          },
          reset_simulation: async (args) => {
            window.__order.push(`reset_simulation ${args.balance}`);
            return window.__reset(args.balance);
          },
        },
      };
    }]],
  });
  await page.exposeFunction('__engines', () => ({ token: engines.token, ...engines.ports }));
  await page.exposeFunction('__reset', (balance) => engines.reset(balance));
  await page.goto(suite.web.url + '/');
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash', timeout: RESTART_MS });
  return page;
}

/** The page in a browser with saved settings for these engines. */
async function browserPage(engines, mode, storage = {}) {
  const page = await openPage(suite.browser, {
    storage: {
      'vq.settings': { host: '127.0.0.1', livePort: engines.ports.live, simPort: engines.ports.paper, token: engines.token, refreshSeconds: 1 },
      'vq.tradingMode': mode,
      ...storage,
    },
    init: [[recordOrder]],
  });
  await page.goto(suite.web.url + '/');
  return page;
}

const pickerOpen = (page) =>
  until(page, () => !document.getElementById('picker').classList.contains('hidden') && document.querySelector('#picker [data-pick]'), null, { what: 'the picker', timeout: RESTART_MS });
const order = (page) => page.evaluate(() => window.__order.slice());
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#picker [data-pick]')].map((r) => [r.dataset.pick, r.querySelector('.preset-name').textContent, r.querySelector('.preset-sub').textContent]));

test('the picker on a new simulation bot: dismissal, re-arming, then 250 on the Sample preset', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  const page = await desktopPage(engines);
  await t.test('a new bot is asked, with both presets and its balance', async () => {
    await pickerOpen(page);
    assert.equal(await text(page, '#picker h3'), 'Pick a strategy to start');
    assert.deepEqual(await rows(page), [
      ['sample', 'Sample preset', "Tennis only — buys the crowd's favorite once its lead has held and the match is half over."],
      ['custom', 'Custom', 'Start on the all-sports engine and tune it in Controls'],
    ]);
    assert.equal(await page.inputValue('#picker-balance'), '100');
    assert.match(await text(page, '#picker'), /Test money — nothing real is at risk\. Leave it at \$100\.00 to carry on/);
    assert.equal(await page.evaluate(() => document.querySelector('#picker [data-saveas="sample"]').title), 'Start on this setup and save it under your own name');
    await screenshot(page, 'picker-sim');
  });
  await t.test('dismissed, the sheet stays away through polls until Choose Strategy', async () => {
    // Kept paused: polls that still report the bot waiting do not bring it back.
    await page.click('#picker-dismiss');
    assert.equal(await isHidden(page, '#picker'), true);
    await polls(page, 2);
    assert.equal(await isHidden(page, '#picker'), true);
    assert.equal(await text(page, '#conn-text'), 'Choose a strategy');
    await page.click('#btn-choose');
    await pickerOpen(page);
  });
  await t.test('an amount that is no amount sends nothing', async () => {
    await page.fill('#picker-balance', '0');
    await page.click('#picker [data-pick="sample"]');
    await until(page, () => document.getElementById('picker-msg').textContent !== '', null, { what: 'the message' });
    assert.equal(await text(page, '#picker-msg'), 'Enter a starting amount above zero first.');
    assert.equal(await page.evaluate(() => document.getElementById('picker-msg').className), 'stat-sub neg');
    assert.deepEqual(await order(page), []);
  });
  await t.test('a fresh account is reset without a question, then patched, then resumed', async () => {
    // A fresh account is reset without a question, then patched, then resumed.
    await page.fill('#picker-balance', '250');
    await page.click('#picker [data-pick="sample"]');
    await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close', timeout: RESTART_MS });
    assert.deepEqual(await order(page), ['reset_simulation 250', 'PATCH /config', 'POST /resume']);
    const status = await engines.api('paper', 'GET', '/status');
    assert.equal(status.awaiting_strategy, false);
    assert.equal(status.paused, false);
    assert.equal(status.balance, 250);
    const config = await engines.api('paper', 'GET', '/config');
    assert.equal(config.strategy, 'market_favorites');
    assert.deepEqual(config.agnostic_categories, ['tennis']);
    assert.equal(config.agnostic_max_entry_price, 0.93);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')).simPort), engines.ports.paper);
    await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'trading' });
  });
  await t.test('a restart begins a new episode that asks again', async () => {
    // A restart begins a new awaiting episode: the sheet asks again by itself.
    await engines.stop('paper');
    await engines.start('paper');
    await pickerOpen(page);
    assert.equal(await page.inputValue('#picker-balance'), '250');
  });
  await endPage(page);
});

// Amounts every amount box refuses, with the sentence it says (`what` names
// the box's amount): nothing, below one cent once rounded, text that is no
// number, and one cent above the box's maximum. Chromium drops the letters of
// "abc" as they are typed into a number box, so it reads as empty there;
// "1e" is text a number box holds but cannot read.
const refusedAmounts = (what, max) => [
  ['0', `Enter ${what} above zero first.`],
  ['-5', `Enter ${what} above zero first.`],
  ['0.001', `Enter ${what} of at least $0.01.`],
  ['0.004', `Enter ${what} of at least $0.01.`],
  ['abc', `Enter ${what} above zero first.`],
  ['', `Enter ${what} above zero first.`],
  ['1e', `Enter ${what} as a number of dollars, such as 50.`],
  [String(max + 0.01), `Enter ${what} of at most $${max.toLocaleString('en-US')}.`],
];

// Amounts every amount box takes, with the amount it goes on with: half a
// cent is a cent, a cent, and the box's maximum. Each differs from the one
// before it, so that each changes the account.
const acceptedAmounts = (max) => [['0.005', 0.01], [String(max), max], ['0.01', 0.01]];
const dollars = (amount) => `$${amount.toFixed(2)}`;

/** Types `typed` into the box `sel` as a user does, key by key. */
async function typeAmount(page, sel, typed) {
  await page.fill(sel, '');
  if (typed) await page.locator(sel).pressSequentially(typed);
}

/** The dashboard notes shown so far, to wait for a later one with `noteAfter`. */
const notesSoFar = (page) => page.evaluate(() => window.__notes.length);

/** Waits until a note matching the pattern `source` shows after the first `since` notes. */
const noteAfter = (page, since, source, what, timeout) =>
  until(page, ([n, re]) => window.__notes.slice(n).some((t) => new RegExp(re).test(t)), [since, source], { what, timeout });

/** Waits until the page has polled the bot's status `n` more times and has every answer in hand. */
async function polls(page, n) {
  const seen = await page.evaluate(() => window.__polls || 0);
  await until(page, (want) => (window.__polls || 0) >= want && window.__pendingFetches().length === 0, seen + n,
    { what: `${n} more status polls, answered` });
}

/**
 * Each refused amount through the box `box` and its button `press`: the
 * sentence under it (in `msg`), nothing sent; the last refusal stays
 * through polls until the box changes.
 */
async function refusesEach(page, { box, press, msg, what, max }) {
  for (const [typed, sentence] of refusedAmounts(what, max)) {
    await typeAmount(page, box, typed);
    await press();
    await until(page, (m) => document.querySelector(m).textContent !== '', msg, { what: `the refusal of "${typed}"` });
    assert.deepEqual([typed, await text(page, msg)], [typed, sentence]);
    assert.match(await page.evaluate((m) => document.querySelector(m).className, msg), /\bneg\b/);
  }
  assert.deepEqual(await order(page), [], 'nothing was sent');
  await polls(page, 3);
  assert.equal(await text(page, msg), `Enter ${what} of at most $${max.toLocaleString('en-US')}.`, 'the refusal stays');
  await page.locator(box).press('Backspace');
  assert.equal(await text(page, msg), '', 'a change to the box takes it away');
}

test('every amount box keeps whole cents from $0.01 to its maximum and keeps a refusal until the box changes', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  const page = await desktopPage(engines);

  // The picker's starting amount. A restart of the bot begins a new
  // waiting for a strategy, in which the sheet asks again by itself; an
  // account the last amount traded on asks before its reset.
  await pickerOpen(page);
  await refusesEach(page, {
    box: '#picker-balance', press: () => page.click('#picker [data-pick="custom"]'), msg: '#picker-msg',
    what: 'a starting amount', max: 1e12,
  });
  for (const [i, [typed, amount]] of acceptedAmounts(1e12).entries()) {
    if (i > 0) {
      await engines.stop('paper');
      await engines.start('paper');
      await pickerOpen(page);
    }
    await page.evaluate(() => { window.__order.length = 0; });
    await typeAmount(page, '#picker-balance', typed);
    await page.click('#picker [data-pick="custom"]');
    await until(page, () => document.getElementById('picker').classList.contains('hidden') ||
      !document.getElementById('modal').classList.contains('hidden'), null, { what: `the sheet to close or ask, after ${typed}`, timeout: RESTART_MS });
    if (!(await isHidden(page, '#modal'))) await page.click('#modal-ok');
    // The reset restarts the engine; on a busy machine that takes a while.
    await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close', timeout: RESTART_MS })
      .catch(async (e) => assert.fail(`${e.message}; the sheet says "${await text(page, '#picker-msg')}"`));
    const asked = (await order(page)).filter((o) => o.startsWith('ask '));
    assert.deepEqual(asked, asked.length ? [`ask Start a clean simulation account at ${dollars(amount)}?`] : []);
    assert.deepEqual(await order(page), [...asked, `reset_simulation ${amount}`, 'PATCH /config', 'POST /resume'], typed);
    assert.equal((await engines.api('paper', 'GET', '/config')).starting_balance, amount);
  }

  // Add funds.
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'trading' });
  await until(page, () => document.getElementById('add-amount'), null, { what: 'the fund rows' });
  await page.evaluate(() => { window.__order.length = 0; });
  await refusesEach(page, {
    box: '#add-amount', press: () => page.click('#btn-add-funds'), msg: '#fund-msg', what: 'an amount', max: 1e9,
  });
  // The bot trades meanwhile, so its cash is no sign; the engine's own log
  // line for each deposit is.
  const deposits = (shown) => fs.readFileSync(`${engines.dataDir}/paper-bot.log`, 'utf8').split(`added ${shown} of test money`).length - 1;
  for (const [typed, amount] of acceptedAmounts(1e9)) {
    const [sent, shown] = [String(amount), dollars(amount)];
    const before = deposits(shown);
    const since = await notesSoFar(page);
    await typeAmount(page, '#add-amount', typed);
    await page.click('#btn-add-funds');
    // The note goes with the next poll's render, so it is taken as it shows.
    const said = `^Added \\${shown.replace('.', '\\.')} — balance is now \\$\\d+\\.\\d\\d\\.$`;
    await noteAfter(page, since, said, `the deposit of ${typed}`);
    assert.equal((await order(page)).at(-1), `POST /paper/deposit?amount=${sent}`);
    assert.equal(deposits(shown), before + 1);
  }

  // Reset; it asks first, naming the amount it will start at, and the
  // refusal stays through the polls of a bot that trades.
  await page.evaluate(() => { window.__order.length = 0; });
  await refusesEach(page, {
    box: '#reset-amount', press: () => page.click('#btn-reset-sim'), msg: '#fund-msg', what: 'a starting amount', max: 1e12,
  });
  // The first reset's account waits for a strategy, and the sheet asks for
  // one; dismissed, it does not ask again while the bot goes on waiting.
  for (const [i, [typed, balance]] of acceptedAmounts(1e12).entries()) {
    const [shown, asks] = [dollars(balance), i === 0];
    const since = await notesSoFar(page);
    await typeAmount(page, '#reset-amount', typed);
    await page.click('#btn-reset-sim');
    await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the question' });
    assert.equal(await text(page, '#modal-title'), `Start a clean simulation account at ${shown}?`);
    await page.click('#modal-ok');
    // A reset stops the engine and starts a new one; on a busy machine that takes a while.
    const said = `^Simulation account reset to ${shown.replace('$', '\\$').replace('.', '\\.')}\\.$`;
    await noteAfter(page, since, said, `the reset to ${typed}`, RESTART_MS);
    assert.equal((await order(page)).at(-1), `reset_simulation ${balance}`);
    assert.equal((await engines.api('paper', 'GET', '/status')).balance, balance);
    if (asks) {
      await pickerOpen(page);
      await page.click('#picker-dismiss');
    }
  }
  await endPage(page);
});

test('an account with history asks before its reset; Cancel changes nothing; the same amount resets nothing', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  await engines.api('paper', 'PATCH', '/config', {
    strategy: 'market_favorites', agnostic_min_entry_price: 0.7, agnostic_max_entry_price: 0.99, agnostic_hold_minutes: 0,
    agnostic_live_only: false, kalshi_min_volume_24h: 0, kalshi_min_open_interest: 0, max_spread_pct: 0.5,
    liquidity_gate_enabled: false, skip_tie_markets: false, agnostic_categories: [], agnostic_progress_overrides: {},
    max_positions: 3, position_pct_max: 0.05,
  });
  await engines.api('paper', 'POST', '/resume');
  await waitFor('a position', async () => (await engines.api('paper', 'GET', '/positions')).length > 0);
  await engines.stop('paper');
  await engines.start('paper');
  // The positions left open go on settling on the simulated calendar while
  // the bot waits for a strategy, so the balance may change between the
  // page's poll and any one read here: the box must show one of the
  // balances the bot had while the page opened.
  const seen = new Set();
  const amount = (b) => (Math.abs(b - Math.round(b)) <= 0.005 ? String(Math.round(b)) : b.toFixed(2));
  const sample = async () => seen.add(amount((await engines.api('paper', 'GET', '/status')).balance));
  let sampling = true;
  const sampler = (async () => {
    while (sampling) await sample();
  })();
  const page = await desktopPage(engines);
  await pickerOpen(page);
  const first = await page.inputValue('#picker-balance');
  sampling = false;
  await sampler;
  await sample();
  assert.ok(seen.has(first), `the box shows ${first}, a balance the bot never had while the page opened (${[...seen].join(', ')})`);

  await page.fill('#picker-balance', '300');
  await page.click('#picker [data-pick="custom"]');
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the question' });
  assert.equal(await text(page, '#modal-title'), 'Start a clean simulation account at $300.00?');
  assert.match(await text(page, '#modal-body'), /^This simulation account has trades on it\. .* fresh \$300\.00 account, then starts on the strategy you picked\. Your live account is not touched\.$/);
  assert.equal(await text(page, '#modal-ok'), 'Reset and start');
  assert.equal(await page.evaluate(() => document.getElementById('modal-ok').className), 'btn btn-red');
  await page.click('#modal-cancel');
  await until(page, () => document.querySelector('#picker [data-pick="custom"]').style.pointerEvents === '', null, { what: 'unlocked' });
  assert.equal(await isHidden(page, '#picker'), false);
  assert.equal(await page.evaluate(() => document.querySelector('#picker [data-pick="custom"]').classList.contains('active')), false);
  assert.deepEqual(await order(page), ['ask Start a clean simulation account at $300.00?']);
  assert.equal((await engines.api('paper', 'GET', '/status')).awaiting_strategy, true);

  await page.fill('#picker-balance', first);
  await page.click('#picker [data-pick="custom"]');
  await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close', timeout: RESTART_MS });
  assert.deepEqual((await order(page)).slice(1), ['PATCH /config', 'POST /resume']);
  const config = await engines.api('paper', 'GET', '/config');
  assert.equal(config.agnostic_max_entry_price, 0.97);
  assert.equal(config.agnostic_hold_minutes, 0);
  // Its open position may settle at any moment, so the cash is no sign; the archive is.
  assert.deepEqual(fs.readdirSync(engines.dataDir).filter((f) => f.includes('.bak-')), [], 'the account carried on');
  await endPage(page);
});

test('the live bot and a browser: no reset ever, a refused pick stays open, saved presets escaped', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  await engines.start('live');
  const pem = crypto.generateKeyPairSync('rsa', { modulusLength: 2048, privateKeyEncoding: { type: 'pkcs8', format: 'pem' }, publicKeyEncoding: { type: 'spki', format: 'pem' } }).privateKey;
  await engines.api('live', 'POST', '/credentials', { api_key_id: KEY_ID, private_key_pem: pem });
  const page = await browserPage(engines, 'live', {
    'vq.savedPresets': [
      null, 'broken', { id: 'p1', name: 'no fields' },
      { id: 'pwide', name: '<i>Too wide</i>', fields: { strategy: 'market_favorites', max_positions: 500, agnostic_min_entry_price: 0.8, agnostic_max_entry_price: 0.9, tp_pct: 0.2, agnostic_categories: ['tennis', 'soccer'] } },
    ],
  });
  await pickerOpen(page);
  assert.equal(await page.$('#picker-balance'), null, 'no bankroll on the live bot');
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['sample', 'custom', 'pwide']);
  assert.deepEqual((await rows(page))[2].slice(1), ['<i>Too wide</i>', '80%–90% · cash out +20% · 2 sports']);
  assert.equal(await page.evaluate(() => document.querySelector('#picker [data-pick="pwide"]').dataset.saved), '1');

  await page.click('#picker [data-pick="pwide"]');
  await until(page, () => document.getElementById('picker-msg').textContent !== '', null, { what: 'the refusal' });
  assert.equal(await text(page, '#picker-msg'), 'max_positions must be a whole number from 1 to 50.');
  assert.equal(await page.evaluate(() => document.getElementById('picker-msg').className), 'stat-sub neg');
  assert.equal(await isHidden(page, '#picker'), false);
  assert.equal(await text(page, '#err-text'), 'HTTP 400 — max_positions must be a whole number from 1 to 50.');
  assert.equal((await engines.api('live', 'GET', '/config')).max_positions, 10, 'nothing of the refused PATCH applied');

  // Start and save as a preset: applied, resumed, then captured under the name.
  await page.click('#picker [data-saveas="sample"]');
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the prompt' });
  assert.equal(await text(page, '#modal-title'), 'Start and save as a preset');
  assert.equal(await text(page, '#modal-ok'), 'Apply, Save & Start');
  assert.equal(await page.getAttribute('#modal .modal-input', 'placeholder'), 'My strategy');
  await page.fill('#modal .modal-input', 'Live tennis');
  await page.click('#modal-ok');
  await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close', timeout: RESTART_MS });
  assert.deepEqual(await order(page), ['PATCH /config', 'ask Start and save as a preset', 'PATCH /config', 'POST /resume']);
  assert.equal((await engines.api('live', 'GET', '/status')).awaiting_strategy, false);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.savedPresets')));
  const mine = stored.find((p) => p && p.name === 'Live tennis');
  assert.deepEqual([mine.fields.agnostic_categories, mine.fields.agnostic_max_entry_price], [['tennis'], 0.93]);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.lastAppliedPresetID'))), mine.id);

  // The simulation bot in a browser: the amount shows but cannot be changed here.
  await page.click('.mode-btn[data-mode="paper"]');
  await pickerOpen(page);
  assert.equal(await page.evaluate(() => document.getElementById('picker-balance').disabled), true);
  assert.equal(await page.evaluate(() => document.getElementById('picker-balance').title), 'Only available in the desktop app');
  assert.match(await text(page, '#picker'), /Set at \$100\.00 by the bot you connected to — changing it needs the desktop app\./);
  await page.evaluate(() => { document.getElementById('picker-balance').value = '900'; });
  await page.click('#picker [data-pick="custom"]');
  await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close', timeout: RESTART_MS });
  assert.equal((await engines.api('paper', 'GET', '/status')).awaiting_strategy, false);
  assert.deepEqual(fs.readdirSync(engines.dataDir).filter((f) => f.includes('.bak-')), [], 'the account was not reset');
  assert.deepEqual((await order(page)).slice(4), ['PATCH /config', 'POST /resume']);
  await endPage(page);
});

const controls = (page) => page.click('.nav-item[data-view="controls"]');
const box = (key) => `#view-controls [data-num="${key}"]`;
const draftCount = (page) => page.evaluate(() => document.querySelector('#view-controls .draft-bar .count')?.textContent ?? null);
/** Types into a number box and leaves it, as a user does. */
async function typeInto(page, key, value) {
  await page.fill(box(key), value);
  await page.press(box(key), 'Enter');
}

test('Controls: draft until Apply, Discard, bad entries, a refused PATCH, Apply & Start', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  const page = await browserPage(engines, 'paper');
  await pickerOpen(page);
  await page.click('#picker-dismiss');
  await t.test('the groups, the cards and the engine\'s own sport list', async () => {
    await controls(page);
    await until(page, () => document.querySelector('#view-controls .ctl-group'), null, { what: 'the controls' });
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#view-controls .ctl-group-title')].map((t) => t.textContent)),
      ['Biggest effect', 'Worth tuning', 'Rarely needed'],
    );
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#view-controls .card-title')].map((t) => t.textContent)),
      ['Strategy preset', 'Active strategy', 'Position sizing', 'Entry rules · all sports', 'Sports · pick anything', 'Exits', 'Liquidity check', 'Risk limits'],
    );
    // The engine's own sport list, with its labels.
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('#view-controls [data-cat]')].map((c) => [c.dataset.cat, c.textContent, c.classList.contains('on')])).then((l) => l.slice(0, 3)),
      [['__all', 'All sports', true], ['tennis', 'Tennis', false], ['basketball', 'Basketball', false]],
    );
    assert.equal(await page.inputValue(box('agnostic_min_entry_price')), '85');
    assert.equal(await draftCount(page), null);
  });
  await t.test('an entry out of range is kept within its bounds, and the page says so', async () => {
    // Out of range: kept within the bounds, and the page says so.
    await typeInto(page, 'agnostic_min_entry_price', '150');
    await until(page, () => document.querySelector('#view-controls .draft-bar'), null, { what: 'the draft bar' });
    assert.equal(await page.inputValue(box('agnostic_min_entry_price')), '95');
    assert.equal(await draftCount(page), '1 unsaved change');
    assert.equal(await text(page, '#view-controls [data-ctl="agnostic_min_entry_price"] .ctl-help.neg'), 'Kept at 95%, the highest allowed (50% to 95%).');
  });
  await t.test('an entry that is no number stages nothing and says why', async () => {
    // Not a number: nothing staged, the shown value comes back, the reason shows.
    for (const bad of ['abc', '', 'NaN']) {
      await typeInto(page, 'max_positions', bad);
      await until(page, () => document.querySelector('#view-controls [data-ctl="max_positions"] .ctl-help.neg'), null, { what: 'the reason' });
      assert.equal(await page.inputValue(box('max_positions')), '10');
      assert.equal(await text(page, '#view-controls [data-ctl="max_positions"] .ctl-help.neg'), 'Not a number — enter a value from 1 to 50.');
    }
    await typeInto(page, 'max_positions', '-3');
    await until(page, () => document.querySelector('#view-controls [data-num="max_positions"]').value === '1', null, { what: 'clamped' });
    assert.equal(await draftCount(page), '2 unsaved changes');
  });
  await t.test('seconds show as minutes, hours with one decimal', async () => {
    // Seconds shown as minutes, hours with one decimal.
    assert.equal(await page.inputValue(box('max_positions')), '1');
    await page.click('#view-controls [data-group="rare"]');
    await until(page, () => document.querySelector('#view-controls [data-num="stale_scan_seconds"]'), null, { what: 'the rare group' });
    assert.equal(await page.inputValue(box('stale_scan_seconds')), '30');
    assert.equal(await page.inputValue(box('max_hold_seconds')), '6.0');
    await typeInto(page, 'stale_scan_seconds', '45');
    await until(page, () => document.querySelector('#view-controls .draft-bar .count').textContent === '3 unsaved changes', null, { what: 'three' });
    assert.equal(await page.evaluate(() => document.querySelector('#view-controls [data-range="stale_scan_seconds"]').value), '2700');
  });
  await t.test('the draft outlives polls and a visit to another view', async () => {
    // The draft outlives polls and a visit to another view.
    await polls(page, 2);
    await page.click('.nav-item[data-view="trades"]');
    await controls(page);
    assert.equal(await draftCount(page), '3 unsaved changes');
    assert.equal(await page.inputValue(box('agnostic_min_entry_price')), '95');
  });
  await t.test('a refused PATCH leaves the draft and shows the engine\'s sentence', async () => {
    // A refused PATCH leaves the draft and shows the engine's sentence.
    await typeInto(page, 'agnostic_max_entry_price', '90');
    await until(page, () => document.querySelector('#view-controls .draft-bar .count').textContent === '4 unsaved changes', null, { what: 'four' });
    assert.equal(await text(page, '#btn-apply'), 'Apply & Start');
    await page.click('#btn-apply');
    await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'the banner' });
    assert.equal(await text(page, '#err-text'), 'HTTP 400 — agnostic_min_entry_price (the lowest win chance) must not be above agnostic_max_entry_price (the highest).');
    assert.equal(await draftCount(page), '4 unsaved changes');
    assert.deepEqual(await order(page), ['PATCH /config']);
    const untouched = await engines.api('paper', 'GET', '/config');
    assert.deepEqual([untouched.agnostic_min_entry_price, untouched.max_positions, untouched.stale_scan_seconds], [0.85, 10, 1800]);
  });
  await t.test('Discard shows the engine\'s values again', async () => {
    // Discard: the engine's values again.
    await page.click('#btn-discard');
    await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'no draft' });
    assert.equal(await page.inputValue(box('agnostic_min_entry_price')), '85');
    assert.equal(await page.inputValue(box('max_positions')), '10');
  });
  await t.test('Apply & Start sends one PATCH of the staged keys, then the resume', async () => {
    // Apply & Start: one PATCH with exactly the staged keys, then the resume.
    await page.click('#view-controls [data-cat="soccer"]');
    await page.click('#view-controls [data-cat="tennis"]');
    await page.click('#view-controls [data-toggle="__sl_on"]');
    await until(page, () => document.querySelector('#view-controls [data-num="sl_pct"]'), null, { what: 'the stop loss slider' });
    await typeInto(page, 'max_positions', '7');
    await until(page, () => document.querySelector('#view-controls .draft-bar .count').textContent === '3 unsaved changes', null, { what: 'staged' });
    const patches = [];
    page.on('request', (r) => { if (r.method() === 'PATCH') patches.push(JSON.parse(r.postData())); });
    await page.click('#btn-apply');
    await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'applied' });
    assert.deepEqual(patches, [{ agnostic_categories: ['soccer', 'tennis'], sl_pct: 0.35, max_positions: 7 }]);
    assert.deepEqual((await order(page)).slice(-2), ['PATCH /config', 'POST /resume']);
    const applied = await engines.api('paper', 'GET', '/config');
    assert.deepEqual([applied.agnostic_categories, applied.sl_pct, applied.max_positions], [['soccer', 'tennis'], 0.35, 7]);
    assert.equal((await engines.api('paper', 'GET', '/status')).awaiting_strategy, false);
    await until(page, () => document.querySelector('#view-controls [data-num="max_positions"]').value === '7', null, { what: 'the engine value' });
    await screenshot(page, 'controls-applied');
  });
  await endPage(page);
});

test('Controls: presets save, re-apply, delete, and the active marker', async (t) => {
  const engines = enginesFor(t);
  await engines.start('paper');
  await engines.api('paper', 'PATCH', '/config', { agnostic_categories: ['tennis'] });
  await engines.api('paper', 'POST', '/resume');
  const page = await browserPage(engines, 'paper', { 'vq.savedPresets': [{ id: 7 }, null] });
  await controls(page);
  await until(page, () => document.querySelector('#view-controls .ctl-group'), null, { what: 'the controls' });
  const active = () => page.evaluate(() => [...document.querySelectorAll('#view-controls .preset.active')].map((p) => p.dataset.preset || p.dataset.saved));
  assert.deepEqual(await active(), ['custom'], '0.85–0.95 with a 10 minute hold is not the sample band');
  assert.equal(await text(page, '#view-controls .preset.active .preset-badge'), 'ACTIVE');

  await page.click('#view-controls [data-preset="sample"]');
  await until(page, () => document.querySelector('#view-controls .draft-bar'), null, { what: 'the draft' });
  assert.equal(await draftCount(page), '24 unsaved changes');
  assert.deepEqual(await active(), ['sample']);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#view-controls .ctl-group-badge')].map((b) => b.textContent)),
    ['17 changed', '3 changed', '1 changed'],
    'a closed group still says what changed in it',
  );

  // Saved under a name with markup: applied first, then captured from the engine.
  await page.click('#btn-save-preset');
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the prompt' });
  assert.equal(await text(page, '#modal-title'), 'Save preset');
  assert.equal(await text(page, '#modal-ok'), 'Apply & Save');
  await page.fill('#modal .modal-input', '<b>Tennis</b> & co');
  await page.click('#modal-ok');
  await until(page, () => document.querySelector('#view-controls [data-saved]'), null, { what: 'the saved row' });
  assert.equal(await text(page, '#view-controls [data-saved] .preset-name'), '<b>Tennis</b> & co');
  assert.equal(await text(page, '#view-controls [data-saved] .preset-sub'), 'All sports · 85%–93% · cash out +25% · 1 sport');
  assert.equal(await draftCount(page), null);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.savedPresets')));
  const saved = stored.find((p) => p && p.name === '<b>Tennis</b> & co');
  assert.equal(Object.keys(saved.fields).length, 25);
  assert.equal(saved.fields.agnostic_max_entry_price, 0.93);
  assert.deepEqual(await active(), [saved.id], 'the saved preset it was just applied from is active');
  assert.equal((await engines.api('paper', 'GET', '/config')).agnostic_max_entry_price, 0.93);

  // Another setup, then back to the saved one: its 25 fields and the marker.
  await page.click('#view-controls [data-preset="custom"]');
  await page.click('#btn-apply');
  await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'custom applied' });
  assert.deepEqual(await active(), ['custom']);
  await page.click(`#view-controls [data-saved="${saved.id}"] .preset-name`);
  assert.equal(await draftCount(page), '26 unsaved changes');
  await page.click('#btn-apply');
  await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'saved applied' });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.lastAppliedPresetID'))), saved.id);
  assert.equal((await engines.api('paper', 'GET', '/config')).agnostic_max_entry_price, 0.93);

  // Delete asks first.
  await page.click(`#view-controls [data-del="${saved.id}"]`);
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the question' });
  assert.equal(await text(page, '#modal-title'), 'Delete this preset?');
  assert.equal(await text(page, '#modal-body'), 'It only exists on this computer.');
  await page.click('#modal-ok');
  await until(page, () => !document.querySelector('#view-controls [data-saved]'), null, { what: 'deleted' });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vq.lastAppliedPresetID'))), null);
  await endPage(page);
});

test('Controls on a bot with another strategy: the notice, its blocklist, a preset moves it over; polls touch nothing', async (t) => {
  const bot = new FakeBot({ token: 'tk' });
  bot.state.status = sampleStatus({ win_rate: 0.625 });
  bot.state.config = { strategy: 'momentum_v2', sports_available: ['nba', 'nhl', 'mlb'], sports_disabled: ['nhl'], max_positions: 8 };
  const S = await serve({ '': bot });
  t.after(() => S.close());
  const page = await openPage(suite.browser, {
    storage: { 'vq.settings': { livePort: S.port, simPort: S.port, token: 'tk', refreshSeconds: 1 }, 'vq.tradingMode': 'paper' },
  });
  await page.goto(suite.web.url + '/');
  await controls(page);
  await until(page, () => document.querySelector('#view-controls .notice'), null, { what: 'the notice' });
  assert.equal(await text(page, '#view-controls .notice'), "This bot is running momentum_v2, which isn't one of the setups this app controls.Pick Sample preset or Custom above and hit Apply to move it onto the all-sports engine.");
  assert.equal(await page.evaluate(() => document.querySelectorAll('#view-controls .preset.active').length), 0);
  assert.equal(await text(page, '#view-controls .metric-value.accent'), 'momentum_v2');
  assert.equal(await text(page, '#view-controls .metric-value.big'), '62.5%');
  // Same configuration and status on the next polls: not one node changes, and
  // a focused box keeps its focus, text and caret through a render.
  await page.evaluate(async () => {
    window.__mutations = 0;
    window.__polls = 0;
    new MutationObserver((l) => { window.__mutations += l.length; })
      .observe(document.getElementById('view-controls'), { subtree: true, childList: true, attributes: true, characterData: true });
    const { store } = await import('/js/state.js');
    store.subscribe(() => { window.__polls++; });
  });
  await until(page, () => window.__polls >= 3, null, { what: "three polls" });
  assert.equal(await page.evaluate(() => window.__mutations), 0, 'polls with the same data left the view alone');
  await page.focus(box('max_positions'));
  await page.evaluate((sel) => { const b = document.querySelector(sel); b.value = '12'; b.setSelectionRange(1, 1); }, box('max_positions'));
  const kept = await page.evaluate(async (sel) => {
    const { renderControls } = await import('/js/views/controls.js');
    const before = document.querySelector(sel);
    renderControls(document.getElementById('view-controls'));
    const a = document.activeElement;
    return { same: a === before, value: a.value, caret: a.selectionStart, mutations: window.__mutations };
  }, box('max_positions'));
  assert.deepEqual(kept, { same: true, value: '12', caret: 1, mutations: 0 });
  await page.fill(box('max_positions'), '8');
  await page.click('#view-controls .card-title');
  assert.equal(await draftCount(page), null, 'leaving a box at its value stages nothing');

  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#view-controls [data-sport]')].map((c) => [c.textContent, c.classList.contains('on')])),
    [['NBA', true], ['NHL', false], ['MLB', true]],
  );
  await page.click('#view-controls [data-sport="nhl"]');
  await page.click('#view-controls [data-sport="mlb"]');
  assert.equal(await draftCount(page), '1 unsaved change');
  await page.click('#view-controls [data-preset="sample"]');
  assert.equal(await draftCount(page), '24 unsaved changes');
  assert.equal(await page.evaluate(() => !!document.querySelector('#view-controls .notice')), false);
  assert.equal(await text(page, '#view-controls .metric-value.accent'), 'Sample preset');
  // Per-sport disclosures: a hold for one sport goes with the map it belongs to.
  bot.state.config.sport_categories = ['tennis', 'soccer'];
  bot.state.config.agnostic_hold_overrides = { soccer: 4 };
  await page.click('#btn-refresh');
  await until(page, () => document.querySelector('#view-controls [data-disc="hold"]'), null, { what: 'the entry card' });
  await page.click('#view-controls [data-preset="custom"]');
  await page.click('#view-controls [data-disc="hold"]');
  await until(page, () => document.querySelector('#view-controls [data-num="ov_hold_tennis"]'), null, { what: 'per-sport holds' });
  assert.equal(await page.inputValue(box('ov_hold_soccer')), '4');
  assert.equal(await page.inputValue(box('ov_hold_tennis')), '0', 'the general hold of the draft');
  await typeInto(page, 'ov_hold_tennis', '12');
  await until(page, () => document.querySelector('#view-controls .draft-bar .count').textContent === '9 unsaved changes', null, { what: 'staged' });
  await page.click('#btn-apply');
  await until(page, () => !document.querySelector('#view-controls .draft-bar'), null, { what: 'applied' });
  const patch = JSON.parse(bot.requests.filter((r) => r.route === 'PATCH /config').at(-1).body);
  assert.deepEqual(patch.agnostic_hold_overrides, { soccer: 4, tennis: 12 });
  assert.equal(patch.strategy, 'market_favorites');
  assert.equal(bot.count('POST /resume'), 0, 'a bot that is not waiting is not resumed');
  await endPage(page);
});

test('a balance that moves while the sheet is open: the box as drawn carries on, only a typed amount resets', async (t) => {
  const bot = new FakeBot({ token: 'tk' });
  bot.state.status = sampleStatus({ balance: 100, paused: true, awaiting_strategy: true });
  // A resume ends the awaiting, as on a real engine; the test begins the next one.
  bot.on('POST /resume', (req, res) => {
    Object.assign(bot.state.status, { paused: false, awaiting_strategy: false });
    res.writeHead(204).end();
  });
  const S = await serve({ '': bot });
  t.after(() => S.close());
  const page = await desktopPage({ token: 'tk', ports: { paper: S.port, live: 0 }, reset: async () => S.port });
  const cash = async (balance) => {
    bot.state.status.balance = balance;
    await until(page, (t) => document.getElementById('qs-balance').textContent === t, `$${balance.toFixed(2)}`, { what: 'the new balance' });
  };
  const drawnWith = async () => {
    Object.assign(bot.state.status, { paused: true, awaiting_strategy: true });
    await pickerOpen(page);
    await page.evaluate(() => { window.__order.length = 0; });
    return page.inputValue('#picker-balance');
  };
  const pickCustom = async (typed) => {
    if (typed != null) await page.fill('#picker-balance', typed);
    await page.click('#picker [data-pick="custom"]');
  };
  // The pick ends by closing the sheet, or stops at a question.
  const settled = () => until(page, () => document.getElementById('picker').classList.contains('hidden') ||
    !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the sheet to close or ask', timeout: RESTART_MS });

  // Drawn at $100; positions settle while the sheet waits.
  assert.equal(await drawnWith(), '100');
  await cash(97.35);
  await pickCustom(null);
  await settled();
  assert.deepEqual(await order(page), ['PATCH /config', 'POST /resume'], 'the untouched box carried the account on');

  // Drawn at $97.35; typing the balance it has become resets nothing either.
  assert.equal(await drawnWith(), '97.35');
  await cash(120);
  await pickCustom('120');
  await settled();
  assert.deepEqual(await order(page), ['PATCH /config', 'POST /resume']);

  // An amount of the user's own asks first (the account has trades), then resets.
  assert.equal(await drawnWith(), '120');
  await cash(118.5);
  await pickCustom('150');
  await settled();
  await page.click('#modal-ok');
  await settled();
  assert.deepEqual(await order(page), ['ask Start a clean simulation account at $150.00?', 'reset_simulation 150', 'PATCH /config', 'POST /resume']);
  await endPage(page);
});
