// Updating the page's DOM in place, in proportion to what changed: the one
// way every view puts its lists, tables and cards on screen.
//
// A view describes its content as a list of parts, each one element of the
// markup: a key (unique among its siblings), a signature (what the element
// was built from) and its markup. `patchChildren` keeps every element whose
// signature is unchanged exactly as it is (same node, focus, selection and
// scroll untouched), rebuilds or updates the others, and puts them in order.
// The views' markup stays the one source of what is shown: an element is
// always built from the same text a full render would give. On top of it:
// `htmlPart` (fixed markup), `morphPart` (fixed markup brought up to date in
// place), `rowPart` (a table row that replaces only its changed cells) and
// `tablePart` (a table of keyed rows); cut_table.js builds its long tables
// cut into blocks from `patchChildren` and `rowPart`. `drawnFrom` /
// `markDrawn` let a view skip a render whose inputs are the very ones on
// screen, and `setText`, `setClass` and `setProp` write the fixed elements
// of the skeleton.
//
// What it keeps lives in one WeakMap, `kept`, one record per element, so an
// element that leaves the page takes its record with it and emptying a
// section starts it afresh. Each module that keeps something of its own for
// an element (cut_table.js its blocks, chart.js its drawing) does so in a
// WeakMap of its own, never on the element.
//   key, sig  an element made from a part: the part's key and signature
//             (`partKey` answers the key)
//   cells     a table row: its cells' markup as last built
//   rows      a table's body: the items, key and cells it shows ({items,
//             keyOf, cells}), the very records on screen (`shown`), whether
//             every row is in (`full`) and whether the rest is due (`pending`)
//   drawn     a view's section: the inputs it was last drawn from and the
//             first element that drawing made

import { sameJson } from './records.js';

/**
 * @typedef {object} Part
 * @property {string} key unique among the parent's parts
 * @property {*} sig what the element is built from; an equal one keeps the element untouched
 * @property {() => string} html the markup of exactly one element
 * @property {(node: Element) => boolean} [update] brings an element with another signature up
 *   to date in place; answers false to have it rebuilt from `html`
 * @property {(node: Element) => void} [inner] patches the element's content, every time
 */

/** @type {WeakMap<Node, object>} */
const kept = new WeakMap();

/** The record this module keeps for `node`, made on first use. */
function record(node) {
  let r = kept.get(node);
  if (!r) {
    r = {};
    kept.set(node, r);
  }
  return r;
}

const same = (a, b) => a === b || (typeof a === 'object' && typeof b === 'object' && sameJson(a, b));

let template = null;

/** Elements parsed from markup, one per entry of `htmls` (table rows and cells included). */
export function build(htmls) {
  template ||= document.createElement('template');
  template.innerHTML = htmls.join('');
  const made = Array.from(template.content.children);
  if (made.length === htmls.length) {
    template.content.replaceChildren();
    return made;
  }
  // Markup that is not one element each: parse them one by one.
  return htmls.map((h) => {
    template.innerHTML = h;
    return template.content.firstElementChild || document.createElement('div');
  });
}

/** The key of the part that `node` was made from; undefined for an element no part made. */
export function partKey(node) {
  return kept.get(node)?.key;
}

/** The keyed element children of `parent`, by key. */
export function keyedChildren(parent, into = new Map()) {
  for (let c = parent.firstElementChild; c; c = c.nextElementSibling) {
    const key = partKey(c);
    if (key !== undefined) into.set(key, c);
  }
  return into;
}

/**
 * Makes `parent`'s children the elements of `parts`, in order. Existing
 * elements are found by key among the parent's children, or in `pool` (a
 * Map key → element shared by several parents, from which a taken element
 * is removed). Anything else in the parent is removed.
 */
export function patchChildren(parent, parts, pool = null) {
  const have = pool || keyedChildren(parent);
  const nodes = new Array(parts.length);
  const fresh = [];
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    let node = have.get(part.key);
    if (node) {
      have.delete(part.key);
      const r = kept.get(node);
      if (!same(r.sig, part.sig)) {
        if (part.update && part.update(node)) r.sig = part.sig;
        else node = null;
      }
    }
    if (node) nodes[i] = node;
    else fresh.push(i);
  }
  if (fresh.length) {
    const made = build(fresh.map((i) => parts[i].html()));
    fresh.forEach((i, j) => {
      const node = made[j];
      kept.set(node, { key: parts[i].key, sig: parts[i].sig });
      nodes[i] = node;
    });
  }
  if (!fresh.length && nodes.length === parent.childNodes.length) {
    let c = parent.firstChild;
    let inOrder = true;
    for (let i = 0; i < nodes.length && inOrder; i++, c = c.nextSibling) inOrder = c === nodes[i];
    if (inOrder) {
      for (let i = 0; i < parts.length; i++) if (parts[i].inner) parts[i].inner(nodes[i]);
      return nodes;
    }
  }
  const wanted = new Set(nodes);
  for (let c = parent.firstChild; c;) {
    const next = c.nextSibling;
    if (!wanted.has(c)) c.remove();
    c = next;
  }
  let ref = parent.firstChild;
  for (const node of nodes) {
    if (node === ref) ref = ref.nextSibling;
    else parent.insertBefore(node, ref);
  }
  for (let i = 0; i < parts.length; i++) if (parts[i].inner) parts[i].inner(nodes[i]);
  return nodes;
}

/** Whether `b` has the shape of `a`: the same elements and text nodes in the same places. */
function sameShape(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== 1) return true;
  if (a.tagName !== b.tagName || a.childNodes.length !== b.childNodes.length) return false;
  for (let x = a.firstChild, y = b.firstChild; x; x = x.nextSibling, y = y.nextSibling)
    if (!sameShape(x, y)) return false;
  return true;
}

function copyInto(a, b) {
  if (a.nodeType !== 1) {
    if (a.nodeValue !== b.nodeValue) a.nodeValue = b.nodeValue;
    return;
  }
  for (const { name, value } of b.attributes) if (a.getAttribute(name) !== value) a.setAttribute(name, value);
  for (let i = a.attributes.length - 1; i >= 0; i--) {
    const name = a.attributes[i].name;
    if (!b.hasAttribute(name)) a.removeAttribute(name);
  }
  for (let x = a.firstChild, y = b.firstChild; x; x = x.nextSibling, y = y.nextSibling) copyInto(x, y);
}

/**
 * Brings `node` to the markup `html` in place when the two have the same
 * shape, writing only the texts and attributes that differ, so what lies
 * around it is not laid out again; answers false (nothing changed) when the
 * shape differs.
 */
export function morph(node, html) {
  const [fresh] = build([html]);
  if (!sameShape(node, fresh)) return false;
  copyInto(node, fresh);
  return true;
}

/** Fixed markup brought up to date in place when it changes (see `morph`). */
export function morphPart(key, html, inner = undefined) {
  return { ...htmlPart(key, html, inner), update: (node) => morph(node, html) };
}

/** A part that is fixed markup: rebuilt only when the markup changes. */
export function htmlPart(key, html, inner = undefined) {
  return { key, sig: html, html: () => html, inner };
}

/**
 * A table row built from `item` by `cells` (which answers the row's cells'
 * markup, one `<td>` each). An unchanged item keeps its row untouched and
 * `cells` is not called; a changed one has only its changed cells replaced.
 */
export function rowPart(key, item, cells) {
  let made = null;
  const get = () => (made ||= cells(item));
  return {
    key,
    sig: item,
    html: () => `<tr>${get().join('')}</tr>`,
    update: (tr) => {
      const now = get();
      const r = record(tr);
      const before = r.cells || Array.from(tr.children, (td) => td.outerHTML);
      if (before.length !== now.length || tr.children.length !== now.length) return false;
      const changed = [];
      for (let i = 0; i < now.length; i++) if (before[i] !== now[i]) changed.push(i);
      if (changed.length) {
        const tds = build(changed.map((i) => now[i]));
        changed.forEach((i, j) => tr.children[i].replaceWith(tds[j]));
      }
      r.cells = now;
      return true;
    },
    inner: (tr) => {
      if (made) record(tr).cells = made;
    },
  };
}

/**
 * A part made of fixed markup `frame` (holding one `tbody`) whose body holds
 * one keyed row per item, built by `cells`.
 *
 * `budget` ({rows}), shared by the tables of one render, bounds how many rows
 * a table that is new builds at once: it shows those and adds the rest in
 * the next task, so a first render lays out what is in view, not all of it.
 */
export function tablePart(key, frame, items, keyOf, cells, budget = null) {
  return {
    key,
    sig: frame,
    html: () => frame,
    inner: (node) => {
      const body = node.querySelector('tbody');
      const r = record(body);
      r.rows = { items, keyOf, cells };
      let count = items.length;
      if (!r.full && budget) {
        count = Math.min(count, budget.rows);
        budget.rows -= count;
      }
      patchRows(body, count);
      if (count < items.length) {
        if (!r.pending) {
          r.pending = true;
          nextTask(() => {
            r.pending = false;
            if (body.isConnected) patchRows(body, r.rows.items.length);
          });
        }
      }
    },
  };
}

function patchRows(body, count) {
  const r = record(body);
  const { items, keyOf, cells } = r.rows;
  const shown = count < items.length ? items.slice(0, count) : items;
  // The very records already shown, in order: every row is as it should be.
  const before = r.shown;
  if (
    before &&
    before.cells === cells &&
    before.items.length === shown.length &&
    before.items.every((it, i) => it === shown[i])
  ) {
    if (count >= items.length) r.full = true;
    return;
  }
  const keys = uniqueKeys(shown, keyOf);
  patchChildren(
    body,
    shown.map((it, i) => rowPart(keys[i], it, cells)),
  );
  r.shown = { items: shown.slice(), cells };
  if (count >= items.length) r.full = true;
}

/** Keys made unique by counting repeats: "k", "k#2", "k#3"… */
export function uniqueKeys(items, keyOf) {
  const seen = new Map();
  return items.map((it) => {
    const k = keyOf(it);
    const n = (seen.get(k) || 0) + 1;
    seen.set(k, n);
    return n === 1 ? k : `${k}#${n}`;
  });
}

const sameInput = (a, b) =>
  a === b || (Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => x === b[i]));

/**
 * Whether `el` still shows what `markDrawn` recorded for these very
 * `inputs` (compared one by one; an array by its items): then the render
 * can be skipped. A section emptied since starts afresh.
 */
export function drawnFrom(el, inputs) {
  const drawn = kept.get(el)?.drawn;
  return (
    !!drawn &&
    el.firstElementChild === drawn.first &&
    drawn.inputs.length === inputs.length &&
    drawn.inputs.every((x, i) => sameInput(x, inputs[i]))
  );
}

/** Records that `el` now shows what it was drawn from `inputs`. */
export function markDrawn(el, inputs) {
  record(el).drawn = { inputs, first: el.firstElementChild };
}

/** Sets an element's text only when it differs, so an unchanged one keeps its node; answers whether it wrote. */
export function setText(el, text) {
  if (!el || el.textContent === text) return false;
  el.textContent = text;
  return true;
}

/** Sets an element's class attribute only when it differs; answers whether it wrote. */
export function setClass(el, name) {
  if (!el || el.className === name) return false;
  el.className = name;
  return true;
}

/** Sets a property (disabled, title, value…) only when it differs; answers whether it wrote. */
export function setProp(el, name, value) {
  if (!el || el[name] === value) return false;
  el[name] = value;
  return true;
}

/**
 * Runs `fn` in a task of its own, after the present one and its rendering
 * chance; unlike a timer, it is not held back by a page clock or throttling.
 */
export function nextTask(fn) {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}
