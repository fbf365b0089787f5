// The page's cleaning of an engine's and a server's text, held to the one
// table the window's native cleaning is built from: the same rows, and every
// code point treated as its row says.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DISPLAY_TABLE, displayText, displayValue } from '../../webui/js/display_text.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TABLE_FILE = path.resolve(HERE, '../../platform/display_text_table.inc');
// The window's test reads the same cases (tests/platform/display_text_test.cc).
const IN_PLACE_CASES = path.resolve(HERE, '../platform/display_text_in_place.json');

function nativeTable() {
  const rows = [];
  for (const line of fs.readFileSync(TABLE_FILE, 'utf8').split('\n')) {
    if (line.startsWith('//') || !line.trim()) continue;
    const m = line.match(/^\{0x([0-9A-F]+), 0x([0-9A-F]+), Action::k(Remove|Blank|InPlace)\},/);
    assert.ok(m, `a row of ${TABLE_FILE}: ${line}`);
    rows.push([parseInt(m[1], 16), parseInt(m[2], 16), m[3].toLowerCase()]);
  }
  return rows;
}

test('the page removes and blanks what the window does, row for row', () => {
  const rows = nativeTable();
  assert.ok(rows.length > 10, 'the table file has its rows');
  assert.deepEqual(DISPLAY_TABLE, rows);
});

test('every code point as the table says (one kept only in place has none on its own)', () => {
  const rows = nativeTable();
  const wrong = [];
  for (let c = 0; c <= 0x10ffff; c++) {
    if (c >= 0xd800 && c <= 0xdfff) continue; // halves of a pair, below
    const row = rows.find(([first, last]) => c >= first && c <= last);
    const ch = String.fromCodePoint(c);
    const expected = row ? (row[2] === 'blank' ? ' ' : '') : ch;
    if (displayText(ch) !== expected && wrong.push(c.toString(16)) >= 10) break;
  }
  assert.deepEqual(wrong, []);
});

test('sentences and logs, as the window cleans them', () => {
  // [what, in, one line, a log]
  const cases = [
    ['plain text', 'The file is a link.', 'The file is a link.', 'The file is a link.'],
    ['right-to-left override', 'token \u202Egnp.exe', 'token gnp.exe', 'token gnp.exe'],
    ['tag characters hide a text in plain sight', 'ok\u{E0001}\u{E0041}\u{E0042}\u{E007F} done', 'ok done', 'ok done'],
    ['soft hyphen, grapheme joiner, deprecated format characters', 'pay\u00ADee a\u034Fb c\u206Ad\u206Fe', 'payee ab cde', 'payee ab cde'],
    ['C1 controls', 'a\u0085b\u009B2Jc', 'a b 2Jc', 'a b 2Jc'],
    ['C0 controls and delete', 'a\u0001b\u001B[2Jc\u007Fd\u0000e', 'a b [2Jc d e', 'a b [2Jc d e'],
    ['line feeds, tabs and carriage returns', 'one\r\ntwo\tthree\rfour\n', 'one  two three four ', 'one\ntwo\tthree four\n'],
    ['a removed character between a carriage return and its line feed', 'a\r\u200B\nb', 'a  b', 'a \nb'],
    ['a lone surrogate is no character', 'bad \uD800 and \uDC00 end', 'bad \uFFFD and \uFFFD end', 'bad \uFFFD and \uFFFD end'],
    ['other scripts, symbols and emoji stay', 'Preis: 5 € — 東京 — עברית — 👍', 'Preis: 5 € — 東京 — עברית — 👍', 'Preis: 5 € — 東京 — עברית — 👍'],
    ['nothing', '', '', ''],
  ];
  for (const [what, input, oneLine, log] of cases) {
    assert.equal(displayText(input), oneLine, what);
    assert.equal(displayText(input, { keepBreaks: true }), log, what);
  }
  assert.equal(displayText(null), '');
  assert.equal(displayText(undefined), '');
  assert.equal(displayText(12), '12');
});

test('joiners, selectors and tags where they belong and where they do not, as the window keeps them', () => {
  const cases = JSON.parse(fs.readFileSync(IN_PLACE_CASES, 'utf8'));
  assert.ok(cases.length > 10, 'the cases file has its cases');
  for (const [what, input, shown] of cases) {
    assert.equal(displayText(input), shown, what);
    assert.equal(displayText(input, { keepBreaks: true }), shown, what);
  }
});

test('an answer: every text in it, member names too', () => {
  const answer = JSON.parse(
    '{"question":"Will \\u202eA win?","n":1.5,"ok":true,"none":null,"tags":["x\\u00ad","y"],' +
      '"by\\u200bsport":{"NBA\\u2066":"a\\tb"},"__proto__":"kept"}',
  );
  const shown = displayValue(answer);
  assert.deepEqual(Object.keys(shown), ['question', 'n', 'ok', 'none', 'tags', 'bysport', '__proto__']);
  assert.equal(shown.question, 'Will A win?');
  assert.deepEqual([shown.n, shown.ok, shown.none], [1.5, true, null]);
  assert.deepEqual(shown.tags, ['x', 'y']);
  assert.deepEqual(shown.bysport, { NBA: 'a b' });
  assert.equal(Object.getPrototypeOf(shown), Object.prototype, 'a member named __proto__ stays a member');
  assert.equal(displayValue({ l: 'a\tb' }, { keepBreaks: true }).l, 'a\tb');
});
