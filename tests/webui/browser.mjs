// Headless Chromium for the page tests, and helpers to open the page with a
// fake desktop bridge or a prepared local storage.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';

import { serve, serversOpen, closeServersOpenedSince, WEBUI } from './fake_engine.mjs';
import { launchChromium } from '../chromium.mjs';
import { poll, until as waitUntil, WAIT_LIMIT } from '../wait.mjs';

export const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../test-artifacts/webui');

/** `scrollbars`: draw scroll bars as a user's browser does (headless hides them by default). */
export function launch({ scrollbars = false } = {}) {
  return launchChromium({ ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [] });
}

/**
 * The browser and the page's files on a loopback server that a suite's tests
 * share: `browser` and `web` are there from before its first test until after
 * its last. Call it at the top of a suite.
 */
export function pageSuite() {
  const suite = { browser: null, web: null };
  before(async () => {
    suite.browser = await launch();
    suite.web = await serve({ '': WEBUI });
  });
  // A test that fails halfway leaves its page and its scripted engines open:
  // close them, so that a page still polling cannot slow the next test. A
  // browser that no longer draws (its compositor wedged) would fail every
  // later test, so the next test gets a new one.
  // The hooks run around each step of a test (t.test) too: only the end of
  // a whole test closes what it opened.
  let servers = null;
  let depth = 0;
  beforeEach(() => {
    if (depth++ === 0) servers = serversOpen();
  });
  afterEach(async () => {
    if (--depth > 0) return;
    if (suite.browser) await Promise.all(suite.browser.contexts().map((c) => c.close().catch(() => {})));
    if (servers) await closeServersOpenedSince(servers);
    if (!suite.browser) return;
    if (await draws(suite.browser)) return;
    console.error('the shared browser stopped drawing a page; the next test gets a new one');
    await suite.browser.close().catch(() => {});
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.web?.close();
  });
  return suite;
}

/**
 * Whether `browser` still renders a page and answers a screenshot. Its 30 s
 * are shorter than WAIT_LIMIT on purpose: a browser that cannot draw a line
 * of text in that time is taken for wedged and replaced, which fails no
 * test, where the full deadline would only put the replacement off.
 */
async function draws(browser) {
  let context = null;
  try {
    context = await browser.newContext();
    const page = await context.newPage();
    await page.setContent('<p>ok</p>', { timeout: 30000 });
    await page.screenshot({ timeout: 30000 });
    return true;
  } catch {
    return false;
  } finally {
    await context?.close().catch(() => {});
  }
}

/**
 * A new page in a fresh context. `storage` seeds local storage (key → value,
 * stored as JSON); `bridge` is a function source run before the page's
 * scripts that installs window.__VELMARIN__.
 */
export async function openPage(browser, { storage = null, init = [], viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.addInitScript(countFetches);
  if (storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of entries) localStorage.setItem(k, JSON.stringify(v));
    }, Object.entries(storage));
  }
  for (const [fn, arg] of init) await page.addInitScript(fn, arg);
  return page;
}

/**
 * The end of a page test: the page threw nothing, then it is closed (its
 * context, or by `close` where the test opened more along with it).
 */
export async function endPage(page, close = () => page.context().close()) {
  assert.deepEqual(page.errors, []);
  await close();
}

/**
 * Saves a picture of the page for people to look at; nothing compares it.
 * A headless browser on a loaded machine sometimes gives no frame for a
 * while: the picture is then left out with a line that says so, and the
 * test goes on to what it asserts. Its 20 s are shorter than WAIT_LIMIT for
 * that reason: a missing picture fails nothing, and waiting longer for one
 * only holds the test back.
 */
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  try {
    await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), timeout: 20000 });
  } catch (e) {
    if (e?.name !== 'TimeoutError') throw e;
    console.error(`no picture ${name}.png: the browser gave no frame within 20 s`);
  }
}

/**
 * Installs a scripted desktop bridge. `script` is evaluated in the page and
 * must define `window.__bridgeScript = { commands: { name: (args, calls) => value | Promise } }`;
 * every call is recorded in window.__calls.
 */
export function fakeBridge() {
  window.__calls = [];
  window.__listeners = {};
  window.__VELMARIN__ = {
    core: {
      invoke(command, args) {
        window.__calls.push({ command, args, at: Date.now() });
        const script = window.__bridgeScript || { commands: {} };
        const fn = script.commands[command];
        if (!fn) return Promise.reject(`unknown command ${command}`);
        try {
          return Promise.resolve(fn(args, window.__calls.filter((c) => c.command === command).length));
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: {
      listen(name, handler) {
        (window.__listeners[name] ||= []).push(handler);
        return Promise.resolve(() => {
          window.__listeners[name] = window.__listeners[name].filter((h) => h !== handler);
        });
      },
      unlisten() {},
      emit() { return Promise.resolve(); },
      emit_to() { return Promise.resolve(); },
    },
  };
}

/**
 * Polls a page predicate in real time (the page's own timers may be faked).
 * A failure names `what` and the predicate's last answer; where that is a
 * bare false, what the page last showed: its connection line, its error
 * banner and the errors it threw.
 */
export async function until(page, fn, arg, { timeout = WAIT_LIMIT, what = 'condition' } = {}) {
  return waitUntil(what, () => page.evaluate(fn, arg), timeout, 25, async () => {
    const last = await page.evaluate(fn, arg);
    if (last) return last;
    const shown = await page.evaluate(() => ({
      conn: document.getElementById('conn-text')?.textContent ?? null,
      banner: document.getElementById('err-text')?.textContent || null,
    }));
    return { answer: last, ...shown, errors: page.errors.map((e) => e.message) };
  });
}

/**
 * Waits in real time until `fn()` (a test-side reading, such as a fake
 * engine's request count) answers `want`, for at most `timeout` ms; answers
 * its last reading. A request the page has sent may reach the server a
 * moment after the page has moved on.
 */
export async function reaches(fn, want, { timeout = WAIT_LIMIT } = {}) {
  return (await poll(fn, (v) => v === want, { timeout, interval: 25 })).value;
}

/**
 * Keeps, in the page, the requests it has sent whose answers it has not yet
 * read: window.__pendingFetches() lists them by address. A request counts
 * from the call of fetch until its answer arrives, and again while the page
 * reads its body, so the list is empty only once the page has what it asked
 * for and has run on to its next pause.
 */
function countFetches() {
  const realFetch = window.fetch.bind(window);
  const pending = new Map();
  let next = 0;
  const hold = (what, promise) => {
    const id = next++;
    pending.set(id, what);
    return promise.finally(() => pending.delete(id));
  };
  window.__pendingFetches = () => [...pending.values()];
  window.fetch = (input, init) => {
    const url = String(input?.url ?? input);
    return hold(url, realFetch(input, init)).then((res) => {
      for (const read of ['text', 'json', 'arrayBuffer', 'blob']) {
        const own = res[read].bind(res);
        res[read] = () => hold(`${url} (its body)`, own());
      }
      return res;
    });
  };
}

/**
 * Moves the page's fake clock on in steps of `step` ms; after each step
 * waits, in real time, until every request that step sent has been answered
 * and read, so what the page does with the answers is done before the next
 * step (or the caller's next look).
 */
/**
 * Stops the page's clock where it is now. The clock runs on in real time
 * until it stops, so the time read a moment before may already be past: the
 * test then reads it again.
 */
export async function pauseNow(page) {
  for (let tries = 0; ; tries++) {
    try {
      return await page.clock.pauseAt(await page.evaluate(() => Date.now() + 20));
    } catch (e) {
      if (tries >= 50 || !/past/.test(String(e?.message))) throw e;
    }
  }
}

export async function advance(page, ms, step = 1000) {
  for (let left = ms; left > 0; left -= step) {
    await page.clock.runFor(Math.min(step, left));
    await waitUntil('the page to have the answers to its requests', async () => (await page.evaluate(() => window.__pendingFetches?.() ?? [])).length === 0,
      WAIT_LIMIT, 5, () => page.evaluate(() => window.__pendingFetches?.() ?? []));
  }
}

export const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
export const isHidden = (page, sel) => page.evaluate((s) => document.querySelector(s).classList.contains('hidden'), sel);
