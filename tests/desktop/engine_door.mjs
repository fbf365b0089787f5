// The side door into a run's engines: their processes, their runtime files
// and the simulation engine's own HTTP API, for a test to look at or steer
// what the window shows.

import fs from 'node:fs';
import path from 'node:path';
import { processesWhere, signalStarted, waitForExit } from './processes.mjs';
import { END_GRACE, WAIT_LIMIT } from '../wait.mjs';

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
 * (null for 204); any other status than a success throws.
 */
export async function engineRequest(dataDir, method, route, body, { timeout = WAIT_LIMIT } = {}) {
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
