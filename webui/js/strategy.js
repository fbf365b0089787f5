// The strategy model: the built-in presets, the groups and controls of the
// Controls view with their ranges and units, the per-sport overrides, and
// the rules both strategy screens share — which value a key has, whether a
// preset matches the engine, which preset is active, how a preset is
// summed up, and how a typed entry reads in a control's unit.
//
// Values are kept in the engine's units; the boxes show them in the unit
// beside them. A draft is a map of staged configuration keys (plus the
// marker of the saved preset it came from); the functions that read one
// take it as an argument, so this module holds no state of its own.

import { store } from './state.js';
import { pct, plural, num } from './util.js';

/** @typedef {{id: string, name: string, sub: string, fields: object}} BuiltInPreset */

export const FAVORITES = 'market_favorites';
export const MARKER = '__presetId';

/**
 * The stop-loss has no switch of its own in the engine: an `sl_pct` from
 * `offFrom` up counts as off. Switching it off stages `off`, switching it
 * on stages `on`, which is also the "Sell If It Drops" slider's fallback.
 */
export const STOP_LOSS = Object.freeze({ off: 0.99, offFrom: 0.95, on: 0.35 });

/** Whether a stop-loss fraction (missing or not a number counts as off) sells on a loss. */
export function stopLossOn(slPct) {
  const n = Number(slPct ?? STOP_LOSS.off);
  return Number.isFinite(n) && n < STOP_LOSS.offFrom;
}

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
      // prettier-ignore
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
      sl_pct: STOP_LOSS.off,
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
      sl_pct: STOP_LOSS.off,
    },
  },
];

// prettier-ignore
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

const slider = (key, label, fallback, min, max, step, unit, help) => ({
  kind: 'slider',
  key,
  label,
  fallback,
  min,
  max,
  step,
  unit,
  help,
});
const toggle = (key, label, fallback, help) => ({ kind: 'switch', key, label, fallback, help });

// prettier-ignore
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
    slider('sl_pct', 'Sell If It Drops', STOP_LOSS.on, 0.05, 0.9, 0.05, 'pct', 'Sell a trade once it falls this far below what you paid.'),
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

// prettier-ignore
/**
 * The per-sport control kinds: the override map each stages into, the
 * general key whose value a sport without an entry shows, and its slider.
 */
export const OVERRIDES = {
  min: { field: 'agnostic_min_entry_overrides', general: 'agnostic_min_entry_price', min: 0.5, max: 0.95, step: 0.01, unit: 'pct' },
  max: { field: 'agnostic_max_entry_overrides', general: 'agnostic_max_entry_price', min: 0.7, max: 0.99, step: 0.01, unit: 'pct' },
  hold: { field: 'agnostic_hold_overrides', general: 'agnostic_hold_minutes', min: 0, max: 60, step: 1, unit: 'min' },
  prog: { field: 'agnostic_progress_overrides', general: 'agnostic_min_event_progress', min: 0, max: 0.9, step: 0.05, unit: 'pct' },
  sl: { field: 'sl_pct_overrides', general: 'sl_pct', min: 0.1, max: 0.99, step: 0.05, unit: 'pct' },
};
export const OVERRIDE_KEY_RE = /^ov_(min|max|hold|prog|sl)_(.+)$/;

export const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const near = (a, b, tol) => Math.abs(a - b) <= tol + 1e-12;

/** The draft's value, else the engine's when present and not null, else the fallback. */
export function effective(key, fallback, cfg = store.config, d = {}) {
  if (has(d, key)) return d[key];
  if (cfg && cfg[key] != null) return cfg[key];
  return fallback;
}

/** The saved presets that are whole records; a damaged stored entry is skipped. */
export function savedPresets() {
  const list = Array.isArray(store.savedPresets) ? store.savedPresets : [];
  return list.filter(
    (p) => isObject(p) && typeof p.id === 'string' && p.id && typeof p.name === 'string' && isObject(p.fields),
  );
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

// The keys by which an engine counts as on the sample preset, each with how
// far it may be from the preset's value: the win-chance band and the hold.
const SAMPLE_BAND = { agnostic_min_entry_price: 0.005, agnostic_max_entry_price: 0.005, agnostic_hold_minutes: 0.25 };

/** The id of the preset the Controls view marks active, or null. */
export function activePresetId(cfg = store.config, d = {}) {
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
  const value = (k) => num(effective(k, 0, cfg, d));
  const sample = PRESETS.find((p) => p.id === 'sample').fields;
  const inBand = Object.entries(SAMPLE_BAND).every(([k, tol]) => near(value(k), sample[k], tol));
  return inBand ? 'sample' : 'custom';
}

export function activePresetName(cfg = store.config, d = {}) {
  const id = activePresetId(cfg, d);
  const builtIn = PRESETS.find((p) => p.id === id);
  if (builtIn) return builtIn.name;
  const saved = savedPresets().find((p) => p.id === id);
  if (saved) return saved.name;
  if (cfg && cfg.strategy != null && cfg.strategy !== '') return String(cfg.strategy);
  return '—';
}

/**
 * The traits of a saved preset: its win-chance band (with both ends, or
 * with the lower alone when `bandNeedsBoth` is false), its cash-out and
 * how many sports it picks.
 */
export function presetTraits(fields, bandNeedsBoth) {
  const f = fields || {};
  const parts = [];
  if (f.agnostic_min_entry_price != null && (!bandNeedsBoth || f.agnostic_max_entry_price != null)) {
    parts.push(`${pct(f.agnostic_min_entry_price, 0)}–${pct(f.agnostic_max_entry_price, 0)}`);
  }
  if (f.tp_pct != null) parts.push('cash out +' + pct(f.tp_pct, 0));
  const cats = Array.isArray(f.agnostic_categories) ? f.agnostic_categories.length : 0;
  if (cats > 0) parts.push(plural(cats, 'sport'));
  return parts;
}

/** The subtitle of a saved preset row in the Controls view. */
export function presetSummary(fields) {
  return ['All sports', ...presetTraits(fields, true)].join(' · ');
}

// ---------------------------------------------------------------- units

/** A control's bounds and step: its own, or those of its per-sport kind. */
export function boundsOf(key) {
  const ov = OVERRIDE_KEY_RE.exec(key);
  return ov ? OVERRIDES[ov[1]] : CONTROLS[key];
}

export function unitOf(key) {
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
  const t = String(text ?? '')
    .trim()
    .replace(',', '.');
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
