// The Diagnosis view: a plain-language account of why trades win and lose,
// from the closed trades the store already holds (no request of its own).
// Its range is the view's own, for the page's lifetime; "All" means every
// trade in the store, not the dashboard's equity window. A render whose rows
// are the ones already shown touches nothing; otherwise only the cards whose
// markup changed are rebuilt.

import { store } from '../state.js';
import { signedMoney, pct, cls, escapeHtml, sportLabel, reasonLabel, plural, wirePills, num } from '../util.js';
import { patchChildren, htmlPart, drawnFrom, markDrawn } from '../patch.js';

export const RANGES = [
  ['all', 'All', 0],
  ['1d', '1D', 86400],
  ['3d', '3D', 3 * 86400],
  ['1w', '1W', 7 * 86400],
];

export const BANDS = [
  ['Under 80%', (p) => p < 0.8],
  ['80–85%', (p) => p >= 0.8 && p < 0.85],
  ['85–90%', (p) => p >= 0.85 && p < 0.9],
  ['90–95%', (p) => p >= 0.9 && p < 0.95],
  ['95%+', (p) => p >= 0.95],
];

const NOTHING = '<div class="empty">Nothing in this range.</div>';

let range = 'all';

export function diagnosisRows(trades, rangeKey, now = Date.now() / 1000) {
  const span = (RANGES.find(([k]) => k === rangeKey) || RANGES[0])[2];
  return trades.filter((t) => t && t.closed_ts != null && (!span || Number(t.closed_ts) >= now - span));
}

/** Groups in the order their keys first appear; a missing key groups under "Unknown". */
export function groupBy(rows, keyOf) {
  const groups = new Map();
  for (const r of rows) {
    const raw = keyOf(r);
    const key = raw == null || raw === '' ? 'Unknown' : raw;
    if (!groups.has(key)) groups.set(key, { key, rows: [], sum: 0 });
    const g = groups.get(key);
    g.rows.push(r);
    g.sum += num(r.pnl);
  }
  return Array.from(groups.values());
}

export function summarize(rows) {
  let wins = 0;
  let losses = 0;
  let net = 0;
  for (const r of rows) {
    const p = num(r.pnl);
    if (p > 0) wins++;
    else if (p < 0) losses++;
    net += p;
  }
  const decided = wins + losses;
  return { wins, losses, net, decided, winRate: decided ? wins / decided : 0 };
}

/** The one-line verdict, as markup. */
export function verdict(rows) {
  if (!rows.length) return 'No closed trades in this range yet.';
  const s = summarize(rows);
  const lossGroups = groupBy(
    rows.filter((r) => num(r.pnl) < 0),
    (r) => r.close_reason,
  );
  if (!lossGroups.length) return `Every closed trade in this range was a winner, for ${signedMoney(s.net)}.`;
  let drag = lossGroups[0];
  for (const g of lossGroups) if (g.sum < drag.sum) drag = g;
  const allLosses = lossGroups.reduce((a, g) => a + g.sum, 0);
  const share = allLosses ? drag.sum / allLosses : 0;
  return (
    `Winning ${pct(s.wins / Math.max(1, s.decided))} of decided trades, net ${signedMoney(s.net)}. ` +
    `The biggest drag is <b>${escapeHtml(reasonLabel(drag.key === 'Unknown' ? '' : drag.key).toLowerCase())}</b>` +
    ` — ${plural(drag.rows.length, 'trade')} for ${signedMoney(drag.sum)}, ${pct(share, 0)} of all losses.`
  );
}

export function breakdownGroups(list) {
  // Array sort is stable, so equal sums keep their first-appearance order.
  return groupBy(list, (r) => r.close_reason).sort((a, b) => Math.abs(b.sum) - Math.abs(a.sum));
}

function breakdown(list) {
  if (!list.length) return NOTHING;
  return breakdownGroups(list)
    .map((g) => {
      const share = g.rows.length / list.length;
      return (
        '<div class="why-row">' +
        `<div class="why-head"><span>${escapeHtml(reasonLabel(g.key === 'Unknown' ? '' : g.key))}</span>` +
        `<span class="mono ${cls(g.sum)}">${signedMoney(g.sum)}</span></div>` +
        `<div class="stat-sub">${plural(g.rows.length, 'trade')} · ${pct(share, 0)} of these</div>` +
        `<div class="bar${g.sum >= 0 ? '' : ' neg'}"><span style="width:${(share * 100).toFixed(1)}%"></span></div>` +
        '</div>'
      );
    })
    .join('');
}

function rateTable(groups, firstColumn, labelHtml) {
  const body = groups
    .map((g) => {
      const s = summarize(g.rows);
      return (
        `<tr><td>${labelHtml(g.key)}</td><td class="num">${g.rows.length}</td>` +
        `<td class="num">${pct(s.winRate, 0)}</td><td class="num ${cls(s.net)}">${signedMoney(s.net)}</td>` +
        `<td class="bar-cell"><div class="bar"><span style="width:${(s.winRate * 100).toFixed(1)}%"></span></div></td></tr>`
      );
    })
    .join('');
  return (
    `<div class="tbl-wrap"><table class="tbl"><thead><tr><th>${firstColumn}</th><th class="num">Trades</th>` +
    '<th class="num">Win rate</th><th class="num">Net</th><th class="bar-cell"></th></tr></thead>' +
    `<tbody>${body}</tbody></table></div>`
  );
}

// The sport of each trade the view has seen, so a render after one new trade
// names one market, not all of them again.
const sports = new WeakMap();
function sportOf(t) {
  let label = sports.get(t);
  if (label === undefined) {
    label = sportLabel(t.market_id);
    sports.set(t, label);
  }
  return label;
}

export function sportGroups(rows) {
  return groupBy(rows, sportOf).sort((a, b) => b.sum - a.sum);
}

export function bandGroups(rows) {
  return BANDS.map(([label, test]) => ({
    key: label,
    rows: rows.filter((r) => test(num(r.entry_price))),
  }))
    .map((g) => ({ ...g, sum: g.rows.reduce((a, r) => a + num(r.pnl), 0) }))
    .filter((g) => g.rows.length);
}

function card(key, title, inner, head = '') {
  return htmlPart(key, `<div class="card">${head || `<div class="card-title">${title}</div>`}${inner}</div>`);
}

export function renderDiagnosis(el) {
  const trades = Array.isArray(store.trades) ? store.trades : [];
  const rows = diagnosisRows(trades, range);
  if (drawnFrom(el, [range, rows])) return;
  const s = summarize(rows);
  const perTrade = rows.length ? s.net / rows.length : 0;
  const pills = RANGES.map(
    ([key, label]) =>
      `<button type="button" class="pill${range === key ? ' active' : ''}" data-drange="${key}">${label}</button>`,
  ).join('');
  const sports = sportGroups(rows);
  const bands = bandGroups(rows);

  patchChildren(el, [
    card(
      'summary',
      'Summary',
      '<div class="metric-row">' +
        `<div class="metric"><div class="metric-label">Win rate</div><div class="metric-value">${pct(s.winRate)}</div></div>` +
        `<div class="metric"><div class="metric-label">Net P&amp;L</div><div class="metric-value ${cls(s.net)}">${signedMoney(s.net)}</div></div>` +
        `<div class="metric"><div class="metric-label">Wins</div><div class="metric-value">${s.wins}</div></div>` +
        `<div class="metric"><div class="metric-label">Losses</div><div class="metric-value">${s.losses}</div></div>` +
        `<div class="metric"><div class="metric-label">Per trade</div><div class="metric-value ${cls(s.net)}">${signedMoney(perTrade)}</div></div>` +
        '</div>' +
        `<p class="verdict">${verdict(rows)}</p>`,
      `<div class="chart-head"><div class="card-title">Summary</div><div class="range-pills">${pills}</div></div>`,
    ),
    card('wins', 'Why trades win', breakdown(rows.filter((r) => num(r.pnl) > 0))),
    card('losses', 'Why trades lose', breakdown(rows.filter((r) => num(r.pnl) < 0))),
    card(
      'sports',
      'By sport',
      sports.length ? rateTable(sports, 'Sport', (k) => `<span class="tag">${escapeHtml(k)}</span>`) : NOTHING,
    ),
    card(
      'bands',
      'By win chance at entry',
      bands.length ? rateTable(bands, 'Win chance paid', (k) => escapeHtml(k)) : NOTHING,
    ),
  ]);
  markDrawn(el, [range, rows]);

  wirePills(el, 'drange', (value) => {
    range = value;
    renderDiagnosis(el);
  });
}
