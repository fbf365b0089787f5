// The "Run on a server" screen in headless Chromium. A scripted bridge plays
// the shell's server commands (each install, action and disconnect waits
// until the test answers it), scripted bots on loopback answer the health
// probe, and the phone link's QR code is decoded by a real decoder (the
// page's SVG rendered by rsvg-convert, read by zbarimg).

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { serve, FakeBot, WEBUI, QR_ENCODER, sampleStatus, refusedPort, json } from './fake_engine.mjs';
import { launch, openPage, fakeBridge, until, reaches, advance, pauseNow, text, screenshot, endPage } from './browser.mjs';
import { serverBridge } from './server_bridge.mjs';

let browser;
let web;
test.before(async () => {
  browser = await launch();
  web = await serve({ '': WEBUI, '/js/vendor/qrcode.js': { file: QR_ENCODER } });
});
test.after(async () => {
  await browser?.close();
  await web?.close();
});
// Whatever a test opened is closed after it, also when it failed half-way.
const cleanups = [];
const later = (fn) => {
  let done = false;
  const once = async () => {
    if (done) return;
    done = true;
    await fn();
  };
  cleanups.push(once);
  return once;
};
test.afterEach(async () => {
  while (cleanups.length) await cleanups.pop()().catch(() => {});
});

const KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk<b>x</b> torvessan-app';

const record = (url, over = {}) => ({
  host: 'root@203.0.113.7', url, token: 'Tok3n-with/reserved+chars=&#?% x', version: '0.1.11', installed_at: 1800000000,
  https_ok: true, ...over,
});

/** The page inside the "window", booted against a local simulation bot, on the server screen. */
/** `clock`: the page's clock is the test's (it runs on until the test pauses it). */
async function serverScreen({ info = null, key = KEY, keyError = null, clipboard = true, clock = false, legal, unresolved } = {}) {
  const local = new FakeBot({ token: 'local' });
  const L = await serve({ '': local });
  const page = await openPage(browser, {
    storage: { 'vq.settings': { refreshSeconds: 3600 }, 'vq.tradingMode': 'paper' },
    init: [[fakeBridge], [serverBridge, { info, key, keyError, simPort: L.port, legal, unresolved }]],
  });
  if (clipboard) await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url });
  if (clock) await page.clock.install();
  await page.goto(web.url + '/');
  await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'splash hidden' });
  await page.click('.nav-item[data-view="server"]');
  page.local = local;
  page.closeAll = later(async () => {
    await page.context().close();
    await L.close();
  });
  return page;
}

const calls = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);
const settle = (page, name, how, value) =>
  page.evaluate(([n, h, v]) => window.__srv.pending[n][h](v), [name, how, value]);
// The store's server setting as the page holds it.
const remoteSetting = (page) => page.evaluate(() => import('/js/state.js').then((m) => m.store.settings.remote));
const sectionText = (page) => text(page, '#view-server');
const modalShown = (page) => page.evaluate(() => !document.getElementById('modal').classList.contains('hidden'));

async function confirm(page, { title, ok = true } = {}) {
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the dialog' });
  if (title) assert.equal(await text(page, '#modal-title'), title);
  const body = await page.evaluate(() => document.getElementById('modal-body').innerHTML);
  await page.click(ok ? '#modal-ok' : '#modal-cancel');
  return body;
}

/** Two scripted bots under one address, as the server's HTTPS front serves them. */
async function serverBots(token) {
  const live = new FakeBot({ token });
  const paper = new FakeBot({ token });
  live.state.status = sampleStatus({ dry_run: false, account_value: 1234.5 });
  paper.state.status = sampleStatus({ account_value: 987.65 });
  const R = await serve({ '/live': live, '/paper': paper });
  R.close = later(R.close);
  return { live, paper, R, url: R.url + '/' };
}

test('the screen in a plain browser and served by the user server calls no command', async () => {
  const plain = await openPage(browser);
  await plain.goto(web.url + '/');
  await plain.evaluate(() => import('/js/views/server.js').then((m) => m.renderServer(document.getElementById('view-server'))));
  assert.equal(
    await sectionText(plain),
    'Putting Torvessan on a server is done from the desktop app (this tab there walks you through it).',
  );
  await plain.context().close();

  const bots = await serverBots('phone');
  const R = await serve({ '/live/ui': WEBUI, '/live': bots.live, '/paper': bots.paper });
  const served = await openPage(browser);
  await served.goto(`${R.url}/live/ui/#token=phone`);
  await until(served, () => document.getElementById('conn-text').textContent.includes('on your server'), null, { what: 'remote' });
  await served.click('.nav-item[data-view="server"]');
  const shown = await sectionText(served);
  assert.match(shown, /You're looking at your server/);
  assert.match(shown, new RegExp(`This page is being served by the bots on ${R.url}/?\\. Everything works the same as in the app`));
  assert.equal(await served.evaluate(() => typeof window.__calls), 'undefined');
  await endPage(served);
  await R.close();
  await bots.R.close();
});

test('set-up: the key with copy, the switch and its warning, a failed key keeps Install disabled', async () => {
  const page = await serverScreen();
  await until(page, () => document.getElementById('srv-pubkey')?.textContent.startsWith('ssh-ed25519'), null, { what: 'key' });
  assert.equal(await text(page, '#srv-pubkey'), KEY, 'the key is shown as text, never as markup');
  const shown = await sectionText(page);
  for (const part of [
    'Right now the bots run on this computer, so they stop when it sleeps or shuts down.',
    '1 · Rent a server', 'The simplest is a DigitalOcean “Droplet” with 1 GB of memory (about $6 a month).',
    'Authentication: choose SSH Key → New SSH Key, paste the key below, give it any name.',
    "This app's key", '/root/.ssh/authorized_keys', '2 · Put Torvessan on it', "The server's public IP address",
    'Move my bots over', 'When it\'s done, the bots on this computer stop and run only on the server',
  ]) assert.ok(shown.includes(part), `shows "${part}"`);
  assert.equal(await page.getAttribute('#srv-address', 'placeholder'), '203.0.113.7');
  assert.equal(await text(page, '#srv-install'), 'Install on my server');
  assert.equal(await page.isDisabled('#srv-install'), false);
  assert.equal(await page.evaluate(() => document.getElementById('srv-bring').classList.contains('on')), true);
  assert.doesNotMatch(shown, /Leave this on if the live bot has anything open/);

  // typing is kept without a repaint; the switch flips and repaints with the warning
  await page.fill('#srv-address', '198.51.100.4');
  await page.click('#srv-bring');
  assert.equal(await page.evaluate(() => document.getElementById('srv-bring').classList.contains('on')), false);
  assert.match(await sectionText(page), /Leave this on if the live bot has anything open\.A live bot on the server/);
  assert.equal(await page.inputValue('#srv-address'), '198.51.100.4');

  await page.click('#srv-copy-key');
  await until(page, () => document.getElementById('srv-copy-key').textContent === 'Copied', null, { what: 'Copied' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), KEY);
  await until(page, () => document.getElementById('srv-copy-key').textContent === 'Copy', null, { what: 'label back' });
  assert.deepEqual(await calls(page, 'server_key'), [{}], 'the key is asked once');

  // leaving and coming back keeps the field, the switch and the key
  await page.click('.nav-item[data-view="dashboard"]');
  await page.click('.nav-item[data-view="server"]');
  assert.equal(await page.inputValue('#srv-address'), '198.51.100.4');
  assert.equal(await page.evaluate(() => document.getElementById('srv-bring').classList.contains('on')), false);
  assert.equal((await calls(page, 'server_key')).length, 1);
  assert.equal((await calls(page, 'server_info')).length, 1);
  await screenshot(page, 'server-setup');
  await endPage(page, page.closeAll);

  const broken = await serverScreen({ keyError: 'ssh-keygen failed: <no space>' });
  await until(broken, () => !!document.querySelector('#view-server .notice.red'), null, { what: 'key error' });
  assert.equal(await text(broken, '#view-server .notice.red'), 'ssh-keygen failed: <no space>');
  assert.equal(await broken.isDisabled('#srv-install'), true);
  assert.equal(await broken.$('#srv-pubkey'), null);
  await broken.closeAll();
});

test('addresses the page refuses, with the sentence, no dialog and nothing sent; those it passes on', async () => {
  const page = await serverScreen();
  await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
  const PRIVATE = " is a private address — it only works inside the server company's own network, so this computer " +
    "can't reach it. Use the server’s Public IPv4 instead (on DigitalOcean it's on the Droplet's page, above the Private IP).";
  const LOOPBACK = " is this computer's own address, not the server's, so the bots would not move anywhere. " +
    "Type the server’s Public IPv4 instead (on DigitalOcean it's on the Droplet's page).";
  const refused = [
    ['', 'Type the server’s public IP address first.'],
    ['   ', 'Type the server’s public IP address first.'],
    ['10.0.0.5', '10.0.0.5' + PRIVATE],
    ['admin@172.16.0.1:22', '172.16.0.1' + PRIVATE],
    ['192.168.1.10', '192.168.1.10' + PRIVATE],
    [' 127.0.0.1 ', '127.0.0.1' + LOOPBACK],
    ['root@127.0.0.1:1', '127.0.0.1' + LOOPBACK],
    ['0127.0.0.9', '0127.0.0.9' + LOOPBACK],
    ['100.64.0.1', '100.64.0.1' + PRIVATE],
    ['010.0.0.5', '010.0.0.5' + PRIVATE],
    ['-oProxyCommand=touch /tmp/x', "'-oProxyCommand=touch /tmp/x' doesn't look like a server address"],
    ['-oProxyCommand=x', "'-oProxyCommand=x' doesn't look like a server address"],
    ['-l@203.0.113.7', "'-l' doesn't look like a user name"],
    ['203.0.113.7 -p 22', "'203.0.113.7 -p 22' doesn't look like a server address"],
    ['my user@203.0.113.7', "'my user' doesn't look like a user name"],
    ['203.0.113.7: 22', "' 22' isn't a port number"],
    ['ssh://', "Type the server's address (its IP address, like 203.0.113.7)."],
    ['<img src=x onerror=alert(1)>', "'<img src=x onerror=alert(1)>' doesn't look like a server address"],
  ];
  for (const [typed, message] of refused) {
    await page.fill('#srv-address', typed);
    await page.click('#srv-install');
    await until(page, () => !!document.querySelector('#srv-progress .notice.red'), null, { what: `refusal of "${typed}"` });
    assert.equal(await text(page, '#srv-progress .notice.red'), message, `"${typed}"`);
    assert.equal(await modalShown(page), false, `no dialog for "${typed}"`);
  }
  assert.equal(await page.$('#view-server img'), null, 'typed markup stays text');
  // A new address takes back the refusal of the one before: it never stands
  // under the question for a valid one.
  await page.fill('#srv-address', '10.0.0.5');
  await page.click('#srv-install');
  await until(page, () => !!document.querySelector('#srv-progress .notice.red'), null, { what: 'the refusal' });
  await page.fill('#srv-address', '203.0.113.7');
  assert.equal(await page.$('#srv-progress .notice'), null);
  assert.equal(await page.inputValue('#srv-address'), '203.0.113.7', 'the field keeps what was typed');
  for (const typed of ['172.32.0.1', '100.128.0.1', '11.0.0.1', 'ssh://10.0.0.5', '10.0.0.5/', 'deploy@box.example.com:2222']) {
    await page.fill('#srv-address', typed);
    await page.click('#srv-install');
    await confirm(page, { title: 'Put Torvessan on this server?', ok: false });
  }
  assert.deepEqual(await calls(page, 'server_install'), [], 'nothing was sent');
  await endPage(page, page.closeAll);
});

test('cleanLog, privateAddress and the phone link', async () => {
  const page = await openPage(browser);
  await page.goto(web.url + '/');
  const out = await page.evaluate(async () => {
    const m = await import('/js/views/server.js');
    const clean = [
      'a\nTORVESSAN_TOKEN=secret\nb', '  TORVESSAN_SERVICES_STARTED  \nc', 'TORVESSAN_url=x', 'x TORVESSAN_TOKEN=y',
      'TORVESSAN_URL=https://h\nTORVESSAN_HTTPS=1\nTORVESSAN_SERVICES_STOPPED\nok', 'a\n\n\n\nb\n\n\nc', '\n\n  lead\n',
      'TORVESSAN_X1=1', 'TORVESSAN_=1', null, undefined, 'a\r\nTORVESSAN_TOKEN=t\r\nb',
    ].map((t) => m.cleanLog(t));
    const priv = [
      '10.0.0.5', 'u@172.16.0.1:22', '172.31.255.255', '172.15.0.1', '172.32.0.1', '192.168.1.10', '192.169.1.1',
      '127.0.0.1', '100.64.0.1', '100.127.9.9', '100.128.0.1', '100.63.0.1', '11.0.0.1', '010.0.0.5', 'a@b@10.1.2.3',
      'ssh://10.0.0.5', '10.0.0.5/', '10.0.0', '10.0.0.5:', 'box.lan', ' 10.0.0.5',
    ].map((a) => m.privateAddress(a));
    return {
      clean, priv,
      link: m.phoneLink({ url: 'https://203.0.113.7//', token: 'a/b+c=d&e#f?g h%' }),
      bare: m.phoneLink({ url: '', token: 'x' }),
    };
  });
  assert.deepEqual(out.clean, [
    'a\nb', 'c', 'TORVESSAN_url=x', 'x TORVESSAN_TOKEN=y', 'ok', 'a\n\nb\n\nc', 'lead', 'TORVESSAN_X1=1', 'TORVESSAN_=1', '', '',
    'a\r\nb',
  ]);
  assert.deepEqual(out.priv, [
    '10.0.0.5', '172.16.0.1', '172.31.255.255', '', '', '192.168.1.10', '', '127.0.0.1', '100.64.0.1', '100.127.9.9',
    '', '', '', '010.0.0.5', '10.1.2.3', '', '', '', '', '', '',
  ]);
  assert.equal(out.link, 'https://203.0.113.7/live/ui/#token=a%2Fb%2Bc%3Dd%26e%23f%3Fg%20h%25');
  assert.equal(decodeURIComponent(out.link.split('#token=')[1]), 'a/b+c=d&e#f?g h%');
  assert.equal(out.bare, '/live/ui/#token=x');
  await page.context().close();
});

test('install: the confirmation, the streaming log without the token, no second install, then the server', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const page = await serverScreen();
  await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
  await page.fill('#srv-address', '  root@203.0.113.7  ');
  await page.click('#srv-install');
  const body = await confirm(page, { title: 'Put Torvessan on this server?' });
  assert.equal(
    body,
    'The app logs in to <b>root@203.0.113.7</b>, installs the program and starts both bots there. It takes 2 to 5 ' +
      'minutes. The bots on this computer stop first so their state can move over, and from then on run only on the server.',
  );
  await until(page, () => window.__srv.pending.install, null, { what: 'server_install' });
  assert.deepEqual(await calls(page, 'server_install'), [{ host: 'root@203.0.113.7', bring: true }]);
  assert.equal(await text(page, '#srv-install'), 'Installing…');
  assert.equal(await page.isDisabled('#srv-install'), true);
  assert.equal(await page.isDisabled('#srv-address'), true);
  assert.equal(await page.isDisabled('#srv-bring'), true);
  // a click on the disabled button, or a forced one, sends nothing more
  await page.evaluate(() => document.getElementById('srv-install').click());

  // the log streams in once a second; the installer's machine lines never show
  const lines = Array.from({ length: 60 }, (_, i) => `==> step ${i}`);
  await page.evaluate((t) => { window.__srv.log = t; }, `Installing Torvessan 0.1.11\nTORVESSAN_TOKEN=${rec.token}\n`);
  await until(page, () => document.getElementById('srv-log')?.textContent === 'Installing Torvessan 0.1.11', null, { what: 'first log' });
  assert.match(await sectionText(page), /Working — this takes 2 to 5 minutes the first time/);
  await page.evaluate((t) => { window.__srv.log += t; }, lines.join('\n') + '\n');
  await until(page, () => document.getElementById('srv-log').textContent.endsWith('==> step 59'), null, { what: 'long log' });
  const box = () => page.evaluate(() => {
    const b = document.getElementById('srv-log');
    return { top: b.scrollTop, end: b.scrollHeight - b.clientHeight };
  });
  let at = await box();
  assert.ok(at.end > 100 && at.top >= at.end - 1, 'the box follows the end');
  // the reader scrolls up: the next refresh leaves them there
  await page.evaluate(() => { document.getElementById('srv-log').scrollTop = 10; });
  await page.evaluate(() => { window.__srv.log += '==> more\n'; });
  await until(page, () => document.getElementById('srv-log').textContent.endsWith('==> more'), null, { what: 'more log' });
  assert.equal((await box()).top, 10);
  // back at the end, it follows again
  await page.evaluate(() => { const b = document.getElementById('srv-log'); b.scrollTop = b.scrollHeight; });
  await page.evaluate(() => { window.__srv.log += '==> last\nTORVESSAN_SERVICES_STARTED\n'; });
  await until(page, () => document.getElementById('srv-log').textContent.endsWith('==> last'), null, { what: 'last log' });
  at = await box();
  assert.ok(at.top >= at.end - 1);
  assert.equal((await calls(page, 'server_install')).length, 1, 'one install only');
  await screenshot(page, 'server-installing');

  await page.evaluate((r) => { window.__srv.info = r; }, rec);
  await settle(page, 'install', 'resolve', rec);
  await until(page, () => !!document.querySelector('#view-server .metric-row'), null, { what: 'connected view' });
  assert.match(await sectionText(page), /Done — your bots now run on the server\. Every tab shows them from here on\./);
  await until(page, () => /running · \$1234\.50/.test(document.getElementById('view-server').textContent), null, { what: 'health' });
  const metrics = await page.evaluate(() =>
    [...document.querySelectorAll('#view-server .metric')].map((m) => [m.querySelector('.metric-label').textContent, m.querySelector('.metric-value').textContent, m.querySelector('.metric-value').className]));
  assert.deepEqual(metrics, [
    ['Address', 'root@203.0.113.7', 'metric-value'],
    ['Program version', '0.1.11', 'metric-value'],
    ['Live bot', 'running · $1234.50', 'metric-value pos'],
    ['Simulation bot', 'running · $987.65', 'metric-value pos'],
  ]);
  assert.equal(bots.live.requests.at(-1).auth, `Bearer ${rec.token}`);
  // the store now polls the server's bots
  assert.deepEqual(await remoteSetting(page), { url: rec.url, token: rec.token });
  assert.ok(!(await page.evaluate(() => localStorage.getItem('vq.settings'))).includes(rec.token), 'the token is not stored in the page');
  await until(page, () => document.getElementById('conn-text').textContent.includes('on your server'), null, { what: 'remote badge' });
  // a success hides the install log; the token is nowhere in the visible text
  assert.equal(await page.$('#srv-log'), null);
  assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(rec.token));
  assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(encodeURIComponent(rec.token)));
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('the licence comes first: Install says so before any question, and the notice goes once accepted', async () => {
  const page = await serverScreen({
    legal: { accepted: false, accepted_version: null, accepted_at: null, current_version: '2026-09-06' },
  });
  await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
  await page.fill('#srv-address', '203.0.113.7');
  await page.click('#srv-install');
  const LEGAL_FIRST =
    'Accept the licence and risk disclosure first (switch to Live once to see them) — a server runs your live bot too.';
  await until(page, (t) => document.querySelector('#srv-progress .notice.red')?.textContent === t, LEGAL_FIRST, {
    what: 'the licence notice',
  });
  assert.equal(await modalShown(page), false, 'no question about the server comes first');
  assert.deepEqual(await calls(page, 'server_install'), []);

  // Live, as the notice says: both documents opened, the box ticked, accepted.
  await page.click('#mode-switch .mode-btn[data-mode="live"]');
  for (const doc of ['RISK.md', 'EULA.md']) {
    await page.click(`#legal-gate .legal-tab[data-doc="${doc}"]`);
    await until(page, (d) => document.querySelector(`#legal-gate [data-seen="${d}"]`)?.textContent === '✓', doc, {
      what: doc,
    });
  }
  await page.click('#legal-gate [data-legal="agree"]');
  await page.click('#legal-gate [data-legal="accept"]');
  await until(page, () => !document.querySelector('#srv-progress .notice'), null, { what: 'the notice taken back' });
  assert.equal((await calls(page, 'record_legal_acceptance')).length, 1);

  // Now Install asks its question.
  await page.click('.nav-item[data-view="server"]');
  await page.click('#srv-install');
  await confirm(page, { title: 'Put Torvessan on this server?', ok: false });
  assert.deepEqual(await calls(page, 'server_install'), []);
  await page.closeAll();
});

test('an install that lost its link: nothing installs until Check again learns where the bots run', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const page = await serverScreen({ unresolved: { host: 'root@203.0.113.7', started_at: 1800000000 } });
  await until(page, () => !!document.getElementById('srv-resume'), null, { what: 'Check again' });
  assert.match(
    await sectionText(page),
    /The last install on root@203\.0\.113\.7 lost its connection, so this app doesn't know yet whether your bots run on the server; they stay stopped on this computer until it does\./,
  );
  assert.equal(await page.isDisabled('#srv-install'), true, 'no second install meanwhile');

  // The server can't say yet: the shell's sentence, and Check again stays.
  await page.click('#srv-resume');
  await until(page, () => window.__srv.pending.resume, null, { what: 'server_resume' });
  assert.equal(await page.isDisabled('#srv-resume'), true);
  await settle(page, 'resume', 'reject', 'The install on root@203.0.113.7 is still running there. Press Check again in a minute.');
  await page.evaluate(() => { delete window.__srv.pending.resume; });
  await until(page, () => /still running there/.test(document.getElementById('srv-progress')?.textContent ?? ''), null, {
    what: 'the sentence',
  });
  assert.equal(await page.isDisabled('#srv-resume'), false);

  // Then it does: the bots run there (the shell saved their record), and the screen shows them.
  await page.click('#srv-resume');
  await until(page, () => window.__srv.pending.resume, null, { what: 'the second look' });
  await page.evaluate((r) => { window.__srv.unresolved = null; window.__srv.info = r; }, rec);
  await settle(page, 'resume', 'resolve', rec);
  await until(page, () => !!document.querySelector('#view-server .metric-row'), null, { what: 'the connected view' });
  assert.match(await sectionText(page), /but the server finished it: your bots run there now, and this app shows them\./);
  assert.equal(await page.$('#srv-resume'), null);
  await until(page, (u) => JSON.parse(localStorage.getItem('vq.settings') ?? '{}').remote?.url === u, rec.url, {
    what: 'the store on the server',
  });
  await page.closeAll();
});

// The shell's sentences for a move back that lost its link, as it says them.
const BACK_UNKNOWN =
  "The connection to root@203.0.113.7 was lost while moving the bots back, so this app doesn't know yet whether they " +
  'still run on the server; they stay stopped on this computer until it does. Open Run on a server and press Check ' +
  'again once the server answers.';
const BACK_COPYING =
  'The connection to root@203.0.113.7 was lost while moving the bots back: they are stopped on the server with their ' +
  'accounts kept there, and they start on this computer once those are copied here. Open Run on a server and press ' +
  'Check again once the server answers.';

test('a move back that lost its link: the server card says where the bots are, and Check again finishes it', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const page = await serverScreen({ info: rec });
  await until(page, () => !!document.getElementById('srv-back'), null, { what: 'the connected view' });
  await page.click('#srv-back');
  await confirm(page, { title: 'Move the bots back to this computer?' });
  await until(page, () => window.__srv.pending.disconnect, null, { what: 'server_disconnect' });
  // The link is lost on the way: the shell keeps a note and the record.
  await page.evaluate((m) => { window.__srv.unresolved = { host: 'root@203.0.113.7', started_at: 1800000000, for: 'move_back', message: m }; }, BACK_UNKNOWN);
  await settle(page, 'disconnect', 'reject', BACK_UNKNOWN);
  await until(page, () => !!document.getElementById('srv-resume'), null, { what: 'Check again' });
  const shown = await sectionText(page);
  assert.equal(shown.split(BACK_UNKNOWN).length - 1, 2, 'the failure, and the note beside its Check again');
  assert.equal(await page.$('[data-act="check"]'), null, 'one Check again');
  assert.equal(await page.isDisabled('#srv-resume'), false);

  // Check again: the server answers, but the accounts did not come yet.
  await page.click('#srv-resume');
  await until(page, () => window.__srv.pending.resume, null, { what: 'server_resume' });
  assert.equal(await page.isDisabled('#srv-resume'), true);
  assert.match(await sectionText(page), /Moving the bots back — stopping them on the server/);
  await page.evaluate((m) => { window.__srv.unresolved.message = m; }, BACK_COPYING);
  await settle(page, 'resume', 'reject', BACK_COPYING);
  await page.evaluate(() => { delete window.__srv.pending.resume; });
  await until(page, (m) => document.getElementById('view-server').textContent.split(m).length === 3, BACK_COPYING, {
    what: 'the sentence for the copy',
  });
  assert.doesNotMatch(await sectionText(page), /doesn't know yet/);

  // Then it finishes: the bots run here, and the screen and the store follow.
  await page.click('#srv-resume');
  await until(page, () => window.__srv.pending.resume, null, { what: 'the second look' });
  await page.evaluate(() => { window.__srv.unresolved = null; window.__srv.info = null; });
  await settle(page, 'resume', 'resolve', 'The bots are stopped on the server and running on this computer again.');
  await until(page, () => !!document.getElementById('srv-install'), null, { what: 'the set-up view' });
  assert.match(await sectionText(page), /The bots are stopped on the server and running on this computer again\./);
  assert.equal(await page.$('#srv-resume'), null);
  assert.equal(await remoteSetting(page), null);
  await page.closeAll();
});

test('a move back whose server copies wait to be set aside says so once, with its Check again', async () => {
  const bots = await serverBots(record('').token);
  const page = await serverScreen({ info: record(bots.url) });
  await until(page, () => !!document.getElementById('srv-back'), null, { what: 'the connected view' });
  await page.click('#srv-back');
  await confirm(page, { title: 'Move the bots back to this computer?' });
  await until(page, () => window.__srv.pending.disconnect, null, { what: 'server_disconnect' });
  const answer =
    'The bots are stopped on the server and running on this computer again. The connection was lost before the ' +
    "server's copies of their accounts were set aside there (it dropped); press Check again to finish.";
  await page.evaluate(() => {
    window.__srv.info = null;
    window.__srv.unresolved = { host: 'root@203.0.113.7', started_at: 1800000000, for: 'move_back', message: 'Your bots run on this computer again, but…' };
  });
  await settle(page, 'disconnect', 'resolve', answer);
  await until(page, () => !!document.getElementById('srv-resume'), null, { what: 'Check again' });
  const shown = await sectionText(page);
  assert.equal(shown.split(answer).length - 1, 1);
  assert.doesNotMatch(shown, /Your bots run on this computer again, but/, 'said once');
  assert.equal(await page.isDisabled('#srv-install'), true, 'no install there meanwhile');
  await page.closeAll();
});

test('at start, a note that lost its link is what the user meets first, not a wait', async () => {
  // An install's note: no bot starts here, and the shell says why.
  const install =
    "The connection to root@203.0.113.7 was lost during the install, so this app doesn't know yet whether your bots " +
    'run there; they stay stopped on this computer until it does. Open Run on a server and press Check again once the ' +
    'server answers.';
  const bots = await serverBots(record('').token);
  for (const [name, cfg, message] of [
    ['an install', { simDown: install, unresolved: { host: 'root@203.0.113.7', started_at: 1, for: 'install', message: install } }, install],
    ['a move back', { info: record(bots.url), unresolved: { host: 'root@203.0.113.7', started_at: 1, for: 'move_back', message: BACK_COPYING } }, BACK_COPYING],
  ]) {
    const page = await openPage(browser, {
      storage: { 'vq.settings': { refreshSeconds: 3600 }, 'vq.tradingMode': 'paper' },
      init: [[fakeBridge], [serverBridge, { key: KEY, simPort: 1, ...cfg }]],
    });
    await page.goto(web.url + '/');
    await until(page, (m) => document.getElementById('err-text')?.textContent === m, message, { what: `the banner for ${name}` });
    // The splash's wait asks once a second, 60 times: it took the first answer.
    assert.ok((await calls(page, 'get_endpoints')).length < 10, `${name}: the splash waited out its tries`);
    await until(page, () => document.getElementById('splash').classList.contains('hidden'), null, { what: 'the splash gone' });
    await page.context().close();
  }
});

test('an install asked to move the bots that finds bots on the server says they kept their accounts, never "Done"', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const page = await serverScreen();
  await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
  await page.fill('#srv-address', '203.0.113.7');
  await page.click('#srv-install');
  await confirm(page, { title: 'Put Torvessan on this server?' });
  await until(page, () => window.__srv.pending.install, null, { what: 'server_install' });
  assert.deepEqual(await calls(page, 'server_install'), [{ host: '203.0.113.7', bring: true }]);
  await page.evaluate((t) => { window.__srv.log = t; }, '==> Connecting to the server\n    this server already has Torvessan — updating the program only\n');
  await page.evaluate((r) => { window.__srv.info = r; }, rec);
  await settle(page, 'install', 'resolve', { ...rec, kept_server_accounts: true });
  await until(page, () => !!document.querySelector('#view-server .metric-row'), null, { what: 'connected view' });
  const shown = await sectionText(page);
  assert.doesNotMatch(shown, /Done — your bots now run on the server/);
  const notice = await page.evaluate(() =>
    [...document.querySelectorAll('#view-server .notice')].map((n) => [n.className, n.textContent]).find(([, t]) => /kept their own/.test(t)));
  assert.deepEqual(notice, ['notice amber',
    "Your bots now run on the server, but it already had bots of its own: they kept their own accounts, and this computer's were not carried over."]);
  // The install's own log stands under it, so the reason can be read.
  assert.match(await text(page, '#srv-log'), /this server already has Torvessan — updating the program only/);
  // The note is the answer's, not the record's.
  assert.equal(await page.evaluate(() => import('/js/state.js').then((m) => 'kept_server_accounts' in m.store.server.info)), false);
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('after an install whose bots do not answer yet, no screen shows this computer\'s bots as the server\'s', async () => {
  const bots = await serverBots('tk-quiet-server-1');
  for (const bot of [bots.live, bots.paper]) bot.on('GET /status', (req, res) => json(res, 502, { detail: 'Bad Gateway' }));
  const rec = record(bots.url, { token: 'tk-quiet-server-1' });
  const page = await serverScreen();
  page.local.state.status = sampleStatus({ balance: 4321.5 });
  await page.click('#btn-refresh');
  await until(page, () => document.getElementById('qs-balance').textContent === '$4321.50', null, { what: 'the local balance' });
  await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
  await page.fill('#srv-address', '203.0.113.7');
  await page.click('#srv-install');
  await confirm(page);
  await until(page, () => window.__srv.pending.install, null, { what: 'server_install' });
  await page.evaluate((r) => { window.__srv.info = r; }, rec);
  await settle(page, 'install', 'resolve', rec);
  await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot offline · on your server', null, { what: 'the server, not answering' });
  assert.equal(await text(page, '#qs-balance'), '—');
  for (const view of ['dashboard', 'positions', 'trades', 'controls']) {
    await page.click(`.nav-item[data-view="${view}"]`);
    const shown = await text(page, `#view-${view}`);
    assert.ok(!shown.includes('4321.50') && !shown.includes('4,321.50'), `${view} shows no local balance`);
    assert.ok(!shown.includes(page.local.state.trades[0].question), `${view} shows no local trade`);
    assert.ok(!shown.includes(page.local.state.positions[0].question), `${view} shows no local position`);
  }
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('a failed install: the sentence over the log; connected when the shell kept a record, else set-up', async () => {
  for (const kept of [true, false]) {
    const bots = await serverBots(record('').token);
    const rec = record(bots.url);
    const page = await serverScreen();
    await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install enabled' });
    await page.click('#srv-bring');
    await page.fill('#srv-address', '203.0.113.7');
    await page.click('#srv-install');
    const body = await confirm(page);
    assert.match(body, /It takes 2 to 5 minutes\. The bots on this computer from then on run only on the server\.$/);
    await until(page, () => window.__srv.pending.install, null, { what: 'server_install' });
    assert.deepEqual(await calls(page, 'server_install'), [{ host: '203.0.113.7', bring: false }]);
    await page.evaluate(() => { window.__srv.log = '==> Starting the bots\nERROR: the bot <live> stopped\nTORVESSAN_SERVICES_STARTED\n'; });
    const sentence = kept
      ? 'the bot <live> stopped The bots did start on the server, so this app now shows them there.'
      : 'the bot <live> stopped';
    if (kept) await page.evaluate((r) => { window.__srv.info = r; }, rec);
    await settle(page, 'install', 'reject', sentence);
    await until(page, () => !document.getElementById('view-server').textContent.includes('Working —'), null, { what: 'install over' });
    const red = await page.evaluate(() => [...document.querySelectorAll('#view-server .notice.red')].map((n) => n.textContent));
    assert.deepEqual(red.slice(-1), [sentence]);
    assert.match(await sectionText(page), /What happened/);
    assert.equal(await text(page, '#srv-log'), '==> Starting the bots\nERROR: the bot <live> stopped');
    assert.equal(!!(await page.$('#view-server .metric-row')), kept);
    if (kept) {
      await until(page, () => /running · \$987\.65/.test(document.getElementById('view-server').textContent), null, { what: 'health' });
      assert.equal((await remoteSetting(page))?.token, rec.token);
      // The log goes with that install's outcome: a later step shows neither,
      // while it runs or after it.
      await page.click('#view-server [data-act="check"]');
      await until(page, () => !document.querySelector('#view-server [data-act="check"]').disabled, null, { what: 'check over' });
      assert.equal(await page.$('#srv-log'), null);
      assert.doesNotMatch(await sectionText(page), /What happened/);
      await page.click('#view-server [data-act="log-live"]');
      await until(page, () => window.__srv.pending.control, null, { what: 'server_control' });
      assert.equal(await page.$('#srv-log'), null, 'not while the log is fetched');
      await settle(page, 'control', 'resolve', 'line of the bot');
      await until(page, () => !!document.getElementById('srv-botlog'), null, { what: 'the bot log' });
      assert.equal(await page.$('#srv-log'), null);
    } else {
      assert.equal(await page.isDisabled('#srv-install'), false);
      assert.equal((await remoteSetting(page)) ?? null, null);
      // A refusal of the next address stands alone: the earlier install's log is not under it.
      await page.fill('#srv-address', '10.0.0.5');
      await page.click('#srv-install');
      await until(page, () => /is a private address/.test(document.getElementById('view-server').textContent), null, { what: 'refusal' });
      assert.equal(await page.$('#srv-log'), null);
    }
    await endPage(page, page.closeAll);
    await bots.R.close();
  }
});

test('health of both bots, the notices of https_ok, and a probe that escapes what the bots say', async () => {
  const bots = await serverBots('tk-health-123');
  // Known by a name: a bare address without its certificate has a notice of its own (below).
  const named = bots.url.replace('//127.0.0.1:', '//localhost:');
  const page = await serverScreen({ info: record(named, { token: 'tk-health-123', host: '<i>me</i>@box', version: '' }) });
  const value = (label) => page.evaluate((l) => {
    const m = [...document.querySelectorAll('#view-server .metric')].find((x) => x.querySelector('.metric-label').textContent === l);
    return m && [m.querySelector('.metric-value').textContent, m.querySelector('.metric-value').className];
  }, label);
  const check = async (live, paper) => {
    bots.live.state.status = live;
    bots.paper.state.status = paper;
    const before = bots.live.count('GET /status');
    await page.click('[data-act="check"]');
    await until(page, () => !document.querySelector('[data-act="check"]').disabled, null, { what: 'check done' });
    assert.ok(bots.live.count('GET /status') > before);
  };
  await until(page, () => /running/.test(document.getElementById('view-server').textContent), null, { what: 'first probe' });
  assert.deepEqual(await value('Address'), ['<i>me</i>@box', 'metric-value']);
  assert.deepEqual(await value('Program version'), ['?', 'metric-value']);

  const rows = [
    [{ dry_run: true, paused: true }, { paused: true }, ['no Kalshi key yet', 'metric-value'], ['paused', 'metric-value']],
    [{ dry_run: false, awaiting_strategy: true, paused: true }, { dry_run: true }, ['waiting for a strategy', 'metric-value'], ['running · $1500.25', 'metric-value pos']],
    [{ dry_run: false, account_value: 1234.5 }, { dry_run: true, account_value: null, balance: 50 }, ['running · $1234.50', 'metric-value pos'], ['running · $50.00', 'metric-value pos']],
    [{ dry_run: false, account_value: undefined, balance: undefined }, { dry_run: true, account_value: null, balance: null }, ['running · $0.00', 'metric-value pos'], ['running · $0.00', 'metric-value pos']],
  ];
  for (const [live, paper, liveShown, paperShown] of rows) {
    await check(sampleStatus(live), sampleStatus(paper));
    assert.deepEqual(await value('Live bot'), liveShown, JSON.stringify(live));
    assert.deepEqual(await value('Simulation bot'), paperShown, JSON.stringify(paper));
  }

  // one bot down: "not answering", no notice
  bots.live.on('GET /status', (req, res) => json(res, 502, { detail: 'bad gateway' }));
  await check(sampleStatus(), sampleStatus());
  assert.deepEqual(await value('Live bot'), ['not answering', 'metric-value neg']);
  assert.doesNotMatch(await sectionText(page), /Neither bot|secure address/);
  // both down, https_ok true
  bots.paper.on('GET /status', (req) => { req.socket.destroy(); });
  await check(sampleStatus(), sampleStatus());
  assert.deepEqual(await value('Simulation bot'), ['not answering', 'metric-value neg']);
  assert.match(await sectionText(page), /Neither bot is answering over https\. Check the server is switched on, then Restart\./);
  await endPage(page, page.closeAll);

  // Both down with no answer at all: a name waits for its public certificate; a bare address has the one its
  // installer made from the start, or, set up by an older installer, has none coming and is told what to do.
  const notices = [
    ['localhost', { https_ok: false }, /The server’s secure address isn’t ready yet — the certificate can take a few minutes after installing\. Check again shortly\./],
    ['127.0.0.1', { https_ok: false, certificate: 'PEM', certificate_sha256: 'AB:CD' }, /Neither bot is answering over https\./],
    ['127.0.0.1', { https_ok: false }, /This server was set up by an older version of the app, whose certificate this computer can’t trust — press “Update the server's program” below so the server makes one it can\./],
    ['127.0.0.1', { https_ok: true }, /older version of the app/],
  ];
  for (const [host, over, shown] of notices) {
    const down = await serverScreen({ info: record(await refusedPort().then((p) => `http://${host}:${p}`), over) });
    await until(down, () => /certificate can take|Neither bot|older version/.test(document.getElementById('view-server').textContent), null,
      { what: `the notice for ${host} ${JSON.stringify(over)}` });
    const words = await sectionText(down);
    assert.match(words, shown, `${host} ${JSON.stringify(over)}`);
    assert.equal([/certificate can take/, /Neither bot/, /older version/].filter((r) => r.test(words)).length, 1, words);
    await down.closeAll();
  }
  await bots.R.close();
});

test('restart, the server log and update: one action at a time, each with its outcome', async () => {
  const bots = await serverBots('tk-actions-123');
  const rec = record(bots.url, { token: 'tk-actions-123' });
  const page = await serverScreen({ info: rec, clock: true });
  await until(page, () => /running/.test(document.getElementById('view-server').textContent), null, { what: 'first probe' });

  await page.click('[data-act="restart-live"]');
  await until(page, () => window.__srv.pending.control, null, { what: 'server_control' });
  assert.equal(await text(page, '#srv-doing'), 'Restarting the live bot on the server…', 'what it is doing, at once');
  for (const act of ['check', 'restart-paper', 'log-live', 'update']) {
    assert.equal(await page.isDisabled(`[data-act="${act}"]`), true, `${act} is disabled while a restart runs`);
  }
  assert.equal(await page.isDisabled('#srv-back'), true);
  assert.equal(await page.isDisabled('#srv-forget'), true);
  await page.evaluate(() => document.querySelector('[data-act="restart-paper"]').click());
  assert.deepEqual(await calls(page, 'server_control'), [{ mode: 'live', action: 'restart' }]);
  // The page's time stands still from here until the test moves it.
  await pauseNow(page);
  const probes = bots.live.count('GET /status');
  await settle(page, 'control', 'resolve', 'restarted\n');
  await until(page, () => /The live bot restarted on the server\./.test(document.getElementById('view-server').textContent), null, { what: 'restart notice' });
  assert.equal(await page.$('#srv-doing'), null);
  await advance(page, 3900);
  assert.equal(bots.live.count('GET /status'), probes, 'no probe before 4 s');
  await advance(page, 100);
  assert.equal(await reaches(() => bots.live.count('GET /status'), probes + 1), probes + 1, 'one probe 4 s after the restart');
  await page.clock.resume();

  await page.click('[data-act="restart-paper"]');
  await until(page, () => window.__srv.pending.control && window.__calls.filter((c) => c.command === 'server_control').length === 2, null, { what: 'second control' });
  await settle(page, 'control', 'reject', "couldn't stop the bots on the server, so nothing was moved: <x>");
  await until(page, () => !!document.querySelector('#view-server .notice.red'), null, { what: 'failure' });
  assert.equal(await text(page, '#view-server .notice.red'), "couldn't stop the bots on the server, so nothing was moved: <x>");

  // the live bot's log: shown as text, the token hidden even there
  await page.click('[data-act="log-live"]');
  await until(page, () => window.__calls.filter((c) => c.command === 'server_control').length === 3, null, { what: 'log' });
  assert.equal(await text(page, '#srv-doing'), 'Fetching the live bot’s log from the server…');
  assert.equal(await page.$('#view-server .notice.red'), null, 'a new action clears the last outcome');
  await settle(page, 'control', 'resolve', `<b>started</b>\nauth tk-actions-123\n--- service ---\n`);
  await until(page, () => !!document.getElementById('srv-botlog'), null, { what: 'bot log' });
  assert.equal(await text(page, '#srv-botlog'), '<b>started</b>\nauth ••••••••••••\n--- service ---\n');
  assert.deepEqual((await calls(page, 'server_control')).at(-1), { mode: 'live', action: 'log' });
  await page.click('[data-act="log-live"]');
  await until(page, () => window.__calls.filter((c) => c.command === 'server_control').length === 4, null, { what: 'log again' });
  await settle(page, 'control', 'resolve', '');
  await until(page, () => document.getElementById('srv-botlog')?.textContent === '(empty)', null, { what: 'empty log' });

  // update: confirmation, then an install of the record's host without the accounts
  await page.click('[data-act="update"]');
  const body = await confirm(page, { title: 'Update the program on your server?' });
  assert.equal(body, 'The server gets this app’s version of the bot. Both bots restart once (about 15 seconds); their settings, trades and your key on the server are not touched.');
  await until(page, () => window.__srv.pending.install, null, { what: 'update install' });
  assert.deepEqual(await calls(page, 'server_install'), [{ host: rec.host, bring: false }]);
  for (const sel of ['[data-act="update"]', '#srv-back', '#srv-forget']) assert.equal(await page.isDisabled(sel), true, sel);
  await page.evaluate(() => { window.__srv.log = '    this server already has Torvessan — updating the program only\n'; });
  await until(page, () => /updating the program only/.test(document.getElementById('srv-log')?.textContent ?? ''), null, { what: 'update log' });
  await settle(page, 'install', 'resolve', { ...rec, version: '0.2.0' });
  await until(page, () => /Updated\. The server runs version 0\.2\.0\./.test(document.getElementById('view-server').textContent), null, { what: 'updated' });
  assert.equal(await page.isDisabled('[data-act="update"]'), false);
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('a press on a button and its release with a repaint between that changes the card: the click goes through', async () => {
  // Presses the button that `css` selects, runs `change` (a step of the
  // screen's state that repaints its card) and releases: the button stays
  // the element pressed, and the click reaches it.
  const pressAcross = async (page, css, change) => {
    await page.evaluate((c) => { window.__pressed = document.querySelector(c); }, css);
    const button = await page.$(css);
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(change);
    assert.equal(await page.evaluate((c) => window.__pressed === document.querySelector(c), css), true, `${css} is the element pressed`);
    const at = [box.x + box.width / 2, box.y + box.height / 2];
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y) === window.__pressed, at), true, `${css} is still under the pointer`);
    await page.mouse.up();
  };

  // Set-up: a notice beside Install comes and goes, and a step that ends enables it.
  const setup = await serverScreen();
  await until(setup, () => !document.getElementById('srv-install').disabled, null, { what: 'Install enabled' });
  await setup.fill('#srv-address', '198.51.100.4');
  await setup.evaluate(() => import('/js/state.js').then((m) => { m.store.server.working = true; m.store.server._changed(); }));
  assert.equal(await setup.isDisabled('#srv-install'), true, 'disabled while a step runs');
  await setup.evaluate(() => import('/js/state.js').then((m) => { m.store.server.working = false; m.store.server._changed(); }));
  await pressAcross(setup, '#srv-install', () => import('/js/state.js').then((m) => m.store.server.refuse('An earlier outcome.')));
  await until(setup, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the dialog' });
  assert.equal(await text(setup, '#modal-title'), 'Put Torvessan on this server?');
  await setup.click('#modal-cancel');
  await setup.closeAll();

  // Connected: a probe's answer changes the server card's figures.
  const bots = await serverBots('tk-press-123');
  const page = await serverScreen({ info: record(bots.url, { token: 'tk-press-123' }) });
  await until(page, () => /running/.test(document.getElementById('view-server').textContent), null, { what: 'first probe' });
  await pressAcross(page, '[data-act="restart-live"]', () => import('/js/state.js').then((m) => {
    m.store.server.health = { live: { failed: true, error: 'x' }, paper: { awaiting_strategy: true } };
    m.store.server._changed();
  }));
  await until(page, () => window.__srv.pending.control, null, { what: 'server_control' });
  assert.deepEqual(await calls(page, 'server_control'), [{ mode: 'live', action: 'restart' }]);
  await settle(page, 'control', 'resolve', 'restarted\n');
  await until(page, () => !document.querySelector('#srv-back').disabled, null, { what: 'the restart done' });
  // A step that ran meanwhile disabled the button and, ending, enabled it again.
  await pressAcross(page, '#srv-back', () => import('/js/state.js').then((m) => {
    const srv = m.store.server;
    srv.working = true;
    srv._changed();
    srv.working = false;
    srv._changed();
  }));
  await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'the dialog' });
  assert.equal(await text(page, '#modal-title'), 'Move the bots back to this computer?');
  await page.click('#modal-cancel');
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('a token that no longer opens on this computer: the sentence, and Connect again fetches it over SSH', async () => {
  const bots = await serverBots('tk-again-123');
  const rec = record(bots.url, { token: 'tk-again-123' });
  const page = await serverScreen({ info: { ...rec, token: '' } });
  await until(page, () => !!document.getElementById('srv-reconnect'), null, { what: 'the lost-token notice' });
  assert.equal(
    await text(page, '#view-server .notice.red'),
    'This computer can no longer open the saved password of your server\'s bots (it was locked for another account ' +
      'or another computer, as after restoring a backup), so the app can\'t reach them; press Connect again to fetch ' +
      'it from the server over SSH.',
  );
  await page.click('#srv-reconnect');
  await confirm(page, { title: 'Connect to your server again?' });
  await until(page, () => window.__srv.pending.install, null, { what: 'the install that fetches the token' });
  assert.deepEqual(await calls(page, 'server_install'), [{ host: rec.host, bring: false }]);
  await settle(page, 'install', 'resolve', rec);
  await until(page, () => !document.getElementById('srv-reconnect'), null, { what: 'the notice gone once connected' });
  await until(page, () => /running/.test(document.getElementById('view-server').textContent), null, { what: 'the bots reached' });
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('the phone card: a masked link, copy, the QR disclosure that survives repaints', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const link = `${bots.url.replace(/\/+$/, '')}/live/ui/#token=${encodeURIComponent(rec.token)}`;
  const page = await serverScreen({ info: rec });
  await until(page, () => !!document.getElementById('srv-phone'), null, { what: 'phone card' });
  assert.equal(await text(page, '#srv-phone'), `${bots.url.replace(/\/+$/, '')}/live/ui/#token=••••••••••••`);
  assert.equal(await page.evaluate(() => !!document.getElementById('srv-fingerprint')), false, 'a public certificate needs no comparing');
  assert.equal(await page.evaluate(() => document.querySelector('.srv-qr-wrap').open), false);
  await page.click('.srv-qr-wrap > summary');
  assert.equal(await page.evaluate(() => document.querySelector('.srv-qr-wrap').open), true);
  const svg = await page.evaluate(() => document.querySelector('.srv-qr svg')?.getAttribute('viewBox'));
  assert.match(svg, /^0 0 (\d+) \1$/);
  const size = await page.evaluate(() => { const r = document.querySelector('.srv-qr svg').getBoundingClientRect(); return [r.width, r.height]; });
  assert.deepEqual(size, [220, 220]);
  // a health probe repaints the screen; the disclosure stays open
  await page.click('[data-act="check"]');
  await until(page, () => !document.querySelector('[data-act="check"]').disabled, null, { what: 'check done' });
  assert.equal(await page.evaluate(() => document.querySelector('.srv-qr-wrap').open), true);
  // A repaint between the press and the release loses no click: the card
  // under the pointer stays the one pressed, and one click closes it, one opens it.
  const repaint = () => page.evaluate(() => import('/js/state.js').then((m) => m.store.server._changed()));
  for (const open of [false, true]) {
    const box = await (await page.$('.srv-qr-wrap > summary')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await repaint();
    await page.mouse.up();
    assert.equal(await page.evaluate(() => document.querySelector('.srv-qr-wrap').open), open);
    await repaint();
    assert.equal(await page.evaluate(() => document.querySelector('.srv-qr-wrap').open), open, 'and across a repaint');
  }
  await page.click('#srv-copy-phone');
  await until(page, () => document.getElementById('srv-copy-phone').textContent === 'Copied', null, { what: 'Copied' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  assert.match(await text(page, '#srv-phone'), /••••$/, 'a successful copy keeps the link masked');
  await until(page, () => document.getElementById('srv-copy-phone').textContent === 'Copy link', null, { what: 'label back' });
  await screenshot(page, 'server-connected');
  await page.closeAll();

  // a clipboard that refuses: the button says so and the row shows the whole link
  const refusing = await serverScreen({ info: rec, clipboard: false });
  await refusing.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = () => false;
  });
  await until(refusing, () => !!document.getElementById('srv-copy-phone'), null, { what: 'phone card' });
  await refusing.click('#srv-copy-phone');
  await until(refusing, () => document.getElementById('srv-copy-phone').textContent === 'Select it and copy', null, { what: 'refused' });
  assert.equal(await text(refusing, '#srv-phone'), link);
  await refusing.closeAll();

  // A certificate the server made: the phone's browser asks once, and the card shows what to compare.
  const fingerprint = Array.from({ length: 32 }, (_, i) => (i * 7 + 16).toString(16).toUpperCase().padStart(2, '0')).join(':');
  const own = await serverScreen({ info: { ...rec, certificate: 'PEM', certificate_sha256: fingerprint } });
  await until(own, () => !!document.getElementById('srv-fingerprint'), null, { what: 'the fingerprint' });
  assert.equal(await text(own, '#srv-fingerprint'), fingerprint);
  assert.match(await sectionText(own), /your phone's browser asks once before it opens the page\. Go on only if the certificate it shows has this SHA-256 fingerprint:/);
  await own.closeAll();
  await bots.R.close();
});

test('a stop from the sidebar refreshes the server card\'s figures', async () => {
  const bots = await serverBots(record('').token);
  const rec = record(bots.url);
  const page = await serverScreen({ info: rec });
  await until(page, () => /running · \$987\.65/.test(document.getElementById('view-server').textContent), null, { what: 'health' });
  await until(page, () => document.getElementById('btn-settings').textContent.startsWith('Stop '), null, { what: 'the stop button' });
  await page.click('#btn-settings');
  await until(page, () => window.__srv.pending.control, null, { what: 'server_control' });
  assert.deepEqual((await calls(page, 'server_control')).at(-1), { mode: 'paper', action: 'stop' });
  bots.paper.state.status = sampleStatus({ paused: true, account_value: 987.65 });
  await settle(page, 'control', 'resolve', 'stopped\n');
  await until(page, () => [...document.querySelectorAll('#view-server .metric')].some((m) =>
    m.querySelector('.metric-label').textContent === 'Simulation bot' && m.querySelector('.metric-value').textContent === 'paused'),
  null, { what: 'the card\'s figure after the stop' });
  await endPage(page, page.closeAll);
  await bots.R.close();
});

test('move back and forget: confirmations, the shell message, a fresh key and the local bots again', async () => {
  for (const moveBack of [true, false]) {
    const bots = await serverBots('tk-disconnect-1');
    const rec = record(bots.url, { token: 'tk-disconnect-1' });
    const page = await serverScreen({ info: rec });
    await until(page, () => document.getElementById('conn-text').textContent.includes('on your server'), null, { what: 'remote' });
    const button = moveBack ? '#srv-back' : '#srv-forget';
    // cancelling changes nothing
    await page.click(button);
    await confirm(page, { ok: false });
    assert.deepEqual(await calls(page, 'server_disconnect'), []);

    // a failure keeps the connected view with the sentence
    await page.click(button);
    await confirm(page);
    await until(page, () => window.__srv.pending.disconnect, null, { what: 'disconnect' });
    for (const sel of ['#srv-back', '#srv-forget', '[data-act="update"]']) assert.equal(await page.isDisabled(sel), true);
    // Beside the buttons, from the first moment: what the app is doing.
    assert.equal(await text(page, '#srv-leaving'), moveBack
      ? 'Moving the bots back — stopping them on the server and copying their state to this computer…'
      : 'Forgetting the server…');
    assert.equal(await page.$('#srv-doing'), null);
    await settle(page, 'disconnect', 'reject', 'the bots are stopped on the server, but their accounts couldn’t be downloaded');
    await until(page, () => !!document.querySelector('#view-server .notice.red'), null, { what: 'failure' });
    assert.ok(await page.$('#view-server .metric-row'));
    assert.equal(await page.$('#srv-leaving'), null);

    await page.click(button);
    const title = moveBack ? 'Move the bots back to this computer?' : 'Forget this server?';
    await until(page, () => !document.getElementById('modal').classList.contains('hidden'), null, { what: 'dialog' });
    assert.equal(await page.getAttribute('#modal-ok', 'class'), moveBack ? 'btn btn-primary' : 'btn btn-red');
    assert.equal(await text(page, '#modal-ok'), moveBack ? 'Move them back' : 'Forget it');
    const body = await confirm(page, { title });
    if (!moveBack) assert.match(body, /^The app stops talking to the server\. <b>Anything running there keeps running<\/b> — including a live bot/);
    await until(page, () => window.__calls.filter((c) => c.command === 'server_disconnect').length === 2, null, { what: 'second disconnect' });
    assert.deepEqual(await calls(page, 'server_disconnect'), [{ moveBack }, { moveBack }]);
    const keys = (await calls(page, 'server_key')).length;
    const message = moveBack
      ? 'The bots are stopped on the server and running on this computer again. This computer\'s older copies were kept as .bak files.'
      : 'This app has forgotten the server. Anything still running there keeps running.';
    await page.evaluate(() => { window.__srv.info = null; });
    await settle(page, 'disconnect', 'resolve', message);
    await until(page, () => !!document.getElementById('srv-install'), null, { what: 'set-up view' });
    await until(page, () => !document.getElementById('srv-install').disabled, null, { what: 'install ready' });
    assert.equal(await text(page, '#srv-progress .notice'), message);
    assert.equal(await page.evaluate(() => document.querySelector('#srv-progress .notice').className), 'notice');
    assert.equal((await calls(page, 'server_key')).length, keys + 1, 'a freshly fetched key');
    await until(page, () => document.getElementById('conn-text').textContent === 'Simulation bot live', null, { what: 'local bot' });
    assert.equal(await remoteSetting(page), null);
    assert.ok(page.local.count('GET /status') >= 1, 'the store polls the local engine again');
    // The server it left is addressed no more: a refresh asks this computer's bot alone.
    const heard = bots.live.requests.length + bots.paper.requests.length;
    const polled = page.local.count('GET /status');
    await page.click('#btn-refresh');
    await reaches(() => page.local.count('GET /status') > polled, true);
    assert.equal(bots.live.requests.length + bots.paper.requests.length, heard, 'a request to the server after it was left');
    await endPage(page, page.closeAll);
    await bots.R.close();
  }
});

// ---------------------------------------------------------------- the QR code, decoded

function decodeSvg(svg, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-qr-'));
  try {
    fs.writeFileSync(path.join(dir, `${name}.svg`), svg);
    execFileSync('rsvg-convert', ['-w', '1000', '-h', '1000', '-b', 'white', '-o', path.join(dir, `${name}.png`), path.join(dir, `${name}.svg`)]);
    return execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', path.join(dir, `${name}.png`)], { encoding: 'utf8' })
      .replace(/\n$/, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the QR code on the screen decodes to the phone link; a link too long for version 40 leaves the box empty', async () => {
  const cases = [
    ['short', 'https://203.0.113.7', 'Ab3-_xYz9Q'],
    ['reserved', 'https://bots.example.com/', 'a/b+c=d&e#f?g h%'],
    ['long', 'https://203.0.113.7/' + 'p'.repeat(1800), 'T'.repeat(43)],
    ['too-long', 'https://203.0.113.7/' + 'p'.repeat(2400), 'T'.repeat(43)],
  ];
  for (const [name, url, token] of cases) {
    const rec = record(url, { token });
    const link = `${url.replace(/\/+$/, '')}/live/ui/#token=${encodeURIComponent(token)}`;
    const page = await serverScreen({ info: rec });
    await until(page, () => !!document.querySelector('.srv-qr'), null, { what: 'QR box' });
    const svg = await page.evaluate(() => document.querySelector('.srv-qr').innerHTML);
    if (name === 'too-long') {
      assert.ok(link.length > 2331, 'beyond the byte capacity of version 40 at level M');
      assert.equal(svg, '');
    } else {
      assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 (\d+) \1"/);
      const modules = (Number(svg.match(/viewBox="0 0 (\d+)/)[1]) - 8) / 4;
      assert.ok(Number.isInteger(modules) && modules >= 21 && modules <= 177 && (modules - 17) % 4 === 0, `${modules} modules`);
      assert.equal(decodeSvg(svg, name), link, name);
    }
    await page.closeAll();
  }
});
