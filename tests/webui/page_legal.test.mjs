// The legal documents in the page: the reader behind "Legal & risk", a
// document that fails to load, and hostile Markdown rendered into the live
// page, which must yield no element that runs script or leaves the page.

import test from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, openPage, fakeBridge, until, text, endPage } from './browser.mjs';

const suite = pageSuite();

const HOSTILE = [
  '# Terms <script>window.__pwned = 1</script>',
  '',
  'A paragraph with <img src=x onerror="window.__pwned = 2"> and <b onclick="window.__pwned = 3">bold</b>.',
  '',
  '- [click me](javascript:window.__pwned=4) and [mail](mailto:someone@example.test)',
  '- <a href="javascript:window.__pwned=5">raw link</a>',
  '',
  '| <iframe src="javascript:window.__pwned=6"></iframe> | `<svg onload="window.__pwned=7">` |',
  '|---|---|',
  '| **<style>body{display:none}</style>** | *<input autofocus onfocus="window.__pwned=8">* |',
  '',
  '> <form action="https://example.test"><button>go</button></form>',
].join('\r\n');

/** A page in a browser (no bridge) whose legal/ requests the test answers itself. */
async function pageWithDocs(answer) {
  const page = await openPage(suite.browser);
  page.docRequests = [];
  await page.route('**/legal/*', (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    page.docRequests.push(name);
    return answer(route, name);
  });
  await page.goto(suite.web.url + '/');
  await page.evaluate(() => {
    document.getElementById('gate').classList.add('hidden');
    document.getElementById('app').classList.remove('hidden');
  });
  return page;
}

test('the reader: four tabs in order, Escape closes, a failed document is fetched again next time', async () => {
  let failEula = true;
  const page = await pageWithDocs((route, name) => {
    if (name === 'EULA.md' && failEula) return route.fulfill({ status: 404, body: 'gone' });
    return route.continue();
  });
  await page.click('#btn-legal');
  await until(page, () => document.querySelector('#legal-gate .doc-error'), null, { what: 'the failure paragraph' });
  assert.equal(await text(page, '#legal-gate h2'), 'Legal');
  assert.deepEqual(await page.$$eval('#legal-gate .legal-tab', (ts) => ts.map((t) => [t.textContent, t.classList.contains('active')])), [
    ['Licence and Terms of Sale', true], ['Risk Disclosure', false], ['Refund Policy', false], ['Privacy Policy', false],
  ]);
  assert.equal(await text(page, '#legal-gate .doc-error'),
    "This document couldn't be opened on this computer. You can always read it at our website.");
  for (const [doc, heading] of [['REFUNDS.md', 'Velmarin Refund Policy'], ['PRIVACY.md', 'Velmarin Privacy Policy']]) {
    await page.click(`#legal-gate .legal-tab[data-doc="${doc}"]`);
    await until(page, (h) => document.querySelector('#legal-gate .legal-body h1')?.textContent === h, heading, { what: doc });
  }
  assert.equal(await page.$$eval('#legal-gate .doc-table table', (t) => t.length), 2);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#legal-gate', (g) => g.classList.contains('hidden') && g.innerHTML === ''), true);

  // Opened again: the failed document is asked for again, the good ones come from the cache.
  failEula = false;
  const before = page.docRequests.length;
  await page.click('#btn-legal');
  await until(page, () => document.querySelector('#legal-gate .legal-body h1')?.textContent === 'Velmarin Licence and Terms of Sale', null, { what: 'the licence' });
  await page.click('#legal-gate .legal-tab[data-doc="PRIVACY.md"]');
  await until(page, () => document.querySelector('#legal-gate .legal-body h1')?.textContent === 'Velmarin Privacy Policy', null, { what: 'cached privacy' });
  assert.deepEqual(page.docRequests.slice(before), ['EULA.md']);
  await page.click('#legal-gate [data-legal="close"]');
  assert.equal(await page.$eval('#legal-gate', (g) => g.classList.contains('hidden')), true);
  await page.keyboard.press('Escape'); // nothing left listening
  await endPage(page);
});

test('hostile Markdown in a document gives no live element, handler or link', async () => {
  const page = await pageWithDocs((route) => route.fulfill({ status: 200, contentType: 'text/html', body: HOSTILE }));
  const popups = [];
  page.context().on('page', (p) => popups.push(p));
  await page.click('#btn-legal');
  await until(page, () => document.querySelector('#legal-gate .legal-body h1'), null, { what: 'the document' });
  const found = await page.evaluate(() => {
    const body = document.querySelector('#legal-gate .legal-body');
    const names = [...body.querySelectorAll('*')].map((e) => e.localName);
    const attrs = [...body.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => `${e.localName}[${a.name}]`));
    return { names: [...new Set(names)].sort(), attrs: [...new Set(attrs)], text: body.textContent };
  });
  assert.deepEqual(found.names, ['blockquote', 'code', 'div', 'em', 'h1', 'li', 'p', 'strong', 'table', 'tbody', 'td', 'tr', 'ul']);
  assert.deepEqual(found.attrs, ['div[class]']);
  assert.match(found.text, /<script>window.__pwned = 1<\/script>/, 'shown as text');
  assert.match(found.text, /click me and mail/);
  // Clicking everything runs nothing and opens nothing. A handler runs
  // during its click; a script link's navigation is queued, and such
  // navigations run in the order of their clicks: so once a script link of
  // the test's own, clicked last, has run, whatever the clicks before it
  // queued has run too.
  for (const handle of await page.$$('#legal-gate .legal-body *')) await handle.click({ force: true }).catch(() => {});
  await page.evaluate(() => {
    const last = document.createElement('a');
    last.id = 'clicked-last';
    last.href = 'javascript:window.__clickedLast = true';
    last.textContent = 'last';
    document.querySelector('#legal-gate .legal-body').append(last);
  });
  await page.click('#clicked-last');
  await until(page, () => window.__clickedLast === true, null, { what: "the test's own script link, clicked last, to have run" });
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(page.url(), suite.web.url + '/');
  assert.equal(popups.length, 0);
  await endPage(page);
});

test('the acceptance screen: a document that fails still counts as opened; Not now records nothing', async () => {
  const page = await openPage(suite.browser, {
    init: [[fakeBridge], [() => {
      window.__bridgeScript = {
        commands: {
          get_endpoints: () => null,
          legal_status: () => ({ accepted: false, accepted_version: '2025-01-01', accepted_at: 5, current_version: '2026-09-06' }),
          record_legal_acceptance: () => null,
        },
      };
    }]],
  });
  await page.route('**/legal/EULA.md', (route) => route.abort());
  await page.goto(suite.web.url + '/');
  // No engine is ever reported: the start-up splash is set aside for the screen under test.
  await page.evaluate(() => document.getElementById('splash').classList.add('hidden'));
  const answer = page.evaluate(() => import('/js/legal.js').then((m) => m.ensureAccepted()));
  await until(page, () => document.querySelector('#legal-gate [data-seen="RISK.md"]')?.textContent === '✓', null, { what: 'the risk disclosure' });
  await page.click('#legal-gate .legal-tab[data-doc="EULA.md"]');
  await until(page, () => document.querySelector('#legal-gate [data-seen="EULA.md"]')?.textContent === '✓', null, { what: 'the failed licence' });
  assert.equal(await page.$$eval('#legal-gate .legal-body .doc-error', (e) => e.length), 1);
  assert.equal(await text(page, '#legal-gate .legal-hint'), 'Tick the box to confirm.');
  await page.click('#legal-gate [data-legal="agree"]');
  assert.equal(await page.$eval('#legal-gate [data-legal="accept"]', (b) => b.disabled), false);
  await page.click('#legal-gate [data-legal="decline"]');
  assert.equal(await answer, false);
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.command === 'record_legal_acceptance').length), 0);
  assert.equal(await page.$eval('#legal-gate', (g) => g.classList.contains('hidden') && g.innerHTML === ''), true);

  // A later showing starts afresh: nothing opened, the box clear.
  const second = page.evaluate(() => import('/js/legal.js').then((m) => m.showAcceptance()));
  await until(page, () => document.querySelector('#legal-gate [data-seen="RISK.md"]')?.textContent === '✓', null, { what: 'shown again' });
  assert.equal(await text(page, '#legal-gate [data-seen="EULA.md"]'), '');
  assert.equal(await page.$eval('#legal-gate [data-legal="agree"]', (b) => b.checked), false);
  await page.click('#legal-gate [data-legal="decline"]');
  assert.equal(await second, false);
  await endPage(page);
});
