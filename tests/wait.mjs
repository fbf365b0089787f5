// Waiting in the JavaScript suites: the one pause and the one polling loop
// that the page suites, the window suites and their helpers share. Both run
// in real time, so a page whose clock is faked does not hold them back.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The deadline of a wait for something that takes well under a second on an
 * idle machine, as in the C++ and Python suites: generous enough for a
 * machine running several times more work than it has cores.
 */
export const WAIT_LIMIT = 120000;

/**
 * How long a polite end (SIGTERM, a closed session) is given before it is
 * forced. Shorter than WAIT_LIMIT on purpose: running out of it fails
 * nothing, it only escalates to SIGKILL, and a suite's clean-up should not
 * hold a busy machine for minutes over a process that ignores its signal.
 */
export const END_GRACE = 10000;

/**
 * Polls `read` (it may be async) every `interval` ms until `done` holds for
 * its answer or `timeout` ms have passed; answers the last reading and
 * whether it was done.
 */
export async function poll(read, done, { timeout, interval }) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await read();
    if (done(value)) return { value, done: true };
    if (Date.now() > end) return { value, done: false };
    await sleep(interval);
  }
}

/** A reading as it goes into a failure message: JSON, cut to `limit` characters. */
export function describe(value, limit = 300) {
  let s;
  try {
    s = value === undefined ? 'undefined' : JSON.stringify(value);
  } catch {
    s = undefined;
  }
  if (s === undefined) s = String(value);
  return s.length > limit ? `${s.slice(0, limit)}…` : s;
}

/**
 * Polls `check` (it may be async) until it answers something truthy and
 * answers that; fails after `timeout` ms naming `what` and what it saw last:
 * `seen()` (it may be async) when given, where the check's own answer is a
 * bare false, else that answer.
 */
export async function until(what, check, timeout = WAIT_LIMIT, interval = 50, seen = null) {
  const r = await poll(check, Boolean, { timeout, interval });
  if (r.done) return r.value;
  let last = r.value;
  if (seen) {
    try {
      last = await seen();
    } catch (e) {
      last = `(could not read: ${e.message ?? e})`;
    }
  }
  throw new Error(`timed out after ${timeout} ms waiting for ${what}; last seen: ${describe(last)}`);
}
