// The window draws a character only when an installed font has it; without
// one it shows nothing in its place. Every character beyond ASCII in the
// page's files must be covered by a font that scripts/setup.sh installs, so a
// new glyph without a font fails here rather than in front of a user.

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { WEBUI } from './fake_engine.mjs';

const TEXT = new Set(['.html', '.js', '.css', '.md']);

function textFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return textFiles(p);
    return TEXT.has(path.extname(e.name)) ? [p] : [];
  });
}

const hasFont = (hex) => execFileSync('fc-list', [`:charset=${hex}`, 'family'], { encoding: 'utf8' }).trim() !== '';

test('every character beyond ASCII in the page has an installed font', () => {
  const firstSeen = new Map();
  for (const file of textFiles(WEBUI)) {
    for (const ch of fs.readFileSync(file, 'utf8')) {
      // Controls and format marks (a byte-order mark, a joiner) are never drawn.
      if (ch.codePointAt(0) > 0x7f && !/\p{C}/u.test(ch) && !firstSeen.has(ch)) firstSeen.set(ch, path.relative(WEBUI, file));
    }
  }
  assert.ok(firstSeen.has('⚿') && firstSeen.has('→'), 'the page files were read');
  const missing = [...firstSeen]
    .map(([ch, file]) => ({ hex: ch.codePointAt(0).toString(16), ch, file }))
    .filter(({ hex }) => !hasFont(hex))
    .map(({ hex, ch, file }) => `U+${hex.toUpperCase()} ${ch} (${file})`);
  assert.deepEqual(missing, []);
});
