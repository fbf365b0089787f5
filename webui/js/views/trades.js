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
      ? '<div class="tbl-wrap"><table class="tbl"><thead><tr><th>Sport</th><th>Market</th><th>Side</th>' +
        '<th class="num">Entry</th><th class="num">Exit</th><th>Reason</th><th class="num">P&amp;L</th>' +
        `<th class="num">Closed</th></tr></thead><tbody>${rows.map(row).join('')}</tbody></table></div>`
      : '<div class="empty">No trades match this filter.</div>') +
    '</div>';
  el.querySelectorAll('[data-filter]').forEach((b) =>
    b.addEventListener('click', () => {
      filter = b.dataset.filter;
      renderTrades(el);
    }),
  );
}
