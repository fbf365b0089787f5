// The bridge's cost per call in the real window under a private Xvfb: 1000
// get_endpoints calls in a row (each waiting for the answer before) and
// 1000 at once, in the shell built around the test fixture's page (no
// engines, so nothing else runs beside the calls), a fresh window for each
// round. --before names a second shell, measured in the same run, the two
// alternating, each round starting with the other side, and shown beside it
// with the ratio and how many rounds it was slower in.
//
//   node bench/bridge_calls.mjs [--rounds 6] [--shell build/tests/desktop/velmarin_fixture_shell] [--before OTHER]

import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchShell } from '../tests/desktop/webdriver.mjs';
import { startDisplay } from '../tests/desktop/sandbox.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.VELMARIN_BUILD_DIR || path.join(root, 'build');
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const rounds = Number(opt('rounds', 6));
const shell = opt('shell', path.join(build, 'tests', 'desktop', 'velmarin_fixture_shell'));
const before = opt('before', null);
const CALLS = 1000;

async function measure(binary, env) {
  const app = await launchShell({ shell: binary, env });
  try {
    await app.waitFor('document.readyState === "complete" && !!window.__VELMARIN__', { interval: 20 });
    const outcome = await app.evaluate(`(async () => {
      const invoke = window.__VELMARIN__.invoke;
      for (let i = 0; i < 50; i++) await invoke('get_endpoints');  // warm
      let t = performance.now();
      for (let i = 0; i < ${CALLS}; i++) await invoke('get_endpoints');
      const row = (performance.now() - t) / ${CALLS};
      t = performance.now();
      await Promise.all(Array.from({ length: ${CALLS} }, () => invoke('get_endpoints')));
      return { row, once: performance.now() - t };
    })()`);
    if (!outcome.ok) throw new Error(`the calls failed: ${outcome.error}`);
    return outcome.value;
  } finally {
    await app.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const display = await startDisplay({ windowManager: false });
const sides = [{ name: 'shell', binary: shell, runs: [] }];
if (before) sides.push({ name: 'before', binary: before, runs: [] });
try {
  for (let i = 0; i < rounds; i++) {
    for (let k = 0; k < sides.length; k++) {
      const side = sides[(i + k) % sides.length];
      side.runs.push(await measure(side.binary, display.env));
    }
  }
} finally {
  await display.stop();
}

console.log(`${CALLS} get_endpoints calls, ${rounds} rounds each, medians`);
for (const side of sides) {
  const row = side.runs.map((r) => r.row), once = side.runs.map((r) => r.once);
  console.log(`${side.name.padEnd(6)} in a row: ${median(row).toFixed(3)} ms a call  (rounds: ${row.map((v) => v.toFixed(3)).join(' ')})`);
  console.log(`${side.name.padEnd(6)} at once:  ${median(once).toFixed(1)} ms for all  (rounds: ${once.map((v) => v.toFixed(1)).join(' ')})`);
}
if (before) {
  const [now, then] = sides;
  const slower = (key) => now.runs.filter((r, i) => r[key] > then.runs[i][key]).length;
  const ratio = (key) => (median(now.runs.map((r) => r[key])) / median(then.runs.map((r) => r[key]))).toFixed(2);
  console.log(`shell / before, in a row: ${ratio('row')} (slower in ${slower('row')} of ${rounds} rounds)`);
  console.log(`shell / before, at once:  ${ratio('once')} (slower in ${slower('once')} of ${rounds} rounds)`);
}
