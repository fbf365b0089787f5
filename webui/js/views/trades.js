// The Trades view: every closed trade the store holds (the poll's last 500),
// with a filter and readable sport and close-reason labels. The filter lasts
// for the page's lifetime, across re-renders and bot switches. Renders in
// place through patch.js: only the rows of trades that changed are built.

import { store } from '../state.js';
import {
  signedMoney,
  pct,
  cls,
  shortDate,
  escapeHtml,
  sportLabel,
  marketNameHtml,
  reasonLabel,
  wirePills,
  num,
} from '../util.js';
import { sideTag, pillRow } from '../cells.js';
import { tradeKey } from '../records.js';
import { patchChildren, htmlPart, morphPart, drawnFrom, markDrawn } from '../patch.js';
import { cutTablePart } from '../cut_table.js';

export const FILTERS = [
  ['all', 'All'],
  ['wins', 'Wins'],
  ['losses', 'Losses'],
  ['sl', 'Stop-loss exits'],
];

const TESTS = {
  all: () => true,
  wins: (t) => num(t.pnl) > 0,
  losses: (t) => num(t.pnl) < 0,
  sl: (t) => t.close_reason === 'SL',
};

let filter = 'all';

// Up to 500 rows: a table cut into blocks (see cut_table.js), one keyed row per
// trade, cut afresh when the filter changes.
const COLS =
  '<colgroup><col style="width:104px"><col><col style="width:64px"><col style="width:68px"><col style="width:68px">' +
  '<col style="width:150px"><col style="width:92px"><col style="width:132px"></colgroup>';
const HEAD =
  '<thead><tr><th>Sport</th><th>Market</th><th>Side</th><th class="num">Entry</th><th class="num">Exit</th>' +
  '<th>Reason</th><th class="num">P&amp;L</th><th class="num">Closed</th></tr></thead>';
const BLOCK_HTML = `<div class="tbl-block"><table class="tbl tbl-fixed">${COLS}<tbody></tbody></table></div>`;

export function filterTrades(trades, key) {
  return trades.filter(TESTS[key] || TESTS.all);
}

function cells(t) {
  const pnl = num(t.pnl);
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

export function renderTrades(el) {
  const trades = Array.isArray(store.trades) ? store.trades : [];
  if (drawnFrom(el, [trades, filter])) return;
  const present = trades.filter(Boolean);
  const rows = filter === 'all' ? present : filterTrades(present, filter);
  const net = rows.reduce((s, t) => s + num(t.pnl), 0);
  const pills = pillRow(FILTERS, filter, 'filter');
  const head =
    '<div class="chart-head">' +
    `<div class="range-pills">${pills}</div>` +
    `<div class="trades-net"><span class="${cls(net)}">${signedMoney(net)}</span> <small class="muted">· ${rows.length} trades</small></div>` +
    '</div>';
  const body = rows.length
    ? cutTablePart('table', {
        frame: '<div class="tbl-wrap"></div>',
        block: BLOCK_HTML,
        head: HEAD,
        items: rows,
        keyOf: tradeKey,
        cells,
        group: filter,
      })
    : htmlPart('none', '<div class="empty">No trades match this filter.</div>');
  patchChildren(el, [
    {
      key: 'card',
      sig: 'card',
      html: () => '<div class="card"></div>',
      inner: (card) => patchChildren(card, [morphPart('head', head), body]),
    },
  ]);
  markDrawn(el, [trades, filter]);
  wirePills(el, 'filter', (value) => {
    filter = value;
    renderTrades(el);
  });
}
