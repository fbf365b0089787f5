// The page's retry loop: how many tries it makes, the pauses between them,
// and when it stops. The pauses are recorded, not waited for.

import test from 'node:test';
import assert from 'node:assert/strict';
import { until } from '../../webui/js/wait.js';

/** Runs `until` with a check that answers true from try `okAt` on (never when null). */
async function run({ okAt = null, stopAfter = Infinity, ...pace }) {
  const pauses = [];
  const realTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn, ms) => {
    pauses.push(ms);
    return realTimeout(fn, 0);
  };
  const tries = [];
  try {
    const ok = await until(
      async (i) => {
        tries.push(i);
        return okAt !== null && i >= okAt;
      },
      { ...pace, stop: () => tries.length >= stopAfter },
    );
    return { ok, tries: tries.length, pauses };
  } finally {
    globalThis.setTimeout = realTimeout;
  }
}

test('tries, pauses and stopping', async () => {
  const cases = [
    // what, run, expected
    ['gives up after its tries, no pause after the last', { tries: 3, everyMs: 500 }, { ok: false, tries: 3, pauses: [500, 500] }],
    ['pauses after the last try too when asked', { tries: 3, everyMs: 500, pauseAfterLast: true }, { ok: false, tries: 3, pauses: [500, 500, 500] }],
    ['ends at the first true answer', { tries: 30, everyMs: 1000, okAt: 1 }, { ok: true, tries: 2, pauses: [1000] }],
    ['a true first answer never pauses', { tries: 20, everyMs: 1000, okAt: 0, pauseAfterLast: true }, { ok: true, tries: 1, pauses: [] }],
    ['stop is asked before every try', { everyMs: 700, stopAfter: 2 }, { ok: false, tries: 2, pauses: [700, 700] }],
    ['no tries at all once stopped', { tries: 5, everyMs: 700, stopAfter: 0 }, { ok: false, tries: 0, pauses: [] }],
  ];
  for (const [what, pace, want] of cases) assert.deepEqual(await run(pace), want, what);
});
