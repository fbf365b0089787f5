// Formatting, market naming and page utilities shared by every view.
//
// The formatters are pure functions of their arguments: they run per table
// row on every render, never fail and never answer an empty cell. The page
// utilities ($, $$, pointer tracking, whenIdle, isEditing, preserveFocus) keep
// a poll's re-render from destroying the control under the user's hands.
// Pointer tracking is installed on the document when this module first loads
// (and only where there is a document, so node can import the formatters).

// ---------------------------------------------------------------- numbers

/** A number from an engine's field: 0 for a missing, non-numeric or infinite one. */
export const num = (v) => {
  const n = Number(v);
  return v == null || !Number.isFinite(n) ? 0 : n;
};

export function money(v, dp = 2) {
  const n = num(v);
  return (n < 0 ? '-$' : '$') + Math.abs(n).toFixed(dp);
}

export function signedMoney(v, dp = 2) {
  const n = num(v);
  return (n >= 0 ? '+$' : '-$') + Math.abs(n).toFixed(dp);
}

export function pct(v, dp = 1) {
  return (num(v) * 100).toFixed(dp) + '%';
}

/** `n` and the word, in the plural unless `n` is 1: "1 trade", "3 trades". */
export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function cls(v) {
  const n = num(v);
  return n > 0 ? 'pos' : n < 0 ? 'neg' : 'muted';
}

export function ago(seconds) {
  if (seconds == null || !Number.isFinite(Number(seconds))) return '—';
  // Math.round rounds halves up, which is what a clock reader expects.
  const s = Math.max(0, Math.round(Number(seconds)));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

// One formatter for the page: toLocaleString builds a new one per call, which
// made a 500-row table spend most of its render time in date formatting.
let dateFormat = null;

export function shortDate(ts) {
  const n = Number(ts);
  if (ts == null || !Number.isFinite(n)) return '—';
  const d = new Date(n * 1000);
  if (Number.isNaN(d.getTime())) return '—';
  dateFormat ||= new Intl.DateTimeFormat(undefined, {
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
  return dateFormat.format(d);
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(s) {
  if (s == null) return '';
  return String(s).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// ---------------------------------------------------------------- failures

/**
 * The text of a failure: its message, or the failure itself as text when it
 * has none (the shell's command failures arrive as plain text, and an Error
 * with an empty message reads "Error" rather than nothing).
 */
export function errorText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

/**
 * The reason shown next to the control that failed: an engine's `detail`
 * first (its message repeats it behind the status), else `errorText`.
 */
export function reasonText(e) {
  if (e && typeof e === 'object' && typeof e.detail === 'string' && e.detail) return e.detail;
  return errorText(e);
}

// ---------------------------------------------------------------- markets

// Ordered: a more specific needle stands before a general one it contains.
// prettier-ignore
export const SPORT_RULES = [
  ['UFC', 'UFC'], ['BOXING', 'BOXING'], ['MMA', 'MMA'],
  ['ROCKETLEAGUE', 'ESPORTS'], ['CS2', 'ESPORTS'], ['VALORANT', 'ESPORTS'], ['DOTA', 'ESPORTS'],
  ['OVERWATCH', 'ESPORTS'], ['LOL', 'ESPORTS'],
  ['ATP', 'TENNIS'], ['WTA', 'TENNIS'], ['ITF', 'TENNIS'], ['TABLETENNIS', 'TABLE TENNIS'], ['TENNIS', 'TENNIS'],
  ['MLB', 'MLB'], ['WNBA', 'WNBA'], ['NBA', 'NBA'], ['NHL', 'NHL'], ['NFL', 'NFL'],
  ['NPB', 'BASEBALL'], ['KBO', 'BASEBALL'], ['LMB', 'BASEBALL'], ['BSN', 'BASEBALL'],
  ['IPL', 'CRICKET'], ['PSL', 'CRICKET'], ['T20', 'CRICKET'], ['ODI', 'CRICKET'], ['CRICKET', 'CRICKET'],
  ['EPL', 'SOCCER'], ['BUNDESLIGA', 'SOCCER'], ['LALIGA', 'SOCCER'], ['MLS', 'SOCCER'], ['LIGUE1', 'SOCCER'],
  ['EREDIVISIE', 'SOCCER'], ['LIGAMX', 'SOCCER'], ['BRASILEIRO', 'SOCCER'], ['SERIEA', 'SOCCER'],
  ['WCGAME', 'SOCCER'], ['SOCCER', 'SOCCER'],
  ['PGA', 'GOLF'], ['GOLF', 'GOLF'], ['RUGBY', 'RUGBY'], ['LACROSSE', 'LACROSSE'], ['PICKLEBALL', 'PICKLEBALL'],
  ['DARTS', 'DARTS'], ['CHESS', 'CHESS'], ['SQUASH', 'SQUASH'], ['CURLING', 'CURLING'],
  ['F1', 'MOTORSPORT'], ['NASCAR', 'MOTORSPORT'],
];

export const PARLAY_HINTS = ['MVE', 'PARLAY', 'MULTI', 'MENTION', 'OCCUR'];

export const SEPARATOR_RE = /\s+(?:vs\.?|at)\s+/i;

export const REASON_LABELS = {
  TP: 'Take profit',
  SL: 'Stop loss',
  SETTLE_WIN: 'Won at settlement',
  SETTLE_LOSS: 'Lost at settlement',
  SETTLE_VOID: 'Voided',
  RELEASE: 'Released',
  AGE: 'Held too long',
  MANUAL: 'Closed manually',
};

const text = (v) => (v == null ? '' : String(v));

export function sportLabel(marketId) {
  const id = text(marketId);
  if (!id) return '—';
  let series = id.split('-')[0].toUpperCase();
  if (series.startsWith('KX')) series = series.slice(2);
  if (PARLAY_HINTS.some((h) => series.includes(h))) return 'MULTI';
  // A basketball series can also hold a football league's needle (BBSERIEA).
  if (series.startsWith('BB')) return 'BASKETBALL';
  for (const [needle, label] of SPORT_RULES) if (series.includes(needle)) return label;
  const rest = series.replace(/(?:GAME|MATCH|FIGHT)$/, '');
  return rest || 'OTHER';
}

export function shortTicker(id) {
  const s = text(id);
  if (!s) return '—';
  const parts = s.split('-');
  return parts.length > 1 ? parts.slice(1).join('-') : s;
}

const CUT_RE = /\s+(?:professional|(?:match|game|fight|winner)\b|(?:in\s+the|by\s+a)\b)/i;

function cleanContest(segment) {
  let s = text(segment).trim();
  s = s.replace(/^will\s+[\s\S]*?\s+win\s+(?:the\s+)?/i, '');
  s = s.replace(/^will\s+/i, '');
  s = s.replace(/^game\s*\d+\s*:\s*/i, '');
  const colon = s.indexOf(':');
  if (colon >= 0) s = s.slice(0, colon);
  const cut = s.search(CUT_RE);
  if (cut >= 0) s = s.slice(0, cut);
  s = s.replace(/[?.,\s]+$/, '').trim();
  return SEPARATOR_RE.test(s) ? s : '';
}

const EM_SPLIT_RE = /\s+—\s+/;

export function matchupLabel(question, marketId) {
  for (const part of text(question).split(EM_SPLIT_RE)) {
    const c = cleanContest(part);
    if (c) return c;
  }
  return shortTicker(marketId);
}

const words = (s) =>
  text(s)
    .toLowerCase()
    .match(/[a-z]{3,}/g) || [];

// The test decides only when exactly one half matches.
function onlyOne(halves, test) {
  const hits = halves.map(test);
  const n = hits.filter(Boolean).length;
  return n === 1 ? hits.indexOf(true) : -1;
}

export function backedName(question, marketId, side) {
  const q = text(question);
  if (/by a set score/i.test(q) || /(?:^|[^a-z0-9])o\/u(?![a-z0-9])|\b(?:over|under)\b/i.test(q)) return '';
  const contest = matchupLabel(q, undefined);
  if (!contest || contest === '—') return '';
  const halves = contest.split(SEPARATOR_RE).map((h) => h.trim());
  if (halves.length !== 2 || !halves[0] || !halves[1]) return '';
  const halfWords = halves.map(words);

  let yes = -1;
  const subj = q.match(/^will\s+([\s\S]*?)\s+win\s/i);
  if (subj) {
    const sw = new Set(words(subj[1]));
    yes = onlyOne(halfWords, (ws) => ws.some((w) => sw.has(w)));
  }
  if (yes < 0) {
    const parts = q.split(EM_SPLIT_RE);
    if (parts.length > 1) {
      const tail = parts[parts.length - 1].toLowerCase().replace(/[^a-z]/g, '');
      yes = onlyOne(halfWords, (ws) => ws.some((w) => tail.includes(w)));
    }
  }
  if (yes < 0) {
    const code = text(marketId).split('-').pop().toLowerCase();
    if (code.length >= 3) yes = onlyOne(halfWords, (ws) => ws.some((w) => w.startsWith(code)));
  }
  if (yes < 0) return '';
  return text(side).toUpperCase() === 'YES' ? halves[yes] : halves[1 - yes];
}

/**
 * The market cell's content: `lead` (markup, such as a sport tag), the
 * contest and the backed side, in one row. Where the cell is narrow the
 * contest's names give way first, cut with an ellipsis, so the backed side
 * stays readable (the style sheet's `.market`).
 */
export function marketNameHtml(row, lead = '') {
  const r = row || {};
  let html = `<span class="market">${lead ? lead + ' ' : ''}<span class="contest">${escapeHtml(matchupLabel(r.question, r.market_id))}</span>`;
  const backed = backedName(r.question, r.market_id, r.side);
  if (backed) html += ` <span class="muted backed">· on ${escapeHtml(backed)}</span>`;
  return html + '</span>';
}

export function reasonLabel(reason) {
  const code = text(reason);
  if (!code) return 'Unknown';
  return Object.prototype.hasOwnProperty.call(REASON_LABELS, code) ? REASON_LABELS[code] : code;
}

// ---------------------------------------------------------------- page utilities

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// The events each element listens to through `wireOnce`.
const wired = new WeakMap();

/**
 * Listens to events of `type` inside a view's section once per element,
 * however often the view renders into it; an absent element (null) is
 * passed over.
 */
export function wireOnce(el, type, handler) {
  if (!el) return;
  let types = wired.get(el);
  if (!types) wired.set(el, (types = new Set()));
  if (types.has(type)) return;
  types.add(type);
  el.addEventListener(type, handler);
}

/** Listens to the clicks inside a view's section once per element. */
export function wireClicks(el, onClick) {
  wireOnce(el, 'click', onClick);
}

/** Calls `pick` with the value of each `data-{name}` pill clicked inside `el`. */
export function wirePills(el, name, pick) {
  const attr = `data-${name}`;
  wireClicks(el, (e) => {
    const pill = e.target.closest(`[${attr}]`);
    if (pill && el.contains(pill)) pick(pill.getAttribute(attr));
  });
}

export const FOCUS_KEYS = ['data-num', 'data-range', 'data-field'];
export const EDITABLE_TAGS = ['INPUT', 'TEXTAREA', 'SELECT'];

let held = false;
const waiting = new Map(); // key → fn; a Map keeps the order keys were first set

export function pointerHeld() {
  return held;
}

export function whenIdle(key, fn) {
  if (!held) {
    fn();
    return;
  }
  waiting.set(key, fn);
}

function release() {
  held = false;
  // Next turn: a slider reports its change during the release itself, and a
  // render in this turn would destroy it before its value is staged.
  setTimeout(() => {
    const fns = Array.from(waiting.values());
    waiting.clear();
    for (const fn of fns) {
      try {
        fn();
      } catch (e) {
        console.error(e);
      }
    }
  }, 0);
}

if (typeof document !== 'undefined') {
  document.addEventListener(
    'pointerdown',
    () => {
      held = true;
    },
    true,
  );
  document.addEventListener('pointerup', release, true);
  document.addEventListener('pointercancel', release, true);
}

export function isEditing(el) {
  const a = typeof document !== 'undefined' ? document.activeElement : null;
  return !!(a && el && a !== el && el.contains(a) && EDITABLE_TAGS.includes(a.tagName));
}

function cssEscape(s) {
  return typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(s) : String(s).replace(/["\\]/g, '\\$&');
}

export function preserveFocus(el, render) {
  let selector = null;
  let saved = null;
  const a = document.activeElement;
  if (a && el.contains(a) && EDITABLE_TAGS.includes(a.tagName)) {
    if (a.id) selector = '#' + cssEscape(a.id);
    else {
      for (const k of FOCUS_KEYS) {
        const v = a.getAttribute(k);
        if (v) {
          selector = `[${k}="${cssEscape(v)}"]`;
          break;
        }
      }
    }
    if (selector) {
      saved = { value: a.value, start: null, end: null };
      try {
        saved.start = a.selectionStart;
        saved.end = a.selectionEnd;
      } catch {
        // number boxes and selects have no selection
      }
    }
  }
  render(el);
  // A render that kept the control in place left its focus, value and caret alone.
  if (!saved || document.activeElement === a) return;
  const again = el.querySelector(selector);
  if (!again) return;
  try {
    if (again.value !== saved.value) again.value = saved.value;
  } catch {
    /* not settable */
  }
  try {
    again.focus({ preventScroll: true });
  } catch {
    /* not focusable */
  }
  if (saved.start != null && saved.end != null) {
    try {
      again.setSelectionRange(saved.start, saved.end);
    } catch {
      /* no selection on this control */
    }
  }
}
