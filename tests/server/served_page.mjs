// Test helper: the page the user's server serves, loaded in headless
// Chromium as a phone's browser loads it from the phone link. Prints one
// JSON line: whether the page reached its bot, the sidebar's badge text,
// every content-security-policy violation, console error and failed
// request the page caused, and whether a page of another site could frame it.
//
//   node served_page.mjs https://HOST/live/ui/#token=TOKEN
//
// Certificates are not checked (the fixture's caddy signs its own).
import { launchChromium } from '../chromium.mjs';

const url = process.argv[2];
const browser = await launchChromium();
const result = { connected: false, badge: '', violations: [], errors: [], framed: null };
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  // A failed request is named by its answer below; the browser's own ask
  // for /favicon.ico is not the page's.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) result.errors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') result.errors.push(`${r.status()} ${r.url()}`);
  });
  page.on('pageerror', (e) => result.errors.push(String(e)));
  await page.goto(url, { waitUntil: 'load' });
  // Connected: the badge names the server and no longer says offline.
  try {
    await page.waitForFunction(() => {
      const t = document.getElementById('conn-text')?.textContent ?? '';
      return t.endsWith(' · on your server') && !/offline/.test(t);
    });
    result.connected = true;
  } catch { /* reported below */ }
  result.badge = await page.evaluate(() => document.getElementById('conn-text')?.textContent ?? '');
  result.violations = await page.evaluate(() => window.__violations);

  // Another site's page that frames it.
  const other = await context.newPage();
  // setContent waits for the load event, which waits for the frame's.
  await other.setContent(`<iframe id="f" src="${url.replace(/#.*$/, '')}" width="400" height="300"></iframe>`);
  const frame = await (await other.$('#f')).contentFrame();
  result.framed = frame ? await frame.evaluate(() => !!document.getElementById('app')).catch(() => false) : false;
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(result) + '\n');
