// The product's four legal documents: a read-only reader that the sidebar's
// "Legal & risk" link opens at any time, the small Markdown renderer that
// draws them, and the acceptance screen that the mode switch shows inside the
// desktop window before live trading while the shell reports no current
// acceptance. Accepting records it through the shell; the shell refuses a
// live engine without that record by itself, whatever this page does.
//
// The documents are page assets under legal/, embedded with the rest of the
// page, so they open offline and before any engine runs. Both screens live in
// the overlay host #legal-gate, one at a time.
//
// The renderer is only ever given these four files, but it treats them as
// untrusted all the same: every character of the source is escaped before
// its own tags are added, and a link keeps only its text, so a document can
// neither run script nor navigate the window.

import { inShell, readLegalStatus, recordLegalAcceptance } from './shell.js';
import { $, escapeHtml, errorText } from './util.js';

/**
 * @typedef {object} LegalStatus
 * @property {boolean} accepted @property {?string} accepted_version
 * @property {?number} accepted_at @property {string} current_version
 */

/** File name → tab title, in tab order. */
export const DOCS = {
  'EULA.md': 'Licence and Terms of Sale',
  'RISK.md': 'Risk Disclosure',
  'REFUNDS.md': 'Refund Policy',
  'PRIVACY.md': 'Privacy Policy',
};

/** The documents of the acceptance screen, in tab order. */
export const MUST_ACCEPT = ['RISK.md', 'EULA.md'];

const LOADING = 'Loading…';
const DOC_ERROR = "This document couldn't be opened on this computer. You can always read it at our website.";

// Only successful loads are kept, so a failed document is fetched again the
// next time it is opened.
const cache = new Map();

export async function loadDoc(name) {
  if (cache.has(name)) return cache.get(name);
  const res = await fetch('legal/' + name);
  if (!res.ok) throw new Error('could not load ' + name);
  const text = await res.text();
  cache.set(name, text);
  return text;
}

// ---------------------------------------------------------------- Markdown

/**
 * Keeps only the text of each link "[text](target)". A scan rather than an
 * expression: an expression tries every "[" against the rest of the text,
 * which takes seconds on a long run of brackets. Every "[" before the same
 * "]" shares that "]", so when it is not followed by "(" none of them starts
 * a link; and once no ")" is left, nothing after can be a link either.
 */
function linkTexts(html) {
  let out = '';
  let done = 0;
  let from = 0;
  for (;;) {
    const open = html.indexOf('[', from);
    if (open < 0) break;
    const close = html.indexOf(']', open + 1);
    if (close < 0) break;
    if (html[close + 1] !== '(') {
      from = close + 1;
      continue;
    }
    const end = html.indexOf(')', close + 2);
    if (end < 0) break;
    out += html.slice(done, open) + html.slice(open + 1, close);
    done = from = end + 1;
  }
  return out + html.slice(done);
}

/** Inline marks over already escaped text: code, strong, emphasis, link text. */
function inline(text) {
  return linkTexts(
    escapeHtml(text)
      .replace(/`([^`]+)`/g, '<code>$1</code>')
      .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
      .replace(/(^|[^*])\*([^*]+)\*/g, '$1<em>$2</em>'),
  );
}

const HEADING_RE = /^(#{1,6})\s+(.+)$/;
const RULE_RE = /^(?:-{3,}|\*{3,})$/;
const BULLET_RE = /^\s*[-*]\s+(.+)$/;
const NUMBERED_RE = /^\s*\d+\.\s+(.+)$/;
const CLAUSE_RE = /^\s*\([a-z]\)\s/;
const DELIMITER_RE = /^:?-{2,}:?$/;

/**
 * The documents' Markdown subset as HTML: headings, paragraphs (sub-clauses
 * "(a) …" as indented paragraphs), bulleted and numbered lists, quotes,
 * rules, tables of data cells, code, strong and emphasis; link targets are
 * dropped. Anything else, raw HTML included, is shown as text.
 */
export function renderMarkdown(source) {
  const out = [];
  let list = null; // 'ul' | 'ol'
  let table = false;
  let para = [];
  let paraClass = null;

  const flushPara = () => {
    if (para.length) out.push(`<p${paraClass === 'clause' ? ' class="clause"' : ''}>${inline(para.join(' '))}</p>`);
    para = [];
    paraClass = null;
  };
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  const closeTable = () => {
    if (table) out.push('</tbody></table></div>');
    table = false;
  };
  const closeAll = () => {
    flushPara();
    closeList();
    closeTable();
  };
  const openList = (kind) => {
    if (list === kind) return;
    closeList();
    out.push(`<${kind}>`);
    list = kind;
  };

  for (const raw of String(source ?? '').split('\n')) {
    const line = raw.trimEnd();
    const trimmed = line.trim();
    if (!trimmed) {
      closeAll();
      continue;
    }
    const heading = line.match(HEADING_RE);
    if (heading) {
      closeAll();
      const level = heading[1].length;
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
      continue;
    }
    if (RULE_RE.test(trimmed)) {
      closeAll();
      out.push('<hr>');
      continue;
    }
    if (line.startsWith('> ')) {
      closeAll();
      out.push(`<blockquote>${inline(line.slice(2))}</blockquote>`);
      continue;
    }
    if (trimmed.startsWith('|')) {
      let row = trimmed.slice(1);
      if (row.endsWith('|')) row = row.slice(0, -1);
      const cells = row.split('|').map((c) => c.trim());
      if (cells.every((c) => DELIMITER_RE.test(c))) continue;
      flushPara();
      closeList();
      if (!table) {
        out.push('<div class="doc-table"><table><tbody>');
        table = true;
      }
      out.push(`<tr>${cells.map((c) => `<td>${inline(c)}</td>`).join('')}</tr>`);
      continue;
    }
    closeTable();
    const bullet = line.match(BULLET_RE);
    const item = bullet || line.match(NUMBERED_RE);
    if (item) {
      flushPara();
      openList(bullet ? 'ul' : 'ol');
      out.push(`<li>${inline(item[1])}</li>`);
      continue;
    }
    if (CLAUSE_RE.test(line)) {
      flushPara();
      closeList();
      paraClass = 'clause';
      para.push(trimmed);
      continue;
    }
    closeList();
    para.push(trimmed);
  }
  closeAll();
  return out.join('\n');
}

/** Shows one document in `el`; answers false when the failure text was shown instead. */
export async function renderDocInto(el, name) {
  try {
    el.innerHTML = renderMarkdown(await loadDoc(name));
    el.scrollTop = 0;
    return true;
  } catch {
    el.innerHTML = `<p class="doc-error">${escapeHtml(DOC_ERROR)}</p>`;
    return false;
  }
}

// ---------------------------------------------------------------- the host

// The screen now in the host, as the function that takes it down; showing
// another screen takes the previous one down first.
let takeDown = null;

function host() {
  return $('#legal-gate');
}

function showScreen(markup, onTakeDown) {
  if (takeDown) takeDown();
  const el = host();
  el.innerHTML = markup;
  el.classList.remove('hidden');
  takeDown = () => {
    takeDown = null;
    el.classList.add('hidden');
    el.innerHTML = '';
    onTakeDown();
  };
  return el;
}

const tabsMarkup = (names, active, seenMarks) =>
  names
    .map(
      (name) =>
        `<button type="button" class="legal-tab${name === active ? ' active' : ''}" data-doc="${escapeHtml(name)}">` +
        escapeHtml(DOCS[name]) +
        (seenMarks ? `<span class="legal-seen" data-seen="${escapeHtml(name)}"></span>` : '') +
        '</button>',
    )
    .join('');

/**
 * Opens `name` in a screen's body. A document that arrives after the user
 * moved on to another tab (or closed the screen) is not shown; the answer
 * then is null, else whether the document itself could be shown.
 */
function makeOpener(root) {
  let current = null;
  return async (name) => {
    current = name;
    root.querySelectorAll('.legal-tab').forEach((t) => t.classList.toggle('active', t.dataset.doc === name));
    const body = root.querySelector('.legal-body');
    body.textContent = LOADING;
    const scratch = document.createElement('div');
    const shown = await renderDocInto(scratch, name);
    if (current !== name || !body.isConnected) return null;
    body.innerHTML = scratch.innerHTML;
    body.scrollTop = 0;
    return shown;
  };
}

// ---------------------------------------------------------------- the reader

/** Shows the four documents, `initial` first; settles once it has rendered. */
export function showDocs(initial = 'EULA.md') {
  const first = Object.prototype.hasOwnProperty.call(DOCS, initial) ? initial : 'EULA.md';
  const onKey = (e) => {
    if (e.key === 'Escape' && takeDown === close) {
      e.preventDefault();
      close();
    }
  };
  const root = showScreen(
    '<div class="legal-box" role="dialog" aria-modal="true" aria-label="Legal">' +
      '<div class="legal-head"><h2>Legal</h2>' +
      '<p>The licence, risk disclosure, refund and privacy documents for this copy of Velmarin. ' +
      'These are the same documents published on our website.</p></div>' +
      `<div class="legal-tabs">${tabsMarkup(Object.keys(DOCS), first, false)}</div>` +
      `<div class="legal-body">${LOADING}</div>` +
      '<div class="legal-foot"><div class="legal-actions">' +
      '<button type="button" class="btn btn-primary" data-legal="close">Close</button></div></div>' +
      '</div>',
    () => document.removeEventListener('keydown', onKey, true),
  );
  const close = takeDown;
  const open = makeOpener(root);
  root.querySelectorAll('.legal-tab').forEach((t) => t.addEventListener('click', () => open(t.dataset.doc)));
  root.querySelector('[data-legal="close"]').addEventListener('click', () => {
    if (takeDown === close) close();
  });
  document.addEventListener('keydown', onKey, true);
  return open(first).then(() => undefined);
}

// ---------------------------------------------------------------- acceptance

/** The shell's record, or null outside the desktop window or when it cannot be asked. */
export async function legalStatus() {
  if (!inShell()) return null;
  try {
    const s = await readLegalStatus();
    return s && typeof s === 'object' ? s : null;
  } catch {
    return null;
  }
}

/**
 * Asks for the acceptance of the licence and the risk disclosure: true once
 * accepted and recorded, false when the user chose "Not now". There is no
 * other way out; Escape does nothing here.
 */
export function showAcceptance() {
  return new Promise((resolve) => {
    const opened = new Set();
    let answer = false;
    const root = showScreen(
      '<div class="legal-box" role="dialog" aria-modal="true" aria-label="Before you trade with real money">' +
        '<div class="legal-head"><h2>Before you trade with real money</h2>' +
        '<p>Read these two documents. You must accept them before live trading can be switched on. ' +
        'Simulation stays available either way.</p></div>' +
        `<div class="legal-tabs">${tabsMarkup(MUST_ACCEPT, MUST_ACCEPT[0], true)}</div>` +
        `<div class="legal-body">${LOADING}</div>` +
        '<div class="legal-foot">' +
        '<label class="legal-confirm"><input type="checkbox" data-legal="agree">' +
        '<span>I have read and accept the Licence and the Risk Disclosure. I understand that I am responsible ' +
        'for every order this software places on my account, and that <b>I can lose all of the money in it</b>.</span></label>' +
        '<div class="legal-actions">' +
        '<button type="button" class="btn btn-ghost" data-legal="decline">Not now</button>' +
        '<button type="button" class="btn btn-primary" data-legal="accept" disabled>Accept &amp; enable live trading</button>' +
        '</div>' +
        '<div class="legal-hint">Open both documents to continue.</div>' +
        '</div></div>',
      () => resolve(answer),
    );
    const close = takeDown;
    const agree = root.querySelector('[data-legal="agree"]');
    const accept = root.querySelector('[data-legal="accept"]');
    const hint = root.querySelector('.legal-hint');
    // The screen's own state; the button and the hint are drawn from it and
    // never read back.
    let agreed = false;
    let recording = false;
    let saveError = null;
    const allOpened = () => MUST_ACCEPT.every((n) => opened.has(n));
    const mayAccept = () => !recording && allOpened() && agreed;

    const update = () => {
      accept.disabled = !mayAccept();
      hint.textContent =
        saveError !== null
          ? "That couldn't be saved: " + saveError
          : !allOpened()
            ? 'Open both documents to continue.'
            : !agreed
              ? 'Tick the box to confirm.'
              : '';
    };
    const show = makeOpener(root);
    const open = async (name) => {
      const shown = await show(name);
      if (shown === null) return; // the user moved on before it arrived
      opened.add(name);
      const mark = root.querySelector(`[data-seen="${name}"]`);
      if (mark) mark.textContent = '✓';
      saveError = null;
      update();
    };

    root.querySelectorAll('.legal-tab').forEach((t) => t.addEventListener('click', () => open(t.dataset.doc)));
    agree.addEventListener('change', () => {
      agreed = agree.checked;
      saveError = null;
      update();
    });
    root.querySelector('[data-legal="decline"]').addEventListener('click', () => {
      if (takeDown === close) close();
    });
    accept.addEventListener('click', async () => {
      if (!mayAccept()) return;
      recording = true;
      saveError = null;
      update();
      try {
        await recordLegalAcceptance();
      } catch (e) {
        recording = false;
        saveError = errorText(e);
        update();
        return;
      }
      answer = true;
      if (takeDown === close) close();
    });
    open(MUST_ACCEPT[0]);
  });
}

/**
 * Whether live trading may proceed: true outside the desktop window and
 * when the shell cannot be asked (the shell's own refusal then speaks),
 * true when the current version is accepted, else the user's answer.
 */
export async function ensureAccepted() {
  if (!inShell()) return true;
  const status = await legalStatus();
  if (!status) return true;
  if (status.accepted === true) return true;
  return showAcceptance();
}
