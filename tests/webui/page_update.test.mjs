// The update prompt inside the desktop window: a scripted bridge answers
// check_update and install_update and sends "update://progress"; the page's
// clock is driven by the test, the simulation bot is a scripted engine.

import test from 'node:test';
import assert from 'node:assert/strict';
import { serve, FakeBot, WEBUI } from './fake_engine.mjs';
import { launch, openPage, fakeBridge, until, advance, text, isHidden, screenshot, endPage } from './browser.mjs';

let browser;
let web;
let bot;
let botServer;
test.before(async () => {
  browser = await launch();
  web = await serve({ '': WEBUI });
  bot = new FakeBot({ token: 'tk' });
  botServer = await serve({ '': bot });
});
test.after(async () => {
  await browser?.close();
  await web?.close();
  await botServer?.close();
});

const SIX_HOURS = 6 * 60 * 60 * 1000;
const START = new Date('2026-12-01T12:00:00Z').getTime();
const offer = (version, extra = {}) => ({ version, current_version: '0.1.11', notes: null, date: null, ...extra });

/**
 * The page in the desktop window. `updates` is a page function run in the
 * page before its scripts: it sets window.__offer (the check's answer, or an
 * Error to throw) and may set window.__install (the install's behaviour).
 */
async function updatePage({ storage, updates = () => {}, arg, clock = true, paused = false } = {}) {
  const page = await openPage(browser, {
    storage,
    init: [
      [fakeBridge],
      [
        (port) => {
          window.__bridgeScript = {
            commands: {
              get_endpoints: () => ({
                token: 'tk', sim: { running: true, port, url: `http://127.0.0.1:${port}` },
                live: { running: false, port: null, url: null }, data_dir: '/d', server: null,
              }),
              check_update: () => {
                if (window.__offer instanceof Error) throw window.__offer.message;
                return window.__offer ?? null;
              },
              install_update: () => (window.__install ? window.__install() : new Promise(() => {})),
            },
          };
        },
        botServer.port,
      ],
      [updates, arg],
    ],
  });
  if (clock) await page.clock.install({ time: START });
  // The clock otherwise runs on in real time until the test moves it, and a
  // loaded machine's slow start would count towards the page's timers.
  // It runs from its install on, so on a busy machine more than a second may
  // have passed by now: it is then stopped a minute later, and so on.
  for (let at = START + 1000; paused; at += 60000) {
    try {
      await page.clock.pauseAt(at);
      break;
    } catch (e) {
      if (!/past/.test(String(e?.message)) || at > START + 3600000) throw e;
    }
  }
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected' });
  return page;
}

const checks = (page) => page.evaluate(() => window.__calls.filter((c) => c.command === 'check_update').length);
const banner = (page) => page.evaluate(() => {
  const b = document.getElementById('update-banner');
  return {
    hidden: b.classList.contains('hidden'),
    text: b.textContent,
    buttons: [...b.querySelectorAll('button')].map((x) => x.textContent),
  };
});
const emitProgress = (page, payload) =>
  page.evaluate((p) => (window.__listeners['update://progress'] || []).forEach((h) => h({ event: 'update://progress', payload: p })), payload);
const setOffer = (page, value) => page.evaluate((v) => { window.__offer = v; }, value);

test('checks 30 s after load and every six hours; an unchanged offer leaves the banner alone', async () => {
  const page = await updatePage({ updates: (o) => { window.__offer = o; }, arg: offer('0.2.0', { notes: 'Faster fills' }), paused: true });
  await advance(page, 28000);
  assert.equal(await checks(page), 0, 'nothing is asked before 30 s');
  assert.equal((await banner(page)).hidden, true);
  await advance(page, 3000);
  await until(page, () => !document.getElementById('update-banner').classList.contains('hidden'), null, { what: 'the banner' });
  assert.equal(await checks(page), 1);
  assert.deepEqual(await banner(page), {
    hidden: false,
    text: "Version 0.2.0 is available. You're on 0.1.11.What's newUpdate & restartLater",
    buttons: ["What's new", 'Update & restart', 'Later'],
  });
  assert.equal(await text(page, '#update-banner b'), 'Version 0.2.0 is available.');
  assert.equal(await page.evaluate(async () => (await import('/js/update.js')).pendingUpdate()?.version), '0.2.0');
  await screenshot(page, 'update-banner');

  // The same version again: the very same nodes stay.
  await page.evaluate(() => { document.querySelector('#update-banner button').dataset.mark = 'kept'; });
  await page.clock.fastForward(SIX_HOURS - 31000 - 1000);
  await advance(page, 500, 500);
  assert.equal(await checks(page), 1, 'the interval counts from load');
  await advance(page, 1500);
  assert.equal(await checks(page), 2);
  assert.equal(await page.evaluate(() => document.querySelector('#update-banner button').dataset.mark), 'kept');

  // Another version replaces the offer.
  await setOffer(page, offer('0.3.0'));
  await page.clock.fastForward(SIX_HOURS);
  await until(page, () => document.querySelector('#update-banner b')?.textContent === 'Version 0.3.0 is available.', null, { what: '0.3.0' });
  assert.deepEqual((await banner(page)).buttons, ['Update & restart', 'Later'], 'no notes, no "What\'s new"');
  assert.equal(await checks(page), 3);
  await endPage(page);
});

test('"What\'s new" shows the notes as typed, line by line; empty notes have no button', async () => {
  const notes = 'Faster fills\n<b>not bold</b> & "quoted"\nthird line';
  const page = await updatePage({ updates: (o) => { window.__offer = o; }, arg: offer('0.2.0', { notes }) });
  await advance(page, 31000);
  await until(page, () => !!document.querySelector('[data-update="notes"]'), null, { what: 'the notes button' });
  await page.click('[data-update="notes"]');
  assert.equal(await isHidden(page, '#modal'), false);
  assert.equal(await text(page, '#modal-title'), "What's new in 0.2.0");
  const shown = await page.evaluate(() => {
    const n = document.querySelector('#modal-body .update-notes');
    return { text: n.innerText, breaks: n.querySelectorAll('br').length, bold: n.querySelectorAll('b').length };
  });
  assert.deepEqual(shown, { text: 'Faster fills\n<b>not bold</b> & "quoted"\nthird line', breaks: 2, bold: 0 });
  assert.equal(await text(page, '#modal-ok'), 'Close');
  await page.click('#modal-ok');
  assert.equal(await isHidden(page, '#modal'), true);
  assert.equal((await banner(page)).hidden, false, 'reading the notes changes nothing');

  await setOffer(page, offer('0.2.1', { notes: '' }));
  await page.evaluate(async () => (await import('/js/update.js')).checkNow());
  await until(page, () => document.querySelector('#update-banner b')?.textContent === 'Version 0.2.1 is available.', null, { what: '0.2.1' });
  assert.deepEqual((await banner(page)).buttons, ['Update & restart', 'Later']);
  await page.context().close();
});

test('"Later" is remembered per version, across reloads; a newer version and checkNow offer again', async () => {
  const page = await updatePage({ updates: (o) => { window.__offer = o; }, arg: offer('0.2.0') });
  await advance(page, 31000);
  await until(page, () => !!document.querySelector('[data-update="later"]'), null, { what: 'Later' });
  await page.click('[data-update="later"]');
  assert.deepEqual(await banner(page), { hidden: true, text: '', buttons: [] });
  assert.equal(await page.evaluate(() => localStorage.getItem('velmarin.update.dismissed')), '0.2.0');
  assert.equal(await page.evaluate(async () => (await import('/js/update.js')).pendingUpdate()?.version), '0.2.0',
    'the dismissed offer is still the pending one');

  // After a reload the dismissed version stays hidden.
  await page.reload();
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'connected' });
  await advance(page, 31000);
  await until(page, () => window.__calls.some((c) => c.command === 'check_update'), null, { what: 'the check' });
  await advance(page, 1000);
  assert.equal((await banner(page)).hidden, true);

  // A newer version is offered again.
  await setOffer(page, offer('0.2.1'));
  await page.clock.fastForward(SIX_HOURS);
  await until(page, () => document.querySelector('#update-banner b')?.textContent === 'Version 0.2.1 is available.', null, { what: '0.2.1' });
  await page.click('[data-update="later"]');
  assert.equal((await banner(page)).hidden, true);

  // checkNow clears the dismissal.
  const answered = await page.evaluate(async () => (await import('/js/update.js')).checkNow());
  assert.equal(answered.version, '0.2.1');
  assert.equal((await banner(page)).hidden, false);
  assert.equal(await page.evaluate(() => localStorage.getItem('velmarin.update.dismissed')), '');
  await endPage(page);
});

test('a failed check shows nothing and hides an offer that was on show', async () => {
  const page = await updatePage({ updates: () => { window.__offer = new Error('couldn\'t reach the feed'); } });
  await advance(page, 31000);
  await until(page, () => window.__calls.some((c) => c.command === 'check_update'), null, { what: 'the check' });
  await advance(page, 1000);
  assert.equal((await banner(page)).hidden, true);
  assert.equal(await isHidden(page, '#err-banner'), true, 'a failed check never reaches the error banner');

  await setOffer(page, offer('0.2.0'));
  await page.evaluate(async () => (await import('/js/update.js')).checkNow());
  assert.equal((await banner(page)).hidden, false);
  await setOffer(page, new Error('HTTP 503'));
  await page.clock.fastForward(SIX_HOURS);
  await until(page, () => document.getElementById('update-banner').classList.contains('hidden'), null, { what: 'hidden' });
  assert.equal(await page.evaluate(async () => (await import('/js/update.js')).pendingUpdate()), null);
  assert.equal(await isHidden(page, '#err-banner'), true);
  await endPage(page);
});

test('a failed check is tried again after one, five and thirty minutes, and the six-hour checks go on', async () => {
  const page = await updatePage({ updates: () => { window.__offer = new Error('couldn\'t reach the feed'); }, paused: true });
  await advance(page, 31000);
  assert.equal(await checks(page), 1);
  // The tries after the first failure, each counted from the failure before it.
  for (const [wait, total] of [[60000, 2], [5 * 60000, 3], [30 * 60000, 4]]) {
    await advance(page, wait - 3000, 60000);
    assert.equal(await checks(page), total - 1, `no try before ${wait} ms`);
    // Second by second, so the next wait counts from this try.
    for (let t = 0; t < 6000 && (await checks(page)) < total; t += 1000) await advance(page, 1000);
    assert.equal(await checks(page), total, `a try after ${wait} ms`);
  }
  // No more tries of their own: the next check is the six-hour one.
  await advance(page, 60 * 60000, 60000);
  assert.equal(await checks(page), 4);

  await endPage(page);
});

test('a try after a failure finds the offer, and the next failure starts the tries over', async () => {
  const page = await updatePage({ updates: () => { window.__offer = new Error('couldn\'t reach the feed'); }, paused: true });
  await advance(page, 31000);
  assert.equal(await checks(page), 1);
  await setOffer(page, offer('0.2.0'));
  await advance(page, 61000, 60000);
  assert.equal(await checks(page), 2);
  await until(page, () => !document.getElementById('update-banner').classList.contains('hidden'), null, { what: 'the banner' });
  // The six-hour check fails: the next try is a minute later, not five.
  await setOffer(page, new Error('HTTP 503'));
  await page.clock.fastForward(SIX_HOURS - 92000 - 1000);
  await advance(page, 2000);
  assert.equal(await checks(page), 3);
  assert.equal((await banner(page)).hidden, true);
  await setOffer(page, offer('0.2.0'));
  await advance(page, 61000, 60000);
  assert.equal(await checks(page), 4);
  assert.equal((await banner(page)).hidden, false);
  await endPage(page);
});

test('the confirmation warns about open positions of the live bot only', async () => {
  const page = await updatePage({ updates: (o) => { window.__offer = o; }, arg: offer('0.2.0') });
  await advance(page, 31000);
  await until(page, () => !!document.querySelector('[data-update="install"]'), null, { what: 'the banner' });
  const bodyFor = async (mode, count) => {
    await page.evaluate(async ([m, n]) => {
      const { store } = await import('/js/state.js');
      store.mode = m;
      store.positions = Array.from({ length: n }, (_, i) => ({ market_id: 'M' + i }));
    }, [mode, count]);
    await page.click('[data-update="install"]');
    const shown = await page.evaluate(() => ({
      title: document.getElementById('modal-title').textContent,
      body: document.getElementById('modal-body').innerText,
      bold: document.querySelector('#modal-body b')?.textContent ?? null,
      ok: document.getElementById('modal-ok').textContent,
    }));
    await page.click('#modal-cancel');
    return shown;
  };
  const plain = 'The bot will stop and the app will restart; the bots come back paused and open no new trades until you pick a strategy. It takes about a minute.';
  const sim = await bodyFor('paper', 2);
  assert.deepEqual(sim, { title: 'Update to version 0.2.0?', body: plain, bold: null, ok: 'Update & restart' });
  assert.equal((await bodyFor('live', 0)).body, plain);
  const one = await bodyFor('live', 1);
  assert.equal(one.bold, 'You have 1 open position.');
  assert.equal(one.body,
    'The bot will stop and the app will restart; the bots come back paused and open no new trades until you pick a strategy.\n\nYou have 1 open position. ' +
    'They stay open on the exchange, but nothing will manage their exits for about a minute. Sell them first if that matters.');
  assert.equal((await bodyFor('live', 3)).bold, 'You have 3 open positions.');
  // Declined every time: nothing was installed and the offer stays.
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'install_update').length), 0);
  assert.deepEqual((await banner(page)).buttons, ['Update & restart', 'Later']);
  await page.context().close();
});

test('the download shows its progress; null fills the bar, 100 says the app restarts', async () => {
  const page = await updatePage({ updates: (o) => { window.__offer = o; }, arg: offer('0.2.0') });
  await advance(page, 31000);
  await until(page, () => !!document.querySelector('[data-update="install"]'), null, { what: 'the banner' });
  await emitProgress(page, 50); // no bar on show: nothing changes
  await page.click('[data-update="install"]');
  await page.click('#modal-ok');
  await until(page, () => window.__calls.some((c) => c.command === 'install_update'), null, { what: 'install_update' });
  const width = () => page.evaluate(() => document.getElementById('update-bar-fill').style.width);
  assert.equal(await text(page, '#update-text'), 'Downloading version 0.2.0…');
  assert.equal(await width(), '', 'the bar starts empty');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('update-bar-fill')).width), '0px');
  await emitProgress(page, null);
  assert.equal(await width(), '100%');
  await emitProgress(page, 0);
  assert.equal(await width(), '0%');
  await emitProgress(page, 42);
  assert.equal(await width(), '42%');
  assert.equal(await text(page, '#update-text'), 'Downloading version 0.2.0…');
  await screenshot(page, 'update-progress');
  await emitProgress(page, 100);
  assert.equal(await width(), '100%');
  assert.equal(await text(page, '#update-text'), 'Installing — the app will restart on its own…');

  // No check runs while installing.
  const before = await checks(page);
  await page.evaluate(async () => (await import('/js/update.js')).checkNow());
  await page.clock.fastForward(SIX_HOURS);
  await advance(page, 1000);
  assert.equal(await checks(page), before);
  assert.equal(await text(page, '#update-text'), 'Installing — the app will restart on its own…');
  await endPage(page);
});

test('a failed install brings the offer back and says so in the error banner', async () => {
  const page = await updatePage({
    updates: (o) => {
      window.__offer = o;
      window.__install = () => new Promise((_, reject) => setTimeout(() => reject('there is no update to install'), 2000));
    },
    arg: offer('0.2.0', { notes: 'n' }),
  });
  await advance(page, 31000);
  await until(page, () => !!document.querySelector('[data-update="install"]'), null, { what: 'the banner' });
  await page.click('[data-update="install"]');
  await page.click('#modal-ok');
  await until(page, () => !!document.getElementById('update-text'), null, { what: 'the download' });
  await advance(page, 2500);
  await until(page, () => !document.getElementById('err-banner').classList.contains('hidden'), null, { what: 'the error banner' });
  assert.equal(await text(page, '#err-text'),
    "The update couldn't be installed: there is no update to install. Your bot was not changed.");
  assert.deepEqual((await banner(page)).buttons, ["What's new", 'Update & restart', 'Later']);
  // The poll that follows keeps the message in the banner.
  await advance(page, 6000);
  assert.equal(await text(page, '#err-text'),
    "The update couldn't be installed: there is no update to install. Your bot was not changed.");
  await screenshot(page, 'update-failed');
  // Checks run again after a failed install.
  const before = await checks(page);
  await page.clock.fastForward(SIX_HOURS);
  await until(page, () => window.__calls.filter((c) => c.command === 'check_update').length > 0, null);
  await advance(page, 1000);
  assert.equal(await checks(page), before + 1);
  await endPage(page);
});

test('in a browser no timer is set, no banner shows, and checkNow answers null', async () => {
  const page = await openPage(browser, {
    init: [[() => {
      window.__delays = [];
      const st = window.setTimeout;
      const si = window.setInterval;
      window.setTimeout = (fn, ms, ...a) => { window.__delays.push(ms); return st(fn, ms, ...a); };
      window.setInterval = (fn, ms, ...a) => { window.__delays.push(ms); return si(fn, ms, ...a); };
    }]],
  });
  await page.goto(web.url + '/');
  await until(page, () => !document.getElementById('gate').classList.contains('hidden'), null, { what: 'the gate' });
  const seen = await page.evaluate(async () => {
    const u = await import('/js/update.js');
    return { now: await u.checkNow(), pending: u.pendingUpdate(), delays: window.__delays };
  });
  assert.equal(seen.now, null);
  assert.equal(seen.pending, null);
  assert.ok(!seen.delays.includes(30000) && !seen.delays.includes(SIX_HOURS), `timers: ${seen.delays}`);
  assert.equal(await isHidden(page, '#update-banner'), true);
  await page.context().close();
});
