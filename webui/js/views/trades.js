// The Trades view: every closed trade the store holds (the poll's last 500),
// with a filter and readable sport and close-reason labels. The filter lasts
// for the page's lifetime, across re-renders and bot switches. Renders in
// place: only the rows of trades that changed are built.

import { store } from '../state.js';
import { signedMoney, pct, cls, shortDate, escapeHtml, sportLabel, marketNameHtml, reasonLabel } from '../util.js';
import { sideTag } from './dashboard.js';
import { tradeKey } from '../records.js';
import { patchChildren, htmlPart, rowPart, keyedChildren, uniqueKeys, nextTask } from '../patch.js';

export const FILTERS = [
  ['all', 'All'],
  ['wins', 'Wins'],
  ['losses', 'Losses'],
  ['sl', 'Stop-loss exits'],
];

const n = (v) => Number(v) || 0;
const TESTS = {
  all: () => true,
  wins: (t) => n(t.pnl) > 0,
  losses: (t) => n(t.pnl) < 0,
  sl: (t) => t.close_reason === 'SL',
};

let filter = 'all';

// Up to 500 rows, kept in blocks, each its own fixed-layout table with the
// same columns, so the browser skips laying out the blocks that are
// scrolled out of sight; together they read as one table. Rows are keyed by
// trade: a poll that brings one new trade adds one row, and an unchanged
// list touches nothing. A fresh table shows its first block at once and adds
// the others one per task, so no single task lays out all 500 rows.
const BLOCK = 50;
const COLS =
  '<colgroup><col style="width:104px"><col><col style="width:64px"><col style="width:68px"><col style="width:68px">' +
  '<col style="width:150px"><col style="width:92px"><col style="width:132px"></colgroup>';
const HEAD =
  '<thead><tr><th>Sport</th><th>Market</th><th>Side</th><th class="num">Entry</th><th class="num">Exit</th>' +
  '<th>Reason</th><th class="num">P&amp;L</th><th class="num">Closed</th></tr></thead>';

export function filterTrades(trades, key) {
  return trades.filter(TESTS[key] || TESTS.all);
}

function cells(t) {
  const pnl = n(t.pnl);
  return [
    `<td><span class="tag">${escapeHtml(sportLabel(t.market_id))}</span></td>`,
    `<td class="name" title="${escapeHtml(t.question)}">${marketNameHtml(t)}</td>`,
    `<td>${sideTag(t.side)}</td>`,
    `<td class="num">${pct(t.entry_price, 0)}</td>`,
    `<td class="num">${t.close_price != null ? pct(t.close_price, 0) : '—'}</td>`,
    `<td>${escapeHtml(reasonLabel(t.close_reason))}</td>`,
    `<td class="num ${cls(pnl)}">${signedMoney(pnl)}</td>`,
    `<td class="num">${t.closed_ts != null ? escapeHtml(shortDate(t.closed_ts)) : '—'}</td>`,
  ];
}

function blockHtml(first) {
  return `<div class="tbl-block"><table class="tbl tbl-fixed">${COLS}${first ? HEAD : ''}<tbody></tbody></table></div>`;
}

/** Shows the first `built` blocks of `rows` in the table wrapper. */
function drawBlocks(wrap, rows, built) {
  const keys = uniqueKeys(rows, tradeKey);
  const pool = new Map();
  for (const block of wrap.children) {
    const body = block.querySelector('tbody');
    if (body) keyedChildren(body, pool);
  }
  const blocks = [];
  for (let b = 0; b < built; b++) {
    blocks.push({
      key: 'b' + b,
      sig: b === 0 ? 'head' : 'rows',
      html: () => blockHtml(b === 0),
      inner: (block) => {
        const parts = [];
        for (let i = b * BLOCK; i < Math.min(rows.length, (b + 1) * BLOCK); i++) parts.push(rowPart(keys[i], rows[i], cells));
        patchChildren(block.querySelector('tbody'), parts, pool);
      },
    });
  }
  patchChildren(wrap, blocks);
  wrap._built = built;
}

function drawTable(wrap, rows) {
  const count = Math.ceil(rows.length / BLOCK);
  wrap._rows = rows;
  drawBlocks(wrap, rows, Math.min(count, Math.max(1, wrap._built || 0)));
  if (wrap._built < count && !wrap._filling) {
    wrap._filling = true;
    nextTask(() => fillTable(wrap));
  }
}

function fillTable(wrap) {
  wrap._filling = false;
  const rows = wrap._rows;
  const count = Math.ceil(rows.length / BLOCK);
  if (!wrap.isConnected || wrap._built >= count) return;
  drawBlocks(wrap, rows, wrap._built + 1);
  if (wrap._built < count) {
    wrap._filling = true;
    nextTask(() => fillTable(wrap));
  }
}

export function renderTrades(el) {
  const trades = Array.isArray(store.trades) ? store.trades : [];
  const last = el._trades;
  if (last && last.trades === trades && last.filter === filter && el.firstElementChild === last.card) return;
  const rows = filterTrades(trades.filter(Boolean), filter);
  const net = rows.reduce((s, t) => s + n(t.pnl), 0);
  const pills = FILTERS.map(
    ([key, label]) => `<button type="button" class="pill${filter === key ? ' active' : ''}" data-filter="${key}">${label}</button>`,
  ).join('');
  const head =
    '<div class="chart-head">' +
    `<div class="range-pills">${pills}</div>` +
    `<div class="trades-net"><span class="${cls(net)}">${signedMoney(net)}</span> <small class="muted">· ${rows.length} trades</small></div>` +
    '</div>';
  const body = rows.length
    ? { key: 'table', sig: 'table', html: () => '<div class="tbl-wrap"></div>', inner: (wrap) => drawTable(wrap, rows) }
    : htmlPart('none', '<div class="empty">No trades match this filter.</div>');
  patchChildren(el, [
    { key: 'card', sig: 'card', html: () => '<div class="card"></div>', inner: (card) => patchChildren(card, [htmlPart('head', head), body]) },
  ]);
  el._trades = { trades, filter, card: el.firstElementChild };
  if (!el._wired) {
    el._wired = true;
    el.addEventListener('click', (e) => {
      const pill = e.target.closest('[data-filter]');
      if (!pill || !el.contains(pill)) return;
      filter = pill.dataset.filter;
      renderTrades(el);
    });
  }
}
