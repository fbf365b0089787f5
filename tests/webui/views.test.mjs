// The monitoring views' arithmetic, imported straight into node: diagnosis
// verdict and groupings, trade filters, position totals, log colouring and
// the chart's geometry and hover value.

import './node_storage.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const diag = await import('../../webui/js/views/diagnosis.js');
const { filterTrades } = await import('../../webui/js/views/trades.js');
const { positionTotals, isStale, harvestTitle } = await import('../../webui/js/views/positions.js');
const { partialHarvestMessage } = await import('../../webui/js/state.js');
const { colorize, shownLines } = await import('../../webui/js/views/logs.js');
const { valueAt, chartGeometry } = await import('../../webui/js/chart.js');

const now = 1_800_000_000;
const tr = (reason, pnl, extra = {}) => ({ market_id: 'KXATPMATCH-1', close_reason: reason, pnl, closed_ts: now - 100, ...extra });

test('the verdict names the biggest drag, with ties to the first group', () => {
  const rows = [tr('TP', 5), tr('SL', -7), tr('SETTLE_LOSS', -3), tr('SL', -5), tr('TP', 2)];
  assert.equal(
    diag.verdict(rows),
    'Winning 40.0% of decided trades, net -$8.00. The biggest drag is <b>stop loss</b> — 2 trades for -$12.00, 80% of all losses.',
  );
  assert.equal(diag.breakdownGroups(rows.filter((r) => r.pnl < 0))[0].key, 'SL');
  const tie = [tr('AGE', -4), tr('SL', -4)];
  assert.match(diag.verdict(tie), /<b>held too long<\/b> — 1 trade for -\$4\.00, 50% of all losses/);
  assert.equal(diag.verdict([tr('TP', 3), tr('SETTLE_WIN', 1), tr('MANUAL', 0)]), 'Every closed trade in this range was a winner, for +$4.00.');
  assert.equal(diag.verdict([]), 'No closed trades in this range yet.');
  assert.match(diag.verdict([tr(undefined, -1)]), /<b>unknown<\/b>/);
});

test('diagnosis rows, ranges, sport and band groups', () => {
  const trades = [tr('TP', 1, { closed_ts: now - 90000 }), tr('SL', -1), { pnl: 4, closed_ts: null }, tr('TP', 2, { market_id: 'KXNBAGAME-1' })];
  assert.equal(diag.diagnosisRows(trades, 'all', now).length, 3);
  assert.equal(diag.diagnosisRows(trades, '1d', now).length, 2);
  assert.equal(diag.diagnosisRows(trades, '1d', now + 86400).length, 0);
  const sports = diag.sportGroups(diag.diagnosisRows(trades, 'all', now));
  assert.deepEqual(sports.map((g) => [g.key, g.rows.length, g.sum]), [['NBA', 1, 2], ['TENNIS', 2, 0]]);
  const bands = diag.bandGroups([
    tr('TP', 1, { entry_price: 0.85 }), tr('TP', 1, { entry_price: 0.95 }), tr('SL', -1, { entry_price: undefined }),
    tr('TP', 1, { entry_price: 0.8499 }), tr('TP', 1, { entry_price: 0.9 }),
  ]);
  assert.deepEqual(bands.map((b) => [b.key, b.rows.length]), [['Under 80%', 1], ['80–85%', 1], ['85–90%', 1], ['90–95%', 1], ['95%+', 1]]);
  assert.deepEqual(diag.bandGroups([tr('TP', 1, { entry_price: 0.97 })]).map((b) => b.key), ['95%+']);
  assert.deepEqual(diag.summarize([tr('TP', 0)]), { wins: 0, losses: 0, net: 0, decided: 0, winRate: 0 });
});

test('trade filters, position totals and the harvest texts', () => {
  const trades = [tr('TP', 2), tr('SL', -1), tr('MANUAL', 0), tr('SL', 0.5), tr('SLX', -1), { close_reason: 'AGE' }];
  assert.equal(filterTrades(trades, 'all').length, 6);
  assert.equal(filterTrades(trades, 'wins').length, 2);
  assert.equal(filterTrades(trades, 'losses').length, 2);
  assert.deepEqual(filterTrades(trades, 'sl').map((t) => t.pnl), [-1, 0.5]);

  assert.deepEqual(positionTotals([]), { count: 0, cost: 0, value: 0, pnl: 0 });
  assert.deepEqual(positionTotals([{ cost: 10, market_value: 12, unrealized_pnl: 2 }, { cost: 5 }, {}]), { count: 3, cost: 15, value: 17, pnl: 2 });
  assert.equal(isStale({ price_age_seconds: 121 }), true);
  assert.equal(isStale({ price_age_seconds: 120 }), false);
  assert.equal(isStale({}), false);
  assert.equal(harvestTitle(1), 'Sell all 1 open position?');
  assert.equal(harvestTitle(5), 'Sell all 5 open positions?');
  assert.equal(partialHarvestMessage({ closed_count: 3, failed_count: 2 }), "3 sold — 2 couldn't sell right now (thin book) and are still held.");
});

test('log colouring and filtering', () => {
  const cases = [
    ['2026 ERROR: order failed', 'neg'], ['Traceback (most recent call last):', 'neg'], ['order FAILED', 'neg'],
    ['errors=0', ''], ['WARNING: thin book', 'amber'], ['[warn] x', 'amber'], ['[signal] KX', 'accent'],
    ['FIRE at 0.86', 'accent'], ['buy 10 @ 0.9', 'accent'], ['SETTLE_WIN +4', 'pos'], ['exit TP hit', 'pos'],
    ['exit tp hit', ''], ['plain line', ''],
  ];
  for (const [line, want] of cases) assert.equal(colorize(line), want, line);
  const lines = ['BUY one', 'sell two', 'buyer three', 'nothing'];
  assert.deepEqual(shownLines(lines, ' buy '), ['BUY one', 'buyer three']);
  assert.deepEqual(shownLines(lines, ''), lines);
  assert.deepEqual(shownLines(undefined, 'x'), []);
});

test('chart geometry and the hover value', () => {
  const zeros = [{ t: 0, v: 0 }, { t: 10, v: 0 }];
  const g = chartGeometry(zeros, 720, 230);
  assert.ok(Math.abs(g.y0 + 1.2) < 1e-9 && Math.abs(g.y1 - 1.2) < 1e-9);
  assert.equal(g.y(0), 12 + 0.5 * (230 - 30));
  assert.equal(g.x(0), 8);
  assert.equal(g.x(10), 8 + 704);
  assert.equal(chartGeometry(zeros, 5, 5).iw, 10);

  const pts = [{ t: 0, v: 0 }, { t: 10, v: 1 }, { t: 10, v: 3 }, { t: 10, v: 2 }, { t: 20, v: 4 }];
  assert.equal(valueAt(pts, -5), 0);
  assert.equal(valueAt(pts, 5), 0.5);
  assert.equal(valueAt(pts, 10), 1, 'the first point at a shared time');
  assert.equal(valueAt(pts, 15), 3);
  assert.equal(valueAt(pts, 25), 4);
  const neg = chartGeometry([{ t: 0, v: 0 }, { t: 1, v: -10 }], 100, 100);
  assert.ok(neg.y0 < -10 && neg.y1 > 0);
});
