// The WebDriver client of the real window: starts WebKitWebDriver on a free
// loopback port with private HOME, APPDATA and XDG folders, opens a session
// that launches the shell with --automation (or attaches to one running),
// and speaks the WebDriver HTTP API with fetch. Every interface test of the
// real window goes through here.
//
//   const app = await launchShell({ shell: process.env.VELMARIN_SHELL });
//   await app.waitFor('document.readyState === "complete"');
//   const title = await app.execute('return document.title');
//   await app.close();
//
// A suite that runs the whole application works in a sandbox (sandbox.mjs);
// the engines' side door is engine_door.mjs.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { END_GRACE, sleep, poll, until, WAIT_LIMIT } from '../wait.mjs';
import {
  freePort, privateFolders, shellEnv, removeFolders, childOf, descendantsOf, programOf, waitForExit, processIdentity, stillRunning, signalStarted,
} from './processes.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/**
 * A page function: true when the element that its selector names would take
 * a user's click at its centre, else what stands in the way. An element out
 * of view is scrolled to, and taken on the next look.
 */
const CLICKABLE = `(css) => {
  const el = document.querySelector(css);
  if (!el) return 'not there';
  if (el.matches(':disabled')) return 'disabled';
  const box = el.getBoundingClientRect();
  if (!box.width || !box.height) return 'not shown';
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
    el.scrollIntoView({ block: 'center', inline: 'center' });
    return 'out of view';
  }
  const top = document.elementFromPoint(x, y);
  if (top && (top === el || el.contains(top))) return true;
  if (!top) return 'covered by nothing it can name';
  const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.classList.length ? '.' + [...n.classList].join('.') : '');
  const sheet = top.closest('[id]');
  return 'covered by ' + name(top) + (sheet && sheet !== top ? ' in ' + name(sheet) : '');
}`;

/**
 * The driver's limit for one script in the window. A test's script that waits
 * inside the page does so for at most WAIT_LIMIT and then fails naming what
 * it waited for; the driver's own bare "script timeout" comes a minute later,
 * only for a script that hangs.
 */
export const SCRIPT_LIMIT = WAIT_LIMIT + 60000;

export class WebDriverError extends Error {}

class Session {
  constructor(base, id, driver, dirs) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.dirs = dirs;
    this.closed = false;
  }

  async command(method, suffix, body) {
    const res = await fetch(`${this.base}/session/${this.id}${suffix}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new WebDriverError(`${method} ${suffix}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  navigate(url) { return this.command('POST', '/url', { url }); }
  url() { return this.command('GET', '/url'); }
  title() { return this.command('GET', '/title'); }
  execute(script, args = []) { return this.command('POST', '/execute/sync', { script, args }); }
  /** Runs an async function body; its last argument is the callback. */
  executeAsync(script, args = []) { return this.command('POST', '/execute/async', { script, args }); }
  /** Awaits a promise that the expression yields and answers its outcome. */
  async evaluate(expression) {
    const outcome = await this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${expression})).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));`,
    );
    return outcome;
  }
  async find(css) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }
  click(element) { return this.command('POST', `/element/${element}/click`, {}); }
  /**
   * Clicks the element that `css` selects as a user does: once it is there,
   * enabled, and the topmost thing at its centre, waiting up to `timeout`
   * for that. A click on a control that is still disabled, or one that lands
   * on a sheet lying over it, does nothing, and the test would wait out its
   * deadline for the click's effect; this fails naming what stood in the way.
   */
  async clickOn(css, { timeout = WAIT_LIMIT } = {}) {
    let why = null;
    await until(`${css} to take a click`, async () => {
      try {
        why = await this.execute(`return (${CLICKABLE})(arguments[0])`, [css]);
      } catch (e) {
        why = `error: ${e.message}`;
      }
      return why === true;
    }, timeout, 50, () => why);
    return this.click(await this.find(css));
  }
  /** The text of the element that `css` selects, or null where there is none. */
  text(css) { return this.execute('return document.querySelector(arguments[0])?.textContent ?? null', [css]); }
  /** Whether the element that `css` selects carries the class hidden (it must exist). */
  isHidden(css) { return this.execute(`return document.querySelector(arguments[0]).classList.contains('hidden')`, [css]); }
  /** Calls a command of the application through the page's bridge; a refusal throws its sentence. */
  async invoke(command, args = {}) {
    const outcome = await this.evaluate(`window.__VELMARIN__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
    if (!outcome.ok) throw new Error(`${command}: ${outcome.error}`);
    return outcome.value;
  }
  /** Types `text` into an element as keystrokes (line feeds included). */
  type(element, text) { return this.command('POST', `/element/${element}/value`, { text }); }
  actions(actions) { return this.command('POST', '/actions', { actions }); }
  releaseActions() { return this.command('DELETE', '/actions'); }
  windowRect() { return this.command('GET', '/window/rect'); }
  async screenshot(file) {
    const data = await this.command('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    return file;
  }
  async timeouts(scriptMs) { return this.command('POST', '/timeouts', { script: scriptMs, pageLoad: WAIT_LIMIT, implicit: 0 }); }

  /** Polls a script expression until it is truthy; answers its value. */
  async waitFor(expression, { timeout = WAIT_LIMIT, interval = 100 } = {}) {
    let last;
    const read = async () => {
      try {
        return (last = await this.execute(`return (${expression});`));
      } catch (e) {
        last = e;
        return null;
      }
    };
    return until(expression, read, timeout, interval, () => (last instanceof Error ? `error: ${last.message}` : last));
  }

  /** The process id of the application that the driver launched. */
  shellPid() { return childOf(this.driver.pid); }

  async close({ keepFolders = false } = {}) {
    if (this.closed) return;
    this.closed = true;
    let shell = null;
    let helpers = [];
    try {
      shell = processIdentity(this.shellPid());
      helpers = webHelpersOf(shell);
    } catch { /* the driver is gone */ }
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
    } catch { /* the driver may be gone already */ }
    await stopDriver(this.driver);
    // The web view's network process writes the page's local storage and
    // its other data to the profile once the application has ended, and its
    // web process ends a while after that: until both have ended, a next
    // run may read the profile before those writes, and the folders cannot
    // be removed under them.
    if (shell && await waitForExit(shell, END_GRACE)) {
      const ended = await poll(() => helpers.filter(stillRunning), (left) => left.length === 0, { timeout: WAIT_LIMIT, interval: 50 });
      if (!ended.done) {
        const left = ended.value.map((p) => `${p.pid} (${p.program})`).join(', ');
        throw new WebDriverError(`the window's web processes ${left} still ran ${WAIT_LIMIT / 1000} s after the window ended`);
      }
    }
    if (!keepFolders) removeFolders(this.dirs.root);
  }
}

/**
 * A page expression: the page has started: the splash is gone, the
 * application is shown and the dashboard has its four cards.
 */
export const PAGE_UP = `document.getElementById('splash').classList.contains('hidden') &&
  !document.getElementById('app').classList.contains('hidden') &&
  document.querySelectorAll('#view-dashboard .stat').length === 4`;

/**
 * A page expression: the window answers from a bot on this computer (it may
 * wait for a strategy): the badge is not offline and says something that is
 * not the server's, and the dashboard has its four cards.
 */
export const CONNECTED_HERE = `(() => {
    const badge = document.getElementById('conn-badge');
    const said = document.getElementById('conn-text')?.textContent ?? '';
    return !!badge && !badge.classList.contains('bad') && /\\S/.test(said) && !said.includes('on your server')
      && document.querySelectorAll('#view-dashboard .stat').length === 4;
  })()`;

/**
 * The web view's own processes under the application `shell` (its network,
 * web and graphics processes), as processIdentity records with their
 * program's name; the engines and anything else it started are not among
 * them.
 */
function webHelpersOf(shell) {
  return descendantsOf(shell.pid).flatMap((pid) => {
    const program = programOf(pid);
    const who = processIdentity(pid);
    return who && program?.startsWith('WebKit') && stillRunning(shell) ? [{ ...who, program }] : [];
  });
}

async function stopDriver(driver) {
  if (driver.exitCode !== null || driver.signalCode !== null) return;
  const exited = new Promise((r) => driver.once('exit', r));
  driver.kill('SIGTERM');
  await Promise.race([exited, sleep(END_GRACE)]);
  if (driver.exitCode === null && driver.signalCode === null) {
    driver.kill('SIGKILL');
    await exited;
  }
}

/**
 * Starts WebKitWebDriver and a session that launches `shell --automation`.
 * `dirs` defaults to new private folders; `env` adds to the environment.
 */
export async function launchShell({
  shell, args = [], dirs = privateFolders(), env = {}, automation = true, sessionTimeout = WAIT_LIMIT,
  driverBinary = '/usr/bin/WebKitWebDriver', scriptTimeout = SCRIPT_LIMIT,
}) {
  const port = await freePort();
  const driverLog = fs.openSync(path.join(dirs.root, 'webdriver.log'), 'a');
  const driver = spawn(driverBinary, [`--port=${port}`, '--host=127.0.0.1'], {
    env: shellEnv(dirs, env),
    stdio: ['ignore', driverLog, driverLog],
  });
  fs.closeSync(driverLog);
  const base = `http://127.0.0.1:${port}`;
  const ready = await poll(
    async () => {
      try {
        const res = await fetch(`${base}/status`);
        return !!(res.ok && (await res.json()).value?.ready);
      } catch {
        return false; // not listening yet
      }
    },
    (up) => up || driver.exitCode !== null,
    { timeout: WAIT_LIMIT, interval: 100 },
  );
  if (!ready.value) {
    await stopDriver(driver);
    throw new Error(`WebKitWebDriver did not start (see ${dirs.root}/webdriver.log)`);
  }
  let res, json;
  try {
    res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      signal: AbortSignal.timeout(sessionTimeout),
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary: shell, args: automation ? ['--automation', ...args] : args },
          },
        },
      }),
    });
    json = await res.json();
  } catch (e) {
    // The application did not accept the session: end it and the driver.
    // The driver's child is the application it launched for us; recorded
    // now, while the driver still holds it, it is signalled only while it
    // is still that process.
    const shell = processIdentity(childOf(driver.pid));
    await stopDriver(driver);
    if (signalStarted(shell, 'SIGKILL')) await waitForExit(shell, END_GRACE);
    throw new WebDriverError(`new session: ${e.message}`);
  }
  if (!res.ok) {
    await stopDriver(driver);
    throw new WebDriverError(`new session: ${json.value?.error}: ${json.value?.message}`);
  }
  const session = new Session(base, json.value.sessionId, driver, dirs);
  session.capabilities = json.value.capabilities;
  await session.timeouts(scriptTimeout);
  return session;
}

/**
 * Attaches WebKitWebDriver to an application that is already running with
 * `--automation` and WEBKIT_INSPECTOR_SERVER=`inspector` ("127.0.0.1:PORT"),
 * such as one that restarted itself. Retries until the application listens.
 */
export async function attachShell({ inspector, dirs, env = {}, timeout = WAIT_LIMIT }) {
  const attached = await poll(() => attachOnce(inspector, dirs, env), Boolean, { timeout, interval: 0 });
  if (!attached.done) throw new WebDriverError(`could not attach to ${inspector} (see ${dirs.root}/webdriver-attach.log)`);
  await attached.value.timeouts(SCRIPT_LIMIT);
  return attached.value;
}

/**
 * One driver's try at attaching for up to 10 s: its session, or null once the
 * driver is stopped again. Shorter than WAIT_LIMIT on purpose: a driver that
 * started before the application listened never finds it, so attachShell
 * starts a new one until its own deadline.
 */
async function attachOnce(inspector, dirs, env) {
  const port = await freePort();
  const driverLog = fs.openSync(path.join(dirs.root, 'webdriver-attach.log'), 'a');
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=${inspector}`], {
    env: shellEnv(dirs, env),
    stdio: ['ignore', driverLog, driverLog],
  });
  fs.closeSync(driverLog);
  const base = `http://127.0.0.1:${port}`;
  const { value: session } = await poll(
    async () => {
      try {
        const res = await fetch(`${base}/session`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          signal: AbortSignal.timeout(10000),
          body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } }),
        });
        const json = await res.json();
        if (!res.ok) return null;
        const session = new Session(base, json.value.sessionId, driver, dirs);
        session.capabilities = json.value.capabilities;
        return session;
      } catch {
        return null; // not listening yet
      }
    },
    (session) => session || driver.exitCode !== null,
    { timeout: 10000, interval: 250 },
  );
  if (!session) await stopDriver(driver);
  return session;
}
