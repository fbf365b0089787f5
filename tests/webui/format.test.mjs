// The formatters, market naming and the amount rule: pure functions, imported straight into node.

import test from 'node:test';
import assert from 'node:assert/strict';
import {
  money, signedMoney, pct, cls, ago, shortDate, escapeHtml, sportLabel, matchupLabel, shortTicker,
  backedName, marketNameHtml, reasonLabel, num, errorText, reasonText,
} from '../../webui/js/util.js';
import { ApiError } from '../../webui/js/api.js';

test('money, signed money, percent and colour class', () => {
  const cases = [
    [money(-3.5), '-$3.50'], [money(12345.6), '$12345.60'], [money(undefined), '$0.00'], [money(null), '$0.00'],
    [money('abc'), '$0.00'], [money(2, 0), '$2'], [money(-0), '$0.00'],
    [signedMoney(0), '+$0.00'], [signedMoney(-0.004), '-$0.00'], [signedMoney(undefined), '+$0.00'], [signedMoney(5.129), '+$5.13'],
    [pct(0.853), '85.3%'], [pct(0.853, 0), '85%'], [pct(null), '0.0%'],
    [cls(2), 'pos'], [cls(-0.01), 'neg'], [cls(0), 'muted'], [cls(undefined), 'muted'], [cls(NaN), 'muted'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('num reads an engine field as a finite number, 0 otherwise', () => {
  const cases = [[2.5, 2.5], ['3', 3], [-1, -1], [null, 0], [undefined, 0], ['x', 0], [NaN, 0], ['Infinity', 0], [Infinity, 0]];
  for (const [v, want] of cases) assert.equal(num(v), want, `num(${v})`);
});

test('a failure reads as its message, else as itself; the reason puts an engine detail first', () => {
  const api = new ApiError(422, 'Key rejected');
  // [failure, errorText, reasonText]
  const cases = [
    [new Error('Engine did not start'), 'Engine did not start', 'Engine did not start'],
    [new Error(''), 'Error', 'Error'],
    ['the shell said no', 'the shell said no', 'the shell said no'],
    [{ message: 'from a record' }, 'from a record', 'from a record'],
    [api, 'HTTP 422 — Key rejected', 'Key rejected'],
    [new ApiError(0, 'Cannot reach bot'), 'Cannot reach bot', 'Cannot reach bot'],
    [Object.assign(new Error('HTTP 500 — '), { detail: '' }), 'HTTP 500 — ', 'HTTP 500 — '],
  ];
  for (const [e, text, reason] of cases) {
    assert.equal(errorText(e), text, `errorText(${e})`);
    assert.equal(reasonText(e), reason, `reasonText(${e})`);
  }
});

test('ago rounds halves up and never goes below zero', () => {
  const cases = [
    [59.4, '59s'], [59.5, '1m'], [0, '0s'], [-5, '0s'], [3599, '59m'], [3600, '1h 0m'],
    [7260, '2h 1m'], [90061, '1d 1h'], [undefined, '—'], [null, '—'], ['x', '—'],
  ];
  for (const [s, want] of cases) assert.equal(ago(s), want, `ago(${s})`);
});

test('shortDate gives month, day, hour and two-digit minute without year or seconds', () => {
  const ts = Date.UTC(2026, 7, 8, 15, 7, 42) / 1000;
  const text = shortDate(ts);
  assert.match(text, /Aug/);
  assert.match(text, /:07/);
  assert.doesNotMatch(text, /2026|:42/);
  assert.equal(shortDate(null), '—');
  assert.equal(shortDate(undefined), '—');
});

test('escapeHtml escapes the five characters and tolerates a missing value', () => {
  assert.equal(escapeHtml(`<a href="x">Tom's & Jerry</a>`), '&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(0), '0');
});

test('sportLabel: the ordered rules, the parlay hints and the fallbacks', () => {
  const cases = [
    ['KXWNBAGAME-25AUG08', 'WNBA'], ['KXNBAGAME-X', 'NBA'], ['KXBBSERIEAGAME-X', 'BASKETBALL'],
    ['KXSERIEAGAME-X', 'SOCCER'], ['KXTABLETENNISMATCH-X', 'TABLE TENNIS'], ['KXATPMATCH-X', 'TENNIS'],
    ['KXMVESPORTSMULTIGAME-X', 'MULTI'], ['KXPARLAY-1', 'MULTI'], ['KXAFLGAME-X', 'AFL'], ['KXGAME-X', 'OTHER'],
    ['kxnhlgame-x', 'NHL'], ['KXUFCFIGHT-X', 'UFC'], ['KXF1RACE-X', 'MOTORSPORT'], ['KXCS2MAP-X', 'ESPORTS'],
    ['KXKHLFIGHT', 'KHL'], ['KXKXNBA', 'NBA'], ['', '—'], [undefined, '—'], [null, '—'],
  ];
  for (const [id, want] of cases) assert.equal(sportLabel(id), want, `sportLabel(${id})`);
});

test('matchupLabel and shortTicker name the contest or fall back to the ticker', () => {
  const cases = [
    ['Will Carlos Alcaraz win the Alcaraz vs Sinner: Round of 16?', 'KXATPMATCH-1-ALC', 'Alcaraz vs Sinner'],
    ['Colorado vs Milwaukee Winner?', 'KXMLBGAME-1', 'Colorado vs Milwaukee'],
    ['Who wins? — Boston at New York', 'KXNBAGAME-2', 'Boston at New York'],
    ['Game 6: Oilers at Panthers Winner?', 'KXNHLGAME-3', 'Oilers at Panthers'],
    ['Will Norway play Switzerland in the final?', 'KXWCGAME-4', '4'],
    ['Will it rain tomorrow?', 'KXRAIN-25AUG08-T70', '25AUG08-T70'],
    ['Arsenal VS. Chelsea professional match', 'KXEPLGAME-5', 'Arsenal VS. Chelsea'],
    ['Will Lee win the Lee vs Kim match by a set score of 3-1?', 'KXTT-6', 'Lee vs Kim'],
    ['No contest here', 'NODASH', 'NODASH'],
    [undefined, undefined, '—'],
  ];
  for (const [q, id, want] of cases) assert.equal(matchupLabel(q, id), want, `matchupLabel(${q})`);
  assert.equal(shortTicker('KXATPMATCH-25AUG08-SIN'), '25AUG08-SIN');
  assert.equal(shortTicker('NODASH'), 'NODASH');
  assert.equal(shortTicker(''), '—');
});

test('backedName: subject, trailing part and ticker code, decided only by exactly one half', () => {
  const q = 'Will Jannik Sinner win the Sinner vs Alcaraz: Final?';
  const cases = [
    [q, 'KX-1-SIN', 'YES', 'Sinner'],
    [q, 'KX-1-SIN', 'NO', 'Alcaraz'],
    [q, 'KX-1-SIN', 'yes', 'Sinner'],
    ['Total games over 22.5? — Sinner vs Alcaraz', 'KX-1-SIN', 'YES', ''],
    ['Sinner vs Alcaraz O/U 3.5 sets', 'KX-1-SIN', 'YES', ''],
    ['Will Sinner win by a set score of 3-0? — Sinner vs Alcaraz', 'KX-1', 'YES', ''],
    // both halves share "united" with the subject: the trailing part decides
    ['Will United win the Leeds United vs Newcastle United match? — Newcastle', 'KX-1', 'YES', 'Newcastle United'],
    ['Will United win the Leeds United vs Newcastle United match? — Newcastle', 'KX-1', 'NO', 'Leeds United'],
    // neither the subject nor the trailing part decides: undecided
    ['Will United win the Leeds United vs Newcastle United match?', 'KX-1', 'YES', ''],
    // nothing in the question names a side: the ticker's code does
    ['Colorado vs Milwaukee Winner?', 'KXMLBGAME-25AUG08COLMIL-COL', 'YES', 'Colorado'],
    ['Colorado vs Milwaukee Winner?', 'KXMLBGAME-25AUG08COLMIL-COL', 'NO', 'Milwaukee'],
    ['Colorado vs Milwaukee Winner?', 'KXMLBGAME-25AUG08COLMIL-XY', 'YES', ''],
    ['Will it rain?', 'KX-1', 'YES', ''],
    [undefined, undefined, undefined, ''],
  ];
  for (const [qq, id, side, want] of cases) assert.equal(backedName(qq, id, side), want, `backedName(${qq}, ${side})`);
});

test('marketNameHtml escapes the contest and the backed name', () => {
  const html = marketNameHtml({ question: '<b>Cats</b> vs Dogs & "Co" Winner?', market_id: 'KX-1-CAT', side: 'YES' });
  assert.equal(
    html,
    '<span class="market"><span class="contest">&lt;b&gt;Cats&lt;/b&gt; vs Dogs &amp; &quot;Co&quot;</span> ' +
      '<span class="muted backed">· on &lt;b&gt;Cats&lt;/b&gt;</span></span>',
  );
  // A lead (the sport tag) comes first in the same row; without a backed side the contest stands alone.
  assert.equal(
    marketNameHtml({ question: 'Cats vs Dogs: over 2.5 goals?', market_id: 'KX-1-CAT', side: 'YES' }, '<span class="tag">X</span>'),
    '<span class="market"><span class="tag">X</span> <span class="contest">Cats vs Dogs</span></span>',
  );
  assert.equal(marketNameHtml({}), '<span class="market"><span class="contest">—</span></span>');
  assert.equal(marketNameHtml(null), '<span class="market"><span class="contest">—</span></span>');
});

test('reasonLabel', () => {
  assert.equal(reasonLabel('SETTLE_VOID'), 'Voided');
  assert.equal(reasonLabel('TP'), 'Take profit');
  assert.equal(reasonLabel('WEIRD'), 'WEIRD');
  assert.equal(reasonLabel(''), 'Unknown');
  assert.equal(reasonLabel(undefined), 'Unknown');
  assert.equal(reasonLabel('toString'), 'toString');
});

test('the amount rule keeps whole cents, halves up as the text reads, from $0.01 to the maximum', async () => {
  const { readAmount } = await import('../../webui/js/amount.js');
  const rule = { what: 'an amount', max: 1e9 };
  const taken = [
    ['0.005', 0.01], ['0.01', 0.01], ['1.005', 1.01], ['2.675', 2.68], [' 50 ', 50], ['1e3', 1000], ['+7', 7], ['.5', 0.5],
    ['1000000000', 1e9], ['1000000000.004', 1e9],
  ];
  for (const [text, amount] of taken) assert.deepEqual(readAmount(text, rule), { amount, error: null }, text);
  const refused = [
    ['0', 'Enter an amount above zero first.'], ['-5', 'Enter an amount above zero first.'], ['', 'Enter an amount above zero first.'],
    ['1e-400', 'Enter an amount above zero first.'], ['0.001', 'Enter an amount of at least $0.01.'],
    ['0.004', 'Enter an amount of at least $0.01.'], ['0.0049999', 'Enter an amount of at least $0.01.'],
    ['abc', 'Enter an amount as a number of dollars, such as 50.'], ['5abc', 'Enter an amount as a number of dollars, such as 50.'],
    ['0x10', 'Enter an amount as a number of dollars, such as 50.'], ['Infinity', 'Enter an amount as a number of dollars, such as 50.'],
    ['1000000000.005', 'Enter an amount of at most $1,000,000,000.'], ['1000000000.01', 'Enter an amount of at most $1,000,000,000.'],
    ['1e400', 'Enter an amount of at most $1,000,000,000.'],
  ];
  for (const [text, error] of refused) assert.deepEqual(readAmount(text, rule), { amount: null, error }, text);
  // A number box's bad input reads as an empty value; the box says so apart.
  assert.equal(readAmount('', { ...rule, unreadable: true }).error, 'Enter an amount as a number of dollars, such as 50.');
});
