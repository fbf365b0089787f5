// The side door into a run's engines: their processes, their runtime files
// and the simulation engine's own HTTP API, for a test to look at or steer
// what the window shows.

import fs from 'node:fs';
import path from 'node:path';
import { processesWhere, signalStarted, waitForExit } from './processes.mjs';
import { END_GRACE, WAIT_LIMIT, describe, poll } from '../wait.mjs';

// What an engine's command line holds, beside the data folder it works in.
const ENGINE_MARKER = 'velmarin-engine';

/** Process ids of the engines started for `dataDir`. */
export function enginePids(dataDir) {
  return processesWhere((args) => args.some((a) => a.includes(ENGINE_MARKER)) && args.includes(dataDir)).map((p) => p.pid);
}

/**
 * Kills every process whose command line names `dataDir` (a run's private
 * folder: engines and whatever they started), each only while it is still
 * the process found; answers once all are gone.
 */
export async function killEngines(dataDir) {
  for (const who of processesWhere((args) => args.join('\0').includes(dataDir))) {
    signalStarted(who, 'SIGKILL');
    await waitForExit(who, END_GRACE);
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
 * (null for 204); any other status than a success throws, as does a request
 * that never got an answer, naming the route, the port and why.
 */
export async function engineRequest(dataDir, method, route, body, { timeout = WAIT_LIMIT } = {}) {
  const token = fs.readFileSync(path.join(dataDir, 'api_token'), 'utf8').trim();
  const { port } = runtimeInfo(dataDir, 'paper');
  let res;
  try {
    res = await fetch(`http://127.0.0.1:${port}${route}`, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeout),
    });
  } catch (e) {
    throw new Error(`${method} ${route} on port ${port} got no answer: ${e.cause?.message ?? e.message}`);
  }
  const answer = await res.text();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${answer}`);
  return res.status === 204 ? null : JSON.parse(answer);
}

// How much of the engine's log a failure quotes.
const LOG_TAIL_LINES = 3;
const LOG_LINE_LIMIT = 200;

/**
 * What the simulation engine of `dataDir` last did, for a failure message:
 * whether its process runs, the port its runtime file names and the last
 * lines of its log.
 */
export function engineState(dataDir) {
  const pids = processesWhere(
    (args) => args.some((a) => a.includes(ENGINE_MARKER)) && args.includes(dataDir) && args.includes('--dry-run'),
  ).map((p) => p.pid);
  const running = pids.length ? `runs as process ${pids.join(', ')}` : 'has no process running';
  let port = 'no runtime file';
  try {
    port = `runtime file names port ${runtimeInfo(dataDir, 'paper').port}`;
  } catch {
    // none written yet, or removed by its end
  }
  let log = '(no log)';
  try {
    const lines = fs.readFileSync(path.join(dataDir, 'paper-bot.log'), 'utf8').trimEnd().split('\n');
    log = lines.slice(-LOG_TAIL_LINES).map((l) => (l.length > LOG_LINE_LIMIT ? `${l.slice(0, LOG_LINE_LIMIT)}…` : l)).join(' | ');
  } catch {
    // not written yet
  }
  return `the simulation engine ${running}, its ${port}, and its log ends: ${log}`;
}

/**
 * Polls the simulation engine's `route` (a GET) every `interval` ms until
 * `done` holds for its answer, and answers that answer. A request that fails
 * meanwhile (the engine restarting, its port moving) is part of the wait, and
 * the poll goes on. After `timeout` ms it fails naming `what`, the last answer
 * or request failure, and what the engine last did (engineState).
 */
export async function pollEngine(dataDir, route, done, { what, timeout = WAIT_LIMIT, interval = 500 }) {
  let last = null;
  const read = async () => {
    try {
      last = { value: await engineRequest(dataDir, 'GET', route) };
    } catch (e) {
      last = { error: e.message };
    }
    return last;
  };
  const r = await poll(read, (seen) => 'value' in seen && done(seen.value), { timeout, interval });
  if (r.done) return r.value.value;
  const seen = 'value' in last ? `GET ${route} answered ${describe(last.value)}` : last.error;
  throw new Error(`timed out after ${timeout} ms waiting for ${what}; last seen: ${seen}; ${engineState(dataDir)}`);
}
