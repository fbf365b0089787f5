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
//
// Built on patch.js: the blocks are the wrapper's parts and their rows are
// `rowPart`s, all put in place by `patchChildren`, which keeps each one's
// key and signature. What this module keeps itself lives in two WeakMaps,
// so a wrapper or block that leaves the page takes its record with it:
//   cuts     a wrapper: its rows, key and cells, the block and head markup,
//            how many blocks are built, whether it is whole, what it was cut
//            for (`group`), the next block key, whether the rest is due
//   shownIn  a block: the very records its rows show

import { patchChildren, rowPart, keyedChildren, partKey, uniqueKeys, nextTask } from './patch.js';

/** @type {WeakMap<Element, object>} */
const cuts = new WeakMap();
/** @type {WeakMap<Element, object[]>} */
const shownIn = new WeakMap();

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
    for (const item of shownIn.get(block) || []) {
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
    const room = first >= 0 && (shownIn.get(blocks[first])?.length || 0) + top <= CUT_TOP;
    if (!room) push(null, top);
  }
  ends.forEach((end, b) => {
    if (end >= 0) push(partKey(blocks[b]), end);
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
  const cut = cuts.get(wrap);
  const { rows, keyOf, cells, block: blockHtml, head } = cut;
  const blocks = Array.from(wrap.children);
  const byKey = new Map(blocks.map((block) => [partKey(block), block]));
  // Cut afresh, the blocks keep their elements in order; new ones get new keys.
  const keep = new Set(ranges.map((r) => r.key).filter((k) => k != null));
  const spare = blocks.map((block) => partKey(block)).filter((k) => !keep.has(k));
  for (const r of ranges) r.key ??= spare.shift() ?? 'b' + cut.seq++;
  const unchanged = (r) => byKey.has(r.key) && sameItems(shownIn.get(byKey.get(r.key)), rows, r.from, r.to);
  const changed = new Set(ranges.filter((r) => !unchanged(r)));
  // Rows move between the blocks that change, through one pool of their
  // rows; their keys are made unique among them.
  const pool = new Map();
  const keys = [];
  if (changed.size) {
    const asIs = new Set(ranges.filter((r) => !changed.has(r)).map((r) => r.key));
    for (const block of blocks) if (!asIs.has(partKey(block))) keyedChildren(block.querySelector('tbody'), pool);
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
      shownIn.set(block, rows.slice(r.from, r.to));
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
  const cut = cuts.get(wrap);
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
      const before = cuts.get(wrap);
      const cut = {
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
      };
      cuts.set(wrap, cut);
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
