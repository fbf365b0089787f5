// The Trades view: every closed trade the store holds (the poll's last 500),
// with a filter and readable sport and close-reason labels. The filter lasts
// for the page's lifetime, across re-renders and bot switches. Renders in
// place: only the rows of trades that changed are built.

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
import { patchChildren, htmlPart, morphPart, rowPart, keyedChildren, uniqueKeys, nextTask } from '../patch.js';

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

// Up to 500 rows, kept in blocks, each its own fixed-layout table with the
// same columns, so the browser skips laying out the blocks that are
// scrolled out of sight; together they read as one table (the first block
// carries the head). A browser lays out a table whole, so a change costs
// what the block it lands in holds. Rows are keyed by trade, and once the
// table is whole a row stays in the block that shows it: a new trade joins
// the block of the trade above it, and new trades at the top gather in a
// block of their own that grows to TOP rows, so the poll that brings one
// new trade (the oldest dropping out) touches a small first block and the
// last one; a block whose rows are the same records is not touched at all.
// A block that grows to twice its size is split. A fresh table, another
// filter, or a list that is mostly new (another bot) is cut afresh from the
// top: a fresh table shows its first block at once and adds the others one
// per task, so no single task lays out all 500 rows.
const BLOCK = 25;
const TOP = 10;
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

const BLOCK_HTML = `<div class="tbl-block"><table class="tbl tbl-fixed">${COLS}<tbody></tbody></table></div>`;

/**
 * The rows of each block, as {key, from, to} ranges of `rows`, keeping every
 * row record that a block shows in that block; null when the rows are mostly
 * new. The records are matched in order: a record is taken as the next one
 * shown, or one a few further on when the ones between dropped out, else as
 * new (a record that moved is built again where it is now).
 */
function keptRanges(wrap, rows) {
  const blocks = Array.from(wrap.children);
  if (!blocks.length) return null;
  const shown = [];
  const owner = [];
  blocks.forEach((block, b) => {
    for (const item of block._items || []) {
      shown.push(item);
      owner.push(b);
    }
  });
  const ends = new Array(blocks.length).fill(-1);
  let top = 0; // new rows above every shown one
  let at = -1;
  let added = 0;
  let p = 0;
  for (let i = 0; i < rows.length; i++) {
    let q = p;
    while (q < shown.length && q < p + 8 && shown[q] !== rows[i]) q++;
    if (q < shown.length && shown[q] === rows[i]) {
      at = owner[q];
      p = q + 1;
      ends[at] = i + 1;
    } else {
      added++;
      if (at < 0) top = i + 1;
      else ends[at] = i + 1;
    }
  }
  if (added > 2 * BLOCK) return null;
  const ranges = [];
  let from = 0;
  const push = (key, end) => {
    // A grown block gives its top rows to new blocks above it and keeps the rest.
    for (let size = end - from; size >= 2 * BLOCK; size -= BLOCK) {
      ranges.push({ key: null, from, to: from + BLOCK });
      from += BLOCK;
    }
    ranges.push({ key, from, to: end });
    from = end;
  };
  if (top) {
    // New rows at the top join a first block that still has room, else start one.
    const first = ends.findIndex((e) => e >= 0);
    const room = first >= 0 && (blocks[first]._items?.length || 0) + top <= TOP;
    if (!room) push(null, top);
  }
  ends.forEach((end, b) => {
    if (end >= 0) push(blocks[b]._k, end);
  });
  return ranges;
}

/** Ranges of BLOCK rows from the top, the first `built` of them. */
function cutRanges(count, built) {
  const ranges = [];
  for (let b = 0; b < built; b++) ranges.push({ key: null, from: b * BLOCK, to: Math.min(count, (b + 1) * BLOCK) });
  return ranges;
}

const sameItems = (items, rows, from, to) => {
  if (!items || items.length !== to - from) return false;
  for (let i = from; i < to; i++) if (items[i - from] !== rows[i]) return false;
  return true;
};

/** Shows `ranges` of `rows` as the wrapper's blocks, moving rows between blocks as needed. */
function drawBlocks(wrap, rows, ranges) {
  const blocks = Array.from(wrap.children);
  const byKey = new Map(blocks.map((block) => [block._k, block]));
  // Cut afresh, the blocks keep their elements in order; new ones get new keys.
  const kept = new Set(ranges.map((r) => r.key).filter((k) => k != null));
  const spare = blocks.map((block) => block._k).filter((k) => !kept.has(k));
  for (const r of ranges) r.key ??= spare.shift() ?? 'b' + wrap._seq++;
  const unchanged = (r) => byKey.has(r.key) && sameItems(byKey.get(r.key)._items, rows, r.from, r.to);
  const changed = new Set(ranges.filter((r) => !unchanged(r)));
  // Rows move between the blocks that change, through one pool of their
  // rows; their keys are made unique among them.
  const pool = new Map();
  const keys = [];
  if (changed.size) {
    const asIs = new Set(ranges.filter((r) => !changed.has(r)).map((r) => r.key));
    for (const block of blocks) if (!asIs.has(block._k)) keyedChildren(block.querySelector('tbody'), pool);
    const at = [...changed].flatMap((r) => Array.from({ length: r.to - r.from }, (_, j) => r.from + j));
    uniqueKeys(
      at.map((i) => rows[i]),
      tradeKey,
    ).forEach((k, j) => {
      keys[at[j]] = k;
    });
  }
  const parts = ranges.map((r) => ({
    key: r.key,
    sig: 'block',
    html: () => BLOCK_HTML,
    inner: (block) => {
      if (!changed.has(r)) return;
      const parts = [];
      for (let i = r.from; i < r.to; i++) parts.push(rowPart(keys[i], rows[i], cells));
      patchChildren(block.querySelector('tbody'), parts, pool);
      block._items = rows.slice(r.from, r.to);
    },
  }));
  const shown = patchChildren(wrap, parts);
  shown.forEach((block, b) => {
    const table = block.firstElementChild;
    if (b === 0 && !table.tHead) table.querySelector('colgroup').insertAdjacentHTML('afterend', HEAD);
    else if (b > 0 && table.tHead) table.tHead.remove();
  });
  wrap._built = ranges.length;
  wrap._whole = ranges.length ? ranges[ranges.length - 1].to >= rows.length : rows.length === 0;
}

function drawTable(wrap, rows, sameFilter) {
  wrap._rows = rows;
  wrap._seq ||= 0;
  const ranges =
    (sameFilter && wrap._whole && keptRanges(wrap, rows)) ||
    cutRanges(rows.length, Math.min(Math.ceil(rows.length / BLOCK), Math.max(1, wrap._built || 0)));
  drawBlocks(wrap, rows, ranges);
  if (!wrap._whole && !wrap._filling) {
    wrap._filling = true;
    nextTask(() => fillTable(wrap));
  }
}

function fillTable(wrap) {
  wrap._filling = false;
  const rows = wrap._rows;
  if (!wrap.isConnected || wrap._whole) return;
  drawBlocks(wrap, rows, cutRanges(rows.length, Math.min(Math.ceil(rows.length / BLOCK), wrap._built + 1)));
  if (!wrap._whole) {
    wrap._filling = true;
    nextTask(() => fillTable(wrap));
  }
}

export function renderTrades(el) {
  const trades = Array.isArray(store.trades) ? store.trades : [];
  const last = el._trades;
  if (last && last.trades === trades && last.filter === filter && el.firstElementChild === last.card) return;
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
    ? {
        key: 'table',
        sig: 'table',
        html: () => '<div class="tbl-wrap"></div>',
        inner: (wrap) => drawTable(wrap, rows, last?.filter === filter),
      }
    : htmlPart('none', '<div class="empty">No trades match this filter.</div>');
  patchChildren(el, [
    {
      key: 'card',
      sig: 'card',
      html: () => '<div class="card"></div>',
      inner: (card) => patchChildren(card, [morphPart('head', head), body]),
    },
  ]);
  el._trades = { trades, filter, card: el.firstElementChild };
  wirePills(el, 'filter', (value) => {
    filter = value;
    renderTrades(el);
  });
}
