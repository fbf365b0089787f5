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
// place), `rowPart` (a table row that replaces only its changed cells),
// `tablePart` (a table of keyed rows) and `cutTablePart` (a long table cut
// into blocks that lay out on their own). `drawnFrom` / `markDrawn` let a
// view skip a render whose inputs are the very ones on screen, and `setText`,
// `setClass` and `setProp` write the fixed elements of the skeleton.
//
// What it keeps lives in one WeakMap, `kept`, one record per element, so an
// element that leaves the page takes its record with it and emptying a
// section starts it afresh:
//   key, sig  an element made from a part: the part's key and signature
//   cells     a table row: its cells' markup as last built
//   rows      a table's body: the items, key and cells it shows ({items,
//             keyOf, cells}), the very records on screen (`shown`), whether
//             every row is in (`full`) and whether the rest is due (`pending`)
//   cut       a cut table's wrapper: its rows, how many blocks are built,
//             whether it is whole, what it was cut for (`group`), the next
//             block key, whether the rest is due
//   items     a block of a cut table: the records it shows
//   drawn     a view's section: the inputs it was last drawn from and the
//             first element that drawing made
//   chart, seen, resize  the equity chart's area: its drawing, the size the
//             area was last seen at and its size observer (chart.js keeps
//             them here)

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
export function record(node) {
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

/** The keyed element children of `parent`, by key. */
export function keyedChildren(parent, into = new Map()) {
  for (let c = parent.firstElementChild; c; c = c.nextElementSibling) {
    const key = kept.get(c)?.key;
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

// A cut table: up to hundreds of rows kept in blocks, each its own
// fixed-layout table with the same columns, so the browser skips laying out
// the blocks that are scrolled out of sight; together they read as one
// table (the first block carries the head). A browser lays out a table
// whole, so a change costs what the block it lands in holds. Rows are keyed,
// and once the table is whole a row stays in the block that shows it: a new
// row joins the block of the row above it, and new rows at the top gather in
// a block of their own that grows to CUT_TOP rows, so the poll that brings
// one new trade (the oldest dropping out) touches a small first block and
// the last one; a block whose rows are the same records is not touched at
// all. A block that grows to twice its size is split. A fresh table, another
// group (the view's filter), or a list that is mostly new (another bot) is
// cut afresh from the top: a fresh table shows its first block at once and
// adds the others one per task, so no single task lays out every row.
const CUT_BLOCK = 25;
const CUT_TOP = 10;

/**
 * The rows of each block, as {key, from, to} ranges of `rows`, keeping every
 * row record that a block shows in that block; null when the rows are mostly
 * new. The records are matched in order: a record is taken as the next one
 * shown, or one a few further on when the ones between dropped out, else as
 * new (a record that moved is built again where it is now).
 */
function keptRanges(wrap, rows) {
  const blocks = Array.from(wrap.children);
  if (!blocks.length) return null;
  const shown = [];
  const owner = [];
  blocks.forEach((block, b) => {
    for (const item of kept.get(block)?.items || []) {
      shown.push(item);
      owner.push(b);
    }
  });
  const ends = new Array(blocks.length).fill(-1);
  let top = 0; // new rows above every shown one
  let at = -1;
  let added = 0;
  let p = 0;
  for (let i = 0; i < rows.length; i++) {
    let q = p;
    while (q < shown.length && q < p + 8 && shown[q] !== rows[i]) q++;
    if (q < shown.length && shown[q] === rows[i]) {
      at = owner[q];
      p = q + 1;
      ends[at] = i + 1;
    } else {
      added++;
      if (at < 0) top = i + 1;
      else ends[at] = i + 1;
    }
  }
  if (added > 2 * CUT_BLOCK) return null;
  const ranges = [];
  let from = 0;
  const push = (key, end) => {
    // A grown block gives its top rows to new blocks above it and keeps the rest.
    for (let size = end - from; size >= 2 * CUT_BLOCK; size -= CUT_BLOCK) {
      ranges.push({ key: null, from, to: from + CUT_BLOCK });
      from += CUT_BLOCK;
    }
    ranges.push({ key, from, to: end });
    from = end;
  };
  if (top) {
    // New rows at the top join a first block that still has room, else start one.
    const first = ends.findIndex((e) => e >= 0);
    const room = first >= 0 && (kept.get(blocks[first])?.items?.length || 0) + top <= CUT_TOP;
    if (!room) push(null, top);
  }
  ends.forEach((end, b) => {
    if (end >= 0) push(kept.get(blocks[b]).key, end);
  });
  return ranges;
}

/** Ranges of CUT_BLOCK rows from the top, the first `built` of them. */
function cutRanges(count, built) {
  const ranges = [];
  for (let b = 0; b < built; b++)
    ranges.push({ key: null, from: b * CUT_BLOCK, to: Math.min(count, (b + 1) * CUT_BLOCK) });
  return ranges;
}

const sameItems = (items, rows, from, to) => {
  if (!items || items.length !== to - from) return false;
  for (let i = from; i < to; i++) if (items[i - from] !== rows[i]) return false;
  return true;
};

/** Shows `ranges` of the rows as the wrapper's blocks, moving rows between blocks as needed. */
function drawBlocks(wrap, ranges) {
  const cut = record(wrap).cut;
  const { rows, keyOf, cells, block: blockHtml, head } = cut;
  const blocks = Array.from(wrap.children);
  const byKey = new Map(blocks.map((block) => [kept.get(block)?.key, block]));
  // Cut afresh, the blocks keep their elements in order; new ones get new keys.
  const keep = new Set(ranges.map((r) => r.key).filter((k) => k != null));
  const spare = blocks.map((block) => kept.get(block)?.key).filter((k) => !keep.has(k));
  for (const r of ranges) r.key ??= spare.shift() ?? 'b' + cut.seq++;
  const unchanged = (r) => byKey.has(r.key) && sameItems(kept.get(byKey.get(r.key)).items, rows, r.from, r.to);
  const changed = new Set(ranges.filter((r) => !unchanged(r)));
  // Rows move between the blocks that change, through one pool of their
  // rows; their keys are made unique among them.
  const pool = new Map();
  const keys = [];
  if (changed.size) {
    const asIs = new Set(ranges.filter((r) => !changed.has(r)).map((r) => r.key));
    for (const block of blocks) if (!asIs.has(kept.get(block)?.key)) keyedChildren(block.querySelector('tbody'), pool);
    const at = [...changed].flatMap((r) => Array.from({ length: r.to - r.from }, (_, j) => r.from + j));
    uniqueKeys(
      at.map((i) => rows[i]),
      keyOf,
    ).forEach((k, j) => {
      keys[at[j]] = k;
    });
  }
  const parts = ranges.map((r) => ({
    key: r.key,
    sig: 'block',
    html: () => blockHtml,
    inner: (block) => {
      if (!changed.has(r)) return;
      const parts = [];
      for (let i = r.from; i < r.to; i++) parts.push(rowPart(keys[i], rows[i], cells));
      patchChildren(block.querySelector('tbody'), parts, pool);
      record(block).items = rows.slice(r.from, r.to);
    },
  }));
  const shown = patchChildren(wrap, parts);
  shown.forEach((block, b) => {
    const table = block.firstElementChild;
    if (b === 0 && !table.tHead) table.querySelector('colgroup').insertAdjacentHTML('afterend', head);
    else if (b > 0 && table.tHead) table.tHead.remove();
  });
  cut.built = ranges.length;
  cut.whole = ranges.length ? ranges[ranges.length - 1].to >= rows.length : rows.length === 0;
}

function fillBlocks(wrap) {
  const cut = record(wrap).cut;
  cut.filling = false;
  if (!wrap.isConnected || cut.whole) return;
  const { rows } = cut;
  drawBlocks(wrap, cutRanges(rows.length, Math.min(Math.ceil(rows.length / CUT_BLOCK), cut.built + 1)));
  if (!cut.whole) {
    cut.filling = true;
    nextTask(() => fillBlocks(wrap));
  }
}

/**
 * A long table of one keyed row per item: `frame` is the markup of its
 * wrapper (one empty element), `block` that of one block (a fixed-layout
 * table of the shared `colgroup` and an empty `tbody`), `head` the `thead`
 * that the first block carries. `group` names what the rows were chosen by
 * (a filter): rows of another group are cut afresh.
 */
export function cutTablePart(key, { frame, block, head, items, keyOf, cells, group = null }) {
  return {
    key,
    sig: frame,
    html: () => frame,
    inner: (wrap) => {
      const r = record(wrap);
      const before = r.cut;
      const cut = (r.cut = {
        rows: items,
        keyOf,
        cells,
        block,
        head,
        group,
        seq: before?.seq || 0,
        built: before?.built || 0,
        whole: before?.whole || false,
        filling: before?.filling || false,
      });
      const ranges =
        (before && before.group === group && before.whole && keptRanges(wrap, items)) ||
        cutRanges(items.length, Math.min(Math.ceil(items.length / CUT_BLOCK), Math.max(1, cut.built)));
      drawBlocks(wrap, ranges);
      if (!cut.whole && !cut.filling) {
        cut.filling = true;
        nextTask(() => fillBlocks(wrap));
      }
    },
  };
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
