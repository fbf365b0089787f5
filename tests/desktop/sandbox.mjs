// A sandbox for a suite that runs the whole application: a private X
// display with a window manager, private folders, and the window opened on
// them; ending it leaves nothing behind.
//
//   const sandbox = await startSandbox();
//   const app = await sandbox.launch({ shell: process.env.VELMARIN_SHELL });
//   await app.clickOn('#btn-settings');
//   await sandbox.end();

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { END_GRACE, sleep, until, WAIT_LIMIT } from '../wait.mjs';
import { privateFolders, dataFolder, removeFolders, stopProcess, processIdentity, run } from './processes.mjs';
import { launchShell, attachShell } from './webdriver.mjs';
import { killEngines } from './engine_door.mjs';

/**
 * A private X display (Xvfb picks a free number) with the Openbox window
 * manager on it, so that minimising, maximising, focus and window moves
 * behave as on a desktop. `env` is the environment that points at it.
 */
export async function startDisplay({ windowManager = true } = {}) {
  const children = [];
  const stop = async () => {
    for (const child of children) {
      // A child that could not be started at all has no id and nothing to end.
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        if (await Promise.race([exited.then(() => true), sleep(END_GRACE).then(() => false)])) continue;
        child.kill('SIGKILL');
        await exited;
      }
    }
    if (children.wmHome) fs.rmSync(children.wmHome, { recursive: true, force: true });
  };
  try {
    // -noreset: by default Xvfb resets itself whenever its last client
    // leaves, and a client that connects during the reset loses its
    // connection at once. The probes below come and go before Openbox has
    // connected, and on a busy machine Openbox then ended with status 1.
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(xvfb);
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb did not name its display within ${WAIT_LIMIT / 1000} s`)), WAIT_LIMIT);
      xvfb.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.on('error', (e) => { clearTimeout(timer); reject(new Error(`Xvfb could not be started: ${e.message}`)); });
      xvfb.on('exit', (code, signal) => { clearTimeout(timer); reject(new Error(`Xvfb ended at start (${signal ?? `status ${code}`})`)); });
    });
    const display = `:${number}`;
    if (windowManager) {
      const wmHome = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-wm-'));
      children.wmHome = wmHome;
      const wm = spawn('openbox', ['--sm-disable'], {
        env: { ...process.env, DISPLAY: display, HOME: wmHome, XDG_CONFIG_HOME: wmHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      children.unshift(wm);
      let said = '';
      wm.stderr.on('data', (chunk) => { said = (said + chunk).slice(-2000); });
      // Openbox announces itself on the root window once it manages it.
      await until(`Openbox to manage display ${display}`, async () => {
        if (wm.exitCode !== null || wm.signalCode !== null) {
          const status = wm.signalCode ?? `status ${wm.exitCode}`;
          throw new Error(`Openbox ended at start on display ${display} (${status})${said.trim() ? `: ${said.trim()}` : ''}`);
        }
        return /window id/.test((await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { DISPLAY: display })).stdout);
      }, WAIT_LIMIT, 100);
    }
    return { display, env: { DISPLAY: display }, stop };
  } catch (e) {
    await stop();
    throw e;
  }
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

  /** The application's process id; set, it is recorded with its start time, so `end` stops only that process. */
  get pid() { return this.shell?.pid ?? null; }
  set pid(pid) { this.shell = processIdentity(pid); }

  /** Opens the window of `shell --automation` on this sandbox's display and folders; `scriptTimeout` as launchShell's. */
  async launch({ shell, scriptTimeout }) {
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
    await stopProcess(this.shell);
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
