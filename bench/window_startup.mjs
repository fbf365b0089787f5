// Start-up of the real window under a private Xvfb: the time from the shell
// process's start to the page's DOMContentLoaded and to its first frame with
// the page's content (the first contentful paint), beside the same figures
// for a bare WebKitGTK window loading the same page's files from disk (the
// floor), their ratio, the shell's resident memory after load and how much
// more than the bare window's that is, and the cost of serving one embedded
// asset (Google Benchmark).
//
//   node bench/window_startup.mjs [--runs 7] [--shell build/velmarin] [--web webui] [--before OTHER]
//
// --before names a second shell (say the build of the commit before a change,
// in a folder of its own), measured in the same run, alternating with the
// other two, and shown beside them. Each round starts with the next side, so
// no side always runs first (on a cold cache) or always after the same one.
//
// Both windows are started by WebKitWebDriver in automation mode, so the
// driver's own cost is on both sides of the ratio.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launchShell } from '../tests/desktop/webdriver.mjs';
import { startDisplay } from '../tests/desktop/sandbox.mjs';
import { until, WAIT_LIMIT } from '../tests/wait.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.VELMARIN_BUILD_DIR || path.join(root, 'build');
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const runs = Number(opt('runs', 7));
const shell = opt('shell', path.join(build, 'velmarin'));
const web = opt('web', path.join(root, 'webui'));
const before = opt('before', null);
const bare = path.join(build, 'bench', 'bare_webview');
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function processStartEpochMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);  // field 22 of the whole line
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootEpoch = Date.now() - uptime * 1000;
  return bootEpoch + (startTicks / ticks) * 1000;
}

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

async function measure(binary, args, env) {
  const app = await launchShell({ shell: binary, args, env });
  try {
    await app.waitFor('document.readyState !== "loading"', { interval: 20 });
    const dcl = await app.execute(
      'const n = performance.getEntriesByType("navigation")[0]; return performance.timeOrigin + n.domContentLoadedEventStart;');
    // The first frame that shows something of the page.
    const painted = await app.waitFor(`(() => {
      const p = performance.getEntriesByName('first-contentful-paint')[0];
      return p ? performance.timeOrigin + p.startTime : null; })()`, { interval: 20 });
    const pid = app.shellPid();
    const started = processStartEpochMs(pid);
    // The memory after load: once the page has loaded whole, the reading
    // once it has stayed level for 8 s (forty readings in a row no higher).
    // A shorter wait is not enough: a few seconds after load a bare window
    // maps the shared memory of its first frame from the web process (4.2
    // MiB at 1280×860), which the shell's window maps at once, so a plateau
    // of half a second measured the two in different states.
    await app.waitFor('document.readyState === "complete"', { interval: 20 });
    const readings = [];
    const level = 40;
    const rss = await until('the window\'s resident memory to stay level for 8 s', () => {
      readings.push(rssKiB(pid));
      const last = readings.slice(-(level + 1));
      return last.length === level + 1 && last.slice(1).every((r) => r <= last[0]) && Math.max(...last);
    }, WAIT_LIMIT, 200, () => readings.slice(-(level + 1)));
    return { ms: dcl - started, paint: painted - started, rss };
  } finally {
    await app.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const display = await startDisplay({ windowManager: false });
try {
  // The floor loads a copy of the same files from disk.
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-bench-page-'));
  fs.cpSync(web, copy, { recursive: true });
  const page = pathToFileURL(path.join(copy, 'index.html')).href;
  const bytes = fs.readdirSync(copy, { recursive: true })
    .map((f) => path.join(copy, f)).filter((f) => fs.statSync(f).isFile())
    .reduce((n, f) => n + fs.statSync(f).size, 0);

  const shellRuns = [], bareRuns = [], beforeRuns = [];
  const sides = [[shellRuns, shell, []], [bareRuns, bare, [page]]];
  if (before) sides.push([beforeRuns, before, []]);
  for (let i = 0; i < runs; i++) {
    // Alternate, so drift on the machine falls on every side.
    for (let k = 0; k < sides.length; k++) {
      const [into, binary, args] = sides[(i + k) % sides.length];
      into.push(await measure(binary, args, display.env));
    }
  }
  fs.rmSync(copy, { recursive: true, force: true });

  const s = median(shellRuns.map((r) => r.ms)), b = median(bareRuns.map((r) => r.ms));
  console.log(`page: ${web} (${bytes} bytes), ${runs} runs each, medians`);
  console.log(`process start to DOMContentLoaded, shell:        ${s.toFixed(0)} ms  (runs: ${shellRuns.map((r) => r.ms.toFixed(0)).join(' ')})`);
  console.log(`process start to DOMContentLoaded, bare WebKit:  ${b.toFixed(0)} ms  (runs: ${bareRuns.map((r) => r.ms.toFixed(0)).join(' ')})`);
  console.log(`ratio shell / bare: ${(s / b).toFixed(2)}  (target: under 1.3)`);
  const paint = (rs) => `${median(rs.map((r) => r.paint)).toFixed(0)} ms  (runs: ${rs.map((r) => r.paint.toFixed(0)).join(' ')})`;
  console.log(`process start to first contentful paint, shell:        ${paint(shellRuns)}`);
  console.log(`process start to first contentful paint, bare WebKit:  ${paint(bareRuns)}`);
  const mib = (rs) => median(rs.map((r) => r.rss)) / 1024;
  const floor = mib(bareRuns);
  const each = (rs) => rs.map((r) => (r.rss / 1024).toFixed(1)).join(' ');
  const over = (rs) => `${mib(rs).toFixed(1)} MiB, ${(mib(rs) - floor).toFixed(1)} MiB more than bare  (runs: ${each(rs)})`;
  console.log(`RSS after load, bare WebKit: ${floor.toFixed(1)} MiB  (runs: ${each(bareRuns)})`);
  console.log(`RSS after load, shell:       ${over(shellRuns)}  (goal: at most 5 MiB more)`);
  if (before) {
    const b = median(beforeRuns.map((r) => r.ms));
    console.log(`RSS after load, before:      ${over(beforeRuns)}  (${before})`);
    console.log(`process start to DOMContentLoaded, before:       ${b.toFixed(0)} ms  (runs: ${beforeRuns.map((r) => r.ms.toFixed(0)).join(' ')})`);
    console.log(`process start to first contentful paint, before:       ${paint(beforeRuns)}`);
  }
} finally {
  await display.stop();
}

console.log('\nserving one asset (build/bench/asset_bench):');
try {
  console.log(execFileSync(path.join(build, 'bench', 'asset_bench'), ['--benchmark_min_time=0.2'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
} catch (e) {
  console.log(`asset_bench failed: ${e.message}`);
}
