// The window draws a character only when an installed font has it; without
// one it shows nothing in its place. Every character beyond ASCII in the
// page's files must be covered by a font that scripts/setup.sh installs, so a
// new glyph without a font fails here rather than in front of a user. A
// picture character (the picker's bookmark) needs a colour emoji font: a
// symbol font draws it as a faint outline.

/* global document, getComputedStyle -- the colour check's function runs inside the page */

import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { WEBUI, serve } from './fake_engine.mjs';
import { launch } from './browser.mjs';

const TEXT = new Set(['.html', '.js', '.css', '.md']);

function textFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return textFiles(p);
    return TEXT.has(path.extname(e.name)) ? [p] : [];
  });
}

const hasFont = (hex, pattern = '') => execFileSync('fc-list', [`:charset=${hex}${pattern}`, 'family'], { encoding: 'utf8' }).trim() !== '';

/** Each character beyond ASCII in the page's files, with the first file it is in. */
function pageCharacters() {
  const firstSeen = new Map();
  for (const file of textFiles(WEBUI)) {
    for (const ch of fs.readFileSync(file, 'utf8')) {
      // Controls and format marks (a byte-order mark, a joiner) are never drawn.
      if (ch.codePointAt(0) > 0x7f && !/\p{C}/u.test(ch) && !firstSeen.has(ch)) firstSeen.set(ch, path.relative(WEBUI, file));
    }
  }
  return firstSeen;
}

// Characters drawn as pictures unless a text style is asked for.
const PICTURE = /\p{Emoji_Presentation}/u;

test('every character beyond ASCII in the page has an installed font', () => {
  const firstSeen = pageCharacters();
  assert.ok(firstSeen.has('⚿') && firstSeen.has('→'), 'the page files were read');
  const missing = [...firstSeen]
    .map(([ch, file]) => ({ hex: ch.codePointAt(0).toString(16), ch, file }))
    .filter(({ hex }) => !hasFont(hex))
    .map(({ hex, ch, file }) => `U+${hex.toUpperCase()} ${ch} (${file})`);
  assert.deepEqual(missing, []);
});

test('every picture character in the page, the bookmark among them, has a colour font and draws in colour', async () => {
  const pictures = [...pageCharacters()].filter(([ch]) => PICTURE.test(ch));
  assert.ok(pictures.some(([ch]) => ch === '🔖'), 'the picker\'s bookmark is among them');
  const noColour = pictures.filter(([ch]) => !hasFont(ch.codePointAt(0).toString(16), ':color=True'));
  assert.deepEqual(noColour.map(([ch, file]) => `${ch} (${file})`), [], 'a colour font covers each');

  // Drawn in the page's own fonts and asked for in black: a colour emoji
  // keeps its colours, an outline from a symbol font comes out grey.
  const browser = await launch();
  const web = await serve({ '': WEBUI });
  try {
    const page = await browser.newPage();
    await page.goto(web.url + '/index.html');
    const coloured = await page.evaluate((chars) => {
      const font = getComputedStyle(document.body).fontFamily;
      return chars.map((ch) => {
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 48;
        const g = canvas.getContext('2d');
        g.font = `32px ${font}`;
        g.fillStyle = '#000';
        g.textBaseline = 'top';
        g.fillText(ch, 4, 4);
        const px = g.getImageData(0, 0, 48, 48).data;
        let count = 0;
        for (let i = 0; i < px.length; i += 4) {
          const [r, gr, b, a] = [px[i], px[i + 1], px[i + 2], px[i + 3]];
          if (a > 128 && Math.max(r, gr, b) - Math.min(r, gr, b) > 60) count++;
        }
        return [ch, count > 20];
      });
    }, pictures.map(([ch]) => ch));
    assert.deepEqual(coloured, pictures.map(([ch]) => [ch, true]));
  } finally {
    await browser.close();
    await web.close();
  }
});
