// End-to-end harness for the real window: starts WebKitWebDriver on a free
// loopback port with private HOME, APPDATA and XDG folders, opens a session
// that launches the shell with --automation, and speaks the WebDriver HTTP
// API with fetch. Every interface test of the real window goes through here,
// and so do the suites' shared ways of looking at a run: its engines' processes
// and runtime files, the engine's own API, waiting for something to hold.
//
//   const app = await launchShell({ shell: process.env.VELMARIN_SHELL });
//   await app.waitFor('document.readyState === "complete"');
//   const title = await app.execute('return document.title');
//   await app.close();
//
// A suite that runs the whole application works in a sandbox, which leaves
// nothing behind when it ends:
//
//   const sandbox = await startSandbox();
//   const app = await sandbox.launch({ shell: process.env.VELMARIN_SHELL });
//   await app.clickOn('#btn-settings');
//   await sandbox.end();

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// What an engine's command line holds, beside the data folder it works in.
const ENGINE_MARKER = 'velmarin-engine';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` (it may be async) until it answers something truthy; answers that. */
export async function until(what, check, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(200);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Private folders for one run of the application, under one temp root. */
export function privateFolders(root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-window-'))) {
  const dirs = {
    root,
    HOME: path.join(root, 'home'),
    APPDATA: path.join(root, 'appdata'),
    XDG_DATA_HOME: path.join(root, 'xdg-data'),
    XDG_CONFIG_HOME: path.join(root, 'xdg-config'),
    XDG_CACHE_HOME: path.join(root, 'xdg-cache'),
    XDG_RUNTIME_DIR: path.join(root, 'xdg-runtime'),
  };
  for (const [key, dir] of Object.entries(dirs)) {
    if (key !== 'root') fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  }
  fs.chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  return dirs;
}

/** The environment of the application for those folders. */
export function shellEnv(dirs, extra = {}) {
  const env = { ...process.env };
  for (const key of ['HOME', 'APPDATA', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    env[key] = dirs[key];
  }
  // No accessibility bus or session bus of the machine's user leaks in.
  env.NO_AT_BRIDGE = '1';
  env.DBUS_SESSION_BUS_ADDRESS = 'disabled:';
  env.GDK_BACKEND = 'x11';
  // The web process may outlive the test by a moment; it must not be
  // writing a shader cache into folders that are being removed.
  env.MESA_SHADER_CACHE_DISABLE = 'true';
  return { ...env, ...extra };
}

/** The application's data folder inside a run's private folders. */
export const dataFolder = (dirs) => path.join(dirs.APPDATA, 'Velmarin');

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
  /** Clicks the element that `css` selects. */
  async clickOn(css) { return this.click(await this.find(css)); }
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
  async timeouts(scriptMs) { return this.command('POST', '/timeouts', { script: scriptMs, pageLoad: 60000, implicit: 0 }); }

  /** Polls a script expression until it is truthy; answers its value. */
  async waitFor(expression, { timeout = 30000, interval = 100 } = {}) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await this.execute(`return (${expression});`);
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${expression} (last: ${last})`);
      await sleep(interval);
    }
  }

  /** The process id of the application that the driver launched. */
  shellPid() { return childOf(this.driver.pid); }

  async close({ keepFolders = false } = {}) {
    if (this.closed) return;
    this.closed = true;
    let pid = null;
    try {
      pid = this.shellPid();
    } catch { /* the driver is gone */ }
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' });
    } catch { /* the driver may be gone already */ }
    await stopDriver(this.driver);
    // The application and its web process may still be writing their caches.
    if (pid) await waitForExit(pid, 5000);
    if (!keepFolders) removeFolders(this.dirs.root);
  }
}

function childOf(pid) {
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (children) return Number(children.split(/\s+/)[0]);
    }
  } catch { /* gone */ }
  return null;
}

/** Removes a run's folders; a late writer only leaves them for the system's temp cleaning. */
export function removeFolders(root) {
  try {
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    console.error(`could not remove ${root}: ${e.message}`);
  }
}

/** True while the process exists and is not a zombie. */
export function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export async function waitForExit(pid, timeout) {
  const end = Date.now() + timeout;
  while (processAlive(pid) && Date.now() < end) await sleep(50);
  return !processAlive(pid);
}

/** Asks a process to end, and kills it if it has not within 5 s; answers once it is gone. */
export async function stopProcess(pid) {
  if (!pid || !processAlive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
  if (await waitForExit(pid, 5000)) return;
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  await waitForExit(pid, 5000);
}

/** Live processes whose command line (its arguments) satisfies `accept`. */
function processesWhere(accept) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (accept(args) && processAlive(Number(entry))) pids.push(Number(entry));
  }
  return pids;
}

/** Process ids of the engines started for `dataDir`. */
export function enginePids(dataDir) {
  return processesWhere((args) => args.some((a) => a.includes(ENGINE_MARKER)) && args.includes(dataDir));
}

/** Kills every process whose command line names `dataDir` (engines and whatever they started); answers once all are gone. */
export async function killEngines(dataDir) {
  for (const pid of processesWhere((args) => args.join('\0').includes(dataDir))) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    await waitForExit(pid, 5000);
  }
}

/** What an engine wrote to its runtime file (its port among it): `bot` is 'paper' or 'live'. */
export function runtimeInfo(dataDir, bot = 'paper') {
  const file = bot === 'paper' ? 'runtime_paper.json' : 'runtime.json';
  return JSON.parse(fs.readFileSync(path.join(dataDir, file), 'utf8'));
}

/**
 * A request to the simulation engine's own HTTP API, as a test's side door
 * into it, with the token from the data folder. Answers the parsed body
 * (null for 204); any other status than a success throws.
 */
export async function engineRequest(dataDir, method, route, body, { timeout = 10000 } = {}) {
  const token = fs.readFileSync(path.join(dataDir, 'api_token'), 'utf8').trim();
  const { port } = runtimeInfo(dataDir, 'paper');
  const res = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeout),
  });
  const answer = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${answer}`);
  return res.status === 204 ? null : JSON.parse(answer);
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

async function stopDriver(driver) {
  if (driver.exitCode !== null || driver.signalCode !== null) return;
  const exited = new Promise((r) => driver.once('exit', r));
  driver.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  if (driver.exitCode === null && driver.signalCode === null) driver.kill('SIGKILL');
}

/**
 * Starts WebKitWebDriver and a session that launches `shell --automation`.
 * `dirs` defaults to new private folders; `env` adds to the environment.
 */
export async function launchShell({
  shell, args = [], dirs = privateFolders(), env = {}, automation = true, sessionTimeout = 60000,
  driverBinary = '/usr/bin/WebKitWebDriver', scriptTimeout = 30000,
}) {
  const port = await freePort();
  const driverLog = fs.openSync(path.join(dirs.root, 'webdriver.log'), 'a');
  const driver = spawn(driverBinary, [`--port=${port}`, '--host=127.0.0.1'], {
    env: shellEnv(dirs, env),
    stdio: ['ignore', driverLog, driverLog],
  });
  fs.closeSync(driverLog);
  const base = `http://127.0.0.1:${port}`;
  const readyBy = Date.now() + 20000;
  for (;;) {
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok && (await res.json()).value?.ready) break;
    } catch { /* not listening yet */ }
    if (driver.exitCode !== null || Date.now() > readyBy) {
      await stopDriver(driver);
      throw new Error(`WebKitWebDriver did not start (see ${dirs.root}/webdriver.log)`);
    }
    await sleep(100);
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
    const pid = childOf(driver.pid);
    await stopDriver(driver);
    if (pid) {
      process.kill(pid, 'SIGKILL');
      await waitForExit(pid, 5000);
    }
    throw new WebDriverError(`new session: ${e.message}`);
  }
  if (!res.ok) {
    await stopDriver(driver);
    throw new WebDriverError(`new session: ${json.value?.error}: ${json.value?.message}`);
  }
  const session = new Session(base, json.value.sessionId, driver, dirs);
  await session.timeouts(scriptTimeout);
  return session;
}

/**
 * Attaches WebKitWebDriver to an application that is already running with
 * `--automation` and WEBKIT_INSPECTOR_SERVER=`inspector` ("127.0.0.1:PORT"),
 * such as one that restarted itself. Retries until the application listens.
 */
export async function attachShell({ inspector, dirs, env = {}, timeout = 60000 }) {
  const attachBy = Date.now() + timeout;
  for (;;) {
    const port = await freePort();
    const driverLog = fs.openSync(path.join(dirs.root, 'webdriver-attach.log'), 'a');
    const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=${inspector}`], {
      env: shellEnv(dirs, env),
      stdio: ['ignore', driverLog, driverLog],
    });
    fs.closeSync(driverLog);
    const base = `http://127.0.0.1:${port}`;
    let session = null;
    const driverUntil = Date.now() + 10000;
    while (!session && Date.now() < driverUntil && driver.exitCode === null) {
      try {
        const res = await fetch(`${base}/session`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          signal: AbortSignal.timeout(10000),
          body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } }),
        });
        const json = await res.json();
        if (res.ok) {
          session = new Session(base, json.value.sessionId, driver, dirs);
          session.capabilities = json.value.capabilities;
        }
      } catch { /* not listening yet */ }
      if (!session) await sleep(250);
    }
    if (session) {
      await session.timeouts(30000);
      return session;
    }
    await stopDriver(driver);
    if (Date.now() > attachBy) throw new WebDriverError(`could not attach to ${inspector} (see ${dirs.root}/webdriver-attach.log)`);
  }
}

/**
 * A private X display (Xvfb picks a free number) with the Openbox window
 * manager on it, so that minimising, maximising, focus and window moves
 * behave as on a desktop. `env` is the environment that points at it.
 */
export async function startDisplay({ windowManager = true } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended at start')));
  });
  const display = `:${number}`;
  const children = [xvfb];
  if (windowManager) {
    const wmHome = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-wm-'));
    const wm = spawn('openbox', ['--sm-disable'], {
      env: { ...process.env, DISPLAY: display, HOME: wmHome, XDG_CONFIG_HOME: wmHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
      stdio: 'ignore',
    });
    children.unshift(wm);
    // Openbox announces itself on the root window once it manages it.
    const managedBy = Date.now() + 15000;
    while (Date.now() < managedBy) {
      const out = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { DISPLAY: display });
      if (/window id/.test(out.stdout)) break;
      await sleep(100);
    }
    children.wmHome = wmHome;
  }
  return {
    display,
    env: { DISPLAY: display },
    async stop() {
      for (const child of children) {
        if (child.exitCode === null && child.signalCode === null) {
          const exited = new Promise((r) => child.once('exit', r));
          child.kill('SIGTERM');
          await Promise.race([exited, sleep(3000)]);
        }
      }
      if (children.wmHome) fs.rmSync(children.wmHome, { recursive: true, force: true });
    },
  };
}

/**
 * One run of the whole application for a suite: a private X display, private
 * folders, and the window opened on them (again, if a test closes it). `app`
 * is the window's newest session and `pid` the application's process id; a
 * suite that starts the application itself sets them. `end` leaves nothing
 * behind: no window, no application, no process of its data folder, neither
 * the folders nor the display.
 */
class Sandbox {
  constructor() {
    this.display = null;
    this.dirs = null;
    this.dataDir = null;
    this.app = null;
    this.pid = null;
  }

  /** Opens the window of `shell --automation` on this sandbox's display and folders. */
  async launch({ shell, scriptTimeout = 30000 }) {
    this.app = await launchShell({ shell, env: this.display.env, dirs: this.dirs, scriptTimeout });
    this.pid = this.app.shellPid();
    return this.app;
  }

  /** Attaches to the application already running here (see attachShell). */
  async attach({ inspector, timeout }) {
    this.app = await attachShell({ inspector, dirs: this.dirs, env: this.display.env, timeout });
    return this.app;
  }

  async end() {
    if (this.app) await this.app.close({ keepFolders: true });
    await stopProcess(this.pid);
    if (this.dataDir) await killEngines(this.dataDir);
    if (this.dirs) removeFolders(this.dirs.root);
    await this.display?.stop();
  }
}

/** A new sandbox with its display and folders (nothing is left of them if that fails). */
export async function startSandbox() {
  const sandbox = new Sandbox();
  try {
    sandbox.display = await startDisplay();
    sandbox.dirs = privateFolders();
    sandbox.dataDir = dataFolder(sandbox.dirs);
  } catch (e) {
    await sandbox.end();
    throw e;
  }
  return sandbox;
}

/** Runs a program to its end; answers its status and output. */
export function run(program, args, env = {}, { timeout = 30000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}
