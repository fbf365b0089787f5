// The Controls view: the viewed engine's strategy settings, edited as a draft
// that only Apply sends (one PATCH /config with every staged key), the two
// built-in presets and the user's saved ones.
//
// The module owns the draft, the open state of the groups and of the
// per-sport disclosures, and the section it last rendered into; all of them
// last for the page's lifetime. Every render works out the whole view as
// keyed pieces of markup and changes only the pieces whose markup differs
// from what is on screen, so a poll that brings the same configuration
// touches no node, and a box the user is typing in keeps its focus, text and
// caret. Values are kept in the engine's units; the boxes show them in the
// unit beside them.

import { store } from '../state.js';
import { money, pct, escapeHtml, whenIdle, preserveFocus } from '../util.js';
import { confirmModal, promptModal } from '../modal.js';

/** @typedef {{id: string, name: string, sub: string, fields: object}} BuiltInPreset */

const FAVORITES = 'market_favorites';
const MARKER = '__presetId';
const SL_SWITCH = '__sl_on';
const ALL_SPORTS = '__all';

/** @type {BuiltInPreset[]} */
export const PRESETS = [
  {
    id: 'sample',
    name: 'Sample preset',
    sub: "Tennis only — buys the crowd's favorite once its lead has held and the match is half over.",
    fields: {
      strategy: FAVORITES,
      agnostic_side: 'favorite',
      agnostic_min_entry_price: 0.85,
      agnostic_max_entry_price: 0.93,
      agnostic_max_hours_to_close: 0,
      agnostic_min_up_move: 0,
      agnostic_live_only: true,
      agnostic_hold_minutes: 10,
      agnostic_hold_floor: 0,
      agnostic_categories: ['tennis'],
      agnostic_min_event_progress: 0,
      agnostic_progress_overrides: {
        tennis: 0.5, baseball: 0.7, basketball: 0.75, cricket: 0.6, combat: 0.5, football: 0.75, hockey: 0.7, soccer: 0.75,
      },
      agnostic_min_entry_overrides: {},
      agnostic_max_entry_overrides: {},
      agnostic_hold_overrides: {},
      sl_pct_overrides: {},
      liquidity_gate_enabled: true,
      liquidity_min_depth_ratio: 1.0,
      position_pct_max: 0.25,
      max_entries_per_market: 1,
      simple_target_profit: 1.0,
      tp_pct: 0.25,
      sl_pct: 0.99,
      harvest_enabled: false,
    },
  },
  {
    id: 'custom',
    name: 'Custom',
    sub: 'Build your own — same all-sports engine, plain starting values. Pick your sports, set every slider how you like, then save it.',
    fields: {
      strategy: FAVORITES,
      agnostic_side: 'favorite',
      agnostic_min_entry_price: 0.85,
      agnostic_max_entry_price: 0.97,
      agnostic_max_hours_to_close: 0,
      agnostic_min_up_move: 0,
      agnostic_hold_minutes: 0,
      sl_pct: 0.99,
    },
  },
];

export const GROUPS = [
  {
    id: 'big',
    title: 'Biggest effect',
    sub: 'What the bot buys, and how much it puts on each trade.',
    open: true,
    keys: [
      'strategy', 'simple_target_profit', 'position_pct_max', 'position_pct_min', 'agnostic_min_entry_price',
      'agnostic_max_entry_price', 'agnostic_live_only', 'agnostic_min_up_move', 'agnostic_hold_minutes',
      'agnostic_min_event_progress', 'agnostic_min_entry_overrides', 'agnostic_max_entry_overrides',
      'agnostic_hold_overrides', 'agnostic_progress_overrides', 'agnostic_categories', 'sports_disabled', 'tp_pct',
      'sl_pct', 'sl_pct_overrides',
    ],
  },
  {
    id: 'tune',
    title: 'Worth tuning',
    sub: 'Guardrails. Sensible as they are — adjust once you know your setup.',
    open: true,
    keys: ['liquidity_gate_enabled', 'liquidity_min_depth_ratio', 'max_positions', 'max_entries_per_market', 'max_deployed'],
  },
  {
    id: 'rare',
    title: 'Rarely needed',
    sub: 'Housekeeping and fine print. Most setups never touch these.',
    open: false,
    keys: [
      'kalshi_min_volume_24h', 'kalshi_min_open_interest', 'max_spread_pct', 'skip_tie_markets', 'scan_interval_seconds',
      'stale_scan_seconds', 'max_hold_seconds', 'sl_blacklist_seconds', 'harvest_enabled', 'harvest_interval',
      'paper_realistic_fills',
    ],
  },
];

/** Shown value = stored value × mul, printed with dp decimals and the suffix. */
export const UNITS = {
  pct: { mul: 100, suffix: '%', dp: 0 },
  min: { mul: 1, suffix: 'min', dp: 0 },
  s: { mul: 1, suffix: 's', dp: 0 },
  h: { mul: 1 / 3600, suffix: 'h', dp: 1 },
  $: { mul: 1, suffix: '$', dp: 2 },
  x: { mul: 1, suffix: '×', dp: 1 },
  none: { mul: 1, suffix: '', dp: 0 },
  minutes: { mul: 1 / 60, suffix: 'min', dp: 0 },
};

/** Stored in seconds, shown in minutes. */
export const SECONDS_AS_MINUTES = ['stale_scan_seconds', 'sl_blacklist_seconds'];

const slider = (key, label, fallback, min, max, step, unit, help) => ({ kind: 'slider', key, label, fallback, min, max, step, unit, help });
const toggle = (key, label, fallback, help) => ({ kind: 'switch', key, label, fallback, help });

/** Every control with a configuration key of its own, by key. */
export const CONTROLS = Object.fromEntries(
  [
    slider('simple_target_profit', 'Profit Goal Per Buy', 1, 0.25, 25, 0.25, '$', 'How much the bot aims to make on each trade — it sizes the buy to reach this.'),
    slider('position_pct_max', 'Biggest Buy', 0.25, 0.01, 1, 0.01, 'pct', 'The most the bot can put on any single trade, as a share of your total cash.'),
    slider('position_pct_min', 'Smallest Buy', 0.02, 0.01, 1, 0.01, 'pct', 'The least the bot will put on a trade, as a share of your total cash.'),
    slider('agnostic_min_entry_price', 'Lowest Win Chance', 0.85, 0.5, 0.95, 0.01, 'pct', 'The lowest win chance the bot will buy — it skips anything less likely.'),
    slider('agnostic_max_entry_price', 'Highest Win Chance', 0.95, 0.7, 0.99, 0.01, 'pct', 'The highest win chance the bot will buy — it skips anything more certain.'),
    toggle('agnostic_live_only', 'Live Games Only', true, 'Only trade events happening today — skips future matchups and season-long markets.'),
    slider('agnostic_min_up_move', 'Only If Price Moved Up', 0, 0, 0.5, 0.01, 'pct', 'Only buy if the price has risen at least this much since the bot first saw it. 0 turns this off.'),
    slider('agnostic_hold_minutes', 'Hold For', 10, 0, 60, 1, 'min', 'How long the lead must stay above your lowest win chance before the bot buys. 0 turns this off.'),
    slider('tp_pct', 'Cash Out When Up', 0.25, 0.005, 0.5, 0.005, 'pct', 'Automatically cash out a trade once it is up by this much.'),
    slider('sl_pct', 'Sell If It Drops', 0.35, 0.05, 0.9, 0.05, 'pct', 'Sell a trade once it falls this far below what you paid.'),
    toggle('liquidity_gate_enabled', 'Only Buy When It Can Fill', true, 'Checks there are enough contracts for sale before placing a buy, so orders actually go through.'),
    slider('liquidity_min_depth_ratio', 'Safety Cushion', 1, 1, 3, 0.1, 'x', 'How much more must be available than the bot needs. Higher is stricter.'),
    slider('max_positions', 'Most Buys at Once', 10, 1, 50, 1, 'none', 'How many trades the bot can have running at the same time.'),
    slider('max_entries_per_market', 'Buys Per Game', 1, 1, 10, 1, 'none', 'How many times the bot can buy into the same game.'),
    slider('max_deployed', 'Total Money Cap', 0, 0, 1000, 10, '$', 'A ceiling on how much money can be in trades at once. 0 turns this off.'),
    slider('kalshi_min_volume_24h', 'Skip Quiet Games', 300, 0, 2000, 50, 'none', 'Only trade games with enough activity in the last day. 0 turns this off.'),
    slider('kalshi_min_open_interest', 'Skip Empty Games', 100, 0, 1000, 25, 'none', 'Only trade games where enough contracts are already held. 0 turns this off.'),
    slider('max_spread_pct', 'Max Price Gap', 0.15, 0.01, 0.5, 0.01, 'pct', 'Skip games where the buy and sell prices are too far apart.'),
    toggle('skip_tie_markets', 'Skip Tie Games', true, 'Leave out markets where a draw is one of the outcomes.'),
    slider('scan_interval_seconds', 'How Often to Check', 5, 1, 300, 1, 's', 'How long the bot waits between passes over the market list.'),
    slider('stale_scan_seconds', 'Frozen Game Timeout', 1800, 60, 7200, 60, 'minutes', 'How long a game can disappear from the feed before the bot lets the trade go.'),
    slider('max_hold_seconds', 'Longest to Hold', 21600, 1800, 86400, 1800, 'h', 'The longest the bot will hold a trade before closing it out.'),
    slider('sl_blacklist_seconds', 'Wait After a Loss', 900, 60, 3600, 60, 'minutes', 'How long the bot avoids a game after selling it at a loss.'),
    toggle('harvest_enabled', 'Set Aside Profits', false, 'Moves profit into a safe bank the bot will not trade with.'),
    slider('harvest_interval', 'Set Aside Every', 1, 0.25, 25, 0.25, '$', 'How much profit to set aside each time.'),
    toggle('paper_realistic_fills', 'Realistic Fills', true, 'Charges real exchange fees and sells into the real market price, so simulation results track what live trading would do.'),
  ].map((c) => [c.key, c]),
);

/** The per-sport control kinds: the override map each stages into, and its slider. */
export const OVERRIDES = {
  min: { field: 'agnostic_min_entry_overrides', min: 0.5, max: 0.95, step: 0.01, unit: 'pct' },
  max: { field: 'agnostic_max_entry_overrides', min: 0.7, max: 0.99, step: 0.01, unit: 'pct' },
  hold: { field: 'agnostic_hold_overrides', min: 0, max: 60, step: 1, unit: 'min' },
  prog: { field: 'agnostic_progress_overrides', min: 0, max: 0.9, step: 0.05, unit: 'pct' },
  sl: { field: 'sl_pct_overrides', min: 0.1, max: 0.99, step: 0.05, unit: 'pct' },
};
const OVERRIDE_KEY_RE = /^ov_(min|max|hold|prog|sl)_(.+)$/;

const DISCLOSURES = {
  band: 'Win Chance · Per Sport (optional)',
  hold: 'Hold Time · Per Sport (optional)',
  progress: 'How Far Into Game (per sport)',
  sl: 'Stop Loss · Per Sport (optional)',
};

const PROGRESS_HELP =
  'How far into a match each sport must be before the bot buys, checked against a live score feed. 50% ≈ halftime; ' +
  '0% turns that sport off. Only these sports have a live feed — others are skipped while any is on.';

// ---------------------------------------------------------------- module state

/** Configuration key → staged value, plus the marker of the saved preset it came from. */
let draft = {};
const groupOpen = Object.fromEntries(GROUPS.map((g) => [g.id, g.open]));
const discOpen = { band: false, hold: false, progress: false, sl: false };
/** Control key → why the last typed entry was not taken as it stood. */
let notes = {};
let applying = false;
let container = null;
const wired = new WeakSet();
/** Element → the markup it was drawn from. */
const drawn = new WeakMap();

// ---------------------------------------------------------------- values

const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const deepCopy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const near = (a, b, tol) => Math.abs(a - b) <= tol + 1e-12;
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The draft's value, else the engine's when present and not null, else the fallback. */
export function effective(key, fallback, cfg = store.config, d = draft) {
  if (has(d, key)) return d[key];
  if (cfg && cfg[key] != null) return cfg[key];
  return fallback;
}

const effNum = (key, fallback) => {
  const n = Number(effective(key, fallback));
  return Number.isFinite(n) ? n : fallback;
};
const effMap = (field) => {
  const m = effective(field, {});
  return isObject(m) ? m : {};
};
const effList = (key) => {
  const l = effective(key, []);
  return Array.isArray(l) ? l : [];
};

const engineList = (cfg, key) => (Array.isArray(cfg?.[key]) ? cfg[key] : []);
const labelOf = (cfg, cat) => {
  const labels = isObject(cfg?.sport_category_labels) ? cfg.sport_category_labels : {};
  return labels[cat] != null && labels[cat] !== '' ? String(labels[cat]) : String(cat);
};

/** The saved presets that are whole records; a damaged stored entry is skipped. */
export function savedPresets() {
  const list = Array.isArray(store.savedPresets) ? store.savedPresets : [];
  return list.filter((p) => isObject(p) && typeof p.id === 'string' && p.id && typeof p.name === 'string' && isObject(p.fields));
}

/** Whether every field of a preset agrees with the configuration. */
export function matches(fields, config) {
  const cfg = config || {};
  for (const [k, v] of Object.entries(fields || {})) {
    const c = cfg[k];
    if (typeof v === 'number') {
      if (typeof c !== 'number' || !near(v, c, 0.005)) return false;
    } else if (Array.isArray(v)) {
      const sorted = (l) => JSON.stringify([...l].sort());
      if (sorted(v) !== sorted(Array.isArray(c) ? c : [])) return false;
    } else if (v !== null && typeof v === 'object') {
      if (JSON.stringify(v) !== JSON.stringify(c ?? {})) return false;
    } else if (v !== c) return false;
  }
  return true;
}

/** The id of the preset the view marks active, or null. */
export function activePresetId(cfg = store.config, d = draft) {
  if (!cfg) return null;
  if (has(d, MARKER)) return d[MARKER];
  if (Object.keys(d).length === 0) {
    const saved = savedPresets();
    const last = saved.find((p) => p.id === store.lastAppliedPresetID && matches(p.fields, cfg));
    if (last) return last.id;
    const first = saved.find((p) => matches(p.fields, cfg));
    if (first) return first.id;
  }
  if (effective('strategy', undefined, cfg, d) !== FAVORITES) return null;
  const num = (k) => Number(effective(k, 0, cfg, d)) || 0;
  if (near(num('agnostic_min_entry_price'), 0.85, 0.005) && near(num('agnostic_max_entry_price'), 0.93, 0.005) && near(num('agnostic_hold_minutes'), 10, 0.25)) {
    return 'sample';
  }
  return 'custom';
}

export function activePresetName(cfg = store.config, d = draft) {
  const id = activePresetId(cfg, d);
  const builtIn = PRESETS.find((p) => p.id === id);
  if (builtIn) return builtIn.name;
  const saved = savedPresets().find((p) => p.id === id);
  if (saved) return saved.name;
  if (cfg && cfg.strategy != null && cfg.strategy !== '') return String(cfg.strategy);
  return '—';
}

const wholePct = (v) => pct(v, 0);

/** The subtitle of a saved preset row in this view. */
export function presetSummary(fields) {
  const f = fields || {};
  const parts = ['All sports'];
  if (f.agnostic_min_entry_price != null && f.agnostic_max_entry_price != null) {
    parts.push(`${wholePct(f.agnostic_min_entry_price)}–${wholePct(f.agnostic_max_entry_price)}`);
  }
  if (f.tp_pct != null) parts.push('cash out +' + wholePct(f.tp_pct));
  const cats = Array.isArray(f.agnostic_categories) ? f.agnostic_categories.length : 0;
  if (cats > 0) parts.push(plural(cats, 'sport'));
  return parts.join(' · ');
}

// ---------------------------------------------------------------- units

function unitOf(key) {
  const ov = OVERRIDE_KEY_RE.exec(key);
  if (ov) return UNITS[OVERRIDES[ov[1]].unit];
  const c = CONTROLS[key];
  return UNITS[c ? c.unit : 'none'];
}

export function shownValue(key, stored) {
  const u = unitOf(key);
  return (Number(stored) * u.mul).toFixed(u.dp);
}

function withUnit(key, stored) {
  const u = unitOf(key);
  const v = shownValue(key, stored);
  if (u.suffix === '$') return '$' + v;
  if (u.suffix === '%' || u.suffix === '×') return v + u.suffix;
  return u.suffix ? `${v} ${u.suffix}` : v;
}

/**
 * What a typed entry stages: `{value}` for a number to stage (clamped to
 * the control's bounds, with `note` saying so), `{note}` alone when nothing
 * may be staged, or null when it leaves the value as it is.
 */
export function readTyped(key, text, bounds, current) {
  const t = String(text ?? '').trim().replace(',', '.');
  const range = `${withUnit(key, bounds.min)} to ${withUnit(key, bounds.max)}`;
  const typed = t === '' ? NaN : Number(t);
  if (!Number.isFinite(typed)) return { note: `Not a number — enter a value from ${range}.` };
  const stored = typed / unitOf(key).mul;
  let value = stored;
  let note = null;
  if (stored < bounds.min) {
    value = bounds.min;
    note = `Kept at ${withUnit(key, value)}, the lowest allowed (${range}).`;
  } else if (stored > bounds.max) {
    value = bounds.max;
    note = `Kept at ${withUnit(key, value)}, the highest allowed (${range}).`;
  }
  if (Math.abs(value - current) <= 1e-9) return note ? { note } : null;
  return { value, note };
}

// ---------------------------------------------------------------- staging

function requestRender() {
  if (!container) return;
  whenIdle('controls', () => {
    if (container) preserveFocus(container, renderControls);
  });
}

function stage(fields) {
  for (const [k, v] of Object.entries(fields)) draft[k] = v;
  requestRender();
}

export function stageControl(key, value) {
  const ov = OVERRIDE_KEY_RE.exec(key);
  if (ov) {
    const field = OVERRIDES[ov[1]].field;
    stage({ [field]: { ...effMap(field), [ov[2]]: value } });
  } else {
    stage({ [key]: value });
  }
}

export function resetControlsDraft() {
  draft = {};
  notes = {};
  for (const k of Object.keys(discOpen)) discOpen[k] = false;
}

/** The draft as it stands (a copy), for whoever needs to see it. */
export function controlsDraft() {
  return deepCopy(draft);
}

const slOn = () => effNum('sl_pct', 0.99) < 0.95;

/** Sends the draft; answers whether it went through (or there was nothing to send). */
async function applyDraft() {
  const fields = { ...draft };
  const marker = fields[MARKER];
  delete fields[MARKER];
  if (Object.keys(fields).length === 0) return true;
  applying = true;
  requestRender();
  try {
    await store.patch(fields);
    if (store.isAwaitingStrategy) await store.resume();
  } catch {
    // the store has put the engine's sentence into the banner; the draft stays
    return false;
  } finally {
    applying = false;
    requestRender();
  }
  if (marker !== undefined) store.markPresetApplied(marker);
  // Only what was sent leaves the draft: a value staged while the request
  // ran is still the user's unsent change.
  for (const [k, v] of Object.entries(fields)) if (draft[k] === v) delete draft[k];
  if (draft[MARKER] === marker) delete draft[MARKER];
  requestRender();
  return true;
}

async function saveAsPreset() {
  const name = await promptModal({
    title: 'Save preset',
    body: 'Applies the current setup to the bot, then saves it under this name.',
    placeholder: 'My strategy',
    okLabel: 'Apply & Save',
  });
  if (!name) return;
  if (await applyDraft()) store.savePreset(name);
}

async function deleteSaved(id) {
  const yes = await confirmModal({ title: 'Delete this preset?', body: 'It only exists on this computer.', okLabel: 'Delete' });
  if (yes) store.deletePreset(id);
}

function choosePreset(id, saved) {
  if (saved) {
    const p = savedPresets().find((s) => s.id === id);
    if (!p) return;
    draft = { ...deepCopy(p.fields), [MARKER]: p.id };
  } else {
    const p = PRESETS.find((b) => b.id === id);
    if (!p) return;
    draft = deepCopy(p.fields);
  }
  notes = {};
  requestRender();
}

function boundsOf(key) {
  const ov = OVERRIDE_KEY_RE.exec(key);
  return ov ? OVERRIDES[ov[1]] : CONTROLS[key];
}

function commitBox(box) {
  const key = box.getAttribute('data-num');
  const bounds = boundsOf(key);
  if (!bounds) return;
  // A box left as it was drawn stages nothing: its text is the effective
  // value rounded to the unit's decimals, not a new entry.
  if (box.value === box.defaultValue) return;
  const r = readTyped(key, box.value, bounds, currentValue(key));
  if (!r) return;
  if (r.note) notes[key] = r.note;
  else delete notes[key];
  if (r.value === undefined) {
    box.value = box.defaultValue;
    requestRender();
    return;
  }
  stageControl(key, r.value);
}

// ---------------------------------------------------------------- markup

function sliderRow(key, label, value, b, help) {
  const note = notes[key] ? `<div class="ctl-help neg">${escapeHtml(notes[key])}</div>` : '';
  return (
    `<div class="ctl" data-ctl="${escapeHtml(key)}"><div class="ctl-head"><span class="ctl-label">${escapeHtml(label)}</span>` +
    `<span><input class="ctl-val" type="text" inputmode="decimal" autocomplete="off" spellcheck="false" data-num="${escapeHtml(key)}" ` +
    `value="${shownValue(key, value)}" aria-label="${escapeHtml(label)}"><span class="ctl-unit">${escapeHtml(unitOf(key).suffix)}</span></span></div>` +
    `<input type="range" data-range="${escapeHtml(key)}" min="${b.min}" max="${b.max}" step="${b.step}" value="${Number(value)}" aria-label="${escapeHtml(label)}">` +
    (help ? `<div class="ctl-help">${escapeHtml(help)}</div>` : '') +
    note +
    '</div>'
  );
}

function control(key) {
  const c = CONTROLS[key];
  if (c.kind === 'switch') return switchRow(key, c.label, !!effective(key, c.fallback), c.help);
  return sliderRow(key, c.label, effNum(key, c.fallback), c, c.help);
}

function switchRow(key, label, on, help) {
  return (
    `<div class="ctl" data-ctl="${escapeHtml(key)}"><div class="ctl-head"><span class="ctl-label">${escapeHtml(label)}</span>` +
    `<button type="button" class="switch${on ? ' on' : ''}" data-toggle="${escapeHtml(key)}" role="switch" aria-checked="${on}" aria-label="${escapeHtml(label)}"></button></div>` +
    (help ? `<div class="ctl-help">${escapeHtml(help)}</div>` : '') +
    '</div>'
  );
}

/** The general value a per-sport slider shows while its sport has no entry. */
function overrideFallback(kind) {
  if (kind === 'min') return effNum('agnostic_min_entry_price', 0.85);
  if (kind === 'max') return effNum('agnostic_max_entry_price', 0.95);
  if (kind === 'hold') return effNum('agnostic_hold_minutes', 10);
  if (kind === 'prog') return effNum('agnostic_min_event_progress', 0);
  return effNum('sl_pct', 0.35);
}

/** The value a control shows, in stored units. */
function currentValue(key) {
  const ov = OVERRIDE_KEY_RE.exec(key);
  if (!ov) return effNum(key, CONTROLS[key].fallback);
  const entry = effMap(OVERRIDES[ov[1]].field)[ov[2]];
  return entry != null && Number.isFinite(Number(entry)) ? Number(entry) : overrideFallback(ov[1]);
}

function overrideRow(kind, cat, label) {
  const key = `ov_${kind}_${cat}`;
  return sliderRow(key, label, currentValue(key), OVERRIDES[kind], null);
}

function disclosure(id, body) {
  const open = discOpen[id];
  return (
    `<div class="disclosure"><div class="disclosure-head" data-disc="${id}"><span>${DISCLOSURES[id]}</span>` +
    `<span class="switch${open ? ' on' : ''}" aria-hidden="true"></span></div>` +
    (open ? body() : '') +
    '</div>'
  );
}

const card = (title, body) => `<div class="card"><div class="card-title">${title}</div>${body}</div>`;

function presetsCard(cfg) {
  const active = activePresetId(cfg);
  const badge = (on) => (on ? '<span class="preset-badge">ACTIVE</span>' : '');
  let html = PRESETS.map(
    (p) =>
      `<div class="preset${p.id === active ? ' active' : ''}" data-preset="${p.id}"><div class="preset-txt">` +
      `<div class="preset-name">${escapeHtml(p.name)}</div><div class="preset-sub">${escapeHtml(p.sub)}</div></div>${badge(p.id === active)}</div>`,
  ).join('');
  const saved = savedPresets();
  if (saved.length) {
    html += '<div class="card-title">My presets</div>';
    for (const p of saved) {
      const on = p.id === active;
      html +=
        `<div class="preset${on ? ' active' : ''}" data-saved="${escapeHtml(p.id)}"><div class="preset-txt">` +
        `<div class="preset-name">${escapeHtml(p.name)}</div><div class="preset-sub">${escapeHtml(presetSummary(p.fields))}</div></div>` +
        `${badge(on)}<button type="button" class="preset-del" data-del="${escapeHtml(p.id)}" title="Delete" aria-label="Delete">✕</button></div>`;
    }
  }
  html += '<button type="button" id="btn-save-preset" class="btn btn-ghost btn-wide">Save current setup as preset</button>';
  return card('Strategy preset', html);
}

function activeCard(cfg, favorites) {
  const name = escapeHtml(activePresetName(cfg));
  const blurb = favorites
    ? 'Buys whoever the crowd has as the favorite,<br>in any sport — using the price and the clock only.'
    : `Running <b>${escapeHtml(effective('strategy', ''))}</b> — not one of the setups this app controls.`;
  const rate = store.status && store.status.win_rate != null && Number.isFinite(Number(store.status.win_rate))
    ? `<div><div class="metric-value big">${pct(store.status.win_rate, 1)}</div><div class="metric-label">win rate</div></div>`
    : '';
  return card(
    'Active strategy',
    `<div class="ctl-head"><div><div class="metric-value accent">${name}</div><div class="ctl-help">${blurb}</div></div>${rate}</div>`,
  );
}

function sizingCard() {
  const goal = effNum('simple_target_profit', 1);
  const entry = effNum('agnostic_min_entry_price', 0.85);
  const ideal = goal / Math.max(0.001, 1 - entry);
  const cap = (Number(store.status?.balance) || 0) * effNum('position_pct_max', 0.25);
  const stake = Math.min(ideal, cap);
  const line =
    `To clear ${money(goal)} at ${wholePct(entry)} it needs ${money(ideal)} — ` +
    `your cap allows ${money(cap)}, so it buys ${money(stake)}.`;
  return card(
    'Position sizing',
    control('simple_target_profit') + control('position_pct_max') + control('position_pct_min') + `<div class="ctl-why">${line}</div>`,
  );
}

function entryCard(cfg, favorites) {
  if (!favorites) {
    const name = escapeHtml(effective('strategy', ''));
    return card(
      'Entry rules',
      `<div class="notice"><span>This bot is running <b>${name}</b>, which isn't one of the setups this app controls.</span>` +
        '<span>Pick <b>Sample preset</b> or <b>Custom</b> above and hit Apply to move it onto the all-sports engine.</span></div>',
    );
  }
  const cats = engineList(cfg, 'sport_categories');
  const capable = engineList(cfg, 'progress_capable_categories');
  return card(
    'Entry rules · all sports',
    control('agnostic_min_entry_price') +
      control('agnostic_max_entry_price') +
      disclosure('band', () =>
        cats.map((c) => `<div class="ctl-help muted">${escapeHtml(labelOf(cfg, c))}</div>` + overrideRow('min', c, 'Lowest') + overrideRow('max', c, 'Highest')).join(''),
      ) +
      control('agnostic_live_only') +
      control('agnostic_min_up_move') +
      control('agnostic_hold_minutes') +
      disclosure('hold', () => cats.map((c) => overrideRow('hold', c, labelOf(cfg, c))).join('')) +
      disclosure(
        'progress',
        () =>
          `<div class="ctl-help">${escapeHtml(PROGRESS_HELP)}</div>` +
          (capable.length
            ? capable.map((c) => overrideRow('prog', c, labelOf(cfg, c))).join('')
            : '<div class="empty">This bot reports no sports with a live game feed.</div>'),
      ),
  );
}

function sportsCard(cfg, favorites) {
  if (favorites) {
    const on = effList('agnostic_categories');
    const chips =
      `<button type="button" class="chip${on.length === 0 ? ' on' : ''}" data-cat="${ALL_SPORTS}">All sports</button>` +
      engineList(cfg, 'sport_categories')
        .map((c) => `<button type="button" class="chip${on.includes(c) ? ' on' : ''}" data-cat="${escapeHtml(c)}">${escapeHtml(labelOf(cfg, c))}</button>`)
        .join('');
    return card(
      'Sports · pick anything',
      '<div class="ctl-help">Pick which sports to trade. With none selected the bot can trade every sport it supports.</div>' +
        `<div class="chips" style="margin-top:10px">${chips}</div>`,
    );
  }
  const sports = engineList(cfg, 'sports_available');
  const off = effList('sports_disabled');
  const body = sports.length
    ? '<div class="ctl-help">Tap a sport to turn it on or off. Highlighted means the bot can trade it.</div>' +
      `<div class="chips" style="margin-top:10px">${sports
        .map((s) => `<button type="button" class="chip${off.includes(s) ? '' : ' on'}" data-sport="${escapeHtml(s)}">${escapeHtml(String(s).toUpperCase())}</button>`)
        .join('')}</div>`
    : '<div class="empty">Connect to the bot to load its sport list.</div>';
  return card('Sports', body);
}

function exitsCard(cfg) {
  const on = slOn();
  const cats = engineList(cfg, 'sport_categories');
  return card(
    'Exits',
    control('tp_pct') +
      switchRow(SL_SWITCH, 'Auto-Sell If Losing', on, 'When off, the bot only sells on a win or when the event ends.') +
      (on ? control('sl_pct') + disclosure('sl', () => cats.map((c) => overrideRow('sl', c, labelOf(cfg, c))).join('')) : ''),
  );
}

function groupCards(id, cfg, favorites) {
  if (id === 'big') {
    return [['sizing', sizingCard()], ['entry', entryCard(cfg, favorites)], ['sports', sportsCard(cfg, favorites)], ['exits', exitsCard(cfg)]];
  }
  if (id === 'tune') {
    const gate = !!effective('liquidity_gate_enabled', true);
    return [
      ['liquidity', card('Liquidity check', control('liquidity_gate_enabled') + (gate ? control('liquidity_min_depth_ratio') : ''))],
      ['risk', card('Risk limits', control('max_positions') + control('max_entries_per_market') + control('max_deployed'))],
    ];
  }
  const harvest = !!effective('harvest_enabled', false);
  const cards = [
    ['filters', card('Market filters', control('kalshi_min_volume_24h') + control('kalshi_min_open_interest') + control('max_spread_pct') + control('skip_tie_markets'))],
    ['timing', card('Timing', control('scan_interval_seconds') + control('stale_scan_seconds') + control('max_hold_seconds') + control('sl_blacklist_seconds'))],
    ['harvest', card('Profit harvesting', control('harvest_enabled') + (harvest ? control('harvest_interval') : ''))],
  ];
  if (store.isSimBot) cards.push(['realism', card('Simulation realism', control('paper_realistic_fills'))]);
  return cards;
}

function groupPiece(g, cfg, favorites) {
  const open = groupOpen[g.id];
  const changed = g.keys.filter((k) => has(draft, k)).length;
  const head =
    `<div class="ctl-group-head" data-group="${g.id}"><span class="ctl-group-chev">▸</span>` +
    `<div style="flex:1 1 auto"><div class="ctl-group-title">${g.title}</div><div class="ctl-group-sub">${g.sub}</div></div>` +
    (changed > 0 ? `<span class="ctl-group-badge">${changed} changed</span>` : '') +
    '</div>';
  const kids = [{ key: 'head', html: head }];
  if (open) for (const [key, html] of groupCards(g.id, cfg, favorites)) kids.push({ key, html });
  return { key: 'group-' + g.id, open: `<div class="ctl-group${open ? ' open' : ''}">`, kids };
}

function draftBar() {
  const n = Object.keys(draft).length;
  const label = store.isAwaitingStrategy ? 'Apply &amp; Start' : 'Apply';
  const busy = applying ? ' disabled' : '';
  return (
    `<div class="draft-bar"><span class="count">${n} unsaved change${n === 1 ? '' : 's'}</span>` +
    `<button type="button" id="btn-discard" class="btn btn-ghost"${busy}>Discard</button>` +
    `<button type="button" id="btn-apply" class="btn btn-primary"${busy}>${label}</button></div>`
  );
}

/** The view as keyed pieces, top to bottom. */
export function controlsPieces() {
  const cfg = store.config;
  if (!cfg) return [{ key: 'waiting', html: '<div class="empty">Waiting for the bot…</div>' }];
  const favorites = effective('strategy', FAVORITES) === FAVORITES;
  const pieces = [
    { key: 'presets', html: presetsCard(cfg) },
    { key: 'active', html: activeCard(cfg, favorites) },
    ...GROUPS.map((g) => groupPiece(g, cfg, favorites)),
  ];
  if (Object.keys(draft).length) pieces.push({ key: 'draft', html: draftBar() });
  return pieces;
}

// ---------------------------------------------------------------- drawing

const template = typeof document !== 'undefined' ? document.createElement('template') : null;

function build(markup, key) {
  template.innerHTML = markup;
  const node = template.content.firstElementChild;
  template.content.replaceChildren();
  node.setAttribute('data-piece', key);
  drawn.set(node, markup);
  return node;
}

/**
 * Makes `parent`'s children the pieces, in order, keeping every element
 * whose markup is unchanged. A piece with `kids` is a wrapper drawn from its
 * opening tag `open`, its kids patched the same way inside it.
 */
function patchChildren(parent, pieces) {
  const old = new Map();
  for (const node of parent.children) {
    const key = node.getAttribute('data-piece');
    if (key != null && drawn.has(node) && !old.has(key)) old.set(key, node);
  }
  const want = pieces.map((p) => {
    const markup = p.kids ? p.open : p.html;
    let node = old.get(p.key);
    if (!node || drawn.get(node) !== markup) node = build(p.kids ? p.open + '</div>' : markup, p.key);
    if (p.kids) {
      drawn.set(node, markup);
      patchChildren(node, p.kids);
    }
    return node;
  });
  const keep = new Set(want);
  for (const node of Array.from(parent.childNodes)) if (!keep.has(node)) node.remove();
  want.forEach((node, i) => {
    if (parent.children[i] !== node) parent.insertBefore(node, parent.children[i] || null);
  });
}

export function renderControls(el) {
  if (!el) return;
  container = el;
  wire(el);
  patchChildren(el, controlsPieces());
}

// ---------------------------------------------------------------- handlers

function onClick(e) {
  const t = e.target;
  if (!(t instanceof Element)) return;
  const hit = (sel) => t.closest(sel);
  let n;
  if ((n = hit('[data-del]'))) return void deleteSaved(n.getAttribute('data-del'));
  if ((n = hit('[data-group]'))) {
    const id = n.getAttribute('data-group');
    groupOpen[id] = !groupOpen[id];
    return void requestRender();
  }
  if ((n = hit('[data-disc]'))) {
    const id = n.getAttribute('data-disc');
    discOpen[id] = !discOpen[id];
    return void requestRender();
  }
  if ((n = hit('[data-toggle]'))) {
    const key = n.getAttribute('data-toggle');
    if (key === SL_SWITCH) return void stage({ sl_pct: slOn() ? 0.99 : 0.35 });
    const c = CONTROLS[key];
    return void stage({ [key]: !effective(key, c ? c.fallback : false) });
  }
  if ((n = hit('[data-cat]'))) {
    const cat = n.getAttribute('data-cat');
    if (cat === ALL_SPORTS) return void stage({ agnostic_categories: [] });
    const list = effList('agnostic_categories');
    return void stage({ agnostic_categories: list.includes(cat) ? list.filter((c) => c !== cat) : [...list, cat] });
  }
  if ((n = hit('[data-sport]'))) {
    const sport = n.getAttribute('data-sport');
    const list = effList('sports_disabled');
    return void stage({ sports_disabled: list.includes(sport) ? list.filter((s) => s !== sport) : [...list, sport] });
  }
  if ((n = hit('[data-preset]'))) return void choosePreset(n.getAttribute('data-preset'), false);
  if ((n = hit('[data-saved]'))) return void choosePreset(n.getAttribute('data-saved'), true);
  if (hit('#btn-save-preset')) return void saveAsPreset();
  if (hit('#btn-discard')) {
    draft = {};
    notes = {};
    return void requestRender();
  }
  if (hit('#btn-apply')) return void applyDraft();
}

function wire(el) {
  if (wired.has(el)) return;
  wired.add(el);
  el.addEventListener('click', onClick);
  el.addEventListener('input', (e) => {
    const r = e.target;
    if (!(r instanceof Element) || !r.matches('[data-range]')) return;
    const key = r.getAttribute('data-range');
    const box = el.querySelector(`[data-num="${CSS.escape(key)}"]`);
    if (box) box.value = shownValue(key, r.value);
  });
  el.addEventListener('change', (e) => {
    const r = e.target;
    if (!(r instanceof Element) || !r.matches('[data-range]')) return;
    const key = r.getAttribute('data-range');
    delete notes[key];
    stageControl(key, Number(r.value));
  });
  el.addEventListener('focusout', (e) => {
    const box = e.target;
    if (box instanceof Element && box.matches('[data-num]')) commitBox(box);
  });
  el.addEventListener('keydown', (e) => {
    const box = e.target;
    if (e.key === 'Enter' && box instanceof Element && box.matches('[data-num]')) {
      e.preventDefault();
      box.blur();
    }
  });
}
