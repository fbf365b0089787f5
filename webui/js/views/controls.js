// The Controls view: the viewed engine's strategy settings, edited as a draft
// that only Apply sends (one PATCH /config with every staged key), the two
// built-in presets and the user's saved ones.
//
// The module owns the draft, the open state of the groups and of the
// per-sport disclosures, and the section it last rendered into; all of them
// last for the page's lifetime. Every render works out the whole view as
// keyed parts (patch.js) and changes only the parts whose markup differs
// from what is on screen, so a poll that brings the same configuration
// touches no node, and a box the user is typing in keeps its focus, text and
// caret. The presets, controls, ranges and units are the strategy model's
// (strategy.js).

import { store } from '../state.js';
import { money, pct, escapeHtml, whenIdle, preserveFocus, num } from '../util.js';
import { confirmModal, presetNameModal } from '../modal.js';
import { patchChildren, htmlPart } from '../patch.js';
import {
  FAVORITES,
  MARKER,
  PRESETS,
  GROUPS,
  CONTROLS,
  OVERRIDES,
  OVERRIDE_KEY_RE,
  has,
  isObject,
  effective,
  savedPresets,
  activePresetId,
  activePresetName,
  presetSummary,
  unitOf,
  shownValue,
  readTyped,
  boundsOf,
  STOP_LOSS,
  stopLossOn,
} from '../strategy.js';

const SL_SWITCH = '__sl_on';
const ALL_SPORTS = '__all';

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

// ---------------------------------------------------------------- values

const deepCopy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

/** The value of `key` with the draft on top of the engine's configuration. */
const eff = (key, fallback) => effective(key, fallback, store.config, draft);
const effNum = (key, fallback) => {
  const n = Number(eff(key, fallback));
  return Number.isFinite(n) ? n : fallback;
};
const effMap = (field) => {
  const m = eff(field, {});
  return isObject(m) ? m : {};
};
const effList = (key) => {
  const l = eff(key, []);
  return Array.isArray(l) ? l : [];
};

const engineList = (cfg, key) => (Array.isArray(cfg?.[key]) ? cfg[key] : []);
const labelOf = (cfg, cat) => {
  const labels = isObject(cfg?.sport_category_labels) ? cfg.sport_category_labels : {};
  return labels[cat] != null && labels[cat] !== '' ? String(labels[cat]) : String(cat);
};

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

const slOn = () => stopLossOn(eff('sl_pct', STOP_LOSS.off));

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
  const name = await presetNameModal(
    'Save preset',
    'Applies the current setup to the bot, then saves it under this name.',
    'Apply & Save',
  );
  if (!name) return;
  if (await applyDraft()) store.savePreset(name);
}

async function deleteSaved(id) {
  const yes = await confirmModal({
    title: 'Delete this preset?',
    body: 'It only exists on this computer.',
    okLabel: 'Delete',
  });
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
  if (c.kind === 'switch') return switchRow(key, c.label, !!eff(key, c.fallback), c.help);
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
  const general = OVERRIDES[kind].general;
  return effNum(general, CONTROLS[general]?.fallback ?? 0);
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
  const active = activePresetId(cfg, draft);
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
  html +=
    '<button type="button" id="btn-save-preset" class="btn btn-ghost btn-wide">Save current setup as preset</button>';
  return card('Strategy preset', html);
}

function activeCard(cfg, favorites) {
  const name = escapeHtml(activePresetName(cfg, draft));
  const blurb = favorites
    ? 'Buys whoever the crowd has as the favorite,<br>in any sport — using the price and the clock only.'
    : `Running <b>${escapeHtml(eff('strategy', ''))}</b> — not one of the setups this app controls.`;
  const rate =
    store.status && store.status.win_rate != null && Number.isFinite(Number(store.status.win_rate))
      ? `<div class="ctl-rate"><div class="metric-value big">${pct(store.status.win_rate, 1)}</div><div class="metric-label">win rate</div></div>`
      : '';
  return card(
    'Active strategy',
    `<div class="ctl-head"><div><div class="metric-value accent">${name}</div><div class="ctl-help">${blurb}</div></div>${rate}</div>`,
  );
}

function sizingCard() {
  const goal = effNum('simple_target_profit', CONTROLS.simple_target_profit.fallback);
  const entry = effNum('agnostic_min_entry_price', CONTROLS.agnostic_min_entry_price.fallback);
  const ideal = goal / Math.max(0.001, 1 - entry);
  const cap = num(store.status?.balance) * effNum('position_pct_max', CONTROLS.position_pct_max.fallback);
  const stake = Math.min(ideal, cap);
  const line =
    `To clear ${money(goal)} at ${pct(entry, 0)} it needs ${money(ideal)} — ` +
    `your cap allows ${money(cap)}, so it buys ${money(stake)}.`;
  return card(
    'Position sizing',
    control('simple_target_profit') +
      control('position_pct_max') +
      control('position_pct_min') +
      `<div class="ctl-why">${line}</div>`,
  );
}

function entryCard(cfg, favorites) {
  if (!favorites) {
    const name = escapeHtml(eff('strategy', ''));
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
        cats
          .map(
            (c) =>
              `<div class="ctl-help muted">${escapeHtml(labelOf(cfg, c))}</div>` +
              overrideRow('min', c, 'Lowest') +
              overrideRow('max', c, 'Highest'),
          )
          .join(''),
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
        .map(
          (c) =>
            `<button type="button" class="chip${on.includes(c) ? ' on' : ''}" data-cat="${escapeHtml(c)}">${escapeHtml(labelOf(cfg, c))}</button>`,
        )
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
        .map(
          (s) =>
            `<button type="button" class="chip${off.includes(s) ? '' : ' on'}" data-sport="${escapeHtml(s)}">${escapeHtml(String(s).toUpperCase())}</button>`,
        )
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
      (on
        ? control('sl_pct') + disclosure('sl', () => cats.map((c) => overrideRow('sl', c, labelOf(cfg, c))).join(''))
        : ''),
  );
}

function groupCards(id, cfg, favorites) {
  if (id === 'big') {
    return [
      ['sizing', sizingCard()],
      ['entry', entryCard(cfg, favorites)],
      ['sports', sportsCard(cfg, favorites)],
      ['exits', exitsCard(cfg)],
    ];
  }
  if (id === 'tune') {
    const gate = !!eff('liquidity_gate_enabled', true);
    return [
      [
        'liquidity',
        card('Liquidity check', control('liquidity_gate_enabled') + (gate ? control('liquidity_min_depth_ratio') : '')),
      ],
      [
        'risk',
        card('Risk limits', control('max_positions') + control('max_entries_per_market') + control('max_deployed')),
      ],
    ];
  }
  const harvest = !!eff('harvest_enabled', false);
  const cards = [
    [
      'filters',
      card(
        'Market filters',
        control('kalshi_min_volume_24h') +
          control('kalshi_min_open_interest') +
          control('max_spread_pct') +
          control('skip_tie_markets'),
      ),
    ],
    [
      'timing',
      card(
        'Timing',
        control('scan_interval_seconds') +
          control('stale_scan_seconds') +
          control('max_hold_seconds') +
          control('sl_blacklist_seconds'),
      ),
    ],
    ['harvest', card('Profit harvesting', control('harvest_enabled') + (harvest ? control('harvest_interval') : ''))],
  ];
  if (store.isSimBot) cards.push(['realism', card('Simulation realism', control('paper_realistic_fills'))]);
  return cards;
}

function groupPart(g, cfg, favorites) {
  const open = groupOpen[g.id];
  const changed = g.keys.filter((k) => has(draft, k)).length;
  const head =
    `<div class="ctl-group-head" data-group="${g.id}"><span class="ctl-group-chev">▸</span>` +
    `<div style="flex:1 1 auto"><div class="ctl-group-title">${g.title}</div><div class="ctl-group-sub">${g.sub}</div></div>` +
    (changed > 0 ? `<span class="ctl-group-badge">${changed} changed</span>` : '') +
    '</div>';
  const kids = [htmlPart('head', head)];
  if (open) for (const [key, html] of groupCards(g.id, cfg, favorites)) kids.push(htmlPart(key, html));
  // The group's element is drawn from its opening tag; its cards are patched inside it.
  return htmlPart('group-' + g.id, `<div class="ctl-group${open ? ' open' : ''}"></div>`, (node) =>
    patchChildren(node, kids),
  );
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

/** The view as keyed parts, top to bottom. */
function controlsParts() {
  const cfg = store.config;
  if (!cfg) return [htmlPart('waiting', '<div class="empty">Waiting for the bot…</div>')];
  const favorites = eff('strategy', FAVORITES) === FAVORITES;
  const parts = [
    htmlPart('presets', presetsCard(cfg)),
    htmlPart('active', activeCard(cfg, favorites)),
    ...GROUPS.map((g) => groupPart(g, cfg, favorites)),
  ];
  if (Object.keys(draft).length) parts.push(htmlPart('draft', draftBar()));
  return parts;
}

// ---------------------------------------------------------------- drawing

export function renderControls(el) {
  if (!el) return;
  container = el;
  wire(el);
  patchChildren(el, controlsParts());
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
    if (key === SL_SWITCH) return void stage({ sl_pct: slOn() ? STOP_LOSS.off : STOP_LOSS.on });
    const c = CONTROLS[key];
    return void stage({ [key]: !eff(key, c ? c.fallback : false) });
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
