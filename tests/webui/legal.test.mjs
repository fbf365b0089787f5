// The legal documents' Markdown renderer, imported straight into node: the
// block rules, the inline marks, escaping, and the shipped documents.

import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { WAIT_LIMIT } from '../wait.mjs';

const { renderMarkdown, DOCS, MUST_ACCEPT } = await import('../../webui/js/legal.js');
const LEGAL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../webui/legal');

test('the block rules, one case each', () => {
  const cases = [
    ['# Title', '<h1>Title</h1>'],
    ['###### Six', '<h6>Six</h6>'],
    ['#Title', '<p>#Title</p>'],
    ['####### Seven', '<p>####### Seven</p>'],
    ['one\ntwo', '<p>one two</p>'],
    ['one\n\ntwo', '<p>one</p>\n<p>two</p>'],
    ['---', '<hr>'],
    ['  ***  ', '<hr>'],
    ['> quoted\n> again', '<blockquote>quoted</blockquote>\n<blockquote>again</blockquote>'],
    ['| a | b |\n|---|:--:|\n| 1 | 2 |\n| 3 | 4 |',
      '<div class="doc-table"><table><tbody>\n<tr><td>a</td><td>b</td></tr>\n<tr><td>1</td><td>2</td></tr>\n' +
      '<tr><td>3</td><td>4</td></tr>\n</tbody></table></div>'],
    ['| a |\ntext', '<div class="doc-table"><table><tbody>\n<tr><td>a</td></tr>\n</tbody></table></div>\n<p>text</p>'],
    ['- one\n* two', '<ul>\n<li>one</li>\n<li>two</li>\n</ul>'],
    ['3. one\n7. two', '<ol>\n<li>one</li>\n<li>two</li>\n</ol>'],
    ['- one\n1. two', '<ul>\n<li>one</li>\n</ul>\n<ol>\n<li>two</li>\n</ol>'],
    ['- item\nafter', '<ul>\n<li>item</li>\n</ul>\n<p>after</p>'],
    ['intro\n- item', '<p>intro</p>\n<ul>\n<li>item</li>\n</ul>'],
    ['(a) You may\ncontinue here.\n(b) Next', '<p class="clause">(a) You may continue here.</p>\n<p class="clause">(b) Next</p>'],
    ['(a) clause\n\nplain', '<p class="clause">(a) clause</p>\n<p>plain</p>'],
  ];
  for (const [source, html] of cases) assert.equal(renderMarkdown(source), html, JSON.stringify(source));
});

test('inline marks, in order, over escaped text', () => {
  const cases = [
    ['`code` and **strong** and *em*', '<p><code>code</code> and <strong>strong</strong> and <em>em</em></p>'],
    ['*start* x', '<p><em>start</em> x</p>'],
    ['`a **b** c`', '<p><code>a <strong>b</strong> c</code></p>'],
    ['see [our site](https://example.test/x) now', '<p>see our site now</p>'],
    ['[click](javascript:alert(1))', '<p>click)</p>'],
    ['[[a](b) [c] [d](e', '<p>[a [c] [d](e</p>'],
    ['[a] [b](c)[d](e)', '<p>[a] bd</p>'],
    ['a < b & "c" \'d\'', '<p>a &lt; b &amp; &quot;c&quot; &#39;d&#39;</p>'],
    ['<b>bold</b>', '<p>&lt;b&gt;bold&lt;/b&gt;</p>'],
  ];
  for (const [source, html] of cases) assert.equal(renderMarkdown(source), html, JSON.stringify(source));
});

test('hostile markup stays text: no tag, attribute or link target of the source survives', () => {
  const hostile = [
    '<script>alert(1)</script>',
    '<img src=x onerror="alert(1)">',
    '# <svg onload=alert(1)>',
    '- <a href="javascript:alert(1)">x</a>',
    '| <iframe src="javascript:alert(1)"> | `<script>` |',
    '[x](javascript:alert(1)) [y]("><script>alert(1)</script>)',
    '**<style>*{}</style>**',
  ].join('\n');
  const html = renderMarkdown(hostile);
  const tags = [...html.matchAll(/<\/?([a-z0-9]+)([^>]*)>/gi)];
  for (const [, name, attrs] of tags) {
    assert.ok(['h1', 'ul', 'li', 'p', 'div', 'table', 'tbody', 'tr', 'td', 'code', 'strong', 'em'].includes(name), name);
    assert.ok(attrs === '' || attrs === ' class="doc-table"', attrs);
  }
});

test('carriage-return line ends render exactly like line feeds; the shipped documents use them', () => {
  const source = '# T\n\n(a) one\ntwo\n\n| x | y |\n|---|---|\n| 1 | 2 |\n- a\n- b\n';
  assert.equal(renderMarkdown(source.replace(/\n/g, '\r\n')), renderMarkdown(source));
  assert.deepEqual(Object.keys(DOCS), ['EULA.md', 'RISK.md', 'REFUNDS.md', 'PRIVACY.md']);
  assert.deepEqual(MUST_ACCEPT, ['RISK.md', 'EULA.md']);
  for (const name of Object.keys(DOCS)) {
    const text = fs.readFileSync(path.join(LEGAL, name), 'utf8');
    assert.equal(text.split('\r\n').length, text.split('\n').length, `${name}: every line ends in CR LF`);
    assert.match(text, /Version 2026-09-06/, name);
    const html = renderMarkdown(text);
    assert.match(html, /^<h1>/, name);
    assert.doesNotMatch(html.replace(/&#39;/g, "'"), /[\r#]|\*\*|&lt;/, `${name} renders without leftovers`);
  }
  const privacy = renderMarkdown(fs.readFileSync(path.join(LEGAL, 'PRIVACY.md'), 'utf8'));
  assert.equal(privacy.match(/<table>/g).length, 2);
  assert.equal(privacy.match(/<code>/g).length, 1);
  assert.match(renderMarkdown(fs.readFileSync(path.join(LEGAL, 'EULA.md'), 'utf8')), /<p class="clause">\(a\)/);
});

// Renders the source in a worker, best of three, and answers the processor
// milliseconds it took (while the test's own thread only waits), which a
// loaded machine disturbs far less than the time on the clock; Infinity
// when the worker is still rendering `limitMs` after it began (a render
// whose time grows with the square would otherwise hold the test for long).
function renderTime(make, size, limitMs) {
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
    import(workerData.module).then(({ renderMarkdown }) => {
      const source = new Function('n', 'return (' + workerData.make + ')(n)')(workerData.size);
      parentPort.postMessage('ready');
      let best = Infinity;
      for (let i = 0; i < 3; i++) {
        const start = process.cpuUsage();
        renderMarkdown(source);
        const used = process.cpuUsage(start);
        best = Math.min(best, (used.user + used.system) / 1000);
      }
      parentPort.postMessage(best);
    });`,
    { eval: true, workerData: { module: new URL('../../webui/js/legal.js', import.meta.url).href, make: String(make), size } },
  );
  return new Promise((resolve, reject) => {
    let timer;
    worker.on('message', (message) => {
      if (message === 'ready') {
        timer = setTimeout(() => { worker.terminate(); resolve(Infinity); }, limitMs);
        return;
      }
      clearTimeout(timer);
      worker.terminate();
      resolve(message);
    });
    worker.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

test('hostile sources render in time that grows with their length, not its square', async () => {
  // An expression that tries every "[" against the rest of the text took
  // seconds for 100 KB of brackets. Eight times the text must take at most
  // 32 times the processor time (a square would take 64 times), measured
  // against at least 5 ms so that the noise of a quick render cannot fail it.
  const sources = [
    (n) => '['.repeat(n),
    (n) => '[]('.repeat(n / 3),
    (n) => ('['.repeat(99) + '\n').repeat(n / 100),
    (n) => '`a'.repeat(n / 2),
    (n) => '**a'.repeat(n / 3),
    (n) => '*a'.repeat(n / 2),
    (n) => '[*`'.repeat(n / 3),
    (n) => '> ' + '&<'.repeat(n / 2),
  ];
  for (const make of sources) {
    const small = await renderTime(make, 40000, WAIT_LIMIT);
    const bound = 32 * Math.max(small, 5);
    const large = await renderTime(make, 320000, WAIT_LIMIT);
    assert.ok(large <= bound, `${make}: ${small.toFixed(1)} ms for 40 KB, ${large.toFixed(1)} ms for 320 KB`);
  }
});
