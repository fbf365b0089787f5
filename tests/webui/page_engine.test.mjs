// The page against the real reference engine: two engines started as the
// shell starts them (private data folder, --api-port 0), their ports read
// from the runtime files and the token from api_token.

import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { serve, WEBUI, refusedPort } from './fake_engine.mjs';
import { launch, openPage, fakeBridge, until, text, screenshot, endPage } from './browser.mjs';
import { Engines } from './reference_engine.mjs';

let tmp;
let engines;
let ports = {};
let token;
let browser;
let web;

test.before(async () => {
  engines = new Engines('velmarin-webui-');
  tmp = engines.root;
  ports.sim = await engines.start('paper', { pickStrategy: false });
  ports.live = await engines.start('live', { pickStrategy: false });
  token = engines.token;
  browser = await launch();
  web = await serve({ '': WEBUI });
});

test.after(async () => {
  await engines?.close();
  await browser?.close();
  await web?.close();
});

test('the gate connects to both engines; the views render their answers', async () => {
  await engineCall(ports.sim, 'DELETE', '/credentials');
  const page = await openPage(browser);
  await page.goto(web.url + '/');
  await page.fill('#gate-live-port', String(ports.live));
  await page.fill('#gate-sim-port', String(ports.sim));
  await page.fill('#gate-token', token);
  await page.click('#gate-connect');
  await until(page, () => document.getElementById('gate').classList.contains('hidden'), null, { what: 'connected' });
  // The live bot has no key: the credentials sheet comes first.
  await until(page, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the credentials sheet' });
  assert.match(await text(page, '#conn-text'), /^Live bot|^Choose a strategy|^Paused/);
  await page.click('#picker [data-cred="later"]');

  // "Not now" views the simulation bot, whose picker may cover the mode switch at once.
  await until(page, () => document.getElementById('mode-pill').textContent === 'SIMULATION', null, { what: 'the simulation bot' });
  await until(page, () => document.querySelector('#picker [data-pick]'), null, { what: 'its picker' });
  await page.click('#picker-dismiss');
  await until(page, () => document.getElementById('add-amount'), null, { what: 'simulation dashboard' });
  const before = await text(page, '#qs-balance');
  await page.fill('#add-amount', '25');
  await page.click('#btn-add-funds');
  await until(page, () => document.getElementById('fund-msg')?.textContent.startsWith('Added'), null, { what: 'deposit' });
  assert.match(await text(page, '#fund-msg'), /^Added \$25\.00 — balance is now \$\d+\.\d\d\.$/);
  assert.notEqual(await text(page, '#qs-balance'), before);
  await screenshot(page, 'engine-dashboard-sim');

  for (const key of ['positions', 'trades', 'diagnosis']) {
    await page.click(`.nav-item[data-view="${key}"]`);
    await until(page, (k) => document.getElementById('view-' + k).children.length > 0, key, { what: key });
  }
  await page.click('.nav-item[data-view="logs"]');
  await until(page, () => /lines · \d+ MB on disk|No log file/.test(document.getElementById('view-logs').textContent), null, { what: 'logs' });
  await screenshot(page, 'engine-logs');

  await endPage(page);
});

test('inside the desktop window the page adopts the ports and the token the shell reports', async () => {
  const page = await openPage(browser, {
    init: [[fakeBridge], [(arg) => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: arg.token,
            sim: { running: true, port: arg.sim, url: `http://127.0.0.1:${arg.sim}` },
            live: { running: true, port: arg.live, url: `http://127.0.0.1:${arg.live}` },
            data_dir: '/d', server: null,
          }),
        },
      };
    }, { token, ...ports }]],
  });
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash' });
  await until(page, () => document.querySelector('#view-dashboard .stat'), null, { what: 'dashboard' });
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  assert.doesNotMatch(await text(page, '#conn-text'), /offline/);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')));
  // The token the shell reports lives in memory only: it reaches the engine
  // (the dashboard rendered its answers) but not the web view's storage.
  assert.deepEqual([saved.simPort, saved.livePort, saved.token], [ports.sim, ports.live, '']);
  await endPage(page);
});

// ---------------------------------------------------------------- going live

const dataDirOf = () => path.join(tmp, 'Velmarin');
const credentialFile = () => path.join(dataDirOf(), 'credentials.json');
const KEY_ID = '6f1d2c3b-4a59-4e8f-9d7c-1b2a3c4d5e6f';
const OTHER_KEY_ID = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d';

function rsaKey(type = 'pkcs8') {
  return crypto.generateKeyPairSync('rsa', {
    modulusLength: 2048,
    privateKeyEncoding: { type, format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
}

/** The base64 lines of a PEM block: what must never leak anywhere. */
const secretLines = (pem) => pem.trim().split('\n').slice(1, -1).filter((l) => l.length > 20);

async function engineCall(port, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, json: await res.json() };
}

/** Everything the page keeps in its storage, as one text. */
const pageStorage = (page) =>
  page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.cookie]));

/**
 * The desktop window's page with a scripted shell over the real engines:
 * the live engine counts as not started (no port reported, the saved live
 * port refuses) until start_engine has answered it, which it does only once
 * the engines report a stored key, as the shell's own check does.
 */
async function desktopOverEngines({ accepted = false, recordError = null } = {}) {
  const dead = await refusedPort();
  const page = await openPage(browser, {
    storage: { 'vq.settings': { livePort: dead, refreshSeconds: 3600 } },
    init: [[fakeBridge], [(arg) => {
      window.__legal = { accepted: arg.accepted, at: null };
      window.__liveUp = false;
      const endpoint = (up, port) => ({ running: up, port: up ? port : null, url: up ? `http://127.0.0.1:${port}` : null });
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => ({
            token: arg.token, sim: endpoint(true, arg.sim), live: endpoint(window.__liveUp, arg.live), data_dir: '/d', server: null,
          }),
          legal_status: () => ({
            accepted: window.__legal.accepted, accepted_version: window.__legal.accepted ? '2026-09-06' : null,
            accepted_at: window.__legal.at, current_version: '2026-09-06',
          }),
          record_legal_acceptance: () => {
            if (arg.recordError) throw arg.recordError;
            window.__legal = { accepted: true, at: Math.floor(Date.now() / 1000) };
            return null;
          },
          start_engine: async ({ mode }) => {
            if (mode !== 'live') return arg.sim;
            if (!window.__legal.accepted) throw 'The licence and risk disclosure have not been accepted on this computer.';
            const r = await fetch(`http://127.0.0.1:${arg.sim}/credentials`, { headers: { Authorization: 'Bearer ' + arg.token } });
            if (!(await r.json()).configured) {
              throw 'No exchange credentials saved. Add your API key on the Connection screen before starting the live bot.';
            }
            window.__liveUp = true;
            return arg.live;
          },
        },
      };
    }, { token, ...ports, accepted, recordError }]],
  });
  page.credentialPosts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/credentials')) page.credentialPosts.push(r.url());
  });
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('conn-text').textContent === 'Choose a strategy'
    || document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'the simulation bot' });
  // A waiting simulation bot opens the strategy picker; these tests keep it paused.
  if ((await text(page, '#conn-text')) === 'Choose a strategy') {
    await until(page, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the strategy picker' });
    await page.click('#picker-dismiss');
  }
  return page;
}

/**
 * Counts, from now on, the store's polls that have run to their end (the
 * repaint they end with included) in window.__pollsEnded; answers the count
 * so far.
 */
const pollsEnded = (page) => page.evaluate(async () => {
  if (window.__pollsEnded === undefined) {
    const { store } = await import('/js/state.js');
    const refresh = store.refresh;
    window.__pollsEnded = 0;
    store.refresh = async function (...args) {
      try {
        return await refresh.apply(this, args);
      } finally {
        window.__pollsEnded++;
      }
    };
  }
  return window.__pollsEnded;
});

const calls = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);
const shown = (page, sel) => page.evaluate((s) => !document.querySelector(s).classList.contains('hidden'), sel);

test('first run in the window: Live, the documents, the key through the simulation engine, the live bot awaits a strategy', async () => {
  await engineCall(ports.sim, 'DELETE', '/credentials');
  const page = await desktopOverEngines();
  const { privateKey, publicKey } = rsaKey('pkcs1');

  await page.click('.mode-btn[data-mode="live"]');
  await until(page, () => document.querySelector('#legal-gate .legal-seen[data-seen="RISK.md"]')?.textContent === '✓', null, { what: 'the risk disclosure' });
  assert.equal(await text(page, '#legal-gate h2'), 'Before you trade with real money');
  assert.deepEqual(await page.$$eval('#legal-gate .legal-tab', (ts) => ts.map((t) => [t.dataset.doc, t.firstChild.textContent, t.classList.contains('active')])),
    [['RISK.md', 'Risk Disclosure', true], ['EULA.md', 'Licence and Terms of Sale', false]]);
  assert.match(await text(page, '#legal-gate .legal-body'), /Risk Disclosure/);
  const accept = '#legal-gate [data-legal="accept"]';
  const hint = () => text(page, '#legal-gate .legal-hint');
  const acceptEnabled = () => page.$eval(accept, (b) => !b.disabled);
  assert.equal(await hint(), 'Open both documents to continue.');
  // Ticked first: still gated until the licence has been opened.
  await page.click('#legal-gate .legal-confirm span');
  assert.equal(await page.$eval('#legal-gate [data-legal="agree"]', (b) => b.checked), true, 'the label ticks the box');
  assert.equal(await acceptEnabled(), false);
  assert.equal(await hint(), 'Open both documents to continue.');
  await page.click('#legal-gate .legal-tab[data-doc="EULA.md"]');
  await until(page, () => document.querySelector('#legal-gate .legal-seen[data-seen="EULA.md"]')?.textContent === '✓', null, { what: 'the licence' });
  assert.match(await text(page, '#legal-gate .legal-body'), /Licence and Terms of Sale/);
  assert.equal(await hint(), '');
  assert.equal(await acceptEnabled(), true);
  await page.click('#legal-gate [data-legal="agree"]');
  assert.equal(await hint(), 'Tick the box to confirm.');
  assert.equal(await acceptEnabled(), false);
  // Escape never closes the acceptance screen.
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, '#legal-gate'), true);
  await page.click('#legal-gate [data-legal="agree"]');
  await screenshot(page, 'live-acceptance');
  await page.click(accept);

  // Recorded; the live start is refused for want of a key, and the sheet opens once.
  await until(page, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the credentials sheet' });
  assert.equal(await shown(page, '#legal-gate'), false);
  assert.equal((await calls(page, 'record_legal_acceptance')).length, 1);
  assert.deepEqual(await calls(page, 'start_engine'), [{ mode: 'live' }]);
  assert.equal(await text(page, '#mode-pill'), 'LIVE');
  assert.equal(await text(page, '#picker h3'), 'Connect your exchange account');
  assert.equal(await page.$$eval('#picker [data-cred="pem"]', (e) => e.length), 1);
  // The refusal is answered by the sheet in front: the switch cleared it,
  // so no banner behind the sheet sends the user to another screen.
  assert.equal(await shown(page, '#err-banner'), false);
  assert.equal(await page.evaluate(() => document.getElementById('err-text').textContent), '');
  await screenshot(page, 'credentials-sheet');

  // Refused before anything is sent: empty fields, a public key, a certificate-looking block, another format.
  const sheetSave = async (keyId, pem) => {
    await page.fill('#picker [data-cred="key-id"]', keyId);
    await page.fill('#picker [data-cred="pem"]', pem);
    await page.click('#picker [data-cred="save"]');
  };
  const sheetMsg = () => text(page, '#picker [data-cred="msg"]');
  for (const [keyId, pem, message] of [
    ['', privateKey, 'Both fields are required.'],
    [KEY_ID, '   \n ', 'Both fields are required.'],
    [KEY_ID, publicKey, 'That is a public key; paste the private key instead.'],
    [KEY_ID, '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----', 'That is a certificate; paste the private key instead.'],
    [KEY_ID, privateKey.replace(/RSA PRIVATE KEY/g, 'OPENSSH PRIVATE KEY'), "A key in the OPENSSH PRIVATE KEY format can't be used; export it as a PEM private key."],
    [KEY_ID, 'just some text', 'The private key must be one PEM block, from its -----BEGIN … PRIVATE KEY----- line to its -----END … PRIVATE KEY----- line.'],
  ]) {
    await sheetSave(keyId, pem);
    assert.equal(await sheetMsg(), message);
  }
  assert.deepEqual(page.credentialPosts, [], 'nothing was sent');

  // A key ID the engine refuses: the live port refuses, the simulation engine's 400 is what shows.
  await sheetSave('not-a-key-id', privateKey);
  await until(page, () => /UUID/.test(document.querySelector('#picker [data-cred="msg"]').textContent), null, { what: 'the refusal' });
  assert.equal(await sheetMsg(), 'The API key ID must be a UUID such as 00000000-0000-0000-0000-000000000000 (the Key ID shown on Kalshi).');
  assert.equal(page.credentialPosts.length, 2, 'the viewed engine, then the other');
  assert.equal(new URL(page.credentialPosts[0]).port, (await page.evaluate(() => JSON.parse(localStorage.getItem('vq.settings')).livePort)).toString());
  assert.equal(new URL(page.credentialPosts[1]).port, String(ports.sim));
  assert.equal(fs.existsSync(credentialFile()), false);

  // A new key clears the earlier error line, pasted (after the engine's
  // refusal above) or loaded from a file (after a refusal of the page's own).
  const pemBox = '#picker [data-cred="pem"]';
  for (const [how, newKey] of [
    ['pasted', () => page.fill(pemBox, privateKey)],
    ['loaded', () => page.setInputFiles('#picker [data-cred="file"]', { name: 'key.pem', mimeType: 'text/plain', buffer: Buffer.from(privateKey) })],
  ]) {
    if (how === 'loaded') await sheetSave(KEY_ID, publicKey);
    assert.notEqual(await sheetMsg(), '', `an error line before the key is ${how}`);
    await newKey();
    await until(page, () => document.querySelector('#picker [data-cred="msg"]').textContent === '', null, { what: `the line cleared by a key ${how}` });
    assert.equal(await page.inputValue(pemBox), privateKey);
  }

  // The real key, with stray white space; a second press while it is in flight is ignored.
  await page.fill('#picker [data-cred="key-id"]', `  ${KEY_ID}\n`);
  await page.fill('#picker [data-cred="pem"]', `\n${privateKey}\n\n`);
  page.credentialPosts.length = 0;
  await page.evaluate(() => {
    const b = document.querySelector('#picker [data-cred="save"]');
    b.click();
    b.disabled = false; // a second press reaches the handler
    b.click();
  });
  await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close' });
  assert.equal(page.credentialPosts.length, 2, 'one save: the refused live port, then the simulation engine');
  assert.equal(fs.statSync(credentialFile()).mode & 0o777, 0o600);
  assert.equal(JSON.parse(fs.readFileSync(credentialFile(), 'utf8')).api_key_id, KEY_ID);

  // The saved action starts the live engine with no banner on the way; it
  // is paused and waits for a strategy.
  await page.evaluate(() => {
    window.__bannerTexts = [];
    const note = () => {
      if (!document.getElementById('err-banner').classList.contains('hidden')) window.__bannerTexts.push(document.getElementById('err-text').textContent);
    };
    new MutationObserver(note).observe(document.getElementById('err-banner'), { attributes: true, subtree: true, childList: true, characterData: true });
  });
  await until(page, () => document.getElementById('conn-text').textContent === 'Choose a strategy', null, { what: 'the live bot' });
  assert.deepEqual(await page.evaluate(() => window.__bannerTexts), []);
  assert.deepEqual(await calls(page, 'start_engine'), [{ mode: 'live' }, { mode: 'live' }]);
  assert.equal(await text(page, '#mode-pill'), 'LIVE');
  assert.equal(await shown(page, '#btn-choose'), true);
  assert.equal(await shown(page, '#err-banner'), false);
  const live = await engineCall(ports.live, 'GET', '/status');
  assert.deepEqual([live.json.paused, live.json.awaiting_strategy, live.json.dry_run], [true, true, true]);

  const stored = await pageStorage(page);
  for (const line of secretLines(privateKey)) assert.ok(!stored.includes(line), 'the private key is in no page storage');
  await endPage(page);
});

test('the Connection tab: the simulation bot, stored key, replace and cancel, replace, disconnect, an unreadable status', async (t) => {
  const first = rsaKey().privateKey;
  assert.equal((await engineCall(ports.sim, 'POST', '/credentials', { api_key_id: KEY_ID, private_key_pem: first })).status, 200);
  const page = await openPage(browser, {
    storage: { 'vq.settings': { livePort: ports.live, simPort: ports.sim, token, refreshSeconds: 3600 }, 'vq.tradingMode': 'paper' },
  });
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('conn-text').textContent === 'Choose a strategy', null, { what: 'the simulation bot' });
  await until(page, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the strategy picker' });
  await page.click('#picker-dismiss');

  await t.test('the simulation bot explains itself and offers no form', async () => {
    // The simulation bot explains itself and offers no form.
    await page.click('.nav-item[data-view="setup"]');
    await until(page, () => /This is the simulation bot\./.test(document.getElementById('view-setup').textContent), null, { what: 'the simulation text' });
    assert.equal(await text(page, '#view-title'), 'Connection');
    assert.equal(await page.$$eval('#view-setup input, #view-setup textarea', (e) => e.length), 0);
  });
  await t.test('the live bot with a stored key: the key\'s card', async () => {
    // The same status while the live bot is viewed: the stored key's card.
    await page.click('.mode-btn[data-mode="live"]');
    await page.click('.nav-item[data-view="dashboard"]');
    await page.click('.nav-item[data-view="setup"]');
    await until(page, () => document.querySelector('#view-setup .metric'), null, { what: 'the stored key' });
    const metrics = () => page.$$eval('#view-setup .metric', (ms) => ms.map((m) => [m.querySelector('.metric-label').textContent, m.querySelector('.metric-value').textContent]));
    assert.deepEqual(await metrics(), [
      ['Status', 'Key stored — simulating'],
      ['API key', '6f1d…5e6f'],
      ['Stored in', 'credentials.json (reference engine)'],
    ]);
    // The engine's label reads as part of the page's sentence, each fact once.
    assert.equal(
      await text(page, '#view-setup .ctl-help'),
      'Your private key is stored in credentials.json (reference engine) and is never shown again or sent anywhere except the exchange.',
    );
  });
  await t.test('Replace, then Cancel: the form with Cancel, untouched by a poll, then the card again', async () => {
    // Replace, then Cancel: the form with Cancel, no sheet over the tab; the card again.
    await screenshot(page, 'connection-stored');
    await page.click('#view-setup [data-cred="replace"]');
    assert.equal(await page.$$eval('#view-setup [data-cred="cancel"]', (e) => e.length), 1);
    assert.equal(
      await text(page, '#view-setup .tab-intro'),
      'The bot trades through your own exchange account using an API key that you create. Until a key is added it can only run simulations. ' +
        'Your key is stored on this computer in credentials.json (reference engine) — it is never sent anywhere except to the exchange itself.',
    );
    await screenshot(page, 'connection-form');
    await page.click('#btn-refresh');
    await until(page, () => document.getElementById('conn-text').textContent === 'Choose a strategy', null, { what: 'a poll' });
    assert.equal(await shown(page, '#picker'), false, 'a stored key never opens the sheet');
    assert.equal(await page.$$eval('#view-setup [data-cred="cancel"]', (e) => e.length), 1, 'a poll does not repaint the tab');
    await page.click('#view-setup [data-cred="cancel"]');
    await until(page, () => document.querySelector('#view-setup [data-cred="replace"]'), null, { what: 'the card again' });
  });
  await t.test('Replace for real: the field is emptied, the card shows the new key', async () => {
    // Replace for real: the field is emptied, the card shows the new key.
    await page.click('#view-setup [data-cred="replace"]');
    await page.fill('#view-setup [data-cred="key-id"]', OTHER_KEY_ID);
    const second = rsaKey('pkcs1').privateKey;
    await page.fill('#view-setup [data-cred="pem"]', second);
    await page.click('#view-setup [data-cred="save"]');
    await until(page, () => document.querySelector('#view-setup .metric:nth-child(2) .metric-value')?.textContent === 'a1b2…4c5d', null, { what: 'the new key' });
    assert.equal(JSON.parse(fs.readFileSync(credentialFile(), 'utf8')).api_key_id, OTHER_KEY_ID);
    assert.equal(await page.$$eval('#view-setup textarea', (e) => e.length), 0);
  });
  await t.test('Disconnect asks first, then removes the key and sends the user to the sheet', async () => {
    // Disconnect asks first, then removes the key.
    await page.click('#view-setup [data-cred="disconnect"]');
    await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the question' });
    assert.equal(await text(page, '#modal-title'), 'Disconnect the exchange?');
    assert.equal(await page.$eval('#modal-ok', (b) => b.className), 'btn btn-red');
    await page.click('#modal-cancel');
    assert.equal(fs.existsSync(credentialFile()), true, 'cancelled: nothing removed');
    await page.click('#view-setup [data-cred="disconnect"]');
    await page.click('#modal-ok');
    // No key on the viewed live bot: the tab shows its form and the chrome sends the user to the sheet.
    await until(page, () => document.querySelector('#view-setup [data-cred="pem"]'), null, { what: 'the form' });
    assert.equal(fs.existsSync(credentialFile()), false);
    await until(page, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet' });
  });
  await t.test('the sheet sends its own values, not the tab\'s empty form, and opens once', async () => {
    // The tab's empty form does not answer for the sheet: the sheet's values are sent.
    await page.fill('#picker [data-cred="key-id"]', KEY_ID);
    await page.fill('#picker [data-cred="pem"]', first);
    await page.click('#picker [data-cred="save"]');
    await until(page, () => document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet to close' });
    assert.equal(JSON.parse(fs.readFileSync(credentialFile(), 'utf8')).api_key_id, KEY_ID);
    assert.equal(await page.$$eval('#picker *', (e) => e.length), 0, 'the closed sheet is emptied');
    const ended = await pollsEnded(page);
    await page.click('#btn-refresh');
    await until(page, (n) => window.__pollsEnded > n && window.__pendingFetches().length === 0, ended,
      { what: "the refresh's poll to end with every request it led to answered" });
    assert.equal(await shown(page, '#picker'), false, 'the sheet opened once');
  });
  await endPage(page);

  await t.test('a wrong token on the live engine and no simulation engine: the 401 is the answer', async () => {
    // A wrong token on the live engine and no simulation engine: the 401 is the answer.
    const bad = await openPage(browser, {
      storage: { 'vq.settings': { livePort: ports.live, simPort: await refusedPort(), token: 'wrong', refreshSeconds: 3600 }, 'vq.tradingMode': 'live' },
    });
    await bad.goto(web.url + '/');
    await until(bad, () => !document.getElementById('app').classList.contains('hidden'), null, { what: 'the app' });
    await bad.click('.nav-item[data-view="setup"]');
    await until(bad, () => /Couldn't read/.test(document.getElementById('view-setup').textContent), null, { what: 'the read error' });
    assert.equal(await text(bad, '#view-setup p'), "Couldn't read credential status: HTTP 401 — Missing or wrong access token.");
    await bad.context().close();
  });
});

test('Not now on the sheet views the simulation bot; a failed record keeps the acceptance screen', async () => {
  await engineCall(ports.sim, 'DELETE', '/credentials');
  const page = await desktopOverEngines({ recordError: 'Permission denied (os error 13)' });
  await page.click('.mode-btn[data-mode="live"]');
  for (const doc of ['RISK.md', 'EULA.md']) {
    await page.click(`#legal-gate .legal-tab[data-doc="${doc}"]`);
    await until(page, (d) => document.querySelector(`#legal-gate [data-seen="${d}"]`).textContent === '✓', doc, { what: doc });
  }
  await page.click('#legal-gate [data-legal="agree"]');
  await page.click('#legal-gate [data-legal="accept"]');
  await until(page, () => /couldn't be saved/.test(document.querySelector('#legal-gate .legal-hint').textContent), null, { what: 'the hint' });
  assert.equal(await text(page, '#legal-gate .legal-hint'), "That couldn't be saved: Permission denied (os error 13)");
  assert.equal(await page.$eval('#legal-gate [data-legal="accept"]', (b) => b.disabled), false, 'both opened and ticked: Accept again');
  await page.click('#legal-gate [data-legal="agree"]');
  assert.equal(await page.$eval('#legal-gate [data-legal="accept"]', (b) => b.disabled), true);
  await page.click('#legal-gate [data-legal="decline"]');
  await until(page, () => document.getElementById('legal-gate').classList.contains('hidden'), null, { what: 'declined' });
  assert.equal(await page.$eval('#legal-gate', (g) => g.innerHTML), '');
  assert.equal(await text(page, '#mode-pill'), 'SIMULATION');
  assert.equal((await calls(page, 'start_engine')).filter((a) => a.mode === 'live').length, 0);
  await page.context().close();

  // Accepted before: no screen; the sheet opens and "Not now" goes back to the simulation bot.
  const again = await desktopOverEngines({ accepted: true });
  await again.click('.mode-btn[data-mode="live"]');
  await until(again, () => !document.getElementById('picker').classList.contains('hidden'), null, { what: 'the sheet' });
  assert.equal(await shown(again, '#legal-gate'), false);
  await again.click('#picker [data-cred="later"]');
  await until(again, () => document.getElementById('mode-pill').textContent === 'SIMULATION', null, { what: 'the simulation bot' });
  assert.equal(await shown(again, '#picker'), false);
  await endPage(again);
});
