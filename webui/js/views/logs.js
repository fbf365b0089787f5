// The Logs view: the tail of the viewed engine's log through GET /logs, polled
// every 3 s while this is the visible view (the log can be hundreds of
// megabytes, so it is never part of the main poll). The frame is built once
// per page; filter, auto-scroll, pause and the held answer last for the
// page's lifetime. A failed poll changes nothing and shows nothing. The lines
// arrive cleaned by the engine client, as every text of an engine does.
//
// The body is drawn through patch.js, one element per line: a poll keeps the
// element of every line it still shows, drops the lines that left the top
// and adds the new ones at the end, so text the user selected to copy and
// where they scrolled to survive the poll.

import { store } from '../state.js';
import { escapeHtml, num } from '../util.js';
import { patchChildren, htmlPart, setText } from '../patch.js';

export const LINES = 400;
const POLL_MS = 3000;

let filterText = '';
let autoScroll = true;
let paused = false;
let timer = null;
/** @type {?import('../api.js').LogTail} */
let held = null;
let host = null;
// What the log body shows: its lines and their elements' keys, and the last
// key made ({lines, keys, seq}).
const drawn = new WeakMap();
// The sections the frame is built in.
const framed = new WeakSet();

const COLOURS = [
  [/\b(?:error|failed)\b|traceback/i, 'neg'],
  [/\b(?:warn|warning)\b/i, 'amber'],
  [/\[signal\]|fire|\b(?:buy|sell)\b/i, 'accent'],
  [/SETTLE_WIN|\bTP\b/, 'pos'],
];

export function colorize(line) {
  for (const [re, c] of COLOURS) if (re.test(line)) return c;
  return '';
}

export function shownLines(lines, filter) {
  const f = String(filter ?? '')
    .trim()
    .toLowerCase();
  const all = Array.isArray(lines) ? lines.map((l) => String(l ?? '')) : [];
  return f ? all.filter((l) => l.toLowerCase().includes(f)) : all;
}

function build(el) {
  el.innerHTML =
    '<div class="card log-card">' +
    '<div class="log-head">' +
    `<input id="log-filter" type="text" placeholder="Filter…" autocomplete="off" value="${escapeHtml(filterText)}">` +
    '<span id="log-meta" class="log-meta muted"></span>' +
    '<div class="range-pills">' +
    `<button type="button" id="log-auto" class="pill${autoScroll ? ' active' : ''}">Auto-scroll</button>` +
    `<button type="button" id="log-pause" class="pill${paused ? ' active' : ''}">Pause</button>` +
    '<button type="button" id="log-clear" class="pill">Clear</button>' +
    '</div></div>' +
    '<pre id="log-body" class="log-body"></pre>' +
    '</div>';
  framed.add(el);
  const body = el.querySelector('#log-body');
  el.querySelector('#log-filter').addEventListener('input', (e) => {
    filterText = e.target.value;
    paint();
  });
  el.querySelector('#log-auto').addEventListener('click', (e) => {
    autoScroll = !autoScroll;
    e.currentTarget.classList.toggle('active', autoScroll);
    if (autoScroll) body.scrollTop = body.scrollHeight;
  });
  el.querySelector('#log-pause').addEventListener('click', (e) => {
    paused = !paused;
    e.currentTarget.classList.toggle('active', paused);
  });
  el.querySelector('#log-clear').addEventListener('click', () => {
    if (!held) return;
    held = { ...held, lines: [] };
    paint();
  });
}

/**
 * Keys for the lines `next` that a body showing `before` ({lines, keys})
 * should draw: a line that is still there keeps its key, so its element
 * stays. A log's tail moves up as lines are written: when the lines shown
 * before, less some at the top, begin the new ones, those keep theirs;
 * otherwise (a filter changed) equal lines are paired in order. `fresh`
 * makes the key of a new line.
 */
export function lineKeys(before, next, fresh) {
  const old = before.lines;
  for (let k = 0; k < old.length; k++) {
    const n = old.length - k;
    if (n > next.length) continue;
    let i = 0;
    while (i < n && old[k + i] === next[i]) i++;
    if (i === n) return [...before.keys.slice(k), ...next.slice(n).map(fresh)];
  }
  let j = 0;
  return next.map((line) => {
    for (let m = j; m < old.length; m++) {
      if (old[m] === line) {
        j = m + 1;
        return before.keys[m];
      }
    }
    return fresh();
  });
}

function lineHtml(line) {
  const c = colorize(line);
  return `<span${c ? ` class="${c}"` : ''}>${escapeHtml(line)}\n</span>`;
}

/** Shows `lines` in the body, keeping the element of each line it shows already. */
function drawLines(body, lines) {
  const before = drawn.get(body) || { lines: [], keys: [], seq: 0 };
  const fresh = () => `l${++before.seq}`;
  const keys = lineKeys(before, lines, fresh);
  patchChildren(
    body,
    lines.map((line, i) => htmlPart(keys[i], lineHtml(line))),
  );
  drawn.set(body, { lines, keys, seq: before.seq });
}

/** Shows a note in place of the lines. */
function drawNote(body, key, html) {
  drawn.delete(body);
  patchChildren(body, [htmlPart(key, html)]);
}

function paint() {
  if (!host || !framed.has(host)) return;
  const body = host.querySelector('#log-body');
  const meta = host.querySelector('#log-meta');
  if (!held) {
    drawNote(body, 'loading', '<span>Loading…</span>');
    return;
  }
  if (held.available === false) {
    drawNote(
      body,
      'missing',
      `<span class="muted">No log file at ${escapeHtml(held.path)}. The bot writes one when it's started through its run script.</span>`,
    );
    return;
  }
  const lines = shownLines(held.lines, filterText);
  setText(meta, `${lines.length} lines · ${(num(held.size) / 1e6).toFixed(0)} MB on disk`);
  drawLines(body, lines);
  // On every poll, so auto-scrolling never stops once the count is at its cap.
  if (autoScroll) body.scrollTop = body.scrollHeight;
}

async function poll() {
  if (paused || !host || !host.isConnected) return;
  try {
    const answer = await store.api.logs(LINES);
    if (answer && typeof answer === 'object') {
      held = answer;
      paint();
    }
  } catch {
    // a log hiccup never disturbs the rest of the application
  }
}

export function renderLogs(el) {
  host = el;
  if (!framed.has(el)) build(el);
  paint();
  stopLogs();
  poll();
  timer = setInterval(poll, POLL_MS);
}

export function stopLogs() {
  if (timer != null) clearInterval(timer);
  timer = null;
}
