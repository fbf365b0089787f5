// Waiting in the JavaScript suites: the one pause and the one polling loop
// that the page suites, the window suites and their helpers share. Both run
// in real time, so a page whose clock is faked does not hold them back.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

/**
 * Polls `check` (it may be async) until it answers something truthy and
 * answers that; fails naming `what` after `timeout` ms.
 */
export async function until(what, check, timeout = 30000, interval = 50) {
  const r = await poll(check, Boolean, { timeout, interval });
  if (!r.done) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
  return r.value;
}
