// Cells that more than one view draws: a position's marks, the side tag, the
// market cell and a row of choice pills. Markup only; text from the engine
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
