// Waiting in the page: the one pause and the one retry loop that the
// start-up, the engine starts, the strategy picker and the server steps
// share. Each caller keeps its own count, pace and reason to give up; the
// loop only runs them.

/** A promise kept after `ms` milliseconds. */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Asks `check` (it may be async; it is given the try's index from 0) until
 * it answers true: at most `tries` times (without limit when left out), and
 * no more once `stop()` answers true, which is asked before every try. A
 * try that is not the last is followed by a pause of `everyMs`; the last
 * one too when `pauseAfterLast` is set. Answers whether a try answered true.
 *
 * @param {(i: number) => boolean|Promise<boolean>} check
 * @param {{tries?: number, everyMs: number, stop?: () => boolean, pauseAfterLast?: boolean}} pace
 */
export async function until(check, { tries = Infinity, everyMs, stop = () => false, pauseAfterLast = false }) {
  for (let i = 0; i < tries && !stop(); i++) {
    if (await check(i)) return true;
    if (i < tries - 1 || pauseAfterLast) await sleep(everyMs);
  }
  return false;
}
