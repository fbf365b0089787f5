// The Positions view: the open positions marked to market, with totals; from
// here the user closes one position or harvests everything. Renders from the
// store, in place: a row changes only when its position did, and only in the
// cells that changed. The module keeps nothing between renders; its section
// carries the row bookkeeping of patch.js and the mark that its clicks are
// wired.

import { store } from '../state.js';
import { money, signedMoney, pct, cls, ago, escapeHtml, wireClicks, num } from '../util.js';
import { confirmModal } from '../modal.js';
import { sideTag, marketCell, positionMarks, statCard } from '../cells.js';
import { positionKey } from '../records.js';
import { patchChildren, htmlPart, tablePart } from '../patch.js';

const STALE_AFTER = 120;
// A fresh table builds the rows a screen shows at once, the rest in the next task.
const FIRST_ROWS = 20;

export const isStale = (p) => p.price_age_seconds != null && Number(p.price_age_seconds) > STALE_AFTER;

export function positionTotals(positions) {
  let cost = 0;
  let value = 0;
  let pnl = 0;
  for (const p of positions) {
    cost += num(p.cost);
    value += p.market_value != null ? num(p.market_value) : num(p.cost);
    pnl += num(p.unrealized_pnl);
  }
  return { count: positions.length, cost, value, pnl };
}

const stat = (label, value, valueCls = '') => statCard(label, value, { valueCls });

function cells(p) {
  const { now, value, pnl } = positionMarks(p);
  return [
    marketCell(p),
    `<td>${sideTag(p.side)}</td>`,
    `<td class="num">${pct(p.entry_price, 0)}</td>`,
    `<td class="num ${isStale(p) ? 'muted' : 'accent'}">${pct(now, 0)}</td>`,
    `<td class="num">${escapeHtml(p.shares ?? '—')}</td>`,
    `<td class="num">${money(p.cost)}</td>`,
    `<td class="num">${money(value)}</td>`,
    `<td class="num ${cls(pnl)}">${signedMoney(pnl)}</td>`,
    `<td class="num muted">${ago(p.age_seconds)}</td>`,
    `<td class="num"><button type="button" class="btn btn-ghost btn-sm" data-close="${escapeHtml(p.market_id)}">Close</button></td>`,
  ];
}

const TABLE =
  '<div class="tbl-wrap"><table class="tbl"><thead><tr><th>Market</th><th>Side</th><th class="num">Entry</th>' +
  '<th class="num">Now</th><th class="num">Size</th><th class="num">Cost</th><th class="num">Value</th>' +
  '<th class="num">P&amp;L</th><th class="num">Held</th><th></th></tr></thead><tbody></tbody></table></div>';

export function harvestTitle(count) {
  return `Sell all ${count} open position${count === 1 ? '' : 's'}?`;
}

export function renderPositions(el) {
  const positions = Array.isArray(store.positions) ? store.positions : [];
  const t = positionTotals(positions);
  const any = positions.length > 0;
  const title =
    '<div class="card-title with-action"><span>Open positions</span>' +
    (any ? '<button type="button" id="pos-harvest" class="btn btn-green btn-sm">Harvest (sell all)</button>' : '') +
    '</div>';
  const parts = [
    htmlPart(
      'stats',
      '<div class="stat-grid">' +
        stat('Open', String(t.count)) +
        stat('Cost basis', money(t.cost)) +
        stat('Market value', money(t.value)) +
        stat('Unrealized P&amp;L', signedMoney(t.pnl), cls(t.pnl)) +
        '</div>',
    ),
    {
      key: 'card',
      sig: 'card',
      html: () => '<div class="card"></div>',
      inner: (card) =>
        patchChildren(card, [
          htmlPart('title', title),
          any
            ? tablePart('table', TABLE, positions, positionKey, cells, { rows: FIRST_ROWS })
            : htmlPart('none', '<div class="empty">Nothing open right now.</div>'),
        ]),
    },
  ];
  if (any) {
    parts.push(
      htmlPart(
        'note',
        '<p class="ctl-help">Selling early gives up the last few cents versus letting a position settle, and a thin book ' +
          "may refuse to fill — anything that can't sell stays held and keeps being managed.</p>",
      ),
    );
  }
  patchChildren(el, parts);

  wireClicks(el, (e) => {
    const close = e.target.closest('[data-close]');
    if (close && el.contains(close)) closeOne(close);
    else if (e.target.closest('#pos-harvest')) harvest(VIEW_HARVEST_BODY);
  });
}

async function closeOne(button) {
  const ok = await confirmModal({
    title: 'Close this position?',
    body: "Sells it at the current market price. If the book is too thin the order won't fill and the position stays held.",
    okLabel: 'Sell now',
  });
  if (!ok) return;
  button.disabled = true;
  try {
    await store.closePosition(button.dataset.close);
  } catch {
    // the banner shows the store's error
  } finally {
    // The close's refresh has run by now. Rows are patched in place, so a
    // position the engine still lists keeps this very button: it must not
    // stay dead.
    button.disabled = false;
  }
}

// The two buttons ask the same question; the sidebar's, seen from any view,
// says less about what follows.
const VIEW_HARVEST_BODY =
  'Pauses new entries and sells everything at the current market price so the cash can be withdrawn. Open ' +
  "positions that are too thin to sell stay held. Resume trading when you're ready.";
const SIDEBAR_HARVEST_BODY =
  'Pauses new entries and sells everything at the current market price so the cash can be withdrawn. ' +
  'Anything too thin to sell stays held.';

/** The harvest dialog of the sidebar's "Harvest (sell all)", which the chrome wires. */
export const harvestAll = () => harvest(SIDEBAR_HARVEST_BODY);

async function harvest(body) {
  const ok = await confirmModal({ title: harvestTitle(store.positions.length), body, okLabel: 'Sell all & pause' });
  if (!ok) return;
  try {
    await store.harvest();
  } catch {
    // the banner shows the store's error
  }
}
