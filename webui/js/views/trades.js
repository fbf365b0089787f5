// The Trades view: every closed trade the store holds (the poll's last 500),
// with a filter and readable sport and close-reason labels. The filter lasts
// for the page's lifetime, across re-renders and bot switches.

import { store } from '../state.js';
import { signedMoney, pct, cls, shortDate, escapeHtml, sportLabel, marketNameHtml, reasonLabel } from '../util.js';
import { sideTag } from './dashboard.js';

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

// Up to 500 rows re-render on every poll. The rows go out in blocks, each its
// own fixed-layout table with the same columns, so the browser skips laying
// out the blocks that are scrolled out of sight; together they read as one table.
const BLOCK = 50;
const COLS =
  '<colgroup><col style="width:104px"><col><col style="width:64px"><col style="width:68px"><col style="width:68px">' +
  '<col style="width:150px"><col style="width:92px"><col style="width:132px"></colgroup>';
const HEAD =
  '<thead><tr><th>Sport</th><th>Market</th><th>Side</th><th class="num">Entry</th><th class="num">Exit</th>' +
  '<th>Reason</th><th class="num">P&amp;L</th><th class="num">Closed</th></tr></thead>';

function table(rows) {
  let html = '';
  for (let i = 0; i < rows.length; i += BLOCK) {
    const body = rows.slice(i, i + BLOCK).map(row).join('');
    html += `<div class="tbl-block"><table class="tbl tbl-fixed">${COLS}${i === 0 ? HEAD : ''}<tbody>${body}</tbody></table></div>`;
  }
  return `<div class="tbl-wrap">${html}</div>`;
}

export function filterTrades(trades, key) {
  return trades.filter(TESTS[key] || TESTS.all);
}

function row(t) {
  const pnl = n(t.pnl);
  return (
    '<tr>' +
    `<td><span class="tag">${escapeHtml(sportLabel(t.market_id))}</span></td>` +
    `<td class="name" title="${escapeHtml(t.question)}">${marketNameHtml(t)}</td>` +
    `<td>${sideTag(t.side)}</td>` +
    `<td class="num">${pct(t.entry_price, 0)}</td>` +
    `<td class="num">${t.close_price != null ? pct(t.close_price, 0) : '—'}</td>` +
    `<td>${escapeHtml(reasonLabel(t.close_reason))}</td>` +
    `<td class="num ${cls(pnl)}">${signedMoney(pnl)}</td>` +
    `<td class="num">${t.closed_ts != null ? escapeHtml(shortDate(t.closed_ts)) : '—'}</td>` +
    '</tr>'
  );
}

export function renderTrades(el) {
  const trades = Array.isArray(store.trades) ? store.trades : [];
  const rows = filterTrades(trades.filter(Boolean), filter);
  const net = rows.reduce((s, t) => s + n(t.pnl), 0);
  const pills = FILTERS.map(
    ([key, label]) => `<button type="button" class="pill${filter === key ? ' active' : ''}" data-filter="${key}">${label}</button>`,
  ).join('');
  el.innerHTML =
    '<div class="card"><div class="chart-head">' +
    `<div class="range-pills">${pills}</div>` +
    `<div class="trades-net"><span class="${cls(net)}">${signedMoney(net)}</span> <small class="muted">· ${rows.length} trades</small></div>` +
    '</div>' +
    (rows.length
      ? table(rows)
      : '<div class="empty">No trades match this filter.</div>') +
    '</div>';
  el.querySelectorAll('[data-filter]').forEach((b) =>
    b.addEventListener('click', () => {
      filter = b.dataset.filter;
      renderTrades(el);
    }),
  );
}
