// What the window's server suites share: the sshd fixture program with
// running services (its description of the server, and its commands that
// stop sshd and start it again), the bots' address on the test's own
// network, and the looks at the window, the server and the accounts that
// those suites take.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, execFileSync } from 'node:child_process';

import { END_GRACE, sleep, WAIT_LIMIT } from '../wait.mjs';
import { processAlive } from './processes.mjs';

// The server's public-style address, which private_network.sh puts on the
// test's own loopback device, and its bots' HTTPS front there.
export const PUBLIC = '203.0.113.7';
export const BOTS = `https://${PUBLIC}`;

// The account files an install carries over and a move back brings home.
export const ACCOUNT_FILES = [
  'sarnith_paper_signals.db', 'sarnith_paper_signals.db-wal', 'sarnith_paper_signals.db-shm',
  'sarnith_signals.db', 'sarnith_signals.db-wal', 'sarnith_signals.db-shm',
  'sarnith_paper_state.json', 'sarnith_state.json', 'sarnith_paper_config.json', 'sarnith_config.json', 'paper_balance',
];

// The installer's whole run is a few minutes of work of its own (packages,
// units, the certificate, the bots' first start); the deadline on top is for
// a busy machine.
export const INSTALL_LIMIT = 180000 + WAIT_LIMIT;

const js = (v) => JSON.stringify(v);

/**
 * The server fixture program (tests/server/server_fixture.cc) with running
 * services, sshd listening on PUBLIC too; caddy keeps its authority under
 * `caddyStorage`. Answers once the fixture described its server:
 * `{ server, say, end }`, where `say(command)` sends one of its commands
 * and answers its one-line reply (failing on an "error: " reply, an end of
 * the fixture or no reply within the wait's limit, with what it wrote), and
 * `end()` closes its input and waits for it to take its server down.
 */
export async function startServerFixture(program, caddyStorage) {
  const child = spawn(program, [caddyStorage, PUBLIC], { stdio: ['pipe', 'pipe', 'pipe'] });
  let said = '';
  child.stderr.on('data', (chunk) => {
    said = (said + chunk).slice(-4000);
    process.stderr.write(chunk);
  });
  const shown = () => `; it wrote: ${said || '(nothing)'}`;
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.resolve(line));
  child.once('exit', (code, signal) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`the server fixture ended (${signal ?? code}) before it answered ${w.what}${shown()}`));
  });
  const nextLine = async (what) => {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the server fixture has ended, so it can't answer ${what}${shown()}`);
    let timer;
    try {
      return await new Promise((resolve, reject) => {
        waiting.push({ resolve, reject, what });
        timer = setTimeout(() => reject(new Error(`timed out after ${WAIT_LIMIT} ms waiting for the server fixture to answer ${what}${shown()}`)), WAIT_LIMIT);
      });
    } finally {
      clearTimeout(timer);
    }
  };

  const first = await nextLine('with its first line');
  let server;
  try {
    server = JSON.parse(first);
  } catch {
    throw new Error(`the server fixture's first line is not JSON: ${first}${shown()}`);
  }
  const say = async (command) => {
    const reply = nextLine(`"${command}"`);
    child.stdin.write(`${command}\n`);
    const line = await reply;
    if (line.startsWith('error: ')) throw new Error(`the server fixture refused "${command}": ${line}`);
    return line;
  };
  const end = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.end();
    // Twice the usual grace: it takes its sshd and caddy down first.
    await Promise.race([exited, sleep(2 * END_GRACE)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  };
  return { server, say, end };
}

/** A request from inside the window, so it takes the window's own network path and trust. */
export async function windowFetch(app, url, { method = 'GET', token, body } = {}) {
  const headers = { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) };
  const init = { method, headers, ...(body ? { body: JSON.stringify(body) } : {}) };
  const r = await app.evaluate(`fetch(${js(url)}, ${js(init)})
    .then(async (res) => ({ status: res.status, body: await res.text() }))`);
  assert.ok(r.ok, `${method} ${url}: ${r.error}`);
  return r.value;
}

/** The SHA-256 of each of `names` that exists in `folder` (with `suffix` added to each name). */
export function hashes(folder, names = ACCOUNT_FILES, suffix = '') {
  const out = {};
  for (const name of names) {
    const file = path.join(folder, name + suffix);
    if (fs.existsSync(file)) out[name] = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  }
  return out;
}

/** The simulation account's snapshots of its cash, oldest first, as "ts cents" lines. */
export function snapshotsOf(db) {
  const out = execFileSync('python3', ['-c',
    'import sqlite3, sys\nfor ts, cash in sqlite3.connect(sys.argv[1]).execute("SELECT ts, cash_cents FROM history ORDER BY ts"): print(repr(ts), cash)',
    db], { encoding: 'utf8' });
  return out.trim().split('\n').filter(Boolean);
}

/** A figure of the Server screen's card, as [text, class], or null while it isn't shown. */
export const serverMetric = (app, label) => app.execute(`
  const m = [...document.querySelectorAll('#view-server .metric')].find((e) => e.querySelector('.metric-label').textContent === ${js(label)});
  return m ? [m.querySelector('.metric-value').textContent, m.querySelector('.metric-value').className] : null;`);

/** The process id the fixture's service manager keeps for `unit`, or null while it keeps none. */
export function unitPid(server, unit) {
  try {
    return Number(fs.readFileSync(path.join(server.units, `${unit}.pid`), 'utf8').trim()) || null;
  } catch {
    return null;
  }
}

/** Whether `unit` runs on the fixture's server: its recorded process is alive. */
export function unitRuns(server, unit) {
  const pid = unitPid(server, unit);
  return !!pid && processAlive(pid);
}

/** A command on the fixture's server, over the app's own key (the app's known hosts stay untouched). */
export function onServer(dataDir, server, command) {
  return execFileSync('ssh', [
    '-i', path.join(dataDir, 'server/id_ed25519'), '-o', 'UserKnownHostsFile=/dev/null', '-o', 'StrictHostKeyChecking=no',
    '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR', '-p', String(server.port), `root@${PUBLIC}`, command,
  ], { encoding: 'utf8' });
}
