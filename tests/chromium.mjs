// Headless Chromium for every suite that drives a browser: the page suites,
// the phone that opens the user's server, the engine's cross-origin checks
// and the served page. Every page it opens waits for navigation and for
// actions as long as any other wait of the suites (WAIT_LIMIT), not
// Playwright's own 30 s, which a busy machine outlasts.
//
// The browser is Chromium's headless shell: the same engine, without the
// windowed browser's own interface, which a headless run still kept going
// (its browser process and a renderer for its tabs). With the full browser
// the page suites spent more than half of their machine time there, which
// on a small machine held every suite back.

import { chromium } from 'playwright-core';

import { WAIT_LIMIT } from './wait.mjs';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
  // A container's /dev/shm may be a few megabytes; frames then go to /tmp.
  '--disable-dev-shm-usage',
];

/**
 * A new browser with its own temporary profile (Playwright gives every launch
 * a fresh one); `args` add to the flags above. Each context it makes, also
 * the one behind browser.newPage(), has the suites' deadline as its default
 * limit; a call that names its own limit keeps it.
 */
export async function launchChromium({ args = [], ignoreDefaultArgs = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/lib/chromium/chromium-headless-shell',
    headless: true,
    args: [...FLAGS, ...args],
    ignoreDefaultArgs,
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(WAIT_LIMIT);
    context.setDefaultNavigationTimeout(WAIT_LIMIT);
    return context;
  };
  return browser;
}
