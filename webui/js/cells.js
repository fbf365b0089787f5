// Cells that more than one view draws: a position's marks, the side tag, the
// market cell, a statistic card and a row of choice pills. Markup only; text from the engine
// goes through escapeHtml.

import { escapeHtml, sportLabel, marketNameHtml, num } from './util.js';

/** A position's current price, market value and open P&L, with the engine's fallbacks. */
export function positionMarks(p) {
  return {
    now: p.current_price != null ? p.current_price : p.entry_price,
    value: p.market_value != null ? p.market_value : p.cost,
    pnl: num(p.unrealized_pnl),
  };
}

export function sideTag(side) {
  const yes = String(side ?? '').toUpperCase() === 'YES';
  return `<span class="tag ${yes ? 'yes' : 'no'}">${escapeHtml(side ?? '—')}</span>`;
}

/**
 * A row of pills, one per `[key, label]` of `choices` (labels are the page's
 * own text), the `chosen` one active; each carries its key as `data-<attr>`.
 */
export function pillRow(choices, chosen, attr) {
  return choices
    .map(
      ([key, label]) =>
        `<button type="button" class="pill${chosen === key ? ' active' : ''}" data-${attr}="${key}">${label}</button>`,
    )
    .join('');
}

export function marketCell(row) {
  return (
    `<td class="name" title="${escapeHtml(row.question)}">` +
    `${marketNameHtml(row, `<span class="tag">${escapeHtml(sportLabel(row.market_id))}</span>`)}</td>`
  );
}

/**
 * A statistic card: its label, its figure (markup) in the colour class
 * `valueCls` and, under it, the `sub` line when there is one. The figure's
 * length in characters sizes its type, so that it fits the card on one line
 * (see .stat-value).
 */
export function statCard(label, value, { sub = null, valueCls = '' } = {}) {
  const chars = value.replace(/&[^;]+;/g, '_').length;
  return (
    `<div class="stat"><div class="stat-label">${label}</div>` +
    `<div class="stat-value ${valueCls}" style="--chars:${chars}">${value}</div>` +
    (sub != null ? `<div class="stat-sub">${sub}</div>` : '') +
    '</div>'
  );
}
