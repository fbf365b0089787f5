// The start-up progress overlay: steps that follow what the shell actually
// reports, an elapsed-seconds clock, a reassurance note and, after a while, a
// way past. Built once into the `splash` host on the first showSplash; every
// showSplash starts it over. Once finished or hidden, steps and finishing are
// ignored until the next showSplash.

export const STEPS = [
  ['shell', 'Starting up'],
  ['token', 'Reading your settings'],
  ['engine', 'Launching the trading engine'],
  ['port', 'Waiting for the engine to come online'],
  ['connect', 'Connecting to your bot'],
];
export const SLOW_AFTER = 20;
export const ESCAPE_AFTER = 45;

const DEFAULT_SUBTITLE = 'Getting your bot ready…';
const SLOW_NOTE = 'Still working — the first launch after an update takes longer.';

let host = null;
let clock = null;
let startedAt = 0;
let skipped = false;
let finished = true;
let slowNoted = false;
// Bumped by every showSplash, so that a hide timer of an earlier run cannot
// hide a splash that was shown again meanwhile.
let run = 0;

const el = (sel) => host && host.querySelector(sel);

function build() {
  if (host) return true;
  const h = document.getElementById('splash');
  if (!h) return false;
  const steps = STEPS.map(
    ([key, label]) =>
      `<li class="splash-step" data-key="${key}"><span class="splash-mark"></span><span class="splash-label">${label}</span></li>`,
  ).join('');
  h.innerHTML =
    '<div class="splash-box">' +
    '<div class="splash-logo">Torvessan</div>' +
    `<div class="splash-sub">${DEFAULT_SUBTITLE}</div>` +
    `<ul class="splash-steps">${steps}</ul>` +
    '<div class="splash-foot"><span id="splash-elapsed" class="splash-elapsed">0s</span>' +
    '<span id="splash-note" class="splash-note"></span></div>' +
    '<button type="button" id="splash-skip" class="btn btn-ghost btn-wide hidden">Continue anyway</button>' +
    '</div>';
  host = h;
  el('#splash-skip').addEventListener('click', () => {
    skipped = true;
    hideSplash();
  });
  return true;
}

function tick() {
  if (!host || finished) return;
  const secs = Math.floor((Date.now() - startedAt) / 1000);
  el('#splash-elapsed').textContent = `${secs}s`;
  // Once per run, also when a slow tick skipped the exact second.
  if (secs >= SLOW_AFTER && !slowNoted) {
    slowNoted = true;
    splashNote(SLOW_NOTE);
  }
  if (secs >= ESCAPE_AFTER) el('#splash-skip').classList.remove('hidden');
}

export function showSplash({ subtitle, from } = {}) {
  if (!build()) return;
  run++;
  finished = false;
  skipped = false;
  slowNoted = false;
  startedAt = Date.now();
  el('.splash-sub').textContent = subtitle || DEFAULT_SUBTITLE;
  const first = STEPS.findIndex(([k]) => k === from);
  host.querySelectorAll('.splash-step').forEach((li, i) => {
    li.classList.toggle('hidden', first > 0 && i < first);
    li.classList.remove('is-active', 'is-done');
  });
  splashNote('');
  el('#splash-skip').classList.add('hidden');
  host.classList.remove('hidden', 'splash-out');
  if (clock) clearInterval(clock);
  clock = setInterval(tick, 1000);
  tick();
}

export function splashStep(key) {
  if (!host || finished) return;
  const at = STEPS.findIndex(([k]) => k === key);
  if (at < 0) return;
  host.querySelectorAll('.splash-step').forEach((li, i) => {
    li.classList.toggle('is-done', i < at);
    li.classList.toggle('is-active', i === at);
  });
}

export function splashNote(text) {
  const note = el('#splash-note');
  if (note) note.textContent = text || '';
}

export function splashSkipped() {
  return skipped;
}

export function finishSplash() {
  if (!host || finished) return;
  finished = true;
  host.querySelectorAll('.splash-step').forEach((li) => {
    li.classList.add('is-done');
    li.classList.remove('is-active');
  });
  splashNote('');
  const mine = run;
  setTimeout(() => {
    if (mine === run) hideSplash();
  }, 350);
}

export function hideSplash() {
  if (!host) return;
  finished = true;
  if (clock) clearInterval(clock);
  clock = null;
  host.classList.add('splash-out');
  const mine = run;
  setTimeout(() => {
    if (mine === run) host.classList.add('hidden');
  }, 260);
}
