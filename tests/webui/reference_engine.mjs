// The reference engine for the page suites: both engines of one private
// data folder, started as the shell starts them (--api-port 0, paused, under
// a stand-in supervisor), their ports read from the runtime files and the
// token from api_token, with the engine's API as a side door.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WEBUI } from './fake_engine.mjs';
import { sleep, until, WAIT_LIMIT } from '../wait.mjs';

const launcher = path.join(path.resolve(WEBUI, '..'), 'resources', 'binaries', 'velmarin-engine');

/** Both reference engines of one private data folder, started as the shell starts them. */
export class Engines {
  constructor(prefix = 'velmarin-strategy-') {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.dataDir = path.join(this.root, 'Velmarin');
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.supervisor = spawn('sleep', ['600'], { stdio: 'ignore' });
    this.children = { paper: null, live: null };
    this.ports = { paper: 0, live: 0 };
  }

  runtime(mode) {
    return path.join(this.dataDir, mode === 'paper' ? 'runtime_paper.json' : 'runtime.json');
  }

  /**
   * Starts one engine paused and answers its port. With `pickStrategy` it
   * starts as a new bot does, awaiting a strategy; `balance` is the
   * simulation account's starting amount.
   */
  async start(mode, { balance, pickStrategy = true } = {}) {
    const paper = mode === 'paper';
    fs.rmSync(this.runtime(mode), { force: true });
    if (pickStrategy) fs.writeFileSync(path.join(this.dataDir, paper ? '.sarnith_paper_pick_strategy' : '.sarnith_pick_strategy'), '1');
    const log = fs.openSync(path.join(this.dataDir, paper ? 'paper-bot.log' : 'bot.log'), 'a');
    const args = [
      '--platform', 'kalshi', '--sports-mode', '--api-port', '0', '--data-dir', this.dataDir,
      '--db', paper ? 'sarnith_paper_signals.db' : 'sarnith_signals.db',
      '--state', paper ? 'sarnith_paper_state.json' : 'sarnith_state.json', '--start-paused',
      '--supervisor-pid', String(this.supervisor.pid), '--disable-harvest',
      ...(paper ? ['--dry-run'] : []), ...(balance ? ['--balance', String(balance)] : []),
    ];
    const child = spawn(launcher, args, { stdio: ['ignore', log, log], env: { ...process.env, APPDATA: this.root, HOME: this.root } });
    fs.closeSync(log);
    this.children[mode] = child;
    // The engine's Python start is slow on a busy machine; one that ends
    // instead fails the wait at once.
    this.ports[mode] = await until(`the ${mode} engine's port in ${this.runtime(mode)}`, () => {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`the ${mode} engine ended at start (${child.signalCode ?? `status ${child.exitCode}`}); see its log in ${this.dataDir}`);
      }
      try {
        return JSON.parse(fs.readFileSync(this.runtime(mode), 'utf8')).port;
      } catch {
        return 0;
      }
    });
    this.token = fs.readFileSync(path.join(this.dataDir, 'api_token'), 'utf8').trim();
    return this.ports[mode];
  }

  async stop(mode) {
    const child = this.children[mode];
    this.children[mode] = null;
    this.ports[mode] = 0;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    // An engine that does not end when asked is ended, so a test never hangs
    // on it; it gets the whole deadline first, since the next start reads
    // the state it writes as it ends.
    if (await Promise.race([gone.then(() => true), sleep(WAIT_LIMIT).then(() => false)])) return;
    child.kill('SIGKILL');
    await gone;
  }

  /** What the shell's reset does: stop, archive the account, start on the new amount. */
  async reset(balance) {
    await this.stop('paper');
    const stamp = Date.now();
    for (const name of ['sarnith_paper_signals.db', 'sarnith_paper_state.json']) {
      const file = path.join(this.dataDir, name);
      if (fs.existsSync(file)) fs.renameSync(file, `${file}.bak-${stamp}`);
      for (const suffix of ['-wal', '-shm']) fs.rmSync(file + suffix, { force: true });
    }
    fs.writeFileSync(path.join(this.dataDir, 'paper_balance'), String(balance));
    return this.start('paper', { balance });
  }

  async api(mode, method, route, body) {
    const res = await fetch(`http://127.0.0.1:${this.ports[mode]}${route}`, {
      method,
      headers: { authorization: `Bearer ${this.token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(WAIT_LIMIT),
    });
    const json = res.status === 204 ? null : await res.json();
    assert.ok(res.ok, `${method} ${route}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  }

  async close() {
    try {
      await this.stop('paper');
      await this.stop('live');
    } finally {
      this.supervisor.kill('SIGTERM');
      fs.rmSync(this.root, { recursive: true, force: true });
    }
  }
}

/**
 * Both reference engines for the test `t` (node:test's context), closed
 * once it has ended, however it ended.
 */
export function enginesFor(t, prefix = undefined) {
  const engines = new Engines(prefix);
  t.after(() => engines.close());
  return engines;
}
