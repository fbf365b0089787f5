// The processes and folders of one run of the application in a test: a
// free loopback port, private HOME, APPDATA and XDG folders and the
// environment that points at them, and waiting for, stopping, finding and
// running processes.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { END_GRACE, poll, WAIT_LIMIT } from '../wait.mjs';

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

/** A path inside the source tree, which the suites are given as VELMARIN_SOURCE_DIR. */
export const sourcePath = (...parts) => path.join(process.env.VELMARIN_SOURCE_DIR, ...parts);

/** The application's data folder inside a run's private folders. */
export const dataFolder = (dirs) => path.join(dirs.APPDATA, 'Velmarin');

/** Removes a run's folders; a late writer only leaves them for the system's temp cleaning. */
export function removeFolders(root) {
  try {
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    console.error(`could not remove ${root}: ${e.message}`);
  }
}

/** The first child process of `pid`, or null. */
export function childOf(pid) {
  return childrenOf(pid)[0] ?? null;
}

/** Every child process of `pid` (none when it is gone). */
export function childrenOf(pid) {
  const found = [];
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (children) found.push(...children.split(/\s+/).map(Number));
    }
  } catch { /* gone */ }
  return found;
}

/** Every descendant of `pid`, children before their own children (none when it is gone). */
export function descendantsOf(pid) {
  const found = [];
  for (let next = childrenOf(pid); next.length; next = next.flatMap(childrenOf)) found.push(...next);
  return found;
}

/** The file name of the program that `pid` runs, or null when it is gone. */
export function programOf(pid) {
  try {
    return path.basename(fs.readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return null;
  }
}

/** The state letter and start time (clock ticks after boot) of `pid` from /proc/PID/stat, or null. */
function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], start: fields[19] };
  } catch {
    return null;
  }
}

/** True while the process exists and is not a zombie. */
export function processAlive(pid) {
  const stat = procStat(pid);
  return !!stat && stat.state !== 'Z';
}

/**
 * A process id passes to another program once its process is gone, so a
 * test that means to signal a process later records it as `{ pid, start }`
 * (its start time) when it learns of it; null when it has already ended.
 */
export function processIdentity(pid) {
  const stat = pid ? procStat(pid) : null;
  return stat && stat.state !== 'Z' ? { pid, start: stat.start } : null;
}

/** True while `who` (a processIdentity) still runs under its id. */
export function stillRunning(who) {
  return !!who && processIdentity(who.pid)?.start === who.start;
}

/** Sends `signal` to `who` only while it is still the process recorded; answers whether it was sent. */
export function signalStarted(who, signal) {
  if (!stillRunning(who)) return false;
  try {
    process.kill(who.pid, signal);
    return true;
  } catch {
    return false; // ended just now
  }
}

/** Waits up to `timeout` ms for the process (an id, or a processIdentity) to be gone; answers whether it is. */
export async function waitForExit(pid, timeout) {
  const gone = typeof pid === 'object' ? () => !stillRunning(pid) : () => !processAlive(pid);
  return (await poll(gone, Boolean, { timeout, interval: 50 })).done;
}

/** Asks a process (a processIdentity) to end, and kills it if it has not within END_GRACE; answers once it is gone. */
export async function stopProcess(who) {
  if (!signalStarted(who, 'SIGTERM')) return;
  if (await waitForExit(who, END_GRACE)) return;
  signalStarted(who, 'SIGKILL');
  await waitForExit(who, END_GRACE);
}

/**
 * Live processes whose command line (its arguments) satisfies `accept`, as
 * processIdentity records: the start time is read before and after the
 * command line, so the line belongs to the process recorded.
 */
export function processesWhere(accept) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    const before = processIdentity(pid);
    if (!before) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (accept(args) && stillRunning(before)) found.push(before);
  }
  return found;
}

/** Runs a program to its end, killing it after `timeout` ms; answers its status and output. */
export function run(program, args, env = {}, { timeout = WAIT_LIMIT } = {}) {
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
