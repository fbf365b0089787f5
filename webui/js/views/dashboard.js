// The Dashboard: the viewed engine at a glance — health line, four statistic
// cards, the bankroll with its money actions, the equity curve with its range
// pills, the open positions and the most recent trades. Every render brings
// the section up to the store, in place; a card or a row is rebuilt only
// when what it shows changed. What the module keeps itself, for the page's
// lifetime, is the money action in flight (`inFlight` below) and the last
// refused amount (`refusal`).

import { store } from '../state.js';
import {
  money,
  signedMoney,
  pct,
  cls,
  ago,
  shortDate,
  escapeHtml,
  wireClicks,
  wireOnce,
  errorText,
  num,
} from '../util.js';
import { confirmModal } from '../modal.js';
import { inShell, resetSimulation } from '../shell.js';
import { renderEquityChart } from '../chart.js';
import { MAX_DEPOSIT, MAX_STARTING_AMOUNT } from '../api.js';
import { readAmountBox } from '../amount.js';
import { tradeKey, positionKey } from '../records.js';
import { positionMarks, sideTag, marketCell, pillRow, statCard } from '../cells.js';
import { patchChildren, htmlPart, morphPart, tablePart, setText, setClass, setProp } from '../patch.js';
import { pendingUpdate } from '../update.js';

export const RANGES = [
  ['all', 'All'],
  ['1d', '1D'],
  ['3d', '3D'],
  ['1w', '1W'],
  ['reset', 'Reset'],
];

// A money action in flight survives the re-renders that polls cause while it
// runs (a reset waits for the engine to restart): its button stays disabled
// and its note stays, so it cannot be sent twice. Its final note belongs to
// the rendered view and goes with the next render.
const inFlight = { add: false, reset: false, note: null };
// A refused amount (by the amount rule, the engine or the shell) keeps its
// sentence through the polls' renders until the user changes the box it
// refused: `box` is that box's id and `value` what it held.
let refusal = null;
const wholePct = (v) => pct(v, 0);
const FIRST_ROWS = 6;
const nowSeconds = () => Date.now() / 1000;

function accountValue(s) {
  return s.account_value != null ? num(s.account_value) : num(s.balance) + num(s.bank);
}

function showsSetAside(s, c) {
  return c?.harvest_enabled !== false || num(s.bank) > 0.005;
}

function metric(label, value, extra = '') {
  return `<div class="metric"><div class="metric-label">${label}</div><div class="metric-value ${extra}">${value}</div></div>`;
}

const stat = (label, value, sub, valueCls = '') => statCard(label, value, { sub, valueCls });

function healthLine(s) {
  const since = s.last_order_success_ts != null ? ago(nowSeconds() - num(s.last_order_success_ts)) : null;
  if (s.trading_healthy === false) {
    let line = s.last_order_error ? escapeHtml(s.last_order_error) : 'The exchange is rejecting orders.';
    if (since) line += ` · last successful order ${since} ago`;
    const upd = pendingUpdate();
    line += upd
      ? ` · <b>version ${escapeHtml(upd.version)} is available — updating is the likely fix.</b>`
      : ' · an app update is likely needed.';
    return (
      '<div class="health-down"><div class="health-title">TRADING DOWN — orders are failing</div>' +
      `<div class="health-sub">${line}</div></div>`
    );
  }
  return `<div class="health-ok">✓ Trading healthy${since ? ` · last order ${since} ago` : ''}</div>`;
}

const card = (key, inner) => ({ key, sig: 'card', html: () => '<div class="card"></div>', inner });
const title = (text) => htmlPart('title', `<div class="card-title">${text}</div>`);

// The fund rows are built once and then left alone, so a typed amount, the
// focus and the caret survive every poll; the buttons' states are set on them.
const ADD_ROW =
  '<div class="fund-row"><span class="fund-prefix">$</span>' +
  `<input id="add-amount" type="number" step="10" min="1" max="${MAX_DEPOSIT}" value="50" autocomplete="off">` +
  '<button type="button" id="btn-add-funds" class="btn btn-primary">Add funds</button></div>';
const RESET_ROW =
  '<div class="fund-row"><span class="fund-prefix">$</span>' +
  `<input id="reset-amount" type="number" step="10" min="1" max="${MAX_STARTING_AMOUNT}" value="100" autocomplete="off">` +
  '<button type="button" id="btn-reset-sim" class="btn btn-amber">Reset account</button></div>';

/** A bankroll card's metric row: the account value, then the card's own `metrics`. */
const bankrollMetrics = (s, metrics) =>
  morphPart(
    'metrics',
    `<div class="metric-row">${metric('Account value', money(accountValue(s)), 'big')}${metrics}</div>`,
  );

function simBankroll(s, c) {
  const inPositions = s.position_value != null ? s.position_value : s.position_cost;
  return card('bank-sim', (node) => {
    patchChildren(node, [
      title('Simulation bankroll'),
      bankrollMetrics(
        s,
        metric('Cash', money(s.balance)) +
          metric('In positions', money(inPositions)) +
          (showsSetAside(s, c) ? metric('Set aside', money(s.bank)) : ''),
      ),
      htmlPart(
        'help',
        '<p class="ctl-help">Fund the simulation account with test money. <b>Add</b> tops up the running balance and keeps ' +
          'your simulation history; <b>Reset</b> starts a clean account at the chosen amount (your old simulation data is ' +
          'archived, not deleted).</p>',
      ),
      htmlPart('add', ADD_ROW),
      htmlPart('reset', RESET_ROW),
      htmlPart('msg', '<div id="fund-msg" class="fund-msg"></div>'),
    ]);
    const shell = inShell();
    setProp(node.querySelector('#btn-add-funds'), 'disabled', inFlight.add);
    const reset = node.querySelector('#btn-reset-sim');
    setProp(reset, 'disabled', !shell || inFlight.reset);
    if (!shell) setProp(reset, 'title', 'Only available in the desktop app');
    // The note belongs to the rendered view: a render shows the note of an
    // action in flight, else a refusal while its box holds what it refused,
    // or none.
    const msg = node.querySelector('#fund-msg');
    const refused = !inFlight.note && refusal && node.querySelector('#' + refusal.box)?.value === refusal.value;
    setText(msg, inFlight.note || (refused ? refusal.text : ''));
    setClass(msg, refused ? 'fund-msg neg' : 'fund-msg');
  });
}

function liveBankroll(s, c) {
  const setAside = showsSetAside(s, c);
  const point = c?.harvest_enabled === false ? 'Off' : money(c?.harvest_threshold ?? 0);
  return card('bank-live', (node) =>
    patchChildren(node, [
      title('Bankroll'),
      bankrollMetrics(
        s,
        metric('Trading balance', money(s.balance)) +
          (setAside ? metric('Set aside', money(s.bank)) + metric('Sets aside at', point) : ''),
      ),
      htmlPart(
        'sync',
        '<div class="quick-actions"><button type="button" id="btn-rebase" class="btn btn-ghost">Sync bankroll to Kalshi balance</button></div>',
      ),
      htmlPart(
        'help',
        '<p class="ctl-help">Account value moves every scan as prices change. Cash is only freed when a trade settles or is sold.</p>',
      ),
    ]),
  );
}

const POSITIONS_TABLE =
  '<div class="tbl-wrap"><table class="tbl">' +
  '<thead><tr><th>Market</th><th>Side</th><th class="num">Entry</th><th class="num">Cost</th><th class="num">Now</th>' +
  '<th class="num">Value</th><th class="num">P&amp;L</th><th class="num">Held</th></tr></thead>' +
  '<tbody></tbody></table></div>';

function positionCells(p) {
  const { now, value, pnl } = positionMarks(p);
  return [
    marketCell(p),
    `<td>${sideTag(p.side)}</td>`,
    `<td class="num">${wholePct(p.entry_price)}</td>`,
    `<td class="num">${money(p.cost)}</td>`,
    `<td class="num accent">${wholePct(now)}</td>`,
    `<td class="num">${money(value)}</td>`,
    `<td class="num ${cls(pnl)}">${signedMoney(pnl)}</td>`,
    `<td class="num muted">${ago(p.age_seconds)}</td>`,
  ];
}

/** A card with a title over a table of `rows`, or over the `empty` line while there are none. */
function tableCard(key, heading, { table, rows, keyOf, cells, empty }, budget) {
  return card(key, (node) =>
    patchChildren(node, [
      title(heading),
      rows.length
        ? tablePart('table', table, rows, keyOf, cells, budget)
        : htmlPart('none', `<div class="empty">${empty}</div>`),
    ]),
  );
}

function positionsCard(positions, budget) {
  const table = {
    table: POSITIONS_TABLE,
    rows: positions,
    keyOf: positionKey,
    cells: positionCells,
    empty: 'No open positions.',
  };
  return tableCard('positions', 'Open positions', table, budget);
}

const RECENT_TABLE =
  '<div class="tbl-wrap"><table class="tbl">' +
  '<thead><tr><th>Market</th><th>Side</th><th class="num">Entry</th><th>Reason</th><th class="num">P&amp;L</th>' +
  '<th class="num">Closed</th></tr></thead>' +
  '<tbody></tbody></table></div>';

function recentCells(t) {
  const pnl = num(t.pnl);
  return [
    marketCell(t),
    `<td>${sideTag(t.side)}</td>`,
    `<td class="num">${wholePct(t.entry_price)}</td>`,
    `<td class="muted">${t.close_reason ? escapeHtml(t.close_reason) : '—'}</td>`,
    `<td class="num ${cls(pnl)}">${signedMoney(pnl)}</td>`,
    `<td class="num">${t.closed_ts != null ? escapeHtml(shortDate(t.closed_ts)) : '—'}</td>`,
  ];
}

function recentCard(trades, budget) {
  const table = {
    table: RECENT_TABLE,
    rows: trades.slice(0, 12),
    keyOf: tradeKey,
    cells: recentCells,
    empty: 'No closed trades yet.',
  };
  return tableCard('recent', 'Recent trades', table, budget);
}

function chartCard(positions) {
  const pills = pillRow(RANGES, store.equityRange, 'range');
  const head =
    '<div class="chart-head"><div class="card-title">Equity curve' +
    (positions.length ? ' · live' : '') +
    `</div><div class="range-pills">${pills}</div></div>`;
  return card('equity', (node) =>
    patchChildren(node, [
      htmlPart('head', head),
      htmlPart('chart', '<div id="equity-chart" class="chart-wrap"></div>', (area) =>
        renderEquityChart(area, store.equityPoints()),
      ),
    ]),
  );
}

export function renderDashboard(el) {
  const s = store.status;
  if (!s) {
    patchChildren(el, [htmlPart('waiting', '<div class="empty">Waiting for the bot…</div>')]);
    return;
  }
  const c = store.config;
  const sim = store.isSimBot;
  const stats = store.tradeStats();
  const positions = Array.isArray(store.positions) ? store.positions : [];
  const trades = Array.isArray(store.trades) ? store.trades : [];
  // The tables lie below the cards: a fresh view builds the rows a screen
  // can show at once and the rest in the next task.
  const budget = { rows: FIRST_ROWS };
  const parts = [];
  if (!sim) parts.push(morphPart('health', healthLine(s)));
  parts.push(
    morphPart(
      'stats',
      '<div class="stat-grid">' +
        stat('Balance', money(s.balance), sim ? 'Simulated cash' : 'Kalshi cash available') +
        stat('Realized P&amp;L', signedMoney(stats.realized), `${stats.count} closed in range`, cls(stats.realized)) +
        stat('Win rate', pct(stats.winRate), `${stats.wins}W · ${stats.losses}L`) +
        stat(
          'Open positions',
          escapeHtml(s.open_positions ?? 0),
          `Max ${escapeHtml(s.max_positions ?? '—')} · up ${ago(s.uptime_seconds)}`,
        ) +
        '</div>',
    ),
    sim ? simBankroll(s, c) : liveBankroll(s, c),
    chartCard(positions),
    positionsCard(positions, budget),
    recentCard(trades, budget),
  );
  patchChildren(el, parts);
  wireClicks(el, (e) => onClick(el, e));
  wireOnce(el, 'input', (e) => onInput(el, e));
}

/** A change to the box that a refusal was about takes the refusal away. */
function onInput(el, e) {
  if (!refusal || e.target?.id !== refusal.box) return;
  refusal = null;
  if (!inFlight.note) note(el, '');
}

function onClick(el, e) {
  const target = e.target.closest('button');
  if (!target || !el.contains(target)) return;
  if (target.matches('.range-pills [data-range]')) store.setEquityRange(target.dataset.range);
  else if (target.id === 'btn-rebase') rebase(target);
  else if (target.id === 'btn-add-funds') addFunds(el, target);
  else if (target.id === 'btn-reset-sim') resetAccount(el, target);
}

async function rebase(button) {
  button.disabled = true;
  try {
    await store.rebaseBankroll();
  } catch {
    // the store has put the failure into the banner
  } finally {
    button.disabled = false;
  }
}

function setButton(el, sel, disabled) {
  const b = el.querySelector(sel);
  if (b) b.disabled = disabled;
}

function note(el, text, tone) {
  const msg = el.querySelector('#fund-msg');
  if (!msg) return;
  msg.textContent = text;
  msg.className = 'fund-msg' + (tone ? ' ' + tone : '');
}

/** Says `text` as the refusal of the box `id`; it stays while the box holds what it holds now. */
function refuse(el, id, text) {
  refusal = { box: id, value: el.querySelector('#' + id)?.value ?? '', text };
  note(el, text, 'neg');
}

/** The amount typed into the box `id` by the amount rule, or null once the note has said why it can't be used. */
function typedAmount(el, id, rule) {
  const box = el.querySelector('#' + id);
  const { amount, error } = box
    ? readAmountBox(box, rule)
    : { amount: null, error: `Enter ${rule.what} above zero first.` };
  if (error) {
    refuse(el, id, error);
    return null;
  }
  return amount;
}

/** A money action (`add` or `reset`) is in flight from here on, with its note. */
function begin(el, button, action, text) {
  inFlight[action] = true;
  inFlight.note = text;
  refusal = null;
  button.disabled = true;
  note(el, text);
}

/** The money action has ended: its button comes back and the note says how it went; a failure stays as the box's refusal. */
function finish(el, action, button, [text, tone], box) {
  inFlight[action] = false;
  inFlight.note = null;
  setButton(el, button, false);
  if (tone === 'neg') refuse(el, box, text);
  else note(el, text, tone);
}

async function addFunds(el, button) {
  if (inFlight.add) return;
  const amount = typedAmount(el, 'add-amount', { what: 'an amount', max: MAX_DEPOSIT });
  if (amount === null) return;
  begin(el, button, 'add', 'Adding…');
  let outcome;
  try {
    const answer = await store.addPaperFunds(amount);
    outcome = [`Added ${money(amount)} — balance is now ${money(answer?.balance ?? 0)}.`, 'pos'];
  } catch (e) {
    outcome = [e?.detail || e?.message || 'Could not add funds.', 'neg'];
  }
  finish(el, 'add', '#btn-add-funds', outcome, 'add-amount');
}

async function resetAccount(el, button) {
  const amount = typedAmount(el, 'reset-amount', { what: 'a starting amount', max: MAX_STARTING_AMOUNT });
  if (amount === null) return;
  const ok = await confirmModal({
    title: `Start a clean simulation account at ${money(amount)}?`,
    body:
      'Your current simulation balance, positions and trade history are archived (renamed, not deleted) and the ' +
      'simulation bot restarts with a fresh account. Your live account is not touched.',
    okLabel: 'Reset account',
    danger: true,
  });
  if (!ok || inFlight.reset) return;
  begin(el, button, 'reset', 'Resetting…');
  let outcome;
  try {
    const port = Number(await resetSimulation(amount));
    if (port) store.saveSettings({ simPort: port });
    inFlight.note = null; // the refresh's render starts without the in-flight note
    await store.refresh();
    outcome = [`Simulation account reset to ${money(amount)}.`, 'pos'];
  } catch (e) {
    outcome = [errorText(e), 'neg'];
  }
  finish(el, 'reset', '#btn-reset-sim', outcome, 'reset-amount');
}
